// Finding the image for a description (with the per-draw memo), the texture views handed to
// shaders, and refreshing an image from guest memory when its bytes changed.

#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>
#include <cstdio>

#include <xxhash.h>

#include "common/log.h"
#include "shim/memory_manager.h"
#include "shim/ps4_stats.h"
#include "toggle/toggle.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/host_compatibility.h"

namespace VideoCore {

namespace {

// Finds or creates the image for a description, hands out views of it and brings its content up to
// date from guest memory. FindImage first tries a small table indexed by a mixed hash of the
// request, then searches the overlapping images, merging them if none matches, and inserts a new
// image as the last resort. FindTexture takes the resulting id, has UpdateImage refresh the image
// when asked, and returns a view, which a caller's memo can shortcut. Lookup and refresh hold the
// main lock; only IsUpToDate reads image state without it.
u64 Fmix64(u64 x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// Requests the cache refuses, each reported once.
enum class Refusal : u32 { NoAddress, InvalidDescription, Count };

void WarnRefused(Refusal refusal, const ImageInfo& info) {
    static std::array<std::atomic<bool>, static_cast<u32>(Refusal::Count)> warned{};
    // The exchange lets a single caller per reason through, even when several threads are refused
    // at once.
    if (warned[static_cast<u32>(refusal)].exchange(true)) {
        return;
    }
    if (refusal == Refusal::NoAddress) {
        LOG_WARNING(Render_Vulkan, "Image lookup without a guest address refused; bound as null");
    } else {
        LOG_WARNING(Render_Vulkan,
                    "Image lookup at {:#x} with a description that cannot be laid out refused; "
                    "bound as null",
                    info.guest_address);
    }
}

} // namespace

// The fields overlap in the key and only the low 15 bits of guest_size take part, so different
// requests can share one of the 1024 slots. That costs a miss at worst, because FindImage compares
// the stored fields before it accepts an entry.
u32 FindImageCacheSlot(VAddr address, u32 guest_size, u32 width, u32 height, vk::Format format,
                       u32 binding, bool exact_fmt) {
    const u64 key = address ^ u64{height} ^ (u64{binding} << 58) ^
                    ((static_cast<u64>(static_cast<u32>(format)) << 40) |
                     static_cast<u32>(guest_size << 17)) ^
                    ((u64{exact_fmt} << 63) | (u64{width} << 24));
    return static_cast<u32>(Fmix64(key) & 1023);
}

namespace {
// Clamps of view ranges so far in this process; the first ones are printed.
std::atomic<u32> reported{0};
} // namespace

u32 ViewClampReports() {
    // Relaxed order is enough, as the count guards no other data. It includes clamps that were not
    // printed.
    return reported.load(std::memory_order_relaxed);
}

// Forces the requested view into the image's levels and layers, so a view has at least one of
// each. For 5 levels, base 3 with 4 levels becomes 3 with 2, and base 7 becomes base 4 with 1.
void ClampViewRange(TextureCache::ImageDesc& desc, const Image& image) {
    SubresourceRange& range = desc.view_info.range;
    const u32 levels = std::max(image.info.resources.levels, 1u);
    const u32 layers = std::max(image.info.resources.layers, 1u);
    // The bases are tested first so that the subtractions cannot wrap; adding base and extent
    // instead could overflow on a wild request.
    const bool fits = range.base.level < levels && range.base.layer < layers &&
                      range.extent.levels != 0 && range.extent.layers != 0 &&
                      range.extent.levels <= levels - range.base.level &&
                      range.extent.layers <= layers - range.base.layer;
    if (fits) {
        return;
    }
    const SubresourceRange requested = range;
    range.base.level = std::min(range.base.level, levels - 1);
    range.base.layer = std::min(range.base.layer, layers - 1);
    range.extent.levels = range.extent.levels == 0
                              ? 1
                              : std::min(levels - range.base.level, range.extent.levels);
    range.extent.layers = range.extent.layers == 0
                              ? 1
                              : std::min(layers - range.base.layer, range.extent.layers);
    // fetch_add returns the earlier count, so the first eight clamps are printed and later ones
    // are just counted.
    if (reported.fetch_add(1) <= 7) {
        std::printf("Texture cache: view mips %u+%u layers %u+%u clamped to image %#llx (%u mips, "
                    "%u layers, %s; requested %s)\n",
                    requested.base.level, requested.extent.levels, requested.base.layer,
                    requested.extent.layers,
                    static_cast<unsigned long long>(image.info.guest_address), levels, layers,
                    vk::to_string(image.info.pixel_format).c_str(),
                    vk::to_string(desc.info.pixel_format).c_str());
        std::fflush(stdout);
    }
}

// Returns an empty id for a refused description. Otherwise the image is registered, and the view
// range in desc may have been moved to the level or layer where the request lies in a larger
// image, then clamped to it.
ImageId TextureCache::FindImage(ImageDesc& desc, bool exact_fmt) {
    const ImageInfo& info = desc.info;
    if (info.guest_address == 0) {
        WarnRefused(Refusal::NoAddress, info);
        return {};
    }
    if (!info.IsValid()) {
        WarnRefused(Refusal::InvalidDescription, info);
        return {};
    }
    const MainLock lock{*this};

    const u32 slot = FindImageCacheSlot(info.guest_address, info.guest_size, info.size.width,
                                        info.size.height, info.pixel_format,
                                        static_cast<u32>(desc.type), exact_fmt);
    const FindImageCacheEntry& entry = find_image_cache[slot];
    const u64 generation = registry_generation.load(std::memory_order_acquire);
    // An equal generation means the registry has not changed since the entry was stored. After a
    // change, the entry still holds if it names a live, registered image with the same address,
    // size and format. Entries with a view offset are excluded, since overlap resolution produced
    // them. Liveness is tested before the slot is read.
    bool valid = entry.generation == generation;
    if (!valid && entry.view_mip < 0 && entry.view_slice < 0 && entry.image_id &&
        slot_images.is_live(entry.image_id)) {
        const Image& cached = slot_images[entry.image_id];
        valid = (cached.flags & ImageFlagBits::Registered) &&
                cached.info.guest_address == info.guest_address &&
                cached.info.guest_size == info.guest_size && cached.info.size == info.size &&
                cached.info.pixel_format == info.pixel_format;
    }
    const bool hit = valid && entry.address == info.guest_address &&
                     entry.size == info.guest_size && entry.extent == info.size &&
                     entry.format == info.pixel_format && entry.type == info.type &&
                     entry.exact_fmt == exact_fmt && entry.binding == desc.type &&
                     entry.levels == info.resources.levels &&
                     entry.layers == info.resources.layers &&
                     !Ps4Toggle::Disabled(Ps4Toggle::FindImageCache);
    if (hit) {
        Image& image = slot_images[entry.image_id];
        image.tick_accessed_last = scheduler.CurrentTick();
        TouchImage(image);
        // Offsets of -1 and 0 both leave the caller's base untouched.
        if (entry.view_mip > 0) {
            desc.view_info.range.base.level = static_cast<u32>(entry.view_mip);
        }
        if (entry.view_slice > 0) {
            desc.view_info.range.base.layer = static_cast<u32>(entry.view_slice);
        }
        ClampViewRange(desc, image);
        return entry.image_id;
    }

    // The ids are copied out first because resolving overlaps below can add or free images.
    boost::container::small_vector<ImageId, 16> candidates;
    ForEachImageInRegion(info.guest_address, info.guest_size,
                         [&](ImageId id, Image&) { candidates.push_back(id); });

    ImageId image_id{};
    s32 view_mip = -1;
    s32 view_slice = -1;
    const bool unit_extent = info.size == Extent3D{1, 1, 1};
    // There is no early exit, so the last match wins. The type may differ when the request is a
    // single texel.
    for (const ImageId candidate : candidates) {
        const ImageInfo& other = slot_images[candidate].info;
        if (other.guest_address == info.guest_address && other.guest_size == info.guest_size &&
            other.size == info.size &&
            IsVulkanFormatCompatible(other.pixel_format, info.pixel_format) &&
            (other.type == info.type || unit_extent) &&
            (!exact_fmt || other.pixel_format == info.pixel_format)) {
            image_id = candidate;
        }
    }
    if (!image_id && !candidates.empty()) {
        ImageId merged{};
        for (const ImageId candidate : candidates) {
            // Each overlap is resolved against the result so far, so several images can fold into
            // one. The description is passed as a copy because merge_info may refer into
            // slot_images, which the call can change.
            const ImageInfo& merge_info = merged ? slot_images[merged].info : info;
            const OverlapResult result =
                ResolveOverlap(ImageInfo{merge_info}, desc.type, candidate, merged);
            if (result.image_id) {
                merged = result.image_id;
                view_mip = result.view_mip;
                view_slice = result.view_slice;
            } else {
                // Offsets from an earlier step do not survive a step that yields no image.
                view_mip = view_slice = -1;
            }
        }
        image_id = merged;
    }
    if (image_id) {
        const Image& found = slot_images[image_id];
        // An image that fails the exact format stays registered, and a second one is made over the
        // same memory. One with too few levels or layers is freed, because the new image replaces
        // it.
        if (exact_fmt && found.info.pixel_format != info.pixel_format) {
            image_id = {};
        } else if (found.info.resources.levels < info.resources.levels ||
                   found.info.resources.layers < info.resources.layers) {
            FreeImage(image_id);
            LOG_WARNING(Render_Vulkan, "Image overlap resolve failed");
            image_id = {};
        }
    }
    if (!image_id) {
        image_id = InsertImage(info);
        RegisterImage(image_id);
    }

    // Looked up only after any insertion, so the reference belongs to the final id.
    Image& image = slot_images[image_id];
    image.tick_accessed_last = scheduler.CurrentTick();
    TouchImage(image);
    if (view_mip > 0) {
        desc.view_info.range.base.level = static_cast<u32>(view_mip);
    }
    if (view_slice > 0) {
        desc.view_info.range.base.layer = static_cast<u32>(view_slice);
    }
    ClampViewRange(desc, image);

    // The generation is read again here because the search may have changed the registry; the
    // value loaded at the start could make the entry stale at once. Levels and layers are stored
    // as requested, so the same request hits even if the image has more.
    find_image_cache[slot] = FindImageCacheEntry{
        .address = info.guest_address,
        .size = info.guest_size,
        .extent = info.size,
        .format = info.pixel_format,
        .type = info.type,
        .exact_fmt = exact_fmt,
        .binding = desc.type,
        .levels = info.resources.levels,
        .layers = info.resources.layers,
        .generation = registry_generation.load(std::memory_order_acquire),
        .image_id = image_id,
        .view_mip = view_mip,
        .view_slice = view_slice,
    };
    return image_id;
}

bool TextureCache::IsOld(const Image& image) const {
    // An image last used at tick 100 is not old at tick 132 but is at 133.
    return scheduler.CurrentTick() - image.tick_accessed_last > 32;
}

ImageView& TextureCache::FindTexture(ImageId image_id, const ImageDesc& desc, ViewMemo* memo,
                                     bool refresh) {
    const bool storage = desc.type == BindingType::Storage;
    if (storage) {
        Image& image = slot_images[image_id];
        if (image.info.guest_size != 0) {
            surface_metas.Write(image.info.guest_address, image.info.guest_size);
        }
        // Set before the refresh, so that RefreshImage compares level hashes and does not upload
        // unchanged guest bytes over what the GPU wrote.
        image.SetFlagsAtomic(ImageFlagBits::GpuModified);
        if (image.info.guest_address != 0) {
            QueueLinearDownload(image_id, image);
        }
    }
    if (refresh) {
        UpdateImage(image_id);
    }
    if (storage) {
        // Published after the refresh, which also synchronizes the image with its alias group.
        PublishAliasWrite(image_id);
    }
    Image& image = slot_images[image_id];
    if (memo != nullptr && !Ps4Toggle::Disabled(Ps4Toggle::TextureViewMemo)) {
        // The memo does not record the view description, so a caller must keep a separate memo for
        // each one. A changed image or backing makes it look the view up again.
        if (memo->image_id == image_id && memo->backing == image.backing && memo->view_id) {
            return slot_image_views[memo->view_id];
        }
        ImageView& view = image.FindView(desc.view_info, true);
        const Image::BackingImage& backing = *image.backing;
        memo->image_id = image_id;
        memo->backing = &backing;
        // FindView returns a reference, but the memo needs an id. last_view is trusted only if it
        // names that very view; otherwise the last id in the list is taken.
        const bool last_names_view =
            backing.last_view < backing.image_view_ids.size() &&
            &slot_image_views[backing.image_view_ids[backing.last_view]] == &view;
        memo->view_id = last_names_view ? backing.image_view_ids[backing.last_view]
                                        : backing.image_view_ids.back();
        return view;
    }
    return image.FindView(desc.view_info, true);
}

// True only if UpdateImage would have nothing to do: registered, not dirty, not aliased, no
// backing writes waiting, the full range watched and already touched in this collector tick.
bool TextureCache::IsUpToDate(ImageId image_id) const {
    const Image& image = slot_images[image_id];
    // Other threads change the flags under the main lock; this reads them without it.
    const ImageFlagBits flags = image.LoadFlags();
    constexpr ImageFlagBits looked_at = ImageFlagBits::Dirty | ImageFlagBits::Registered |
                                        ImageFlagBits::Aliased;
    return (flags & looked_at) == ImageFlagBits::Registered &&
           !has_backing_writes.load(std::memory_order_acquire) &&
           image.track_addr == image.guest_begin && image.track_addr_end == image.guest_end &&
           image.lru_touched_tick == gc_tick;
}

void TextureCache::UpdateImage(ImageId image_id) {
    if (!Ps4Toggle::Disabled(Ps4Toggle::UpdateImageFastPath) && IsUpToDate(image_id)) {
        return;
    }
    const MainLock lock{*this};
    // Queued writes come first, since they may flag this image and drop its watchers. Watching
    // starts before the refresh reads guest memory, so a CPU write during the copy is reported;
    // the other order would miss it.
    ApplyBackingWrites();
    TrackImage(image_id);
    Image& image = slot_images[image_id];
    TouchImage(image);
    RefreshImage(image);
    SynchronizeAlias(image_id);
}

// The bytes go through hash_scratch, which all calls share, so two calls must not overlap.
u64 TextureCache::HashGuestMemory(VAddr address, u64 size) {
    hash_scratch.resize(size);
    Core::MemoryManager::Instance()->CopySparseMemory(address, hash_scratch.data(), size);
    return XXH3_64bits(hash_scratch.data(), size);
}

// Drops or shortens the copies that reach past the mapped bytes, shrinks the upload to what
// remains and returns whether anything was cut. If nothing remains, copies is empty and guest_size
// is 0.
bool TextureCache::CutToMapped(ImageInfo& upload, LevelCopies& copies, u64 mapped) {
    const ImageInfo& info = upload;
    const bool rows_cut = !info.IsTiled() && !info.props.is_block && !info.props.is_volume &&
                          info.resources.layers == 1 && info.num_bits >= 8;
    bool changed = false;
    u64 end = 0;
    u32 whole_levels = 0;
    std::erase_if(copies, [&](vk::BufferImageCopy& copy) {
        const u32 level = copy.imageSubresource.mipLevel;
        const ImageInfo::MipInfo& mip = info.mips_layout[level];
        if (u64{mip.offset} + mip.size <= mapped) {
            end = std::max(end, u64{mip.offset} + mip.size);
            whole_levels = std::max(whole_levels, level + 1);
            return false;
        }
        changed = true;
        // With 32-bit texels and a pitch of 1024 a row takes 4096 bytes, so a level at offset 0
        // that is larger than 0x3000 mapped bytes keeps 3 rows. A layout that cannot be cut by
        // rows gets 0 and loses the level.
        const u64 row_bytes = u64{mip.pitch} * (info.num_bits / 8);
        const u64 rows = rows_cut && row_bytes != 0 && mip.offset < mapped
                             ? (mapped - mip.offset) / row_bytes
                             : 0;
        if (rows == 0) {
            return true;
        }
        copy.imageExtent.height = static_cast<u32>(std::min<u64>(copy.imageExtent.height, rows));
        end = std::max(end, mip.offset + rows * row_bytes);
        return false;
    });
    if (changed) {
        upload.guest_size = static_cast<u32>(end);
        upload.resources.levels = std::max(whole_levels, 1u);
    }
    return changed;
}

// The caller holds the main lock. Multisampled images are not uploaded from guest memory, and
// their dirty flags stay set.
void TextureCache::RefreshImage(Image& image) {
    if (!(image.flags & ImageFlagBits::Dirty) || image.info.guest_samples > 1) {
        return;
    }
    const ImageInfo& info = image.info;
    // Pending GPU results must reach guest memory before it is hashed or uploaded, or older bytes
    // would be used.
    ResolveReadbacks(info.guest_address, info.guest_size, true, ReadbackSource::ImageRefresh);
    std::optional<Ps4Stats::Timer> timer;
    if (Ps4Stats::enabled) {
        timer.emplace(Ps4Stats::t_refresh);
    }

    if ((image.flags & ImageFlagBits::MaybeCpuDirty) && !(image.flags & ImageFlagBits::CpuDirty)) {
        u32 w = std::min(info.size.width, 8u);
        u32 h = std::min(info.size.height, 8u);
        // Block formats count blocks of 4 by 4 texels, so 8 by 8 texels are 2 by 2 blocks: 64
        // bytes with 16-byte blocks, against 256 for plain 32-bit texels.
        if (info.props.is_block) {
            w = (w + 3) / 4;
            h = (h + 3) / 4;
        }
        const u64 hash = HashGuestMemory(info.guest_address, u64{info.num_bits / 8} * h * w);
        if (hash == image.hash) {
            image.ClearFlagsAtomic(ImageFlagBits::MaybeCpuDirty | ImageFlagBits::CpuDirty);
            return;
        }
        image.hash = hash;
    }

    Ps4Stats::image_upload_bytes.fetch_add(info.guest_size, std::memory_order_relaxed);
    const LevelCopies all = MakeLevelCopies(info, info.resources.levels);
    LevelCopies copies;
    // An image holding GPU results takes only the levels whose guest bytes changed, so the others
    // keep what the GPU wrote. Levels added by the resize start with hash 0, which sends them to
    // upload the first time. A GPU write to the memory switches the comparison off.
    const bool compare_mips = (image.flags & ImageFlagBits::GpuModified) &&
                              !(image.flags & ImageFlagBits::GpuDirty);
    if (compare_mips) {
        image.mip_hashes.resize(info.resources.levels);
    }
    for (u32 level = 0; level < all.size(); ++level) {
        if (compare_mips) {
            const ImageInfo::MipInfo& mip = info.mips_layout[level];
            const u64 hash = HashGuestMemory(info.guest_address + mip.offset, mip.size);
            if (hash == image.mip_hashes[level]) {
                continue;
            }
            image.mip_hashes[level] = hash;
        }
        copies.push_back(all[level]);
    }
    if (copies.empty()) {
        image.ClearFlagsAtomic(ImageFlagBits::Dirty);
        return;
    }
    // Only what lies in mapped guest memory is uploaded, from a buffer of that size: the rows
    // of a linear level that are mapped, the tiled levels that are wholly mapped; the rest of
    // the image reads zero.
    ImageInfo upload = info;
    const u64 mapped = Core::MemoryManager::Instance()->ClampRangeSize(info.guest_address,
                                                                       info.guest_size);
    // When something was cut, a colour image is cleared before the upload so that the missing
    // parts do not keep old texels. Depth images are not cleared.
    if (mapped < info.guest_size && CutToMapped(upload, copies, mapped)) {
        if (!info.props.is_depth) {
            runtime.ClearImage(&image, SubresourceRange{.extent = info.resources},
                               vk::ClearValue{});
        }
        if (copies.empty()) {
            image.ClearFlagsAtomic(ImageFlagBits::Dirty);
            return;
        }
    }
    // Vulkan does not allow buffer to image copies inside a render pass, so an open one is ended
    // first.
    scheduler.EndRendering();
    const auto [guest, guest_offset] =
        buffer_cache.ObtainBufferForImage(upload.guest_address, upload.guest_size);
    const auto [linear, linear_offset] = tile_manager.DetileImage(guest, guest_offset, upload);
    // The copies were laid out from the image's first byte; they now have to start where the
    // detiled data lies. Offset 0x4000 with data at 0x100 becomes 0x4100.
    for (vk::BufferImageCopy& copy : copies) {
        copy.bufferOffset += linear_offset;
    }
    runtime.UploadImage(&image, *linear, copies);
}

} // namespace VideoCore
