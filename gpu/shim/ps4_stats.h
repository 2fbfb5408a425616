// Process-wide performance counters of the GPU half. Calls and sizes are always counted; times
// only when VARDENNE_FRAME_STATS begins with "1". Counters only grow: readers take differences.
#pragma once

#include <atomic>
#include <chrono>

#include "common/types.h"

namespace Ps4Stats {

namespace Detail {
bool EnabledFromEnvironment();
} // namespace Detail

// Read once, at static initialisation.
inline const bool enabled = Detail::EnabledFromEnvironment();

using Counter = std::atomic<u64>;

// Times in nanoseconds unless the name says otherwise.
inline Counter t_protect{0};
inline Counter protect_calls{0};
inline Counter protect_pages{0};
inline Counter protect_revoke_calls{0};
inline Counter protect_revoke_pages{0};
inline Counter draws{0};
inline Counter dispatches{0};
inline Counter reduced_draws{0};
inline Counter scene_draws{0};
inline Counter gpu_frames{0};
inline Counter t_readback_wait{0};
inline Counter t_refresh{0};
inline Counter image_upload_bytes{0};
inline Counter images_registered{0};
inline Counter t_gc{0};
inline Counter gpu_signal_faults{0};
inline Counter t_write_faults{0};
inline Counter read_faults{0};
inline Counter t_read_faults{0};
inline Counter tracker_faults{0};
inline Counter hot_pages{0};
inline Counter buffer_upload_bytes{0};
inline Counter t_resident{0};
inline Counter host_copies_wait_ns{0};
inline Counter host_copy_waits{0};
inline Counter copy_threads_wait_ns{0};
inline Counter sync_recording_ns{0};
inline Counter tick_wait_ns{0};
inline Counter t_image_create{0};
inline Counter gpu_thread_id{0};
inline Counter gpu_idle_ns{0};
inline Counter submissions{0};
inline Counter gpu_user_us{0};
inline Counter gpu_sys_us{0};
inline Counter gpu_minor_faults{0};
inline Counter t_copy_cpu{0};
inline Counter copy_sys_us{0};
inline Counter copy_minflt{0};
inline Counter t_copy{0};
inline Counter copy_bytes{0};
inline Counter t_staging{0};
inline Counter t_host_wait{0};
inline Counter gpu_invol_switches{0};
inline Counter gpu_vol_switches{0};

// Adds the time from its construction to its end to a counter. Call sites make one only when
// `enabled`.
class Timer {
public:
    explicit Timer(Counter& total_) : total{total_}, start{std::chrono::steady_clock::now()} {}
    ~Timer() {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        total.fetch_add(static_cast<u64>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
                        std::memory_order_relaxed);
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

private:
    Counter& total;
    std::chrono::steady_clock::time_point start;
};

} // namespace Ps4Stats
