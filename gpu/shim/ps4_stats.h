// Process-wide performance counters of the GPU half. Call sites count calls and sizes always and
// time only while `enabled` (VARDENNE_FRAME_STATS begins with "1"). Times are nanoseconds unless
// the name says otherwise.
#pragma once

#include <atomic>
#include <chrono>

#include "common/types.h"

namespace Ps4Stats {

namespace Detail {
bool ReadEnabled();
} // namespace Detail

inline const bool enabled = Detail::ReadEnabled();

#define PS4_STATS_COUNTERS(X)                                                                      \
    X(t_protect) X(protect_calls) X(protect_pages) X(protect_revoke_calls)                         \
    X(protect_revoke_pages) X(draws) X(dispatches) X(reduced_draws) X(scene_draws) X(gpu_frames)   \
    X(t_readback_wait) X(t_refresh) X(image_upload_bytes) X(images_registered) X(t_gc)             \
    X(gpu_signal_faults) X(t_write_faults) X(read_faults) X(t_read_faults) X(tracker_faults)       \
    X(hot_pages) X(buffer_upload_bytes) X(t_resident) X(host_copies_wait_ns) X(host_copy_waits)    \
    X(copy_threads_wait_ns) X(sync_recording_ns) X(tick_wait_ns) X(t_image_create)                 \
    X(gpu_thread_id) X(gpu_idle_ns) X(submissions) X(gpu_user_us) X(gpu_sys_us)                    \
    X(gpu_minor_faults) X(t_copy_cpu) X(copy_sys_us) X(copy_minflt) X(t_copy) X(copy_bytes)        \
    X(t_staging) X(t_host_wait) X(gpu_invol_switches) X(gpu_vol_switches)

#define PS4_STATS_DECLARE(name) inline std::atomic<u64> name{0};
PS4_STATS_COUNTERS(PS4_STATS_DECLARE)
#undef PS4_STATS_DECLARE

// Adds the time from construction to destruction to a counter.
class Timer {
public:
    explicit Timer(std::atomic<u64>& total_) : total{total_} {}
    ~Timer() {
        total.fetch_add(static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count()),
                        std::memory_order_relaxed);
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

private:
    std::atomic<u64>& total;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

} // namespace Ps4Stats
