// Descriptor sets for one-time use: allocated per set layout in batches of 32 from a pool;
// an exhausted pool is parked until the GPU has passed the tick of its last use, then reset
// and reused as a whole.
#pragma once

#include <deque>
#include <span>
#include <unordered_map>
#include <utility>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Semaphore;

class DescriptorHeap {
public:
    static constexpr u32 DescriptorSetBatch = 32;

    // `pool_sizes` is the owner's and must outlive the heap.
    DescriptorHeap(const Instance& instance, Semaphore* work_semaphore,
                   std::span<const vk::DescriptorPoolSize> pool_sizes,
                   u32 descriptor_heap_count = 1024);
    ~DescriptorHeap();

    DescriptorHeap(const DescriptorHeap&) = delete;
    DescriptorHeap& operator=(const DescriptorHeap&) = delete;

    // A set of `set_layout` that no one has used yet.
    vk::DescriptorSet Commit(vk::DescriptorSetLayout set_layout);

    // For tests: batch allocations made so far, pools created, pools parked.
    u32 AllocationCalls() const {
        return allocation_calls;
    }
    u32 PoolsCreated() const {
        return pools_created;
    }
    std::size_t PendingPools() const {
        return pending_pools.size();
    }

private:
    using DescSetBatch = boost::container::static_vector<vk::DescriptorSet, DescriptorSetBatch>;

    void CreateDescriptorPool();
    vk::Result AllocateBatch(vk::DescriptorSetLayout set_layout, DescSetBatch& batch);

    vk::Device device;
    Semaphore* work_semaphore;
    u32 descriptor_heap_count;
    std::span<const vk::DescriptorPoolSize> pool_sizes;
    vk::DescriptorPool curr_pool{};
    // Sets handed out from `curr_pool` since it was created or reset.
    u32 curr_pool_sets = 0;
    std::deque<std::pair<vk::DescriptorPool, u64>> pending_pools;
    std::unordered_map<u64, DescSetBatch> descriptor_sets;
    u32 allocation_calls = 0;
    u32 pools_created = 0;
};

} // namespace Vulkan
