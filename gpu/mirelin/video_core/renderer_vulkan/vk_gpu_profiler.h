// Optional GPU time profile of one scheduler (VARDENNE_GPU_PROFILE): callers mark the start of a
// labelled stretch of GPU work with a timestamp under a 64-bit key; the time up to the next
// timestamp is charged to that key. Slices of timestamps are read back a few frames later and
// the busiest labels are printed at most every 5 seconds.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;

class GpuProfiler {
public:
    static constexpr u32 NumSlices = 4;
    static constexpr u32 SliceQueries = 4096;

    struct Total {
        f64 ms = 0.0;
        u64 segments = 0;
    };

    // Creates the profiler for `scheduler` when VARDENNE_GPU_PROFILE begins with "1" and none
    // exists yet.
    static void Init(const Instance& instance, Scheduler& scheduler);
    // The profiler, or null when profiling is off.
    static GpuProfiler* Get();

    GpuProfiler(const Instance& instance, Scheduler& scheduler);
    ~GpuProfiler();

    GpuProfiler(const GpuProfiler&) = delete;
    GpuProfiler& operator=(const GpuProfiler&) = delete;

    bool Records(const Scheduler* other) const {
        return other == &scheduler;
    }
    u64 Current() const {
        return current;
    }
    // Restarts the stretch of `key` (nothing for 0): ends a nested mark.
    void Resume(u64 key);
    // Starts a stretch charged to `key`.
    void WriteTimestamp(u64 key);
    // Closes this frame's slice, moves on to the next one and prints when due.
    void BeginFrame();

    // Label texts per key, filled by the callers before their first mark with a key.
    std::unordered_map<u64, std::string>& Described() {
        return described;
    }
    const std::unordered_map<u64, Total>& Totals() const {
        return totals;
    }
    u64 Frames() const {
        return frames;
    }
    // Prints at the next BeginFrame with collected frames, whatever time has passed.
    void ExpireWindow() {
        window = std::chrono::steady_clock::time_point{};
    }

private:
    void Collect(u32 which);
    void Print();
    void RecordStamp(u32 query);

    vk::Device device;
    Scheduler& scheduler;
    vk::UniqueQueryPool pool;
    f64 period_ns = 1.0;
    u32 slice = 0;
    std::array<std::vector<u64>, NumSlices> keys;
    std::array<u32, NumSlices> used{};
    std::array<bool, NumSlices> pending{};
    // Tick under which each closed slice's closing timestamp was recorded.
    std::array<u64, NumSlices> closing_tick{};
    std::unordered_map<u64, std::string> described;
    std::unordered_map<u64, Total> totals;
    u64 frames = 0;
    u64 current = 0;
    std::chrono::steady_clock::time_point window;
};

} // namespace Vulkan
