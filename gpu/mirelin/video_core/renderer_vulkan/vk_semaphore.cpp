/*
 * Tracks GPU progress as a tick count that only moves up on the host side. Refresh copies the
 * driver's counter into gpu_tick, and WaitFor consults that cached value before it asks the driver
 * and finally blocks. Wait repeats WaitFor until the tick has passed.
 */
#include <limits>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace Vulkan {

Semaphore::Semaphore(const Instance& instance_) : instance{instance_} {
    // The chain links the type info into pNext; without it Vulkan would create a binary semaphore,
    // which has no counter. Starting at 0 means tick 0 counts as passed at once, while the first
    // recorded tick, 1, does not.
    const vk::StructureChain<vk::SemaphoreCreateInfo, vk::SemaphoreTypeCreateInfo> create_info{
        vk::SemaphoreCreateInfo{},
        vk::SemaphoreTypeCreateInfo{
            .semaphoreType = vk::SemaphoreType::eTimeline,
            .initialValue = 0,
        },
    };
    auto [result, handle] =
        instance.GetDevice().createSemaphoreUnique(create_info.get<vk::SemaphoreCreateInfo>());
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create master semaphore: {}",
               vk::to_string(result));
    semaphore = std::move(handle);
}

Semaphore::~Semaphore() = default;

void Semaphore::Refresh() {
    u64 known = gpu_tick.load(std::memory_order_acquire);
    while (true) {
        auto [result, counter] = instance.GetDevice().getSemaphoreCounterValue(*semaphore);
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to get master semaphore value: {}",
                   vk::to_string(result));
        // With known at 5 and counter at 7, another thread may store 9 first: the exchange fails,
        // loads 9 into known, and the loop queries again, so 7 never overwrites 9.
        if (counter < known) {
            return;
        }
        // Another thread may have published a newer value meanwhile; then ask again.
        if (gpu_tick.compare_exchange_weak(known, counter, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
            return;
        }
    }
}

bool Semaphore::WaitFor(u64 tick, u64 timeout_ns) {
    if (KnownGpuTick() >= tick) {
        return true;
    }
    Refresh();
    if (KnownGpuTick() >= tick) {
        return true;
    }
    const vk::Semaphore handle = *semaphore;
    const vk::SemaphoreWaitInfo wait_info{
        .semaphoreCount = 1,
        .pSemaphores = &handle,
        .pValues = &tick,
    };
    const vk::Result result = instance.GetDevice().waitSemaphores(wait_info, timeout_ns);
    if (result == vk::Result::eTimeout) {
        return false;
    }
    ASSERT_MSG(result != vk::Result::eErrorDeviceLost, "Device lost while waiting for GPU tick {}",
               tick);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to wait for GPU tick {}: {}", tick,
               vk::to_string(result));
    // Brings the cache up to the reached tick, so a later IsFree for it needs no driver call.
    Refresh();
    return true;
}

void Semaphore::Wait(u64 tick) {
    while (!WaitFor(tick, std::numeric_limits<u64>::max())) {
    }
}

} // namespace Vulkan
