/*
 * Hands out pieces of one host-mapped stream buffer as a ring, reclaiming space by scheduler tick.
 * Callers allocate an offset, write through the pointer for it, then flush the same range; offsets
 * are reduced to a buffer position only on access.
 */
#include "video_core/renderer_vulkan/vk_constant_ring.h"

#include "common/assert.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

ConstantRing::ConstantRing(const Instance& instance, Scheduler& scheduler_, u64 capacity)
    : scheduler{scheduler_},
      buffer{std::make_unique<VideoCore::Buffer>(instance, 0, capacity,
                                                 VideoCore::MemoryType::Stream,
                                                 "PS4 constant ring")},
      space{capacity} {
    // Masking equals a modulo only for powers of two: with 3000, offset 3000 would land on 2992
    // instead of 0.
    ASSERT_MSG((capacity & (capacity - 1)) == 0, "Constant ring capacity {} is not a power of two",
               capacity);
    ASSERT_MSG(buffer->MappedData().size() >= capacity, "The constant ring is not host-mapped");
}

ConstantRing::~ConstantRing() = default;

vk::Buffer ConstantRing::Handle() const {
    return buffer->Handle();
}

std::optional<u64> ConstantRing::Allocate(u64 size, u64 alignment) {
    return space.Allocate(size, alignment, [this](u64 tick) { return TickPassed(tick); });
}

u8* ConstantRing::Data(u64 offset) {
    return buffer->MappedData().data() + (offset & (space.Capacity() - 1));
}

void ConstantRing::Flush(u64 offset, u64 size) {
    // Only the start wraps: with capacity 4096, offset 8000 becomes 3904, leaving 192 bytes before
    // the end.
    buffer->Flush(offset & (space.Capacity() - 1), size);
}

void ConstantRing::Retire() {
    // Refreshed first so that the tick tests can count recently finished work.
    scheduler.GetWorkSemaphore()->Refresh();
    space.Retire([this](u64 tick) { return TickPassed(tick); });
}

bool ConstantRing::TickPassed(u64 tick) const {
    return scheduler.IsFree(tick);
}

} // namespace Vulkan
