// Copies of GPU-written images back to guest memory: sizes, recorded downloads, the deferred
// read-back queue with its retirement and resolution, and the read-back statistics.

#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>
#include <cstdio>

#include "common/log.h"
#include "shim/memory_manager.h"
#include "shim/ps4_stats.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_wait_diagnostics.h"
#include "video_core/amdgpu/liverpool.h"

namespace VideoCore {

namespace {

constexpr u64 Mebibyte = u64{1} << 20;

} // namespace

// The names are string literals, so callers may keep the pointer and must not free it. A value
// outside the list gives "unknown".
const char* NameOf(ReadbackSource source) {
    switch (source) {
    case ReadbackSource::BufferObtain:
        return "buffer-obtain";
    case ReadbackSource::BufferForImage:
        return "buffer-for-image";
    case ReadbackSource::BufferUpload:
        return "buffer-upload";
    case ReadbackSource::CpuWrite:
        return "cpu-write";
    case ReadbackSource::CpuRead:
        return "cpu-read";
    case ReadbackSource::ImageDownload:
        return "image-download";
    case ReadbackSource::GpuPartialWrite:
        return "gpu-partial-write";
    case ReadbackSource::ImageRefresh:
        return "image-refresh";
    case ReadbackSource::CacheCleanup:
        return "cache-cleanup";
    case ReadbackSource::ImageFree:
        return "image-free";
    default:
        return "unknown";
    }
}

void ReadbackSourceStats::Report(std::FILE* out) {
    for (std::size_t source = 0; source < NumSources; ++source) {
        Entry& entry = entries[source];
        // Reading and zeroing are one step, so each report covers the time since the last one and
        // no count is lost. The counters are swapped one by one, so an event recorded meanwhile
        // may be split between two reports.
        const u64 hits = entry.hits.exchange(0, std::memory_order_relaxed);
        const u64 waits = entry.waits.exchange(0, std::memory_order_relaxed);
        const u64 wait_ns = entry.wait_ns.exchange(0, std::memory_order_relaxed);
        const u64 max_wait_ns = entry.max_wait_ns.exchange(0, std::memory_order_relaxed);
        const u64 bytes = entry.bytes.exchange(0, std::memory_order_relaxed);
        // A source without hits prints nothing, though its counters have been reset by now.
        if (hits == 0) {
            continue;
        }
        // Nanoseconds divided by 1e6 give milliseconds: 2,500,000 prints as 2.500 ms.
        std::fprintf(out, "Readback source %s: hits %llu, waits %llu, wait %.3f ms, max %.3f ms, "
                          "%.2f MiB\n",
                     NameOf(static_cast<ReadbackSource>(source)),
                     static_cast<unsigned long long>(hits), static_cast<unsigned long long>(waits),
                     static_cast<double>(wait_ns) / 1e6, static_cast<double>(max_wait_ns) / 1e6,
                     static_cast<double>(bytes) / static_cast<double>(Mebibyte));
    }
    std::fflush(out);
}

// Gives the bytes that a copy of level 0 with all layers takes, or nothing if they would not fit
// the image's guest memory. Callers treat the empty result as a refusal and skip the image.
std::optional<u32> TextureCache::DownloadSize(const Image& image) const {
    const ImageInfo& info = image.info;
    // Guest fields: the product is taken in 64 bits and must stay inside the guest range.
    const u64 size = u64{info.size.height} * info.pitch * info.size.depth *
                     info.resources.layers * (info.num_bits / 8);
    // WriteBack writes exactly this many bytes from the image's address, so a larger size would
    // overwrite guest memory that belongs to something else.
    if (size > info.guest_size) {
        // The counter is shared by all images, so at most 16 refusals are logged in the whole run.
        static std::atomic<u32> warned{0};
        if (warned.fetch_add(1) < 16) {
            LOG_WARNING(Render_Vulkan,
                        "Image download at {:#x} refused: {} bytes ({}x{}x{}, pitch {}, {} layers, "
                        "{} bits) pass its guest size of {} bytes",
                        info.guest_address, size, info.size.width, info.size.height,
                        info.size.depth, info.pitch, info.resources.layers, info.num_bits,
                        info.guest_size);
        }
        return std::nullopt;
    }
    return static_cast<u32>(size);
}

// Only records the copy; the staging buffer holds the data once the GPU has run the commands.
// Level 0 is copied with all its layers, and for a depth image the depth aspect alone, without
// stencil.
void TextureCache::RecordDownloadCopy(Image& image, const Vulkan::StagingBufferRef& staging) {
    const ImageInfo& info = image.info;
    // Row length and image height describe the buffer, the extent describes the image. With a
    // width of 1900 and a pitch of 1920 each buffer row keeps 20 texels of padding, which matches
    // the guest's rows.
    const vk::BufferImageCopy copy{
        .bufferOffset = staging.offset,
        .bufferRowLength = info.pitch,
        .bufferImageHeight = info.size.height,
        .imageSubresource =
            {
                .aspectMask = info.props.is_depth ? vk::ImageAspectFlagBits::eDepth
                                                  : vk::ImageAspectFlagBits::eColor,
                .mipLevel = 0,
                .baseArrayLayer = 0,
                .layerCount = info.resources.layers,
            },
        .imageOffset = {0, 0, 0},
        .imageExtent = {info.size.width, info.size.height, info.size.depth},
    };
    runtime.DownloadImage(&image, *staging.buffer, std::span{&copy, 1});
}

// To be called only after the GPU has finished the copy into the staging buffer; each caller waits
// for that or runs as a deferred operation.
void TextureCache::WriteBack(VAddr address, const Vulkan::StagingBufferRef& staging, u64 size) {
    // The buffer is host-cached memory, so the CPU's view of it has to be invalidated before the
    // GPU's data is read through the mapping.
    staging.buffer->Invalidate(staging.offset, size);
    Core::MemoryManager::Instance()->TryWriteBacking(reinterpret_cast<void*>(address),
                                                     staging.mapped, size);
}

// Records a download without waiting for it. The staging memory is requested as deferred, so
// whoever takes the result must hand it to FreeDeferred after use. The result is empty when the
// GPU has not written the image or when its size is refused.
std::optional<TextureCache::PendingDownload> TextureCache::RecordImageDownload(ImageId image_id) {
    Image& image = slot_images[image_id];
    if (!(image.flags & ImageFlagBits::GpuModified)) {
        return std::nullopt;
    }
    const std::optional<u32> size = DownloadSize(image);
    if (!size) {
        return std::nullopt;
    }
    const Vulkan::StagingBufferRef staging =
        runtime.GetStagingPool().Request(*size, MemoryType::HostCached, 16, true);
    RecordDownloadCopy(image, staging);
    return PendingDownload{image.info.guest_address, *size, staging};
}

void TextureCache::DownloadImageMemory(ImageId image_id, bool sync) {
    const VAddr address = slot_images[image_id].info.guest_address;
    // Queued copies of this range are written out first. If they stayed in the queue, their older
    // data would later land on top of what is downloaded here.
    ResolveReadbacks(address, slot_images[image_id].info.guest_size, true,
                     ReadbackSource::ImageDownload);
    // Looked up after the wait, and the flag is read only now, so the decision uses the image's
    // present state.
    Image& image = slot_images[image_id];
    if (!(image.flags & ImageFlagBits::GpuModified)) {
        return;
    }
    const std::optional<u32> size = DownloadSize(image);
    if (!size) {
        return;
    }
    Vulkan::StagingBufferPool& pool = runtime.GetStagingPool();
    // The last argument follows the way the buffer is given back: only the asynchronous path frees
    // it explicitly, after its write.
    const Vulkan::StagingBufferRef staging =
        pool.Request(*size, MemoryType::HostCached, 16, !sync);
    RecordDownloadCopy(image, staging);
    if (sync) {
        // Submits the recorded copy and waits for it; writing back any earlier would store stale
        // staging bytes.
        scheduler.Finish();
        WriteBack(address, staging, *size);
        return;
    }
    // Address, size and staging are captured by value because the image may be gone when this
    // runs. The pool is captured by reference and must outlive the operation.
    scheduler.DeferPriorityOperation([&pool, staging, address, size = *size] {
        WriteBack(address, staging, size);
        pool.FreeDeferred(staging);
    });
}

// Drains the set of images queued for download, in one of two ways. Without deferred read-backs it
// records all copies, waits once and writes them out. With them it puts each copy in a queue with
// its tick, and the data reaches guest memory later through RetireReadbacks.
void TextureCache::ProcessDownloadImages() {
    const MainLock lock{*this};
    Vulkan::StagingBufferPool& pool = runtime.GetStagingPool();
    if (!deferred_readbacks) {
        boost::container::small_vector<PendingDownload, 8> downloads;
        {
            // The mutex is released before the wait below, so threads that queue more images are
            // not held up by the GPU.
            std::scoped_lock download_lock{download_images_mutex};
            for (const ImageId image_id : download_images) {
                if (std::optional<PendingDownload> download = RecordImageDownload(image_id)) {
                    downloads.push_back(*download);
                }
            }
            download_images.clear();
        }
        if (downloads.empty()) {
            return;
        }
        // One wait serves the whole batch, which is why all copies are recorded before the first
        // one is written back.
        scheduler.Finish();
        for (const PendingDownload& download : downloads) {
            WriteBack(download.guest_address, download.staging, download.size);
            pool.FreeDeferred(download.staging);
        }
        return;
    }

    // Done before readback_mutex is taken, so that nobody who needs the queue has to sit through
    // this wait.
    scheduler.WaitHostCopies();
    // Locks are taken in a fixed order: the main lock, then readback_mutex, then
    // download_images_mutex. Taking them in another order elsewhere could deadlock.
    std::scoped_lock readback_lock{readback_mutex};
    // Finished entries are retired first, which gives their bytes back to the budget before new
    // copies are measured against it.
    RetireReadbacks();
    std::scoped_lock download_lock{download_images_mutex};
    const bool profile = Vulkan::WaitDiagnostics::Enabled();
    for (const ImageId image_id : download_images) {
        Image& image = slot_images[image_id];
        if (!(image.flags & ImageFlagBits::GpuModified)) {
            continue;
        }
        const ImageInfo& info = image.info;
        // The same product as in DownloadSize, worked out before anything is recorded, so that
        // room can be made first.
        const u64 estimate = u64{info.resources.layers} * info.size.depth * info.pitch *
                             info.size.height * (info.num_bits / 8);
        // When the budget is used up, the GPU is waited for once, so that the queued entries can
        // be written out and their bytes released.
        if (!pending_readbacks.Fits(estimate)) {
            ++readbacks_waited;
            scheduler.Finish();
            RetireReadbacks();
        }
        const std::optional<PendingDownload> download = RecordImageDownload(image_id);
        if (!download) {
            continue;
        }
        // After that wait a copy that still does not fit is completed on the spot. It never enters
        // the queue, so no page watchers are set for it.
        if (!pending_readbacks.Fits(download->size)) {
            scheduler.Finish();
            WriteBack(download->guest_address, download->staging, download->size);
            pool.FreeDeferred(download->staging);
            continue;
        }
        // A CPU read of the pages now faults and waits for the data.
        tracker.UpdatePageWatchers<true, true>(download->guest_address, download->size);
        if (profile) {
            // Finds the entry for this address, or else takes the first unused one; zero copies
            // marks an entry as unused. When the table is full, a new image is simply not counted.
            ReadbackImageStat* stat = nullptr;
            for (ReadbackImageStat& entry : readback_images) {
                if (entry.copies != 0 && entry.address == info.guest_address) {
                    stat = &entry;
                    break;
                }
            }
            if (stat == nullptr) {
                for (ReadbackImageStat& entry : readback_images) {
                    if (entry.copies == 0) {
                        stat = &entry;
                        break;
                    }
                }
            }
            if (stat != nullptr) {
                stat->address = info.guest_address;
                stat->width = info.size.width;
                stat->height = info.size.height;
                stat->bits = info.num_bits;
                stat->format = info.pixel_format;
                ++stat->copies;
            }
        }
        // The copy was recorded under the current tick, so the data is ready once the GPU has
        // passed it. The watched flag stands for the page watchers set above, which have to be
        // removed exactly once, by RetireReadbacks or CancelReadbacks.
        pending_readbacks.entries.push_back({
            .address = download->guest_address,
            .size = download->size,
            .tick = scheduler.CurrentTick(),
            .payload = download->staging,
            .valid = true,
            .watched = true,
        });
        pending_readbacks.bytes += download->size;
        // Set after the entry is in place. ResolveReadbacks and CancelReadbacks read this flag
        // without the mutex to leave early when nothing is queued.
        has_pending_readbacks.store(true, std::memory_order_release);
        ++readbacks_queued;
        readbacks_peak_bytes = std::max(readbacks_peak_bytes, pending_readbacks.bytes);
    }
    // The whole set is emptied, including images that were skipped or refused; they return only
    // when they are queued again.
    download_images.clear();
    if (profile) {
        ReportReadbackProfile();
    }
}

// Runs with readback_mutex held by its caller, as it reads and resets the queue's counters.
void TextureCache::ReportReadbackProfile() {
    const auto now = std::chrono::steady_clock::now();
    // Within five seconds of the last report nothing is printed and nothing is reset, so the
    // counts keep adding up.
    if (now - readback_report < std::chrono::seconds{5}) {
        return;
    }
    std::printf("Readback profile: queued %llu, completed %llu, demand/budget waits %llu, canceled "
                "%llu, pending %.2f MiB, peak %.2f MiB\n",
                static_cast<unsigned long long>(readbacks_queued),
                static_cast<unsigned long long>(readbacks_completed),
                static_cast<unsigned long long>(readbacks_waited),
                static_cast<unsigned long long>(readbacks_canceled),
                static_cast<double>(pending_readbacks.bytes) / static_cast<double>(Mebibyte),
                static_cast<double>(readbacks_peak_bytes) / static_cast<double>(Mebibyte));
    readbacks_queued = readbacks_completed = readbacks_waited = readbacks_canceled = 0;
    // The peak restarts from the bytes still queued, since those already count towards the next
    // period.
    readbacks_peak_bytes = pending_readbacks.bytes;
    readback_sources.Report(stdout);
    // Sorting by falling copy count also moves the unused entries to the end, so the loop below
    // can stop at the first entry with zero copies.
    std::stable_sort(readback_images.begin(), readback_images.end(),
                     [](const ReadbackImageStat& a, const ReadbackImageStat& b) {
                         return a.copies > b.copies;
                     });
    for (std::size_t i = 0; i < 4 && readback_images[i].copies != 0; ++i) {
        const ReadbackImageStat& stat = readback_images[i];
        std::printf("Readback image %#llx: %ux%u, %u bits, %s, %u copies, %u CPU accesses while "
                    "pending\n",
                    static_cast<unsigned long long>(stat.address), stat.width, stat.height,
                    stat.bits, vk::to_string(stat.format).c_str(), stat.copies, stat.cpu_accesses);
    }
    std::fflush(stdout);
    readback_images.fill({});
    readback_report = now;
}

// Writes out finished read-backs from the front of the queue and returns whether bytes are still
// pending. The caller must hold readback_mutex. Entries are queued in the order they were
// recorded, so the first unfinished one ends the walk.
bool TextureCache::RetireReadbacks() {
    Vulkan::Semaphore& semaphore = *scheduler.GetWorkSemaphore();
    Vulkan::StagingBufferPool& pool = runtime.GetStagingPool();
    auto& entries = pending_readbacks.entries;
    while (!entries.empty()) {
        auto& entry = entries.front();
        // The last known tick is tried first; the semaphore is queried again only when that value
        // is not enough.
        if (semaphore.KnownGpuTick() < entry.tick) {
            semaphore.Refresh();
            if (semaphore.KnownGpuTick() < entry.tick) {
                break;
            }
        }
        // A cancelled entry skips the write, so it cannot overwrite newer guest data, but its
        // staging memory and bytes are still released below.
        if (entry.valid) {
            WriteBack(entry.address, entry.payload, entry.size);
            // The watchers go only after the data is in memory; removed earlier, they would let a
            // CPU read see the old bytes.
            if (entry.watched) {
                tracker.UpdatePageWatchers<false, true>(entry.address, entry.size);
            }
            ++readbacks_completed;
        }
        pool.FreeDeferred(entry.payload);
        pending_readbacks.bytes -= entry.size;
        entries.pop_front();
    }
    const bool pending = pending_readbacks.bytes != 0;
    has_pending_readbacks.store(pending, std::memory_order_release);
    return pending;
}

// The walk does not stop at the first match, because the last one has the highest tick: with
// matches at ticks 40 and 43 it returns 43, and waiting for that covers both. Entries without
// watchers, such as cancelled ones, are passed over. Needs readback_mutex.
std::optional<u64> TextureCache::LastCoveringTick(VAddr address, u64 size) const {
    std::optional<u64> tick;
    for (const auto& entry : pending_readbacks.entries) {
        if (entry.watched &&
            ReadbackQueue<Vulkan::StagingBufferRef>::Covers(entry, address, size)) {
            tick = entry.tick;
        }
    }
    return tick;
}

// Makes sure that queued copies covering the range have reached guest memory before the caller
// uses it. Returns false when there was nothing to do. With assume_locks the work is done on the
// calling thread.
bool TextureCache::ResolveReadbacks(VAddr address, u64 size, bool assume_locks,
                                    ReadbackSource source) {
    if (!deferred_readbacks || !has_pending_readbacks.load(std::memory_order_acquire)) {
        return false;
    }
    {
        // Held for the check alone: ResolveStep takes the same mutex, possibly on another thread
        // while this one waits for it.
        std::scoped_lock lock{readback_mutex};
        if (!LastCoveringTick(address, size)) {
            return false;
        }
    }
    if (assume_locks || liverpool == nullptr) {
        ResolveStep(address, size, source);
    } else {
        // Guest threads wait while the command processor does the work in line with the GPU.
        liverpool->SendCommand<true>([this, address, size, source] {
            ResolveStep(address, size, source);
        });
    }
    return true;
}

void TextureCache::ResolveStep(VAddr address, u64 size, ReadbackSource source) {
    // The timer starts before the lock is taken, so time spent waiting for the mutex is measured
    // too. It stops when the function returns.
    std::optional<Ps4Stats::Timer> timer;
    if (Ps4Stats::enabled) {
        timer.emplace(Ps4Stats::t_readback_wait);
    }
    std::scoped_lock lock{readback_mutex};
    const bool profile = Vulkan::WaitDiagnostics::Enabled();
    if (profile && (source == ReadbackSource::CpuWrite || source == ReadbackSource::CpuRead)) {
        // Both ranges exclude their end: an image at 0x1000 with 0x1000 bytes is not touched by an
        // access that starts at 0x2000.
        for (ReadbackImageStat& stat : readback_images) {
            if (stat.copies != 0 && stat.address < address + size &&
                address < stat.address + stat.Bytes()) {
                ++stat.cpu_accesses;
            }
        }
    }
    bool waited = false;
    u64 waited_ns = 0;
    // Asked again under the lock, because another thread may have retired or cancelled the entries
    // since ResolveReadbacks looked.
    if (const std::optional<u64> tick = LastCoveringTick(address, size)) {
        ++readbacks_waited;
        // Has to be read before the wait, after which the tick would be free in any case and no
        // wait would ever be counted.
        waited = !scheduler.IsFree(*tick);
        const auto start = std::chrono::steady_clock::now();
        scheduler.Wait(*tick);
        waited_ns = static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
        // Writes out everything the GPU has finished, including earlier entries for other
        // addresses.
        RetireReadbacks();
    }
    if (profile) {
        readback_sources.Add(static_cast<std::size_t>(source), size, waited, waited_ns);
    }
}

// Drops the write-back of queued copies for a range without waiting for the GPU. The entries stay
// in the queue, since the GPU may still be writing into their staging memory; RetireReadbacks
// frees it when their tick has passed.
void TextureCache::CancelReadbacks(VAddr address, u64 size) {
    if (!deferred_readbacks || !has_pending_readbacks.load(std::memory_order_acquire)) {
        return;
    }
    std::scoped_lock lock{readback_mutex};
    for (auto& entry : pending_readbacks.entries) {
        if (!ReadbackQueue<Vulkan::StagingBufferRef>::Covers(entry, address, size)) {
            continue;
        }
        // Clearing the flag keeps RetireReadbacks, or a second cancel, from removing the same
        // watchers twice.
        if (entry.watched) {
            tracker.UpdatePageWatchers<false, true>(entry.address, entry.size);
            entry.watched = false;
        }
        ++readbacks_canceled;
        entry.valid = false;
    }
}

TextureCache::ReadbackCounters TextureCache::GetReadbackCounters() {
    std::scoped_lock lock{readback_mutex};
    // The values are matched to the fields by position, so their order matters. With profiling on,
    // ReportReadbackProfile resets the counters, and the figures then cover only the time since
    // its last report.
    return {readbacks_queued,    readbacks_completed,
            readbacks_waited,    readbacks_canceled,
            readbacks_peak_bytes, pending_readbacks.entries.size(),
            pending_readbacks.bytes};
}

void TextureCache::QueueLinearDownload(ImageId image_id, const Image& image) {
    // Linear images of any width are queued, and tiled ones only up to a width of 8: a tiled image
    // 8 wide is taken, one 9 wide is not.
    if (!readback_linear_images || (image.info.IsTiled() && image.info.size.width > 8)) {
        return;
    }
    std::scoped_lock lock{download_images_mutex};
    download_images.insert(image_id);
}

// The answer holds only for the moment of the call, as the set can change once the mutex is
// released.
bool TextureCache::IsDownloadQueued(ImageId image_id) {
    std::scoped_lock lock{download_images_mutex};
    return download_images.contains(image_id);
}

bool TextureCache::DownloadQueuedIn(VAddr address, u64 size) {
    {
        // A first look that spares the main lock when nothing is queued. The mutex is let go again
        // because the main lock has to be taken before it, in the same order as in
        // ProcessDownloadImages.
        std::scoped_lock lock{download_images_mutex};
        if (download_images.empty()) {
            return false;
        }
    }
    const MainLock lock{*this};
    std::scoped_lock download_lock{download_images_mutex};
    // The set may have changed between the two locks, so it is searched as it is now; if it has
    // been emptied, the result is false. The main lock is held while the images are looked up.
    return std::any_of(download_images.begin(), download_images.end(), [&](ImageId image_id) {
        const ImageInfo& info = slot_images[image_id].info;
        return info.guest_address < address + size &&
               address < info.guest_address + info.guest_size;
    });
}

} // namespace VideoCore
