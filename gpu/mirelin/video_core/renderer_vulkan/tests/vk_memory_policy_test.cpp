// Memory-type choice and flush-range rounding over synthetic memory layouts.
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace Vulkan {
namespace vk_memory_policy_test {
namespace {

using F = vk::MemoryPropertyFlagBits;
using AF = AllocationFlags;

// Builds a device with two heaps, 8 GiB of device memory and 16 GiB of host memory. The position
// of a flag set in the list becomes its memory type index, and those indices are what the expected
// rankings refer to. The list must fit Vulkan's fixed memoryTypes array.
vk::PhysicalDeviceMemoryProperties Layout(std::vector<vk::MemoryPropertyFlags> types) {
    vk::PhysicalDeviceMemoryProperties properties{};
    properties.memoryHeapCount = 2;
    properties.memoryHeaps[0] = vk::MemoryHeap{.size = 8ULL << 30,
                                                .flags = vk::MemoryHeapFlagBits::eDeviceLocal};
    properties.memoryHeaps[1] = vk::MemoryHeap{.size = 16ULL << 30};
    properties.memoryTypeCount = static_cast<u32>(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        properties.memoryTypes[i].propertyFlags = types[i];
        // The device-local bit alone decides the heap, so a type that is both device-local and
        // host-visible lands on heap 0 with the plain device memory.
        properties.memoryTypes[i].heapIndex = (types[i] & F::eDeviceLocal) ? 0 : 1;
    }
    return properties;
}

// The placements the buffer cache and the presenter ask for.
const AllocationCreateInfo DeviceLocal{.flags = AF::WithinBudget,
                                       .usage = MemoryUsage::AutoPreferDevice};
// Differs from HostCached only in the access flag. On the discrete layout that moves the plain
// coherent type 1 ahead of the cached type 2: {1, 2, 3} here against {2, 1, 3} there.
const AllocationCreateInfo HostUncached{
    .flags = AF::Mapped | AF::HostAccessSequentialWrite | AF::WithinBudget,
    .usage = MemoryUsage::AutoPreferHost,
    .preferred_flags = F::eHostCoherent};
const AllocationCreateInfo HostCached{
    .flags = AF::Mapped | AF::HostAccessRandom | AF::WithinBudget,
    .usage = MemoryUsage::AutoPreferHost,
    .preferred_flags = F::eHostCoherent};
// The flags of HostUncached with the usage turned towards the device, which is enough to lift the
// host-visible device type 3 from last place to first.
const AllocationCreateInfo StreamDevice{
    .flags = AF::Mapped | AF::HostAccessSequentialWrite | AF::WithinBudget,
    .usage = MemoryUsage::AutoPreferDevice,
    .preferred_flags = F::eHostCoherent};
// HostCached with the cached bit also preferred.
const AllocationCreateInfo StreamCached{
    .flags = AF::Mapped | AF::HostAccessRandom | AF::WithinBudget,
    .usage = MemoryUsage::AutoPreferHost,
    .preferred_flags = F::eHostCoherent | F::eHostCached};

TEST(MemoryTypeChoice, RanksTypesForEachPlacement) {
    // A discrete GPU: device memory, write-combined host memory, cached host memory, and a
    // host-visible window onto device memory.
    const auto discrete = Layout({F::eDeviceLocal, F::eHostVisible | F::eHostCoherent,
                                  F::eHostVisible | F::eHostCoherent | F::eHostCached,
                                  F::eDeviceLocal | F::eHostVisible | F::eHostCoherent});
    // A unified-memory device where every type is everything (as on the software device).
    const auto unified = Layout({F::eDeviceLocal | F::eHostVisible | F::eHostCoherent |
                                 F::eHostCached});
    // A device whose host memory is not coherent, plus protected and lazily allocated types.
    const auto odd = Layout({F::eDeviceLocal | F::eProtected, F::eDeviceLocal | F::eLazilyAllocated,
                             F::eDeviceLocal, F::eHostVisible | F::eHostCached});
    // Bit i of type_bits allows memory type i. The expected list holds the whole ranking, best
    // type first, and an empty list means that no type can serve. The layout is held by reference,
    // so the layouts above have to outlive the cases.
    struct Case {
        const char* name;
        const vk::PhysicalDeviceMemoryProperties& layout;
        u32 type_bits;
        AllocationCreateInfo info;
        std::vector<u32> expected;
    };
    // A type that lacks a needed property is dropped, not ranked last: mapped placements on the
    // discrete layout never list type 0. Mask 0b1110 removes type 0 from {0, 3, 1, 2} and leaves
    // {3, 1, 2}, while 0b0001 leaves only type 0, which cannot be mapped, hence {}. On the odd
    // layout the lazily allocated type 1 comes after plain device memory but still before host
    // memory.
    const std::vector<Case> cases{
        {"device local avoids the host window", discrete, ~0u, DeviceLocal, {0, 3, 1, 2}},
        {"host uncached", discrete, ~0u, HostUncached, {1, 2, 3}},
        {"host cached", discrete, ~0u, HostCached, {2, 1, 3}},
        {"stream into device memory", discrete, ~0u, StreamDevice, {3, 1, 2}},
        {"stream, cached", discrete, ~0u, StreamCached, {2, 1, 3}},
        {"resource forbids the best type", discrete, 0b1110, DeviceLocal, {3, 1, 2}},
        {"mapped needs host-visible", discrete, 0b0001, HostUncached, {}},
        {"no type allowed", discrete, 0, DeviceLocal, {}},
        {"unknown usage takes the flags as given", discrete, ~0u,
         AllocationCreateInfo{.required_flags = F::eHostVisible, .preferred_flags = F::eHostCached},
         {2, 1, 3}},
        {"unified memory serves everything", unified, ~0u, HostCached, {0}},
        {"unified memory, device placement", unified, ~0u, DeviceLocal, {0}},
        {"protected only when asked, lazy last", odd, ~0u, DeviceLocal, {2, 1, 3}},
        {"protected when required", odd, ~0u,
         AllocationCreateInfo{.usage = MemoryUsage::AutoPreferDevice,
                              .required_flags = F::eProtected},
         {0}},
        {"non-coherent host memory still serves maps", odd, ~0u, HostUncached, {3}},
    };
    for (const Case& c : cases) {
        // Whole lists are compared, so a wrong order, a missing type and an extra type each fail
        // the row.
        EXPECT_EQ(RankMemoryTypes(c.layout, c.type_bits, c.info), c.expected) << c.name;
    }
}

// Vulkan wants a flushed range to start on a multiple of the non-coherent atom size and to end on
// one or at the end of the memory object. The start is therefore rounded down and the end rounded
// up, then cut at the memory size.
TEST(FlushRange, WidenedToAtomsAndClippedToTheMemoryObject) {
    struct Case {
        // The input offset counts from the start of the allocation, the expected one from the
        // start of the memory object.
        const char* name;
        vk::DeviceSize allocation_offset, allocation_size, offset, size, atom, memory_size;
        vk::DeviceSize expected_offset, expected_size;
    };
    // Straddling: 128 + 60 = 188 rounds down to 128 and the end 198 rounds up to 256, giving 128
    // bytes. The whole allocation ends at 292, which rounds up to 320, past the allocation itself.
    // Clipped: 990 goes down to 960, the end 1000 would go up to 1024 but stops at 1000, leaving
    // 40.
    const std::vector<Case> cases{
        {"inside one atom", 128, 256, 10, 20, 64, 4096, 128, 64},
        {"straddling atoms", 128, 256, 60, 10, 64, 4096, 128, 128},
        {"exact atoms", 0, 256, 64, 128, 64, 4096, 64, 128},
        {"whole allocation", 192, 100, 0, VK_WHOLE_SIZE, 64, 4096, 192, 128},
        {"whole rest from an offset", 192, 100, 70, VK_WHOLE_SIZE, 64, 4096, 256, 64},
        {"clipped at the end of memory", 0, 1000, 990, 10, 64, 1000, 960, 40},
        {"atom of one byte", 17, 9, 3, 4, 1, 64, 20, 4},
    };
    for (const Case& c : cases) {
        const MappedRange range = AtomAlignedRange(c.allocation_offset, c.allocation_size,
                                                   c.offset, c.size, c.atom, c.memory_size);
        EXPECT_EQ(range.offset, c.expected_offset) << c.name;
        EXPECT_EQ(range.size, c.expected_size) << c.name;
    }
}

} // namespace
} // namespace vk_memory_policy_test
} // namespace Vulkan
