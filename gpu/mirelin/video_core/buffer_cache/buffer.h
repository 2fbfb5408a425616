// Vulkan buffers of the GPU caches: one VkBuffer with the guest address it mirrors, its memory
// placement by memory type and, for host-visible memory, a persistent mapping; and the stream
// buffer, a buffer used as a ring whose space is reused once the GPU has passed its ticks.
#pragma once

#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/assert.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {


enum class MemoryType : u8 {
    DeviceLocal = 0,
    HostUncached = 1,
    HostCached = 2,
    Stream = 3,
    Sparse = 4,
};

std::string_view BufferTypeName(MemoryType type);

// Placement of Stream memory from VARDENNE_STREAM_MEMORY, read once: exactly "device" gives 0,
// exactly "host" 1, anything else 2 (cached).
u32 StreamMemory();
// The placement a VARDENNE_STREAM_MEMORY value gives (null: unset).
u32 ParseStreamMemory(const char* value);

// Placement of each memory type: memory usage, allocation flags (without the within-budget and
// dedicated flags) and preferred memory properties.
Vulkan::MemoryUsage MemoryUsageVma(MemoryType type);
Vulkan::AllocationFlags MemoryUsageVmaFlags(MemoryType type);
vk::MemoryPropertyFlags MemoryUsagePreferredVmaFlags(MemoryType type);

// Owning handle of a buffer and its memory.
class UniqueBuffer {
public:
    UniqueBuffer(vk::Device device, Vulkan::MemoryAllocator* allocator);
    ~UniqueBuffer();

    UniqueBuffer(const UniqueBuffer&) = delete;
    UniqueBuffer& operator=(const UniqueBuffer&) = delete;
    UniqueBuffer(UniqueBuffer&& other) noexcept;
    UniqueBuffer& operator=(UniqueBuffer&& other) noexcept;

    // Creates the buffer and its memory for the memory type; `out` receives the allocation's
    // placement when given. Sparse buffers get no memory of their own.
    void Create(const vk::BufferCreateInfo& buffer_ci, MemoryType mem_type,
                Vulkan::AllocationInfo* out);
    // Creates the buffer over host memory imported as device memory (a multiple of the
    // device's import alignment, at an address with that alignment).
    void CreateImported(const vk::BufferCreateInfo& buffer_ci, void* host_pointer);
    void Destroy();

    vk::Device device{};
    vk::Buffer buffer{};
    u64 bda_addr = 0;
    Vulkan::MemoryAllocator* allocator = nullptr;
    Vulkan::AllocationHandle allocation = nullptr;
    // The imported memory of CreateImported, owned here.
    vk::DeviceMemory imported_memory{};
};

// Usage of every buffer of the caches.
vk::BufferUsageFlags BufferUsage();

class Buffer {
public:
    Buffer(const Vulkan::Instance& instance, VAddr cpu_addr, u64 size_bytes, MemoryType mem_type,
           std::string_view debug_name = {});
    // A Sparse-type buffer whose memory is host memory imported as a whole (the buffer cache's
    // arenas where the device has no sparse residency): no mapping is handed out.
    struct ImportHostMemory {
        void* pointer;
    };
    Buffer(const Vulkan::Instance& instance, VAddr cpu_addr, u64 size_bytes,
           ImportHostMemory import, std::string_view debug_name = {});

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&&) noexcept = default;
    Buffer& operator=(Buffer&&) noexcept = default;

    bool IsInBounds(VAddr addr, u64 size) const {
        return addr >= cpu_addr && size <= size_bytes && addr - cpu_addr <= size_bytes - size;
    }
    VAddr CpuAddr() const {
        return cpu_addr;
    }
    u64 Offset(VAddr addr) const {
        return addr - cpu_addr;
    }
    u64 SizeBytes() const {
        return size_bytes;
    }
    vk::Buffer Handle() const {
        return buffer.buffer;
    }
    u64 BufferDeviceAddress() const;
    MemoryType GetMemoryType() const {
        return mem_type;
    }
    std::span<u8> MappedData() const {
        return mapped_data;
    }
    bool IsCoherent() const {
        return is_coherent;
    }

    // Make host writes visible to the device / device writes visible to the host for a range of
    // the mapping; nothing unless the buffer is mapped and not coherent.
    void Flush(u64 offset, u64 size) const;
    void Invalidate(u64 offset, u64 size) const;

protected:
    VAddr cpu_addr = 0;
    u64 size_bytes = 0;
    std::span<u8> mapped_data;
    bool is_coherent = false;
    MemoryType mem_type{};
    UniqueBuffer buffer;
};

// A buffer used as a ring of reservations: each reservation is stamped with the scheduler's
// tick, and space of an earlier pass over the ring is handed out again only once the GPU has
// passed the ticks that used it.
class StreamBuffer : public Buffer {
public:
    StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 MemoryType mem_type, u64 size_bytes);

    // Prepares and publishes a piece at once; none when it does not fit or, without
    // `allow_wait`, when the space it would reuse still belongs to unfinished GPU work.
    std::optional<u64> Reserve(u64 size, u64 alignment, bool allow_wait);

    // Prepares a piece: (pointer into the mapping, or null for an unmapped ring; offset), or
    // (null, 0) when it does not fit or would need a wait that is not allowed. Commit publishes it.
    std::pair<u8*, u64> Map(u64 size, u64 alignment = 0, bool allow_wait = true);
    // Publishes the piece of the last Map (flushing or invalidating it on non-coherent memory).
    void Commit();

    // Copies size bytes into a new piece (waiting as needed) and returns its offset.
    template <typename T>
    u64 Copy(const T* data, u64 size, u64 alignment = 0) {
        const auto [pointer, piece] = Map(size, alignment, true);
        ASSERT_MSG(pointer != nullptr, "Failed to copy {:#x} bytes", size);
        std::memcpy(pointer, data, size);
        Commit();
        return piece;
    }

    // Size and alignment of a piece: on a mapped ring that is not coherent the size rises to a
    // multiple of the atom and the alignment becomes a multiple of it.
    struct PieceLayout {
        u64 size;
        u64 alignment;
    };
    static PieceLayout LayoutPiece(u64 size, u64 alignment, u64 atom, bool non_coherent);

    // The scheduler's current tick at the last reservation.
    u64 LastTick() const {
        return last_tick;
    }

private:
    struct Watch {
        u64 tick = 0;
        u64 upper_bound = 0;
    };

    bool PrepareMap(u64 size, u64 alignment, bool allow_wait);
    bool WaitPendingOperations(u64 requested_upper_bound, bool allow_wait);
    void AdvanceAndWatch();
    void ReserveWatches(std::vector<Watch>& watches, std::size_t grow);

    Vulkan::Scheduler* scheduler;
    u64 non_coherent_atom_size = 0;
    u64 offset = 0;
    u64 mapped_size = 0;
    u64 last_tick = 0;
    std::vector<Watch> current_watches;
    std::size_t current_watch_cursor = 0;
    std::optional<u64> invalidation_mark;
    std::vector<Watch> previous_watches;
    std::size_t wait_cursor = 0;
    u64 wait_bound = 0;
};

} // namespace VideoCore
