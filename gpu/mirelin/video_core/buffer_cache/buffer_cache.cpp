/*
 * Gives GPU work a buffer and an offset that hold the bytes of a guest address range. Guest memory
 * is mirrored by arenas, large buffers over whole pages of address space whose blocks get memory
 * on first use. A lookup passes through range check, arena choice, residency and upload of changed
 * bytes, while small unmodified reads go to a stream ring instead. Content that exists just as an
 * image or as a metadata fill word is written into the arena after the guest bytes. Sparse binds
 * collect while commands are recorded and have to be submitted ahead of the work that uses them.
 * Guest bytes are mostly copied by a copy pool, so a returned buffer may be filled only later,
 * before submission.
 */
#include "video_core/buffer_cache/buffer_cache.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/assert.h"
#include "common/virtual_memory.h"
#include "shim/memory_manager.h"
#include "shim/ps4_copy.h"
#include "shim/ps4_stats.h"
#include "shim/ps4_settings.h"
#include "toggle/toggle.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace VideoCore {

namespace {

// Size of the guest address space covered: the host mirror is reserved with it, and range checks
// refuse anything that ends past it.
constexpr u64 kAddressSpaceSize = u64{1} << BufferCache::ADDRESS_SPACE_BITS;

bool IsPowerOfTwo(u64 value) {
    return value != 0 && (value & (value - 1)) == 0;
}

} // namespace

// Picks the largest arena page of which two fit in the limit, because one request may touch two
// pages and needs one buffer over both. With a limit of 2^32 bytes the loop stops at 31 bits,
// where 2 << 31 equals the limit, unless the permitted minimum or maximum stops it first. A
// block_size of 0 in the result means that no usable block size exists; the fields after it are
// then left at their defaults.
ArenaGeometry ComputeArenaGeometry(u64 arena_limit, u64 block_alignment) {
    ArenaGeometry g{};
    g.arena_page_bits = BufferCache::MAX_ARENA_PAGE_BITS;
    while (g.arena_page_bits > BufferCache::MIN_ARENA_PAGE_BITS &&
           (u64{2} << g.arena_page_bits) > arena_limit) {
        --g.arena_page_bits;
    }
    g.arena_page_size = u64{1} << g.arena_page_bits;
    g.num_arena_pages = u64{1} << (BufferCache::ADDRESS_SPACE_BITS - g.arena_page_bits);
    g.page_lowered = g.arena_page_bits < BufferCache::MAX_ARENA_PAGE_BITS;
    const u64 alignment = block_alignment == 0 ? 1 : block_alignment;
    u64 block = std::max<u64>(alignment, BufferCache::MIN_BLOCK_SIZE);
    // A block has to be a multiple of the alignment. An alignment that is not a power of two keeps
    // its odd factor in any multiple, so it ends in the refusal below. The shifts used for block
    // arithmetic depend on the power of two.
    block = (block + alignment - 1) / alignment * alignment;
    if (!IsPowerOfTwo(block) || block > g.arena_page_size) {
        g.block_size = 0;
        return g;
    }
    g.block_size = static_cast<u32>(block);
    g.block_shift = static_cast<u32>(std::countr_zero(block));
    g.blocks_per_arena_page = static_cast<u32>(g.arena_page_size / block);
    g.blocks_per_arena_page_shift = static_cast<u32>(g.arena_page_bits - g.block_shift);
    // The limit rounded down to whole pages, but at least one page: a limit of 5 GiB with 2 GiB
    // pages gives 4 GiB. GetArena compares merged sizes with this value.
    g.max_arena_size = std::max(g.arena_page_size, arena_limit / g.arena_page_size * g.arena_page_size);
    return g;
}

// Adds the binds that give a new arena over [base_block, end_block) the memory its blocks already
// have in other arenas. Backings that stick out are clipped: for a backing of blocks 10 to 20 and
// an arena from block 12, the resource offset is 0 and the memory offset moves 2 blocks into the
// backing.
void AppendResidentBinds(const IntervalList<Backing>& resident, u64 base_block, u64 end_block,
                         u32 block_shift, SparseBinds& binds) {
    const auto [first, last] = resident.OverlapRun(base_block, end_block);
    for (auto it = first; it != last; ++it) {
        const u64 start = std::max(it->start, base_block);
        const u64 end = std::min(it->end, end_block);
        binds.push_back(vk::SparseMemoryBind{
            .resourceOffset = (start - base_block) << block_shift,
            .size = (end - start) << block_shift,
            .memory = it->memory,
            .memoryOffset = ((start - it->start) << block_shift) + it->offset,
        });
    }
}

// Chooses how arenas get memory. Sparse residency is preferred, with device memory bound block by
// block; otherwise arenas import slices of one host reservation. The geometry must be final before
// the fault manager and the page table are made, as both are sized by its block count.
BufferCache::BufferCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                         TextureCache* texture_cache_, PageManager& page_manager_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_},
      staging_pool{runtime_.GetStagingPool()}, liverpool{liverpool_},
      memory{Core::MemoryManager::Instance()}, page_manager{page_manager_},
      texture_cache{texture_cache_},
      memory_tracker{std::make_unique<MemoryTracker>(&page_manager_)} {
    stream_buffer =
        std::make_unique<StreamBuffer>(instance, scheduler, MemoryType::Stream, STREAM_BUFFER_SIZE);
    gds_buffer = std::make_unique<Buffer>(instance, 0, GDS_BUFFER_SIZE, MemoryType::Stream,
                                          "GDS Buffer");
    memory_semaphore = std::make_unique<Vulkan::Semaphore>(instance);
    // Generation ~0 stands for an empty slot, so that a lookup of address 0 and size 0 does not
    // match an entry that was not filled yet.
    image_miss_cache.fill(ImageMiss{0, 0, ~u64{0}});

    const vk::Device device = instance.GetDevice();
    const u64 max_buffer_size = instance.GetMaxBufferSize();
    if (instance.IsSparseResidencySupported()) {
        mode = ArenaMode::Sparse;
        // A provisional geometry, needed just for the buffer size of the query below. The
        // alignment the driver reports then decides the block size, and the geometry is computed
        // again.
        geometry = ComputeArenaGeometry(max_buffer_size, MIN_BLOCK_SIZE);
        const vk::BufferCreateInfo sparse_ci{
            .flags = vk::BufferCreateFlagBits::eSparseBinding |
                     vk::BufferCreateFlagBits::eSparseResidency,
            .size = geometry.arena_page_size,
            .usage = BufferUsage(),
            .sharingMode = vk::SharingMode::eExclusive,
        };
        const vk::DeviceBufferMemoryRequirements query{.pCreateInfo = &sparse_ci};
        const vk::MemoryRequirements requirements =
            device.getBufferMemoryRequirements(query).memoryRequirements;
        geometry = ComputeArenaGeometry(max_buffer_size, requirements.alignment);
        ASSERT_MSG(geometry.block_size != 0, "Sparse block size {} is not a power of 2",
                   std::max<u64>(requirements.alignment, MIN_BLOCK_SIZE));
        const auto& memory_properties = instance.GetMemoryProperties();
        bool found = false;
        // Takes the first device-local type that sparse buffers accept. EnsureResident allocates
        // the memory of all blocks from this one type.
        for (u32 type = 0; type < memory_properties.memoryTypeCount; ++type) {
            if ((requirements.memoryTypeBits & (1u << type)) != 0 &&
                (memory_properties.memoryTypes[type].propertyFlags &
                 vk::MemoryPropertyFlagBits::eDeviceLocal)) {
                arena_memory_type_index = type;
                found = true;
                break;
            }
        }
        if (!found) {
            throw std::runtime_error{"no device-local memory type for the buffer arenas"};
        }
    } else if (instance.IsExternalMemoryHostSupported()) {
        mode = ArenaMode::HostMirror;
        // The reservation spans the whole guest address space, so the host bytes behind an arena
        // are found at mirror + cpu_addr without any table.
        mirror = static_cast<u8*>(Common::ReserveZeroedMemory(kAddressSpaceSize));
        ASSERT_MSG(mirror != nullptr, "Could not reserve the {:#x}-byte host mirror of guest memory",
                   kAddressSpaceSize);
        // Imported memory comes from the heap of the type the host pointer allows: an arena may
        // not be larger than that heap.
        vk::MemoryHostPointerPropertiesEXT host_properties{};
        Vulkan::Check<"query host pointer properties">(device.getMemoryHostPointerPropertiesEXT(
            vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT, mirror, &host_properties));
        ASSERT_MSG(host_properties.memoryTypeBits != 0, "No memory type can import host memory");
        const auto& memory_properties = instance.GetMemoryProperties();
        // Takes the lowest memory type allowed for the imported pointer: a mask of 0b1100 gives
        // type 2. The assertion above matters here, since an empty mask would give 32, past the
        // end of the type array.
        arena_memory_type_index = static_cast<u32>(std::countr_zero(host_properties.memoryTypeBits));
        const u64 heap_size =
            memory_properties.memoryHeaps[memory_properties.memoryTypes[arena_memory_type_index].heapIndex]
                .size;
        geometry = ComputeArenaGeometry(std::min(max_buffer_size, heap_size), MIRROR_BLOCK_SIZE);
    } else {
        ASSERT_MSG(false,
                   "The Vulkan device has neither sparse buffer residency (with a sparse binding "
                   "queue) nor VK_EXT_external_memory_host: guest memory cannot be mirrored");
    }
    if (geometry.page_lowered) {
        LOG_INFO(Render_Vulkan, "Buffer arenas of {} MiB (driver buffer limit {} MiB)",
                 geometry.arena_page_size >> 20, max_buffer_size >> 20);
    }

    // The page table holds one 64-bit device address per block of the address space, indexed by
    // the absolute block number, which is the guest address shifted right by block_shift.
    const u64 total_blocks = geometry.num_arena_pages * geometry.blocks_per_arena_page;
    fault_manager = std::make_unique<FaultManager>(instance, scheduler, *this, geometry.block_shift,
                                                   total_blocks);
    bda_pagetable_buffer = std::make_unique<Buffer>(instance, 0, total_blocks * sizeof(u64),
                                                    MemoryType::DeviceLocal,
                                                    "BDA Page Table Buffer");

    // Deferred readbacks are on unless the variable starts with '0', and they also need the
    // Relaxed readback mode; in other modes the variable has no effect.
    const char* defer = std::getenv("VARDENNE_DEFER_BUFFER_READBACK");
    deferred_readbacks_enabled = !(defer != nullptr && defer[0] == '0');
    if (deferred_readbacks_enabled) {
        deferred_readbacks_enabled = ReadbacksMode() == GpuReadbacksMode::Relaxed;
    }
}

// Tears down in dependency order: pending work finishes first, then staging space goes back to the
// pool, then the arenas go, then the memory they were bound to.
BufferCache::~BufferCache() {
    // Relaxed reads still on their way write guest memory under the page manager's watch: they
    // finish before the cache (and the page manager after it) goes.
    scheduler.Finish();
    scheduler.PopPendingOperations();
    {
        // Nothing recorded may still use the arenas or their memory.
        std::scoped_lock lock{Vulkan::Scheduler::SubmitMutex()};
        (void)instance.GetDevice().waitIdle();
    }
    // Readbacks still queued are dropped with their staging space.
    for (const DeferredBatch& batch : deferred_readbacks) {
        // A batch may have no staging space, in which case there is nothing to give back to the
        // pool.
        if (batch.staging.buffer != nullptr) {
            staging_pool.FreeDeferred(batch.staging);
        }
    }
    deferred_readbacks.clear();
    for (const SunBatch& batch : sun_batches) {
        staging_pool.FreeDeferred(batch.staging);
    }
    sun_batches.clear();
    resident_ranges.Clear();
    memory_semaphore.reset();
    pending_binds.clear();
    two_page_arenas.clear();
    arenas.clear();
    // Freed after the arenas are cleared, so that no sparse buffer is still bound to the memory.
    // The list stays empty in mirror mode, where EnsureResident allocates nothing.
    for (const vk::DeviceMemory resident : resident_memory) {
        instance.GetDevice().freeMemory(resident);
    }
    resident_memory.clear();
    fault_manager.reset();
    bda_pagetable_buffer.reset();
    gds_buffer.reset();
    stream_buffer.reset();
    memory_tracker.reset();
    // Comes after the arenas are gone, because imported arenas use this host memory as their
    // device memory.
    Common::ReleaseZeroedMemory(mirror, kAddressSpaceSize);
}

// Collects binds by arena, so that SubmitPendingArenaBinds can pass one bind list per buffer. The
// search is linear over the arenas that have gained memory since the last submission.
BufferCache::ArenaBinds& BufferCache::BindsForArena(const Buffer* arena) {
    for (ArenaBinds& entry : pending_binds) {
        if (entry.arena == arena) {
            return entry;
        }
    }
    // Made in place: moving a fresh empty bind list in trips GCC 12's -Wstringop-overread.
    ArenaBinds& entry = pending_binds.emplace_back();
    entry.arena = arena;
    return entry;
}

// Arenas are referred to by plain pointers from the page slots, the two-page map and the pending
// binds. The container must therefore keep its elements in place when it grows, and an arena stays
// in it until the cache is destroyed.
const Buffer* BufferCache::CreateArena(VAddr cpu_addr, u64 size) {
    if (mode == ArenaMode::HostMirror) {
        return &arenas.emplace_back(instance, cpu_addr, size,
                                    Buffer::ImportHostMemory{mirror + cpu_addr});
    }
    return &arenas.emplace_back(instance, cpu_addr, size, MemoryType::Sparse);
}

// Finds or makes one buffer that covers the whole block range, which may touch at most two
// neighbouring pages; CheckRange refuses longer ranges beforehand. If the slots of both pages name
// the same arena, that one serves. If both are empty, a new arena covers one or two pages.
// Otherwise the neighbours are merged, or bridged by a separate two-page arena when the merged
// size would pass the limit.
const Buffer* BufferCache::GetArena(u64 first_block, u64 last_block) {
    const u64 shift = geometry.blocks_per_arena_page_shift;
    const u64 first_page = first_block >> shift;
    const u64 last_page = last_block >> shift;
    ASSERT_MSG(last_page >= first_page && last_page - first_page <= 1 &&
                   last_page < geometry.num_arena_pages,
               "Buffer request cannot span more than two VA arena pages");
    const Buffer* const a = address_space[first_page];
    const Buffer* const b = address_space[last_page];
    if (a == b && a != nullptr) {
        return a;
    }
    if (a == nullptr && b == nullptr) {
        // Rounds the first block down to the start of its page: with 16 blocks per page, block 18
        // gives block 16. The arena then starts on a page border, as the slot arithmetic expects.
        const VAddr cpu_addr = (first_block & ~((u64{1} << shift) - 1)) << geometry.block_shift;
        const u64 size = (last_page - first_page + 1) << geometry.arena_page_bits;
        const Buffer* arena = CreateArena(cpu_addr, size);
        address_space[first_page] = arena;
        address_space[last_page] = arena;
        return arena;
    }
    LOG_WARNING(Render, "Migrating arena");
    // An empty slot counts as an arena of one page, so the merge also covers the case where just
    // one side exists. With one page on the left and two on the right, the merged arena has three.
    const VAddr first_addr = a != nullptr ? a->CpuAddr() : first_page << geometry.arena_page_bits;
    const u64 first_size = a != nullptr ? a->SizeBytes() : geometry.arena_page_size;
    const u64 last_size = b != nullptr ? b->SizeBytes() : geometry.arena_page_size;
    if (first_size + last_size > geometry.max_arena_size) {
        // Merging would pass the arena limit: one two-page arena over the request's pages
        // serves every request that starts in this page; the page slots stay as they are.
        auto [it, inserted] = two_page_arenas.try_emplace(first_page, nullptr);
        if (inserted) {
            const VAddr base = first_page << geometry.arena_page_bits;
            it->second = CreateArena(base, 2 * geometry.arena_page_size);
            // A new sparse arena starts without memory, so blocks that are already resident must
            // be bound into it here. Blocks that become resident later reach it through
            // EnsureResident, which looks at all arenas. In mirror mode the import at creation
            // already brings the memory.
            if (mode == ArenaMode::Sparse) {
                const u64 base_block = base >> geometry.block_shift;
                AppendResidentBinds(resident_ranges, base_block,
                                    base_block + 2 * u64{geometry.blocks_per_arena_page},
                                    geometry.block_shift, BindsForArena(it->second).binds);
            }
        }
        return it->second;
    }
    // The merged arena shares the memory of the old ones. These stay in the arena list: the device
    // addresses that EnsureResident stored in the page table for their blocks still point into
    // them and are not rewritten here.
    const Buffer* arena = CreateArena(first_addr, first_size + last_size);
    if (mode == ArenaMode::Sparse) {
        const u64 base_block = first_addr >> geometry.block_shift;
        const u64 end_block = (first_addr + first_size + last_size) >> geometry.block_shift;
        AppendResidentBinds(resident_ranges, base_block, end_block, geometry.block_shift,
                            BindsForArena(arena).binds);
    }
    // The pages of an arena held by the slots are contiguous and all name it. Since the two slots
    // differ, the left arena ends at first_page and the right one starts at last_page, so the two
    // loops together update the slots of the whole merged range.
    const u64 first_slot = first_addr >> geometry.arena_page_bits;
    for (u64 i = 0; i < first_size >> geometry.arena_page_bits; ++i) {
        address_space[first_slot + i] = arena;
    }
    for (u64 i = 0; i < last_size >> geometry.arena_page_bits; ++i) {
        address_space[last_page + i] = arena;
    }
    return arena;
}

// Gives memory to the blocks of first_block to last_block, both included, that have none yet, and
// enters their device addresses in the page table. The range must lie inside the arena. Blocks
// that are already resident keep their memory and their entry.
void BufferCache::EnsureResident(const Buffer* arena, u64 first_block, u64 last_block) {
    const u32 shift = geometry.block_shift;
    ASSERT_MSG(arena->IsInBounds(first_block << shift, (last_block - first_block + 1) << shift),
               "Blocks {} to {} lie outside the arena at {:#x}", first_block, last_block,
               arena->CpuAddr());
    IntervalList<Interval> bind_ranges;
    // Counts the blocks that still lack memory. The gaps are gathered before anything changes,
    // because the loop further down adds to the same list that is searched here.
    u64 resident_blocks = 0;
    resident_ranges.ForEachGap(first_block, last_block + 1, [&](u64 start, u64 end) {
        bind_ranges.Add({start, end});
        resident_blocks += end - start;
    });
    if (resident_blocks == 0) {
        return;
    }
    std::optional<Ps4Stats::Timer> timer;
    if (Ps4Stats::enabled) {
        timer.emplace(Ps4Stats::t_resident);
    }
    vk::DeviceMemory new_memory{};
    if (mode == ArenaMode::Sparse) {
        // One allocation serves all gaps, and `m` walks through it: gaps of 2 and 3 blocks get the
        // memory at block offsets 0 and 2.
        new_memory = Vulkan::Check(instance.GetDevice().allocateMemory({
            .allocationSize = resident_blocks << shift,
            .memoryTypeIndex = arena_memory_type_index,
        }));
        resident_memory.push_back(new_memory);
    }
    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(resident_blocks * sizeof(u64), MemoryType::HostUncached, 0, false);
    std::vector<vk::BufferCopy> copies;
    copies.reserve(bind_ranges.Size());
    u64 m = 0;
    u64 position = 0;
    const u64 arena_address = arena->BufferDeviceAddress();
    for (const Interval& gap : bind_ranges) {
        const u64 blocks = gap.end - gap.start;
        // For sparse arenas the offset counts from the start of the new allocation. In mirror mode
        // the memory handle is null and the offset is the guest address of the gap itself.
        const u64 backing_offset = mode == ArenaMode::Sparse ? m : gap.start << shift;
        resident_ranges.Add(Backing{gap.start, gap.end, new_memory, backing_offset, shift});
        LOG_INFO(Render, "Making range start={}, end={} resident", gap.start, gap.end);
        const u64 resource_offset = (gap.start << shift) - arena->CpuAddr();
        if (mode == ArenaMode::Sparse) {
            // Every arena over these blocks gets the memory: two-page arenas live beside the
            // arenas of their pages.
            for (const Buffer& other : arenas) {
                if (!other.IsInBounds(gap.start << shift, blocks << shift)) {
                    continue;
                }
                BindsForArena(&other).binds.push_back(vk::SparseMemoryBind{
                    .resourceOffset = (gap.start << shift) - other.CpuAddr(),
                    .size = blocks << shift,
                    .memory = new_memory,
                    .memoryOffset = m,
                });
            }
        }
        u64 entries[1];
        for (u64 k = 0; k < blocks; ++k) {
            // The entry of a block is the device address of its first byte in this arena. Entries
            // are packed in staging memory gap after gap, while the copy below puts them at their
            // absolute block index. Gaps at blocks 5 and 9, one block long, lie at bytes 0 and 8
            // of staging and go to bytes 40 and 72 of the table.
            entries[0] = arena_address + resource_offset + (k << shift);
            std::memcpy(staging.mapped + position + k * sizeof(u64), entries, sizeof(u64));
        }
        copies.push_back({
            .srcOffset = staging.offset + position,
            .dstOffset = gap.start * sizeof(u64),
            .size = blocks * sizeof(u64),
        });
        position += blocks * sizeof(u64);
        m += blocks << shift;
    }
    staging.Flush();
    // Must be recorded before the copy: on first use it fills the whole table with zeros and would
    // wipe the new entries if it came later.
    ClearBdaPageTable();
    runtime.CopyBuffer(*staging.buffer, *bda_pagetable_buffer, copies);
}

// Zeroes the page table once, on first use, so that blocks without memory read as address 0. The
// flag is set before the fill is recorded, and later calls return at once.
void BufferCache::ClearBdaPageTable() {
    if (bda_pagetable_cleared || bda_pagetable_buffer == nullptr) {
        return;
    }
    bda_pagetable_cleared = true;
    runtime.FillBuffer(*bda_pagetable_buffer, 0, bda_pagetable_buffer->SizeBytes(), 0);
}

// Hands the collected binds to the sparse queue and makes the given submission wait for them
// through a timeline semaphore, so its commands do not run before their blocks have memory. In
// mirror mode nothing is collected and the call returns at once.
void BufferCache::SubmitPendingArenaBinds(Vulkan::SubmitInfo& info) {
    if (pending_binds.empty()) {
        return;
    }
    std::vector<vk::SparseBufferMemoryBindInfo> buffer_binds;
    buffer_binds.reserve(pending_binds.size());
    for (const ArenaBinds& entry : pending_binds) {
        buffer_binds.push_back({
            .buffer = entry.arena->Handle(),
            .bindCount = static_cast<u32>(entry.binds.size()),
            .pBinds = entry.binds.data(),
        });
    }
    const u64 signal_tick = memory_semaphore->NextTick();
    const vk::TimelineSemaphoreSubmitInfo timeline{
        .signalSemaphoreValueCount = 1,
        .pSignalSemaphoreValues = &signal_tick,
    };
    const vk::Semaphore semaphore = memory_semaphore->Handle();
    const vk::BindSparseInfo bind_info{
        .pNext = &timeline,
        .bufferBindCount = static_cast<u32>(buffer_binds.size()),
        .pBufferBinds = buffer_binds.data(),
        .signalSemaphoreCount = 1,
        .pSignalSemaphores = &semaphore,
    };
    const vk::Result result = instance.GetSparseQueue().bindSparse(1, &bind_info, vk::Fence{});
    // A fifth wait would not fit the submission's arrays: AddWait stops instead.
    info.AddWait(semaphore, signal_tick);
    ASSERT_MSG(result != vk::Result::eErrorDeviceLost, "Device lost during submit");
    pending_binds.clear();
}

namespace {

// Deferred copies of at least this size are spread over several pool jobs; smaller ones are queued
// as single items.
constexpr u64 kUploadJobSize = 1ull << 20;
// Applies when deferred uploads are switched off: from this size, an upload of more than one piece
// is copied in parallel.
constexpr u64 kParallelUploadSize = 2ull << 20;
// Ranges above these limits are still marked as modified by the GPU, but get no read watch.
constexpr u64 kHtileWatchLimit = 65536;
constexpr u64 kWatchLimit = 65536;

// Reads the variable once. Base 0 accepts decimal, octal and hexadecimal, so "1" and "0x1" enable
// it; unset, "0" or text that is not a number leaves it off.
bool HtileEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("VARDENNE_HTILE");
        return value != nullptr && std::strtol(value, nullptr, 0) != 0;
    }();
    return enabled;
}

// The guest bytes of each piece, copied one after the other.
struct HostCopy {
    VAddr source;
    u8* destination;
    u64 size;
};
using HostCopies = boost::container::small_vector<HostCopy, 8>;

} // namespace

// Also true for ranges whose deferred readback has not finished: guest memory does not hold the
// GPU's bytes yet, even if the tracker no longer reports them. The atomic flag spares the lock in
// the common case of no pending readback.
bool BufferCache::IsRegionGpuModified(VAddr addr, size_t size) {
    if (memory_tracker->IsRegionGpuModified(addr, size)) {
        return true;
    }
    if (!has_pending_readbacks.load(std::memory_order_acquire)) {
        return false;
    }
    std::scoped_lock lock{deferred_mutex};
    return pending_readbacks.Intersects(addr, size);
}

bool BufferCache::ReadbackLog() {
    static const bool enabled = [] {
        const char* value = std::getenv("VARDENNE_READBACK_LOG");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

// Steps back from the first range that starts after the address to the one that starts at or
// before it. With a write of 0x100 bytes at 0x1000, address 0x10ff gives its program and 0x1100
// gives 0. ObtainBuffer fills the map just while the readback log is on.
u64 BufferCache::WriterOf(VAddr address) {
    std::scoped_lock lock{writers_mutex};
    auto it = writers.upper_bound(address);
    if (it == writers.begin()) {
        return 0;
    }
    --it;
    const auto [size, program] = it->second;
    return address - it->first < size ? program : 0;
}

// Registers the ranges, stores the batch and raises the flag under one lock. A reader that sees
// the flag and takes the lock therefore finds both. The ranges are read before the batch is moved
// away.
void BufferCache::PushDeferredReadback(DeferredBatch batch) {
    std::scoped_lock lock{deferred_mutex};
    for (const DeferredItem& item : batch.items) {
        pending_readbacks.Add(item.addr, item.size);
    }
    deferred_readbacks.push_back(std::move(batch));
    has_pending_readbacks.store(true, std::memory_order_release);
}

// Keeps the conditions that GetArena asserts: no wrap-around, an end inside the address space, and
// at most two pages. With pages of P bytes, a range from P - 1 may be P + 1 bytes long; one byte
// more would reach a third page. A refused address is logged once.
bool BufferCache::CheckRange(VAddr device_addr, u64 size) {
    const u64 end = device_addr + size;
    bool fits = end >= device_addr && end <= kAddressSpaceSize;
    // A size of 0 skips the page test, since end - 1 would lie before the start of the range, and
    // would wrap for address 0.
    if (fits && size != 0) {
        const u64 first_page = device_addr >> geometry.arena_page_bits;
        const u64 last_page = (end - 1) >> geometry.arena_page_bits;
        fits = last_page - first_page <= 1;
    }
    if (fits) {
        return true;
    }
    std::scoped_lock lock{refused_mutex};
    if (std::find(refused_logged.begin(), refused_logged.end(), device_addr) == refused_logged.end()) {
        refused_logged.push_back(device_addr);
        LOG_ERROR(Render_Vulkan,
                  "Buffer range {:#x} + {:#x} lies outside what the arenas can hold; bound as null",
                  device_addr, size);
    }
    return false;
}

// Returns the buffer and offset that stand for the range, or null if the arenas cannot hold it.
// Pending image readbacks are resolved first, as they may change the guest bytes. A range
// described by an HTILE word is filled with it. Otherwise the arena is used for ranges that are
// large, written, requested from the arena, or newer on the GPU than in guest memory; the
// remaining small reads are copied into the stream ring.
std::pair<const Buffer*, u64> BufferCache::ObtainBuffer(VAddr device_addr, u32 size,
                                                        bool is_written, bool is_texel_buffer,
                                                        bool arena_only) {
    if (!CheckRange(device_addr, size)) {
        return {nullptr, 0};
    }
    const u64 first_block = device_addr >> geometry.block_shift;
    // A zero size still counts as one byte, so that the last block is not before the first.
    const u64 last_block = (device_addr + std::max<u64>(size, 1) - 1) >> geometry.block_shift;
    if (texture_cache != nullptr) {
        texture_cache->ResolveReadbacks(device_addr, size, true, ReadbackSource::BufferObtain);
        if (!is_written && HtileEnabled()) {
            std::optional<u32> word;
            {
                // The lock is released at the end of this block because MaterializeHtile takes the
                // same mutex, which is not recursive. It looks the word up again, since the word
                // may have changed in between.
                SurfaceMetadata& metas = texture_cache->GetSurfaceMetadata();
                std::scoped_lock lock{metas.Mutex()};
                word = metas.HtileWordLocked(device_addr, size);
            }
            if (word) {
                const Buffer* arena = GetArena(first_block, last_block);
                EnsureResident(arena, first_block, last_block);
                if (MaterializeHtile(arena, device_addr, size)) {
                    return {arena, device_addr - arena->CpuAddr()};
                }
            }
        }
    }
    const bool stats = BufferStats::Enabled();
    if (stats) {
        BufferStats::Global().NoteCall(device_addr, size,
                                       Ps4Stats::gpu_frames.load(std::memory_order_relaxed),
                                       BufferStats::Clock::now());
    }
    // An image that starts here and holds newer content than the memory (the GPU wrote it and
    // nothing changed the memory since) is written over the range first, whatever kind of view
    // reads it or writes part of it; `arena_only` asks for the arena's own bytes.
    const ImageId newer = arena_only ? ImageId{} : NewerImage(device_addr, size);
    if (size > STREAM_THRESHOLD || is_written || arena_only || newer ||
        IsRegionGpuModified(device_addr, size)) {
        const Buffer* arena = GetArena(first_block, last_block);
        EnsureResident(arena, first_block, last_block);
        const u64 uploaded_before = stats ? Ps4Stats::buffer_upload_bytes.load() : 0;
        // The texel path is switched off when a newer image was found, because WriteImageIntoArena
        // writes it right after. That write has to follow the upload, or older guest bytes would
        // cover the image's texels.
        SynchronizeMemory(arena, device_addr, size, is_written, is_texel_buffer && !newer);
        if (newer) {
            WriteImageIntoArena(arena, device_addr, newer);
        }
        if (stats) {
            BufferStats::Global().NoteArena(device_addr, size,
                                            Ps4Stats::buffer_upload_bytes.load() - uploaded_before);
        }
        // Small written ranges get a read watch, so that a CPU read of them can be noticed: in
        // Selective mode regardless, in Relaxed mode when watch_written_buffers is set.
        if (is_written && size <= kWatchLimit) {
            if (ReadbackLog()) {
                std::scoped_lock lock{writers_mutex};
                writers[device_addr] = {size, current_dispatch};
            }
            const GpuReadbacksMode readbacks = ReadbacksMode();
            if (readbacks == GpuReadbacksMode::Selective ||
                (watch_written_buffers && readbacks == GpuReadbacksMode::Relaxed)) {
                memory_tracker->WatchReads(device_addr, size, true);
            }
        }
        if (is_written) {
            if (texture_cache != nullptr) {
                texture_cache->NoteMetaShaderWrite(device_addr, size);
            }
            std::scoped_lock lock{gpu_ranges_mutex};
            gpu_modified_ranges.Add(device_addr, size);
        }
        return {arena, device_addr - arena->CpuAddr()};
    }

    if (stats) {
        BufferStats::Global().NoteStream(device_addr, size);
    }
    const u64 alignment = instance.UniformMinAlignment();
    if (!stream_buffer->MappedData().empty() && !Ps4Toggle::Disabled(Ps4Toggle::DeferredStreamCopies)) {
        // Reserve publishes the piece before its bytes are there. That works because the bytes
        // arrive through the copy pool, which is waited for before submission, and RunGuestCopy
        // flushes them itself.
        if (const std::optional<u64> offset = stream_buffer->Reserve(size, alignment, true)) {
            Ps4Copy::Item item{
                .run = &BufferCache::RunGuestCopy,
                .context = this,
                .source = device_addr,
                .destination = reinterpret_cast<u64>(stream_buffer->MappedData().data() + *offset),
                .size = size,
                .extra = reinterpret_cast<u64>(static_cast<const Buffer*>(stream_buffer.get())),
            };
            if (size <= INLINE_STREAM_COPY) {
                // Cheaper than a copy-pool task (an allocation, a lock and a wake-up): at once.
                RunGuestCopy(&item);
            } else {
                SmallGuestCopy(item);
            }
            return {stream_buffer.get(), *offset};
        }
    }
    // Path without the copy pool: the bytes must be in place before Commit, which flushes the
    // piece on memory that is not coherent.
    const auto [mapped, offset] = stream_buffer->Map(size, alignment, true);
    memory->CopySparseMemory(device_addr, mapped, size);
    stream_buffer->Commit();
    return {stream_buffer.get(), offset};
}

// Supplies the source bytes for filling an image. If the GPU has changed the range, the arena's
// own bytes are taken, and `arena_only` keeps an image from being written over them first.
// Otherwise the guest bytes go to staging memory, with no need to make arena blocks resident.
std::pair<const Buffer*, u64> BufferCache::ObtainBufferForImage(VAddr device_addr, u32 size) {
    if (texture_cache != nullptr) {
        texture_cache->ResolveReadbacks(device_addr, size, true, ReadbackSource::BufferForImage);
    }
    if (IsRegionGpuModified(device_addr, size)) {
        return ObtainBuffer(device_addr, size, false, false, true);
    }
    const Vulkan::StagingBufferRef staging = staging_pool.Request(
        size, MemoryType::HostUncached, instance.StorageMinAlignment(), false);
    if (Ps4Toggle::Disabled(Ps4Toggle::DeferredUploads)) {
        memory->CopySparseMemory(device_addr, staging.mapped, size);
        staging.buffer->Flush(staging.offset, size);
        return {staging.buffer, staging.offset};
    }
    const auto item_of = [&](u64 chunk_offset, u64 chunk_size) {
        return Ps4Copy::Item{
            .run = &BufferCache::RunGuestCopy,
            .context = this,
            .source = device_addr + chunk_offset,
            .destination = reinterpret_cast<u64>(staging.mapped + chunk_offset),
            .size = chunk_size,
            .extra = reinterpret_cast<u64>(static_cast<const Buffer*>(staging.buffer)),
        };
    };
    if (size < kUploadJobSize) {
        SmallGuestCopy(item_of(0, size));
    } else {
        // Splits the copy into 1 MiB jobs: 2.5 MiB becomes jobs of 1, 1 and 0.5 MiB. The item is
        // captured by value, since the loop variable is gone by the time a job may run.
        for (u64 chunk = 0; chunk < size; chunk += kUploadJobSize) {
            Ps4Copy::Item item = item_of(chunk, std::min<u64>(kUploadJobSize, size - chunk));
            Ps4Copy::Async([item]() mutable { RunGuestCopy(&item); });
        }
    }
    return {staging.buffer, staging.offset};
}

// Turns a changed run of guest memory into copy pieces. Until UploadCopies converts them,
// srcOffset is the position in the packed upload and dstOffset is the guest address. Where a
// readback is pending, guest memory still lacks the GPU's bytes, and uploading it whole would
// overwrite newer data in the arena. There, just the bytes that differ from the snapshot are
// taken, as these were written by the CPU.
void BufferCache::CollectRun(VAddr base, u64 length,
                             boost::container::small_vector<vk::BufferCopy, 4>& copies,
                             size_t& total) {
    const auto add_piece = [&](VAddr address, u64 piece_length) {
        if (piece_length == 0) {
            return;
        }
        copies.push_back(vk::BufferCopy{.srcOffset = total, .dstOffset = address, .size = piece_length});
        total += piece_length;
    };
    if (!has_pending_readbacks.load(std::memory_order_acquire)) {
        add_piece(base, length);
        return;
    }
    std::scoped_lock lock{deferred_mutex};
    const VAddr end = base + length;
    // Parts of the run outside pending readbacks need no comparison and are uploaded whole.
    pending_readbacks.ForEachNotInRange(base, length,
                                        [&](VAddr start, VAddr stop) { add_piece(start, stop - start); });
    // Newest batch first: where batches overlap, the newest snapshot is what the CPU started from.
    RangeSet handled;
    std::vector<u8> current;
    for (auto batch = deferred_readbacks.rbegin(); batch != deferred_readbacks.rend(); ++batch) {
        for (const DeferredItem& item : batch->items) {
            const VAddr lo = std::max(base, item.addr);
            const VAddr hi = std::min(end, item.addr + item.size);
            if (lo >= hi) {
                continue;
            }
            handled.ForEachNotInRange(lo, hi - lo, [&](VAddr start, VAddr stop) {
                const u64 part = stop - start;
                current.resize(part);
                memory->CopySparseMemory(start, current.data(), part);
                // Steps to the part's first byte: the item's place in the batch snapshot plus the
                // distance of the part from the item's start.
                const u8* snapshot =
                    batch->snapshot.data() + item.snapshot_offset + (start - item.addr);
                u64 i = 0;
                // Groups neighbouring changed bytes into one piece. With snapshot AA BB CC DD and
                // memory AA 11 22 DD, a single piece of 2 bytes at start + 1 results.
                while (i < part) {
                    if (current[i] == snapshot[i]) {
                        ++i;
                        continue;
                    }
                    const u64 first = i;
                    while (i < part && current[i] != snapshot[i]) {
                        ++i;
                    }
                    add_piece(start + first, i - first);
                }
            });
        }
        for (const DeferredItem& item : batch->items) {
            // Hides these addresses from older batches. If this item covers 0x100 to 0x1ff and an
            // older one 0x180 to 0x27f, the older snapshot is compared just for 0x200 to 0x27f.
            handled.Add(item.addr, item.size);
        }
    }
}

// Brings the arena up to date with guest memory. The tracker reports the changed runs to the first
// callback; the second then reserves staging space for all of them together. For texel buffers
// that are read, image or HTILE content may follow on top. The result is true only if such content
// was written, not for a plain upload.
bool BufferCache::SynchronizeMemory(const Buffer* arena, VAddr device_addr, u32 size,
                                    bool is_written, bool is_texel_buffer) {
    boost::container::small_vector<vk::BufferCopy, 4> copies;
    size_t total_size_bytes = 0;
    const Buffer* staging = nullptr;
    if (size != 0) {
        memory_tracker->ForEachUploadRange(
            device_addr, size, is_written,
            [&](VAddr base, u64 length) { CollectRun(base, length, copies, total_size_bytes); },
            [&] { staging = UploadCopies(arena, {copies.data(), copies.size()}, total_size_bytes); });
    }
    // UploadCopies has rewritten the pieces in place through the span, so they now hold offsets
    // into the two buffers. A null staging buffer means that nothing had changed.
    if (staging != nullptr) {
        runtime.CopyBuffer(*staging, *arena, {copies.data(), copies.size()});
    }
    if (is_texel_buffer && !is_written) {
        return SynchronizeMemoryFromImage(arena, device_addr, size);
    }
    return false;
}

// Reserves one staging piece for all copies, has the guest bytes put there and converts the copies
// to buffer offsets. Large deferred uploads run as grouped jobs, small ones as queued items, and
// with deferral switched off the bytes are copied before the return. Returns null when there is
// nothing to copy.
const Buffer* BufferCache::UploadCopies(const Buffer* arena, std::span<vk::BufferCopy> copies,
                                        size_t total_size_bytes) {
    if (copies.empty()) {
        return nullptr;
    }
    if (texture_cache != nullptr) {
        // Runs while dstOffset is still a guest address, and before any bytes are read, so that
        // resolved readbacks are part of the upload.
        for (const vk::BufferCopy& copy : copies) {
            texture_cache->ResolveReadbacks(copy.dstOffset, copy.size, true,
                                            ReadbackSource::BufferUpload);
        }
    }
    Ps4Stats::buffer_upload_bytes.fetch_add(total_size_bytes, std::memory_order_relaxed);
    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(total_size_bytes, MemoryType::HostUncached, 0, false);
    // Makes both offsets relative to their buffers. With staging offset 0x400, a piece at 0x10 for
    // the address 0x2000 past the arena's start becomes source 0x410 and destination 0x2000. It
    // must run once per piece, after the guest address and the packed position have been used.
    const auto convert = [&](vk::BufferCopy& copy) {
        copy.srcOffset += staging.offset;
        copy.dstOffset -= arena->CpuAddr();
    };
    const bool deferred = !Ps4Toggle::Disabled(Ps4Toggle::DeferredUploads);
    if (deferred && total_size_bytes >= kUploadJobSize) {
        const Buffer* buffer = staging.buffer;
        const u64 staging_offset = staging.offset;
        const u64 staging_size = total_size_bytes;
        auto group = std::make_shared<HostCopies>();
        u64 group_bytes = 0;
        const auto start_group = [&] {
            // The job shares ownership of its group, and a new list is made right after, so that
            // later pieces do not change a list a job is reading. Each job flushes the whole
            // staging piece after its own copies, which covers the bytes it wrote.
            Ps4Copy::Async([this, group, buffer, staging_offset, staging_size] {
                for (const HostCopy& piece : *group) {
                    memory->CopySparseMemory(piece.source, piece.destination, piece.size);
                }
                buffer->Flush(staging_offset, staging_size);
            });
            group = std::make_shared<HostCopies>();
            group_bytes = 0;
        };
        for (vk::BufferCopy& copy : copies) {
            group->push_back(HostCopy{copy.dstOffset, staging.mapped + copy.srcOffset, copy.size});
            group_bytes += copy.size;
            convert(copy);
            // Pieces are not split, so a group may exceed 1 MiB: pieces of 600, 600 and 100 KiB
            // give one job of 1200 KiB and a last one of 100 KiB.
            if (group_bytes >= kUploadJobSize) {
                start_group();
            }
        }
        if (!group->empty()) {
            start_group();
        }
        return staging.buffer;
    }
    if (!deferred) {
        const auto copy_piece = [&](size_t index) {
            const vk::BufferCopy& copy = copies[index];
            memory->CopySparseMemory(copy.dstOffset, staging.mapped + copy.srcOffset, copy.size);
        };
        if (total_size_bytes < kParallelUploadSize || copies.size() == 1) {
            for (size_t i = 0; i < copies.size(); ++i) {
                copy_piece(i);
            }
        } else {
            Ps4Copy::ParallelFor(copies.size(), copy_piece);
        }
        // Converted in a separate pass, because copy_piece needs the unconverted offsets of all
        // pieces until the copying is done.
        for (vk::BufferCopy& copy : copies) {
            convert(copy);
        }
        staging.buffer->Flush(staging.offset, total_size_bytes);
        return staging.buffer;
    }
    for (vk::BufferCopy& copy : copies) {
        SmallGuestCopy(Ps4Copy::Item{
            .run = &BufferCache::RunGuestCopy,
            .context = this,
            .source = copy.dstOffset,
            .destination = reinterpret_cast<u64>(staging.mapped + copy.srcOffset),
            .size = copy.size,
            .extra = reinterpret_cast<u64>(static_cast<const Buffer*>(staging.buffer)),
        });
        convert(copy);
    }
    return staging.buffer;
}

// Body of a deferred copy, possibly run by a pool thread. It copies the guest bytes and then
// flushes them; Flush expects an offset from the start of the buffer's mapping, which is recovered
// from the destination pointer.
void BufferCache::RunGuestCopy(Ps4Copy::Item* item) {
    auto* cache = static_cast<BufferCache*>(item->context);
    const auto* buffer = reinterpret_cast<const Buffer*>(item->extra);
    u8* destination = reinterpret_cast<u8*>(item->destination);
    cache->memory->CopySparseMemory(item->source, destination, item->size);
    buffer->Flush(static_cast<u64>(destination - buffer->MappedData().data()), item->size);
}

void BufferCache::SmallGuestCopy(const Ps4Copy::Item& item) {
    // Commands are recorded on the calling thread: the copy pool takes the item, and the
    // scheduler waits for the pool before every submission.
    Ps4Copy::QueueCopy(item);
}

// Replaces guest bytes in the arena with content that so far exists elsewhere: first an HTILE
// fill, then a newer image that starts at the address. If the fill does not apply, the image is
// still tried. Returns whether something was written.
bool BufferCache::SynchronizeMemoryFromImage(const Buffer* arena, VAddr device_addr, u32 size) {
    if (texture_cache == nullptr) {
        return false;
    }
    // Find takes the metadata lock itself (the lock is not recursive).
    const std::optional<SurfaceMetadata::Entry> entry =
        texture_cache->GetSurfaceMetadata().Find(device_addr);
    if (entry) {
        if (entry->type == SurfaceMetadata::Type::HTile) {
            if (MaterializeHtile(arena, device_addr, size)) {
                return true;
            }
        } else {
            LOG_WARNING(Render_Vulkan, "Unhandled metadata type {}",
                        entry->type == SurfaceMetadata::Type::CMask ? "CMask" : "FMask");
        }
    }
    const ImageId image_id = NewerImage(device_addr, size);
    return image_id && WriteImageIntoArena(arena, device_addr, image_id);
}

// Looks for an image that starts at the range and is newer than memory, and remembers ranges where
// no image starts. Such a miss holds as long as the registry generation is unchanged. A slot keeps
// one range, so another range with the same slot replaces it and costs just a new search.
ImageId BufferCache::NewerImage(VAddr device_addr, u32 size) {
    if (texture_cache == nullptr) {
        return {};
    }
    const u64 generation = texture_cache->RegistryGeneration();
    ImageMiss& miss = image_miss_cache[ImageMissSlot(device_addr, size)];
    if (miss.address == device_addr && miss.size == size && miss.generation == generation &&
        !Ps4Toggle::Disabled(Ps4Toggle::TextureBindingMemo)) {
        return {};
    }
    bool any_image = false;
    const ImageId image_id = texture_cache->FindImageFromRange(device_addr, size, true, &any_image);
    // Only a range where no image starts is remembered: an image that is there but not newer
    // than the memory becomes newer when the GPU writes it, which changes no registration.
    if (!any_image) {
        miss = ImageMiss{device_addr, size, generation};
    }
    return image_id;
}

// Writes the levels of an image into the arena in the guest's layout. Returns false, leaving the
// uploaded guest bytes in place, if the image starts at another address or if not even its first
// level fits in the arena.
bool BufferCache::WriteImageIntoArena(const Buffer* arena, VAddr device_addr, ImageId image_id) {
    runtime.BeforeImageAccess();
    Image& image = texture_cache->GetImage(image_id);
    texture_cache->TouchImage(image);
    if (image.info.guest_address != device_addr) {
        // Guest data: the texel buffer's bytes come from guest memory.
        std::scoped_lock lock{refused_mutex};
        if (std::find(refused_logged.begin(), refused_logged.end(), device_addr) ==
            refused_logged.end()) {
            refused_logged.push_back(device_addr);
            LOG_WARNING(Render_Vulkan, "Texel buffer {:#x} starts inside the image at {:#x}",
                        device_addr, image.info.guest_address);
        }
        return false;
    }
    boost::container::small_vector<vk::BufferImageCopy, 8> copies;
    const u64 arena_end = arena->CpuAddr() + arena->SizeBytes();
    const ImageInfo& info = image.info;
    for (u32 mip = 0; mip < info.resources.levels; ++mip) {
        const auto& level = info.mips_layout[mip];
        // Stops at the first level that would pass the arena's end, so that no copy writes outside
        // the buffer; the levels before it are still written.
        if (device_addr + level.offset + level.size > arena_end) {
            break;
        }
        copies.push_back(vk::BufferImageCopy{
            .bufferOffset = level.offset,
            .bufferRowLength = level.pitch,
            .bufferImageHeight = level.height,
            .imageSubresource =
                {
                    .aspectMask = image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil,
                    .mipLevel = mip,
                    .baseArrayLayer = 0,
                    .layerCount = info.resources.layers,
                },
            .imageOffset = {0, 0, 0},
            .imageExtent = {std::max(1u, info.size.width >> mip),
                            std::max(1u, info.size.height >> mip),
                            std::max(1u, info.size.depth >> mip)},
        });
    }
    if (copies.empty()) {
        return false;
    }
    texture_cache->GetTileManager().TileImage(image, {copies.data(), copies.size()}, arena, device_addr - arena->CpuAddr());
    return true;
}

// Fills the range with its HTILE word and records it as modified by the GPU. The metadata lock is
// held to the end, so the word cannot change between lookup and fill. Returns false when HTILE is
// off or the range has no word; the caller then goes on with other sources.
bool BufferCache::MaterializeHtile(const Buffer* arena, VAddr device_addr, u32 size) {
    if (!HtileEnabled() || texture_cache == nullptr) {
        return false;
    }
    SurfaceMetadata& metas = texture_cache->GetSurfaceMetadata();
    std::scoped_lock lock{metas.Mutex()};
    const std::optional<u32> word = metas.HtileWordLocked(device_addr, size);
    if (!word) {
        return false;
    }
    // Passing is_written marks the range as written by the GPU in the tracker, and uploads
    // recorded here precede the fill, so the fill wins. The texel flag must be false: that path
    // would come back to SynchronizeMemoryFromImage, whose metadata lookup takes the mutex already
    // held here.
    SynchronizeMemory(arena, device_addr, size, true, false);
    runtime.FillBuffer(*arena, device_addr - arena->CpuAddr(), size, *word);
    if (size <= kHtileWatchLimit && ReadbacksMode() == GpuReadbacksMode::Selective) {
        memory_tracker->WatchReads(device_addr, size, true);
    }
    {
        std::scoped_lock ranges_lock{gpu_ranges_mutex};
        gpu_modified_ranges.Add(device_addr, size);
    }
    static std::atomic<u32> logged{0};
    if (logged.fetch_add(1, std::memory_order_relaxed) < 8) {
        LOG_INFO(Render_Vulkan, "Materialized HTILE address={:#x} bytes={} word={:#x}", device_addr,
                 size, *word);
    }
    return true;
}

void BufferCache::SynchronizeDmaBuffers() {
    // SynchronizeMemory takes 32-bit sizes and one arena: backings merge across arena pages and
    // may pass 4 GiB, so each is split at arena pages and below 4 GiB.
    constexpr u64 kMaxPiece = u64{1} << 31;
    for (const Backing& backing : resident_ranges) {
        VAddr address = backing.start << geometry.block_shift;
        const VAddr end = backing.end << geometry.block_shift;
        while (address < end) {
            const VAddr page_end = ((address >> geometry.arena_page_bits) + 1) << geometry.arena_page_bits;
            // The piece ends at the backing's end, at the page border or after 2 GiB, whichever
            // comes first. With 1 GiB pages, a backing from 0.5 to 2.25 GiB is handled as 0.5, 1
            // and 0.25 GiB.
            const u64 length = std::min({end, page_end, address + kMaxPiece}) - address;
            SynchronizeMemory(address_space[address >> geometry.arena_page_bits], address,
                              static_cast<u32>(length), false, false);
            address += length;
        }
    }
}

Buffer* BufferCache::GetFaultBuffer() {
    return fault_manager->GetFaultBuffer();
}

void BufferCache::ProcessFaultBuffer() {
    fault_manager->ProcessFaultBuffer();
}

void BufferCache::ObtainFaultedRanges() {
    fault_manager->ObtainFaultedRanges();
}

// Records a range that SynchronizedPage will report from then on. Does nothing when the setting is
// off or when the address or size is 0.
void BufferCache::KeepPageSynchronized(VAddr device_addr, u64 size, u64 pgm_hash) {
    if (Ps4Settings::Get().sun_sync.load(std::memory_order_relaxed) == 0 || device_addr == 0 ||
        size == 0) {
        return;
    }
    // Ranges the arenas cannot hold are never bound (their lookup gives null): nothing to copy.
    if (device_addr + size < device_addr || device_addr + size > kAddressSpaceSize) {
        return;
    }
    static u32 logged = 0;
    std::scoped_lock lock{synchronized_mutex};
    // Tested before the range is added, since afterwards it would intersect itself and no range
    // would count as new for the log.
    const bool known = synchronized_ranges.Intersects(device_addr, size);
    synchronized_ranges.Add(device_addr, size);
    if (!known && logged < 32) {
        ++logged;
        std::printf("Readback sync: %#llx size %llu (shader %016llx)\n",
                    static_cast<unsigned long long>(device_addr), static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(pgm_hash));
        std::fflush(stdout);
    }
}

// Tells whether a CPU write touches a 4 KiB page that holds part of a recorded range. The write is
// widened to whole pages: 0x20 bytes at 0x1ff0 are tested as 0x1000 to 0x3000. The first 16 hits
// are printed.
bool BufferCache::SynchronizedPage(VAddr addr, u64 size) {
    static std::atomic<u64> hits{0};
    bool hit;
    {
        std::scoped_lock lock{synchronized_mutex};
        const VAddr start = addr & ~VAddr{4095};
        const VAddr end = (addr + size + 4095) & ~VAddr{4095};
        hit = synchronized_ranges.Intersects(start, end - start);
    }
    if (hit && hits.fetch_add(1, std::memory_order_relaxed) < 16) {
        std::printf("Readback sync: CPU write at %#llx, not deferred\n",
                    static_cast<unsigned long long>(addr));
        std::fflush(stdout);
    }
    return hit;
}

} // namespace VideoCore
