// The master semaphore of one command stream: a timeline semaphore whose value is the GPU tick.
#pragma once

#include <atomic>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

class Semaphore {
public:
    explicit Semaphore(const Instance& instance);
    ~Semaphore();

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    vk::Semaphore Handle() const {
        return *semaphore;
    }

    // The tick the commands being recorded now will signal when they are submitted.
    u64 CurrentTick() const {
        return current_tick.load(std::memory_order_acquire);
    }

    // The highest tick the host has seen pass, without asking the driver.
    u64 KnownGpuTick() const {
        return gpu_tick.load(std::memory_order_acquire);
    }

    // Hands out the tick being recorded and moves recording on to the next one.
    u64 NextTick() {
        return current_tick.fetch_add(1, std::memory_order_acq_rel);
    }

    // Whether `tick` has passed; asks the driver only when the cached tick is not enough.
    bool IsFree(u64 tick) {
        if (KnownGpuTick() >= tick) {
            return true;
        }
        Refresh();
        return KnownGpuTick() >= tick;
    }

    // Raises the cached GPU tick to the semaphore's current value.
    void Refresh();

    // Returns once `tick` has passed. A lost device is a fatal stop.
    void Wait(u64 tick);

    // Waits at most `timeout_ns` for `tick`; returns whether it has passed.
    bool WaitFor(u64 tick, u64 timeout_ns);

private:
    const Instance& instance;
    vk::UniqueSemaphore semaphore;
    std::atomic<u64> gpu_tick{0};
    std::atomic<u64> current_tick{1};
};

} // namespace Vulkan
