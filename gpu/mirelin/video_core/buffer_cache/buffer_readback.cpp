// GPU results back into guest memory: what a CPU write or read of GPU-written memory triggers,
// by the readbacks mode (blocking downloads, deferred readbacks merged byte by byte, relaxed
// reads that return at once), and the staging copies of the synchronized ranges.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "shim/memory_manager.h"
#include "shim/ps4_settings.h"
#include "toggle/toggle.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {

namespace {

constexpr u64 kPageSize = RegionManager::PAGE_SIZE;

// The alignment has to be a power of two, since the mask clears its low bits: 65 with alignment 64
// gives (65 + 63) & ~63 = 128, while 64 stays 64 and 0 stays 0.
constexpr u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

bool TraceFaults() {
    // The environment is read on the first call and the answer kept, so setting the variable later
    // has no effect on the fault lines.
    static const bool enabled = std::getenv("VARDENNE_TRACE") != nullptr;
    return enabled;
}

void TraceFault(VAddr device_addr, bool is_write, const char* tag) {
    if (TraceFaults()) {
        std::printf("TRACE fault %#llx w=%d %s\n", static_cast<unsigned long long>(device_addr),
                    is_write ? 1 : 0, tag);
        // Flushed at once, so that the last line before a hang in a fault still reaches the
        // output.
        std::fflush(stdout);
    }
}

u64 FaultWindow() {
    // Parsed once per process; ParseFaultWindow returns a power of two, which the masking in
    // ExtendWriteFault depends on.
    static const u64 window = ParseFaultWindow(std::getenv("VARDENNE_FAULT_WINDOW"));
    return window;
}

int SunSync() {
    // Zero turns the special handling of synchronized pages off. With 1, copies are recorded and
    // delivered; any other value still takes the synchronized path in BlockingReadback, but
    // without delivering copies.
    return Ps4Settings::Get().sun_sync.load(std::memory_order_relaxed);
}

std::atomic<Detail::MergeHook> merge_hook{nullptr};
std::atomic<void*> merge_hook_context{nullptr};

// Writes the GPU's bytes over every guest byte of the range that still equals the snapshot and
// returns how many bytes differ from it (the CPU changed them). The pages carry a write watcher
// meanwhile: a CPU write between the comparison and the write waits in its fault.
u64 WriteBackUnchanged(Core::MemoryManager& memory, const PageManager& page_manager, VAddr address,
                       u64 size, const u8* gpu, const u8* snapshot) {
    if (size == 0) {
        return 0;
    }
    // The watcher has to be in place before the guest bytes are read. Set later, a CPU write could
    // land after the comparison and be overwritten by the GPU's byte.
    page_manager.UpdatePageWatchers<true, false>(address, size);
    std::vector<u8> current(size);
    memory.CopySparseMemory(address, current.data(), size);
    // The hook runs after the guest bytes were read and before any is written, the very gap the
    // watcher has to cover.
    if (const Detail::MergeHook hook = merge_hook.load(std::memory_order_acquire)) {
        hook(merge_hook_context.load(std::memory_order_acquire), address, size);
    }
    u64 differ = 0;
    u64 i = 0;
    // Equal bytes are gathered into runs, so that each run costs one write. With snapshot 1 2 3 4,
    // guest 1 9 3 4 and GPU 5 6 7 8, the guest ends as 5 9 7 8 and the result is 1.
    while (i < size) {
        if (current[i] != snapshot[i]) {
            ++differ;
            ++i;
            continue;
        }
        const u64 first = i;
        while (i < size && current[i] == snapshot[i]) {
            ++i;
        }
        memory.TryWriteBacking(reinterpret_cast<void*>(address + first), gpu + first, i - first);
    }
    // Takes back the watcher set above. The two calls must cover the same range and stay paired,
    // so an early return between them would leave the pages watched.
    page_manager.UpdatePageWatchers<false, false>(address, size);
    return differ;
}

} // namespace

void Detail::SetMergeHook(MergeHook hook, void* context) {
    // The context is stored before the hook, and WriteBackUnchanged loads them in the opposite
    // order, so a reader that sees a newly set hook also sees the context stored for it.
    merge_hook_context.store(context, std::memory_order_release);
    merge_hook.store(hook, std::memory_order_release);
}

// Turns a size in KiB into a window in bytes that is a power of two from 4 KiB to 1 MiB. No value
// gives 256 KiB, "100" rounds up to 128 KiB (131072 bytes), and text without a number, zero or a
// negative number gives 4 KiB.
u64 ParseFaultWindow(const char* value) {
    if (value == nullptr) {
        return 256ull << 10;
    }
    const long long kib = std::strtoll(value, nullptr, 10);
    // Large values leave here, before the rounding, so bit_ceil and the shift work on at most
    // 1024.
    if (kib > 1024) {
        return 1ull << 20;
    }
    const u64 clamped = static_cast<u64>(std::max<long long>(kib, 4));
    return std::bit_ceil(clamped) << 10;
}

// Pieces the GPU has not modified become CPU-modified during the walk. If any piece holds GPU
// results, the whole range goes through one ReadMemory call as a write afterwards, and that path
// does the CPU marking once the results are dealt with.
void BufferCache::InvalidateMemory(VAddr device_addr, u64 size, bool assume_locks) {
    const GpuReadbacksMode mode = ReadbacksMode();
    bool readback = false;
    memory_tracker->InvalidateRegion(device_addr, size,
                                     [&](RegionManager* region, VAddr piece, u64 length) {
                                         if (mode != GpuReadbacksMode::Disabled &&
                                             region->IsRegionModified<Type::GPU>(piece, length)) {
                                             readback = true;
                                             // Leaves the callback for this piece alone; the walk
                                             // goes on. The piece is not marked for the CPU yet,
                                             // because WriteGuestOutsideCpuPages would then skip
                                             // it and drop the GPU's bytes. With readbacks
                                             // disabled no piece gets here.
                                             return;
                                         }
                                         region->ChangeRegionState<Type::CPU, true>(piece, length);
                                     });
    if (readback) {
        ReadMemory(device_addr, size, true, assume_locks);
    }
    if (mode == GpuReadbacksMode::Relaxed || mode == GpuReadbacksMode::Selective) {
        memory_tracker->WatchReads(device_addr, size, false);
    }
}

void BufferCache::ExtendWriteFault(VAddr device_addr) {
    const u64 window = FaultWindow();
    if (window > kPageSize && !Ps4Toggle::Disabled(Ps4Toggle::FaultWindow)) {
        // The window is the aligned block around the fault, not a span starting at it: with 256
        // KiB, a fault at 0x12345678 covers 0x12340000 up to 0x12380000.
        memory_tracker->ExtendWriteFault(device_addr & ~(window - 1), window);
    }
}

// Empty ranges and those CheckRange refuses are ignored. Relaxed reads queue a download and
// return; other reads, and writes in every mode, go through BlockingReadback, run directly when
// the caller has assume_locks set or there is no liverpool, otherwise sent as a command.
void BufferCache::ReadMemory(VAddr device_addr, u64 size, bool is_write, bool assume_locks) {
    if (size == 0 || !CheckRange(device_addr, size)) {
        return;
    }
    if (!is_write && ReadbacksMode() == GpuReadbacksMode::Relaxed) {
        // The read goes on with the bytes guest memory holds now; those bytes are what the GPU's
        // may replace later, so that a CPU write in between is not lost.
        std::vector<u8> snapshot(size);
        memory->CopySparseMemory(device_addr, snapshot.data(), size);
        // Read watching is changed for whole pages, so the range is widened both ways. With 4 KiB
        // pages, 0x20 bytes at 0x1FF0 become 0x1000 up to 0x3000.
        const VAddr first_page = device_addr & ~(kPageSize - 1);
        memory_tracker->WatchReads(first_page, AlignUp(device_addr + size, kPageSize) - first_page,
                                   false);
        if (assume_locks || liverpool == nullptr) {
            RequestRelaxedDownload(device_addr, size, std::move(snapshot));
        } else {
            // This function returns without needing the result, so the command owns the snapshot
            // and copies of the arguments.
            liverpool->SendCommand<false>(
                [this, device_addr, size, snapshot = std::move(snapshot)]() mutable {
                    RequestRelaxedDownload(device_addr, size, std::move(snapshot));
                });
        }
        return;
    }
    if (assume_locks || liverpool == nullptr) {
        BlockingReadback(device_addr, size, is_write);
    } else {
        // The lambda borrows this call's arguments by reference, so this form must have finished
        // the command before it returns. The guest access also depends on the readback being done
        // by then.
        liverpool->SendCommand<true>([&] { BlockingReadback(device_addr, size, is_write); });
    }
}

void BufferCache::RequestRelaxedDownload(VAddr device_addr, u64 size, std::vector<u8> snapshot) {
    // The last block is found from the last byte, not from the end of the range, so a range that
    // ends exactly on a block boundary does not ask for the block after it.
    const Buffer* arena =
        GetArena(device_addr >> geometry.block_shift, (device_addr + size - 1) >> geometry.block_shift);
    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(size, MemoryType::HostCached, 0, true);
    const vk::BufferCopy copy{
        .srcOffset = device_addr - arena->CpuAddr(), .dstOffset = staging.offset, .size = size};
    runtime.CopyBuffer(*arena, *staging.buffer, {&copy, 1});
    // The merge runs once the copy has finished. It owns the snapshot taken at the time of the
    // read, and the staging space is given back after the merge because the merge still reads from
    // it.
    scheduler.DeferOperation([memory = memory, &pool = staging_pool, &pages = page_manager, staging,
                              device_addr, size, snapshot = std::move(snapshot)] {
        staging.Invalidate();
        WriteBackUnchanged(*memory, pages, device_addr, size, staging.mapped, snapshot.data());
        pool.FreeDeferred(staging);
    });
}

void BufferCache::BlockingReadback(VAddr device_addr, u64 size, bool is_write) {
    TraceFault(device_addr, is_write, "enter");
    const Buffer* arena =
        GetArena(device_addr >> geometry.block_shift, (device_addr + size - 1) >> geometry.block_shift);
    const VAddr arena_end = arena->CpuAddr() + arena->SizeBytes();
    // The download is widened to the aligned window around the fault, so neighbouring accesses
    // need no wait of their own, but stays inside the arena. If the window were 0x10000, a request
    // for 0x2000 bytes at 0x2F000 would cover 0x20000 up to 0x31000: the end follows the request
    // where that reaches further.
    const VAddr window_start = std::max(arena->CpuAddr(), device_addr & ~(READBACK_WINDOW - 1));
    const VAddr window_end =
        std::min(arena_end, std::max(device_addr + size, window_start + READBACK_WINDOW));
    const u64 window_size = window_end - window_start;

    const int sun_sync = SunSync();
    if (sun_sync != 0 && SynchronizedPage(device_addr, size)) {
        const bool delivered = sun_sync == 1 && DeliverSunCopies();
        TraceFault(device_addr, is_write, delivered ? "sun-delivered" : "sun-nobatch");
        if (is_write) {
            // The guest holds the newest finished staging copy (or its own bytes); the CPU's
            // write wins over what the GPU wrote there.
            {
                // The mutex is released before the tracker is called. DownloadMemory takes it
                // inside a tracker callback, so holding it around tracker calls here would reverse
                // that order.
                std::scoped_lock lock{gpu_ranges_mutex};
                gpu_modified_ranges.Subtract(device_addr, size);
            }
            memory_tracker->UnmarkRegionAsGpuModified(device_addr, size);
            memory_tracker->MarkRegionAsCpuModified(device_addr, size);
            return;
        }
        // A read goes on to the download: returning here would leave the page read-protected
        // and the read would fault for ever.
    }

    if (is_write && deferred_readbacks_enabled &&
        !Ps4Toggle::Disabled(Ps4Toggle::DeferredReadbacks)) {
        bool written_by_gpu;
        {
            std::scoped_lock lock{gpu_ranges_mutex};
            // The page may be marked for GPU bytes next to the ones being written. If the written
            // bytes themselves are not among them, the CPU can go on and the neighbours are merged
            // in later.
            written_by_gpu = gpu_modified_ranges.Intersects(device_addr, size);
        }
        // DeferReadback comes last because it changes state when it succeeds. When it returns
        // false, nothing has been taken from the ranges and the blocking path below does the work.
        if (!written_by_gpu && !IsSynchronized(device_addr, size) &&
            DeferReadback(arena, window_start, window_size)) {
            memory_tracker->MarkRegionAsCpuModified(device_addr, size);
            return;
        }
    }

    TraceFault(device_addr, is_write, "pre-wait");
    // Queued batches must land before the download. Their ranges have already left
    // gpu_modified_ranges, so DownloadMemory would not fetch them, and a batch applied afterwards
    // could put older GPU bytes over newer ones.
    WaitDeferredReadbacks(window_start, window_size);
    TraceFault(device_addr, is_write, "pre-download");
    DownloadMemory(arena, window_start, window_size);
    TraceFault(device_addr, is_write, "post-download");
    if (is_write) {
        // Marked after the download, since WriteGuestOutsideCpuPages skips pages marked for the
        // CPU and the GPU's bytes on this page would be lost.
        memory_tracker->MarkRegionAsCpuModified(device_addr, size);
    }
}

// Copies just the recorded GPU ranges inside the tracker's download runs, waits for the GPU and
// writes them to the guest. The ranges are packed at 64-byte steps: ranges of 100 and 30 bytes sit
// at offsets 0 and 128 and take 192 bytes.
void BufferCache::DownloadMemory(const Buffer* arena, VAddr device_addr, u64 size) {
    std::vector<vk::BufferCopy> copies;
    u64 total = 0;
    memory_tracker->ForEachDownloadRange(device_addr, size, [&](VAddr run, u64 length) {
        std::scoped_lock lock{gpu_ranges_mutex};
        gpu_modified_ranges.ForEachInRange(run, length, [&](VAddr start, VAddr end) {
            copies.push_back({.srcOffset = start - arena->CpuAddr(), .dstOffset = total,
                              .size = end - start});
            total += AlignUp(end - start, 64);
        });
        // Subtracted under the same lock that listed the ranges, so a range recorded by another
        // thread in between cannot be removed without being copied.
        gpu_modified_ranges.Subtract(run, length);
    });
    if (total == 0) {
        return;
    }
    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(total, MemoryType::HostCached, 0, false);
    // The offsets were counted from zero while the total size was still unknown; now they move to
    // where the request lies in the staging buffer.
    for (vk::BufferCopy& copy : copies) {
        copy.dstOffset += staging.offset;
    }
    runtime.CopyBuffer(*arena, *staging.buffer, copies);
    const bool trace = std::getenv("VARDENNE_TRACE") != nullptr;
    if (trace) {
        std::printf("TRACE dl finish copies=%zu total=%llu\n", copies.size(),
                    static_cast<unsigned long long>(total));
        std::fflush(stdout);
    }
    // Blocks until the copy just recorded has run. The mapped bytes may be read only after this
    // and the Invalidate that follows, which lets the CPU see what the GPU wrote to cached memory.
    scheduler.Finish();
    if (trace) {
        std::printf("TRACE dl finish-done\n");
        std::fflush(stdout);
    }
    staging.Invalidate();
    for (const vk::BufferCopy& copy : copies) {
        // The guest address is recovered from the source offset. The staging offset is taken off
        // again because mapped already points at the start of this request.
        WriteGuestOutsideCpuPages(arena->CpuAddr() + copy.srcOffset,
                                  staging.mapped + (copy.dstOffset - staging.offset), copy.size);
    }
    // The GPU marks come off last; removed earlier, a page could pass for up to date while it
    // still held the old bytes.
    memory_tracker->UnmarkRegionAsGpuModified(device_addr, size);
}

// Works page by page because the CPU mark is kept per page. A page marked for the CPU keeps all
// its bytes and the GPU's data for it is dropped; other pages are written. With 4 KiB pages, 0x100
// bytes at 0x1F80 split into 0x80 and 0x80.
void BufferCache::WriteGuestOutsideCpuPages(VAddr address, const u8* data, u64 size) {
    const VAddr end = address + size;
    for (VAddr at = address; at < end;) {
        const VAddr page_end = std::min(end, (at & ~(kPageSize - 1)) + kPageSize);
        const u64 length = page_end - at;
        RegionManager* region = memory_tracker->FindRegion(at);
        // Without a region there is no CPU mark to respect and no lock to take.
        if (region == nullptr) {
            memory->TryWriteBacking(reinterpret_cast<void*>(at), data + (at - address), length);
        } else {
            // Under the region lock: a CPU write to this page marks it first and then waits for
            // the lock, or finds the GPU's bytes written and writes after them.
            std::scoped_lock lock{region->lock};
            const u64 page = (at - region->GetCpuAddr()) >> RegionManager::PAGE_BITS;
            if (!region->GetRegionBits<Type::CPU>().Get(page)) {
                memory->TryWriteBacking(reinterpret_cast<void*>(at), data + (at - address), length);
            }
        }
        at = page_end;
    }
}

// Queues the window's GPU bytes for a later merge instead of waiting. True means the GPU marks are
// dealt with, also when there was nothing to copy; false means the window holds too much and
// nothing was changed, so the caller must block.
bool BufferCache::DeferReadback(const Buffer* arena, VAddr device_addr, u64 size) {
    std::vector<std::pair<VAddr, u64>> runs;
    // The runs are collected first, so the tracker walk is over before the ranges mutex is taken.
    memory_tracker->ForEachDownloadRange(
        device_addr, size, [&](VAddr run, u64 length) { runs.emplace_back(run, length); });
    std::vector<std::pair<VAddr, u64>> parts;
    u64 snapshot_size = 0;
    u64 total = 0;
    {
        std::scoped_lock lock{gpu_ranges_mutex};
        for (const auto& [run, length] : runs) {
            gpu_modified_ranges.ForEachInRange(run, length, [&](VAddr start, VAddr end) {
                parts.emplace_back(start, end - start);
                snapshot_size += end - start;
                total += AlignUp(end - start, 64);
            });
        }
        // Checked before anything is subtracted, so a refusal leaves every range recorded for the
        // blocking download.
        if (total > MAX_DEFERRED_BYTES) {
            return false;
        }
        for (const auto& [run, length] : runs) {
            gpu_modified_ranges.Subtract(run, length);
        }
    }
    if (total == 0) {
        memory_tracker->UnmarkRegionAsGpuModified(device_addr, size);
        return true;
    }
    DeferredBatch batch;
    batch.staging = staging_pool.Request(total, MemoryType::HostCached, 0, true);
    batch.snapshot.resize(snapshot_size);
    std::vector<vk::BufferCopy> copies;
    copies.reserve(parts.size());
    u64 staging_position = 0;
    u64 snapshot_position = 0;
    // Staging positions advance in 64-byte steps while the snapshot is packed tightly: parts of
    // 100 and 30 bytes lie at 0 and 128 in staging, but at 0 and 100 in the snapshot. Each item
    // therefore keeps both positions.
    for (const auto& [address, length] : parts) {
        copies.push_back({.srcOffset = address - arena->CpuAddr(),
                          .dstOffset = batch.staging.offset + staging_position,
                          .size = length});
        // Taken before the faulting CPU write goes on, so whatever the CPU changes from here shows
        // up as a difference at the merge.
        memory->CopySparseMemory(address, batch.snapshot.data() + snapshot_position, length);
        batch.items.push_back({address, length, staging_position, snapshot_position});
        staging_position += AlignUp(length, 64);
        snapshot_position += length;
    }
    runtime.CopyBuffer(*arena, *batch.staging.buffer, copies);
    // Read after the copy is recorded; the staging bytes are valid once the scheduler reports this
    // tick as free.
    batch.tick = scheduler.CurrentTick();
    PushDeferredReadback(std::move(batch));
    memory_tracker->UnmarkRegionAsGpuModified(device_addr, size);
    return true;
}

// Merges finished batches from the oldest on and stops at the first unfinished one, so batches are
// applied in the order they were queued. If the oldest is unfinished, nothing has changed and the
// rebuilding below is skipped.
void BufferCache::ApplyDeferredReadbacks() {
    // Collected under the lock and marked after it is released, so the tracker's marking does not
    // run inside deferred_mutex.
    std::vector<std::pair<VAddr, u64>> reupload;
    {
        std::scoped_lock lock{deferred_mutex};
        bool applied = false;
        while (!deferred_readbacks.empty()) {
            if (!scheduler.IsFree(deferred_readbacks.front().tick)) {
                if (!applied) {
                    return;
                }
                break;
            }
            DeferredBatch batch = std::move(deferred_readbacks.front());
            deferred_readbacks.pop_front();
            applied = true;
            if (batch.staging.buffer == nullptr) {
                continue;
            }
            batch.staging.Invalidate();
            // Covers every batch still queued, finished or not. If guest and both snapshots hold
            // 1, the older batch brings 5 and the newer 7, writing the 5 would make the newer
            // batch take it for a CPU change and drop its 7.
            RangeSet newer;
            for (const DeferredBatch& queued : deferred_readbacks) {
                for (const DeferredItem& item : queued.items) {
                    newer.Add(item.addr, item.size);
                }
            }
            for (const DeferredItem& item : batch.items) {
                u64 differ = 0;
                // Bytes a newer batch also delivers are left to it.
                newer.ForEachNotInRange(item.addr, item.size, [&](VAddr start, VAddr end) {
                    const u64 at = start - item.addr;
                    differ += WriteBackUnchanged(*memory, page_manager, start, end - start,
                                                 batch.staging.mapped + item.staging_offset + at,
                                                 batch.snapshot.data() + item.snapshot_offset + at);
                });
                if (differ != 0) {
                    std::scoped_lock ranges_lock{gpu_ranges_mutex};
                    // If the GPU has written the range again since, the arena holds newer bytes
                    // than the guest, and an upload would overwrite them.
                    if (!gpu_modified_ranges.Intersects(item.addr, item.size)) {
                        reupload.emplace_back(item.addr, item.size);
                    }
                }
            }
            staging_pool.FreeDeferred(batch.staging);
        }
        // Rebuilt from the remaining batches rather than reduced, because batches can overlap and
        // bytes of an applied one may still be awaited from another.
        pending_readbacks.Clear();
        for (const DeferredBatch& queued : deferred_readbacks) {
            for (const DeferredItem& item : queued.items) {
                pending_readbacks.Add(item.addr, item.size);
            }
        }
        has_pending_readbacks.store(!deferred_readbacks.empty(), std::memory_order_release);
    }
    // The merged bytes (the GPU's and the CPU's) reach the arena at the next upload.
    for (const auto& [address, length] : reupload) {
        memory_tracker->MarkRegionAsCpuModified(address, length);
    }
}

void BufferCache::WaitDeferredReadbacks(VAddr addr, u64 size) {
    // Lets the common case without queued batches pass without taking the mutex.
    if (!has_pending_readbacks.load(std::memory_order_acquire)) {
        return;
    }
    u64 needed = 0;
    {
        std::scoped_lock lock{deferred_mutex};
        for (const DeferredBatch& batch : deferred_readbacks) {
            for (const DeferredItem& item : batch.items) {
                // Both ranges are half-open: an item from 0x1000 up to 0x1100 does not touch a
                // request starting at 0x1100. The latest tick among the overlapping batches is
                // what must be reached.
                if (item.addr < addr + size && addr < item.addr + item.size) {
                    needed = std::max(needed, batch.tick);
                    break;
                }
            }
        }
    }
    if (needed == 0) {
        return;
    }
    if (!scheduler.IsFree(needed)) {
        // An earlier tick can simply be waited for. A batch with the current tick has its copy in
        // the commands still being recorded, so these have to be finished first.
        if (needed < scheduler.CurrentTick()) {
            scheduler.Wait(needed);
        } else {
            scheduler.Finish();
        }
    }
    ApplyDeferredReadbacks();
}

// Records GPU copies of all synchronized ranges into one staging batch for DeliverSunCopies to
// hand out later. The ranges are gathered under the lock, but the copying works on the local list
// without it.
void BufferCache::RecordSunCopies() {
    if (SunSync() != 1) {
        return;
    }
    // Registered ranges merge with their neighbours: one may reach over more arena pages than
    // one arena holds, so ranges are copied in pieces that end at arena pages.
    std::vector<std::pair<VAddr, VAddr>> ranges;
    u64 total = 0;
    {
        std::scoped_lock lock{synchronized_mutex};
        synchronized_ranges.ForEach([&](VAddr start, VAddr end) {
            // With 1 MiB arena pages, a range from 0x1FF000 up to 0x201000 becomes two pieces
            // meeting at 0x200000. A piece may thus be short, and each takes its size rounded up
            // to 16 bytes in staging.
            for (VAddr piece = start; piece < end;) {
                const VAddr page_end =
                    ((piece >> geometry.arena_page_bits) + 1) << geometry.arena_page_bits;
                const VAddr piece_end = std::min(end, page_end);
                ranges.emplace_back(piece, piece_end);
                total += AlignUp(piece_end - piece, 16);
                piece = piece_end;
            }
        });
        if (ranges.empty()) {
            return;
        }
        // Copies older than a finished one are never delivered again. Dropped here too, not
        // only after a new copy: four queued copies would otherwise stop all recording for good
        // and the CPU would be served the same old bytes from then on.
        DropSupersededSunBatches();
        if (sun_batches.size() >= MAX_SUN_BATCHES) {
            return;
        }
    }
    if (std::getenv("VARDENNE_TRACE") != nullptr) {
        std::printf("TRACE record enter total=%llu\n", static_cast<unsigned long long>(total));
        std::fflush(stdout);
    }
    SunBatch batch;
    batch.staging = staging_pool.Request(total, MemoryType::HostCached, 0, true);
    u64 position = 0;
    for (const auto& [start, end] : ranges) {
        const Buffer* arena =
            GetArena(start >> geometry.block_shift, (end - 1) >> geometry.block_shift);
        const vk::BufferCopy copy{.srcOffset = start - arena->CpuAddr(),
                                  .dstOffset = batch.staging.offset + position,
                                  .size = end - start};
        runtime.CopyBuffer(*arena, *batch.staging.buffer, {&copy, 1});
        batch.items.push_back({start, end - start, position});
        position += AlignUp(end - start, 16);
    }
    batch.tick = scheduler.CurrentTick();
    std::scoped_lock lock{synchronized_mutex};
    sun_batches.push_back(std::move(batch));
    DropSupersededSunBatches();
    while (sun_batches.size() > MAX_SUN_BATCHES) {
        // Dropped before its copy may have finished: its space is given back afterwards.
        scheduler.DeferOperation([&pool = staging_pool, staging = sun_batches.front().staging] {
            pool.FreeDeferred(staging);
        });
        sun_batches.pop_front();
    }
}

// Callers hold synchronized_mutex. The front batch goes when the one behind it has finished, so
// the newest finished copy stays available: with ticks 5, 6 and 7 and 6 done, 5 is dropped and 6
// kept. The front is older and so finished too, which is why its staging space can be given back
// directly.
void BufferCache::DropSupersededSunBatches() {
    while (sun_batches.size() >= 2 && scheduler.IsFree(sun_batches[1].tick)) {
        staging_pool.FreeDeferred(sun_batches.front().staging);
        sun_batches.pop_front();
    }
}

// Searches from the newest batch back and delivers the first finished one, without ever waiting.
// The batch stays queued, so later faults can be served from it again; false means no copy has
// finished yet and the guest was left as it was.
bool BufferCache::DeliverSunCopies() {
    std::scoped_lock lock{synchronized_mutex};
    for (auto batch = sun_batches.rbegin(); batch != sun_batches.rend(); ++batch) {
        if (!scheduler.IsFree(batch->tick)) {
            continue;
        }
        batch->staging.Invalidate();
        for (const SunItem& item : batch->items) {
            WriteGuestOutsideCpuPages(item.addr, batch->staging.mapped + item.staging_offset,
                                      item.size);
        }
        return true;
    }
    return false;
}

bool BufferCache::IsSynchronized(VAddr address, u64 size) {
    std::scoped_lock lock{synchronized_mutex};
    // Any overlap counts, even one byte. BlockingReadback uses this to keep writes to synchronized
    // ranges off the deferred path.
    return synchronized_ranges.Intersects(address, size);
}

} // namespace VideoCore
