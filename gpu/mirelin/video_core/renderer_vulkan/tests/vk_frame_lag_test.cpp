#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_frame_lag.h"

namespace Vulkan {
namespace vk_frame_lag_test {
namespace {

TEST(FrameLagHistogram, CountsTheOldestUnfinishedFrameWithinTheLastFifteen) {
    FrameLagHistogram lag;
    u64 finished = 0; // the GPU has finished every tick up to this one
    const auto reached = [&](u64 tick) { return tick <= finished; };
    struct Row {
        u64 finished;
        u32 want;
    };
    // Frame f starts at tick 10 f.
    const Row rows[] = {
        {0, 0},  // frame 1: nothing before it
        {0, 1},  // frame 2: frame 1 (tick 10) unfinished
        {0, 2},  // frame 3: frames 1 and 2 unfinished
        {10, 2}, // frame 4: frame 1 done, frames 2 and 3 not
        {40, 0}, // frame 5: all done
        {40, 1}, // frame 6: frame 5 unfinished
    };
    u64 frame = 0;
    for (const Row& row : rows) {
        ++frame;
        finished = row.finished;
        EXPECT_EQ(lag.Note(frame, frame * 10, reached), row.want) << "frame " << frame;
    }
    EXPECT_EQ(lag.TakeReport(),
              "GPU lag at frame start (frames not finished: count): 0:2 1:2 2:2");
    EXPECT_EQ(lag.Buckets()[0], 0u) << "the report starts the histogram again";

    // Nothing finished for a long time: the look-back ends fifteen frames back.
    for (u32 i = 0; i < 30; ++i) {
        ++frame;
        lag.Note(frame, frame * 10, reached);
    }
    EXPECT_EQ(lag.Note(frame + 1, (frame + 1) * 10, reached), 15u);
    EXPECT_EQ(lag.Buckets()[16], 0u);
}

} // namespace
} // namespace vk_frame_lag_test
} // namespace Vulkan
