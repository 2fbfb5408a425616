// The save-data list and the keyboard on the real overlay and window under a virtual X server: a
// guest thread drives the dialog handlers while key presses reach the window through its pump.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <SDL.h>
#include <gtest/gtest.h>

#include "file/file.h"
#include "gpu_fixture.h"
#include "import_names.h"
#include "savedata/savedata.h"
#include "services/dialogs.h"
#include "services/services.h"
#include "services/tests/save_tree.h"
#include "shim/ps4_overlay.h"
#include "shim/ps4_overlay_render.h"
#include "shim/ps4gpu.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace dialogs_window_test {
namespace {

using namespace Vulkan::Testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Call = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

// Finds a dialog handler by its readable name and calls it with one argument, the other five being
// zero. It is used from the guest thread as well as from the test's own.
int32_t call(const char* name, uint64_t a = 0) {
    const auto* row = runtime::import_names::find_symbol(name);
    auto f = reinterpret_cast<Call>(runtime_services_resolve(std::string(row->import_name).c_str()));
    return static_cast<int32_t>(f(a, 0, 0, 0, 0, 0));
}
uint64_t arg(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Queues a press and its release, as a real key would give. Nothing reacts until the window's
// PollEvents takes the events from the queue.
void push_key(SDL_Keycode key) {
    for (const bool down : {true, false}) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.sym = key;
        ASSERT_EQ(SDL_PushEvent(&e), 1);
    }
}

// SDL reports typed characters as text events, apart from key events. The text is UTF-8 and is cut
// to the event's fixed-size field.
void push_text(const char* text) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof(e.text.text), "%s", text);
    ASSERT_EQ(SDL_PushEvent(&e), 1);
}

class DialogWindow : public GpuSuite {
protected:
    void SetUp() override {
        GpuSuite::SetUp();
        services::dialogs::reset_for_tests();
        ASSERT_NO_FATAL_FAILURE(services_test::start_save_tree("vardenne-dialog-window", root));
    }
    void TearDown() override {
        // Each test's window is a local variable, already destroyed when this runs, so the global
        // pointer must not be left pointing at it.
        g_window = nullptr;
        fs::remove_all(root);
    }
    // Creates a save and, if asked, gives it an icon. The icon has to be stored before the
    // unmount, because it is addressed through the mount point.
    void make(const char* name, const char* title, const char* subtitle, bool icon) {
        savedata::MountResult r;
        ASSERT_NO_FATAL_FAILURE(services_test::mount_new_save(name, title, subtitle, r));
        if (icon) {
            const fs::path png = root / "icon.png";
            // ffmpeg generates a single blue frame of 64 by 36 as a PNG, so the test needs no
            // image file of its own.
            const std::string command = "ffmpeg -v error -y -f lavfi -i 'color=c=blue:size=64x36,format=rgb24' "
                                        "-frames:v 1 '" + png.string() + "'";
            ASSERT_EQ(std::system(command.c_str()), 0);
            const std::string bytes = [&] {
                FILE* f = std::fopen(png.c_str(), "rb");
                std::string b;
                char buffer[4096];
                size_t n;
                while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) b.append(buffer, n);
                std::fclose(f);
                return b;
            }();
            // The icon record only points into `bytes`, which must stay alive until the call below
            // returns.
            const savedata::Icon i{bytes.data(), bytes.size(), bytes.size(), {}};
            ASSERT_EQ(savedata::sceSaveDataSaveIcon(r.mount_point, &i), 0);
        }
        ASSERT_EQ(savedata::sceSaveDataUmount(r.mount_point), 0);
    }
    // Pumps the window until `done`, sending the keys once the overlay shows the list.
    void pump(Frontend::WindowSDL& window, const std::atomic<bool>& done, std::initializer_list<SDL_Keycode> keys) {
        // The keys go out just once, and not before the overlay takes input; pressed earlier, they
        // could be gone before the list is there to receive them. The time limit keeps a dialog
        // that never finishes from hanging the test.
        bool sent = false;
        const auto limit = std::chrono::steady_clock::now() + 120s;
        while (!done.load() && std::chrono::steady_clock::now() < limit) {
            if (!sent && ps4gpu_overlay_captures_input() == 1) {
                for (SDL_Keycode key : keys) push_key(key);
                sent = true;
            }
            ASSERT_TRUE(window.PollEvents());
            std::this_thread::sleep_for(2ms);
        }
    }
    fs::path root;
};

// A save-list ("Load game") open parameter over the names in `dirs`, with its item list in
// `items` (64 bytes) and the parameter in `open_param` (128 bytes).
void list_param(const char (*dirs)[32], uint32_t count, uint8_t* items, uint8_t* open_param) {
    const uint64_t dirs_address = arg(dirs), items_address = arg(items);
    const uint32_t mode = 1, type = 2;
    std::memcpy(items + 16, &dirs_address, 8);
    std::memcpy(items + 24, &count, 4);
    std::memcpy(open_param + 52, &mode, 4);
    std::memcpy(open_param + 56, &type, 4);
    std::memcpy(open_param + 72, &items_address, 8);
}

// First in this file: the overlay is initialised by the tests below for the rest of the process.
TEST_F(DialogWindow, WithAWindowButNoOverlayTheListIsCancelledAtOnce) {
    make("SAVE0001", "Chapter 1", "", false);
    Frontend::WindowSDL window{640, 360, "No overlay"};
    // From here the dialogs have a window, but the overlay that would draw the list has not been
    // initialised.
    g_window = &window;
    const char dirs[1][32] = {"SAVE0001"};
    uint8_t items[64] = {}, open_param[128] = {}, result[64] = {};
    list_param(dirs, 1, items, open_param);
    testing::internal::CaptureStdout();
    ASSERT_EQ(call("sceSaveDataDialogInitialize"), 0);
    ASSERT_EQ(call("sceSaveDataDialogOpen", arg(open_param)), 0);
    // Finished at once: nothing waits for an answer that no one can give.
    EXPECT_EQ(call("sceSaveDataDialogUpdateStatus"), 3);
    EXPECT_EQ(ps4gpu_overlay_captures_input(), 0);
    // The record is all zeroes, so no addresses are given for the name or the save's details; the
    // call still succeeds and fills in the result code.
    EXPECT_EQ(call("sceSaveDataDialogGetResult", arg(result)), 0);
    // Starts at -1, which is neither 0 for a choice nor 1 for a cancel, so the value checked must
    // come from the record.
    int32_t result_code = -1;
    std::memcpy(&result_code, result + 4, 4);
    EXPECT_EQ(result_code, 1);
    EXPECT_EQ(call("sceSaveDataDialogTerminate"), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Runtime: SaveDataDialog list (Load game): no overlay to show it on, cancelled\n"),
              std::string::npos)
        << out;
}

TEST_F(DialogWindow, SaveListAnsweredInTheWindow) {
    make("SAVE0001", "Chapter 1", "", false);
    make("SAVE0002", "Chapter 2", "The harbour", true);
    make("SAVE0003", "Chapter 3", "", false);

    Frontend::WindowSDL window{640, 360, "Dialog test"};
    // The overlay stays initialised for the rest of the process, so the scheduler it was given is
    // static and outlives this test.
    static Vulkan::Scheduler scheduler{*instance};
    testing::internal::CaptureStdout();
    Ps4Overlay::Init(*instance, scheduler, vk::Format::eR8G8B8A8Unorm, 2);
    testing::internal::GetCapturedStdout();
    g_window = &window;

    // The same overlay serves both rounds, first a choice and then a cancel, which also shows that
    // the list can be opened again after it has closed.
    for (const bool cancel : {false, true}) {
        // The guest thread sets this last, to end the pump. The variables after it are plain ones:
        // the guest writes them, and the test reads them only after the join.
        std::atomic<bool> done{false};
        std::string name;
        savedata::Param param{};
        int32_t result_code = -1;
        testing::internal::CaptureStdout();
        // The guest needs its own thread because it waits in a loop for the dialog to finish,
        // while the keys that finish it arrive only if this thread keeps polling the window.
        std::thread guest([&] {
            const char dirs[3][32] = {"SAVE0001", "SAVE0002", "SAVE0003"};
            uint8_t items[64] = {}, open_param[128] = {}, result[64] = {};
            list_param(dirs, 3, items, open_param);
            (void)call("sceSaveDataDialogInitialize");
            EXPECT_EQ(call("sceSaveDataDialogOpen", arg(open_param)), 0);
            const auto limit = std::chrono::steady_clock::now() + 120s;
            // Status 2 means that the list is still open. If the limit passes first, the GetResult
            // below fails its check.
            while (call("sceSaveDataDialogUpdateStatus") == 2 && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(1ms);
            char chosen[32] = {};
            const uint64_t name_address = arg(chosen), param_address = arg(&param);
            std::memcpy(result + 16, &name_address, 8);
            std::memcpy(result + 24, &param_address, 8);
            EXPECT_EQ(call("sceSaveDataDialogGetResult", arg(result)), 0);
            std::memcpy(&result_code, result + 4, 4);
            name = chosen;
            // Ends the dialog so that the next round's Initialize starts afresh.
            EXPECT_EQ(call("sceSaveDataDialogTerminate"), 0);
            done = true;
        });
        if (cancel)
            pump(window, done, {SDLK_ESCAPE});
        else
            pump(window, done, {SDLK_DOWN, SDLK_RETURN});
        // Joined before the output and the results are read, so that everything the guest wrote is
        // complete.
        guest.join();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Runtime: SaveDataDialog list (Load game): 3 entries shown\n"), std::string::npos) << out;
        if (cancel) {
            EXPECT_EQ(result_code, 1);
            EXPECT_EQ(name, "");
            EXPECT_NE(out.find("Runtime: SaveDataDialog list: cancelled\n"), std::string::npos) << out;
        } else {
            // There is no new-save entry, so the list starts on SAVE0001; one Down moves to
            // SAVE0002 and Return accepts it.
            EXPECT_EQ(result_code, 0);
            EXPECT_EQ(name, "SAVE0002");
            EXPECT_STREQ(param.title, "Chapter 2");
            EXPECT_NE(out.find("Runtime: SaveDataDialog list: chose SAVE0002\n"), std::string::npos) << out;
        }
    }
}

TEST_F(DialogWindow, KeyboardTextTypedIntoTheWindow) {
    Frontend::WindowSDL window{640, 360, "Keyboard test"};
    g_window = &window;
    // A preset text would answer the keyboard at once, and the window would never be asked.
    unsetenv("VARDENNE_IME_TEXT");
    // Sixteen units of text, the limit passed below, and one for the terminator.
    char16_t buffer[17] = {};
    const char16_t title[] = u"Name";
    uint8_t param[96] = {};
    const uint32_t max_length = 16;
    const uint64_t b = arg(buffer), t = arg(title);
    std::memcpy(param + 36, &max_length, 4);
    std::memcpy(param + 40, &b, 8);
    std::memcpy(param + 72, &t, 8);
    testing::internal::CaptureStdout();
    ASSERT_EQ(call("sceImeDialogInit", arg(param)), 0);
    // The entry starts with "Player": erase it, type a name, accept.
    for (int i = 0; i < 6; ++i) push_key(SDLK_BACKSPACE);
    push_text("Zo\xc3\xab");
    push_key(SDLK_RETURN);
    const auto limit = std::chrono::steady_clock::now() + 60s;
    int32_t status = 1;
    // No second thread is needed here: each turn asks for the status and then polls the window.
    // Status 1 means that the entry is still open, so a timeout leaves 1 behind and fails the
    // check for 2.
    while ((status = call("sceImeDialogGetStatus")) == 1 && std::chrono::steady_clock::now() < limit) {
        ASSERT_TRUE(window.PollEvents());
        std::this_thread::sleep_for(2ms);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 2);
    EXPECT_NE(out.find("Runtime: ImeDialog opened: shown on screen"), std::string::npos) << out;
    EXPECT_NE(out.find("Runtime: ImeDialog text: Zo\xc3\xab\n"), std::string::npos) << out;
    // The typed text is four bytes of UTF-8 but three units here, as the last letter takes two
    // bytes.
    EXPECT_EQ(std::u16string(buffer), u"Zoë");
    int32_t end = 9;
    EXPECT_EQ(call("sceImeDialogGetResult", arg(&end)), 0);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(call("sceImeDialogTerm"), 0);
}

}  // namespace
} // namespace dialogs_window_test
