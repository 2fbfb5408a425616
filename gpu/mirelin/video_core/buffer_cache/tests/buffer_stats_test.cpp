// Buffer lookup statistics: region keys, the report's timing and text, reuse distances.
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "video_core/buffer_cache/buffer_stats.h"

namespace VideoCore {
namespace buffer_stats_test {
namespace {

using namespace std::chrono_literals;
using Clock = BufferStats::Clock;

TEST(BufferStats, RegionKeys) {
    struct Case {
        VAddr address;
        VAddr base;
        bool hot;
    };
    const Case cases[] = {
        {0x20'0000'1234, 0x20'0000'0000, false},
        {0x10'3FFF'FFFF, 0x10'3000'0000, false}, // just below the hot window
        {0x10'4000'0000, 0x10'4000'0000, true},
        {0x10'4012'3456, 0x10'4010'0000, true},
        {0x10'4FFF'FFFF, 0x10'4FF0'0000, true},
        {0x10'5000'0000, 0x10'5000'0000, false}, // just past it
    };
    for (const Case& c : cases) {
        const u64 key = BufferStats::RegionKey(c.address);
        EXPECT_EQ((key & BufferStats::HotKeyBit) != 0, c.hot) << std::hex << c.address;
        EXPECT_EQ(BufferStats::RegionBase(key), c.base) << std::hex << c.address;
    }
}

TEST(BufferStats, ReportsEvery4096CallsOnceFiveSecondsPassed) {
    const Clock::time_point t0{};
    BufferStats stats{t0};
    const auto calls = [&](u64 count, Clock::time_point now) {
        testing::internal::CaptureStdout();
        for (u64 i = 0; i < count; ++i) {
            stats.NoteCall(0x20'0000'0000, 16, 0, now);
        }
        return testing::internal::GetCapturedStdout();
    };
    stats.NoteStream(0x20'0000'0000, 16);
    EXPECT_EQ(calls(4096, t0 + 4s), "") << "call 4096, but under five seconds";
    EXPECT_EQ(calls(4095, t0 + 6s), "") << "five seconds, but between report points";
    const std::string report = calls(1, t0 + 10s);
    EXPECT_EQ(report.rfind("Buffer stats (10.0 s, per second)", 0), 0u) << report;
    EXPECT_TRUE(stats.Regions().empty()) << "counters restart after a report";
    // The window restarted at the report: the next report point needs five more seconds.
    EXPECT_EQ(calls(4096, t0 + 14s), "");
    EXPECT_NE(calls(4096, t0 + 15s), "");
}

TEST(BufferStats, ReportTextPerSecondWithQuietHotRegionsLeftOut) {
    const Clock::time_point t0{};
    BufferStats stats{t0};
    stats.NoteStream(0x20'0000'0000, 2'000'000);
    stats.NoteStream(0x20'0000'0100, 2'000'000);
    stats.NoteArena(0x20'1000'0000, 10'000'000, 4'000'000);
    stats.NoteArena(0x10'4010'0000, 100, 20'000'000); // busy hot region: 2 MB/s of uploads
    stats.NoteArena(0x10'4020'0000, 100, 9'999'999);  // quiet hot region: under 1 MB/s
    // Two hot blocks used at frame 1, then at frame 3 (distance 2) up to the report.
    testing::internal::CaptureStdout();
    for (u64 i = 0; i < 4096; ++i) {
        stats.NoteCall(0x10'4000'0000 + (i % 2) * 0x10000, 4, i < 2048 ? 1 : 3, Clock::time_point{} + 10s);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string expected =
        "Buffer stats (10.0 s, per second): region, stream copies/bytes, arena bindings, "
        "re-uploaded bytes\n"
        "  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): 0 2 0 0 0 0 0\n" +
        fmt::format("  {:#012x}: {:8.0f} copies {:8.2f} MB, {:8.0f} arena {:8.2f} MB bound, {:8.2f} MB "
                    "uploads\n",
                    0x20'0000'0000ull, 0.2, 0.4, 0.0, 0.0, 0.0) +
        fmt::format("  {:#012x}: {:8.0f} copies {:8.2f} MB, {:8.0f} arena {:8.2f} MB bound, {:8.2f} MB "
                    "uploads\n",
                    0x20'1000'0000ull, 0.0, 0.0, 0.1, 1.0, 0.4) +
        // Hot-window keys sort after the others.
        fmt::format("  {:#012x}: {:8.0f} copies {:8.2f} MB, {:8.0f} arena {:8.2f} MB bound, {:8.2f} MB "
                    "uploads\n",
                    0x10'4010'0000ull, 0.0, 0.0, 0.1, 0.00001, 2.0);
    EXPECT_EQ(out, expected);
}

TEST(BufferStats, ReuseDistancesOfHotBlocks) {
    BufferStats stats{Clock::time_point{}};
    const Clock::time_point now{};
    const VAddr block = 0x10'4000'0000;
    // Frames 10, 11 (1), 14 (3), 14 again (same frame: nothing), 20 (6), 30 (10), 50 (20).
    for (const u64 frame : {10, 11, 14, 14, 20, 30, 50}) {
        stats.NoteCall(block, 4, frame, now);
    }
    // A range over two blocks counts both (block 0: 2 and 1, block 1: 1); outside the window
    // nothing is noted.
    stats.NoteCall(block + 0xFFFF, 2, 52, now);
    stats.NoteCall(block + 0xFFFF, 2, 53, now);
    stats.NoteCall(0x10'5000'0000, 4, 10, now);
    stats.NoteCall(0x10'5000'0000, 4, 11, now);
    const std::array<u64, 7> expected{3, 1, 1, 0, 1, 1, 1};
    EXPECT_EQ(stats.Reuse(), expected);
}

} // namespace
} // namespace buffer_stats_test
} // namespace VideoCore
