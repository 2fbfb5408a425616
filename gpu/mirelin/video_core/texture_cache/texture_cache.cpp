#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "common/log.h"
#include "shim/ps4_settings.h"
#include "shim/ps4_stats.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/aliasing.h"

namespace VideoCore {

namespace {

constexpr u64 GiB = u64{1} << 30;
constexpr u64 MiB = u64{1} << 20;

// Guest bytes an image is accounted with.
u64 AccountedSize(const ImageInfo& info) {
    return (info.guest_size + 1023u) & ~1023u;
}

bool ReadLinearImagesSwitch() {
    static const bool value = EmulatorSettingsImpl::Flag("VARDENNE_READBACK_LINEAR", false);
    return value;
}

bool ReadDeferredReadbacksSwitch() {
    const char* value = std::getenv("VARDENNE_DEFERRED_READBACK");
    return value != nullptr && value[0] == '1';
}

bool Aliases(const ImageInfo& a, const ImageInfo& b) {
    return GetAliasCopyExtent(a, b).has_value() || GetAliasCopyExtent(b, a).has_value();
}

} // namespace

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

GcBudgets ComputeImageBudgets(u64 device_local_memory) {
    const auto memory = static_cast<s64>(device_local_memory);
    const s64 threshold = std::min<s64>(memory, static_cast<s64>(TextureCache::TARGET_GC_THRESHOLD));
    const s64 min_vacancy_expected = 6 * threshold / 10;
    const s64 min_vacancy_critical = 2 * threshold / 10;
    const s64 min_spacing_expected = memory - static_cast<s64>(GiB);
    const s64 min_spacing_critical = memory - static_cast<s64>(512 * MiB);
    const bool large = memory >= static_cast<s64>(GiB);
    const s64 min_pressure_floor =
        large ? std::min<s64>(memory / 4, static_cast<s64>(1536 * MiB)) : static_cast<s64>(256 * MiB);
    const s64 min_critical_floor =
        large ? std::min<s64>(memory / 2, static_cast<s64>(3 * GiB)) : static_cast<s64>(512 * MiB);
    const s64 pressure =
        std::max(std::min(memory - min_vacancy_expected, min_spacing_expected), min_pressure_floor);
    const s64 critical =
        std::max(std::min(memory - min_vacancy_critical, min_spacing_critical), min_critical_floor);
    return {
        .trigger = static_cast<u64>((memory - threshold) / 2),
        .pressure = static_cast<u64>(pressure),
        .critical = static_cast<u64>(critical),
    };
}

GcBudgets ComputeSamplerBudgets(u64 max_sampler_allocations) {
    return {
        .trigger = max_sampler_allocations * 3 / 4,
        .pressure = max_sampler_allocations * 7 / 8,
        .critical = max_sampler_allocations * 15 / 16,
    };
}

TextureCache::MainLock::MainLock(TextureCache& cache_) {
    if (cache_.HeldByThisThread()) {
        return;
    }
    cache_.mutex.lock();
    cache_.lock_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    cache = &cache_;
    cache->ReleasePending();
}

TextureCache::MainLock::~MainLock() {
    if (cache != nullptr) {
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
    std::printf("GPU: deferred image readback %s (64 copies, 64 MiB pending limit)\n",
                deferred_readbacks ? "enabled" : "disabled");
    std::fflush(stdout);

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
    if (deferred_readbacks) {
        scheduler.Finish();
    }
    // Images whose release was queued go with the slot vectors; nothing runs them later.
    std::scoped_lock lock{releases->mutex};
    releases->ids.clear();
}

void TextureCache::ResolveReadbacks(VAddr, u64, bool, ReadbackSource) {
    if (!has_pending_readbacks.load(std::memory_order_acquire)) {
        return;
    }
}

void TextureCache::CancelReadbacks(VAddr, u64) {
    if (!has_pending_readbacks.load(std::memory_order_acquire)) {
        return;
    }
}

ImageId TextureCache::InsertImage(const ImageInfo& info) {
    return slot_images.insert(instance, runtime, slot_image_views, info);
}

void TextureCache::FreeImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    ResolveReadbacks(image.info.guest_address, image.info.guest_size, true,
                     ReadbackSource::ImageFree);
    if (image.IsTracked()) {
        const VAddr begin = image.track_addr;
        const VAddr end = image.track_addr_end;
        image.track_addr = image.track_addr_end = 0;
        if (begin != end) {
            tracker.UpdatePageWatchers<false, false>(begin, end - begin);
        }
    }
    UnregisterImage(image_id);
    DeleteImage(image_id);
}

void TextureCache::DeleteImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    CancelReadbacks(image.info.guest_address, image.info.guest_size);
    ASSERT_MSG(!image.IsTracked(), "Image was not untracked");
    ASSERT_MSG(!(image.flags & ImageFlagBits::Registered), "Image was not unregistered");

    const VAddr address = image.info.guest_address;
    if (image.flags & ImageFlagBits::Aliased) {
        if (const auto it = alias_states.find(address); it != alias_states.end()) {
            AliasState& state = it->second;
            if ((state.writer == image_id && state.writer_uid == image.image_uid) ||
                (state.backing == image_id && state.backing_uid == image.image_uid)) {
                state.Reset();
            }
            if (state.members > 2) {
                --state.members;
            } else {
                if (address < AddressSpaceEnd) {
                    if (ImageIds* ids = page_table.find(address >> Traits::PageBits)) {
                        for (const ImageId other_id : *ids) {
                            Image& other = slot_images[other_id];
                            if (other_id != image_id && other.info.guest_address == address &&
                                Aliases(other.info, image.info)) {
                                other.flags &= ~ImageFlagBits::Aliased;
                            }
                        }
                    }
                }
                alias_states.erase(it);
            }
        }
    }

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
    });
}

void TextureCache::ReleasePending() {
    std::vector<ImageId> due;
    {
        std::scoped_lock lock{releases->mutex};
        if (releases->ids.empty()) {
            return;
        }
        due.swap(releases->ids);
    }
    for (const ImageId image_id : due) {
        Image& image = slot_images[image_id];
        for (Image::BackingImage& backing : image.backing_images) {
            for (const ImageViewId view_id : backing.image_view_ids) {
                slot_image_views.erase(view_id);
            }
        }
        slot_images.erase(image_id);
    }
}

std::size_t TextureCache::PendingReleases() const {
    std::scoped_lock lock{releases->mutex};
    return releases->ids.size();
}

void TextureCache::RegisterImage(ImageId image_id) {
    Ps4Stats::images_registered.fetch_add(1, std::memory_order_relaxed);
    Image& image = slot_images[image_id];
    ASSERT_MSG(!(image.flags & ImageFlagBits::Registered),
               "Trying to register an already registered image");
    image.flags |= ImageFlagBits::Registered;
    registry_generation.fetch_add(1, std::memory_order_acq_rel);
    total_used_memory += AccountedSize(image.info);
    image.lru_id = lru_cache.Insert(image_id, gc_tick);
    image.lru_touched_tick = gc_tick;

    // Alias scan over the images listed on the first page.
    const VAddr address = image.info.guest_address;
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
                if (state == nullptr) {
                    const auto [it, made] = alias_states.try_emplace(address);
                    state = &it->second;
                    inserted = made;
                }
                other.flags |= ImageFlagBits::Aliased;
                ++count;
                const bool backing_live = state->backing && slot_images.is_live(state->backing) &&
                                          state->backing_uid ==
                                              slot_images[state->backing].image_uid;
                if (!backing_live ||
                    slot_images[state->backing].alias_generation < other.alias_generation) {
                    state->backing = other_id;
                    state->backing_uid = other.image_uid;
                }
            }
        }
    }
    if (state != nullptr) {
        image.flags |= ImageFlagBits::Aliased;
        state->members = (inserted ? count : state->members) + 1;
    }

    ForEachPage(address, image.info.guest_size,
                [&](u64 page) { page_table[page].push_back(image_id); });
}

void TextureCache::UnregisterImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    ASSERT_MSG(image.flags & ImageFlagBits::Registered,
               "Trying to unregister an already unregistered image");
    image.flags &= ~ImageFlagBits::Registered;
    registry_generation.fetch_add(1, std::memory_order_acq_rel);
    lru_cache.Free(image.lru_id);
    total_used_memory -= AccountedSize(image.info);
    ForEachPage(image.info.guest_address, image.info.guest_size, [&](u64 page) {
        ImageIds* ids = page_table.find(page);
        if (ids == nullptr) {
            UNREACHABLE_MSG("Unregistering unregistered page=0x{:x}", page << 12);
        }
        const auto it = std::find(ids->begin(), ids->end(), image_id);
        ASSERT_MSG(it != ids->end(), "Unregistering unregistered image in page=0x{:x}", page << 12);
        ids->erase(it);
    });
}

ImageId TextureCache::FindImageFromRange(VAddr address, std::size_t size, bool ensure_valid) {
    const MainLock lock{*this};
    boost::container::small_vector<ImageId, 16> found;
    ForEachImageInRegion(address, size, [&](ImageId image_id, Image& image) {
        if (image.info.guest_address != address) {
            return;
        }
        if (ensure_valid && !image.SafeToDownload()) {
            return;
        }
        found.push_back(image_id);
    });
    if (found.empty()) {
        return {};
    }
    if (found.size() == 1) {
        return found.front();
    }
    for (const ImageId image_id : found) {
        if (slot_images[image_id].info.guest_size == size) {
            return image_id;
        }
    }
    LOG_WARNING(Render_Vulkan, "Failed to find exact image match for copy addr={:#x}, size={:#x}",
                address, size);
    return {};
}

void TextureCache::TouchImage(const Image& image) {
    if (image.lru_touched_tick == gc_tick) {
        return;
    }
    const_cast<Image&>(image).lru_touched_tick = gc_tick;
    lru_cache.Touch(image.lru_id, gc_tick);
}

void TextureCache::MarkFound(ImageId image_id) {
    slot_images[image_id].tick_accessed_last = scheduler.CurrentTick();
}

std::optional<TextureCache::AliasState> TextureCache::FindAliasState(VAddr address) const {
    const auto it = alias_states.find(address);
    return it != alias_states.end() ? std::optional{it->second} : std::nullopt;
}

} // namespace VideoCore
