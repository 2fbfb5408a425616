// Command-processor time per draw for the draw-preparation stream: batches of 100 draws with
// changing registers, user data and vertex buffers, each released to the command processor once
// the workers have prepared it (with workers) and timed from the release until the command
// processor is idle. Four workers against none in the same process, runs alternating; prints
// both figures and their ratio. Run by hand: VK_ICD_FILENAMES selects the device.
#include <cstdio>
#include <cstdlib>

#include "draw_stream.h"

namespace Vulkan::Testing {
namespace {

constexpr u32 Batches = 20;
constexpr u32 Rounds = 3;

using DrawPrepBench = DrawStreamFixture;

TEST_F(DrawPrepBench, CommandProcessorTimePerDraw) {
    double none_seconds = 0;
    double four_seconds = 0;
    u64 used = 0;
    for (u32 round = 0; round < Rounds; ++round) {
        none_seconds += RunStream(nullptr, Batches, false).release_seconds;
        const RunResult four = RunStream("4", Batches, false);
        four_seconds += four.release_seconds;
        used += four.used;
    }
    const double draws = double{Rounds} * Batches * DrawsPerBatch;
    const double none_us = none_seconds / draws * 1e6;
    const double four_us = four_seconds / draws * 1e6;
    std::printf("draw_prep: command-processor time per draw, no workers: %.2f us\n", none_us);
    std::printf("draw_prep: command-processor time per draw, 4 workers:  %.2f us "
                "(%llu of %.0f prepared draws used)\n",
                four_us, static_cast<unsigned long long>(used), draws);
    std::printf("draw_prep: ratio (4 workers / none): %.3f\n", four_us / none_us);
}

} // namespace
} // namespace Vulkan::Testing
