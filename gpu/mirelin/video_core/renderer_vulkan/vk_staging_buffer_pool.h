// Temporary buffer space for transfers between guest memory and the GPU: small requests are
// carved out of rings of 16 MiB stream buffers, one ring per memory type; large requests, and
// requests whose space must stay reserved until the host has read it, get whole dedicated
// buffers that are cached and reused. Idle space is given back once the GPU is done with it.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"

namespace Vulkan {

class Instance;
class Scheduler;

struct StagingBufferRef {
    VideoCore::Buffer* buffer = nullptr;
    u64 offset = 0;
    u64 size = 0;
    // Host address of the space; null for device-local memory.
    u8* mapped = nullptr;
    VideoCore::MemoryType type{};

    void Flush() const {
        buffer->Flush(offset, size);
    }
    void Invalidate() const {
        buffer->Invalidate(offset, size);
    }
};

class StagingBufferPool {
public:
    static constexpr u64 BlockSize = u64{16} << 20;
    static constexpr u32 InitialBlocks = 8;
    static constexpr u64 DefaultKeepBlocks = 32;
    static constexpr u64 IdleFrames = 3000;
    static constexpr u64 LargeGranularity = u64{64} << 10;
    static constexpr std::size_t NUM_TYPES = 3;

    StagingBufferPool(const Instance& instance, Scheduler& scheduler);
    ~StagingBufferPool();

    StagingBufferPool(const StagingBufferPool&) = delete;
    StagingBufferPool& operator=(const StagingBufferPool&) = delete;

    // Space of `size` bytes of a memory type (DeviceLocal, HostUncached or HostCached). A
    // deferred request stays reserved until FreeDeferred.
    StagingBufferRef Request(u64 size, VideoCore::MemoryType type, u64 alignment = 0,
                             bool deferred = false);
    // Releases the space of a deferred request.
    void FreeDeferred(const StagingBufferRef& ref);
    // Advances the frame counter and gives back long-idle space.
    void TickFrame();

    // For tests and statistics.
    std::size_t RingBlocks(VideoCore::MemoryType type) const;
    std::size_t LargeBuffers(VideoCore::MemoryType type) const;
    u64 KeepBlocks() const {
        return keep_blocks;
    }

    // Allocation size and fit limit of a large request; none when either would overflow.
    struct LargeFit {
        u64 allocation;
        u64 fit_limit;
    };
    static std::optional<LargeFit> LargeRequestFit(u64 size);

private:
    struct Block {
        std::unique_ptr<VideoCore::StreamBuffer> buffer;
        u64 last_used_frame = 0;
    };
    struct Ring {
        std::vector<Block> blocks;
        std::size_t current = 0;
    };
    struct LargeBuffer {
        std::unique_ptr<VideoCore::Buffer> buffer;
        u64 tick = 0;
        u64 last_used_frame = 0;
        bool held = false;
    };

    StagingBufferRef RequestRing(u64 size, VideoCore::MemoryType type, u64 alignment);
    StagingBufferRef RequestLarge(u64 size, VideoCore::MemoryType type, bool deferred);
    void TrimRing(Ring& ring);
    void TrimLarge(std::vector<LargeBuffer>& cache);
    static std::size_t TypeIndex(VideoCore::MemoryType type);

    const Instance& instance;
    Scheduler& scheduler;
    // Serialises requests, releases from download callbacks and trimming; never held while
    // waiting for the GPU.
    mutable std::mutex mutex;
    std::array<Ring, NUM_TYPES> rings;
    u64 keep_blocks = DefaultKeepBlocks;
    std::array<std::vector<LargeBuffer>, NUM_TYPES> large_caches;
    u64 frame = 0;
};

} // namespace Vulkan
