// The command processor's thread time per draw over one command buffer of 10,000 draws whose
// pixel program's user data changes before each draw, with the draw pipe (the recording thread
// records) against the direct path (the command processor records), in the same run, through
// the real rasterizer on the software device. Prints both figures and their ratio, the share of
// the walk the command processor spent waiting for the recording thread, and checks that both
// roads left the same picture.
#include <x86intrin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "draw_fixture.h"
#include "video_core/amdgpu/bridge_calls.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"

namespace Vulkan::Testing {
namespace {

constexpr u32 Draws = 10000;

struct Figures {
    double cpu_us_per_draw;
    double posting_us_per_draw; // pipe only: submit until the last draw's packet was posted
    double wall_ms;
    double waited_share; // of the walk's cycles, waiting in drains (pipe only)
    double busy_us_per_draw; // the recording thread's replay time per draw (pipe only)
    std::vector<u32> picture;
};

class DrawPipeBench : public RasterizerDrawFixture {
protected:
    void SetUp() override {}
    void TearDown() override {}

    // User and system time of the command processor's thread so far, in microseconds.
    static u64 ProcessorCpuMicros() {
        u64 total = 0;
        liverpool->SendCommand<true>([&total] {
            u64 user = 0;
            u64 sys = 0;
            AmdGpu::Bridge::ThreadCpuTimes(user, sys);
            total = user + sys;
        });
        return total;
    }

    static std::vector<u32> Commands(u32 draws) {
        CommandWriter w;
        WriteDrawState(w, {0.0f, 0.0f, 0.0f, 1.0f});
        AmdGpu::Regs& r = w.R();
        for (u32 i = 0; i < draws; ++i) {
            r.ps_program.user_data[0] = Bits(static_cast<float>(i % 256) / 255.0f);
            r.ps_program.user_data[1] = Bits(static_cast<float>((i / 256) % 256) / 255.0f);
            w.Sh(r.ps_program.user_data);
            w.DrawAuto(3);
        }
        return w.words;
    }

    Figures Measure(bool pipe) {
        setenv("VARDENNE_DRAW_PIPE", pipe ? "1" : "0", 1);
        RasterizerDrawFixture::SetUp();
        EXPECT_EQ(rasterizer->HasDrawPipe(), pipe);
        Submit(Commands(8)); // the pipeline is built here
        const std::vector<u32> dcb = Commands(Draws);
        const u64 cycles_before = pipe ? rasterizer->GetDrawPipe()->drain_cycles : 0;
        const u64 busy_before = pipe ? rasterizer->GetDrawPipe()->busy_cycles.load() : 0;
        const u64 cpu_before = ProcessorCpuMicros();
        const u64 tsc_before = __rdtsc();
        const u64 packets_before = pipe ? rasterizer->GetDrawPipe()->packets : 0;
        const auto start = std::chrono::steady_clock::now();
        std::thread submitter{[&dcb] { Submit(dcb); }};
        auto posted = start;
        if (pipe) {
            // The producer's count, watched from here: when it reaches the last draw, the
            // command processor has walked the buffer and only waits for the recording thread.
            while (reinterpret_cast<const volatile u64&>(rasterizer->GetDrawPipe()->packets) <
                   packets_before + Draws) {
                std::this_thread::yield();
            }
            posted = std::chrono::steady_clock::now();
        }
        submitter.join();
        const auto end = std::chrono::steady_clock::now();
        const u64 tsc_after = __rdtsc();
        const u64 cpu_after = ProcessorCpuMicros();
        Figures f{};
        f.cpu_us_per_draw = static_cast<double>(cpu_after - cpu_before) / Draws;
        f.wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
        if (pipe) {
            const double cycles = static_cast<double>(tsc_after - tsc_before);
            f.waited_share =
                static_cast<double>(rasterizer->GetDrawPipe()->drain_cycles - cycles_before) /
                cycles;
            const double cycles_per_us = cycles / (f.wall_ms * 1000.0);
            f.posting_us_per_draw =
                std::chrono::duration<double, std::micro>(posted - start).count() / Draws;
            f.busy_us_per_draw =
                static_cast<double>(rasterizer->GetDrawPipe()->busy_cycles.load() - busy_before) /
                cycles_per_us / Draws;
        }
        f.picture = ReadTarget();
        RasterizerDrawFixture::TearDown();
        return f;
    }
};

TEST_F(DrawPipeBench, TenThousandDrawsWithChangingUserData) {
    const Figures direct = Measure(false);
    const Figures piped = Measure(true);
    std::printf("%u draws, command-processor thread time per draw: direct %.2f us, pipe %.2f us, "
                "ratio %.2f\n",
                Draws, direct.cpu_us_per_draw, piped.cpu_us_per_draw,
                piped.cpu_us_per_draw / direct.cpu_us_per_draw);
    std::printf("  with the pipe the command processor had posted every draw after %.2f us per "
                "draw (wall), ratio %.2f to the direct path's time per draw; the rest of its time "
                "is the wait for the recording thread (its drain spins, then yields)\n",
                piped.posting_us_per_draw, piped.posting_us_per_draw / direct.cpu_us_per_draw);
    std::printf("  wall time submit to idle: direct %.1f ms, pipe %.1f ms; with the pipe the "
                "command processor waited for the recording thread %.0f%% of the walk, which "
                "replayed a draw in %.2f us\n",
                direct.wall_ms, piped.wall_ms, 100.0 * piped.waited_share,
                piped.busy_us_per_draw);
    EXPECT_EQ(piped.picture, direct.picture);
}

} // namespace
} // namespace Vulkan::Testing
