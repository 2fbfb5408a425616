// Helpers of the buffer cache's GPU tests: a barrier between everything recorded before and after
// it, and buffer bytes read back once the GPU has run what was recorded.
#pragma once

#include <vector>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore::Test {

// Every earlier access is done before later ones start (arenas alias one memory).
inline void FullBarrier(Vulkan::Runtime& runtime, Vulkan::Scheduler& scheduler) {
    runtime.FlushBarriers();
    scheduler.Record([](vk::CommandBuffer cmdbuf) { Vulkan::Scheduler::RecordFullBarrier(cmdbuf); });
}

// The bytes of the buffer range once everything recorded so far has run.
inline std::vector<u8> ReadBack(const Vulkan::Instance& instance, Vulkan::Runtime& runtime,
                                Vulkan::Scheduler& scheduler, const Buffer& source, u64 offset,
                                u64 size) {
    Buffer host{instance, 0, size, MemoryType::HostCached, "read-back"};
    FullBarrier(runtime, scheduler);
    const vk::BufferCopy copy{.srcOffset = offset, .dstOffset = 0, .size = size};
    runtime.CopyBuffer(source, host, {&copy, 1});
    FullBarrier(runtime, scheduler);
    scheduler.Finish();
    host.Invalidate(0, size);
    return {host.MappedData().begin(), host.MappedData().end()};
}

} // namespace VideoCore::Test
