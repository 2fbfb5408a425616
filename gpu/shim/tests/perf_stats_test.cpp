// The performance statistics with injected times: the presentation counter's windows, the game's
// frame rate going stale, the overlay text's parts and layouts, the frame trace that is made only
// when absent, and the process measurements of the sampler.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shim/ps4_perf_stats.h"

extern char** environ;

namespace perf_stats_test {
namespace {

namespace fs = std::filesystem;
using namespace Ps4PerfStats;

constexpr u64 kMs = 1'000'000;

// What a sampler reads, standing in for the Vulkan instance: it counts the samples taken while it
// exists and those taken after it is gone.
struct FakeSource {
    std::atomic<bool> alive{true};
    std::atomic<int> samples{0};
    std::atomic<int> after_end{0};
    std::function<void()> Sample() {
        return [this] { ++(alive.load() ? samples : after_end); };
    }
    void WaitForSamples(int count) const {
        while (samples.load() < count) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

TEST(SamplerThread, StoppedAndJoinedBeforeWhatItSamplesGoesAway) {
    constexpr auto kPeriod = std::chrono::milliseconds(1);
    Detail::SamplerThread sampler;
    FakeSource first, second;
    sampler.Start(&first, first.Sample(), kPeriod);
    first.WaitForSamples(3);
    sampler.Start(&first, first.Sample(), kPeriod); // the same source: keeps running
    EXPECT_EQ(sampler.Source(), &first);

    // Moving to another source ends the first one's thread before Start returns.
    sampler.Start(&second, second.Sample(), kPeriod);
    first.alive = false;
    second.WaitForSamples(3);
    sampler.Stop(&first); // not what it samples: nothing changes
    EXPECT_EQ(sampler.Source(), &second);
    second.WaitForSamples(second.samples.load() + 2);

    sampler.Stop(&second);
    EXPECT_EQ(sampler.Source(), nullptr);
    second.alive = false;
    std::this_thread::sleep_for(10 * kPeriod);
    EXPECT_EQ(first.after_end.load(), 0);
    EXPECT_EQ(second.after_end.load(), 0);
}

TEST(PresentationCounter, HalfSecondWindowsAndRestarts) {
    PresentationCounter counter;
    counter.Present(1000 * kMs, false);
    EXPECT_EQ(counter.Latest().fps, -1.0f);
    // 25 intervals of 20 ms: the window closes at 500 ms.
    for (int i = 1; i <= 24; ++i) {
        counter.Present((1000 + 20 * i) * kMs, false);
        EXPECT_EQ(counter.Latest().fps, -1.0f) << i;
    }
    counter.Present(1500 * kMs, false);
    EXPECT_FLOAT_EQ(counter.Latest().fps, 50.0f);
    EXPECT_FLOAT_EQ(counter.Latest().interval_ms, 20.0f);
    // The next window starts empty; the values stay until it closes.
    counter.Present(1510 * kMs, false);
    EXPECT_FLOAT_EQ(counter.Latest().fps, 50.0f);

    // A change to loading frames, or a clock that did not advance, starts over.
    counter.Present(1520 * kMs, true);
    EXPECT_EQ(counter.Latest().fps, -1.0f);
    EXPECT_TRUE(counter.Latest().loading);
    for (int i = 1; i <= 10; ++i) {
        counter.Present((1520 + 50 * i) * kMs, true);
    }
    EXPECT_FLOAT_EQ(counter.Latest().fps, 20.0f);
    counter.Present(2020 * kMs, true);
    EXPECT_EQ(counter.Latest().fps, -1.0f);
}

TEST(GameOutput, NotAvailableThenMeasuredThenStale) {
    // Times far beyond the other tests' so that the process-wide counter starts over.
    const u64 base = 1'000'000 * kMs;
    Detail::OnGuestFlipAt(base, 1, 0x1000, false);
    for (int i = 1; i <= 10; ++i) {
        Detail::OnGuestFlipAt(base + i * 40 * kMs, 1 + i, 0x1000, false);
        const Sample before = Detail::LatestAt(base + i * 40 * kMs);
        EXPECT_LT(before.game_fps, 0.0f) << i;
        EXPECT_EQ(Format(before, Fps, false).substr(0, 19), "Game output FPS n/a");
    }
    for (int i = 11; i <= 13; ++i) {
        Detail::OnGuestFlipAt(base + i * 40 * kMs, 1 + i, 0x1000, false);
    }
    const u64 last = base + 13 * 40 * kMs;
    Sample sample = Detail::LatestAt(last + 999 * kMs);
    EXPECT_FLOAT_EQ(sample.game_fps, 25.0f);
    EXPECT_FLOAT_EQ(sample.game_frame_ms, 40.0f);
    EXPECT_FALSE(sample.game_stale);
    sample = Detail::LatestAt(last + 1000 * kMs);
    EXPECT_EQ(sample.game_fps, 0.0f);
    EXPECT_EQ(sample.game_frame_ms, -1.0f);
    EXPECT_TRUE(sample.game_stale);
    EXPECT_EQ(Format(sample, Fps | FrameTime, false),
              "Game output 0.0 FPS (stale)\nPresentation FPS n/a\nGuest flip interval stale\n"
              "Present interval n/a");
}

TEST(Format, PartsAndLayouts) {
    Sample full;
    full.fps = 59.94f;
    full.frame_ms = 16.68f;
    full.game_fps = 30.0f;
    full.game_frame_ms = 33.33f;
    full.upscaler = "FSR 3.1";
    full.gpu_name = "llvmpipe";
    full.gpu_percent = 42.4f;
    full.cpu_percent = 12.6f;
    full.ram_used_gb = 1.25;
    full.ram_total_gb = 15.5;
    full.vram_used_gb = 2.0;
    full.vram_total_gb = 8.0;
    Sample none; // everything n/a, no names
    Sample used_only = none;
    used_only.vram_used_gb = 3.5;
    struct Case {
        const Sample* sample;
        u32 items;
        bool row;
        const char* text;
    };
    const Case cases[] = {
        {&full, AllItems, false,
         "Game output 30.0 FPS\nPresentation 59.9 FPS\nGuest flip interval 33.3 ms\nPresent interval "
         "16.7 ms\nFSR 3.1\nllvmpipe 42%\nProcess CPU 13%\nProcess RAM 1.2 GiB\nVRAM 2.0 / 8.0 GB"},
        {&none, AllItems, false,
         "Game output FPS n/a\nPresentation FPS n/a\nGuest flip interval n/a\nPresent interval n/a\n"
         "Native\nGPU n/a\nProcess CPU n/a\nProcess RAM n/a\nVRAM n/a"},
        {&none, Fps | Upscaler, true, "Game output FPS n/a   Presentation FPS n/a   Native"},
        {&full, Cpu | Ram, true, "Process CPU 13%   Process RAM 1.2 GiB"},
        {&used_only, Vram, false, "VRAM 3.5 GB"},
        {&full, 0, true, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Format(*c.sample, c.items, c.row), c.text) << c.items << (c.row ? " row" : "");
    }
    // Each part is cut at 159 characters.
    Sample long_name = none;
    long_name.upscaler = std::string(300, 'u');
    EXPECT_EQ(Format(long_name, Upscaler, false), std::string(159, 'u'));
}

TEST(ProcessSampler, CpuAndMemoryOfThisProcess) {
    Detail::ProcessSampler sampler;
    const Sample first = Detail::TakeSample(sampler, nullptr, AllItems);
    EXPECT_EQ(first.cpu_percent, -1.0f);
    EXPECT_GT(first.ram_used_gb, 0.0);
    EXPECT_GT(first.ram_total_gb, first.ram_used_gb);
    EXPECT_TRUE(first.gpu_name.empty());
    EXPECT_EQ(first.gpu_percent, -1.0f);
    EXPECT_EQ(first.vram_used_gb, -1.0);
    // Work until the process's CPU time has moved (the limit only guards against a hang).
    Sample second;
    volatile u64 sink = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    do {
        for (int i = 0; i < 5'000'000; ++i) {
            sink = sink + static_cast<u64>(i) * 7;
        }
        second = Detail::TakeSample(sampler, nullptr, AllItems);
    } while (second.cpu_percent <= 0.0f && std::chrono::steady_clock::now() < limit);
    EXPECT_GT(second.cpu_percent, 0.0f);
    EXPECT_LE(second.cpu_percent, 100.0f);
    EXPECT_GT(second.ram_used_gb, 0.0);
}

std::string ReadAll(const fs::path& path) {
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Run in a fresh process by the test below with VARDENNE_FRAME_TRACE set.
TEST(FrameTraceChild, WritesEvents) {
    if (std::getenv("FRAME_TRACE_CHILD") == nullptr) {
        GTEST_SKIP() << "run by FrameTrace.MadeOnlyWhenAbsent";
    }
    Detail::OnGuestFlipAt(5'000 * kMs, 7, 0x2000, true);
    OnHostPresented(5'001 * kMs, false);
    OnHostPresented(5'002 * kMs, true);
}

int RunChild(const fs::path& trace, std::string& err) {
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=FrameTraceChild.*";
    char* argv[] = {self.data(), filter.data(), nullptr};
    std::vector<std::string> env_text{"FRAME_TRACE_CHILD=1", "VARDENNE_FRAME_TRACE=" + trace.string()};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view{*e}.rfind("VARDENNE_", 0) != 0) {
            env_text.emplace_back(*e);
        }
    }
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const fs::path err_path = trace.string() + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int status = -1;
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()) == 0) {
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    err = ReadAll(err_path);
    fs::remove(err_path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FrameTrace, MadeOnlyWhenAbsent) {
    const fs::path trace = fs::temp_directory_path() / ("vardenne-trace-" + std::to_string(getpid()) + ".csv");
    fs::remove(trace);
    std::string err;
    ASSERT_EQ(RunChild(trace, err), 0) << err;
    const std::string first = ReadAll(trace);
    EXPECT_EQ(first,
              "event,timestamp_ns,render_serial,buffer_address,loading\n"
              "guest_flip,5000000000,7,8192,1\n"
              "host_present,5001000000,0,0,0\n"
              "host_present,5002000000,0,0,1\n");
    EXPECT_EQ(err.find("Frame trace:"), std::string::npos) << err;

    // A second run keeps the evidence and says so.
    ASSERT_EQ(RunChild(trace, err), 0) << err;
    EXPECT_EQ(ReadAll(trace), first);
    EXPECT_NE(err.find("Frame trace: cannot create new evidence file " + trace.string()), std::string::npos)
        << err;
    fs::remove(trace);
}

} // namespace
} // namespace perf_stats_test
