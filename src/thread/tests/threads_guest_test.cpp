// Guest threads created by a real guest program through the runtime.
#include <gtest/gtest.h>

#include "runtime/tests/run_runtime.h"

namespace {

using runtime::test::contains;

TEST(GuestThreadsProgram, EachThreadHasItsOwnTcbAndTls) {
    const auto r = runtime::test::run_runtime({VARDENNE_THREADS_GUEST_BOOT, "--cpu-only"});
    ASSERT_EQ(r.exit_code, 0) << "failures counted by the guest: " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Runtime: guest thread 'worker' created (stack=1048576, prio=700)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Runtime: guest threads created=8, exited=8, joined=8\n")) << r.out;
}

}  // namespace
