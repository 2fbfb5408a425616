#include <cstring>

#include <gtest/gtest.h>

#include "validation_watch.h"
#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {
namespace constant_ring_test {
namespace {

TEST(ConstantRing, ReusesSpaceOnlyAfterTheGpuPassedItsTick) {
    StderrValidationWatch watch;
    testing::internal::CaptureStdout();
    Instance instance{Frontend::WindowSystemInfo{}, -1, true};
    testing::internal::GetCapturedStdout();
    {
        Scheduler scheduler{instance};
        ConstantRing ring{instance, scheduler, 4096};
        EXPECT_TRUE(ring.Handle());

        // A packet of the tick being recorded uses the ring up to 3000.
        const u64 first_tick = scheduler.CurrentTick();
        const auto first = ring.Allocate(3000, 256);
        ASSERT_EQ(first, 0u);
        std::memset(ring.Data(*first), 0x5A, 3000);
        ring.Flush(*first, 3000);
        ring.Publish(3000, first_tick);

        // The next lap's start is read by a tick not even submitted yet.
        EXPECT_EQ(ring.Allocate(2000, 256), std::nullopt);

        scheduler.Finish();
        ASSERT_GT(scheduler.CurrentTick(), first_tick);
        // A packet of the next tick stamps the first one's data.
        EXPECT_EQ(ring.Allocate(500, 256), 3072u);
        ring.Publish(3572, scheduler.CurrentTick());

        const auto wrapped = ring.Allocate(2000, 256);
        ASSERT_EQ(wrapped, 4096u);
        EXPECT_EQ(ring.Data(*wrapped), ring.Data(0));
        EXPECT_EQ(ring.Data(*wrapped)[0], 0x5A);
        EXPECT_EQ(ring.Position(), 6096u);
        // Beyond 3000 the old lap is still in use.
        EXPECT_EQ(ring.Allocate(1500, 1), std::nullopt);
    }
    watch.Finish();
}

} // namespace
} // namespace constant_ring_test
} // namespace Vulkan
