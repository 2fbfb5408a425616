// The runtime with its window under a virtual X server: a guest program reads the pad while the
// test holds Space down in the runtime's window through the X server (xdotool).
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime_child.h"

namespace pad_window_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace shim_test;

TEST(PadWindow, SpaceHeldInTheWindowIsCross) {
    ASSERT_STRNE(XDOTOOL, "XDOTOOL-NOTFOUND") << "xdotool is not installed (scripts/setup.sh)";
    const fs::path user = fs::temp_directory_path() / ("vardenne-pad-window-" + std::to_string(getpid()));
    const Child child = Start({PAD_GUEST_BOOT, "--app0", PAD_GUEST_APP0, "--user", user.string()}, {});
    ASSERT_GT(child.pid, 0);

    // Once the game reads the pad, focus the window by its title and hold Space until the game
    // has seen cross and ended. Whether the key acted is the game's own answer: xdotool may say
    // it failed when the game it ended took the window before xdotool was done with it.
    const auto limit = std::chrono::steady_clock::now() + 120s;
    bool pressed = false;
    int status = 0;
    pid_t done = 0;
    while (std::chrono::steady_clock::now() < limit && (done = waitpid(child.pid, &status, WNOHANG)) == 0) {
        if (!pressed && ReadFile(child.out).find("Runtime: pad opened") != std::string::npos) {
            pressed = Xdotool("search --sync --name 'Vardenne Pad Test' windowfocus --sync keydown space") == 0;
        }
        std::this_thread::sleep_for(50ms);
    }
    if (done == 0) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
    }
    Xdotool("keyup space");
    const std::string out = ReadFile(child.out);
    const char* press = pressed ? "" : "xdotool said it failed to press Space\n";
    ASSERT_TRUE(WIFEXITED(status)) << press << out << ReadFile(child.err);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "first wrong step\n" << press << out << ReadFile(child.err);
    // The runtime's report is kept in the GPU log file.
    const std::string report = ReadFile(user / "log" / "gpu.log");
    EXPECT_NE(report.find("Runtime: pad reads="), std::string::npos) << report;
    fs::remove_all(user);
}

}  // namespace
} // namespace pad_window_test
