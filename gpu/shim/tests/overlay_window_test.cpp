// The dialog bridge under a virtual X server: a guest thread opens the choice list through
// ps4gpu_choice_begin and polls it, while key presses reach the overlay through the window's pump;
// and the text-entry bridge's copies.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <SDL.h>
#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "shim/ps4_overlay.h"
#include "shim/ps4_overlay_render.h"
#include "shim/ps4gpu.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace overlay_window_test {
namespace {

using namespace Vulkan::Testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

SDL_Event Key(SDL_Keycode key, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = key;
    return e;
}

class OverlayWindow : public GpuSuite {};

TEST_F(OverlayWindow, BridgeBeforeTheWindowAnswersAsWithoutOne) {
    // With no window the begin calls return 0, and polling the text gives 2 and leaves the
    // caller's buffer as it was.
    g_window = nullptr;
    const char* items[] = {"a"};
    EXPECT_EQ(ps4gpu_choice_begin("t", items, nullptr, 1, 0), 0);
    EXPECT_EQ(ps4gpu_text_input_begin("x", "y"), 0);
    char out[4] = "zzz";
    EXPECT_EQ(ps4gpu_text_input_poll(out, sizeof(out)), 2);
    EXPECT_STREQ(out, "zzz");
}

TEST_F(OverlayWindow, ChoiceAnsweredByKeysInTheWindow) {
    Frontend::WindowSDL window{640, 360, "Choice test"};
    // Static because the overlay initialised with it outlasts this test's body.
    static Vulkan::Scheduler scheduler{*instance};
    testing::internal::CaptureStdout();
    Ps4Overlay::Init(*instance, scheduler, vk::Format::eR8G8B8A8Unorm, 2);
    testing::internal::GetCapturedStdout();
    // Points at a local, so it is set back to null before the window goes out of scope.
    g_window = &window;

    // A picture for the first item, made by ffmpeg; the second names a missing file.
    const fs::path picture = fs::temp_directory_path() / ("vardenne-choice-" + std::to_string(getpid()) + ".png");
    // The inner single quotes keep the shell from splitting the filter or the path; -y overwrites
    // a leftover file without asking.
    const std::string command = "ffmpeg -v error -y -f lavfi -i 'color=c=green:size=64x36,format=rgb24' "
                                "-frames:v 1 '" + picture.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // A picture that cannot be loaded must not refuse the list: begin is still expected to return
    // 1.
    const std::string missing = (fs::temp_directory_path() / "vardenne-no-such-picture.png").string();

    const char* none[] = {"x"};
    EXPECT_EQ(ps4gpu_choice_begin("Saves", none, nullptr, 0, 0), 0); // no items

    std::atomic<int> begun{-1};
    // Starts at -1, the value a poll gives while the list is open. The guest stores its result
    // only after its own loop ends, so any other value means it has an answer.
    std::atomic<int> chosen{-1};
    // The strings and pointer arrays are the guest's locals and live until its polling is over.
    std::thread guest([&] {
        const char* items[] = {"Slot 1", "Slot 2", "Slot 3"};
        const std::string first = picture.string();
        const char* images[] = {first.c_str(), missing.c_str(), nullptr};
        begun = ps4gpu_choice_begin("Saves", items, images, 3, 0);
        const auto limit = std::chrono::steady_clock::now() + 120s;
        int result = -1;
        while ((result = ps4gpu_choice_poll()) == -1 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(1ms);
        }
        chosen = result;
    });
    // The window thread's part: pump until the guest has its answer.
    bool keys_sent = false;
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (chosen.load() == -1 && std::chrono::steady_clock::now() < limit) {
        // Keys are held back until the list captures input, since earlier ones would find no list
        // to move in. They are sent once: the focus goes 0, 1, 2 and Return picks 2.
        if (!keys_sent && ps4gpu_overlay_captures_input() == 1) {
            for (const SDL_Keycode key : {SDLK_DOWN, SDLK_DOWN, SDLK_RETURN}) {
                SDL_Event down = Key(key, true);
                SDL_Event up = Key(key, false);
                // SDL copies the event into its queue, so a local will do; 1 means it was added,
                // and 0 that a filter dropped it.
                ASSERT_EQ(SDL_PushEvent(&down), 1);
                ASSERT_EQ(SDL_PushEvent(&up), 1);
            }
            keys_sent = true;
        }
        // Takes the queued keys to the overlay on this thread while the guest polls on its own.
        ASSERT_TRUE(window.PollEvents());
        std::this_thread::sleep_for(2ms);
    }
    guest.join();
    EXPECT_EQ(begun.load(), 1);
    EXPECT_EQ(chosen.load(), 2);
    // The answer can still be read after the list has closed.
    EXPECT_EQ(ps4gpu_choice_poll(), 2);
    EXPECT_EQ(ps4gpu_overlay_captures_input(), 0);

    // The text entry's copies: size 1 writes only the zero, size 0 nothing.
    EXPECT_EQ(ps4gpu_text_input_begin("hello", nullptr), 1);
    ASSERT_TRUE(window.PollEvents());
    char out[8] = "zzzzzzz";
    EXPECT_EQ(ps4gpu_text_input_poll(out, 0), 0);
    EXPECT_STREQ(out, "zzzzzzz");
    EXPECT_EQ(ps4gpu_text_input_poll(out, 1), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'z');
    // A size of 4 leaves room for three characters and the terminator, so "hello" is cut to "hel".
    EXPECT_EQ(ps4gpu_text_input_poll(out, 4), 0);
    EXPECT_STREQ(out, "hel");
    g_window = nullptr;
    fs::remove(picture);
}

} // namespace
} // namespace overlay_window_test
