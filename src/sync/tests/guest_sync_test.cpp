// A guest program synchronises two of its threads through the real runtime's handlers.

#include <gtest/gtest.h>

#include "runtime/tests/run_runtime.h"

namespace guest_sync_test {
namespace {

using runtime::test::contains;
using runtime::test::RunResult;

TEST(GuestSyncProgram, ThreadsMeetThroughEveryFamilyAndTheProgramLeavesThroughExit) {
    RunResult r = runtime::test::run_runtime({VARDENNE_SYNC_GUEST_BOOT, "--cpu-only"});
    ASSERT_EQ(r.exit_code, 0) << "first wrong step " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Runtime: semaphore id=1, attr=0, initial=0, max=4\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Runtime: event flag 'guest flag' handle=1 attr=0x21 bits=0x0\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Runtime: guest requested _exit(0)\n")) << r.out;
    // The report follows the exit line, with every family's counts.
    const size_t exit_line = r.out.find("Runtime: guest requested _exit(0)\n");
    ASSERT_NE(exit_line, std::string::npos);
    const std::string report = r.out.substr(exit_line);
    // One lock per thread; the main thread's refused relock does not count.
    EXPECT_TRUE(contains(report, "Runtime: mutexes created=1, locks=2, unlocks=2\n")) << report;
    EXPECT_TRUE(contains(report, "Runtime: condition variables created=1, waits=")) << report;
    EXPECT_TRUE(contains(report, "Runtime: rwlocks created=1, reads=1, writes=0, unlocks=1\n")) << report;
    EXPECT_TRUE(contains(report, "Runtime: semaphores created=1, deleted=1, acquired=2, signals=2, timeouts=1\n"))
        << report;
    EXPECT_TRUE(contains(report, "Runtime: event flags created=1, deleted=1, waits=1, sets=1, timeouts=0\n"))
        << report;
}

}  // namespace
} // namespace guest_sync_test
