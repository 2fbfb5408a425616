/*
 * Checks how drain reasons are named and how pipe counters become a text of rates. The report
 * object keeps the start of its window between calls, so the calls in the second test depend on
 * their order, and a report also clears part of the counters passed in.
 */
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_pipe_report.h"

namespace Vulkan {
namespace vk_pipe_report_test {
namespace {

TEST(DrainReasonName, OwnReasonsOpcodesAndNumbers) {
    // Reasons share one number space: low values are packet opcodes, those from 256 up are the
    // pipe's own. Whatever has no name is printed in decimal, so 0x80 gives 128.
    const std::pair<u32, const char*> rows[] = {
        {256, "ConstRam"}, {259, "submission end"}, {261, "rasterizer"},
        {0x69, "SetContextReg"}, {0x10, "Nop"},
        {5, "5"},     // no opcode of that value
        {0x80, "128"}, // an opcode, but above the named range
        {262, "262"},
    };
    for (const auto& [reason, name] : rows) {
        EXPECT_EQ(DrainReasonName(reason), name) << reason;
    }
}

TEST(PipeStatsReport, ReportsEvery1024thPacketOnceTheWindowIsFiveSecondsOld) {
    using namespace std::chrono_literals;
    PipeStatsReport report;
    DrawPipeCounters c;
    const auto t0 = PipeStatsReport::Clock::time_point{} + 100s;
    c.packets = 1000;
    EXPECT_FALSE(report.Take(c, t0, 0)); // not a 1024th packet: the window has not started
    c.packets = 1024;
    EXPECT_FALSE(report.Take(c, t0, 0)); // starts the window
    c.packets = 2048;
    // Four seconds are too few. The refusal leaves the window start alone, so the next call still
    // counts from packet 1024.
    EXPECT_FALSE(report.Take(c, t0 + 4s, 8000));
    c.packets = 3072;
    c.drains = 100;
    c.drain_cycles = 1000;
    c.busy_cycles = 5000;
    c.drains_by_reason[0x69] = 50;
    c.cycles_by_reason[0x69] = 200;
    c.drains_by_reason[261] = 5;
    c.drains_by_reason[5] = 1;
    c.drain_sites = {{"Draw", 12, 60}, {"Dispatch", 7, 50}};
    const auto text = report.Take(c, t0 + 5s, 10000);
    ASSERT_TRUE(text);
    // The window spans 3072 - 1024 = 2048 packets in 5 s, or 410 per second, and 10000 cycles.
    // Reason 0x69 has 50 / 5 = 10 drains per second and 200 / 10000 = 2.0%. Dispatch waited 50
    // cycles, exactly 0.5%, and is left out because the limit must be exceeded.
    EXPECT_EQ(*text, "Draw pipe: 410 draws/s pipelined, 20 drains/s that waited, stage A waited "
                     "10.0%, stage B busy 50.0%\n"
                     "  drains by reason/s: 5=0 (0.0%) SetContextReg=10 (2.0%) rasterizer=1 "
                     "(0.0%)\n"
                     "  stage A waits over 0.5%: Draw:12 0.6%\n");
    EXPECT_EQ(c.drains_by_reason[0x69], 0u);
    EXPECT_EQ(c.cycles_by_reason[0x69], 0u);
    EXPECT_TRUE(c.drain_sites.empty());
    // The window starts again at the report.
    c.packets = 4096;
    // Only four seconds after the last report, though nine after the first window began.
    EXPECT_FALSE(report.Take(c, t0 + 9s, 18000));
    c.packets = 5120;
    EXPECT_TRUE(report.Take(c, t0 + 10s, 20000));
}

} // namespace
} // namespace vk_pipe_report_test
} // namespace Vulkan
