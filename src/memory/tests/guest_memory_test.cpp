// A guest program calls the kernel memory functions through the real runtime.

#include <gtest/gtest.h>

#include "runtime/tests/run_runtime.h"

namespace guest_memory_test {
namespace {

using runtime::test::contains;
using runtime::test::RunResult;

// Boots the guest program in the real runtime, CPU half only. The program's exit code is its first
// wrong step, hence the failure message. The size sought is the guest's four pages, 4 * 16384 =
// 65536, with type 3 ending the line.
TEST(GuestMemoryProgram, AllocatesMapsProtectsQueriesAndUnmaps) {
    RunResult r = runtime::test::run_runtime({VARDENNE_MEMORY_GUEST_BOOT, "--cpu-only"});
    ASSERT_EQ(r.exit_code, 0) << "first wrong step " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Runtime: direct allocation offset=0x")) << r.out;
    EXPECT_TRUE(contains(r.out, ", size=65536 bytes, type=3\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Runtime: mapped direct memory 0x")) << r.out;
    EXPECT_TRUE(contains(r.out, "Runtime: mapped flexible memory 0x")) << r.out;
    EXPECT_TRUE(contains(r.out, "Runtime: reserved virtual range 0x")) << r.out;
}

}  // namespace
} // namespace guest_memory_test
