// The overlay's input handling over a table of SDL events, in the switch set the process started
// with (the test runs with neither, with VARDENNE_SETTINGS_MENU=1 and with
// VARDENNE_FRAME_CAPTURE_KEY=1), after Init on the software device.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "shim/kernel_service.h"
#include "shim/ps4_overlay.h"
#include "shim/ps4_overlay_render.h"
#include "shim/ps4_png.h"
#include "shim/ps4_settings.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

using namespace Vulkan::Testing;

// Only the first character is looked at, so "1" and "10" both switch on while "0" does not. The
// null test has to come first, because getenv returns null for a variable that is not set.
bool Switch(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

// The defaults describe a fresh press. The repeat flag is separate from the state, as SDL sends a
// held key as further SDL_KEYDOWN events with repeat set; the "F9 repeat" row needs that to show
// that holding the key flips nothing.
SDL_Event Key(SDL_Keycode key, bool down = true, bool repeat = false) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.sym = key;
    return e;
}

SDL_Event Pad(Uint8 button, bool down = true) {
    SDL_Event e{};
    e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
    e.cbutton.button = button;
    e.cbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
    return e;
}

// A trigger is an axis in SDL, with no button event of its own, so a press has to be worked out
// from the value. The table uses 0 as released and 20000 and 25000 as pressed.
SDL_Event Trigger(Sint16 value) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERAXISMOTION;
    e.caxis.axis = SDL_CONTROLLER_AXIS_TRIGGERLEFT;
    e.caxis.value = value;
    return e;
}

// Copies at most one byte less than the buffer holds; the zeroed event supplies the terminator, so
// longer text is cut and still ends properly.
SDL_Event Text(const char* text) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::strncpy(e.text.text, text, sizeof(e.text.text) - 1);
    return e;
}

// Before Init nothing is consumed (this suite runs first).
TEST(OverlayInputBeforeInit, NothingIsConsumed) {
    // The suite below expects these same events to be taken after Init (Insert and south only with
    // the menu switched on), so a false here comes from the missing Init and not from the events.
    for (const SDL_Event& event : {Key(SDLK_F9), Key(SDLK_F12), Key(SDLK_INSERT), Pad(SDL_CONTROLLER_BUTTON_A)}) {
        EXPECT_FALSE(Ps4Overlay::HandleEvent(event));
    }
}

class OverlayInput : public GpuSuite {
protected:
    static void SetUpTestSuite() {
        GpuSuite::SetUpTestSuite();
        // A function-local static is built when this line runs, after the base set-up has made the
        // instance, and it outlives the tests of the suite, which go on using the overlay that was
        // given it.
        static Vulkan::Scheduler scheduler{*instance};
        // Capturing has to start before Init, which prints its line while it runs. The text is
        // kept in a static because Init runs once for the suite and a later test checks it.
        testing::internal::CaptureStdout();
        Ps4Overlay::Init(*instance, scheduler, vk::Format::eR8G8B8A8Unorm, 2);
        init_line = testing::internal::GetCapturedStdout();
    }
    // The overlay's state is shared by the whole process. Closing the menu and draining the
    // screenshot requests keeps one test's leftovers out of the next one's counts.
    void SetUp() override {
        Ps4Overlay::SetOpen(false);
        (void)VideoCore::ConsumeScreenshotRequests();
    }
    inline static std::string init_line;
};

TEST_F(OverlayInput, InitLineSaysWhetherTheMenuIsThere) {
    EXPECT_EQ(init_line, Switch("VARDENNE_SETTINGS_MENU")
                             ? "Overlay: menu ready (Insert or R3+L2)\n"
                             : "Overlay: settings menu disabled; system dialogs and screenshots available\n");
}

TEST_F(OverlayInput, Hotkeys) {
    const bool menu = Switch("VARDENNE_SETTINGS_MENU");
    const bool capture = Switch("VARDENNE_FRAME_CAPTURE_KEY");
    auto& show_fps = Ps4Settings::Get().show_fps;
    struct Case {
        const char* name;
        SDL_Event event;
        bool consumed;
        // Whether the event changed show_fps from its value just before, not what the value is.
        bool flips_fps;
        // Requests made by this event alone, as the loop drains them after each row.
        u32 screenshots;
        bool menu_after;
    };
    // A known start. The two rows that flip it take it from true to false and back, so the table
    // leaves it true.
    show_fps.store(true);
    // The order matters, as each row starts from the state the one before left. With the menu
    // switched on, Insert opens it, Escape closes it, L2 at 20000 with R3 held opens it again, and
    // R3 pressed with L2 still at 20000 closes it. Only the event that completes the chord
    // toggles: the move from 20000 to 25000 is not even consumed.
    const Case cases[] = {
        {"F9", Key(SDLK_F9), true, true, 0, false},
        {"F9 repeat", Key(SDLK_F9, true, true), true, false, 0, false},
        {"F9 up", Key(SDLK_F9, false), true, false, 0, false},
        {"F12", Key(SDLK_F12), true, false, 1, false},
        {"F12 up", Key(SDLK_F12, false), true, false, 0, false},
        {"F11", Key(SDLK_F11), capture, false, 0, false},
        {"Insert opens", Key(SDLK_INSERT), menu, false, 0, menu},
        // With the menu open every key goes to the UI; F9 still flips the text.
        {"a in the menu", Key(SDLK_a), menu, false, 0, menu},
        {"F9 in the menu", Key(SDLK_F9), true, true, 0, menu},
        {"text in the menu", Text("x"), menu, false, 0, menu},
        {"south in the menu", Pad(SDL_CONTROLLER_BUTTON_A), menu, false, 0, menu},
        {"Escape closes", Key(SDLK_ESCAPE), menu, false, 0, false},
        {"a with the menu closed", Key(SDLK_a), false, false, 0, false},
        {"south with the menu closed", Pad(SDL_CONTROLLER_BUTTON_A), false, false, 0, false},
        // The chord: R3 held, then L2 pressed.
        {"R3 down", Pad(SDL_CONTROLLER_BUTTON_RIGHTSTICK), false, false, 0, false},
        {"L2 pressed", Trigger(20000), menu, false, 0, menu},
        {"L2 held", Trigger(25000), false, false, 0, menu},
        {"L2 released", Trigger(0), false, false, 0, menu},
        {"R3 up", Pad(SDL_CONTROLLER_BUTTON_RIGHTSTICK, false), menu, false, 0, menu},
        {"L2 then R3", Trigger(20000), false, false, 0, menu},
        {"R3 down closes", Pad(SDL_CONTROLLER_BUTTON_RIGHTSTICK), menu, false, 0, false},
    };
    for (const Case& c : cases) {
        const bool fps_before = show_fps.load();
        EXPECT_EQ(Ps4Overlay::HandleEvent(c.event), c.consumed) << c.name;
        EXPECT_EQ(show_fps.load() != fps_before, c.flips_fps) << c.name;
        // Reading the requests also clears them, so the 1 from "F12" is not counted again in "F12
        // up".
        EXPECT_EQ(VideoCore::ConsumeScreenshotRequests().game_only_count, c.screenshots) << c.name;
        EXPECT_EQ(Ps4Overlay::MenuOpen(), c.menu_after) << c.name;
        EXPECT_EQ(Ps4Overlay::CapturesInput(), c.menu_after) << c.name;
    }
    // F11 reached the frame capture through the overlay's weak hook only when switched on.
    EXPECT_EQ(Vulkan::FrameCapture::LastResult(),
              capture ? "Capturing the next frame..." : "");
    // Release the chord's buttons for the tests after this one.
    Ps4Overlay::HandleEvent(Trigger(0));
    Ps4Overlay::HandleEvent(Pad(SDL_CONTROLLER_BUTTON_RIGHTSTICK, false));
    Ps4Overlay::SetOpen(false);
}

TEST_F(OverlayInput, ChoiceListNavigation) {
    auto& show_fps = Ps4Settings::Get().show_fps;
    struct Step {
        SDL_Event event;
        bool consumed;
    };
    struct Case {
        const char* name;
        int items;
        // The index to start on, which may lie outside the list, as 7 does for three items.
        int focus;
        std::vector<Step> steps;
        // What PollChoice gives once the steps are done: the chosen index, or -2 for a cancelled
        // list.
        int result;
    };
    // In the second case the focus goes 1, 2, 3 and back to 2, where Space picks it. In the first,
    // 7 becomes 0, Up wraps to 2 and Return picks 2. Accepting on an empty list has no index to
    // give and so counts as a cancel.
    const Case cases[] = {
        {"focus out of range starts on 0; Up wraps to the last", 3, 7,
         {{Key(SDLK_UP), true}, {Key(SDLK_UP, false), true}, {Key(SDLK_RETURN), true}}, 2},
        {"w and s move too", 4, 1, {{Key(SDLK_s), true}, {Key(SDLK_s), true}, {Key(SDLK_w), true},
                                    {Key(SDLK_SPACE), true}}, 2},
        {"Down wraps to the first", 2, 1, {{Key(SDLK_DOWN), true}, {Key(SDLK_KP_ENTER), true}}, 0},
        {"d-pad and south", 5, 0, {{Pad(SDL_CONTROLLER_BUTTON_DPAD_DOWN), true},
                                   {Pad(SDL_CONTROLLER_BUTTON_DPAD_DOWN, false), true},
                                   {Pad(SDL_CONTROLLER_BUTTON_A), true}}, 1},
        {"east cancels", 3, 1, {{Pad(SDL_CONTROLLER_BUTTON_B), true}}, -2},
        {"Backspace cancels", 3, 1, {{Key(SDLK_BACKSPACE), true}}, -2},
        {"Escape cancels; F9 is the list's and does nothing", 3, 0,
         {{Key(SDLK_F9), true}, {Text("x"), false}, {Key(SDLK_ESCAPE), true}}, -2},
        {"OK on an empty list", 0, 0, {{Key(SDLK_RETURN), true}}, -2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> items;
        for (int i = 0; i < c.items; ++i) {
            items.push_back("item " + std::to_string(i));
        }
        // The pictures run parallel to the items, so there is one default-constructed image for
        // each.
        Ps4Overlay::BeginChoice("Pick", items, std::vector<Ps4Png::Image>(items.size()), c.focus);
        // -1 means that no answer has been given yet.
        EXPECT_EQ(Ps4Overlay::PollChoice(), -1) << c.name;
        EXPECT_TRUE(Ps4Overlay::CapturesInput()) << c.name;
        const bool fps_before = show_fps.load();
        for (const Step& step : c.steps) {
            EXPECT_EQ(Ps4Overlay::HandleEvent(step.event), step.consumed) << c.name;
        }
        // F9 is consumed by the open list without reaching the hotkey, unlike in the menu, where
        // it still flips the text.
        EXPECT_EQ(show_fps.load(), fps_before) << c.name;
        EXPECT_EQ(Ps4Overlay::PollChoice(), c.result) << c.name;
        EXPECT_FALSE(Ps4Overlay::CapturesInput()) << c.name;
        // The result stays until the next list.
        EXPECT_FALSE(Ps4Overlay::HandleEvent(Key(SDLK_a)));
        EXPECT_EQ(Ps4Overlay::PollChoice(), c.result) << c.name;
    }
}

} // namespace
