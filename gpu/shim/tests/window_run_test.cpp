// The runtime program with its GPU half under a virtual X server: a game that spins in guest code
// gets its window, titled from its param.sfo, and a system quit request (SIGTERM) ends the run
// through the window with the closing line, the runtime's report and exit code 0.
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

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace shim_test;

// Waits until the child's standard output holds `text` or the child ended; the limit only keeps
// a broken build from hanging the suite.
bool WaitForOutput(const Child& child, const std::string& text) {
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < limit) {
        if (ReadFile(child.out).find(text) != std::string::npos) {
            return true;
        }
        if (waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Titles of the top-level windows of the X server, as their _NET_WM_NAME (UTF-8) says.
std::vector<std::string> WindowTitles() {
    std::vector<std::string> titles;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return titles;
    }
    const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0;
            unsigned long after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, children[i], net_wm_name, 0, 1024, False, utf8, &type,
                                   &format, &items, &after, &data) == Success &&
                data != nullptr) {
                titles.emplace_back(reinterpret_cast<const char*>(data), items);
                XFree(data);
            }
        }
        XFree(children);
    }
    XCloseDisplay(display);
    return titles;
}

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
    EXPECT_NE(started.find("GPU: window and Vulkan presenter ready; SDK 0x05050031, "), std::string::npos)
        << started;
    EXPECT_NE(started.find("Window: Windowed\n"), std::string::npos) << started;

    // The title is param.sfo's TITLE.
    std::vector<std::string> titles = WindowTitles();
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
    // The runtime's report follows the closing line.
    EXPECT_NE(out.find("Runtime: guest threads created=", closing), std::string::npos) << out;
    fs::remove_all(user);
}

} // namespace
