#include "video_core/renderer_vulkan/vk_descriptor_heap.h"

#include <array>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace Vulkan {

DescriptorHeap::DescriptorHeap(const Instance& instance, Semaphore* work_semaphore_,
                               std::span<const vk::DescriptorPoolSize> pool_sizes_,
                               u32 descriptor_heap_count_)
    : device{instance.GetDevice()}, work_semaphore{work_semaphore_},
      descriptor_heap_count{descriptor_heap_count_}, pool_sizes{pool_sizes_} {
    CreateDescriptorPool();
}

DescriptorHeap::~DescriptorHeap() {
    // The owner made sure no submitted work uses the current pool's sets.
    device.destroyDescriptorPool(curr_pool);
    for (const auto& [pool, tick] : pending_pools) {
        // A pool parked under the tick being recorded goes like the current one: the master
        // semaphore's wait does not submit and would never return for it.
        if (tick < work_semaphore->CurrentTick()) {
            work_semaphore->Wait(tick);
        }
        device.destroyDescriptorPool(pool);
    }
}

void DescriptorHeap::CreateDescriptorPool() {
    const vk::DescriptorPoolCreateInfo pool_info{
        .flags = vk::DescriptorPoolCreateFlagBits::eUpdateAfterBind,
        .maxSets = descriptor_heap_count,
        .poolSizeCount = static_cast<u32>(pool_sizes.size()),
        .pPoolSizes = pool_sizes.data(),
    };
    auto [result, pool] = device.createDescriptorPool(pool_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create descriptor pool: {}",
               vk::to_string(result));
    curr_pool = pool;
    curr_pool_sets = 0;
    ++pools_created;
}

vk::Result DescriptorHeap::AllocateBatch(vk::DescriptorSetLayout set_layout, DescSetBatch& batch) {
    // A pool hands out at most its maximum of sets. Drivers may allocate past it instead of
    // failing, and a pool that never runs dry would never be reset: count them here.
    if (curr_pool_sets + DescriptorSetBatch > descriptor_heap_count) {
        return vk::Result::eErrorOutOfPoolMemory;
    }
    std::array<vk::DescriptorSetLayout, DescriptorSetBatch> layouts;
    layouts.fill(set_layout);
    std::array<vk::DescriptorSet, DescriptorSetBatch> sets{};
    const vk::DescriptorSetAllocateInfo alloc_info{
        .descriptorPool = curr_pool,
        .descriptorSetCount = DescriptorSetBatch,
        .pSetLayouts = layouts.data(),
    };
    ++allocation_calls;
    const vk::Result result = device.allocateDescriptorSets(&alloc_info, sets.data());
    if (result == vk::Result::eSuccess) {
        batch.assign(sets.begin(), sets.end());
        curr_pool_sets += DescriptorSetBatch;
    }
    return result;
}

vk::DescriptorSet DescriptorHeap::Commit(vk::DescriptorSetLayout set_layout) {
    const u64 key = reinterpret_cast<u64>(static_cast<VkDescriptorSetLayout>(set_layout));
    DescSetBatch& batch = descriptor_sets[key];
    if (!batch.empty()) {
        const vk::DescriptorSet set = batch.back();
        batch.pop_back();
        return set;
    }
    DescSetBatch fresh;
    const vk::Result result = AllocateBatch(set_layout, fresh);
    if (result == vk::Result::eSuccess) {
        const vk::DescriptorSet set = fresh.back();
        fresh.pop_back();
        batch = fresh;
        return set;
    }
    ASSERT_MSG(result == vk::Result::eErrorOutOfPoolMemory ||
                   result == vk::Result::eErrorFragmentedPool,
               "Unexpected error during descriptor set allocation: {}", vk::to_string(result));

    pending_pools.emplace_back(curr_pool, work_semaphore->CurrentTick());
    if (pending_pools.front().second > work_semaphore->KnownGpuTick()) {
        CreateDescriptorPool();
    } else {
        curr_pool = pending_pools.front().first;
        pending_pools.pop_front();
        // Resetting a pool cannot fail (the call returns no result).
        device.resetDescriptorPool(curr_pool);
        curr_pool_sets = 0;
    }
    const vk::Result retry = AllocateBatch(set_layout, fresh);
    ASSERT_MSG(retry == vk::Result::eSuccess, "Unexpected error during descriptor set allocation {}",
               vk::to_string(retry));
    // Cached sets of every layout may belong to the pool just reset.
    descriptor_sets.clear();
    const vk::DescriptorSet set = fresh.back();
    fresh.pop_back();
    descriptor_sets[key] = fresh;
    return set;
}

} // namespace Vulkan
