// A guest program through the runtime, whose presenter builds the real rasterizer over the window:
// a compute program's result read by the guest, checked by the guest.

#include <string>

#include <gtest/gtest.h>

#include "runtime/tests/run_runtime.h"

namespace guest_dispatch_test {
namespace {

TEST(RasterizerGuest, ComputeResultReachesTheGuest) {
    // Precise readbacks: the guest's read of the output faults and brings the GPU's bytes.
    const auto r = runtime::test::run_program(
        VARDENNE_RUNTIME_PATH, {DISPATCH_BOOT, "--app0", DISPATCH_APP0, "--user", runtime::test::scratch_dir() + "/user"},
        {"VARDENNE_READBACKS=2"});
    ASSERT_EQ(r.exit_code, 0) << "first failed check " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("GPU: window and Vulkan presenter ready"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("<Critical>"), std::string::npos) << r.err;
}

} // namespace
} // namespace guest_dispatch_test
