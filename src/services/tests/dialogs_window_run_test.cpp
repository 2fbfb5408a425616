// The runtime with its window under a virtual X server, its presenter starting the overlay: a
// guest program opens the save-data list twice, and the test answers it with keys pressed in the
// runtime's window through the X server (xdotool): a choice, then a cancel.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime_child.h"

namespace dialogs_window_run_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace shim_test;

constexpr const char* Shown = "Runtime: SaveDataDialog list (Load game): 2 entries shown\n";

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(DialogsWindowRun, SaveListAnsweredWithKeysInTheWindow) {
    ASSERT_STRNE(XDOTOOL, "XDOTOOL-NOTFOUND") << "xdotool is not installed (scripts/setup.sh)";
    const fs::path user =
        fs::temp_directory_path() / ("vardenne-dialogs-window-" + std::to_string(getpid()));
    const Child child =
        Start({DIALOGS_WINDOW_GUEST_BOOT, "--app0", DIALOGS_WINDOW_GUEST_APP0, "--user", user.string()},
              {});
    ASSERT_GT(child.pid, 0);

    // Each list gets its keys once it is shown: Down and Return choose the second save, Escape
    // cancels. What the keys did is read from the run's output: xdotool may say it failed after
    // the last key went, when the run it ended took its window before xdotool was done with it.
    const char* answers[] = {"Down Return", "Escape"};
    const std::string focus = "search --sync --name 'Vardenne Dialog Test' windowfocus --sync key ";
    std::size_t answered = 0;
    std::string keys_failed;
    const auto limit = std::chrono::steady_clock::now() + 120s;
    int status = 0;
    pid_t done = 0;
    while (std::chrono::steady_clock::now() < limit &&
           (done = waitpid(child.pid, &status, WNOHANG)) == 0) {
        if (answered < std::size(answers) && Count(ReadFile(child.out), Shown) > answered) {
            if (Xdotool(focus + answers[answered]) != 0) {
                keys_failed += std::string("xdotool said it failed to press ") + answers[answered] + "\n";
            }
            ++answered;
        }
        std::this_thread::sleep_for(50ms);
    }
    if (done == 0) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
    }
    const std::string out = ReadFile(child.out);
    const std::string err = ReadFile(child.err);
    EXPECT_EQ(answered, 2u) << out << err;
    ASSERT_TRUE(WIFEXITED(status)) << keys_failed << out << err;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "first wrong step\n" << out << err;
    EXPECT_NE(out.find("GPU: window and Vulkan presenter ready"), std::string::npos) << out;
    const auto chose = out.find("Runtime: SaveDataDialog list: chose SAVE0002\n");
    EXPECT_NE(chose, std::string::npos) << keys_failed << out;
    EXPECT_NE(out.find("Runtime: SaveDataDialog list: cancelled\n", chose), std::string::npos) << keys_failed << out;
    EXPECT_EQ(out.find("no overlay to show it on"), std::string::npos) << out;
    // The dialogs with nothing to show finish at once, in a windowed run as without a window.
    for (const char* name : {"MsgDialog", "NpProfileDialog", "NpCommerceDialog"}) {
        EXPECT_NE(out.find(std::string("Runtime: ") + name +
                           " opened; completed immediately (no dialog UI yet)\n"),
                  std::string::npos)
            << out;
    }
    fs::remove_all(user);
}

}  // namespace
} // namespace dialogs_window_run_test
