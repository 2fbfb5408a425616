/*
 * Turns SDL events and requests from the rest of the runtime into the overlay state that the
 * render side draws from. HandleEvent takes imgui_mutex once and passes the event to the choice
 * list, key, mouse or pad handler, whose result tells the caller whether the event was consumed.
 * Menu, choice and text-entry data change under that mutex, while flags and counters that are also
 * read without it are atomics. Notices have a mutex of their own. Nothing here draws: textures are
 * merely queued for the renderer to release.
 */
#include "shim/ps4_overlay.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <SDL.h>
#include <SDL_vulkan.h>
#include <imgui.h>

#include "shim/kernel_service.h"
#include "shim/library_entries.h"
#include "shim/ps4_overlay_state.h"
#include "shim/ps4_png.h"
#include "shim/ps4_settings.h"

namespace Ps4Overlay {

namespace Detail {

State& Get() {
    static State state;
    return state;
}

// Steady time, so a change of the system clock cannot stretch or cut a notice. ShowNotice sets its
// deadline from this and the render side compares against the same clock.
s64 NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Needs imgui_mutex. The handles are only queued here; UpdateChoiceTexturesLocked passes them to
// the renderer in the next drawn frame. A set choice_retiring counts as something visible, so that
// frame comes even when the list has closed and nothing else is shown.
void RetireChoiceTexturesLocked(State& state) {
    for (void* texture : state.choice_textures) {
        if (texture != nullptr) {
            state.choice_retired.push_back(texture);
        }
    }
    state.choice_textures.clear();
    state.choice_retiring.store(!state.choice_retired.empty());
}

} // namespace Detail

namespace {

using Detail::State;

// SDL reports a trigger as 0 to 32767, so this is a little under half of its travel.
constexpr Sint16 kTriggerPressed = 16000;

// The environment is read at the first call and the answer kept, so later changes to the variable
// have no effect. Only the first character counts: "1" and "10" both enable the key.
bool FrameCaptureKey() {
    static const bool enabled = [] {
        const char* value = std::getenv("VARDENNE_FRAME_CAPTURE_KEY");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

// The UI's key index of an SDL key, or -1 when the key has no equivalent.
int UiKeyOf(SDL_Keycode key) {
    using namespace Detail;
    switch (key) {
    case SDLK_TAB:
        return KeyTab;
    case SDLK_LEFT:
        return KeyLeft;
    case SDLK_RIGHT:
        return KeyRight;
    case SDLK_UP:
        return KeyUp;
    case SDLK_DOWN:
        return KeyDown;
    case SDLK_PAGEUP:
        return KeyPageUp;
    case SDLK_PAGEDOWN:
        return KeyPageDown;
    case SDLK_HOME:
        return KeyHome;
    case SDLK_END:
        return KeyEnd;
    case SDLK_DELETE:
        return KeyDelete;
    case SDLK_BACKSPACE:
        return KeyBackspace;
    case SDLK_SPACE:
        return KeySpace;
    case SDLK_RETURN:
        return KeyEnter;
    case SDLK_ESCAPE:
        return KeyEscape;
    case SDLK_KP_ENTER:
        return KeyKeypadEnter;
    case SDLK_LCTRL:
        return KeyLeftCtrl;
    case SDLK_RCTRL:
        return KeyRightCtrl;
    case SDLK_LSHIFT:
        return KeyLeftShift;
    case SDLK_RSHIFT:
        return KeyRightShift;
    case SDLK_LALT:
        return KeyLeftAlt;
    case SDLK_RALT:
        return KeyRightAlt;
    case SDLK_e:
        return KeyE;
    case SDLK_q:
        return KeyQ;
    default:
        return -1;
    }
}

// The UI's navigation input of a gamepad button, or -1 (back and start have none here).
int NavInputOf(Uint8 button) {
    switch (button) {
    case SDL_CONTROLLER_BUTTON_A:
        return ImGuiNavInput_Activate;
    case SDL_CONTROLLER_BUTTON_B:
        return ImGuiNavInput_Cancel;
    case SDL_CONTROLLER_BUTTON_Y:
        return ImGuiNavInput_Input;
    case SDL_CONTROLLER_BUTTON_X:
        return ImGuiNavInput_Menu;
    case SDL_CONTROLLER_BUTTON_DPAD_UP:
        return ImGuiNavInput_DpadUp;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
        return ImGuiNavInput_DpadDown;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
        return ImGuiNavInput_DpadLeft;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
        return ImGuiNavInput_DpadRight;
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER:
        return ImGuiNavInput_FocusPrev;
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER:
        return ImGuiNavInput_FocusNext;
    default:
        return -1;
    }
}

// SDL gives mouse positions in window units, while the UI works in pixels of the drawable. A
// window 1280 units wide with a 2560 pixel drawable gives 2.0. The horizontal ratio serves both
// axes, and an unknown window or an empty size falls back to 1.0.
float PixelDensity(Uint32 window_id) {
    SDL_Window* window = SDL_GetWindowFromID(window_id);
    if (window == nullptr) {
        return 1.0f;
    }
    int w = 0;
    int h = 0;
    int pw = 0;
    int ph = 0;
    SDL_GetWindowSize(window, &w, &h);
    SDL_Vulkan_GetDrawableSize(window, &pw, &ph);
    if (w <= 0 || pw <= 0) {
        return 1.0f;
    }
    return static_cast<float>(pw) / static_cast<float>(w);
}

// With imgui_mutex held.
void SetOpenLocked(State& state, bool open) {
    if (open && !Ps4Settings::MenuEnabled()) {
        return;
    }
    const bool was = state.menu_open.exchange(open);
    // Before Init there is no ImGui context, so GetIO must not be reached; exchange supplies the
    // old value, so the cursor flag is touched only on a real change.
    if (was != open && state.initialized) {
        // The UI draws its own cursor exactly while the menu is open.
        ImGui::GetIO().MouseDrawCursor = open;
    }
}

// Needs imgui_mutex. The result is stored before choice_active is cleared, so whoever sees the
// list closed can already poll the answer. Accepting an empty list yields -2, the same as
// cancelling.
void FinishChoice(State& state, bool ok) {
    const int count = static_cast<int>(state.choice_items.size());
    state.choice_result.store(ok && count > 0 ? state.choice_index : -2);
    state.choice_active.store(false);
    Detail::RetireChoiceTexturesLocked(state);
}

// Wraps at both ends. With three items, moving -1 from index 0 gives (0 - 1 + 3) % 3 = 2; adding
// count keeps the dividend from going negative, where % would return a negative index. An empty
// list is left alone to avoid dividing by zero.
void MoveChoice(State& state, int move) {
    const int count = static_cast<int>(state.choice_items.size());
    if (count > 0) {
        state.choice_index = (state.choice_index + move + count) % count;
    }
}

// While the list is up, key and pad button events are consumed even when they do nothing here, so
// they do not reach the game as well. Other events, such as mouse or axis motion, are reported as
// not consumed. Key repeats are accepted, so holding an arrow keeps moving the highlight.
bool HandleChoiceEvent(State& state, const SDL_Event& event) {
    switch (event.type) {
    case SDL_KEYDOWN:
        switch (event.key.keysym.sym) {
        case SDLK_w:
        case SDLK_UP:
            MoveChoice(state, -1);
            break;
        case SDLK_s:
        case SDLK_DOWN:
            MoveChoice(state, 1);
            break;
        case SDLK_RETURN:
        case SDLK_SPACE:
        case SDLK_KP_ENTER:
            FinishChoice(state, true);
            break;
        case SDLK_BACKSPACE:
        case SDLK_ESCAPE:
            FinishChoice(state, false);
            break;
        default:
            break;
        }
        return true;
    case SDL_CONTROLLERBUTTONDOWN:
        switch (event.cbutton.button) {
        case SDL_CONTROLLER_BUTTON_DPAD_UP:
            MoveChoice(state, -1);
            break;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
            MoveChoice(state, 1);
            break;
        case SDL_CONTROLLER_BUTTON_A:
            FinishChoice(state, true);
            break;
        case SDL_CONTROLLER_BUTTON_B:
            FinishChoice(state, false);
            break;
        default:
            break;
        }
        return true;
    case SDL_KEYUP:
    case SDL_CONTROLLERBUTTONUP:
        return true;
    default:
        return false;
    }
}

// The hotkeys come first and work with the menu open or closed; what remains goes to the UI, but
// only while the menu is open. F9 and F12 are consumed on press, repeat and release alike, though
// they act on the first press only.
bool HandleKey(State& state, const SDL_Event& event) {
    const bool down = event.type == SDL_KEYDOWN;
    const bool press = down && event.key.repeat == 0;
    const SDL_Keycode key = event.key.keysym.sym;
    if (key == SDLK_F9) {
        if (press) {
            auto& show = Ps4Settings::Get().show_fps;
            show.store(!show.load());
        }
        return true;
    }
    if (key == SDLK_F12) {
        if (press) {
            VideoCore::RequestScreenshot(VideoCore::ScreenshotRequest::GameOnly);
        }
        return true;
    }
    // Without the environment variable F11 is treated like an ordinary key.
    if (key == SDLK_F11 && press && FrameCaptureKey()) {
        if (Vulkan::RequestFrameCapture) {
            Vulkan::RequestFrameCapture();
        }
        return true;
    }
    if (press && Ps4Settings::MenuEnabled() &&
        (key == SDLK_INSERT || (key == SDLK_ESCAPE && state.menu_open.load()))) {
        // Insert toggles the menu, Escape only closes it. With the menu closed, Escape fails the
        // condition above and is left to the game.
        SetOpenLocked(state, key == SDLK_INSERT ? !state.menu_open.load() : false);
        return true;
    }
    if (!state.menu_open.load()) {
        return false;
    }
    auto& io = ImGui::GetIO();
    const Uint16 mods = event.key.keysym.mod;
    // The modifiers come from the state SDL attaches to the event, so they are right even for a
    // Ctrl or Shift pressed before the menu opened.
    io.KeyCtrl = (mods & KMOD_CTRL) != 0;
    io.KeyShift = (mods & KMOD_SHIFT) != 0;
    io.KeyAlt = (mods & KMOD_ALT) != 0;
    if (const int index = UiKeyOf(key); index >= 0) {
        io.KeysDown[index] = down;
    }
    // Consumed even when the key has no UI index: an open menu keeps the whole keyboard from the
    // game.
    return true;
}

// With the menu closed the mouse belongs to the game and the event is passed on untouched.
bool HandleMouse(State& state, const SDL_Event& event) {
    if (!state.menu_open.load()) {
        return false;
    }
    auto& io = ImGui::GetIO();
    switch (event.type) {
    case SDL_MOUSEMOTION: {
        const float density = PixelDensity(event.motion.windowID);
        io.MousePos = ImVec2{static_cast<float>(event.motion.x) * density,
                             static_cast<float>(event.motion.y) * density};
        break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        const bool down = event.type == SDL_MOUSEBUTTONDOWN;
        // ImGui counts left 0, right 1, middle 2, whereas SDL has the middle button before the
        // right one.
        if (event.button.button == SDL_BUTTON_LEFT) {
            io.MouseDown[0] = down;
        } else if (event.button.button == SDL_BUTTON_MIDDLE) {
            io.MouseDown[2] = down;
        } else if (event.button.button == SDL_BUTTON_RIGHT) {
            io.MouseDown[1] = down;
        }
        break;
    }
    default: // wheel
        // Added rather than assigned, because several wheel events can arrive between two frames;
        // ImGui resets the sums when a frame ends.
        io.MouseWheelH += static_cast<float>(event.wheel.x);
        io.MouseWheel += static_cast<float>(event.wheel.y);
        break;
    }
    return true;
}

// Follows both halves of the R3+L2 combination even while the menu is closed, so either may be
// pressed first. The axis branch handles L2 arriving last, the button branch R3 arriving last.
bool HandlePad(State& state, const SDL_Event& event) {
    if (event.type == SDL_CONTROLLERAXISMOTION) {
        if (event.caxis.axis != SDL_CONTROLLER_AXIS_TRIGGERLEFT) {
            return false;
        }
        const bool pressed = event.caxis.value > kTriggerPressed;
        // A trigger sends many axis events on its way down, so l2_down turns them into one edge.
        // With R3 held, a value of 17000 toggles the menu and sets l2_down; a following 20000
        // finds it set and does nothing.
        if (Ps4Settings::MenuEnabled() && pressed && !state.l2_down && state.r3_down) {
            state.l2_down = true;
            SetOpenLocked(state, !state.menu_open.load());
            return true;
        }
        // Also clears the flag once the trigger falls back to the threshold, which arms the
        // combination again. The motion itself is not consumed.
        state.l2_down = pressed;
        return false;
    }
    const bool down = event.type == SDL_CONTROLLERBUTTONDOWN;
    const Uint8 button = event.cbutton.button;
    if (button == SDL_CONTROLLER_BUTTON_RIGHTSTICK) {
        state.r3_down = down;
        if (down && Ps4Settings::MenuEnabled() && state.l2_down) {
            SetOpenLocked(state, !state.menu_open.load());
            return true;
        }
    }
    if (!state.menu_open.load()) {
        return false;
    }
    // Remembered as held state instead of being written to ImGui directly, because ImGui clears
    // its navigation inputs at the end of a frame; Render copies these values in again for the
    // next one.
    if (const int nav = NavInputOf(button); nav >= 0) {
        state.nav_held[static_cast<std::size_t>(nav)] = down ? 1.0f : 0.0f;
    }
    return true;
}

} // namespace

bool HandleEvent(const SDL_Event& event) {
    auto& state = Detail::Get();
    std::lock_guard lock{state.imgui_mutex};
    // The handlers below use ImGui's IO, which exists only between a successful Init and Shutdown.
    if (!state.initialized) {
        return false;
    }
    // An open menu takes precedence: Render does not draw the choice list then, so its keys must
    // not move a highlight the user cannot see.
    if (state.choice_active.load() && !state.menu_open.load()) {
        return HandleChoiceEvent(state, event);
    }
    switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        return HandleKey(state, event);
    case SDL_TEXTINPUT:
        if (!state.menu_open.load()) {
            return false;
        }
        ImGui::GetIO().AddInputCharactersUTF8(event.text.text);
        return true;
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
        return HandleMouse(state, event);
    case SDL_CONTROLLERAXISMOTION:
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        return HandlePad(state, event);
    default:
        return false;
    }
}

// Acts only when SDL's state differs from what the menu wants, so it can be called repeatedly. It
// would also switch off text input that someone else had started, which is why no text entry may
// be running.
void UpdateTextInput(SDL_Window*) {
    auto& state = Detail::Get();
    std::lock_guard lock{state.imgui_mutex};
    const bool wanted =
        state.initialized && state.menu_open.load() && ImGui::GetIO().WantTextInput;
    if (wanted != (SDL_IsTextInputActive() == SDL_TRUE)) {
        if (wanted) {
            SDL_StartTextInput();
        } else {
            SDL_StopTextInput();
        }
    }
}

// The prompt and text are stored under the mutex because Render draws from them while holding it.
void SetTextEntry(bool active, std::string_view prompt, std::string_view text) {
    auto& state = Detail::Get();
    std::lock_guard lock{state.imgui_mutex};
    state.text_entry_active.store(active);
    state.text_entry_prompt = prompt;
    state.text_entry_text = text;
}

// Takes no lock, so it does not wait for a frame being drawn; the three flags are separate loads,
// not one snapshot.
bool CapturesInput() {
    auto& state = Detail::Get();
    return state.menu_open.load() || state.text_entry_active.load() || state.choice_active.load();
}

bool Initialized() {
    auto& state = Detail::Get();
    std::lock_guard lock{state.imgui_mutex};
    return state.initialized;
}

void SetOpen(bool open) {
    auto& state = Detail::Get();
    std::lock_guard lock{state.imgui_mutex};
    SetOpenLocked(state, open);
}

bool MenuOpen() {
    return Detail::Get().menu_open.load();
}

void BeginChoice(std::string title, std::vector<std::string> items,
                 std::vector<Ps4Png::Image> pictures, int focus) {
    auto& state = Detail::Get();
    std::lock_guard lock{state.imgui_mutex};
    // The previous list's textures must be queued before the new pictures arrive, since
    // UpdateChoiceTexturesLocked overwrites the texture slots without releasing them.
    Detail::RetireChoiceTexturesLocked(state);
    state.choice_pictures = std::move(pictures);
    // Has to happen before items is moved away. Three items with one picture get two empty images
    // appended, and surplus pictures are dropped. The textures themselves are made later, by the
    // render side.
    state.choice_pictures.resize(items.size());
    state.choice_title = std::move(title);
    state.choice_items = std::move(items);
    const int count = static_cast<int>(state.choice_items.size());
    state.choice_index = focus >= 0 && focus < count ? focus : 0;
    // Reset before the list becomes active, so that a poll does not mistake the previous answer
    // for the new one.
    state.choice_result.store(-1);
    state.choice_active.store(true);
}

int PollChoice() {
    return Detail::Get().choice_result.load();
}

// A new notice replaces the current one. The separate mutex lets callers post without waiting for
// Render, which holds imgui_mutex for a whole frame. Posted at 10000 ms for 3000 ms, the notice is
// drawn while the clock is below 13000.
void ShowNotice(std::string text, u32 milliseconds) {
    auto& state = Detail::Get();
    std::lock_guard lock{state.notice_mutex};
    state.notice_text = std::move(text);
    state.notice_until.store(Detail::NowMs() + milliseconds);
}

// The counters are stored before the flag, so a frame that sees loading begin also sees its
// counts. A total of 0 selects the text without a progress bar.
void SetLoading(bool active, u32 done, u32 total) {
    auto& state = Detail::Get();
    state.loading_done.store(done);
    state.loading_total.store(total);
    state.loading.store(active);
}

// There is no flag here: a total other than 0 shows the progress text, and 0 hides it.
void SetBackgroundLoading(u32 done, u32 total) {
    auto& state = Detail::Get();
    state.background_done.store(done);
    state.background_total.store(total);
}

} // namespace Ps4Overlay
