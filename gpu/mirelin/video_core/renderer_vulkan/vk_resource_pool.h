// Resources recycled by GPU tick: a slot is handed out again once the tick of its last use
// has passed. The command pool is the pool of command buffers each scheduler draws from.
#pragma once

#include <optional>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Semaphore;

class ResourcePool {
public:
    explicit ResourcePool(Semaphore* work_semaphore, std::size_t grow_step);
    virtual ~ResourcePool() = default;

    ResourcePool(const ResourcePool&) = delete;
    ResourcePool& operator=(const ResourcePool&) = delete;

protected:
    // Index of a free slot, stamped with the tick being recorded.
    std::size_t CommitResource();

    // Creates the resources of slots [begin, end).
    virtual void Allocate(std::size_t begin, std::size_t end) = 0;

    // Position where the next search starts; for the pool's own users and tests.
    std::size_t HintIterator() const {
        return hint_iterator;
    }
    std::size_t SlotCount() const {
        return ticks.size();
    }

private:
    std::size_t ManageOverflow();
    std::optional<std::size_t> FindFree(std::size_t begin, std::size_t end, u64 gpu_tick) const;

    Semaphore* work_semaphore;
    std::size_t grow_step;
    std::size_t hint_iterator = 0;
    std::vector<u64> ticks;
};

class CommandPool final : public ResourcePool {
public:
    static constexpr std::size_t GrowStep = 4;

    CommandPool(const Instance& instance, Semaphore* work_semaphore);
    ~CommandPool() override;

    // A command buffer whose previous contents the GPU has finished with.
    vk::CommandBuffer Commit();

protected:
    void Allocate(std::size_t begin, std::size_t end) override;

private:
    const Instance& instance;
    vk::UniqueCommandPool cmd_pool;
    std::vector<vk::CommandBuffer> cmd_buffers;
};

} // namespace Vulkan
