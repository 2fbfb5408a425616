// Dialogs and offline services through the real runtime without its window (--cpu-only).
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/tests/run_runtime.h"

namespace guest_dialogs_test {
namespace {

using runtime::test::contains;
using runtime::test::RunResult;
namespace fs = std::filesystem;

// The guest checks the return values itself and gives its first wrong step as exit code. Only the
// lines the runtime prints are left to check here.
TEST(GuestDialogs, WithoutAWindowTheListCancelsAndTheKeyboardAccepts) {
    const fs::path user = fs::path(runtime::test::scratch_dir()) / "dialogs-user";
    RunResult r = runtime::test::run_runtime(
        {VARDENNE_DIALOGS_GUEST_BOOT, "--cpu-only", "--app0", DIALOGS_GUEST_APP0, "--user", user.string()});
    ASSERT_EQ(r.exit_code, 0) << "first wrong step " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Runtime: SaveDataDialog list (Load game): no overlay to show it on, cancelled\n")) << r.out;
    // Player is the initial text the guest also finds in its own buffer, so the log and the
    // guest's memory must agree.
    EXPECT_TRUE(contains(r.out, "Runtime: ImeDialog text: Player\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Runtime: PlayGo initialized; 1 chunks, all installed locally\n")) << r.out;
    fs::remove_all(user);
}

}  // namespace
} // namespace guest_dialogs_test
