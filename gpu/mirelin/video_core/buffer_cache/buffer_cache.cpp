#include "video_core/buffer_cache/buffer_cache.h"

#include <bit>

#include "common/assert.h"
#include "common/virtual_memory.h"
#include "shim/memory_manager.h"
#include "shim/ps4_stats.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace VideoCore {

namespace {

constexpr u64 kAddressSpaceSize = u64{1} << BufferCache::ADDRESS_SPACE_BITS;

bool IsPowerOfTwo(u64 value) {
    return value != 0 && (value & (value - 1)) == 0;
}

} // namespace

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
    block = (block + alignment - 1) / alignment * alignment;
    if (!IsPowerOfTwo(block) || block > g.arena_page_size) {
        g.block_size = 0;
        return g;
    }
    g.block_size = static_cast<u32>(block);
    g.block_shift = static_cast<u32>(std::countr_zero(block));
    g.blocks_per_arena_page = static_cast<u32>(g.arena_page_size / block);
    g.blocks_per_arena_page_shift = static_cast<u32>(g.arena_page_bits - g.block_shift);
    g.max_arena_size = std::max(g.arena_page_size, arena_limit / g.arena_page_size * g.arena_page_size);
    return g;
}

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

BufferCache::BufferCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                         TextureCache* texture_cache_, PageManager& page_manager)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_},
      staging_pool{runtime_.GetStagingPool()}, liverpool{liverpool_},
      memory{Core::MemoryManager::Instance()}, texture_cache{texture_cache_},
      memory_tracker{std::make_unique<MemoryTracker>(&page_manager)} {
    stream_buffer =
        std::make_unique<StreamBuffer>(instance, scheduler, MemoryType::Stream, STREAM_BUFFER_SIZE);
    gds_buffer = std::make_unique<Buffer>(instance, 0, GDS_BUFFER_SIZE, MemoryType::Stream,
                                          "GDS Buffer");
    memory_semaphore = std::make_unique<Vulkan::Semaphore>(instance);

    const vk::Device device = instance.GetDevice();
    const u64 max_buffer_size = instance.GetMaxBufferSize();
    if (instance.IsSparseResidencySupported()) {
        mode = ArenaMode::Sparse;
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

    const u64 total_blocks = geometry.num_arena_pages * geometry.blocks_per_arena_page;
    bda_pagetable_buffer = std::make_unique<Buffer>(instance, 0, total_blocks * sizeof(u64),
                                                    MemoryType::DeviceLocal,
                                                    "BDA Page Table Buffer");
    runtime.FillBuffer(*bda_pagetable_buffer, 0, total_blocks * sizeof(u64), 0);

    const char* defer = std::getenv("VARDENNE_DEFER_BUFFER_READBACK");
    deferred_readbacks_enabled = !(defer != nullptr && defer[0] == '0');
    if (deferred_readbacks_enabled) {
        deferred_readbacks_enabled = ReadbacksMode() == GpuReadbacksMode::Relaxed;
    }
}

BufferCache::~BufferCache() {
    {
        // Nothing recorded may still use the arenas or their memory.
        std::scoped_lock lock{Vulkan::Scheduler::SubmitMutex()};
        (void)instance.GetDevice().waitIdle();
    }
    resident_ranges.Clear();
    memory_semaphore.reset();
    pending_binds.clear();
    two_page_arenas.clear();
    arenas.clear();
    for (const vk::DeviceMemory resident : resident_memory) {
        instance.GetDevice().freeMemory(resident);
    }
    resident_memory.clear();
    bda_pagetable_buffer.reset();
    gds_buffer.reset();
    stream_buffer.reset();
    memory_tracker.reset();
    Common::ReleaseZeroedMemory(mirror, kAddressSpaceSize);
}

BufferCache::ArenaBinds& BufferCache::BindsForArena(const Buffer* arena) {
    for (ArenaBinds& entry : pending_binds) {
        if (entry.arena == arena) {
            return entry;
        }
    }
    return pending_binds.emplace_back(ArenaBinds{arena, {}});
}

const Buffer* BufferCache::CreateArena(VAddr cpu_addr, u64 size) {
    if (mode == ArenaMode::HostMirror) {
        return &arenas.emplace_back(instance, cpu_addr, size,
                                    Buffer::ImportHostMemory{mirror + cpu_addr});
    }
    return &arenas.emplace_back(instance, cpu_addr, size, MemoryType::Sparse);
}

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
        const VAddr cpu_addr = (first_block & ~((u64{1} << shift) - 1)) << geometry.block_shift;
        const u64 size = (last_page - first_page + 1) << geometry.arena_page_bits;
        const Buffer* arena = CreateArena(cpu_addr, size);
        address_space[first_page] = arena;
        address_space[last_page] = arena;
        return arena;
    }
    LOG_WARNING(Render, "Migrating arena");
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
            if (mode == ArenaMode::Sparse) {
                const u64 base_block = base >> geometry.block_shift;
                AppendResidentBinds(resident_ranges, base_block,
                                    base_block + 2 * u64{geometry.blocks_per_arena_page},
                                    geometry.block_shift, BindsForArena(it->second).binds);
            }
        }
        return it->second;
    }
    const Buffer* arena = CreateArena(first_addr, first_size + last_size);
    if (mode == ArenaMode::Sparse) {
        const u64 base_block = first_addr >> geometry.block_shift;
        const u64 end_block = (first_addr + first_size + last_size) >> geometry.block_shift;
        AppendResidentBinds(resident_ranges, base_block, end_block, geometry.block_shift,
                            BindsForArena(arena).binds);
    }
    const u64 first_slot = first_addr >> geometry.arena_page_bits;
    for (u64 i = 0; i < first_size >> geometry.arena_page_bits; ++i) {
        address_space[first_slot + i] = arena;
    }
    for (u64 i = 0; i < last_size >> geometry.arena_page_bits; ++i) {
        address_space[last_page + i] = arena;
    }
    return arena;
}

void BufferCache::EnsureResident(const Buffer* arena, u64 first_block, u64 last_block) {
    const u32 shift = geometry.block_shift;
    ASSERT_MSG(arena->IsInBounds(first_block << shift, (last_block - first_block + 1) << shift),
               "Blocks {} to {} lie outside the arena at {:#x}", first_block, last_block,
               arena->CpuAddr());
    IntervalList<Interval> bind_ranges;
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
    runtime.CopyBuffer(*staging.buffer, *bda_pagetable_buffer, copies);
}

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

} // namespace VideoCore
