// The runtime program with its GPU half under a virtual X server: a game that spins in guest code
// gets its window, titled from its param.sfo, and a system quit request (SIGTERM) ends the run
// through the window with the closing line and exit code 0, the runtime's report kept in the GPU
// log file. A video driver that cannot show the game's window ends the start in one line, before
// anything is written; an output nobody reads any more never ends the run by a signal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime_child.h"
#include "x11_windows.h"

namespace window_run_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace shim_test;

TEST(WindowRun, GuestGetsItsWindowAndAQuitRequestEndsTheRun) {
    const fs::path user = fs::temp_directory_path() / ("vardenne-window-user-" + std::to_string(getpid()));
    const Child child = Start({SPIN_BOOT, "--app0", SPIN_APP0, "--user", user.string()}, {});
    ASSERT_GT(child.pid, 0);
    const bool entered = WaitForOutput(child, "Entering original x86-64 code");
    if (!entered) {
        kill(child.pid, SIGKILL);
    }
    ASSERT_TRUE(entered) << ReadFile(child.out) << ReadFile(child.err);
    const std::string started = ReadFile(child.out);
    EXPECT_NE(started.find("GPU: window and Vulkan presenter ready\n"), std::string::npos) << started;
    EXPECT_NE(started.find("Window: Windowed\n"), std::string::npos) << started;

    // The title is param.sfo's TITLE.
    std::vector<std::string> titles;
    for (const TopWindow& window : TopWindows()) {
        titles.push_back(window.title);
    }
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Vardenne Window Test"), titles.end())
        << "windows: " << ::testing::PrintToString(titles);

    // SDL turns SIGTERM into its quit event: the window thread ends the process while the
    // game's main thread still spins in guest code.
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(child), 0) << ReadFile(child.err);
    const std::string out = ReadFile(child.out);
    const auto closing =
        out.find("Window: closed by user (close button, Alt+F4 or a system quit request)\n");
    ASSERT_NE(closing, std::string::npos) << out;
    // The runtime's report follows the closing line: in the GPU log file, which the terminal's
    // one line names.
    const fs::path log = user / "log" / "gpu.log";
    const std::string summary = "Runtime: the run's report (threads, locks, memory, audio, pad, save "
                                "data, files) is in ";
    const auto named = out.find(summary, closing);
    ASSERT_NE(named, std::string::npos) << out;
    const auto path_at = named + summary.size();
    EXPECT_TRUE(fs::equivalent(out.substr(path_at, out.find('\n', path_at) - path_at), log)) << out;
    EXPECT_EQ(out.find("Runtime: guest threads created="), std::string::npos) << out;
    EXPECT_EQ(out.find("Runtime: CPU time by thread"), std::string::npos) << out;
    const std::string details = ReadFile(log);
    const auto report = details.find("The runtime's report:\nRuntime: _init_env=");
    EXPECT_NE(report, std::string::npos) << details;
    EXPECT_NE(details.find("Runtime: guest threads created=", report), std::string::npos) << details;
    EXPECT_NE(details.find("Runtime: CPU time by thread", report), std::string::npos) << details;
    EXPECT_NE(details.find("GPU: the game's SDK 0x05050031, "), std::string::npos) << details;
    fs::remove_all(user);
}

// SDL takes its video driver from SDL_VIDEODRIVER (names in any case, a list tried in turn). One
// that cannot show the game's Vulkan window, or that SDL does not have, ends the start at once
// in one line naming it: exit code 1, nothing printed before, nothing written. So does a missing
// or unanswering X display, whatever WAYLAND_DISPLAY says. The X11 driver, however named, runs.
TEST(WindowRun, AVideoDriverThatCannotShowTheGameEndsTheStartInOneLine) {
    const fs::path base = fs::temp_directory_path() / ("vardenne-window-driver-" + std::to_string(getpid()));
    fs::remove_all(base);
    // Wayland's client library wants a private runtime folder, as the runtime does wherever it
    // opens a window.
    const fs::path xdg = base / "xdg";
    fs::create_directories(xdg);
    fs::permissions(xdg, fs::perms::owner_all);
    const fs::path user = base / "user";
    const std::string long_name(5000, 'a');
    const std::string cannot = "' cannot show a Vulkan window\n";
    const std::string not_set = "ERROR: no display: DISPLAY is not set; set it to your X display, or start the "
                                "game under xvfb-run -a to run it unseen\n";
    const std::string absent = "' is not available here\n";
    const struct {
        std::vector<std::string> env;
        std::string err; // the whole of standard error, or its start when `prefix`
        bool prefix = false;
    } refused[] = {
        {{"SDL_VIDEODRIVER=offscreen"}, "ERROR: SDL video driver 'offscreen" + cannot},
        {{"SDL_VIDEODRIVER=dummy"}, "ERROR: SDL video driver 'dummy" + cannot},
        {{"SDL_VIDEODRIVER=OffScreen"}, "ERROR: SDL video driver 'offscreen" + cannot},
        {{"SDL_VIDEODRIVER=offscreen,x11"}, "ERROR: SDL video driver 'offscreen" + cannot},
        {{"SDL_VIDEODRIVER=wayland"}, "ERROR: SDL video driver 'wayland" + absent},
        {{"SDL_VIDEODRIVER=bogus"}, "ERROR: SDL video driver 'bogus" + absent},
        {{"SDL_VIDEODRIVER=x11 "}, "ERROR: SDL video driver 'x11 " + absent},
        {{"SDL_VIDEODRIVER=\x1b[2Jx11"}, "ERROR: SDL video driver '\\x1b[2Jx11" + absent},
        {{"SDL_VIDEODRIVER=" + long_name},
         "ERROR: SDL video driver '" + long_name.substr(0, 64) + "..." + absent},
        // Available only where a DRM device may be opened; never a window for the game.
        {{"SDL_VIDEODRIVER=KMSDRM"}, "ERROR: SDL video driver 'KMSDRM' ", true},
        {{"DISPLAY=", "WAYLAND_DISPLAY=wayland-0"}, not_set},
        {{"DISPLAY=:4321", "WAYLAND_DISPLAY=wayland-0"}, "ERROR: cannot open display :4321\n"},
        {{"DISPLAY=", "SDL_VIDEODRIVER=offscreen"}, not_set},
        // The window's driver is right, but SDL cannot load the Vulkan library it is told to.
        {{"SDL_VULKAN_LIBRARY=/nonexistent/libvulkan.so.1"}, "ERROR: SDL cannot load the Vulkan library: ", true},
        {{"SDL_VULKAN_LIBRARY=/nonexistent/a\nb\x1b[2J"}, "ERROR: SDL cannot load the Vulkan library: ", true},
    };
    for (const auto& c : refused) {
        std::vector<std::string> env = c.env;
        env.push_back("XDG_RUNTIME_DIR=" + xdg.string());
        SCOPED_TRACE(::testing::PrintToString(c.env));
        const Child child = Start({SPIN_BOOT, "--app0", SPIN_APP0, "--user", user.string()}, env);
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(WaitExit(child), 1);
        const std::string err = ReadFile(child.err);
        if (c.prefix) {
            EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        } else {
            EXPECT_EQ(err, c.err);
        }
        EXPECT_EQ(ReadFile(child.out), "");
        EXPECT_FALSE(fs::exists(user)) << "the refused start wrote its user folder";
    }

    for (const char* driver : {"X11", "wayland,x11", ""}) {
        SCOPED_TRACE(std::string{"SDL_VIDEODRIVER="} + driver);
        const Child child = Start({SPIN_BOOT, "--app0", SPIN_APP0, "--user", user.string()},
                                  {std::string{"SDL_VIDEODRIVER="} + driver, "XDG_RUNTIME_DIR=" + xdg.string()});
        ASSERT_GT(child.pid, 0);
        const bool entered = WaitForOutput(child, "Entering original x86-64 code");
        if (!entered) {
            kill(child.pid, SIGKILL);
        }
        EXPECT_TRUE(entered) << ReadFile(child.out) << ReadFile(child.err);
        kill(child.pid, SIGTERM);
        EXPECT_EQ(WaitExit(child), 0) << ReadFile(child.err);
    }
    fs::remove_all(base);
}

// Writes that nobody reads any more (an output pipe whose reader went away, the X connection of a
// display that ended) fail with an error instead of ending the process by SIGPIPE, also when the
// runtime was started with the signal's default action, as the launcher starts its children.
TEST(WindowRun, AnOutputNobodyReadsNeverEndsTheRunBySignal) {
    const fs::path user = fs::temp_directory_path() / ("vardenne-window-pipe-" + std::to_string(getpid()));
    fs::remove_all(user);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    close(out[0]); // nobody reads the runtime's standard output
    const std::string err_path = user.string() + ".err";
    const pid_t pid = runtime::test::spawn_program(VARDENNE_RUNTIME_PATH,
                                                   {SPIN_BOOT, "--app0", SPIN_APP0, "--user", user.string()},
                                                   {}, "", err_path, {}, out[1]);
    close(out[1]);
    ASSERT_GT(pid, 0);

    // The run gets its window (every line printed on the way failed unseen); the GPU log file
    // says so. (Asking the X server itself meanwhile could make the run's own connection fail:
    // the virtual server refuses some of the connections that are made at the same moment.)
    const fs::path log = user / "log" / "gpu.log";
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    bool shown = false;
    int status = 0;
    while (!shown && std::chrono::steady_clock::now() < give_up && waitpid(pid, &status, WNOHANG) == 0) {
        shown = ReadFile(log).find("WindowSDL: Window ") != std::string::npos;
        std::this_thread::sleep_for(50ms);
    }
    if (shown) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    } else if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(shown) << ReadFile(err_path);
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << ReadFile(err_path);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(err_path);
    fs::remove(err_path);
    fs::remove_all(user);
}

} // namespace
} // namespace window_run_test
