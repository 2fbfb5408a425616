/*
 * Measures GPU time by the gaps between timestamps. WriteTimestamp adds a query to the open slice
 * and remembers its key; BeginFrame closes that slice with one stamp that has no key, moves to the
 * next of four slices, reads back what that one held four frames earlier and reuses it. Collect
 * turns the stamps into totals per key, and Print empties those totals into a report. Get returns
 * null until Init has created the profiler, and Init does nothing once one exists.
 */
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

// Never destroyed while the process runs; a later Init may still create it.
GpuProfiler* instance_ptr = nullptr;

constexpr u32 PoolQueries = GpuProfiler::NumSlices * GpuProfiler::SliceQueries;
// WriteTimestamp fills at most this many queries per slice; the last one closes the frame.
constexpr u32 MarksPerSlice = GpuProfiler::SliceQueries - 1;
constexpr auto PrintInterval = std::chrono::nanoseconds{5'000'000'000};

} // namespace

void GpuProfiler::Init(const Instance& instance, Scheduler& scheduler) {
    const char* value = std::getenv("VARDENNE_GPU_PROFILE");
    if (value == nullptr || value[0] != '1' || instance_ptr != nullptr) {
        return;
    }
    instance_ptr = new GpuProfiler(instance, scheduler);
}

GpuProfiler* GpuProfiler::Get() {
    return instance_ptr;
}

GpuProfiler::GpuProfiler(const Instance& instance, Scheduler& scheduler_)
    : device{instance.GetDevice()}, scheduler{scheduler_},
      window{std::chrono::steady_clock::now()} {
    pool = Check<"create timestamp query pool">(device.createQueryPoolUnique({
        .queryType = vk::QueryType::eTimestamp,
        .queryCount = PoolQueries,
    }));
    // A query must be reset before its first use; later resets happen slice by slice in
    // BeginFrame.
    device.resetQueryPool(*pool, 0, PoolQueries);
    period_ns = static_cast<f64>(instance.GetPhysicalDevice().getProperties().limits.timestampPeriod);
    for (auto& list : keys) {
        list.reserve(SliceQueries);
    }
    std::printf("GPU profile: on (timestamp period %.2f ns)\n", period_ns);
    std::fflush(stdout);
}

GpuProfiler::~GpuProfiler() = default;

void GpuProfiler::RecordStamp(u32 query) {
    // The stamp is recorded outside rendering, so a mark splits a render pass that is open.
    scheduler.EndRendering();
    scheduler.Record([pool = *pool, query](vk::CommandBuffer cmdbuf) {
        cmdbuf.writeTimestamp2(vk::PipelineStageFlagBits2::eAllCommands, pool, query);
    });
}

void GpuProfiler::Resume(u64 key) {
    if (key != 0) {
        WriteTimestamp(key);
    }
}

void GpuProfiler::WriteTimestamp(u64 key) {
    // Marks beyond 4095 in a frame are dropped without changing `current`; their time goes to the
    // last key that fitted.
    if (used[slice] >= MarksPerSlice) {
        return;
    }
    const u32 query = slice * SliceQueries + used[slice];
    ++used[slice];
    keys[slice].push_back(key);
    current = key;
    RecordStamp(query);
}

void GpuProfiler::BeginFrame() {
    const u32 next = (slice + 1) % NumSlices;
    // The slice about to be reused must be finished on the GPU before it is read and reset. Its
    // closing stamp may still sit in the command buffer being recorded: the scheduler's wait
    // submits it. Waiting before this frame's slice closes keeps the stamp that submission
    // writes inside the open slice.
    if (pending[next]) {
        scheduler.Wait(closing_tick[next], WaitSite::Here());
    }
    // An empty slice gets no closing stamp and stays out of the frame count. With 3 marks the
    // closing stamp is query 3 of the slice and `used` becomes 4.
    if (used[slice] >= 1 && used[slice] <= MarksPerSlice) {
        RecordStamp(slice * SliceQueries + used[slice]);
        ++used[slice];
        pending[slice] = true;
        closing_tick[slice] = scheduler.CurrentTick();
    }
    slice = next;
    if (pending[slice]) {
        Collect(slice);
    }
    if (used[slice] > 0) {
        // Only the queries written are reset, and from the host, which needs the wait above: the
        // GPU must no longer be using them.
        device.resetQueryPool(*pool, slice * SliceQueries, used[slice]);
    }
    used[slice] = 0;
    keys[slice].clear();
    pending[slice] = false;
    Print();
}

void GpuProfiler::Collect(u32 which) {
    const u32 n = used[which];
    std::vector<u64> stamps(n);
    const vk::Result result = device.getQueryPoolResults(
        *pool, which * SliceQueries, n, n * sizeof(u64), stamps.data(), sizeof(u64),
        vk::QueryResultFlagBits::e64 | vk::QueryResultFlagBits::eWait);
    // A failed read leaves this frame out of both the totals and the count, so the averages stay
    // consistent.
    if (result != vk::Result::eSuccess) {
        return;
    }
    // n stamps give n - 1 stretches, as the closing stamp has no key. A gap of 1000 ticks at a 10
    // ns period is 10000 ns, so 0.01 ms.
    for (u32 i = 0; i + 1 < n; ++i) {
        Total& total = totals[keys[which][i]];
        total.ms += period_ns * static_cast<f64>(stamps[i + 1] - stamps[i]) / 1'000'000.0;
        ++total.segments;
    }
    ++frames;
}

void GpuProfiler::Print() {
    const auto now = std::chrono::steady_clock::now();
    // Without collected frames the window is left as it is; this also avoids a division by zero
    // below.
    if (now - window < PrintInterval || frames == 0) {
        return;
    }
    window = now;
    std::vector<std::pair<u64, Total>> sorted(totals.begin(), totals.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
    // The sum covers all labels, though only the 30 busiest are listed.
    f64 sum = 0.0;
    for (const auto& [key, total] : sorted) {
        sum += total.ms;
    }
    const f64 frame_count = static_cast<f64>(frames);
    std::printf("GPU profile: %.2f ms/frame over %llu frames, %zu labels\n", sum / frame_count,
                static_cast<unsigned long long>(frames), sorted.size());
    const std::size_t lines = std::min<std::size_t>(sorted.size(), 30);
    for (std::size_t i = 0; i < lines; ++i) {
        const auto& [key, total] = sorted[i];
        std::printf("  %6.3f ms/frame %5.1f/frame  %s\n", total.ms / frame_count,
                    static_cast<f64>(total.segments) / frame_count, described[key].c_str());
    }
    std::fflush(stdout);
    totals.clear();
    frames = 0;
}

} // namespace Vulkan
