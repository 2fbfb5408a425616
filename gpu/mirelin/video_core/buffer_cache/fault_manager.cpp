/*
 * Turns the fault bits set by shaders into resident buffers, using a ring of download areas that
 * each hold one parser pass. ProcessFaultBuffer records the pass and stores its scheduler tick in
 * the area; CollectArea later moves the results into fault_ranges and resets the tick to zero,
 * which marks the area as free. ObtainFaultedRanges then takes those ranges and requests them from
 * the buffer cache. The ticks guard the areas and ranges_mutex guards the collected ranges, so
 * collection can run apart from obtaining.
 */
#include "video_core/buffer_cache/fault_manager.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/assert.h"
#include "common/log.h"
#include "fault_buffer_parser.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_host_compute.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {

namespace {

// Eight areas of 8192 bytes make 65536 bytes; area n begins at n * 8192.
constexpr u64 kDownloadBufferSize = FaultManager::DownloadAreaSize * FaultManager::MaxPendingFaults;
constexpr u32 kWorkgroupSize = 64;

// The whole fault buffer between the shaders that set its bits and the parser that reads and
// clears them.
vk::BufferMemoryBarrier2 WholeBuffer(const Buffer& buffer, vk::PipelineStageFlags2 src_stage,
                                     vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                                     vk::AccessFlags2 dst_access) {
    // Both queue family indices keep the same default value, so the barrier orders and exposes
    // memory without transferring ownership.
    return vk::BufferMemoryBarrier2{
        .srcStageMask = src_stage,
        .srcAccessMask = src_access,
        .dstStageMask = dst_stage,
        .dstAccessMask = dst_access,
        .buffer = buffer.Handle(),
        .offset = 0,
        .size = VK_WHOLE_SIZE,
    };
}

} // namespace

FaultManager::FaultManager(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           BufferCache& buffer_cache_, u32 block_bits, u64 block_count)
    : instance{instance_}, scheduler{scheduler_}, buffer_cache{buffer_cache_},
      sparse_pagesize{u64{1} << block_bits}, sparse_page_bits{block_bits},
      sparse_num_pages{block_count}, fault_buffer_size{block_count / 8} {
    // The upper limit also keeps the size of a single block within the u32 that
    // ObtainFaultedRanges passes on.
    ASSERT_MSG(block_bits > 0 && block_bits < 32, "Sparse block bits {} out of range", block_bits);
    fault_buffer = std::make_unique<Buffer>(instance, 0, fault_buffer_size, MemoryType::DeviceLocal,
                                            "Fault Buffer");
    download_buffer = std::make_unique<Buffer>(instance, 0, kDownloadBufferSize,
                                               MemoryType::HostCached, "Fault Download Buffer");
    // Zero means no pass is in flight, so the first lap around the ring waits for nothing.
    for (std::atomic<u64>& tick : fault_areas) {
        tick.store(0, std::memory_order_relaxed);
    }

    const vk::Device device = instance.GetDevice();
    constexpr std::array bindings{vk::DescriptorType::eStorageBuffer,
                                  vk::DescriptorType::eStorageBuffer};
    Vulkan::HostComputeLayout layout = Vulkan::MakeHostComputeLayout(device, bindings, 0);
    fault_process_desc_layout = std::move(layout.set_layout);
    fault_process_pipeline_layout = std::move(layout.layout);
    // The order must match the map entries below: constant 0 is the block shift at offset 0,
    // constant 1 the storing limit at offset 4.
    const std::array<u32, 2> constants{block_bits, MaxPageFaults};
    const std::array entries{
        vk::SpecializationMapEntry{.constantID = 0, .offset = 0, .size = sizeof(u32)},
        vk::SpecializationMapEntry{.constantID = 1, .offset = sizeof(u32), .size = sizeof(u32)},
    };
    const vk::SpecializationInfo specialization{
        .mapEntryCount = static_cast<u32>(entries.size()),
        .pMapEntries = entries.data(),
        .dataSize = sizeof(constants),
        .pData = constants.data(),
    };
    fault_process_pipeline = Vulkan::MakeHostComputePipeline(
        device, fault_buffer_parser, *fault_process_pipeline_layout, "Fault Buffer Parser Pipeline",
        &specialization);

    // Device-local memory starts undefined: no block has faulted yet.
    scheduler.EndRendering();
    scheduler.Record([buffer = fault_buffer->Handle(), size = fault_buffer_size,
                      &fault = *fault_buffer](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(buffer, 0, size, 0);
        // The zeros must be visible before a shader reads or sets a bit; otherwise the fill could
        // race with the first recorded faults.
        const vk::BufferMemoryBarrier2 barrier = WholeBuffer(
            fault, vk::PipelineStageFlagBits2::eClear | vk::PipelineStageFlagBits2::eCopy,
            vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite);
        cmdbuf.pipelineBarrier2({.bufferMemoryBarrierCount = 1, .pBufferMemoryBarriers = &barrier});
    });
}

FaultManager::~FaultManager() = default;

u32 FaultManager::AreaCounter(u32 area) const {
    const u64 offset = u64{area} * DownloadAreaSize;
    // Only the counter at the head of the area is refreshed. It stays readable after CollectArea,
    // until ProcessFaultBuffer zeroes the area for its next pass.
    download_buffer->Invalidate(offset, sizeof(u32));
    u32 counter;
    std::memcpy(&counter, download_buffer->MappedData().data() + offset, sizeof(counter));
    return counter;
}

void FaultManager::ProcessFaultBuffer() {
    const u32 area = current_area;
    if (const u64 tick = fault_areas[area].load(std::memory_order_acquire); tick != 0) {
        // The area's earlier pass is still in flight: its result is taken first.
        scheduler.Wait(tick);
        // This may already run the deferred CollectArea of the same pass, which sets the tick to
        // zero. The direct call below then finds a different tick and returns, so the entries are
        // added once either way.
        scheduler.PopPendingOperations();
        CollectArea(area, tick);
    }
    // Comes after the wait above so that the ranges of an area just collected are obtained in this
    // pass too.
    ObtainFaultedRanges();

    const u64 offset = u64{area} * DownloadAreaSize;
    // Clearing has to follow the collection, or the earlier results would be lost. It also keeps
    // an old counter from making CollectArea read stale entries. The flush hands the zeros to the
    // device where the memory is not coherent.
    std::memset(download_buffer->MappedData().data() + offset, 0, DownloadAreaSize);
    download_buffer->Flush(offset, DownloadAreaSize);

    scheduler.EndRendering();
    const u64 words = sparse_num_pages / 32;
    // Rounds up so that a partial group is still dispatched: 2080 blocks make 65 words, and (65 +
    // 63) / 64 gives 2 groups.
    const u32 groups = static_cast<u32>((words + kWorkgroupSize - 1) / kWorkgroupSize);
    const vk::DescriptorBufferInfo input{fault_buffer->Handle(), 0, VK_WHOLE_SIZE};
    const vk::DescriptorBufferInfo output{download_buffer->Handle(), offset, DownloadAreaSize};
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        // The parser reads the bits and clears them, so earlier shader writes must be finished and
        // visible for both kinds of access.
        const vk::BufferMemoryBarrier2 before = WholeBuffer(
            *fault_buffer, vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eShaderWrite, vk::PipelineStageFlagBits2::eComputeShader,
            vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite);
        cmdbuf.pipelineBarrier2({.bufferMemoryBarrierCount = 1, .pBufferMemoryBarriers = &before});
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *fault_process_pipeline);
        const std::array writes{
            vk::WriteDescriptorSet{.dstBinding = 0,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &input},
            vk::WriteDescriptorSet{.dstBinding = 1,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &output},
        };
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute,
                                    *fault_process_pipeline_layout, 0, writes);
        cmdbuf.dispatch(groups, 1, 1);
        // The first barrier keeps later shaders from setting bits while the parser is still
        // clearing. The second makes the list available to host reads, which waiting for the tick
        // alone would not do.
        const std::array after{
            WholeBuffer(*fault_buffer, vk::PipelineStageFlagBits2::eComputeShader,
                        vk::AccessFlagBits2::eShaderWrite, vk::PipelineStageFlagBits2::eAllCommands,
                        vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite),
            vk::BufferMemoryBarrier2{
                .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                .dstAccessMask = vk::AccessFlagBits2::eHostRead,
                .buffer = download_buffer->Handle(),
                .offset = offset,
                .size = DownloadAreaSize,
            },
        };
        cmdbuf.pipelineBarrier2({.bufferMemoryBarrierCount = static_cast<u32>(after.size()),
                                 .pBufferMemoryBarriers = after.data()});
    });

    // The same tick goes into the area and into the deferred call, which lets CollectArea tell
    // this pass from a later one that reuses the area.
    const u64 tick = scheduler.CurrentTick();
    fault_areas[area].store(tick, std::memory_order_release);
    scheduler.DeferOperation([this, area, tick] { CollectArea(area, tick); });
    current_area = (area + 1) % MaxPendingFaults;
}

void FaultManager::CollectArea(u32 area, u64 tick) {
    // A pass whose area was already collected (or reused since) has nothing left here.
    if (fault_areas[area].load(std::memory_order_acquire) != tick) {
        return;
    }
    const u64 offset = u64{area} * DownloadAreaSize;
    download_buffer->Invalidate(offset, DownloadAreaSize);
    const u8* base = download_buffer->MappedData().data() + offset;
    u32 counter;
    std::memcpy(&counter, base, sizeof(counter));
    // The counter can go past the number of stored entries, so it is capped at 1023. Entry 1023
    // occupies bytes 8184 to 8191, exactly the end of the area.
    const u32 count = std::min(counter, MaxStoredFaults);
    {
        std::scoped_lock lock{ranges_mutex};
        for (u32 i = 1; i <= count; ++i) {
            u64 entry;
            // Slot 0 holds the counter, so entries begin at byte 8: a counter of 3 reads offsets
            // 8, 16 and 24.
            std::memcpy(&entry, base + 8 * u64{i}, sizeof(entry));
            fault_ranges.Add(entry, sparse_pagesize);
            LOG_INFO(Render_Vulkan, "Accessed non-GPU cached memory at {:#x}", entry);
        }
    }
    // Released last, once the entries are copied out; a zero tick tells ProcessFaultBuffer that it
    // may overwrite the area.
    fault_areas[area].store(0, std::memory_order_release);
}

void FaultManager::ObtainFaultedRanges() {
    RangeSet ranges;
    {
        std::scoped_lock lock{ranges_mutex};
        if (fault_ranges.Empty()) {
            return;
        }
        // Swapping the set out lets the lock go before ObtainBuffer is called. Obtaining may
        // flush, and a flush may run CollectArea, which locks ranges_mutex itself and would
        // deadlock on this thread. Ranges added meanwhile wait for the next call.
        std::swap(ranges, fault_ranges);
    }
    ranges.ForEach([this](VAddr start, VAddr end) {
        const u64 size = end - start;
        // Neighbouring blocks may have merged into one long range, and the size is narrowed to u32
        // below: a range of exactly 4 GiB already fails here.
        ASSERT_MSG(size <= 0xFFFF'FFFFull, "Buffer size is too large");
        // With 16 KiB blocks a single faulted block is small enough for the stream buffer, where
        // it would never become resident and its shaders would fault on every pass.
        (void)buffer_cache.ObtainBuffer(start, static_cast<u32>(size), false, false, true);
    });
}

} // namespace VideoCore
