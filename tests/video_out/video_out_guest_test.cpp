// A guest program hands the display library bad handles, records and values through the
// runtime and checks every answer itself.
#include <gtest/gtest.h>

#include "runtime/tests/run_runtime.h"

namespace {

TEST(VideoOutGuest, BadHandlesRecordsAndValuesGetTheirCodes) {
    const auto r = runtime::test::run_runtime({BAD_INPUT_BOOT});
    ASSERT_EQ(r.exit_code, 0) << "first failed check " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_EQ(r.err.find("<Critical>"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Invalid pixelFormat = 0x12345678"), std::string::npos) << r.err;
}

} // namespace
