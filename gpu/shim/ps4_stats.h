// Process-wide performance counters of the GPU half. The counters are added to from every
// thread with atomic additions; readers take differences between reports.
#pragma once

#include <atomic>

#include "common/types.h"

namespace Ps4Stats {

// VARDENNE_FRAME_STATS begins with "1" (read once, at static initialisation).
extern const bool enabled;

// Nanoseconds spent waiting for the guest/host copy pool to drain.
extern std::atomic<u64> copy_threads_wait_ns;
// Nanoseconds spent waiting for GPU ticks.
extern std::atomic<u64> tick_wait_ns;

} // namespace Ps4Stats
