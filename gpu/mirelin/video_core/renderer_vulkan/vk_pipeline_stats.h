// Process-wide statistics of the pipeline cache (all atomics). The compile counters are taken
// and reset by the frame-statistics report of the video output; the pipeline build counters are
// never reset and are printed at the end of the background warm-up.
#pragma once

#include <atomic>

#include "common/types.h"

namespace Vulkan {

// Synchronous pipeline and module compilations: time and number.
extern std::atomic<u64> g_ps4_compile_ns;
extern std::atomic<u32> g_ps4_compiles;
// Time the GPU thread waited for a queued shader compilation.
extern std::atomic<u64> g_ps4_compile_wait_ns;
// Time spent copying guest state for asynchronous work.
extern std::atomic<u64> g_ps4_snapshot_ns;
extern std::atomic<u64> g_ps4_capture_ns;
extern std::atomic<u64> g_ps4_guest_wait_ns;
extern std::atomic<u64> g_ps4_async_ns;
extern std::atomic<u64> g_ps4_pool_reuses;
// Draws skipped because their pipeline was not ready.
extern std::atomic<u32> g_ps4_pending_draws;

// Graphics pipelines constructed, the time in their constructors, and the time inside the
// driver's pipeline-creation calls (graphics and compute alike).
extern std::atomic<u32> g_ps4_pipelines_built;
extern std::atomic<u64> g_ps4_pipeline_total_ns;
extern std::atomic<u64> g_ps4_pipeline_driver_ns;

} // namespace Vulkan
