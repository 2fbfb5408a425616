// A guest program reads the pad through the runtime without a window: the pad file holds cross.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "runtime/tests/run_runtime.h"

namespace guest_pad_test {
namespace {

using runtime::test::contains;
using runtime::test::RunResult;

TEST(GuestPad, PadFileReachesTheGame) {
    const std::string file = runtime::test::scratch_dir() + "/pad.txt";
    std::ofstream(file) << "cross\n";
    RunResult r = runtime::test::run_runtime({VARDENNE_PAD_GUEST_BOOT, "--cpu-only"}, {"VARDENNE_PAD_FILE=" + file});
    ASSERT_EQ(r.exit_code, 0) << "first wrong step " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Runtime: pad opened for user 1 (SDL gamepad or keyboard)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Runtime: pad file: buttons 0x4000 sticks -1 -1 -1 -1\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Runtime: pad reads=2, gamepad=none\n")) << r.out;
}

TEST(GuestPad, StartUpCheckAndOptionModes) {
    // No gamepad and no HID pad on this machine.
    const std::string file = runtime::test::scratch_dir() + "/pad-check.txt";
    std::ofstream(file) << "cross\n";
    RunResult r = runtime::test::run_runtime({VARDENNE_PAD_GUEST_BOOT, "--cpu-only"},
                                             {"VARDENNE_PAD_DIAG=1", "VARDENNE_PAD_FILE=" + file});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The check comes before the game starts.
    const size_t check = r.out.find("Vardenne: pad check: ");
    ASSERT_NE(check, std::string::npos) << r.out;
    EXPECT_LT(check, r.out.find("Runtime: pad opened")) << r.out;
    r = runtime::test::run_runtime({"--gamepad"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Gamepad: none\n");
    r = runtime::test::run_runtime({"--input-options"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("{\"version\":1,\"unbinding\":true,\"buttons\":[{\"id\":\"cross\",", 0), 0u) << r.out;
}

}  // namespace
} // namespace guest_pad_test
