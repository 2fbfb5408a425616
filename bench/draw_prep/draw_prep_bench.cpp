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
    RunResult none{};
    RunResult four{};
    for (u32 round = 0; round < Rounds; ++round) {
        const RunResult a = RunStream(nullptr, Batches, false);
        const RunResult b = RunStream("4", Batches, false);
        none.release_seconds += a.release_seconds;
        none.cp_cpu_seconds += a.cp_cpu_seconds;
        four.release_seconds += b.release_seconds;
        four.cp_cpu_seconds += b.cp_cpu_seconds;
        four.used += b.used;
    }
    const double draws = double{Rounds} * Batches * DrawsPerBatch;
    const auto per_draw = [&](double seconds) { return seconds / draws * 1e6; };
    std::printf("draw_prep: command-processor time per draw, no workers: %.2f us processor, "
                "%.2f us wall\n",
                per_draw(none.cp_cpu_seconds), per_draw(none.release_seconds));
    std::printf("draw_prep: command-processor time per draw, 4 workers:  %.2f us processor, "
                "%.2f us wall (%llu of %.0f prepared draws used)\n",
                per_draw(four.cp_cpu_seconds), per_draw(four.release_seconds),
                static_cast<unsigned long long>(four.used), draws);
    std::printf("draw_prep: ratio (4 workers / none): %.3f processor, %.3f wall\n",
                four.cp_cpu_seconds / none.cp_cpu_seconds,
                four.release_seconds / none.release_seconds);
}

} // namespace
} // namespace Vulkan::Testing
