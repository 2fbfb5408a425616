// Frame-rate and process measurements for the performance overlay: the game's flips and the host's
// presents counted in half-second windows, a sampler thread for process CPU, memory and video
// memory, the overlay's text, and the frame-trace CSV file of VARDENNE_FRAME_TRACE.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/types.h"

namespace Vulkan {
class Instance;
}

namespace Ps4PerfStats {

enum Item : u32 {
    Fps = 1,
    FrameTime = 2,
    Upscaler = 4,
    Gpu = 8,
    Cpu = 16,
    Ram = 32,
    Vram = 64,
    AllItems = 127,
};

// A negative number means "not available".
struct Sample {
    float fps = -1.0f;
    float frame_ms = -1.0f;
    float game_fps = -1.0f;
    float game_frame_ms = -1.0f;
    bool game_stale = false;
    std::string upscaler;
    std::string gpu_name;
    float gpu_percent = -1.0f;
    float cpu_percent = -1.0f;
    double ram_used_gb = -1.0;
    double ram_total_gb = -1.0;
    double vram_used_gb = -1.0;
    double vram_total_gb = -1.0;
};

struct PresentationMetrics {
    float fps = -1.0f;
    float interval_ms = -1.0f;
    bool loading = false;
    bool stale = false;
};

// Counts presents in windows of at least half a second; a change between loading and normal
// frames, or a clock that did not advance, starts over with not-available values.
struct PresentationCounter {
    bool seen = false;
    u64 last_ns = 0;
    u64 elapsed_ns = 0;
    u64 intervals = 0;
    PresentationMetrics metrics{};

    void Present(u64 now_ns, bool loading);
    PresentationMetrics Latest() const {
        return metrics;
    }
};

// Sets the items to sample; the first call starts the sampler thread (twice a second), and a call
// with another instance moves the sampler to it.
void Start(const Vulkan::Instance& instance, u32 items);
// Stops and joins the sampler thread when it samples `instance`: called before the instance is
// destroyed (the overlay's Shutdown does).
void Stop(const Vulkan::Instance& instance);
// One guest flip (video output) and one host present (the overlay).
void OnGuestFlip(u64 render_serial, u64 buffer_address, bool blank);
void OnHostPresented(u64 timestamp_ns, bool loading);
// The sampler's latest values with the game's frame rate filled in.
Sample Latest();
// The overlay text of the chosen items; parts joined by three spaces in a row, else by line feeds.
std::string Format(const Sample& sample, u32 items, bool row);

namespace Detail {
u64 NowNs();
void OnGuestFlipAt(u64 now_ns, u64 render_serial, u64 buffer_address, bool blank);
Sample LatestAt(u64 now_ns);
// Stores a sample as the sampler's latest.
void StoreSample(const Sample& sample);

// The sampler's process measurements, kept between samples for the CPU rate.
class ProcessSampler {
public:
    // Percent of all hardware threads the process used since the previous call; -1 the first time.
    float CpuPercent();
    static double RamUsedGb();
    static double RamTotalGb();

private:
    bool have_previous = false;
    u64 previous_process = 0; // 100 ns units
    u64 previous_wall = 0;    // 100 ns units
};

// One sample of the sampler thread for `items` (instance may be null: no device values).
Sample TakeSample(ProcessSampler& process, const Vulkan::Instance* instance, u32 items);

// The owner of the sampler thread: it runs `sample` at once and then every `period` until
// stopped, and is joined when stopped, so nothing it reads is used after Stop returns.
class SamplerThread {
public:
    SamplerThread() = default;
    SamplerThread(const SamplerThread&) = delete;
    SamplerThread& operator=(const SamplerThread&) = delete;
    ~SamplerThread();

    // Starts sampling `source` (what the samples read); a running thread for another source is
    // stopped first, one for the same source keeps running.
    void Start(const void* source, std::function<void()> sample, std::chrono::milliseconds period);
    // Stops and joins the thread when it samples `source`, or whatever it samples when null.
    void Stop(const void* source = nullptr);
    // What the running thread samples, or null.
    const void* Source() const;

private:
    void StopRunning(); // with `control` held

    std::mutex control; // Start and Stop one at a time
    std::mutex mutex;   // `stopping`, with `wake`
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
    std::atomic<const void*> source{nullptr};
};
} // namespace Detail

} // namespace Ps4PerfStats
