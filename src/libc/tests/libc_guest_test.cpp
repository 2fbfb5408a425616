// Exit handlers and the stack protector of real guest programs.
#include <gtest/gtest.h>

#include "runtime/tests/run_runtime.h"

namespace libc_guest_test {
namespace {

using runtime::test::contains;

// The code 42 also shows that the guest's own order check passed, since a wrong order ends the run
// with 3.
TEST(GuestLibc, ExitRunsHandlersNewestFirstAndEndsWithTheGuestCode) {
    const auto r = runtime::test::run_runtime({VARDENNE_EXIT_GUEST_BOOT, "--cpu-only"});
    EXPECT_EQ(r.exit_code, 42) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Runtime: guest requested exit(42)\n")) << r.out;
    // _start calls __cxa_atexit three times and one handler calls it again during exit, hence 4;
    // with the single atexit that makes 5.
    EXPECT_TRUE(contains(r.out, "Runtime: _init_env=0, atexit=1, __cxa_atexit=4, registered handlers=5\n")) << r.out;
}

TEST(GuestLibc, SmashedCanaryEndsWithCode22) {
    const auto r = runtime::test::run_runtime({VARDENNE_CANARY_GUEST_BOOT, "--cpu-only"});
    EXPECT_EQ(r.exit_code, 22) << r.out << r.err;
    EXPECT_EQ(r.err, "STOP: guest stack protector detected corruption\n");
}

}  // namespace
} // namespace libc_guest_test
