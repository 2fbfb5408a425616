// The constant ring: a host-visible buffer into which small guest constant buffers are copied
// while a draw packet is built, so that the recording thread never reads guest memory that may
// have changed since.
#pragma once

#include <memory>
#include <optional>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_constant_ring_space.h"

namespace VideoCore {
class Buffer;
}

namespace vk {
class Buffer;
}

namespace Vulkan {

class Instance;
class Scheduler;

class ConstantRing {
public:
    static constexpr u64 Capacity = 33554432;

    // `capacity` (a power of two) below the default is for tests that need the ring to wrap.
    ConstantRing(const Instance& instance, Scheduler& scheduler, u64 capacity = Capacity);
    ~ConstantRing();

    ConstantRing(const ConstantRing&) = delete;
    ConstantRing& operator=(const ConstantRing&) = delete;

    vk::Buffer Handle() const;
    std::optional<u64> Allocate(u64 size, u64 alignment);
    u8* Data(u64 offset);
    void Flush(u64 offset, u64 size);
    u64 Position() const {
        return space.Position();
    }
    void Publish(u64 end, u64 tick) {
        space.Publish(end, tick);
    }
    void Retire();

private:
    bool TickPassed(u64 tick) const;

    Scheduler& scheduler;
    std::unique_ptr<VideoCore::Buffer> buffer;
    ConstantRingSpace space;
};

} // namespace Vulkan
