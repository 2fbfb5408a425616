/*
 * Draws the overlay with ImGui on top of the image about to be shown. Init creates the ImGui
 * context, the font texture and the renderer; after that Render moves the collected input into
 * ImGui, brings the choice textures up to date, builds the windows the shared state asks for and
 * records them into the caller's command buffer. OnPresented supplies the presentation times
 * behind the performance text. Init, Shutdown and the drawing part of Render hold imgui_mutex,
 * which keeps the event handlers out meanwhile. Shutdown acts only for the instance that Init was
 * given.
 */
#include "shim/ps4_overlay_render.h"

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <string>
#include <cstdio>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include <imgui.h>

#include "shim/overlay_data.h"
#include "shim/overlay_renderer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "shim/ps4_overlay_state.h"
#include "shim/ps4_perf_stats.h"
#include "shim/ps4_settings.h"

namespace Ps4Overlay {

namespace {

// Size at which the font is rasterised once, for scale 1; other scales stretch it through
// FontGlobalScale instead of building a new atlas.
constexpr float kFontPixels = 18.0f;

// Counted in calls of Render, not in time: about ten seconds at 60 calls per second.
constexpr int kRestartConfirmFrames = 600;

// Null before a successful Init and after Shutdown, so users of Renderer() have to expect null.
std::unique_ptr<OverlayRenderer> g_renderer;
// The style as Init made it, at scale 1; under imgui_mutex.
ImGuiStyle g_unscaled_style;

Detail::Clock::time_point SteadyNow() {
    return Detail::Clock::now();
}
// Time source of Render and OnPresented, replaceable through SetClock. Notices do not use it; they
// run on NowMs.
std::atomic<Detail::Clock::time_point (*)()> g_clock{SteadyNow};
// This and the counter below are touched by Render alone and have no lock, so Render must not run
// on two threads at once.
Detail::Clock::time_point g_last_ui_frame{};
int g_restart_frames = 0;

// Guards the counter between OnPresented, which feeds it, and DrawPerformance, which reads it. It
// is separate from imgui_mutex, so reporting a present does not wait for a frame being drawn.
std::mutex g_presentation_mutex;
Ps4PerfStats::PresentationCounter g_presentation_counter;

u64 Nanoseconds(Detail::Clock::time_point t) {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Values outside 1 to 5 give an empty string rather than null, so the result can be used as text
// without a check.
const char* UpscalerLabel(int upscaler) {
    switch (upscaler) {
    case 1:
        return "FSR 3.1";
    case 2:
        return "FSR 4";
    case 3:
        return "FSR 4.1.1";
    case 4:
        return "TAA";
    case 5:
        return "DLSS";
    default:
        return "";
    }
}

// Button names in the hints, by VARDENNE_GLYPHS (read once): 0 default, 1 xbox, 2 nintendo.
int GlyphSet() {
    static const int set = [] {
        const char* value = std::getenv("VARDENNE_GLYPHS");
        if (value != nullptr && std::string_view{value} == "xbox") {
            return 1;
        }
        if (value != nullptr && std::string_view{value} == "nintendo") {
            return 2;
        }
        return 0;
    }();
    return set;
}

const char* TextEntryHint() {
    static constexpr const char* kHints[] = {"Controller: Cross (A) = OK, Circle (B) = cancel",
                                             "Controller: A = OK, B = cancel",
                                             "Controller: B = OK, A = cancel"};
    return kHints[GlyphSet()];
}

const char* ChoiceHint() {
    static constexpr const char* kHints[] = {
        "Up/Down or D-pad: choose   Enter or Cross (A): OK   Esc or Circle (B): cancel",
        "Up/Down or D-pad: choose   Enter or A: OK   Esc or B: cancel",
        "Up/Down or D-pad: choose   Enter or B: OK   Esc or A: cancel"};
    return kHints[GlyphSet()];
}

// True when a frame has something to draw or to clean up. choice_retiring belongs to the second
// kind: it draws nothing, but keeps Render going until the renderer has let go of the old
// textures.
bool VisibleLocked(const Detail::State& state, s64 now_ms) {
    const auto& settings = Ps4Settings::Get();
    return state.initialized &&
           (state.loading.load() || state.background_total.load() != 0 || state.menu_open.load() ||
            state.text_entry_active.load() || state.choice_active.load() ||
            state.choice_retiring.load() || settings.show_fps.load() ||
            state.notice_until.load() > now_ms);
}

// For windows that only show information: they take no mouse, focus or navigation input, so they
// cannot draw it away from other UI.
constexpr ImGuiWindowFlags kWindowFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMouseInputs |
    ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNavInputs |
    ImGuiWindowFlags_NoNavFocus;
constexpr ImGuiWindowFlags kAutoSized = kWindowFlags | ImGuiWindowFlags_AlwaysAutoResize;
const ImVec4 kTitleColour{0.85f, 0.72f, 0.45f, 1.0f};
const ImVec4 kHighlightColour{1.0f, 0.9f, 0.55f, 1.0f};

void DrawLoading(const Detail::State& state, ImVec2 p, ImVec2 s) {
    const u32 done = state.loading_done.load();
    const u32 total = state.loading_total.load();
    ImGui::SetNextWindowPos(ImVec2{p.x + s.x * 0.5f, p.y + s.y * 0.5f}, ImGuiCond_Always,
                            ImVec2{0.5f, 0.5f});
    // A height of 0 lets ImGui fit the window to its content; the width stays at 40% of the work
    // area.
    ImGui::SetNextWindowSize(ImVec2{0.4f * s.x, 0.0f});
    ImGui::SetNextWindowBgAlpha(0.0f);
    if (ImGui::Begin("##loading", nullptr, kWindowFlags)) {
        ImGui::SetWindowFontScale(1.6f);
        ImGui::TextUnformatted(total != 0 ? "Loading shader cache..." : "Preparing graphics...");
        ImGui::SetWindowFontScale(1.0f);
        if (total != 0) {
            char caption[64];
            // Widened to 64 bits because done * 100 no longer fits 32 bits once done reaches
            // 42949673. 250 of 1000 gives 25%.
            std::snprintf(caption, sizeof(caption), "%u / %u (%u%%)", done, total,
                          static_cast<u32>(static_cast<u64>(done) * 100 / total));
            ImGui::ProgressBar(static_cast<float>(done) / static_cast<float>(total),
                               ImVec2{-1.0f, 0.0f}, caption);
        }
        ImGui::TextDisabled("The first start after an update takes longer.");
    }
    // ImGui wants End after each Begin, even when Begin returned false, so it stands outside the
    // condition here and in the other windows.
    ImGui::End();
}

void DrawPerformance(const Detail::State& state, ImVec2 p, ImVec2 s, float pad) {
    const auto& settings = Ps4Settings::Get();
    const u32 items = settings.overlay_items.load();
    // Sampling is requested only if one of the displayed items needs it. The request is repeated
    // on each frame that draws this text, so a changed selection is passed on with the next one.
    if ((items & (Ps4PerfStats::Gpu | Ps4PerfStats::Cpu | Ps4PerfStats::Ram | Ps4PerfStats::Vram)) != 0 &&
        state.overlay_instance != nullptr) {
        Ps4PerfStats::Start(*static_cast<const Vulkan::Instance*>(state.overlay_instance), items);
    }
    Ps4PerfStats::Sample sample = Ps4PerfStats::Latest();
    {
        // Frame rate and interval come from the presentation counter and replace whatever the
        // sample held. The lock covers just the copy, not the formatting.
        std::lock_guard lock{g_presentation_mutex};
        const auto metrics = g_presentation_counter.Latest();
        sample.fps = metrics.fps;
        sample.frame_ms = metrics.interval_ms;
    }
    sample.upscaler = UpscalerLabel(settings.upscaler.load());
    const std::string text = Ps4PerfStats::Format(sample, items, settings.overlay_layout.load() == 0);
    if (text.empty()) {
        return;
    }
    // 0 is top left, 1 top right, 2 bottom left and 3 bottom right; other values act like 0. The
    // pivot is set to the same corner, so the window grows towards the middle of the screen as its
    // text gets longer.
    const int corner = settings.overlay_corner.load();
    const bool right = corner == 1 || corner == 3;
    const bool bottom = corner == 2 || corner == 3;
    ImGui::SetNextWindowPos(ImVec2{right ? p.x + s.x - pad : p.x + pad,
                                   bottom ? p.y + s.y - pad : p.y + pad},
                            ImGuiCond_Always, ImVec2{right ? 1.0f : 0.0f, bottom ? 1.0f : 0.0f});
    // Opacity, like the scale below, is stored in percent: 60 becomes an alpha of 0.6.
    ImGui::SetNextWindowBgAlpha(static_cast<float>(settings.overlay_opacity.load()) / 100.0f);
    if (ImGui::Begin("##fps", nullptr, kAutoSized)) {
        ImGui::SetWindowFontScale(static_cast<float>(settings.overlay_scale.load()) / 100.0f);
        ImGui::TextUnformatted("Vardenne");
        ImGui::TextDisabled("Guest flips / host presents | F9 to hide");
        ImGui::Separator();
        ImGui::TextUnformatted(text.c_str());
    }
    ImGui::End();
}

void DrawNotice(Detail::State& state, ImVec2 p, ImVec2 s, float pad) {
    std::string text;
    {
        // Copied under the lock, so that a thread calling ShowNotice waits for a string copy at
        // most and not for ImGui.
        std::lock_guard lock{state.notice_mutex};
        text = state.notice_text;
    }
    ImGui::SetNextWindowPos(ImVec2{p.x + s.x - pad, p.y + s.y - pad}, ImGuiCond_Always,
                            ImVec2{1.0f, 1.0f});
    ImGui::SetNextWindowBgAlpha(0.6f);
    if (ImGui::Begin("##notice", nullptr, kAutoSized)) {
        ImGui::TextUnformatted(text.c_str());
    }
    ImGui::End();
}

void DrawBackgroundLoading(const Detail::State& state, ImVec2 p, ImVec2 s, float pad) {
    const u32 done = state.background_done.load();
    const u32 total = state.background_total.load();
    ImGui::SetNextWindowPos(ImVec2{p.x + pad, p.y + s.y - pad}, ImGuiCond_Always, ImVec2{0.0f, 1.0f});
    ImGui::SetNextWindowBgAlpha(0.35f);
    if (ImGui::Begin("##background_loading", nullptr, kAutoSized)) {
        // The total is loaded again after Render tested it and may have dropped to 0 in between;
        // the max keeps the division valid.
        ImGui::TextDisabled("Loading shader cache %u%%",
                            static_cast<u32>(static_cast<u64>(done) * 100 / std::max(total, 1u)));
    }
    ImGui::End();
}

void DrawTextEntry(const Detail::State& state, ImVec2 p, ImVec2 s) {
    ImGui::SetNextWindowPos(ImVec2{p.x + s.x * 0.5f, p.y + s.y * 0.42f}, ImGuiCond_Always,
                            ImVec2{0.5f, 0.5f});
    // At least 32% and at most 80% of the width, with no limit on the height. Within that the
    // window follows the length of the text.
    ImGui::SetNextWindowSizeConstraints(ImVec2{0.32f * s.x, 0.0f}, ImVec2{0.8f * s.x, FLT_MAX});
    ImGui::SetNextWindowBgAlpha(0.92f);
    if (ImGui::Begin("##text_entry", nullptr, kAutoSized)) {
        ImGui::TextColored(kTitleColour, "%s", state.text_entry_prompt.c_str());
        ImGui::Separator();
        ImGui::SetWindowFontScale(1.4f);
        // The underscore stands in for a caret. The text goes through "%s", so percent signs typed
        // by the user are not taken as a format.
        ImGui::Text("%s_", state.text_entry_text.c_str());
        ImGui::SetWindowFontScale(1.0f);
        ImGui::Separator();
        ImGui::TextDisabled("Keyboard: type, Backspace to erase, Enter = OK, Esc = cancel");
        ImGui::TextDisabled("%s", TextEntryHint());
    }
    ImGui::End();
}

void DrawChoice(const Detail::State& state, ImVec2 p, ImVec2 s) {
    ImGui::SetNextWindowPos(ImVec2{p.x + s.x * 0.5f, p.y + s.y * 0.5f}, ImGuiCond_Always,
                            ImVec2{0.5f, 0.5f});
    ImGui::SetNextWindowSizeConstraints(ImVec2{0.36f * s.x, 0.0f}, ImVec2{0.8f * s.x, 0.8f * s.y});
    ImGui::SetNextWindowBgAlpha(0.94f);
    if (ImGui::Begin("##choice", nullptr, kAutoSized)) {
        ImGui::TextColored(kTitleColour, "%s", state.choice_title.c_str());
        ImGui::Separator();
        // If at least one entry has a picture, entries without one get a blank of the same size,
        // so that all labels start in the same column.
        const bool has_pictures =
            std::any_of(state.choice_textures.begin(), state.choice_textures.end(),
                        [](void* texture) { return texture != nullptr; });
        // Sized for a 1080 line image; at a base_scale of 2 it becomes 456 by 256.
        const ImVec2 picture_size{228.0f * state.base_scale, 128.0f * state.base_scale};
        for (std::size_t i = 0; i < state.choice_items.size(); ++i) {
            const bool highlighted = static_cast<int>(i) == state.choice_index;
            // The texture list stays empty when no entry has a picture, so it can be shorter than
            // the item list.
            void* texture = i < state.choice_textures.size() ? state.choice_textures[i] : nullptr;
            ImGui::BeginGroup();
            if (texture != nullptr) {
                ImGui::Image(texture, picture_size);
                ImGui::SameLine();
            } else if (has_pictures) {
                ImGui::Dummy(picture_size);
                ImGui::SameLine();
            }
            // Both prefixes are two characters long, and the colour marks the choice as well, so
            // it can be told apart in lists without pictures.
            if (highlighted) {
                ImGui::TextColored(kHighlightColour, "> %s", state.choice_items[i].c_str());
            } else {
                ImGui::Text("  %s", state.choice_items[i].c_str());
            }
            ImGui::EndGroup();
            if (highlighted) {
                if (has_pictures) {
                    const float margin = 3.0f * state.base_scale;
                    // After EndGroup the last item is the whole group, so this rectangle encloses
                    // the picture and the label together.
                    const ImVec2 min = ImGui::GetItemRectMin();
                    const ImVec2 max = ImGui::GetItemRectMax();
                    ImGui::GetWindowDrawList()->AddRect(ImVec2{min.x - margin, min.y - margin},
                                                        ImVec2{max.x + margin, max.y + margin},
                                                        IM_COL32(255, 230, 140, 255), 0.0f, 0,
                                                        2.0f * state.base_scale);
                }
                // Centres the chosen entry when the list is taller than the 80% limit. The window
                // has no scroll bar and ignores the mouse, so this is what brings entries beyond
                // the edge into view.
                ImGui::SetScrollHereY(0.5f);
            }
        }
        ImGui::Separator();
        ImGui::TextDisabled("%s", ChoiceHint());
    }
    ImGui::End();
}

// Sets the sizes for scale 1. It has to run before Init copies the style to g_unscaled_style, from
// which later scales are derived.
void ApplyStyle() {
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 6.0f;
    style.FrameRounding = 4.0f;
    style.GrabRounding = 4.0f;
    style.Colors[ImGuiCol_WindowBg].w = 0.92f;
}

// Tells ImGui which KeysDown slot belongs to which of its keys. UiKeyOf fills the same slots, so
// both sides must use the same Detail index: SDLK_TAB sets KeysDown[KeyTab], and ImGuiKey_Tab
// looks there.
void MapKeys(ImGuiIO& io) {
    using namespace Detail;
    io.KeyMap[ImGuiKey_Tab] = KeyTab;
    io.KeyMap[ImGuiKey_LeftArrow] = KeyLeft;
    io.KeyMap[ImGuiKey_RightArrow] = KeyRight;
    io.KeyMap[ImGuiKey_UpArrow] = KeyUp;
    io.KeyMap[ImGuiKey_DownArrow] = KeyDown;
    io.KeyMap[ImGuiKey_PageUp] = KeyPageUp;
    io.KeyMap[ImGuiKey_PageDown] = KeyPageDown;
    io.KeyMap[ImGuiKey_Home] = KeyHome;
    io.KeyMap[ImGuiKey_End] = KeyEnd;
    io.KeyMap[ImGuiKey_Delete] = KeyDelete;
    io.KeyMap[ImGuiKey_Backspace] = KeyBackspace;
    io.KeyMap[ImGuiKey_Space] = KeySpace;
    io.KeyMap[ImGuiKey_Enter] = KeyEnter;
    io.KeyMap[ImGuiKey_Escape] = KeyEscape;
    io.KeyMap[ImGuiKey_KeyPadEnter] = KeyKeypadEnter;
}

} // namespace

namespace Detail {

// Null restores the steady clock, so g_clock can be called without a check.
void SetClock(Clock::time_point (*now)()) {
    g_clock.store(now != nullptr ? now : SteadyNow);
}

// Takes the mutex because Render changes the scale under it. Drawing code already runs with the
// mutex held and reads state.base_scale directly.
float BaseScale() {
    std::lock_guard lock{Get().imgui_mutex};
    return Get().base_scale;
}

OverlayRenderer* Renderer() {
    return g_renderer.get();
}

// Called with imgui_mutex held, from Render before the windows are built. It creates textures for
// newly supplied pictures, then hands the queued old ones to the renderer and lets it free what it
// can.
void UpdateChoiceTexturesLocked() {
    auto& state = Get();
    OverlayRenderer* renderer = g_renderer.get();
    if (renderer == nullptr) {
        return;
    }
    const bool has_pictures =
        std::any_of(state.choice_pictures.begin(), state.choice_pictures.end(),
                    [](const Ps4Png::Image& picture) { return !picture.rgba.empty(); });
    if (has_pictures) {
        // One slot per picture, in item order; an empty picture keeps null. The old handles are
        // overwritten here, which is fine only because BeginChoice moved them to choice_retired
        // first.
        state.choice_textures.assign(state.choice_pictures.size(), nullptr);
        for (std::size_t i = 0; i < state.choice_pictures.size(); ++i) {
            const Ps4Png::Image& picture = state.choice_pictures[i];
            if (!picture.rgba.empty()) {
                state.choice_textures[i] =
                    renderer->CreateTexture(static_cast<u32>(picture.width),
                                            static_cast<u32>(picture.height), picture.rgba.data());
            }
        }
    }
    // Drops the pixel data and also marks the work as done: the next frame finds no pictures and
    // does not create the textures again.
    state.choice_pictures.clear();
    for (void* texture : state.choice_retired) {
        renderer->RetireTexture(texture);
    }
    state.choice_retired.clear();
    renderer->CollectGarbage();
    // Stays set until the renderer reports its retired textures released. That keeps the overlay
    // visible, so later frames come back here to collect them.
    state.choice_retiring.store(!renderer->RetiredTexturesReleased());
}

} // namespace Detail

bool Visible() {
    return VisibleLocked(Detail::Get(), Detail::NowMs());
}

void OnPresented(bool loading_frame) {
    // Read before taking the lock, so waiting for it does not shift the time. Both consumers below
    // receive the same value.
    const u64 now = Nanoseconds(g_clock.load()());
    {
        std::lock_guard lock{g_presentation_mutex};
        g_presentation_counter.Present(now, loading_frame);
    }
    Ps4PerfStats::OnHostPresented(now, loading_frame);
}

void Render(vk::CommandBuffer cmdbuf, vk::ImageView view, vk::Extent2D extent) {
    auto& state = Detail::Get();
    const auto now = g_clock.load()();
    // Measured before the early return, so this is the time since the last call of Render, whether
    // or not that call drew anything.
    const auto delta = now - g_last_ui_frame;
    g_last_ui_frame = now;

    auto& settings = Ps4Settings::Get();
    // The increment comes last in the condition, so only calls with unconfirmed options and no
    // loading screen count. The 600th such call clears the mark and saves it; since the counter is
    // never reset, this happens once per run.
    if (settings.restart_unconfirmed.load() && !state.loading.load() &&
        ++g_restart_frames == kRestartConfirmFrames) {
        settings.restart_unconfirmed.store(false);
        Ps4Settings::Save();
        std::printf("Settings: graphics options confirmed after restart\n");
        std::fflush(stdout);
    }
    if (!state.initialized || !VisibleLocked(state, Detail::NowMs())) {
        return;
    }

    std::lock_guard lock{state.imgui_mutex};
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2{static_cast<float>(extent.width), static_cast<float>(extent.height)};
    const double seconds = std::chrono::duration<double>(delta).count();
    // ImGui needs a positive step. At the first call the previous time is the clock's epoch, and
    // after a pause the gap may be seconds; both would make animations jump, so anything outside 0
    // to 1 second counts as 1/60.
    io.DeltaTime = seconds > 0.0 && seconds < 1.0 ? static_cast<float>(seconds) : 1.0f / 60.0f;
    // The layout is designed for 1080 lines: 2160 gives 2.0, while 720 would give 0.67 and is
    // raised to 0.75 to stay readable.
    const float scale = std::max(0.75f, static_cast<float>(extent.height) / 1080.0f);
    // Small differences are ignored so the style is not rebuilt for them: 1085 lines give 1.005,
    // which is within 0.01 of 1.0.
    if (std::abs(scale - state.base_scale) > 0.01f) {
        // Scaled from the style as it was made, not from the last scaled one: the scaling
        // rounds its sizes down, and rounding at every change would wear them away.
        ImGuiStyle& style = ImGui::GetStyle();
        style = g_unscaled_style;
        style.ScaleAllSizes(scale);
        io.FontGlobalScale = scale;
        state.base_scale = scale;
    }
    for (int i = 0; i < Detail::kNavInputs; ++i) {
        // Repeated for each frame, since ImGui clears these inputs when a frame ends; without it a
        // held button would last for a single frame.
        io.NavInputs[i] = state.nav_held[static_cast<std::size_t>(i)];
    }

    // Done before the windows are built, so that a list opened since the last frame already shows
    // its pictures in its first one.
    Detail::UpdateChoiceTexturesLocked();
    ImGui::NewFrame();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 p = viewport->WorkPos;
    const ImVec2 s = viewport->WorkSize;
    const float pad = 12.0f * state.base_scale;
    // Loaded once, so that the decisions below agree within a frame even if the flag changes.
    // Performance text, background progress and choice list give way to the open menu; loading
    // screen, notice and text entry do not.
    const bool menu_open = state.menu_open.load();
    if (state.loading.load()) {
        DrawLoading(state, p, s);
    }
    if (settings.show_fps.load() && !menu_open) {
        DrawPerformance(state, p, s, pad);
    }
    if (state.notice_until.load() > Detail::NowMs()) {
        DrawNotice(state, p, s, pad);
    }
    // The full loading screen has progress of its own, so the small text is left out while it is
    // up.
    if (state.background_total.load() != 0 && !state.loading.load() && !menu_open) {
        DrawBackgroundLoading(state, p, s, pad);
    }
    if (state.text_entry_active.load()) {
        DrawTextEntry(state, p, s);
    }
    if (state.choice_active.load() && !menu_open) {
        DrawChoice(state, p, s);
    }
    // Completes the NewFrame above and is needed even when no window was built, for instance in a
    // frame that only releases textures.
    ImGui::Render();
    {
        // The UI's uploads and draws go into a command buffer that queue submissions may be
        // reading from: record under the submission lock.
        std::lock_guard submit{Vulkan::Scheduler::SubmitMutex()};
        g_renderer->Record(cmdbuf, view, extent, ImGui::GetDrawData());
    }
}

// Does nothing when already initialised. If the renderer or the font texture cannot be made, the
// context is destroyed and initialized stays false, which leaves the overlay off and a later Init
// free to try again.
void Init(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, vk::Format color_format,
          u32 image_count) {
    auto& state = Detail::Get();
    std::lock_guard lock{state.imgui_mutex};
    if (state.initialized) {
        return;
    }
    (void)image_count; // dynamic rendering needs no per-image state here
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Keeps ImGui from reading and writing its own settings file.
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad | ImGuiBackendFlags_RendererHasVtxOffset;
    io.BackendPlatformName = "ps4";
    io.BackendRendererName = "ps4-vulkan";
    MapKeys(io);
    ApplyStyle();
    // Copied before any scaling, as Render starts from this at each change of scale.
    g_unscaled_style = ImGui::GetStyle();
    state.base_scale = 1.0f;
    ImFontConfig font{};
    // The font is data built into the program; ImGui must not free it together with the atlas.
    font.FontDataOwnedByAtlas = false;
    io.Fonts->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(Data::dejavu_sans),
                                   static_cast<int>(Data::dejavu_sans_size), kFontPixels, &font);

    // Kept in a local until the font texture exists, so the failure path destroys it on return and
    // g_renderer remains null.
    auto renderer = std::make_unique<OverlayRenderer>(instance, scheduler, color_format);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    void* font_texture = renderer->Ok() ? renderer->CreateTexture(static_cast<u32>(width),
                                                                  static_cast<u32>(height), pixels)
                                        : nullptr;
    if (font_texture == nullptr) {
        std::printf("Overlay: ImGui Vulkan backend init failed\n");
        std::fflush(stdout);
        ImGui::DestroyContext();
        return;
    }
    // The atlas keeps the handle for the draw data, and Shutdown fetches it from there to give the
    // texture back.
    io.Fonts->SetTexID(font_texture);
    g_renderer = std::move(renderer);
    state.overlay_instance = &instance;
    // Set after everything else is in place, as it is what lets HandleEvent and Render use ImGui.
    state.initialized = true;
    std::printf("Overlay: %s\n", Ps4Settings::MenuEnabled()
                                     ? "menu ready (Insert or R3+L2)"
                                     : "settings menu disabled; system dialogs and screenshots "
                                       "available");
    std::fflush(stdout);
}

void Shutdown(const Vulkan::Instance& instance) {
    auto& state = Detail::Get();
    {
        // A scope of its own, so that the mutex is free again while the statistics are stopped. A
        // different instance is ignored: its shutdown must not tear down an overlay that belongs
        // to another.
        std::lock_guard lock{state.imgui_mutex};
        if (!state.initialized || state.overlay_instance != &instance) {
            return;
        }
    }
    // DrawPerformance started the sampling with this instance, so it is stopped before the overlay
    // gives the instance up.
    Ps4PerfStats::Stop(instance);
    std::lock_guard lock{state.imgui_mutex};
    // Every texture the renderer made goes back to it, the font's too, so that it destroys them.
    for (void* texture : state.choice_textures) {
        g_renderer->RetireTexture(texture);
    }
    for (void* texture : state.choice_retired) {
        g_renderer->RetireTexture(texture);
    }
    // Cleared so that a later Init with a new renderer does not find handles of the old one.
    state.choice_textures.clear();
    state.choice_retired.clear();
    // The handle lives in ImGui's atlas, so it must be fetched before DestroyContext, and handed
    // over while the renderer still exists.
    g_renderer->RetireTexture(ImGui::GetIO().Fonts->TexID);
    g_renderer.reset();
    ImGui::DestroyContext();
    state.overlay_instance = nullptr;
    // From here on HandleEvent and Render return early again, and Init may be called anew.
    state.initialized = false;
}

} // namespace Ps4Overlay
