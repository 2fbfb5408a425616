#include "video_core/renderer_vulkan/vk_runtime.h"

#include <algorithm>

#include "toggle/toggle.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

Runtime::Runtime(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_}, staging_pool{instance_, scheduler_} {
    memory_barrier.dstStageMask = vk::PipelineStageFlagBits2::eAllCommands;
    memory_barrier.dstAccessMask =
        vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite;
}

Runtime::~Runtime() = default;

void Runtime::TickFrame() {
    staging_pool.TickFrame();
}

std::size_t Runtime::AccessMemoSlot(u64 resource, u64 start, u64 end, Access kind) {
    const u64 tag = kind == Access::Write ? 0x4000000000000000ull : 0x2000000000000000ull;
    u64 key = (end << 13) ^ resource ^ tag ^ (start * 0x9E3779B97F4A7C15ull);
    key ^= key >> 31;
    key *= 0xFF51AFD7ED558CCDull;
    return static_cast<std::size_t>((key ^ (key >> 29)) & (AccessMemoSize - 1));
}

void Runtime::RegisterRange(const AddressRange& range, Access kind) {
    if (Ps4Toggle::Disabled(Ps4Toggle::AccessMemo)) {
        barrier_tracker.InsertRange(range, kind);
        ++tracker_insertions;
        return;
    }
    AccessMemo& memo =
        access_memo[AccessMemoSlot(range.resource, range.range_start, range.range_end, kind)];
    const u32 access = static_cast<u32>(kind);
    if (memo.resource == range.resource && memo.start == range.range_start &&
        memo.end == range.range_end && memo.epoch == access_epoch && memo.access == access) {
        return;
    }
    barrier_tracker.InsertRange(range, kind);
    ++tracker_insertions;
    memo = {range.resource, range.range_start, range.range_end, access_epoch, access};
}

void Runtime::AccessBuffer(const VideoCore::Buffer* handle, u64 offset, u64 size,
                           vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access) {
    const std::optional<AddressRange> exact = AddressRange::FromSize(Identity(handle), offset, size);
    if (!exact) {
        return; // An empty access touches nothing.
    }
    AddressRange range = *exact;
    if (src_access & WriteMask) {
        RegisterRange(range, Access::Write);
    } else {
        if (!Ps4Toggle::Disabled(Ps4Toggle::CoarseReadTracking)) {
            range.range_start &= ~u64{0xFFF};
            range.range_end |= 0xFFF;
        }
        if (src_access & ReadMask) {
            RegisterRange(range, Access::Read);
        }
    }
    memory_barrier.srcStageMask |= src_stage;
    memory_barrier.srcAccessMask |= src_access & WriteMask;
}

bool Runtime::IsBufferAccessed(const VideoCore::Buffer* handle, u64 offset, u64 size,
                               bool check_read_access) const {
    const std::optional<AddressRange> range = AddressRange::FromSize(Identity(handle), offset, size);
    if (!range) {
        return false;
    }
    const bool written = barrier_tracker.FindRange(*range, Access::Write);
    if (written || !check_read_access) {
        return written;
    }
    return barrier_tracker.FindRange(*range, Access::Read);
}

void Runtime::FlushBarriers() {
    BeforeImageAccess();
    const bool has_memory = static_cast<bool>(memory_barrier.srcStageMask);
    if (!has_memory && image_barriers.empty()) {
        return;
    }
    scheduler.EndRendering();
    const vk::DependencyInfo dependency{
        .memoryBarrierCount = has_memory ? 1u : 0u,
        .pMemoryBarriers = &memory_barrier,
        .imageMemoryBarrierCount = static_cast<u32>(image_barriers.size()),
        .pImageMemoryBarriers = image_barriers.data(),
    };
    scheduler.Record([&dependency](vk::CommandBuffer cmdbuf) { cmdbuf.pipelineBarrier2(dependency); });
    ++barriers_recorded;
    image_barriers.clear();
    memory_barrier.srcStageMask = {};
    memory_barrier.srcAccessMask = {};
    barrier_tracker.Clear();
    ++access_epoch;
}

void Runtime::CopyBuffer(const VideoCore::Buffer& src, const VideoCore::Buffer& dst,
                         std::span<const vk::BufferCopy> regions) {
    scheduler.EndRendering();
    if (regions.empty()) {
        return;
    }
    // Five or more regions are checked and registered by their bounding ranges.
    const bool bounded = regions.size() >= 5;
    u64 src_begin = ~u64{0}, src_end = 0, dst_begin = ~u64{0}, dst_end = 0;
    bool hit = false;
    for (const vk::BufferCopy& region : regions) {
        if (bounded) {
            src_begin = std::min(src_begin, region.srcOffset);
            src_end = std::max(src_end, region.srcOffset + region.size);
            dst_begin = std::min(dst_begin, region.dstOffset);
            dst_end = std::max(dst_end, region.dstOffset + region.size);
        } else {
            hit = hit || IsBufferAccessed(&src, region.srcOffset, region.size, false) ||
                  IsBufferAccessed(&dst, region.dstOffset, region.size, true);
        }
    }
    if (bounded) {
        hit = IsBufferAccessed(&src, src_begin, src_end - src_begin, false) ||
              IsBufferAccessed(&dst, dst_begin, dst_end - dst_begin, true);
    }
    if (hit) {
        FlushBarriers();
    }
    Detail::RecordInSlices(regions, [&](std::span<const vk::BufferCopy> slice) {
        const auto data = scheduler.RecordData(slice);
        scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyBuffer(src.Handle(), dst.Handle(), static_cast<u32>(data.size()),
                              data.data());
        });
    });
    const auto read = vk::AccessFlagBits2::eTransferRead;
    const auto write = vk::AccessFlagBits2::eTransferWrite;
    const auto copy = vk::PipelineStageFlagBits2::eCopy;
    if (bounded) {
        AccessBuffer(&src, src_begin, src_end - src_begin, copy, read);
        AccessBuffer(&dst, dst_begin, dst_end - dst_begin, copy, write);
        return;
    }
    for (const vk::BufferCopy& region : regions) {
        AccessBuffer(&src, region.srcOffset, region.size, copy, read);
        AccessBuffer(&dst, region.dstOffset, region.size, copy, write);
    }
}

void Runtime::FillBuffer(const VideoCore::Buffer& dst, u64 offset, u64 size, u32 value) {
    scheduler.EndRendering();
    if (IsBufferAccessed(&dst, offset, size, true)) {
        FlushBarriers();
    }
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(dst.Handle(), offset, size, value);
    });
    // Fills are clear commands; validation layers up to 1.3.2xx place them in the copy stage.
    // Both stages make the dependency right under either reading.
    AccessBuffer(&dst, offset, size,
                 vk::PipelineStageFlagBits2::eClear | vk::PipelineStageFlagBits2::eCopy,
                 vk::AccessFlagBits2::eTransferWrite);
}

} // namespace Vulkan
