// A new user's first windowed run under a virtual X server (1280x720): the guest's 1920x1080
// window fits the screen with the guest's aspect, the start-up line says only what is true, and
// the GPU half's user data tree goes under the run's --user folder, nothing into the working
// folder.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "runtime_child.h"
#include "shim/window.h"
#include "x11_windows.h"

namespace newcomer_window_test {
namespace {

namespace fs = std::filesystem;
using namespace shim_test;

TEST(NewcomerWindow, GuestSizesThatDoNotFitAreScaledWithTheirAspect) {
    const struct {
        Frontend::WindowSize guest, screen, expected;
    } cases[] = {
        {{1920, 1080}, {1280, 720}, {1152, 648}},
        {{1920, 1080}, {1920, 1080}, {1920, 1080}},  // fits exactly
        {{1920, 1080}, {3840, 2160}, {1920, 1080}},
        {{1920, 1080}, {1920, 1050}, {1680, 945}},   // a panel takes 30 lines
        {{1920, 1080}, {1024, 1280}, {921, 518}},    // a portrait screen
        {{1920, 1080}, {0, 0}, {1920, 1080}},        // unknown screen
    };
    for (const auto& c : cases) {
        const Frontend::WindowSize got = Frontend::FitWindowToScreen(c.guest, c.screen);
        EXPECT_EQ(got.width, c.expected.width) << c.screen.width << "x" << c.screen.height;
        EXPECT_EQ(got.height, c.expected.height) << c.screen.width << "x" << c.screen.height;
    }
}

TEST(NewcomerWindow, WindowFitsTheScreenAndTheRunWritesOnlyUnderItsUserFolder) {
    const fs::path folder = fs::temp_directory_path() / ("vardenne-newcomer-window-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "cwd");
    const fs::path user = folder / "state" / "user";  // its parent does not exist yet
    const Child child = Start({SPIN_BOOT, "--app0", SPIN_APP0, "--user", user.string()}, {}, (folder / "cwd").string());
    ASSERT_GT(child.pid, 0);
    const bool entered = WaitForOutput(child, "Entering original x86-64 code");
    if (!entered) {
        kill(child.pid, SIGKILL);
    }
    ASSERT_TRUE(entered) << ReadFile(child.out) << ReadFile(child.err);

    const std::string out = ReadFile(child.out);
    EXPECT_NE(out.find("GPU: window and Vulkan presenter ready\n"), std::string::npos) << out;

    const auto windows = TopWindows();
    const auto window = std::find_if(windows.begin(), windows.end(),
                                     [](const TopWindow& w) { return w.title == "Vardenne Window Test"; });
    ASSERT_NE(window, windows.end());
    EXPECT_GE(window->x, 0);
    EXPECT_GE(window->y, 0);
    EXPECT_LE(window->x + window->width, 1280);
    EXPECT_LE(window->y + window->height, 720);
    EXPECT_NEAR(window->width * 9.0 / window->height, 16.0, 0.05) << window->width << "x" << window->height;

    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(child), 0) << ReadFile(child.err);

    // The tree and the game's own folders under --user; nothing in the working folder.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator{user}) {
        names.insert(entry.path().filename().string());
    }
    for (const char* name : {"log", "shader", "cache", "screenshots", "captures", "data", "temp0", "trophies"}) {
        EXPECT_TRUE(names.count(name)) << name;
    }
    EXPECT_TRUE(fs::is_empty(folder / "cwd"));
    fs::remove_all(folder);
}

} // namespace
} // namespace newcomer_window_test
