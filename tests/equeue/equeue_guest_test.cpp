// A guest program uses the event queues through the runtime and checks every answer itself.
#include <gtest/gtest.h>

#include "runtime/tests/run_runtime.h"

namespace {

TEST(EqueueGuest, EventsTriggersAndBadPointersFromAGuestProgram) {
    const auto r = runtime::test::run_runtime({VARDENNE_GUEST_EQUEUE_BOOT, "--cpu-only"});
    ASSERT_EQ(r.exit_code, 0) << "first failed check " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_EQ(r.err.find("<Critical>"), std::string::npos) << r.err;
}

} // namespace
