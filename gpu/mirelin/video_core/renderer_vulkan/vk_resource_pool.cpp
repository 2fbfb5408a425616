/*
 * Hands out slot indices that the GPU has finished with and adds slots when none are free.
 * CommitResource searches the per-slot ticks from a moving hint, refreshes the semaphore if that
 * fails, and grows through the derived class's Allocate as a last resort. CommandPool keeps one
 * command buffer per slot, so the committed index selects the buffer directly.
 */
#include <optional>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace Vulkan {

ResourcePool::ResourcePool(Semaphore* work_semaphore_, std::size_t grow_step_)
    : work_semaphore{work_semaphore_}, grow_step{grow_step_} {}

std::optional<std::size_t> ResourcePool::FindFree(std::size_t begin, std::size_t end,
                                                  u64 gpu_tick) const {
    for (std::size_t slot = begin; slot < end; ++slot) {
        // Equality counts as free: at gpu_tick 7, a slot stamped 7 can be reused and one stamped 8
        // cannot.
        if (ticks[slot] <= gpu_tick) {
            return slot;
        }
    }
    return std::nullopt;
}

std::size_t ResourcePool::CommitResource() {
    // The cached tick first; the driver is asked only when that finds nothing.
    std::optional<std::size_t> found =
        FindFree(hint_iterator, ticks.size(), work_semaphore->KnownGpuTick());
    if (!found) {
        work_semaphore->Refresh();
        const u64 gpu_tick = work_semaphore->KnownGpuTick();
        found = FindFree(hint_iterator, ticks.size(), gpu_tick);
        // With the fresh tick, the slots before the hint are searched too, completing the circle
        // before the pool grows.
        if (!found) {
            found = FindFree(0, hint_iterator, gpu_tick);
        }
    }
    const std::size_t slot = found ? *found : ManageOverflow();
    // The stamp keeps the slot taken until the GPU passes the tick now being recorded.
    ticks[slot] = work_semaphore->CurrentTick();
    hint_iterator = (slot + 1) % ticks.size();
    return slot;
}

std::size_t ResourcePool::ManageOverflow() {
    const std::size_t old_count = ticks.size();
    // New slots carry tick 0. The first one goes to the caller, and the hint then points at the
    // next.
    ticks.resize(old_count + grow_step, 0);
    Allocate(old_count, old_count + grow_step);
    return old_count;
}

CommandPool::CommandPool(const Instance& instance_, Semaphore* work_semaphore)
    : ResourcePool{work_semaphore, GrowStep}, instance{instance_} {
    // eResetCommandBuffer lets buffers be reset one at a time, which matters because slots finish
    // at different ticks.
    const vk::CommandPoolCreateInfo create_info{
        .flags = vk::CommandPoolCreateFlagBits::eTransient |
                 vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
        .queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex(),
    };
    auto [result, pool] = instance.GetDevice().createCommandPoolUnique(create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create command pool: {}",
               vk::to_string(result));
    cmd_pool = std::move(pool);
    SetObjectName(instance.GetDevice(), *cmd_pool, "CommandPool");
}

CommandPool::~CommandPool() {
    // Destroying the pool frees its command buffers.
    cmd_buffers.clear();
}

void CommandPool::Allocate(std::size_t begin, std::size_t end) {
    cmd_buffers.resize(end);
    const vk::CommandBufferAllocateInfo allocate_info{
        .commandPool = *cmd_pool,
        .level = vk::CommandBufferLevel::ePrimary,
        .commandBufferCount = static_cast<u32>(end - begin),
    };
    const vk::Result result =
        instance.GetDevice().allocateCommandBuffers(&allocate_info, cmd_buffers.data() + begin);
    ASSERT(result == vk::Result::eSuccess);
    for (std::size_t slot = begin; slot < end; ++slot) {
        SetObjectName(instance.GetDevice(), cmd_buffers[slot], "CommandPool: Command Buffer {}",
                      slot);
    }
}

vk::CommandBuffer CommandPool::Commit() {
    return cmd_buffers[CommitResource()];
}

} // namespace Vulkan
