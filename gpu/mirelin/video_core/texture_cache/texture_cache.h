// The texture cache: one host image per guest surface the GPU samples, stores to or renders into,
// registered by the 1 MiB pages of guest memory it covers, kept in a least-recently-used list
// within a memory budget, and released once the GPU is done with it. It also keeps the records of
// the render targets' metadata surfaces.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/least_recently_used_cache.h"
#include "common/multi_level_page_table.h"
#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/readback_queue.h"
#include "video_core/texture_cache/sampler.h"
#include "video_core/texture_cache/surface_metadata.h"
#include "video_core/texture_cache/tile_manager.h"

namespace AmdGpu {
class Liverpool;
struct BorderColorBuffer;
} // namespace AmdGpu

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
} // namespace Vulkan

namespace Libraries::VideoOut {
struct BufferAttributeGroup;
}

namespace Shader {
struct ImageResource;
}

namespace VideoCore {

class Buffer;
class BufferCache;
class PageManager;

// Who asked for a readback (index into the readback statistics).
enum class ReadbackSource : u8 {
    Unknown = 0,
    BufferObtain = 1,
    BufferForImage = 2,
    BufferUpload = 3,
    CpuWrite = 4,
    CpuRead = 5,
    ImageDownload = 6,
    GpuPartialWrite = 7,
    ImageRefresh = 8,
    CacheCleanup = 9,
    ImageFree = 10,
    Count = 11,
};
[[nodiscard]] const char* NameOf(ReadbackSource source);

// Image memory budgets in bytes: a collection runs from `trigger` on and evicts harder from
// `pressure` and `critical` on.
struct GcBudgets {
    u64 trigger = 0;
    u64 pressure = 0;
    u64 critical = 0;

    bool operator==(const GcBudgets&) const = default;
};
// The starting budgets for the device-local memory budget the device reports (or, without a
// budget extension, its device-local heaps).
[[nodiscard]] GcBudgets ComputeImageBudgets(u64 device_local_memory);
// Sampler budgets for the device's limit on sampler objects.
[[nodiscard]] GcBudgets ComputeSamplerBudgets(u64 max_sampler_allocations);

// The slot of a lookup request in the memo of 1024 entries.
[[nodiscard]] u32 FindImageCacheSlot(VAddr address, u32 guest_size, u32 width, u32 height,
                                     vk::Format format, u32 binding, bool exact_fmt);

class TextureCache {
public:
    enum class BindingType : u32 {
        Texture = 0,
        Storage = 1,
        RenderTarget = 2,
        DepthTarget = 3,
        VideoOut = 4,
    };

    // A lookup request. FindImage may move the view's base level and layer and clamps the view
    // range to the image it returns.
    struct ImageDesc {
        ImageDesc() = default;
        ImageDesc(const AmdGpu::Image& image, const Shader::ImageResource& desc);
        ImageDesc(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent extent);
        ImageDesc(const AmdGpu::DepthBuffer& buffer, AmdGpu::DepthView view,
                  AmdGpu::DepthControl ctl, VAddr htile_address, AmdGpu::CbDbExtent extent,
                  bool write_buffer);
        ImageDesc(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr cpu_address);

        ImageInfo info;
        ImageViewInfo view_info;
        BindingType type = BindingType::Texture;
    };

    // One finished lookup of the memo.
    struct FindImageCacheEntry {
        VAddr address = 0;
        u64 size = 0;
        Extent3D extent{0, 0, 0};
        vk::Format format = vk::Format::eUndefined;
        AmdGpu::ImageType type = AmdGpu::ImageType::Invalid;
        bool exact_fmt = false;
        BindingType binding = BindingType::Texture;
        u32 levels = 0;
        u32 layers = 0;
        u64 generation = ~u64{0};
        ImageId image_id{};
        s32 view_mip = -1;
        s32 view_slice = -1;
    };

    // What overlap resolution made of a candidate: the image to use (invalid: none) and the
    // level and layer of the request inside it (-1: none).
    struct OverlapResult {
        ImageId image_id{};
        s32 view_mip = -1;
        s32 view_slice = -1;
    };
    // The view one texture binding took last: a repeated FindTexture of the same request and
    // image skips the view search. Owned by the caller, one per binding.
    struct ViewMemo {
        ImageId image_id{};
        const Image::BackingImage* backing = nullptr; // compared only
        ImageViewId view_id{};
    };

    static constexpr u64 DEFAULT_PRESSURE_GC_MEMORY = 1536ull << 20;
    static constexpr u64 DEFAULT_CRITICAL_GC_MEMORY = 3ull << 30;
    static constexpr u64 TARGET_GC_THRESHOLD = 8ull << 30;

    using ImageIds = boost::container::small_vector<ImageId, 16>;
    struct Traits {
        using Entry = ImageIds;
        static constexpr u64 AddressSpaceBits = 40;
        static constexpr u64 FirstLevelBits = 10;
        static constexpr u64 PageBits = 20;
    };
    using PageTable = Common::MultiLevelPageTable<Traits>;
    static constexpr u64 AddressSpaceEnd = u64{1} << Traits::AddressSpaceBits;

    // State of one group of images that alias one guest address.
    struct AliasState {
        u64 backing_uid = 0;
        u64 writer_uid = 0;
        ImageId backing{};
        ImageId writer{};
        u32 members = 0;

        void Reset() {
            backing_uid = writer_uid = 0;
            backing = writer = ImageId{};
        }
    };

    // The main lock, taken unless the calling thread holds it already. Releases due since it
    // was last taken are carried out as it is taken.
    class MainLock {
    public:
        explicit MainLock(TextureCache& cache);
        ~MainLock();
        MainLock(const MainLock&) = delete;
        MainLock& operator=(const MainLock&) = delete;

    private:
        TextureCache* cache = nullptr; // null when the thread held the lock already
    };

    TextureCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 Vulkan::Runtime& runtime, AmdGpu::Liverpool* liverpool, BufferCache& buffer_cache,
                 PageManager& tracker);
    ~TextureCache();

    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;

    // The image holding the requested surface, found, merged or made (registered, not yet
    // uploaded); the invalid id for a request without a guest address or with a description the
    // guest got wrong.
    [[nodiscard]] ImageId FindImage(ImageDesc& desc, bool exact_fmt = false);

    // Views of a found image (`desc` as FindImage left it). Each marks the use, brings the
    // content up to date and returns a view of the current backing.
    [[nodiscard]] ImageView& FindTexture(ImageId image_id, const ImageDesc& desc,
                                         ViewMemo* memo = nullptr, bool refresh = true);
    [[nodiscard]] ImageView& FindRenderTarget(ImageId image_id, const ImageDesc& desc);
    // Also registers the HTILE surface and, for a separate stencil plane, the image holding
    // its memory, associated with this depth image.
    [[nodiscard]] ImageView& FindDepthTarget(ImageId image_id, const ImageDesc& desc);
    // The depth image a stencil image was associated with, while it lives and is registered;
    // otherwise the association is dropped and the invalid id returned.
    [[nodiscard]] ImageId GetAssociatedDepth(Image& image);
    // Whether the image waits in the set written back at the next submission.
    [[nodiscard]] bool IsDownloadQueued(ImageId image_id);
    // Cuts the level copies of an upload to guest memory that ends `mapped` bytes after the
    // image's address: whole levels stay, a linear single-layer level keeps its mapped rows,
    // other levels go; `upload` then describes the bytes the kept copies read. False when
    // nothing was cut.
    static bool CutToMapped(ImageInfo& upload, LevelCopies& copies, u64 mapped);
    // Whether an image queued to go back to guest memory overlaps the range.
    [[nodiscard]] bool DownloadQueuedIn(VAddr address, u64 size);

    // The device's array-layer limit for sampled 2D images, asked once; never below 256.
    [[nodiscard]] u32 MaxArrayLayers();

    // Write watchers over the image's guest range. Main lock held.
    void TrackImage(ImageId image_id);
    void TrackImageHead(ImageId image_id);
    void TrackImageTail(ImageId image_id);
    void UntrackImageHead(ImageId image_id);
    void UntrackImageTail(ImageId image_id);

    // Registered, clean, wholly watched and touched in this collection tick.
    [[nodiscard]] bool IsUpToDate(ImageId image_id) const;
    // Brings the image's content up to date with guest memory; takes the main lock unless the
    // fast path answers.
    void UpdateImage(ImageId image_id);
    // Uploads what changed in guest memory. Main lock held.
    void RefreshImage(Image& image);

    // Ends the life of a registered image: readbacks resolved, untracked, unregistered, deleted.
    // Main lock held.
    void FreeImage(ImageId image_id);
    // Releases an image that is neither tracked nor registered once the GPU has passed the
    // current tick. Main lock held.
    void DeleteImage(ImageId image_id);

    // Makes an image of the description in the slot vector (not registered). Main lock held.
    [[nodiscard]] ImageId InsertImage(const ImageInfo& info);
    // Puts the image on its pages, in the LRU list and the accounting, and joins it to the
    // alias group at its address. Main lock held.
    void RegisterImage(ImageId image_id);
    void UnregisterImage(ImageId image_id);

    // The image starting exactly at address (with ensure_valid: written by the GPU and not
    // dirty); among several, the one of exactly `size` bytes; the invalid id when none.
    // `any_at_address`, when given, learns whether some image starts there at all.
    [[nodiscard]] ImageId FindImageFromRange(VAddr address, std::size_t size,
                                             bool ensure_valid = true,
                                             bool* any_at_address = nullptr);

    // Marks the image used in the current collection tick.
    void TouchImage(const Image& image);
    void MarkFound(ImageId image_id);
    [[nodiscard]] u64 RegistryGeneration() const {
        return registry_generation.load(std::memory_order_acquire);
    }

    // Guest memory changed under the images.
    // A CPU write (a write fault or the memory hooks): images sharing a byte become dirty,
    // those sharing only a 4 KiB page lose the watchers of that page or become maybe-dirty.
    void InvalidateMemory(VAddr address, std::size_t size);
    // Host code wrote guest memory through the backing; applied under the main lock later.
    // Any thread; takes only the backing-write lock.
    void NoteBackingWrite(VAddr address, u64 size);
    // Applies the noted host writes. Main lock held.
    void ApplyBackingWrites();
    // A GPU transfer wrote guest memory from `address`: the image starting there is GPU-dirty.
    void InvalidateMemoryFromGPU(VAddr address, std::size_t max_size);
    // Writes every image over [address, address + size) whose newest content is the GPU's
    // (written by the GPU, not changed in guest memory since) into the buffer cache's copy of its
    // memory, each over its own whole range (with `skip_at_address`, not one starting at
    // `address`); true when there was one. Takes the main lock.
    bool WriteImagesIntoBuffer(VAddr address, u64 size, bool skip_at_address);
    // The range is unmapped: every image meeting it is freed.
    void UnmapMemory(VAddr cpu_addr, std::size_t size);
    // Hash if needed, maybe dirty, no longer watched. Main lock held.
    void MarkAsMaybeDirty(ImageId image_id, Image& image);
    // Removes the image's watchers. Main lock held.
    void UntrackImage(ImageId image_id);
    // Takes the image out of its alias group's state. Main lock held.
    void InvalidateAlias(Image& image);

    // Alias groups: images of one guest address that can exchange content.
    // The GPU is about to write the image: it takes the next generation and becomes its group's
    // backing (when it holds all of it) or pending writer. Takes the main lock.
    void PublishAliasWrite(ImageId image_id);
    // The image is about to be used: the group's newest content is copied into it. Main lock
    // held.
    void SynchronizeAlias(ImageId image_id);
    // Copies the pending writer into the backing; false when they cannot exchange content.
    bool CommitAliasWriter(AliasState& state);
    void CopyAlias(ImageId src_id, ImageId dst_id, Extent3D extent);

    // One collection, once per submission: images over the memory budget and samplers over
    // theirs are evicted, least recently used first.
    void RunGarbageCollector();
    void GarbageCollectImages();
    void GarbageCollectSamplers();
    // The cached Vulkan sampler of a guest sampler, made on first use.
    [[nodiscard]] vk::Sampler GetSampler(const AmdGpu::Sampler& sampler,
                                         AmdGpu::BorderColorBuffer border_color_base,
                                         bool is_depth, float extra_lod_bias = 0.0f);
    [[nodiscard]] std::size_t SamplerCount();
    // Evicted samplers whose Vulkan objects are destroyed (once the GPU was done with them).
    [[nodiscard]] u64 SamplersReleased() const {
        return samplers_released->load(std::memory_order_acquire);
    }

    // Readbacks of images the GPU wrote.
    struct PendingDownload {
        VAddr guest_address = 0;
        u32 size = 0;
        Vulkan::StagingBufferRef staging{};
    };
    struct ReadbackImageStat {
        VAddr address = 0;
        u32 width = 0;
        u32 height = 0;
        u32 bits = 0;
        u32 copies = 0;
        u32 cpu_accesses = 0;
        vk::Format format = vk::Format::eUndefined;

        [[nodiscard]] u64 Bytes() const {
            return u64{width} * height * bits / 8;
        }
    };
    struct ReadbackCounters {
        u64 queued = 0;
        u64 completed = 0;
        u64 waited = 0;
        u64 canceled = 0;
        u64 peak_bytes = 0;
        std::size_t entries = 0;
        u64 bytes = 0;
    };
    // Writes the queued images back into guest memory: at once, or through the readback queue
    // when readbacks are deferred.
    void ProcessDownloadImages();
    // Records the copy of a GPU-written image into fresh staging space.
    [[nodiscard]] std::optional<PendingDownload> RecordImageDownload(ImageId image_id);
    // Writes one GPU-written image back: waiting now (sync) or once the GPU has finished.
    void DownloadImageMemory(ImageId image_id, bool sync);
    // Completes the pending readbacks covering the range; true when there was one. Without
    // assume_locks the work runs on the command processor's thread and this one waits.
    bool ResolveReadbacks(VAddr address, u64 size, bool assume_locks, ReadbackSource source);
    // Writes back what the GPU has finished; true while bytes stay queued. Readback lock held.
    bool RetireReadbacks();
    // Drops the pending readbacks covering the range (their data never reaches memory).
    void CancelReadbacks(VAddr address, u64 size);
    // Writes level 0, layer 0 of a GPU-written colour image to a raw file (diagnostics).
    void DiagDumpImage(ImageId image_id, const char* tag);
    [[nodiscard]] ReadbackCounters GetReadbackCounters();
    [[nodiscard]] ReadbackSourceStats& GetReadbackSourceStats() {
        return readback_sources;
    }

    [[nodiscard]] Image& GetImage(ImageId image_id) {
        return slot_images[image_id];
    }
    [[nodiscard]] ImageView& GetImageView(ImageViewId view_id) {
        return slot_image_views[view_id];
    }
    [[nodiscard]] TileManager& GetTileManager() {
        return tile_manager;
    }
    [[nodiscard]] bool IsImageLive(ImageId image_id) const {
        return slot_images.is_live(image_id);
    }

    // Calls func(image_id, image) once for every registered image whose guest range meets
    // [address, address + size), page by page. Main lock held.
    template <typename Func>
    void ForEachImageInRegion(VAddr address, u64 size, Func&& func);

    // Metadata surfaces.
    [[nodiscard]] SurfaceMetadata& GetSurfaceMetadata() {
        return surface_metas;
    }
    [[nodiscard]] std::optional<SurfaceMetadata::Type> IsMeta(VAddr address) const {
        return surface_metas.TypeAt(address);
    }
    [[nodiscard]] bool IsMetaCleared(VAddr address, u32 slice) const {
        return surface_metas.IsCleared(address, slice);
    }
    bool ClearMeta(VAddr address, u64 size) {
        return surface_metas.Clear(address, size);
    }
    void FillMeta(VAddr address, u64 size, u32 value) {
        surface_metas.Fill(address, size, value);
    }
    void NoteMetaShaderWrite(VAddr address, u64 size) {
        if (size != 0) {
            surface_metas.Write(address, size);
        }
    }
    [[nodiscard]] std::optional<u32> HtileReadValue(VAddr address, u64 size) const {
        return surface_metas.HtileWord(address, size);
    }
    [[nodiscard]] std::optional<u32> HtileReadExtent(VAddr address) const {
        return surface_metas.HtileExtent(address);
    }
    bool TouchMeta(VAddr address, u32 slice) {
        return surface_metas.Touch(address, slice);
    }

    // For tests and statistics.
    [[nodiscard]] u64 TotalUsedMemory() const {
        return total_used_memory;
    }
    [[nodiscard]] GcBudgets ImageBudgets() const {
        return {trigger_gc_memory, pressure_gc_memory, critical_gc_memory};
    }
    [[nodiscard]] GcBudgets SamplerBudgets() const {
        return {trigger_gc_samplers, pressure_gc_samplers, critical_gc_samplers};
    }
    [[nodiscard]] const ImageIds* PageEntry(u64 page) const {
        return page_table.find(page);
    }
    [[nodiscard]] std::optional<AliasState> FindAliasState(VAddr address) const;
    [[nodiscard]] AliasState* MutableAliasState(VAddr address) {
        const auto it = alias_states.find(address);
        return it != alias_states.end() ? &it->second : nullptr;
    }
    [[nodiscard]] const Common::LeastRecentlyUsedCache<ImageId, u64>& LruCache() const {
        return lru_cache;
    }
    // Guest writes to image backings wait to be applied.
    [[nodiscard]] bool HasBackingWrites() const {
        return has_backing_writes.load(std::memory_order_acquire);
    }
    [[nodiscard]] u64 GcTick() const {
        return gc_tick;
    }
    // Releases handed over by the scheduler and not yet carried out.
    [[nodiscard]] std::size_t PendingReleases() const;

private:
    // Decides how the request relates to one overlapping cached image and acts on it: reuse,
    // a view into it, a larger replacement, folding it into the merged image, or dropping it.
    // `image_info` must not live in the slot vector (images may be created). Main lock held.
    OverlapResult ResolveOverlap(const ImageInfo& image_info, BindingType binding,
                                 ImageId cache_image_id, ImageId merged_image_id);
    // A depth request over a colour image or the other way round: the cached image when the
    // binding can use it as it is, else a new image holding its content (the cached one freed);
    // the invalid id when neither is depth.
    ImageId ResolveDepthOverlap(const ImageInfo& requested_info, BindingType binding,
                                ImageId cache_image_id);
    // A new image of `info`, uploaded from guest memory with the old image's content copied
    // over it; the old image is freed.
    ImageId ExpandImage(const ImageInfo& info, ImageId image_id);
    // Reports, once per address, a cached image and a request that share an address and layout
    // and that the rules cannot place.
    void ReportUnresolvableOverlap(const ImageInfo& requested, BindingType binding,
                                   ImageId cache_image_id, ImageId merged_image_id);
    // Whether the reference names the image now in that slot.
    [[nodiscard]] bool IsLive(ImageId image_id, u64 uid) const;
    // The walk of one eviction pass over the images last used at or before `cut`.
    struct EvictionPass {
        u32 allowance;
        bool pressured;
        bool aggressive;
    };
    void EvictImages(u64 cut, EvictionPass pass);
    void EvictSamplers(u64 cut, u32 allowance);
    // Not used for more than 32 scheduler ticks.
    [[nodiscard]] bool IsOld(const Image& image) const;
    // Queues a linear (or at most 8 texels wide) image for the write-back at the next
    // submission when linear readbacks are on.
    void QueueLinearDownload(ImageId image_id, const Image& image);
    // XXH3-64 of guest bytes read through the backing (unmapped bytes read as zero).
    u64 HashGuestMemory(VAddr address, u64 size);
    // The bytes a download of the image writes; none (with a warning) when they would pass
    // its guest range.
    [[nodiscard]] std::optional<u32> DownloadSize(const Image& image) const;
    // Records the copy of level 0 (every layer) into the staging space.
    void RecordDownloadCopy(Image& image, const Vulkan::StagingBufferRef& staging);
    // Makes the staging data visible and writes it to guest memory.
    static void WriteBack(VAddr address, const Vulkan::StagingBufferRef& staging, u64 size);
    // Waits for the last watched entry covering the range and retires; the profile counts.
    void ResolveStep(VAddr address, u64 size, ReadbackSource source);
    std::optional<u64> LastCoveringTick(VAddr address, u64 size) const;
    void ReportReadbackProfile();

    // Ids whose release the GPU has allowed, filled by the scheduler's deferred operations and
    // emptied by the next holder of the main lock. Shared with the queued operations, so that a
    // late one finds it after the cache is gone.
    struct ReleaseQueue {
        mutable std::mutex mutex;
        std::vector<ImageId> ids;
        std::atomic<bool> pending{false}; // ids is not empty; read without the lock
    };

    template <typename Func>
    void ForEachPage(VAddr address, u64 size, Func&& func);
    // Destroys the views and images whose release is due; main lock held.
    void ReleasePending();
    bool HeldByThisThread() const {
        return lock_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    AmdGpu::Liverpool* liverpool;
    BufferCache& buffer_cache;
    PageManager& tracker;
    BlitHelper blit_helper;
    TileManager tile_manager;
    Common::SlotVector<Image> slot_images;
    ImageViewSlots slot_image_views;
    std::unordered_map<u64, Sampler> samplers;
    std::unordered_set<ImageId> download_images;
    u64 total_used_memory = 0;
    u32 max_array_layers = 0;
    u64 gc_evictions = 0;
    u64 gc_downloads = 0;
    std::chrono::steady_clock::time_point gc_report_time{};
    u64 trigger_gc_memory = 0;
    u64 pressure_gc_memory = 0;
    u64 critical_gc_memory = 0;
    u64 total_used_samplers = 0;
    u64 trigger_gc_samplers = 0;
    u64 pressure_gc_samplers = 0;
    u64 critical_gc_samplers = 0;
    u64 gc_tick = 0;
    Common::LeastRecentlyUsedCache<ImageId, u64> lru_cache;
    Common::LeastRecentlyUsedCache<u64, u64> sampler_lru_cache;
    const bool readback_linear_images;
    const bool deferred_readbacks;
    std::atomic<bool> has_pending_readbacks{false};
    ReadbackQueue<Vulkan::StagingBufferRef> pending_readbacks;
    std::mutex readback_mutex;
    u64 readbacks_queued = 0;
    u64 readbacks_completed = 0;
    u64 readbacks_waited = 0;
    u64 readbacks_canceled = 0;
    u64 readbacks_peak_bytes = 0;
    std::chrono::steady_clock::time_point readback_report = std::chrono::steady_clock::now();
    std::array<ReadbackImageStat, 16> readback_images{};
    ReadbackSourceStats readback_sources;
    PageTable page_table;
    std::mutex mutex;
    std::atomic<std::thread::id> lock_owner{};
    std::mutex backing_writes_mutex;
    std::vector<std::pair<VAddr, u64>> backing_writes;
    std::atomic<bool> has_backing_writes{false};
    std::unordered_map<VAddr, AliasState> alias_states;
    std::unordered_set<VAddr> unresolvable_reported;
    std::atomic<u64> alias_generation{0};
    std::array<FindImageCacheEntry, 1024> find_image_cache{};
    std::atomic<u64> registry_generation{0};
    std::mutex samplers_mutex;
    std::mutex download_images_mutex;
    SurfaceMetadata surface_metas;
    std::vector<u8> hash_scratch;
    std::shared_ptr<ReleaseQueue> releases = std::make_shared<ReleaseQueue>();
    // Counts destroyed samplers; shared with the deferred destructions.
    std::shared_ptr<std::atomic<u64>> samplers_released = std::make_shared<std::atomic<u64>>(0);
};

template <typename Func>
void TextureCache::ForEachPage(VAddr address, u64 size, Func&& func) {
    // Pages past the 40-bit guest address space are none of the table's.
    if (size == 0 || address >= AddressSpaceEnd) {
        return;
    }
    const u64 end = size > AddressSpaceEnd - address ? AddressSpaceEnd : address + size;
    const u64 last_page = (end - 1) >> Traits::PageBits;
    for (u64 page = address >> Traits::PageBits; page <= last_page; ++page) {
        func(page);
    }
}

template <typename Func>
void TextureCache::ForEachImageInRegion(VAddr address, u64 size, Func&& func) {
    if (size == 0) {
        return;
    }
    const u64 end = size > ~u64{0} - address ? ~u64{0} : address + size;
    boost::container::small_vector<ImageId, 16> picked;
    ForEachPage(address, size, [&](u64 page) {
        const ImageIds* ids = page_table.find(page);
        if (ids == nullptr || ids->empty()) {
            return;
        }
        // The action may change the entry (free the image): walk a copy.
        const ImageIds listed = *ids;
        for (const ImageId image_id : listed) {
            Image& image = slot_images[image_id];
            if (image.flags & ImageFlagBits::Picked) {
                continue;
            }
            const VAddr image_begin = image.info.guest_address;
            const VAddr image_end = image_begin + image.info.guest_size;
            if (!(image_begin < end && address < image_end)) {
                continue;
            }
            image.SetFlagsAtomic(ImageFlagBits::Picked);
            picked.push_back(image_id);
            func(image_id, image);
        }
    });
    for (const ImageId image_id : picked) {
        if (slot_images.is_live(image_id)) {
            slot_images[image_id].ClearFlagsAtomic(ImageFlagBits::Picked);
        }
    }
}

// Fits the requested view range into the image; the first repairs of the process are printed.
void ClampViewRange(TextureCache::ImageDesc& desc, const Image& image);
// How many view ranges were clamped in this process (only the first 8 are printed).
[[nodiscard]] u32 ViewClampReports();

// Image budgets from a forced or reported memory budget of `budget` bytes (not 0).
[[nodiscard]] constexpr GcBudgets BudgetsOf(u64 budget) {
    return {budget / 10 * 7, budget / 100 * 85, budget / 100 * 95};
}
// The key of a sampler in the sampler cache.
[[nodiscard]] u64 SamplerKey(const AmdGpu::Sampler& sampler, bool is_depth, float extra_lod_bias,
                             const std::optional<std::array<float, 4>>& border);

// The array-layer ceiling from the device's answer (none when the query failed).
[[nodiscard]] constexpr u32 ArrayLayerCeiling(std::optional<u32> reported) {
    return reported && *reported > 256 ? *reported : 256;
}

} // namespace VideoCore
