// Writes to guest memory seen by the images: CPU and GPU invalidation, backing writes, unmaps,
// and the page watching (whole, head and tail) that reports CPU writes.

#include "video_core/texture_cache/texture_cache.h"


#include "common/assert.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"

namespace VideoCore {

// Turns writes to guest memory into dirty flags on the overlapping images, and keeps the page
// watchers that report CPU writes in step. CPU writes arrive at InvalidateMemory, GPU writes at
// InvalidateMemoryFromGPU, and writes through the backing are queued by NoteBackingWrite until
// ApplyBackingWrites runs under the main lock. Each image records its watched range in track_addr
// and track_addr_end, which may lack the first or last page; TrackImage restores the whole range.
// An image whose bytes may have changed gets a hash to be checked at refresh.
void TextureCache::InvalidateMemory(VAddr address, std::size_t size) {
    if (size != 0) {
        surface_metas.Write(address, size);
    }
    const MainLock lock{*this};
    // Widened to whole pages, the unit of watching: a write of 0x20 bytes at 0x1FF0 covers pages
    // 0x1000 to 0x3000. An empty write at a page boundary, or a range that wraps, gives no pages
    // and ends here.
    const VAddr page_begin = address & ~VAddr{4095};
    const VAddr page_end = (address + size + 4095) & ~VAddr{4095};
    if (page_end <= page_begin) {
        return;
    }
    const VAddr end = address + size;
    ForEachImageInRegion(page_begin, page_end - page_begin, [&](ImageId image_id, Image& image) {
        const VAddr image_begin = image.info.guest_address;
        const VAddr image_end = image_begin + image.info.guest_size;
        if (image_begin < end && address < image_end) {
            // The write reached the image's bytes.
            InvalidateAlias(image);
            image.SetFlagsAtomic(ImageFlagBits::CpuDirty);
            // An image already marked dirty needs no further reports, so its pages are released
            // until TrackImage watches them again.
            UntrackImage(image_id);
        } else if (image_end > page_end) {
            // Only the image's first page was written.
            UntrackImageHead(image_id);
        } else if (image_begin < page_begin) {
            // Only its last page.
            UntrackImageTail(image_id);
        } else {
            // A small image on the written pages that shares no byte with the write.
            MarkAsMaybeDirty(image_id, image);
        }
    });
}

// Takes just the queue's own mutex, so a writer need not hold the main lock.
void TextureCache::NoteBackingWrite(VAddr address, u64 size) {
    std::scoped_lock lock{backing_writes_mutex};
    backing_writes.emplace_back(address, size);
    has_backing_writes.store(true, std::memory_order_release);
}

// The caller must hold the main lock, since images are walked and flagged here. The flag lets the
// common case of no queued writes leave without touching the mutex.
void TextureCache::ApplyBackingWrites() {
    if (!has_backing_writes.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<std::pair<VAddr, u64>> writes;
    {
        std::scoped_lock lock{backing_writes_mutex};
        // The queue is emptied and the flag cleared under one lock: a write noted at the same time
        // is either in this batch or raises the flag again afterwards.
        writes.swap(backing_writes);
        has_backing_writes.store(false, std::memory_order_release);
    }
    for (const auto& [address, size] : writes) {
        ForEachImageInRegion(address, size, [&](ImageId image_id, Image& image) {
            // The GPU's own results (readbacks among them) and alias groups keep their state.
            if (image.flags & (ImageFlagBits::GpuModified | ImageFlagBits::Aliased)) {
                return;
            }
            image.SetFlagsAtomic(ImageFlagBits::CpuDirty);
            UntrackImage(image_id);
        });
    }
}

// Returns whether any image was written. With skip_at_address and a range at 0x10000, an image
// starting at 0x10000 is left out while one at 0x14000 is still written.
bool TextureCache::WriteImagesIntoBuffer(VAddr address, u64 size, bool skip_at_address) {
    boost::container::small_vector<std::pair<VAddr, u32>, 8> images;
    {
        // Only addresses and sizes leave this block, so ObtainBuffer runs after this lock is
        // released and without references into the image slots.
        const MainLock lock{*this};
        ForEachImageInRegion(address, size, [&](ImageId, Image& image) {
            const bool skipped = skip_at_address && image.info.guest_address == address;
            if (image.SafeToDownload() && !skipped) {
                images.emplace_back(image.info.guest_address, image.info.guest_size);
            }
        });
    }
    // Obtaining an image's own range writes it over the range (the image starts there).
    for (const auto& [image_address, image_size] : images) {
        buffer_cache.ObtainBuffer(image_address, image_size, false, false);
    }
    return !images.empty();
}

void TextureCache::InvalidateMemoryFromGPU(VAddr address, std::size_t max_size) {
    ResolveReadbacks(address, max_size, true, ReadbackSource::GpuPartialWrite);
    // The images under the write that hold GPU results go into the buffer copy first (one
    // starting at the range's address when the range is obtained): the write then lands on
    // their texels, not on older bytes.
    WriteImagesIntoBuffer(address, max_size, true);
    // Every image the write overlaps is refreshed from the buffer copy at its next use.
    const MainLock lock{*this};
    ForEachImageInRegion(address, max_size, [&](ImageId, Image& image) {
        InvalidateAlias(image);
        // The page watchers stay, as the CPU wrote nothing. With GpuDirty set, RefreshImage does
        // not compare level hashes and takes every level.
        image.SetFlagsAtomic(ImageFlagBits::GpuDirty);
    });
}

// Readbacks to the range are cancelled instead of resolved, because their destination is going
// away. An image that overlaps the range only in part is freed as well.
void TextureCache::UnmapMemory(VAddr cpu_addr, std::size_t size) {
    surface_metas.Unmap(cpu_addr, size);
    CancelReadbacks(cpu_addr, size);
    const MainLock lock{*this};
    // Collected first, because freeing images during the walk would change the registry being
    // walked.
    boost::container::small_vector<ImageId, 16> deleted;
    ForEachImageInRegion(cpu_addr, size, [&](ImageId image_id, Image&) {
        deleted.push_back(image_id);
    });
    for (const ImageId image_id : deleted) {
        FreeImage(image_id);
    }
}

void TextureCache::MarkAsMaybeDirty(ImageId image_id, Image& image) {
    // Zero stands for a hash not taken yet; an earlier hash is kept as the value to compare with.
    if (image.hash == 0) {
        image.hash = HashGuestMemory(image.info.guest_address, image.info.guest_size);
    }
    image.SetFlagsAtomic(ImageFlagBits::MaybeCpuDirty);
    UntrackImage(image_id);
}

void TextureCache::UntrackImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    if (!image.IsTracked()) {
        return;
    }
    const VAddr begin = image.track_addr;
    const VAddr end = image.track_addr_end;
    // The range is copied and the record cleared first, then exactly the recorded range is
    // released, so pages already dropped by a head or tail untrack are not released again.
    image.track_addr = image.track_addr_end = 0;
    if (begin != end) {
        tracker.UpdatePageWatchers<false, false>(begin, end - begin);
    }
}

// Watches only what is missing: nothing when the full range is recorded, the whole range when none
// is, otherwise the lost head, the lost tail or both. An image that is not registered is never
// watched.
void TextureCache::TrackImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    if (!(image.flags & ImageFlagBits::Registered)) {
        return;
    }
    const VAddr begin = image.info.guest_address;
    const VAddr end = begin + image.info.guest_size;
    if (image.track_addr == begin && image.track_addr_end == end) {
        return;
    }
    if (!image.IsTracked()) {
        image.track_addr = begin;
        image.track_addr_end = end;
        tracker.UpdatePageWatchers<true, false>(begin, end - begin);
        return;
    }
    if (begin < image.track_addr) {
        TrackImageHead(image_id);
    }
    if (image.track_addr_end < end) {
        TrackImageTail(image_id);
    }
}

void TextureCache::TrackImageHead(ImageId image_id) {
    Image& image = slot_images[image_id];
    const VAddr begin = image.info.guest_address;
    if (!(image.flags & ImageFlagBits::Registered) || image.track_addr == begin) {
        return;
    }
    // The head can only be extended downwards; a recorded start below the image would make the
    // length passed to the watchers wrap.
    ASSERT(begin < image.track_addr);
    const VAddr old_begin = image.track_addr;
    image.track_addr = begin;
    tracker.UpdatePageWatchers<true, false>(begin, old_begin - begin);
}

void TextureCache::TrackImageTail(ImageId image_id) {
    Image& image = slot_images[image_id];
    const VAddr end = image.info.guest_address + image.info.guest_size;
    if (!(image.flags & ImageFlagBits::Registered) || image.track_addr_end == end) {
        return;
    }
    ASSERT(image.track_addr_end != 0 && image.track_addr_end < end);
    const VAddr old_end = image.track_addr_end;
    image.track_addr_end = end;
    // Adds just the part from the old end to the image's end, since the rest is watched already.
    tracker.UpdatePageWatchers<true, false>(old_end, end - old_end);
}

void TextureCache::UntrackImageHead(ImageId image_id) {
    Image& image = slot_images[image_id];
    const VAddr begin = image.info.guest_address;
    // A recorded start beyond the image's start means the head was released before.
    if (!image.IsTracked() || begin < image.track_addr) {
        return;
    }
    // The start of the page after the one holding begin, even for an aligned begin: both 0x1000
    // and 0x1800 give 0x2000.
    const VAddr boundary = (begin + 1 + 4095) & ~VAddr{4095};
    image.track_addr = boundary;
    // Nothing would remain watched, so later writes would go unreported. The image is hashed and
    // marked as possibly changed, and the record is cleared to mean untracked.
    if (boundary == image.track_addr_end) {
        if (image.hash == 0) {
            image.hash = HashGuestMemory(begin, image.info.guest_size);
        }
        image.SetFlagsAtomic(ImageFlagBits::MaybeCpuDirty);
        image.track_addr = image.track_addr_end = 0;
    }
    // Uses the local boundary because track_addr may have just been set to zero.
    tracker.UpdatePageWatchers<false, false>(begin, boundary - begin);
}

void TextureCache::UntrackImageTail(ImageId image_id) {
    Image& image = slot_images[image_id];
    const VAddr end = image.info.guest_address + image.info.guest_size;
    if (!image.IsTracked() || image.track_addr_end < end) {
        return;
    }
    // The start of the page holding the image's end: an end of 0x5800 gives 0x5000, and the 0x800
    // bytes after it are released.
    const VAddr boundary = end & ~VAddr{4095};
    image.track_addr_end = boundary;
    // Reached when the head was released earlier and the last page was all that remained; the
    // image is then handled as in UntrackImageHead.
    if (image.track_addr == boundary) {
        if (image.hash == 0) {
            image.hash = HashGuestMemory(image.info.guest_address, image.info.guest_size);
        }
        image.SetFlagsAtomic(ImageFlagBits::MaybeCpuDirty);
        image.track_addr = image.track_addr_end = 0;
    }
    tracker.UpdatePageWatchers<false, false>(boundary, end & 4095);
}

} // namespace VideoCore
