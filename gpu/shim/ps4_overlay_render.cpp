#include "shim/ps4_overlay_render.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <imgui.h>

#include "shim/overlay_data.h"
#include "shim/overlay_renderer.h"
#include "shim/ps4_overlay_state.h"
#include "shim/ps4_settings.h"

namespace Ps4Overlay {

namespace {

constexpr float kFontPixels = 18.0f;

std::unique_ptr<OverlayRenderer> g_renderer;

void ApplyStyle() {
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 6.0f;
    style.FrameRounding = 4.0f;
    style.GrabRounding = 4.0f;
    style.Colors[ImGuiCol_WindowBg].w = 0.92f;
}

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

OverlayRenderer* Renderer() {
    return g_renderer.get();
}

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
    state.choice_pictures.clear();
    for (void* texture : state.choice_retired) {
        renderer->RetireTexture(texture);
    }
    state.choice_retired.clear();
    renderer->CollectGarbage();
    state.choice_retiring.store(!renderer->RetiredTexturesReleased());
}

} // namespace Detail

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
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad | ImGuiBackendFlags_RendererHasVtxOffset;
    io.BackendPlatformName = "ps4";
    io.BackendRendererName = "ps4-vulkan";
    MapKeys(io);
    ApplyStyle();
    ImFontConfig font{};
    font.FontDataOwnedByAtlas = false;
    io.Fonts->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(Data::dejavu_sans),
                                   static_cast<int>(Data::dejavu_sans_size), kFontPixels, &font);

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
    io.Fonts->SetTexID(font_texture);
    g_renderer = std::move(renderer);
    state.overlay_instance = &instance;
    state.initialized = true;
    std::printf("Overlay: %s\n", Ps4Settings::MenuEnabled()
                                     ? "menu ready (Insert or R3+L2)"
                                     : "settings menu disabled; system dialogs and screenshots "
                                       "available");
    std::fflush(stdout);
}

} // namespace Ps4Overlay
