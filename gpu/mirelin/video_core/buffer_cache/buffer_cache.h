// The GPU-side copy of guest memory: large arena buffers that together cover the 40-bit guest
// address space, made resident block by block where the guest uses memory, a device-address page
// table of the resident blocks, the GDS buffer and the stream buffer for small read-only ranges.
//
// Arenas are sparse buffers where the device has sparse residency and a sparse queue. Elsewhere a
// host mirror stands in: one 2^40-byte reservation of host memory whose ranges are imported as the
// arenas' device memory; residency then only writes page-table entries.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <span>
#include <utility>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/interval_list.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/range_set.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace Ps4Copy {
struct Item;
}

namespace AmdGpu {
class Liverpool;
}

namespace Core {
class MemoryManager;
}

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
class StagingBufferPool;
struct SubmitInfo;
} // namespace Vulkan

namespace VideoCore {

class FaultManager;
class PageManager;
class TextureCache;

// How arenas get their memory.
enum class ArenaMode {
    Sparse,     // sparse buffers; device memory bound block by block
    HostMirror, // buffers over imported ranges of one host reservation
};

// The arena page and the sparse block, fixed at construction.
struct ArenaGeometry {
    u64 arena_page_bits;
    u64 arena_page_size;
    u64 num_arena_pages;
    u32 block_size;
    u32 block_shift;
    u32 blocks_per_arena_page;
    u32 blocks_per_arena_page_shift;
    // The largest arena a merge may make: the buffer limit, and for imports the memory heap.
    u64 max_arena_size;
    // The page is below 4 GiB because of the limits.
    bool page_lowered;
};

// Chooses the arena page (from 4 GiB down to 1 GiB, until two pages fit the limit) and the block
// (the alignment, at least 16 KiB). arena_limit is the buffer limit, lowered to the import heap in
// host-mirror mode. 0 as the returned block size means the alignment gives no power of two.
ArenaGeometry ComputeArenaGeometry(u64 arena_limit, u64 block_alignment);

// Blocks [start, end) backed by `memory` from byte `offset` on (null memory: the host mirror,
// where `offset` is the mirror offset).
struct Backing {
    u64 start;
    u64 end;
    vk::DeviceMemory memory;
    u64 offset;
    u32 block_shift;

    bool CanMergeWith(const Backing& next) const {
        return end == next.start && memory == next.memory &&
               next.offset == offset + ((end - start) << block_shift);
    }
    Backing SubRange(u64 sub_start, u64 sub_end) const {
        return {sub_start, sub_end, memory, offset + ((sub_start - start) << block_shift),
                block_shift};
    }
};

// One range of a deferred readback: `size` bytes at `addr`, found at `staging_offset` of the
// staging copy and at `snapshot_offset` of the batch's snapshot.
struct DeferredItem {
    VAddr addr;
    u64 size;
    u64 staging_offset;
    u64 snapshot_offset;
};

// A readback whose GPU bytes are on their way to staging: `snapshot` holds the guest bytes of all
// items at the time the batch was made, back to back.
struct DeferredBatch {
    u64 tick = 0;
    Vulkan::StagingBufferRef staging{};
    std::vector<DeferredItem> items;
    std::vector<u8> snapshot;
};

// One range of a staging-synchronized copy: `size` bytes of `addr` at `staging_offset`.
struct SunItem {
    VAddr addr;
    u64 size;
    u64 staging_offset;
};

// A copy of every staging-synchronized range, made at the GPU tick `tick`.
struct SunBatch {
    Vulkan::StagingBufferRef staging{};
    std::vector<SunItem> items;
    u64 tick = 0;
};

// The write-fault window in bytes a VARDENNE_FAULT_WINDOW value (KiB) gives: unset 256 KiB,
// above 1024 1 MiB, otherwise the value (at least 4) raised to a power of two. A window of
// 4 KiB or less is off.
u64 ParseFaultWindow(const char* value);

namespace Detail {
// Called by a readback merge between comparing the guest bytes of a range and writing the GPU's
// bytes over the unchanged ones (tests; nullptr removes it).
using MergeHook = void (*)(void* context, VAddr address, u64 size);
void SetMergeHook(MergeHook hook, void* context);
} // namespace Detail

using SparseBinds = boost::container::small_vector<vk::SparseMemoryBind, 32>;

// The binds that give the arena over blocks [base_block, end_block) the device memory of every
// resident backing inside that span.
void AppendResidentBinds(const IntervalList<Backing>& resident, u64 base_block, u64 end_block,
                         u32 block_shift, SparseBinds& binds);

class BufferCache {
public:
    static constexpr u64 ADDRESS_SPACE_BITS = 40;
    static constexpr u64 MAX_ARENA_PAGE_BITS = 32;
    static constexpr u64 MIN_ARENA_PAGE_BITS = 30;
    static constexpr u64 MAX_ARENA_PAGES = u64{1} << (ADDRESS_SPACE_BITS - MIN_ARENA_PAGE_BITS);
    static constexpr u64 MIN_BLOCK_SIZE = 16384;
    static constexpr u64 STREAM_THRESHOLD = 16384;
    // Stream reads up to this size are copied on the calling thread, larger ones by the copy
    // pool.
    static constexpr u64 INLINE_STREAM_COPY = 512;
    static constexpr u64 STREAM_BUFFER_SIZE = 128ull << 20;
    static constexpr u64 GDS_BUFFER_SIZE = 64ull << 10;
    // The block of the host mirror: 2^24 page-table entries (128 MiB).
    static constexpr u32 MIRROR_BLOCK_SIZE = 64u << 10;

    struct ArenaBinds {
        const Buffer* arena;
        SparseBinds binds;
    };

    BufferCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                Vulkan::Runtime& runtime, AmdGpu::Liverpool* liverpool,
                TextureCache* texture_cache, PageManager& page_manager);
    ~BufferCache();

    BufferCache(const BufferCache&) = delete;
    BufferCache& operator=(const BufferCache&) = delete;

    const Buffer* GetGdsBuffer() const {
        return gds_buffer.get();
    }
    // The device-address page table, cleared on the GPU the first time it is used (recording
    // thread): a run whose shaders never read it pays nothing for its size.
    Buffer* GetBdaPageTableBuffer() {
        ClearBdaPageTable();
        return bda_pagetable_buffer.get();
    }
    // The bit array in which shaders report blocks they needed while the blocks had no memory.
    Buffer* GetFaultBuffer();
    FaultManager& GetFaultManager() {
        return *fault_manager;
    }
    StreamBuffer& GetStreamBuffer() {
        return *stream_buffer;
    }
    u32 GetSparsePageShift() const {
        return geometry.block_shift;
    }

    bool IsRegionCpuModified(VAddr addr, size_t size) {
        return memory_tracker->IsRegionCpuModified(addr, size);
    }
    // Some page of the range is GPU-modified, or a deferred readback of it is still pending.
    bool IsRegionGpuModified(VAddr addr, size_t size);

    // The buffer and offset holding [device_addr, device_addr + size) for a draw or dispatch: an
    // arena range brought up to date with guest memory, or for small read-only ranges a copy in
    // the stream buffer. A range the arenas cannot hold (wrapping, past 2^40, over more than two
    // arena pages) gives (nullptr, 0) and an error line once per address. `arena_only` keeps
    // small ranges out of the stream buffer (blocks that must become resident).
    std::pair<const Buffer*, u64> ObtainBuffer(VAddr device_addr, u32 size, bool is_written,
                                               bool is_texel_buffer, bool arena_only = false);
    // The source of a texture upload: the arena when the GPU holds the newest bytes, otherwise a
    // staging copy of guest memory.
    std::pair<const Buffer*, u64> ObtainBufferForImage(VAddr device_addr, u32 size);

    // Brings the arena bytes of the range up to date with what the CPU wrote; a written range
    // becomes GPU-modified. True when image or HTILE contents were written into the arena.
    bool SynchronizeMemory(const Buffer* arena, VAddr device_addr, u32 size, bool is_written,
                           bool is_texel_buffer);
    // Fills one staging allocation with the guest bytes of the pieces (srcOffset: position in
    // staging, dstOffset: guest address) and converts them into copies staging -> arena; null
    // when there is nothing to copy.
    const Buffer* UploadCopies(const Buffer* arena, std::span<vk::BufferCopy> copies,
                               size_t total_size_bytes);
    // Performs one guest-to-host copy item and flushes the written part of its buffer.
    static void RunGuestCopy(Ps4Copy::Item* item);
    // Schedules a small copy item; it completes before the next submission.
    void SmallGuestCopy(const Ps4Copy::Item& item);
    // A texel buffer over an image gets the image's levels tiled into the arena.
    bool SynchronizeMemoryFromImage(const Buffer* arena, VAddr device_addr, u32 size);
    // The image that starts at device_addr and holds newer content than guest memory (written
    // by the GPU, clean since), or the null id; ranges where no image starts are remembered
    // until the texture cache's registry changes.
    Common::SlotId NewerImage(VAddr device_addr, u32 size);
    // Writes the image's levels over the arena range at device_addr in the guest's layout.
    bool WriteImageIntoArena(const Buffer* arena, VAddr device_addr, Common::SlotId image_id);
    // An HTILE range known to hold one word is filled with it (when VARDENNE_HTILE is on).
    bool MaterializeHtile(const Buffer* arena, VAddr device_addr, u32 size);
    // Brings every resident block up to date.
    void SynchronizeDmaBuffers();
    // End of a submission in which shaders used raw guest addresses: the blocks they reported
    // become resident (those of earlier passes now, those of this pass at a later call; command
    // processor's thread, draw pipe drained).
    void ProcessFaultBuffer();
    // Obtains the blocks that finished fault passes reported (command processor's thread).
    void ObtainFaultedRanges();
    // Registers a range whose GPU results the CPU receives through staging copies.
    void KeepPageSynchronized(VAddr device_addr, u64 size, u64 pgm_hash);
    // The pages of the range meet a registered synchronized range.
    bool SynchronizedPage(VAddr addr, u64 size);

    void WatchWrittenBuffers(bool enable) {
        watch_written_buffers = enable;
    }
    void SetCurrentDispatch(u64 program_hash) {
        current_dispatch = program_hash;
    }

    // The CPU wrote [device_addr, device_addr + size) (a write fault, or the runtime changed
    // guest memory): GPU data under it is read back first (how, by the readbacks mode), then the
    // range is CPU-modified. assume_locks: the caller is a GPU-side thread.
    void InvalidateMemory(VAddr device_addr, u64 size, bool assume_locks);
    // After a write fault: the clean pages of the fault window without GPU data become writable.
    void ExtendWriteFault(VAddr device_addr);
    // A CPU read (or, from InvalidateMemory, a write) of GPU-written memory: the GPU's bytes are
    // brought into guest memory, at once or later by the readbacks mode.
    void ReadMemory(VAddr device_addr, u64 size, bool is_write, bool assume_locks);
    // Blocking download of the bytes of the range that are on GPU-modified pages and were
    // written by recorded GPU work; pages the CPU has modified keep the CPU's bytes.
    void DownloadMemory(const Buffer* arena, VAddr device_addr, u64 size);
    // Hands the GPU bytes of the range to a deferred readback (merged into guest memory after
    // the GPU has finished); false when it would need more than MAX_DEFERRED_BYTES of staging.
    bool DeferReadback(const Buffer* arena, VAddr device_addr, u64 size);
    // Merges the deferred readbacks the GPU has finished, oldest first.
    void ApplyDeferredReadbacks();
    // Waits for the deferred readbacks over the range and merges what has finished.
    void WaitDeferredReadbacks(VAddr addr, u64 size);
    // Copies every staging-synchronized range to staging (at most four copies kept).
    void RecordSunCopies();
    // Writes the newest finished staging copy into guest memory; false when none has finished.
    bool DeliverSunCopies();

    static constexpr u64 READBACK_WINDOW = 512ull << 10;
    static constexpr u64 MAX_DEFERRED_BYTES = 4ull << 20;
    static constexpr size_t MAX_SUN_BATCHES = 4;

    // For tests.
    bool HasPendingReadbacks() const {
        return has_pending_readbacks.load(std::memory_order_acquire);
    }
    size_t SunBatchCount() {
        std::scoped_lock lock{synchronized_mutex};
        return sun_batches.size();
    }

    // Whether GPU-written ranges are recorded with their writer for the readback log
    // (VARDENNE_READBACK_LOG begins with "1", read once).
    static bool ReadbackLog();
    // The program that last wrote a logged range covering the address; 0 when none.
    u64 WriterOf(VAddr address);

    // Queues a deferred readback: its ranges count as GPU-modified until it is taken off, and
    // uploads into them take only the bytes the CPU changed since its snapshot.
    void PushDeferredReadback(DeferredBatch batch);

    // The arena that holds blocks first_block to last_block (inclusive, at most two arena pages),
    // made or merged as needed.
    const Buffer* GetArena(u64 first_block, u64 last_block);
    // Gives the missing blocks of the span memory (sparse mode: binds queued for the next
    // submission) and their page-table entries (recorded in the current command buffer).
    void EnsureResident(const Buffer* arena, u64 first_block, u64 last_block);
    // The scheduler's submit hook: submits the queued binds and makes the submission wait for them.
    void SubmitPendingArenaBinds(Vulkan::SubmitInfo& info);

    ArenaMode Mode() const {
        return mode;
    }
    const ArenaGeometry& Geometry() const {
        return geometry;
    }
    const IntervalList<Backing>& ResidentRanges() const {
        return resident_ranges;
    }
    const std::vector<ArenaBinds>& PendingBinds() const {
        return pending_binds;
    }
    MemoryTracker& Tracker() {
        return *memory_tracker;
    }

    struct ImageMiss {
        VAddr address;
        u32 size;
        u64 generation;
    };
    static constexpr size_t IMAGE_MISS_SLOTS = 256;
    static size_t ImageMissSlot(VAddr address, u32 size) {
        return (static_cast<u32>(address >> 6) ^ (size * 177u)) % IMAGE_MISS_SLOTS;
    }

private:
    // The blocking readback, on a GPU-side thread.
    void BlockingReadback(VAddr device_addr, u64 size, bool is_write);
    // The relaxed read's download request, on a GPU-side thread: the GPU's bytes replace the
    // guest bytes that still equal `snapshot` once the GPU has copied them.
    void RequestRelaxedDownload(VAddr device_addr, u64 size, std::vector<u8> snapshot);
    // Writes `size` bytes to guest memory, leaving out the pages the CPU has modified.
    void WriteGuestOutsideCpuPages(VAddr address, const u8* data, u64 size);
    // Drops the staging copies older than a finished one; synchronized_mutex held.
    void DropSupersededSunBatches();
    // Whether the range meets a staging-synchronized range (no counting, no output).
    bool IsSynchronized(VAddr address, u64 size);

    // Adds the pieces of the run [base, base + length) to the upload list: all of it, or near
    // pending readbacks only the bytes the CPU changed since their snapshots.
    void CollectRun(VAddr base, u64 length,
                    boost::container::small_vector<vk::BufferCopy, 4>& copies, size_t& total);
    // Whether the range can live in the arenas; logs a refused address once.
    bool CheckRange(VAddr device_addr, u64 size);
    ArenaBinds& BindsForArena(const Buffer* arena);
    const Buffer* CreateArena(VAddr cpu_addr, u64 size);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    Vulkan::StagingBufferPool& staging_pool;
    AmdGpu::Liverpool* liverpool;
    Core::MemoryManager* memory;
    PageManager& page_manager;
    TextureCache* texture_cache;
    std::unique_ptr<MemoryTracker> memory_tracker;
    std::unique_ptr<StreamBuffer> stream_buffer;
    std::unique_ptr<Buffer> gds_buffer;

    std::mutex gpu_ranges_mutex;
    RangeSet gpu_modified_ranges;
    std::mutex synchronized_mutex;
    RangeSet synchronized_ranges;
    std::deque<SunBatch> sun_batches;
    std::mutex deferred_mutex;
    std::deque<DeferredBatch> deferred_readbacks;
    RangeSet pending_readbacks;
    std::atomic<bool> has_pending_readbacks{false};
    bool deferred_readbacks_enabled = true;
    std::array<ImageMiss, IMAGE_MISS_SLOTS> image_miss_cache;
    std::mutex refused_mutex;
    std::vector<VAddr> refused_logged;
    std::mutex writers_mutex;
    // Guest address -> (size, program hash) of GPU-written ranges, for the readback log.
    std::map<VAddr, std::pair<u64, u64>> writers;
    bool watch_written_buffers = false;
    u64 current_dispatch = 0;

    ArenaMode mode;
    ArenaGeometry geometry;
    u32 arena_memory_type_index = 0;
    // The host mirror (host-mirror mode only).
    u8* mirror = nullptr;

    std::unique_ptr<FaultManager> fault_manager;
    std::unique_ptr<Buffer> bda_pagetable_buffer;
    bool bda_pagetable_cleared = false;
    void ClearBdaPageTable();
    std::array<const Buffer*, MAX_ARENA_PAGES> address_space{};
    std::deque<Buffer> arenas;
    // Two-page arenas made where a merge would pass the arena limit, by first page.
    std::map<u64, const Buffer*> two_page_arenas;
    std::vector<ArenaBinds> pending_binds;
    std::unique_ptr<Vulkan::Semaphore> memory_semaphore;
    IntervalList<Backing> resident_ranges;
    // Device memory made resident (sparse mode), freed with the cache.
    std::vector<vk::DeviceMemory> resident_memory;
};

} // namespace VideoCore
