// Device memory for buffers and images: memory-type choice with fallbacks, block sub-allocation
// and dedicated allocations, persistent mapping, flush/invalidate on non-coherent memory and
// device-address memory. One allocator serves a device; all of its members are thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// How the memory will be used; decides which memory properties are preferred.
enum class MemoryUsage : u8 {
    // Only the required and preferred properties of the request count.
    Unknown,
    // Device memory unless host access is asked for, then host memory.
    Auto,
    AutoPreferDevice,
    AutoPreferHost,
};

enum class AllocationFlags : u32 {
    None = 0,
    // The allocation gets its own device memory object.
    Dedicated = 1u << 0,
    // The allocation is mapped for its whole life; AllocationInfo::mapped_data points at it.
    Mapped = 1u << 1,
    // The host writes the memory front to back and never reads it.
    HostAccessSequentialWrite = 1u << 2,
    // The host reads and writes the memory in any order.
    HostAccessRandom = 1u << 3,
    // Fail instead of growing a heap's use beyond its budget.
    WithinBudget = 1u << 4,
};

constexpr AllocationFlags operator|(AllocationFlags a, AllocationFlags b) {
    return static_cast<AllocationFlags>(static_cast<u32>(a) | static_cast<u32>(b));
}
constexpr bool True(AllocationFlags flags) {
    return static_cast<u32>(flags) != 0;
}
constexpr AllocationFlags operator&(AllocationFlags a, AllocationFlags b) {
    return static_cast<AllocationFlags>(static_cast<u32>(a) & static_cast<u32>(b));
}

struct AllocationCreateInfo {
    AllocationFlags flags = AllocationFlags::None;
    MemoryUsage usage = MemoryUsage::Unknown;
    vk::MemoryPropertyFlags required_flags{};
    vk::MemoryPropertyFlags preferred_flags{};
};

struct AllocationInfo {
    u32 memory_type = 0;
    vk::DeviceMemory device_memory{};
    // Offset of the allocation inside device_memory.
    vk::DeviceSize offset = 0;
    vk::DeviceSize size = 0;
    // Start of the allocation when it is mapped, otherwise null.
    void* mapped_data = nullptr;
};

struct MemoryAllocatorOptions {
    // Allocate every device memory object with the device-address flag.
    bool buffer_device_address = false;
    // Size of the blocks that small allocations share; 0 chooses by heap size.
    vk::DeviceSize preferred_block_size = 0;
    // Most device memory objects alive at once; 0 leaves only the device's own limit.
    u32 max_allocation_count = 0;
};

class Allocation;
using AllocationHandle = Allocation*;

namespace Detail {
struct MemoryBlock;
struct MemoryPool;
} // namespace Detail

// Memory types that can serve a request, best first; empty when none can.
std::vector<u32> RankMemoryTypes(const vk::PhysicalDeviceMemoryProperties& properties,
                                 u32 memory_type_bits, const AllocationCreateInfo& info);

// The range to flush or invalidate for `size` bytes (VK_WHOLE_SIZE: to the end of the allocation)
// at `offset` inside an allocation that starts at `allocation_offset` in a memory object of
// `memory_size` bytes: widened to whole atoms and clipped to the memory object.
struct MappedRange {
    vk::DeviceSize offset;
    vk::DeviceSize size;
};
MappedRange AtomAlignedRange(vk::DeviceSize allocation_offset, vk::DeviceSize allocation_size,
                             vk::DeviceSize offset, vk::DeviceSize size, vk::DeviceSize atom_size,
                             vk::DeviceSize memory_size);

// What the driver says of a memory object of a resource's own (its dedicated requirements).
enum class DriverDedicated : u8 {
    No,
    Preferred,
    Required,
};

class MemoryAllocator {
public:
    MemoryAllocator(vk::PhysicalDevice physical_device, vk::Device device,
                    const MemoryAllocatorOptions& options);
    ~MemoryAllocator();

    MemoryAllocator(const MemoryAllocator&) = delete;
    MemoryAllocator& operator=(const MemoryAllocator&) = delete;

    // Memory for the given requirements. `driver_dedicated` is what the driver says of a memory
    // object of the resource's own: one it requires is never shared, not even when the count
    // of memory objects is at its cap; one it only prefers may share a block there.
    // `dedicated_buffer` or `dedicated_image` names the resource for such an object; `linear`
    // says whether the resource is linear (buffers, linear images) for the granularity rules.
    // A request of zero bytes is refused (eErrorInitializationFailed).
    std::tuple<vk::Result, AllocationHandle> AllocateMemory(
        const vk::MemoryRequirements& requirements, const AllocationCreateInfo& info,
        bool linear, DriverDedicated driver_dedicated = DriverDedicated::No,
        vk::Buffer dedicated_buffer = {}, vk::Image dedicated_image = {});
    void FreeMemory(AllocationHandle allocation);

    // Creates the buffer, allocates its memory and binds it. On failure nothing is left behind.
    std::tuple<vk::Result, vk::Buffer, AllocationHandle> CreateBuffer(
        const vk::BufferCreateInfo& buffer_info, const AllocationCreateInfo& info,
        AllocationInfo* out_info = nullptr);
    void DestroyBuffer(vk::Buffer buffer, AllocationHandle allocation);

    std::tuple<vk::Result, vk::Image, AllocationHandle> CreateImage(
        const vk::ImageCreateInfo& image_info, const AllocationCreateInfo& info,
        AllocationInfo* out_info = nullptr);
    void DestroyImage(vk::Image image, AllocationHandle allocation);

    AllocationInfo GetAllocationInfo(AllocationHandle allocation) const;
    vk::MemoryPropertyFlags GetMemoryTypeProperties(u32 memory_type) const;

    // Maps the allocation (the mapping stays until the memory object is freed).
    std::tuple<vk::Result, void*> Map(AllocationHandle allocation);

    // Make host writes visible to the device / device writes visible to the host for a range
    // of the allocation. Nothing to do on coherent memory.
    vk::Result Flush(AllocationHandle allocation, vk::DeviceSize offset, vk::DeviceSize size);
    vk::Result Invalidate(AllocationHandle allocation, vk::DeviceSize offset,
                          vk::DeviceSize size);

    // Device memory objects alive now.
    u32 GetDeviceMemoryCount() const;
    // Bytes of device memory this allocator holds in a heap.
    vk::DeviceSize GetHeapUsage(u32 heap) const;

private:
    std::tuple<vk::Result, vk::DeviceMemory> AllocateDeviceMemory(u32 memory_type,
                                                                  vk::DeviceSize size,
                                                                  bool within_budget,
                                                                  vk::Buffer dedicated_buffer,
                                                                  vk::Image dedicated_image);
    void FreeDeviceMemory(u32 memory_type, vk::DeviceMemory memory, vk::DeviceSize size);
    AllocationHandle TrySubAllocate(u32 memory_type, bool linear, vk::DeviceSize size,
                                    vk::DeviceSize alignment, bool create_block,
                                    bool within_budget, vk::Result& result);
    vk::Result MapLocked(Allocation& allocation);
    void FreeLocked(AllocationHandle allocation);
    vk::Result FlushOrInvalidate(AllocationHandle allocation, vk::DeviceSize offset,
                                 vk::DeviceSize size, bool flush);
    vk::DeviceSize BlockSizeFor(u32 memory_type) const;
    bool IsNonCoherentHostVisible(u32 memory_type) const;

    vk::Device device;
    MemoryAllocatorOptions options;
    vk::PhysicalDeviceMemoryProperties memory_properties;
    vk::DeviceSize non_coherent_atom_size;
    u32 device_allocation_limit;

    mutable std::mutex mutex;
    std::vector<std::unique_ptr<Detail::MemoryPool>> pools;
    std::unordered_set<AllocationHandle> dedicated_allocations;
    std::vector<vk::DeviceSize> heap_usage;
    u32 device_memory_count = 0;
};

} // namespace Vulkan
