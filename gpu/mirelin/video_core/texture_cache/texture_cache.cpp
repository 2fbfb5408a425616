// The texture cache's construction, its locks, and the image registry: insertion, registration
// in the page table, deletion and deferred release, range lookups and diagnostic dumps.

#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/assert.h"
#include "common/detail.h"
#include "common/log.h"
#include "user_files.h"
#include "core/libraries/videoout/buffer.h"
#include "shader_recompiler/resource.h"
#include "shim/ps4_settings.h"
#include "shim/ps4_stats.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/texture_cache/aliasing.h"

namespace VideoCore {

namespace {

// Guest bytes an image is accounted with.
u64 AccountedSize(const ImageInfo& info) {
    // Rounds up to a multiple of 1024: 1 and 1024 both give 1024, 1025 gives 2048, and 0 stays 0.
    // RegisterImage adds this value and UnregisterImage subtracts it, so the guest size must not
    // change while an image is registered or total_used_memory drifts.
    return (info.guest_size + 1023u) & ~1023u;
}

bool ReadLinearImagesSwitch() {
    // Read once on the first call; a later change of the setting has no effect in this process.
    static const bool value = EmulatorSettingsImpl::Flag("VARDENNE_READBACK_LINEAR", false);
    return value;
}

bool ReadDeferredReadbacksSwitch() {
    const char* value = std::getenv("VARDENNE_DEFERRED_READBACK");
    // Looks at the first character alone, so "1" and "10" turn it on while "true", an empty value
    // or an unset variable leave it off.
    return value != nullptr && value[0] == '1';
}

} // namespace

TextureCache::ImageDesc::ImageDesc(const AmdGpu::Image& image, const Shader::ImageResource& desc)
    : info{image, desc}, view_info{image, desc},
      type{desc.is_written ? BindingType::Storage : BindingType::Texture} {}

TextureCache::ImageDesc::ImageDesc(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent extent)
    : info{buffer, extent}, view_info{buffer}, type{BindingType::RenderTarget} {}

TextureCache::ImageDesc::ImageDesc(const AmdGpu::DepthBuffer& buffer, AmdGpu::DepthView view,
                                   AmdGpu::DepthControl ctl, VAddr htile_address,
                                   AmdGpu::CbDbExtent extent, bool write_buffer)
    : info{buffer, view.NumSlices(), htile_address, extent, write_buffer},
      view_info{buffer, view, ctl}, type{BindingType::DepthTarget} {}

// Fills no view description from the group; this descriptor carries just the image info and the
// binding type.
TextureCache::ImageDesc::ImageDesc(const Libraries::VideoOut::BufferAttributeGroup& group,
                                   VAddr cpu_address)
    : info{group, cpu_address}, type{BindingType::VideoOut} {}

// Asks the driver once and keeps the answer. Zero in max_array_layers means not asked yet. The
// limit reported for one plain sampled 2D format serves as the ceiling for whoever calls this.
u32 TextureCache::MaxArrayLayers() {
    if (max_array_layers != 0) {
        return max_array_layers;
    }
    const vk::PhysicalDeviceImageFormatInfo2 format_info{
        .format = vk::Format::eR8G8B8A8Unorm,
        .type = vk::ImageType::e2D,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eSampled,
    };
    vk::ImageFormatProperties2 properties{};
    const vk::Result result =
        instance.GetPhysicalDevice().getImageFormatProperties2(&format_info, &properties);
    // Stays empty when the query fails, so ArrayLayerCeiling picks the fallback instead of being
    // handed the zero left in the properties.
    std::optional<u32> reported;
    if (result == vk::Result::eSuccess) {
        reported = properties.imageFormatProperties.maxArrayLayers;
    }
    max_array_layers = ArrayLayerCeiling(reported);
    LOG_INFO(Render_Vulkan, "Image array-layer ceiling: {}", max_array_layers);
    return max_array_layers;
}

// Makes the plain mutex safe to nest. An inner lock on the owning thread returns before setting
// the cache pointer, which makes its destructor a no-op and leaves the unlock to the outermost
// lock. Relaxed ordering suffices for the owner, since a thread can find its own id there just
// when it stored it itself.
TextureCache::MainLock::MainLock(TextureCache& cache_) {
    if (cache_.HeldByThisThread()) {
        return;
    }
    cache_.mutex.lock();
    cache_.lock_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    cache = &cache_;
    // Runs for outermost locks alone. A nested lock frees nothing, so image references held by the
    // outer scope are not invalidated halfway through its work.
    cache->ReleasePending();
}

TextureCache::MainLock::~MainLock() {
    if (cache != nullptr) {
        // Cleared while the mutex is still held. After the unlock another thread may already have
        // stored its id, and this store would wipe it out.
        cache->lock_owner.store(std::thread::id{}, std::memory_order_relaxed);
        cache->mutex.unlock();
    }
}

TextureCache::TextureCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                           BufferCache& buffer_cache_, PageManager& tracker_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, liverpool{liverpool_},
      buffer_cache{buffer_cache_}, tracker{tracker_}, blit_helper{instance_, scheduler_},
      tile_manager{instance_, scheduler_, runtime_, buffer_cache_.GetStreamBuffer()},
      slot_images{2048}, slot_image_views{2048},
      readback_linear_images{ReadLinearImagesSwitch()},
      deferred_readbacks{ReadDeferredReadbacksSwitch()} {
    Common::Detail("GPU: deferred image readback {} (64 copies, 64 MiB pending limit)",
                   deferred_readbacks ? "enabled" : "disabled");

    // Collection thresholds come from the device's own limits rather than constants: the sampler
    // ones from its allocation count, the image ones below from its memory budget.
    const GcBudgets sampler_budgets = ComputeSamplerBudgets(instance.GetMaxSamplerAllocationCount());
    trigger_gc_samplers = sampler_budgets.trigger;
    pressure_gc_samplers = sampler_budgets.pressure;
    critical_gc_samplers = sampler_budgets.critical;

    // Without a budget extension the instance reports its device-local heaps, which the fixed
    // defaults could exceed on a small device.
    const GcBudgets image_budgets = ComputeImageBudgets(instance.GetTotalMemoryBudget());
    trigger_gc_memory = image_budgets.trigger;
    pressure_gc_memory = image_budgets.pressure;
    critical_gc_memory = image_budgets.critical;
}

TextureCache::~TextureCache() {
    // The wait comes before readback_mutex is taken, so the lock is not held during it, and the
    // copies are done by the time RetireReadbacks handles them.
    if (deferred_readbacks) {
        // Every completed readback still reaches guest memory.
        scheduler.Finish();
        std::scoped_lock lock{readback_mutex};
        RetireReadbacks();
    }
    // Images whose release was queued go with the slot vectors; nothing runs them later.
    std::scoped_lock lock{releases->mutex};
    releases->ids.clear();
    releases->pending.store(false, std::memory_order_relaxed);
}

// Writes the first mip and first layer of a colour image to a raw file. Depth, block-compressed
// and sub-byte formats are skipped, as are images the GPU has not modified. It stalls until the
// GPU has finished, so it suits diagnosis and not normal frames.
void TextureCache::DiagDumpImage(ImageId image_id, const char* tag) {
    Image& image = slot_images[image_id];
    const ImageInfo& info = image.info;
    if (info.props.is_depth || info.props.is_block || info.num_bits < 8 ||
        !(image.flags & ImageFlagBits::GpuModified)) {
        return;
    }
    const u32 texel_bytes = info.num_bits / 8;
    // Counts whole rows including padding, so a reader of the file needs the pitch from its name.
    // A 32-bit image with pitch 1920 and height 1080 takes 4 * 1920 * 1080 = 8294400 bytes.
    // Widening the first factor keeps the product from wrapping at 32 bits.
    const u64 size = u64{texel_bytes} * info.pitch * info.size.height;
    const Vulkan::StagingBufferRef staging =
        runtime.GetStagingPool().Request(size, MemoryType::HostCached, 16, false);
    const vk::BufferImageCopy copy{
        .bufferOffset = staging.offset,
        .bufferRowLength = info.pitch,
        .bufferImageHeight = info.size.height,
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageOffset = {0, 0, 0},
        .imageExtent = {info.size.width, info.size.height, 1},
    };
    runtime.DownloadImage(&image, *staging.buffer, std::span{&copy, 1});
    // The copy has merely been recorded until this returns. The invalidate must follow it, because
    // cached host memory may otherwise still show the CPU old contents.
    scheduler.Finish();
    staging.buffer->Invalidate(staging.offset, size);

    const char* dir_value = std::getenv("VARDENNE_DIAG_DIR");
    const std::string dir = dir_value != nullptr && dir_value[0] != '\0' ? dir_value : "out/diag";
    (void)UserFiles::MakeNamedFolders(dir); // a file that cannot be written below says so
    // Shared by all dumps of the process, so repeated dumps of one image get separate names. It
    // restarts at 0 in the next run, where a file of the same name is truncated.
    static std::atomic<int> sequence{0};
    char path[512];
    std::snprintf(path, sizeof(path), "%s/%03d_%s_%llx_%ux%u_p%u_b%u_f%d.raw", dir.c_str(),
                  sequence.fetch_add(1), tag, static_cast<unsigned long long>(info.guest_address),
                  info.size.width, info.size.height, info.pitch, texel_bytes,
                  static_cast<int>(info.pixel_format));
    // Through the player's files: a named pipe or folder at the name is refused at once.
    UserFiles::File opened;
    std::FILE* file = nullptr;
    if (!UserFiles::OpenNamed(path, UserFiles::Access::Truncate, &opened) && !opened.StatRegular()) {
        file = UserFiles::Stream(std::move(opened), "wb");
    }
    if (file == nullptr) {
        std::printf("Diag: cannot write %s\n", path);
        std::fflush(stdout);
        return;
    }
    std::fwrite(staging.mapped, 1, size, file);
    std::fclose(file);
    std::printf("Diag: %s\n", path);
    std::fflush(stdout);
}

// Creates the slot and nothing more. Address lookups do not find the image until RegisterImage
// lists it in the page table.
ImageId TextureCache::InsertImage(const ImageInfo& info) {
    return slot_images.insert(instance, runtime, slot_image_views, info);
}

// Full removal in the order DeleteImage demands: it asserts that the image is neither tracked nor
// registered. Readbacks are resolved first, since DeleteImage cancels those remaining over the
// same range.
void TextureCache::FreeImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    ResolveReadbacks(image.info.guest_address, image.info.guest_size, true,
                     ReadbackSource::ImageFree);
    UntrackImage(image_id);
    UnregisterImage(image_id);
    DeleteImage(image_id);
}

// Detaches an image from the shared records but keeps its slot and views alive, because submitted
// GPU work may still use them. They go later, once the deferred operation has queued the id and
// ReleasePending picks it up.
void TextureCache::DeleteImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    CancelReadbacks(image.info.guest_address, image.info.guest_size);
    ASSERT_MSG(!image.IsTracked(), "Image was not untracked");
    ASSERT_MSG(!(image.flags & ImageFlagBits::Registered), "Image was not unregistered");

    const VAddr address = image.info.guest_address;
    if (image.flags & ImageFlagBits::Aliased) {
        if (const auto it = alias_states.find(address); it != alias_states.end()) {
            AliasState& state = it->second;
            // The uid is compared along with the id because slot ids are reused: an equal id may
            // belong to a different image. A match clears the state so that it does not keep
            // naming an image about to disappear.
            if ((state.writer == image_id && state.writer_uid == image.image_uid) ||
                (state.backing == image_id && state.backing_uid == image.image_uid)) {
                state.Reset();
            }
            // With three members, one leaves and the two others still alias each other, so just
            // the count drops. With two, a single image remains and has nothing to alias, so its
            // flag is cleared and the state is erased.
            if (state.members > 2) {
                --state.members;
            } else {
                if (address < AddressSpaceEnd) {
                    // The survivor shares the start address, so the list of the first page is
                    // enough to find it.
                    if (ImageIds* ids = page_table.find(address >> Traits::PageBits)) {
                        for (const ImageId other_id : *ids) {
                            Image& other = slot_images[other_id];
                            if (other_id != image_id && other.info.guest_address == address &&
                                Aliases(other.info, image.info)) {
                                other.ClearFlagsAtomic(ImageFlagBits::Aliased);
                            }
                        }
                    }
                }
                alias_states.erase(it);
            }
        }
    }

    // Zero means the image has no such metadata surface.
    for (const VAddr meta : {image.info.meta_info.cmask_addr, image.info.meta_info.fmask_addr,
                             image.info.meta_info.htile_addr}) {
        if (meta != 0) {
            surface_metas.Erase(meta, image.image_uid);
        }
    }
    {
        std::scoped_lock lock{download_images_mutex};
        download_images.erase(image_id);
    }
    // The release only queues the id: it runs inside a submission, where taking the main lock
    // could wait on a holder that waits for that very submission.
    scheduler.DeferOperation([queue = releases, image_id] {
        std::scoped_lock lock{queue->mutex};
        queue->ids.push_back(image_id);
        queue->pending.store(true, std::memory_order_release);
    });
}

// Called by MainLock with the main mutex held, which makes erasing slots here possible. The flag
// check spares the usual empty case a second lock; an id queued just after it waits for the next
// outermost lock.
void TextureCache::ReleasePending() {
    if (!releases->pending.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<ImageId> due;
    {
        std::scoped_lock lock{releases->mutex};
        // Taking the whole list by swap keeps the queue lock short, so a deferred operation never
        // waits for images to be destroyed.
        due.swap(releases->ids);
        // Cleared under the same lock as the swap. An id pushed afterwards sets the flag again, so
        // none is left behind with the flag down.
        releases->pending.store(false, std::memory_order_relaxed);
    }
    for (const ImageId image_id : due) {
        Image& image = slot_images[image_id];
        // Views go before their image, as the image holds the only list of their ids used here.
        for (Image::BackingImage& backing : image.backing_images) {
            for (const ImageViewId view_id : backing.image_view_ids) {
                slot_image_views.erase(view_id);
            }
        }
        slot_images.erase(image_id);
    }
}

// Counts ids already queued; images whose deferred operation has not yet run are not included.
std::size_t TextureCache::PendingReleases() const {
    std::scoped_lock lock{releases->mutex};
    return releases->ids.size();
}

// Makes an image findable by address, accounts its memory, enters it in the LRU list and links it
// with images that alias it.
void TextureCache::RegisterImage(ImageId image_id) {
    Ps4Stats::images_registered.fetch_add(1, std::memory_order_relaxed);
    Image& image = slot_images[image_id];
    ASSERT_MSG(!(image.flags & ImageFlagBits::Registered),
               "Trying to register an already registered image");
    image.SetFlagsAtomic(ImageFlagBits::Registered);
    // Raised here and in UnregisterImage, so an unchanged value means no image has entered or left
    // the registry in between.
    registry_generation.fetch_add(1, std::memory_order_acq_rel);
    total_used_memory += AccountedSize(image.info);
    image.lru_id = lru_cache.Insert(image_id, gc_tick);
    image.lru_touched_tick = gc_tick;

    // Alias scan over the images listed on the first page.
    const VAddr address = image.info.guest_address;
    // Runs before the new image joins the page lists, so it meets earlier images alone. One page
    // is enough, because an alias must have the same start address.
    AliasState* state = nullptr;
    bool inserted = false;
    u32 count = 0;
    if (address < AddressSpaceEnd) {
        if (const ImageIds* ids = page_table.find(address >> Traits::PageBits)) {
            for (const ImageId other_id : *ids) {
                if (other_id == image_id) {
                    continue;
                }
                Image& other = slot_images[other_id];
                if (other.info.guest_address != address || !Aliases(other.info, image.info)) {
                    continue;
                }
                // The state is created at the first real alias, so an address with a single image
                // has no entry.
                if (state == nullptr) {
                    const auto [it, made] = alias_states.try_emplace(address);
                    state = &it->second;
                    inserted = made;
                }
                other.SetFlagsAtomic(ImageFlagBits::Aliased);
                ++count;
                // The slot must be live and carry the recorded uid; a reused slot would pass the
                // first test and fail the second.
                const bool backing_live = state->backing && slot_images.is_live(state->backing) &&
                                          state->backing_uid ==
                                              slot_images[state->backing].image_uid;
                // Picks the alias with the highest generation, and a tie keeps the earlier choice.
                // From a state without a backing, generations 5, 9, 9 select the first image, then
                // the second, and stay there.
                if (!backing_live ||
                    slot_images[state->backing].alias_generation < other.alias_generation) {
                    state->backing = other_id;
                    state->backing_uid = other.image_uid;
                }
            }
        }
    }
    if (state != nullptr) {
        image.SetFlagsAtomic(ImageFlagBits::Aliased);
        // A new state counts the images just found plus this one: one earlier image gives 2. An
        // existing state already includes them, so a third image takes it from 2 to 3.
        state->members = (inserted ? count : state->members) + 1;
    }

    // Lists the image on each page it covers. UnregisterImage walks the same range to remove it,
    // so address and size must stay fixed in between.
    ForEachPage(address, image.info.guest_size,
                [&](u64 page) { page_table[page].push_back(image_id); });
}

// Reverses RegisterImage except for the alias state, which DeleteImage settles. The slot stays
// valid, so the image can still be read afterwards.
void TextureCache::UnregisterImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    ASSERT_MSG(image.flags & ImageFlagBits::Registered,
               "Trying to unregister an already unregistered image");
    image.ClearFlagsAtomic(ImageFlagBits::Registered);
    registry_generation.fetch_add(1, std::memory_order_acq_rel);
    lru_cache.Free(image.lru_id);
    total_used_memory -= AccountedSize(image.info);
    ForEachPage(image.info.guest_address, image.info.guest_size, [&](u64 page) {
        ImageIds* ids = page_table.find(page);
        if (ids == nullptr) {
            UNREACHABLE_MSG("Unregistering unregistered page=0x{:x}", page << 12);
        }
        // Removes one entry per page, matching the single push made at registration. A missing
        // entry means the range changed or the page table is out of step, hence the assertion.
        const auto it = std::find(ids->begin(), ids->end(), image_id);
        ASSERT_MSG(it != ids->end(), "Unregistering unregistered image in page=0x{:x}", page << 12);
        ids->erase(it);
    });
}

// Finds an image that starts exactly at the address; one that merely overlaps the range is
// ignored. The returned id is dependable after the call just while the caller holds an outer
// MainLock.
ImageId TextureCache::FindImageFromRange(VAddr address, std::size_t size, bool ensure_valid,
                                         bool* any_at_address) {
    const MainLock lock{*this};
    boost::container::small_vector<ImageId, 16> found;
    bool any = false;
    ForEachImageInRegion(address, size, [&](ImageId image_id, Image& image) {
        if (image.info.guest_address != address) {
            return;
        }
        // Set before the download check, so a caller that gets no id can tell an empty address
        // from one whose images were all rejected.
        any = true;
        if (ensure_valid && !image.SafeToDownload()) {
            return;
        }
        found.push_back(image_id);
    });
    if (any_at_address != nullptr) {
        *any_at_address = any;
    }
    if (found.empty()) {
        return {};
    }
    // A lone candidate is accepted even when its size differs from the request.
    if (found.size() == 1) {
        return found.front();
    }
    // Among several, the first with the exact size wins. With sizes 0x1000 and 0x4000, a request
    // for 0x4000 returns the second, while 0x2000 matches neither and ends in the warning and a
    // null id.
    for (const ImageId image_id : found) {
        if (slot_images[image_id].info.guest_size == size) {
            return image_id;
        }
    }
    LOG_WARNING(Render_Vulkan, "Failed to find exact image match for copy addr={:#x}, size={:#x}",
                address, size);
    return {};
}

// Moves the image in the LRU list at most once per collection tick, so repeated use within a tick
// costs one comparison. RegisterImage sets the same tick, which makes a touch right after
// registration a no-op.
void TextureCache::TouchImage(const Image& image) {
    if (image.lru_touched_tick == gc_tick) {
        return;
    }
    const_cast<Image&>(image).lru_touched_tick = gc_tick;
    lru_cache.Touch(image.lru_id, gc_tick);
}

// Records the scheduler's tick, which is separate from the collection tick that TouchImage uses,
// and leaves the LRU position alone.
void TextureCache::MarkFound(ImageId image_id) {
    slot_images[image_id].tick_accessed_last = scheduler.CurrentTick();
}

} // namespace VideoCore
