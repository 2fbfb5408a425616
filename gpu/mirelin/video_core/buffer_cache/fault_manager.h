// The GPU fault buffer: shaders that reach guest memory through raw addresses set one bit per
// sparse block they asked for while the block had no memory. At the end of a submission a small
// compute pass (the parser) compacts the bits into a list of block addresses in host memory and
// clears them; once the GPU has run it, the list is merged into ranges, and the command
// processor's thread obtains those ranges from the buffer cache, which makes them resident for
// the following work.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "video_core/renderer_vulkan/vk_common.h"

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/range_set.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BufferCache;

class FaultManager {
public:
    static constexpr u32 MaxPendingFaults = 8;
    // One download area per pass in flight.
    static constexpr u64 DownloadAreaSize = 8192;
    // The parser stops storing when its counter reaches this: entries 1 to 1023 are used.
    static constexpr u32 MaxPageFaults = 1024;
    static constexpr u32 MaxStoredFaults = MaxPageFaults - 1;

    FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 BufferCache& buffer_cache, u32 block_bits, u64 block_count);
    ~FaultManager();

    FaultManager(const FaultManager&) = delete;
    FaultManager& operator=(const FaultManager&) = delete;

    Buffer* GetFaultBuffer() {
        return fault_buffer.get();
    }

    // One pass, on the command processor's thread after the draw pipe was drained: obtains the
    // ranges collected so far, records the parser and defers the collection of its result.
    // Reusing an area still in flight first waits for its pass.
    void ProcessFaultBuffer();
    // Obtains the ranges that finished passes collected (command processor's thread).
    void ObtainFaultedRanges();

    // For tests.
    u64 AreaTick(u32 area) const {
        return fault_areas[area].load(std::memory_order_acquire);
    }
    u32 CurrentArea() const {
        return current_area;
    }
    u64 BlockSize() const {
        return sparse_pagesize;
    }
    // The counter of the area's last finished pass.
    u32 AreaCounter(u32 area) const;

private:
    // The deferred half of a pass: the GPU has run the parser for `area`. Runs wherever the
    // scheduler runs its due operations (a submission holding the submit lock among them), so
    // it only collects: obtaining may flush. Nothing when the area no longer belongs to the pass
    // of `tick`.
    void CollectArea(u32 area, u64 tick);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    BufferCache& buffer_cache;

    // Faulted ranges of finished passes, not yet obtained.
    std::mutex ranges_mutex;
    RangeSet fault_ranges;

    u64 sparse_pagesize;
    u32 sparse_page_bits;
    u64 sparse_num_pages;
    u64 fault_buffer_size;
    std::unique_ptr<Buffer> fault_buffer;
    std::unique_ptr<Buffer> download_buffer;
    std::array<std::atomic<u64>, MaxPendingFaults> fault_areas{};
    u32 current_area = 0;

    vk::UniqueDescriptorSetLayout fault_process_desc_layout;
    vk::UniquePipelineLayout fault_process_pipeline_layout;
    vk::UniquePipeline fault_process_pipeline;
};

} // namespace VideoCore
