/*
 * Gives the pipeline timing and count statistics their single definitions: atomics with static
 * storage that start at zero, so that threads can update them without a lock.
 */
#include "video_core/renderer_vulkan/vk_pipeline_stats.h"

namespace Vulkan {

std::atomic<u64> g_ps4_compile_ns{0};
std::atomic<u32> g_ps4_compiles{0};
std::atomic<u64> g_ps4_compile_wait_ns{0};
std::atomic<u64> g_ps4_snapshot_ns{0};
std::atomic<u64> g_ps4_capture_ns{0};
std::atomic<u64> g_ps4_guest_wait_ns{0};
std::atomic<u64> g_ps4_async_ns{0};
std::atomic<u64> g_ps4_pool_reuses{0};
std::atomic<u32> g_ps4_pending_draws{0};

std::atomic<u32> g_ps4_pipelines_built{0};
std::atomic<u64> g_ps4_pipeline_total_ns{0};
std::atomic<u64> g_ps4_pipeline_driver_ns{0};

} // namespace Vulkan
