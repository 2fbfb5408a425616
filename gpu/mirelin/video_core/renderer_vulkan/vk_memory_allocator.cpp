/*
 * Serves buffers and images with device memory, either as a range of a large shared block or as a
 * memory object of their own. A create call makes the resource, asks the driver for its
 * requirements, ranks the fitting memory types, tries them in that order and binds the result.
 * Blocks sit in pools indexed by memory type and tiling kind, and the host mapping of a block is
 * shared by its allocations. One mutex guards pools, counters and mappings; helpers ending in
 * Locked, and those that allocate or free device memory, expect it to be held already. Freeing
 * returns a range to its block, and surplus empty blocks go back to the device.
 */
#include <algorithm>
#include <bit>
#include <limits>
#include <map>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace Vulkan {

namespace Detail {

// One device memory object shared by many small allocations of one memory type.
struct MemoryBlock {
    // A plain handle without ownership: dropping the struct does not free the memory, so the
    // device call has to be made first.
    vk::DeviceMemory memory;
    vk::DeviceSize size = 0;
    // Host address of byte 0 of the whole block, null until an allocation in it is first mapped.
    // It then stays set for as long as the block lives.
    void* mapped = nullptr;
    // Free ranges, offset -> size; neighbouring ranges are always merged.
    std::map<vk::DeviceSize, vk::DeviceSize> free_ranges;
    // Zero marks the block as empty, which is what makes it a candidate for being given back to
    // the device.
    u32 live_allocations = 0;

    // First fit; returns the offset of the carved range.
    std::optional<vk::DeviceSize> Carve(vk::DeviceSize size_bytes, vk::DeviceSize alignment) {
        for (auto it = free_ranges.begin(); it != free_ranges.end(); ++it) {
            const vk::DeviceSize range_begin = it->first;
            const vk::DeviceSize range_end = it->first + it->second;
            const vk::DeviceSize aligned = (range_begin + alignment - 1) / alignment * alignment;
            // The first test has to come first: aligning can move the start past the end of a
            // small range, and the unsigned subtraction would then wrap to a huge value.
            if (aligned > range_end || range_end - aligned < size_bytes) {
                continue;
            }
            // The bounds were copied above because erasing invalidates the iterator. The erase
            // also has to precede the emplace below, which may reuse the same key when padding is
            // left in front.
            free_ranges.erase(it);
            if (aligned > range_begin) {
                free_ranges.emplace(range_begin, aligned - range_begin);
            }
            if (aligned + size_bytes < range_end) {
                free_ranges.emplace(aligned + size_bytes, range_end - aligned - size_bytes);
            }
            ++live_allocations;
            return aligned;
        }
        return std::nullopt;
    }

    // Offset and size must be the ones that were carved. With free ranges 0..64 and 192..256,
    // releasing 128 bytes at 64 first absorbs the range at 192 and then joins the one at 0,
    // leaving a single free range of 256 bytes.
    void Release(vk::DeviceSize offset, vk::DeviceSize size_bytes) {
        auto [it, inserted] = free_ranges.emplace(offset, size_bytes);
        ASSERT_MSG(inserted, "Memory range {:#x} freed twice", offset);
        if (auto next = std::next(it); next != free_ranges.end() && it->first + it->second == next->first) {
            it->second += next->second;
            free_ranges.erase(next);
        }
        // Runs after the merge with the following range, so the preceding range takes over the
        // combined size in one step.
        if (it != free_ranges.begin()) {
            auto prev = std::prev(it);
            if (prev->first + prev->second == it->first) {
                prev->second += it->second;
                free_ranges.erase(it);
            }
        }
        --live_allocations;
    }
};

// The blocks of one memory type for either linear or optimal-tiling resources; the two kinds
// never share a block, so the buffer-image granularity never has to be considered.
struct MemoryPool {
    // Held by pointer so that a block keeps its address when the vector grows or shrinks;
    // allocations store that address.
    std::vector<std::unique_ptr<MemoryBlock>> blocks;
};

} // namespace Detail

// The record behind a handle. With a block set it describes a range of that block; without one it
// owns a whole memory object, starts at offset 0 and is listed in the set of dedicated
// allocations.
class Allocation {
public:
    Detail::MemoryBlock* block = nullptr; // null for a dedicated allocation
    // For a range of a block this repeats the block's handle, so binding and flushing need not
    // tell the two kinds apart.
    vk::DeviceMemory memory;
    u32 memory_type = 0;
    // Together with the memory type this selects the pool, and freeing recomputes the pool index
    // from both, so neither may change after creation.
    bool linear = true;
    vk::DeviceSize offset = 0;
    // Size requested by the resource.
    vk::DeviceSize size = 0;
    // Size taken from the block (the requested size widened to whole atoms where needed).
    vk::DeviceSize reserved_size = 0;
    // Size of the memory object of a dedicated allocation.
    vk::DeviceSize memory_size = 0;
    void* dedicated_mapped = nullptr;
    // Created mapped or mapped since; only then does its info carry the host address.
    bool host_mapped = false;

    // Address of the start of the memory object, not of this allocation; callers add the offset
    // themselves. Null while the object is unmapped.
    void* MappedBase() const {
        return block ? block->mapped : dedicated_mapped;
    }
};

namespace {

using MemoryFlags = vk::MemoryPropertyFlags;
using MemoryFlag = vk::MemoryPropertyFlagBits;

int Count(MemoryFlags flags) {
    return std::popcount(static_cast<VkMemoryPropertyFlags>(flags));
}

// Works for any alignment above zero, not just powers of two: 100 aligned to 64 gives 163 / 64 *
// 64 = 128. A value within one alignment of the type's maximum would wrap.
constexpr vk::DeviceSize AlignUp(vk::DeviceSize value, vk::DeviceSize alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

} // namespace

// Returns the usable type indices, cheapest first. Types lacking a required flag are dropped; the
// others cost one point for each preferred flag they lack and each unwanted flag they have. For
// Auto usage without host access, a purely device-local type costs 0, one that is also
// host-visible costs 1, and a host-visible type outside device memory costs 2. The result is empty
// when nothing qualifies.
std::vector<u32> RankMemoryTypes(const vk::PhysicalDeviceMemoryProperties& properties,
                                 u32 memory_type_bits, const AllocationCreateInfo& info) {
    MemoryFlags required = info.required_flags;
    MemoryFlags preferred = info.preferred_flags;
    MemoryFlags not_preferred{};

    const bool sequential_write = True(info.flags & AllocationFlags::HostAccessSequentialWrite);
    const bool random_access = True(info.flags & AllocationFlags::HostAccessRandom);
    const bool host_access =
        sequential_write || random_access || True(info.flags & AllocationFlags::Mapped);
    if (host_access) {
        required |= MemoryFlag::eHostVisible;
    }
    // With Unknown usage just the caller's own flags, the host-visible requirement and the
    // lazy-allocation penalty decide.
    if (info.usage != MemoryUsage::Unknown) {
        const bool prefer_device = info.usage == MemoryUsage::AutoPreferDevice ||
                                   (info.usage == MemoryUsage::Auto && !host_access);
        if (prefer_device) {
            preferred |= MemoryFlag::eDeviceLocal;
        } else {
            not_preferred |= MemoryFlag::eDeviceLocal;
        }
        if (!host_access) {
            // Keep host-visible device memory (a small window on many GPUs) for host access.
            not_preferred |= MemoryFlag::eHostVisible;
        }
        if (random_access) {
            preferred |= MemoryFlag::eHostCached;
        } else if (sequential_write) {
            not_preferred |= MemoryFlag::eHostCached;
        }
    }
    // Lazily allocated memory only suits transient attachments.
    not_preferred |= MemoryFlag::eLazilyAllocated;
    // A flag in both sets would cost one point whether a type has it or not, which would cancel
    // the preference. What the caller requires or prefers therefore wins over the defaults derived
    // from usage.
    not_preferred &= ~(preferred | required);
    // Kinds of memory that are used only when asked for.
    const MemoryFlags opt_in = MemoryFlag::eProtected | MemoryFlag::eDeviceCoherentAMD |
                               MemoryFlag::eDeviceUncachedAMD;

    std::vector<std::pair<int, u32>> candidates;
    for (u32 type = 0; type < properties.memoryTypeCount; ++type) {
        if ((memory_type_bits & (1u << type)) == 0) {
            continue;
        }
        const MemoryFlags flags = properties.memoryTypes[type].propertyFlags;
        // Listing an opt-in flag as preferred is not enough to admit such a type; it has to be
        // among the required flags.
        if ((flags & required) != required || (flags & opt_in & ~required)) {
            continue;
        }
        const int cost = Count(preferred & ~flags) + Count(not_preferred & flags);
        candidates.emplace_back(cost, type);
    }
    // Stability matters: types of equal cost keep their ascending index order, so the choice
    // between them is predictable.
    std::ranges::stable_sort(candidates, {}, &std::pair<int, u32>::first);
    std::vector<u32> ranked;
    ranked.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        ranked.push_back(candidate.second);
    }
    return ranked;
}

// Turns a range relative to an allocation into one relative to its memory object, widened outward
// to whole atoms. For an allocation at 256, offset 70, size 10 and atom 64, bytes 326..336 become
// offset 320 and size 64.
MappedRange AtomAlignedRange(vk::DeviceSize allocation_offset, vk::DeviceSize allocation_size,
                             vk::DeviceSize offset, vk::DeviceSize size, vk::DeviceSize atom_size,
                             vk::DeviceSize memory_size) {
    if (size == VK_WHOLE_SIZE) {
        // The minimum keeps the subtraction from wrapping: an offset past the end yields an empty
        // size instead.
        size = allocation_size - std::min(offset, allocation_size);
    }
    const vk::DeviceSize begin = allocation_offset + offset;
    const vk::DeviceSize end = begin + size;
    const vk::DeviceSize aligned_begin = begin / atom_size * atom_size;
    // Rounding up may run past the end of the memory object, as with a dedicated object of 100
    // bytes and atom 64, where 128 is cut back to 100. Vulkan accepts a size that is no multiple
    // of the atom if the range ends exactly at the end of the object.
    const vk::DeviceSize aligned_end = std::min(AlignUp(end, atom_size), memory_size);
    return {aligned_begin, aligned_end - aligned_begin};
}

MemoryAllocator::MemoryAllocator(vk::PhysicalDevice physical_device, vk::Device device_,
                                 const MemoryAllocatorOptions& options_)
    : device{device_}, options{options_} {
    memory_properties = physical_device.getMemoryProperties();
    const vk::PhysicalDeviceLimits limits = physical_device.getProperties().limits;
    non_coherent_atom_size = std::max<vk::DeviceSize>(limits.nonCoherentAtomSize, 1);
    device_allocation_limit = limits.maxMemoryAllocationCount;
    // The option can lower the device's limit but not raise it; zero leaves the device's limit in
    // force.
    if (options.max_allocation_count != 0) {
        device_allocation_limit = std::min(device_allocation_limit, options.max_allocation_count);
    }
    // Two pools per memory type: index type * 2 holds optimal-tiling resources and type * 2 + 1
    // linear ones. Allocating and freeing both rely on this layout.
    pools.resize(memory_properties.memoryTypeCount * 2);
    for (auto& pool : pools) {
        pool = std::make_unique<Detail::MemoryPool>();
    }
    heap_usage.assign(memory_properties.memoryHeapCount, 0);
}

// A dedicated allocation counts as one leak and a block as its number of live allocations, so an
// empty block kept for reuse is released without being reported. The device must still be valid
// here.
MemoryAllocator::~MemoryAllocator() {
    std::size_t leaked = dedicated_allocations.size();
    for (AllocationHandle allocation : dedicated_allocations) {
        device.freeMemory(allocation->memory);
        delete allocation;
    }
    for (std::size_t index = 0; index < pools.size(); ++index) {
        for (auto& block : pools[index]->blocks) {
            leaked += block->live_allocations;
            device.freeMemory(block->memory);
        }
    }
    if (leaked != 0) {
        LOG_ERROR(Render_Vulkan, "{} memory allocations were still alive at allocator shutdown",
                  leaked);
    }
}

// A configured size is used as it is. Otherwise a heap of up to 1 GiB gets blocks of an eighth of
// its size, so that one block cannot claim most of it: 256 MiB gives 32 MiB. Larger heaps get 256
// MiB blocks.
vk::DeviceSize MemoryAllocator::BlockSizeFor(u32 memory_type) const {
    if (options.preferred_block_size != 0) {
        return options.preferred_block_size;
    }
    const u32 heap = memory_properties.memoryTypes[memory_type].heapIndex;
    const vk::DeviceSize heap_size = memory_properties.memoryHeaps[heap].size;
    constexpr vk::DeviceSize LargeBlock = 256ULL << 20;
    constexpr vk::DeviceSize SmallHeap = 1ULL << 30;
    return heap_size <= SmallHeap ? AlignUp(heap_size / 8, 32) : LargeBlock;
}

// Decides both whether allocations are padded to whole atoms and whether flushing does anything,
// so the two always agree on which types need it.
bool MemoryAllocator::IsNonCoherentHostVisible(u32 memory_type) const {
    const MemoryFlags flags = memory_properties.memoryTypes[memory_type].propertyFlags;
    return (flags & MemoryFlag::eHostVisible) && !(flags & MemoryFlag::eHostCoherent);
}

// Every memory object is created here, which keeps the object count and heap usage exact. The
// mutex must be held. The object limit is reported with its own error code because callers treat
// it differently from a lack of memory.
std::tuple<vk::Result, vk::DeviceMemory> MemoryAllocator::AllocateDeviceMemory(
    u32 memory_type, vk::DeviceSize size, bool within_budget, vk::Buffer dedicated_buffer,
    vk::Image dedicated_image) {
    if (device_memory_count >= device_allocation_limit) {
        return {vk::Result::eErrorTooManyObjects, {}};
    }
    const u32 heap = memory_properties.memoryTypes[memory_type].heapIndex;
    if (within_budget) {
        // Without the driver's own figure, four fifths of the heap count as its budget.
        const vk::DeviceSize budget = memory_properties.memoryHeaps[heap].size / 5 * 4;
        if (heap_usage[heap] + size > budget) {
            return {vk::Result::eErrorOutOfDeviceMemory, {}};
        }
    }
    vk::StructureChain<vk::MemoryAllocateInfo, vk::MemoryAllocateFlagsInfo,
                       vk::MemoryDedicatedAllocateInfo>
        chain{
            vk::MemoryAllocateInfo{.allocationSize = size, .memoryTypeIndex = memory_type},
            vk::MemoryAllocateFlagsInfo{.flags = vk::MemoryAllocateFlagBits::eDeviceAddress},
            vk::MemoryDedicatedAllocateInfo{.image = dedicated_image, .buffer = dedicated_buffer},
        };
    // Buffers created for device addresses need memory allocated with this flag. Without the
    // option the structure is taken out of the chain, so the driver does not see it.
    if (!options.buffer_device_address) {
        chain.unlink<vk::MemoryAllocateFlagsInfo>();
    }
    if (!dedicated_buffer && !dedicated_image) {
        chain.unlink<vk::MemoryDedicatedAllocateInfo>();
    }
    vk::DeviceMemory memory;
    const vk::Result result =
        device.allocateMemory(&chain.get<vk::MemoryAllocateInfo>(), nullptr, &memory);
    if (result != vk::Result::eSuccess) {
        return {result, {}};
    }
    ++device_memory_count;
    heap_usage[heap] += size;
    return {vk::Result::eSuccess, memory};
}

// The size must be the one the object was allocated with, or the heap usage drifts and may wrap
// below zero.
void MemoryAllocator::FreeDeviceMemory(u32 memory_type, vk::DeviceMemory memory,
                                       vk::DeviceSize size) {
    device.freeMemory(memory);
    --device_memory_count;
    heap_usage[memory_properties.memoryTypes[memory_type].heapIndex] -= size;
}

// Looks for room in the pool's blocks and, if allowed, adds a new one. The size is the already
// padded one and becomes the reserved size; the caller fills in the requested size. The result is
// written only when no existing block had room, so it means something only if null is returned or
// a block was created.
AllocationHandle MemoryAllocator::TrySubAllocate(u32 memory_type, bool linear,
                                                 vk::DeviceSize size, vk::DeviceSize alignment,
                                                 bool create_block, bool within_budget,
                                                 vk::Result& result) {
    Detail::MemoryPool& pool = *pools[memory_type * 2 + (linear ? 1 : 0)];
    const auto make = [&](Detail::MemoryBlock& block, vk::DeviceSize offset) {
        auto* allocation = new Allocation{};
        allocation->block = &block;
        allocation->memory = block.memory;
        allocation->memory_type = memory_type;
        allocation->linear = linear;
        allocation->offset = offset;
        allocation->reserved_size = size;
        return allocation;
    };
    for (auto& block : pool.blocks) {
        if (auto offset = block->Carve(size, alignment)) {
            return make(*block, *offset);
        }
    }
    result = vk::Result::eErrorOutOfDeviceMemory;
    if (!create_block) {
        return nullptr;
    }
    // A new block; when the device refuses the full size, smaller blocks are tried.
    vk::DeviceSize block_size = std::max(BlockSizeFor(memory_type), size);
    // Up to four sizes are tried, each half the last, but none below the request: 256 MiB blocks
    // go 256, 128, 64, 32, while a request of 100 MiB stops after 128.
    for (int attempt = 0; attempt < 4 && block_size >= size; ++attempt, block_size /= 2) {
        auto [allocate_result, memory] =
            AllocateDeviceMemory(memory_type, block_size, within_budget, {}, {});
        result = allocate_result;
        // A smaller block would count as one object just the same, so retrying cannot help.
        if (allocate_result == vk::Result::eErrorTooManyObjects) {
            return nullptr;
        }
        if (allocate_result != vk::Result::eSuccess) {
            continue;
        }
        auto block = std::make_unique<Detail::MemoryBlock>();
        block->memory = memory;
        block->size = block_size;
        block->free_ranges.emplace(0, block_size);
        // This cannot fail: the single free range starts at 0, which suits any alignment, and the
        // block is at least as large as the request.
        const auto offset = block->Carve(size, alignment);
        ASSERT(offset.has_value());
        pool.blocks.push_back(std::move(block));
        return make(*pool.blocks.back(), *offset);
    }
    return nullptr;
}

// Tries the ranked types in turn. A resource gets its own object if the caller or driver asks for
// it or if it exceeds half a block: with 256 MiB blocks, 129 MiB is dedicated and 128 MiB is
// shared. On failure the last error seen is returned with a null handle.
std::tuple<vk::Result, AllocationHandle> MemoryAllocator::AllocateMemory(
    const vk::MemoryRequirements& requirements, const AllocationCreateInfo& info, bool linear,
    DriverDedicated driver_dedicated, vk::Buffer dedicated_buffer, vk::Image dedicated_image) {
    // Nothing of zero bytes is handed out: two such allocations would be the same range of a
    // block, and the second to be freed would free it again.
    if (requirements.size == 0) {
        return {vk::Result::eErrorInitializationFailed, nullptr};
    }
    const std::vector<u32> candidates =
        RankMemoryTypes(memory_properties, requirements.memoryTypeBits, info);
    if (candidates.empty()) {
        return {vk::Result::eErrorFeatureNotPresent, nullptr};
    }
    const bool dedicated_requested = True(info.flags & AllocationFlags::Dedicated);
    const bool driver_wants_dedicated = driver_dedicated != DriverDedicated::No;
    // Only a request of the caller's or of the driver's that is more than a preference keeps
    // its own memory object at the cap.
    const bool must_be_dedicated = dedicated_requested || driver_dedicated == DriverDedicated::Required;
    const bool within_budget = True(info.flags & AllocationFlags::WithinBudget);
    const bool mapped = True(info.flags & AllocationFlags::Mapped);

    // Ranking above needs no lock, as it reads only the memory properties stored by the
    // constructor. From here on, pools and counters change.
    std::unique_lock lock{mutex};
    vk::Result last_result = vk::Result::eErrorOutOfDeviceMemory;
    for (const u32 memory_type : candidates) {
        vk::DeviceSize alignment = std::max<vk::DeviceSize>(requirements.alignment, 1);
        vk::DeviceSize size = requirements.size;
        if (IsNonCoherentHostVisible(memory_type)) {
            // Flushes widen ranges to whole atoms; neighbours must never share an atom.
            alignment = std::max(alignment, non_coherent_atom_size);
            size = AlignUp(size, non_coherent_atom_size);
        }
        const bool dedicated =
            dedicated_requested || driver_wants_dedicated || size > BlockSizeFor(memory_type) / 2;
        AllocationHandle allocation = nullptr;
        if (dedicated) {
            // An object that is separate merely because of its size is not tied to the resource in
            // the Vulkan call. The driver is told of the resource only when a dedicated allocation
            // was asked for.
            const bool name_resource = dedicated_requested || driver_wants_dedicated;
            auto [result, memory] = AllocateDeviceMemory(
                memory_type, requirements.size, within_budget,
                name_resource ? dedicated_buffer : vk::Buffer{},
                name_resource ? dedicated_image : vk::Image{});
            if (result == vk::Result::eSuccess) {
                allocation = new Allocation{};
                allocation->memory = memory;
                allocation->memory_type = memory_type;
                allocation->linear = linear;
                allocation->size = requirements.size;
                allocation->reserved_size = requirements.size;
                allocation->memory_size = requirements.size;
                dedicated_allocations.insert(allocation);
            } else if (result == vk::Result::eErrorTooManyObjects && !must_be_dedicated &&
                       size <= BlockSizeFor(memory_type)) {
                // Out of memory objects: share an existing block if one has room.
                vk::Result ignored;
                allocation = TrySubAllocate(memory_type, linear, size, alignment, false,
                                            within_budget, ignored);
            }
            last_result = result;
        } else {
            allocation = TrySubAllocate(memory_type, linear, size, alignment, true, within_budget,
                                        last_result);
        }
        if (!allocation) {
            // The limit covers objects of all memory types together, so a later candidate could
            // not get a new object either.
            if (last_result == vk::Result::eErrorTooManyObjects) {
                break;
            }
            continue;
        }
        allocation->size = requirements.size;
        if (mapped) {
            const vk::Result map_result = MapLocked(*allocation);
            if (map_result != vk::Result::eSuccess) {
                // The lock is already held, so the locked variant is used; FreeMemory would take
                // the mutex again. The next memory type then gets its chance.
                FreeLocked(allocation);
                last_result = map_result;
                continue;
            }
        }
        return {vk::Result::eSuccess, allocation};
    }
    return {last_result, nullptr};
}

// Maps the whole memory object once and keeps it mapped, because Vulkan forbids mapping an object
// that is already mapped. Later calls, also for other allocations of the same block, reuse the
// stored address. The memory type must be host-visible, and the mutex must be held.
vk::Result MemoryAllocator::MapLocked(Allocation& allocation) {
    allocation.host_mapped = true;
    if (allocation.block) {
        Detail::MemoryBlock& block = *allocation.block;
        if (!block.mapped) {
            return device.mapMemory(block.memory, 0, VK_WHOLE_SIZE, {}, &block.mapped);
        }
    } else if (!allocation.dedicated_mapped) {
        return device.mapMemory(allocation.memory, 0, VK_WHOLE_SIZE, {},
                                &allocation.dedicated_mapped);
    }
    return vk::Result::eSuccess;
}

void MemoryAllocator::FreeLocked(AllocationHandle allocation) {
    if (!allocation->block) {
        // Freeing a mapped memory object unmaps it.
        dedicated_allocations.erase(allocation);
        FreeDeviceMemory(allocation->memory_type, allocation->memory, allocation->memory_size);
        delete allocation;
        return;
    }
    Detail::MemoryBlock* const block = allocation->block;
    // The reserved size, not the requested one, has to go back, or the atom padding would stay
    // lost to the block.
    block->Release(allocation->offset, allocation->reserved_size);
    Detail::MemoryPool& pool = *pools[allocation->memory_type * 2 + (allocation->linear ? 1 : 0)];
    // Copied out because the record is deleted before the block is examined.
    const u32 memory_type = allocation->memory_type;
    delete allocation;
    if (block->live_allocations != 0) {
        return;
    }
    // Keep one empty block per pool for reuse; free any further one.
    const auto empty_blocks = std::ranges::count_if(
        pool.blocks, [](const auto& b) { return b->live_allocations == 0; });
    // The block just emptied is part of the count, so a value above one means another empty block
    // is already in reserve. Keeping one avoids allocating and freeing device memory over and over
    // when a single resource is created and destroyed repeatedly.
    if (empty_blocks > 1) {
        // The device memory goes first, since erasing the entry destroys the block that holds its
        // handle and size.
        FreeDeviceMemory(memory_type, block->memory, block->size);
        std::erase_if(pool.blocks, [block](const auto& b) { return b.get() == block; });
    }
}

// Accepts null, which the failure paths of CreateBuffer and CreateImage rely on when no memory was
// obtained. The handle is deleted and must not be used afterwards.
void MemoryAllocator::FreeMemory(AllocationHandle allocation) {
    if (!allocation) {
        return;
    }
    std::scoped_lock lock{mutex};
    FreeLocked(allocation);
}

namespace {

// Required is tested first because it is the stronger answer: a mere preference may fall back to a
// shared block at the object limit, a requirement may not.
DriverDedicated DriverDedicatedOf(const vk::MemoryDedicatedRequirements& dedicated) {
    if (dedicated.requiresDedicatedAllocation) {
        return DriverDedicated::Required;
    }
    return dedicated.prefersDedicatedAllocation ? DriverDedicated::Preferred : DriverDedicated::No;
}

} // namespace

// The buffer has to exist before its requirements can be queried and memory bound to it. If
// allocating or binding fails, both memory and buffer are released, so the caller receives either
// a complete pair or nothing. Buffers always use the linear pools.
std::tuple<vk::Result, vk::Buffer, AllocationHandle> MemoryAllocator::CreateBuffer(
    const vk::BufferCreateInfo& buffer_info, const AllocationCreateInfo& info,
    AllocationInfo* out_info) {
    vk::Buffer buffer;
    if (const vk::Result result = device.createBuffer(&buffer_info, nullptr, &buffer);
        result != vk::Result::eSuccess) {
        return {result, {}, nullptr};
    }
    const auto requirements =
        device.getBufferMemoryRequirements2<vk::MemoryRequirements2,
                                            vk::MemoryDedicatedRequirements>(
            vk::BufferMemoryRequirementsInfo2{.buffer = buffer});
    const auto& dedicated = requirements.get<vk::MemoryDedicatedRequirements>();
    auto [result, allocation] =
        AllocateMemory(requirements.get<vk::MemoryRequirements2>().memoryRequirements, info, true,
                       DriverDedicatedOf(dedicated), buffer, {});
    if (result == vk::Result::eSuccess) {
        result = device.bindBufferMemory(buffer, allocation->memory, allocation->offset);
    }
    if (result != vk::Result::eSuccess) {
        FreeMemory(allocation);
        device.destroyBuffer(buffer);
        return {result, {}, nullptr};
    }
    if (out_info) {
        *out_info = GetAllocationInfo(allocation);
    }
    return {vk::Result::eSuccess, buffer, allocation};
}

// The buffer goes before its memory, because the freed range can be handed to another resource at
// once. Either argument may be null. The GPU must have finished using the buffer.
void MemoryAllocator::DestroyBuffer(vk::Buffer buffer, AllocationHandle allocation) {
    if (buffer) {
        device.destroyBuffer(buffer);
    }
    FreeMemory(allocation);
}

std::tuple<vk::Result, vk::Image, AllocationHandle> MemoryAllocator::CreateImage(
    const vk::ImageCreateInfo& image_info, const AllocationCreateInfo& info,
    AllocationInfo* out_info) {
    vk::Image image;
    if (const vk::Result result = device.createImage(&image_info, nullptr, &image);
        result != vk::Result::eSuccess) {
        return {result, {}, nullptr};
    }
    const auto requirements =
        device.getImageMemoryRequirements2<vk::MemoryRequirements2,
                                           vk::MemoryDedicatedRequirements>(
            vk::ImageMemoryRequirementsInfo2{.image = image});
    const auto& dedicated = requirements.get<vk::MemoryDedicatedRequirements>();
    // Linear images share pools with buffers; any other tiling goes to the second pool of the
    // memory type.
    const bool linear = image_info.tiling == vk::ImageTiling::eLinear;
    auto [result, allocation] =
        AllocateMemory(requirements.get<vk::MemoryRequirements2>().memoryRequirements, info,
                       linear, DriverDedicatedOf(dedicated), {}, image);
    if (result == vk::Result::eSuccess) {
        result = device.bindImageMemory(image, allocation->memory, allocation->offset);
    }
    if (result != vk::Result::eSuccess) {
        FreeMemory(allocation);
        device.destroyImage(image);
        return {result, {}, nullptr};
    }
    if (out_info) {
        *out_info = GetAllocationInfo(allocation);
    }
    return {vk::Result::eSuccess, image, allocation};
}

// Follows the same order and conditions as DestroyBuffer.
void MemoryAllocator::DestroyImage(vk::Image image, AllocationHandle allocation) {
    if (image) {
        device.destroyImage(image);
    }
    FreeMemory(allocation);
}

AllocationInfo MemoryAllocator::GetAllocationInfo(AllocationHandle allocation) const {
    std::scoped_lock lock{mutex};
    // A neighbour may have caused the shared block to be mapped. The address is still withheld
    // until this allocation has been mapped itself, so the answer does not depend on what else
    // lives in the block.
    void* const base = allocation->host_mapped ? allocation->MappedBase() : nullptr;
    return AllocationInfo{
        .memory_type = allocation->memory_type,
        .device_memory = allocation->memory,
        .offset = allocation->offset,
        .size = allocation->size,
        .mapped_data = base ? static_cast<u8*>(base) + allocation->offset : nullptr,
    };
}

vk::MemoryPropertyFlags MemoryAllocator::GetMemoryTypeProperties(u32 memory_type) const {
    return memory_properties.memoryTypes[memory_type].propertyFlags;
}

// Returns the address of the allocation's first byte, and the same one on repeated calls. There is
// no matching unmap; the mapping ends when the memory object is freed.
std::tuple<vk::Result, void*> MemoryAllocator::Map(AllocationHandle allocation) {
    std::scoped_lock lock{mutex};
    if (!(GetMemoryTypeProperties(allocation->memory_type) & MemoryFlag::eHostVisible)) {
        return {vk::Result::eErrorMemoryMapFailed, nullptr};
    }
    if (const vk::Result result = MapLocked(*allocation); result != vk::Result::eSuccess) {
        return {result, nullptr};
    }
    return {vk::Result::eSuccess, static_cast<u8*>(allocation->MappedBase()) + allocation->offset};
}

// Does nothing for coherent memory, for memory the host cannot see, or for an empty range, so
// callers need not check the memory type. The offset is relative to the allocation, and
// VK_WHOLE_SIZE means up to its end.
vk::Result MemoryAllocator::FlushOrInvalidate(AllocationHandle allocation, vk::DeviceSize offset,
                                              vk::DeviceSize size, bool flush) {
    if (!IsNonCoherentHostVisible(allocation->memory_type) || size == 0) {
        return vk::Result::eSuccess;
    }
    ASSERT_MSG(offset <= allocation->size, "Range at {:#x} lies beyond an allocation of {:#x} bytes",
               offset, allocation->size);
    std::scoped_lock lock{mutex};
    // Ranges may only be flushed or invalidated while mapped.
    if (const vk::Result result = MapLocked(*allocation); result != vk::Result::eSuccess) {
        return result;
    }
    // The clamp needs the size of the memory object, not of the allocation: inside a block a
    // widened range may run past the requested size into the allocation's own padding.
    const vk::DeviceSize memory_size =
        allocation->block ? allocation->block->size : allocation->memory_size;
    const MappedRange range = AtomAlignedRange(allocation->offset, allocation->size, offset, size,
                                               non_coherent_atom_size, memory_size);
    const vk::MappedMemoryRange memory_range{
        .memory = allocation->memory,
        .offset = range.offset,
        .size = range.size,
    };
    return flush ? device.flushMappedMemoryRanges(1, &memory_range)
                 : device.invalidateMappedMemoryRanges(1, &memory_range);
}

vk::Result MemoryAllocator::Flush(AllocationHandle allocation, vk::DeviceSize offset,
                                  vk::DeviceSize size) {
    return FlushOrInvalidate(allocation, offset, size, true);
}

vk::Result MemoryAllocator::Invalidate(AllocationHandle allocation, vk::DeviceSize offset,
                                       vk::DeviceSize size) {
    return FlushOrInvalidate(allocation, offset, size, false);
}

// Counts blocks, including empty ones kept for reuse, as well as dedicated objects, so it differs
// from the number of allocations.
u32 MemoryAllocator::GetDeviceMemoryCount() const {
    std::scoped_lock lock{mutex};
    return device_memory_count;
}

// Reports bytes taken from the device, including unused space within blocks. A heap index out of
// range throws.
vk::DeviceSize MemoryAllocator::GetHeapUsage(u32 heap) const {
    std::scoped_lock lock{mutex};
    return heap_usage.at(heap);
}

} // namespace Vulkan
