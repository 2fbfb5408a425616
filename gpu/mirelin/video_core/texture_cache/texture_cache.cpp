#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>
#include <cstdio>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include <xxhash.h>

#include "common/assert.h"
#include "common/log.h"
#include "core/libraries/videoout/buffer.h"
#include "shader_recompiler/resource.h"
#include "shim/ps4_settings.h"
#include "shim/memory_manager.h"
#include "shim/ps4_stats.h"
#include "toggle/toggle.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_wait_diagnostics.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/texture_cache/aliasing.h"
#include "video_core/texture_cache/host_compatibility.h"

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

// Pitch and height counted in blocks.
Extent2D LayoutDim(const ImageInfo& info) {
    const u32 shift = info.props.is_block ? 2 : 0;
    return {info.pitch >> shift, info.size.height >> shift};
}

// Two surfaces laid out alike in memory: rows of the same length and count, texels (with their
// samples) of the same size.
bool SameLayout(const ImageInfo& a, const ImageInfo& b) {
    return LayoutDim(a) == LayoutDim(b) &&
           a.guest_samples * a.num_bits == b.guest_samples * b.num_bits;
}

// One-level, one-layer surfaces of the same shape that differ only in power-of-two padding, or
// not at all in type.
bool OneLevelTwins(const ImageInfo& a, const ImageInfo& b) {
    return a.tile_mode == b.tile_mode && a.size == b.size && a.pitch == b.pitch &&
           a.resources.levels == 1 && b.resources.levels == 1 && a.resources.layers == 1 &&
           b.resources.layers == 1 && (a.props.is_pow2 != b.props.is_pow2 || a.type == b.type);
}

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

u32 FindImageCacheSlot(VAddr address, u32 guest_size, u32 width, u32 height, vk::Format format,
                       u32 binding, bool exact_fmt) {
    const u64 key = address ^ u64{height} ^ (u64{binding} << 58) ^
                    ((static_cast<u64>(static_cast<u32>(format)) << 40) |
                     static_cast<u32>(guest_size << 17)) ^
                    ((u64{exact_fmt} << 63) | (u64{width} << 24));
    return static_cast<u32>(Fmix64(key) & 1023);
}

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

TextureCache::ImageDesc::ImageDesc(const Libraries::VideoOut::BufferAttributeGroup& group,
                                   VAddr cpu_address)
    : info{group, cpu_address}, type{BindingType::VideoOut} {}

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
    std::optional<u32> reported;
    if (result == vk::Result::eSuccess) {
        reported = properties.imageFormatProperties.maxArrayLayers;
    }
    max_array_layers = ArrayLayerCeiling(reported);
    LOG_INFO(Render_Vulkan, "Image array-layer ceiling: {}", max_array_layers);
    return max_array_layers;
}

namespace {
// Clamps of view ranges so far in this process; the first ones are printed.
std::atomic<u32> reported{0};
} // namespace

u32 ViewClampReports() {
    return reported.load(std::memory_order_relaxed);
}

void ClampViewRange(TextureCache::ImageDesc& desc, const Image& image) {
    SubresourceRange& range = desc.view_info.range;
    const u32 levels = std::max(image.info.resources.levels, 1u);
    const u32 layers = std::max(image.info.resources.layers, 1u);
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

void ReadbackSourceStats::Report(std::FILE* out) {
    for (std::size_t source = 0; source < NumSources; ++source) {
        Entry& entry = entries[source];
        const u64 hits = entry.hits.exchange(0, std::memory_order_relaxed);
        const u64 waits = entry.waits.exchange(0, std::memory_order_relaxed);
        const u64 wait_ns = entry.wait_ns.exchange(0, std::memory_order_relaxed);
        const u64 max_wait_ns = entry.max_wait_ns.exchange(0, std::memory_order_relaxed);
        const u64 bytes = entry.bytes.exchange(0, std::memory_order_relaxed);
        if (hits == 0) {
            continue;
        }
        std::fprintf(out, "Readback source %s: hits %llu, waits %llu, wait %.3f ms, max %.3f ms, "
                          "%.2f MiB\n",
                     NameOf(static_cast<ReadbackSource>(source)),
                     static_cast<unsigned long long>(hits), static_cast<unsigned long long>(waits),
                     static_cast<double>(wait_ns) / 1e6, static_cast<double>(max_wait_ns) / 1e6,
                     static_cast<double>(bytes) / static_cast<double>(MiB));
    }
    std::fflush(out);
}

void TextureCache::InvalidateMemory(VAddr address, std::size_t size) {
    if (size != 0) {
        surface_metas.Write(address, size);
    }
    const MainLock lock{*this};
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

void TextureCache::NoteBackingWrite(VAddr address, u64 size) {
    std::scoped_lock lock{backing_writes_mutex};
    backing_writes.emplace_back(address, size);
    has_backing_writes.store(true, std::memory_order_release);
}

void TextureCache::ApplyBackingWrites() {
    if (!has_backing_writes.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<std::pair<VAddr, u64>> writes;
    {
        std::scoped_lock lock{backing_writes_mutex};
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

void TextureCache::InvalidateMemoryFromGPU(VAddr address, std::size_t max_size) {
    ResolveReadbacks(address, max_size, true, ReadbackSource::GpuPartialWrite);
    // An image that starts inside the range (a level, a tile of a pool) and holds GPU results
    // goes into the buffer copy of its memory first, as one starting at the range's address
    // does when the range is obtained: the write then lands on its texels, not on older bytes.
    boost::container::small_vector<std::pair<VAddr, u32>, 8> inner;
    {
        const MainLock lock{*this};
        ForEachImageInRegion(address, max_size, [&](ImageId, Image& image) {
            if (image.info.guest_address != address && image.SafeToDownload()) {
                inner.emplace_back(image.info.guest_address, image.info.guest_size);
            }
        });
    }
    for (const auto& [image_address, image_size] : inner) {
        buffer_cache.ObtainBuffer(image_address, image_size, false, false);
    }
    // Every image the write overlaps is refreshed from the buffer copy at its next use.
    const MainLock lock{*this};
    ForEachImageInRegion(address, max_size, [&](ImageId, Image& image) {
        InvalidateAlias(image);
        image.SetFlagsAtomic(ImageFlagBits::GpuDirty);
    });
}

void TextureCache::UnmapMemory(VAddr cpu_addr, std::size_t size) {
    surface_metas.Unmap(cpu_addr, size);
    CancelReadbacks(cpu_addr, size);
    const MainLock lock{*this};
    boost::container::small_vector<ImageId, 16> deleted;
    ForEachImageInRegion(cpu_addr, size, [&](ImageId image_id, Image&) {
        deleted.push_back(image_id);
    });
    for (const ImageId image_id : deleted) {
        FreeImage(image_id);
    }
}

void TextureCache::MarkAsMaybeDirty(ImageId image_id, Image& image) {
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
    image.track_addr = image.track_addr_end = 0;
    if (begin != end) {
        tracker.UpdatePageWatchers<false, false>(begin, end - begin);
    }
}

void TextureCache::InvalidateAlias(Image& image) {
    image.alias_generation = 0;
    if (!(image.flags & ImageFlagBits::Aliased)) {
        return;
    }
    if (const auto it = alias_states.find(image.info.guest_address); it != alias_states.end()) {
        it->second.Reset();
    }
}

std::optional<u32> TextureCache::DownloadSize(const Image& image) const {
    const ImageInfo& info = image.info;
    // Guest fields: the product is taken in 64 bits and must stay inside the guest range.
    const u64 size = u64{info.size.height} * info.pitch * info.size.depth *
                     info.resources.layers * (info.num_bits / 8);
    if (size > info.guest_size) {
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

void TextureCache::RecordDownloadCopy(Image& image, const Vulkan::StagingBufferRef& staging) {
    const ImageInfo& info = image.info;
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

void TextureCache::WriteBack(VAddr address, const Vulkan::StagingBufferRef& staging, u64 size) {
    staging.buffer->Invalidate(staging.offset, size);
    Core::MemoryManager::Instance()->TryWriteBacking(reinterpret_cast<void*>(address),
                                                     staging.mapped, size);
}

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
    ResolveReadbacks(address, slot_images[image_id].info.guest_size, true,
                     ReadbackSource::ImageDownload);
    Image& image = slot_images[image_id];
    if (!(image.flags & ImageFlagBits::GpuModified)) {
        return;
    }
    const std::optional<u32> size = DownloadSize(image);
    if (!size) {
        return;
    }
    Vulkan::StagingBufferPool& pool = runtime.GetStagingPool();
    const Vulkan::StagingBufferRef staging =
        pool.Request(*size, MemoryType::HostCached, 16, !sync);
    RecordDownloadCopy(image, staging);
    if (sync) {
        scheduler.Finish();
        WriteBack(address, staging, *size);
        return;
    }
    scheduler.DeferPriorityOperation([&pool, staging, address, size = *size] {
        WriteBack(address, staging, size);
        pool.FreeDeferred(staging);
    });
}

void TextureCache::ProcessDownloadImages() {
    const MainLock lock{*this};
    Vulkan::StagingBufferPool& pool = runtime.GetStagingPool();
    if (!deferred_readbacks) {
        boost::container::small_vector<PendingDownload, 8> downloads;
        {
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
        scheduler.Finish();
        for (const PendingDownload& download : downloads) {
            WriteBack(download.guest_address, download.staging, download.size);
            pool.FreeDeferred(download.staging);
        }
        return;
    }

    scheduler.WaitHostCopies();
    std::scoped_lock readback_lock{readback_mutex};
    RetireReadbacks();
    std::scoped_lock download_lock{download_images_mutex};
    const bool profile = Vulkan::WaitDiagnostics::Enabled();
    for (const ImageId image_id : download_images) {
        Image& image = slot_images[image_id];
        if (!(image.flags & ImageFlagBits::GpuModified)) {
            continue;
        }
        const ImageInfo& info = image.info;
        const u64 estimate = u64{info.resources.layers} * info.size.depth * info.pitch *
                             info.size.height * (info.num_bits / 8);
        if (!pending_readbacks.Fits(estimate)) {
            ++readbacks_waited;
            scheduler.Finish();
            RetireReadbacks();
        }
        const std::optional<PendingDownload> download = RecordImageDownload(image_id);
        if (!download) {
            continue;
        }
        if (!pending_readbacks.Fits(download->size)) {
            scheduler.Finish();
            WriteBack(download->guest_address, download->staging, download->size);
            pool.FreeDeferred(download->staging);
            continue;
        }
        // A CPU read of the pages now faults and waits for the data.
        tracker.UpdatePageWatchers<true, true>(download->guest_address, download->size);
        if (profile) {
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
        pending_readbacks.entries.push_back({
            .address = download->guest_address,
            .size = download->size,
            .tick = scheduler.CurrentTick(),
            .payload = download->staging,
            .valid = true,
            .watched = true,
        });
        pending_readbacks.bytes += download->size;
        has_pending_readbacks.store(true, std::memory_order_release);
        ++readbacks_queued;
        readbacks_peak_bytes = std::max(readbacks_peak_bytes, pending_readbacks.bytes);
    }
    download_images.clear();
    if (profile) {
        ReportReadbackProfile();
    }
}

void TextureCache::ReportReadbackProfile() {
    const auto now = std::chrono::steady_clock::now();
    if (now - readback_report < std::chrono::seconds{5}) {
        return;
    }
    std::printf("Readback profile: queued %llu, completed %llu, demand/budget waits %llu, canceled "
                "%llu, pending %.2f MiB, peak %.2f MiB\n",
                static_cast<unsigned long long>(readbacks_queued),
                static_cast<unsigned long long>(readbacks_completed),
                static_cast<unsigned long long>(readbacks_waited),
                static_cast<unsigned long long>(readbacks_canceled),
                static_cast<double>(pending_readbacks.bytes) / static_cast<double>(MiB),
                static_cast<double>(readbacks_peak_bytes) / static_cast<double>(MiB));
    readbacks_queued = readbacks_completed = readbacks_waited = readbacks_canceled = 0;
    readbacks_peak_bytes = pending_readbacks.bytes;
    readback_sources.Report(stdout);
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

bool TextureCache::RetireReadbacks() {
    Vulkan::Semaphore& semaphore = *scheduler.GetWorkSemaphore();
    Vulkan::StagingBufferPool& pool = runtime.GetStagingPool();
    auto& entries = pending_readbacks.entries;
    while (!entries.empty()) {
        auto& entry = entries.front();
        if (semaphore.KnownGpuTick() < entry.tick) {
            semaphore.Refresh();
            if (semaphore.KnownGpuTick() < entry.tick) {
                break;
            }
        }
        if (entry.valid) {
            WriteBack(entry.address, entry.payload, entry.size);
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

bool TextureCache::ResolveReadbacks(VAddr address, u64 size, bool assume_locks,
                                    ReadbackSource source) {
    if (!deferred_readbacks || !has_pending_readbacks.load(std::memory_order_acquire)) {
        return false;
    }
    {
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
    std::optional<Ps4Stats::Timer> timer;
    if (Ps4Stats::enabled) {
        timer.emplace(Ps4Stats::t_readback_wait);
    }
    std::scoped_lock lock{readback_mutex};
    const bool profile = Vulkan::WaitDiagnostics::Enabled();
    if (profile && (source == ReadbackSource::CpuWrite || source == ReadbackSource::CpuRead)) {
        for (ReadbackImageStat& stat : readback_images) {
            if (stat.copies != 0 && stat.address < address + size &&
                address < stat.address + stat.Bytes()) {
                ++stat.cpu_accesses;
            }
        }
    }
    bool waited = false;
    u64 waited_ns = 0;
    if (const std::optional<u64> tick = LastCoveringTick(address, size)) {
        ++readbacks_waited;
        waited = !scheduler.IsFree(*tick);
        const auto start = std::chrono::steady_clock::now();
        scheduler.Wait(*tick);
        waited_ns = static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
        RetireReadbacks();
    }
    if (profile) {
        readback_sources.Add(static_cast<std::size_t>(source), size, waited, waited_ns);
    }
}

void TextureCache::CancelReadbacks(VAddr address, u64 size) {
    if (!deferred_readbacks || !has_pending_readbacks.load(std::memory_order_acquire)) {
        return;
    }
    std::scoped_lock lock{readback_mutex};
    for (auto& entry : pending_readbacks.entries) {
        if (!ReadbackQueue<Vulkan::StagingBufferRef>::Covers(entry, address, size)) {
            continue;
        }
        if (entry.watched) {
            tracker.UpdatePageWatchers<false, true>(entry.address, entry.size);
            entry.watched = false;
        }
        ++readbacks_canceled;
        entry.valid = false;
    }
}

bool TextureCache::IsLive(ImageId image_id, u64 uid) const {
    return image_id && slot_images.is_live(image_id) && slot_images[image_id].image_uid == uid;
}

namespace {
Extent3D FullExtent(const ImageInfo& info) {
    return info.size;
}
} // namespace

void TextureCache::PublishAliasWrite(ImageId image_id) {
    const u64 generation = alias_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    {
        Image& image = slot_images[image_id];
        image.alias_generation = generation;
        if (!(image.LoadFlags() & ImageFlagBits::Aliased)) {
            return;
        }
    }
    const MainLock lock{*this};
    Image& image = slot_images[image_id];
    AliasState& state = alias_states[image.info.guest_address];
    const bool backing_live = IsLive(state.backing, state.backing_uid);
    if (backing_live) {
        const ImageInfo& backing = slot_images[state.backing].info;
        if (!Aliases(image.info, backing)) {
            state.Reset();
        }
    }
    state.members = std::max(state.members, 2u);
    if (state.writer == image_id && state.writer_uid == image.image_uid) {
        return;
    }
    if (IsLive(state.backing, state.backing_uid)) {
        const ImageInfo& backing = slot_images[state.backing].info;
        const std::optional<Extent3D> extent = GetAliasCopyExtent(image.info, backing);
        if (!extent || *extent != FullExtent(backing)) {
            state.writer = image_id;
            state.writer_uid = image.image_uid;
            return;
        }
    }
    state.backing = image_id;
    state.backing_uid = image.image_uid;
}

bool TextureCache::CommitAliasWriter(AliasState& state) {
    if (!state.writer) {
        return true;
    }
    if (!IsLive(state.writer, state.writer_uid) || !IsLive(state.backing, state.backing_uid)) {
        return false;
    }
    if (state.writer != state.backing) {
        const Image& writer = slot_images[state.writer];
        Image& backing = slot_images[state.backing];
        if (writer.alias_generation > backing.alias_generation) {
            const std::optional<Extent3D> extent = GetAliasCopyExtent(writer.info, backing.info);
            if (!extent) {
                return false;
            }
            CopyAlias(state.writer, state.backing, *extent);
            backing.alias_generation = slot_images[state.writer].alias_generation;
        }
    }
    state.writer = ImageId{};
    state.writer_uid = 0;
    return true;
}

void TextureCache::CopyAlias(ImageId src_id, ImageId dst_id, Extent3D extent) {
    Image& src = slot_images[src_id];
    Image& dst = slot_images[dst_id];
    runtime.CopyAliasImage(&src, &dst, vk::Extent3D{extent.width, extent.height, extent.depth});
    dst.ClearFlagsAtomic(ImageFlagBits::Dirty);
    dst.SetFlagsAtomic(ImageFlagBits::GpuModified);
}

void TextureCache::SynchronizeAlias(ImageId image_id) {
    Image& image = slot_images[image_id];
    if (!(image.flags & ImageFlagBits::Aliased)) {
        return;
    }
    const auto it = alias_states.find(image.info.guest_address);
    if (it == alias_states.end()) {
        return;
    }
    AliasState& state = it->second;
    if (!IsLive(state.backing, state.backing_uid)) {
        if (!IsLive(state.writer, state.writer_uid)) {
            state.Reset();
            return;
        }
        state.backing = state.writer;
        state.backing_uid = state.writer_uid;
        state.writer = ImageId{};
        state.writer_uid = 0;
    }
    if (state.writer == image_id && state.writer_uid == image.image_uid) {
        return;
    }
    if (!CommitAliasWriter(state)) {
        state.Reset();
        return;
    }
    const ImageId backing_id = state.backing;
    if (backing_id == image_id) {
        return;
    }
    const ImageInfo& backing_info = slot_images[backing_id].info;
    const std::optional<Extent3D> extent = GetAliasCopyExtent(backing_info, image.info);
    if (!extent || slot_images[backing_id].alias_generation <= image.alias_generation) {
        return;
    }
    CopyAlias(backing_id, image_id, *extent);
    Image& synced = slot_images[image_id];
    const Image& backing = slot_images[backing_id];
    synced.alias_generation = backing.alias_generation;
    const std::optional<Extent3D> reverse = GetAliasCopyExtent(synced.info, backing.info);
    if (reverse && *reverse == FullExtent(backing.info) && *extent != FullExtent(synced.info)) {
        // This image holds everything the backing holds, and more.
        state.backing = image_id;
        state.backing_uid = synced.image_uid;
    }
}

void TextureCache::RunGarbageCollector() {
    struct Advance {
        u64& tick;
        ~Advance() {
            ++tick;
        }
    } advance{gc_tick};
    {
        const MainLock lock{*this};
        ApplyBackingWrites();
    }
    GarbageCollectImages();
    GarbageCollectSamplers();
}

void TextureCache::GarbageCollectImages() {
    static const u64 forced_budget = [] {
        const char* value = std::getenv("VARDENNE_GC_BUDGET_MB");
        if (value == nullptr) {
            return u64{0};
        }
        char* end = nullptr;
        const unsigned long long mib = std::strtoull(value, &end, 10);
        return end != value && *end == '\0' ? static_cast<u64>(mib) * MiB : u64{0};
    }();
    std::optional<Ps4Stats::Timer> timer;
    if (Ps4Stats::enabled) {
        timer.emplace(Ps4Stats::t_gc);
    }
    if (instance.CanReportMemoryUsage()) {
        total_used_memory = instance.GetDeviceMemoryUsage();
    }
    // The forced budget applies on every device (with or without a budget report).
    if (forced_budget != 0 || instance.IsIntegrated()) {
        const u64 budget = forced_budget != 0 ? forced_budget : instance.GetDeviceMemoryBudgetNow();
        if (budget != 0) {
            const GcBudgets budgets = BudgetsOf(budget);
            trigger_gc_memory = budgets.trigger;
            pressure_gc_memory = budgets.pressure;
            critical_gc_memory = budgets.critical;
        }
    }
    if (total_used_memory < trigger_gc_memory) {
        return;
    }
    const MainLock lock{*this};
    const auto cut_of = [&](u64 age) { return gc_tick > age ? gc_tick - age : 0; };
    bool pressured = total_used_memory >= pressure_gc_memory;
    EvictImages(cut_of(pressured ? 80 : 16), {pressured ? 20u : 10u, pressured, false});
    if (total_used_memory >= critical_gc_memory) {
        pressured = total_used_memory >= pressure_gc_memory;
        EvictImages(cut_of(160), {40, pressured, true});
    }
    const auto now = std::chrono::steady_clock::now();
    if ((pressured || gc_downloads != 0) && now - gc_report_time >= std::chrono::seconds{5}) {
        std::printf("Texture cache: memory pressure, %llu of %llu MiB (critical %llu): %llu images "
                    "evicted, %llu written back since the last report\n",
                    static_cast<unsigned long long>(total_used_memory / MiB),
                    static_cast<unsigned long long>(pressure_gc_memory / MiB),
                    static_cast<unsigned long long>(critical_gc_memory / MiB),
                    static_cast<unsigned long long>(gc_evictions),
                    static_cast<unsigned long long>(gc_downloads));
        std::fflush(stdout);
        gc_report_time = now;
        gc_evictions = gc_downloads = 0;
    }
}

void TextureCache::EvictImages(u64 cut, EvictionPass pass) {
    lru_cache.ForEachItemBelow(cut, [&](ImageId image_id) {
        if (pass.allowance == 0) {
            return;
        }
        --pass.allowance;
        {
            const Image& image = slot_images[image_id];
            ResolveReadbacks(image.info.guest_address, image.info.guest_size, true,
                             ReadbackSource::CacheCleanup);
        }
        const Image& image = slot_images[image_id];
        if (image.SafeToDownload()) {
            // Its content exists only on the host.
            if (image.info.tile_mode != AmdGpu::TileMode::DisplayLinearAligned || !pass.pressured) {
                return;
            }
            DownloadImageMemory(image_id, true);
            ++gc_downloads;
        }
        ++gc_evictions;
        FreeImage(image_id);
        if (total_used_memory < critical_gc_memory) {
            if (pass.aggressive) {
                pass.allowance /= 4;
                pass.aggressive = false;
            } else if (pass.pressured && total_used_memory < pressure_gc_memory) {
                pass.allowance /= 2;
                pass.pressured = false;
            }
        }
    });
}

void TextureCache::GarbageCollectSamplers() {
    std::scoped_lock lock{samplers_mutex};
    total_used_samplers = samplers.size();
    if (total_used_samplers < trigger_gc_samplers) {
        return;
    }
    const auto cut_of = [&](u64 age) { return gc_tick > age ? gc_tick - age : 0; };
    const bool pressured = total_used_samplers >= pressure_gc_samplers;
    EvictSamplers(cut_of(pressured ? 80 : 16), pressured ? 20 : 10);
    if (total_used_samplers >= critical_gc_samplers) {
        EvictSamplers(cut_of(160), 40);
    }
}

void TextureCache::EvictSamplers(u64 cut, u32 allowance) {
    sampler_lru_cache.ForEachItemBelow(cut, [&](u64 key) {
        if (allowance == 0) {
            return;
        }
        --allowance;
        const auto it = samplers.find(key);
        if (it == samplers.end()) {
            return;
        }
        sampler_lru_cache.Free(it->second.lru_id);
        // The GPU may still run work recorded with it: destroyed once it has passed this tick.
        scheduler.DeferOperation([sampler = std::move(it->second),
                                  released = samplers_released]() mutable {
            sampler.handle.reset();
            released->fetch_add(1, std::memory_order_acq_rel);
        });
        samplers.erase(it);
    });
}

u64 SamplerKey(const AmdGpu::Sampler& sampler, bool is_depth, float extra_lod_bias,
               const std::optional<std::array<float, 4>>& border) {
    constexpr u64 Golden = 0x9E3779B9;
    u64 h = XXH3_64bits(&sampler, sizeof(AmdGpu::Sampler));
    h ^= (h >> 4) + (h << 12) + Golden + (is_depth ? 1 : 0);
    h ^= (h << 12) + u64{std::bit_cast<u32>(extra_lod_bias)} + (h >> 4) + Golden;
    if (border) {
        h ^= (h << 12) + Golden + (h >> 4) + XXH3_64bits(border->data(), sizeof(*border));
    }
    return h;
}

vk::Sampler TextureCache::GetSampler(const AmdGpu::Sampler& sampler,
                                     AmdGpu::BorderColorBuffer border_color_base, bool is_depth,
                                     float extra_lod_bias) {
    std::optional<std::array<float, 4>> border;
    u32 fourth_word = 0;
    std::memcpy(&fourth_word, reinterpret_cast<const u8*>(&sampler) + 12, 4);
    if ((fourth_word >> 30) == 3 && instance.IsCustomBorderColorSupported()) {
        // A guest-made address: read through the backing, and only inside the guest range.
        constexpr VAddr GuestBegin = 0x1000000000;
        constexpr VAddr GuestEnd = 0xFC00000000;
        const VAddr address = ((u64{border_color_base.base_addr} * 256) & ((u64{1} << 48) - 1)) +
                              16 * u64{fourth_word & 0xFFF};
        std::array<float, 4> colour{};
        if (address >= GuestBegin && address <= GuestEnd - sizeof(colour)) {
            Core::MemoryManager::Instance()->CopySparseMemory(
                address, reinterpret_cast<u8*>(colour.data()), sizeof(colour));
        }
        border = colour;
    }
    const u64 key = SamplerKey(sampler, is_depth, extra_lod_bias, border);
    std::scoped_lock lock{samplers_mutex};
    auto it = samplers.find(key);
    if (it == samplers.end()) {
        it = samplers.try_emplace(key, instance, sampler, border, is_depth, extra_lod_bias).first;
        it->second.lru_id = sampler_lru_cache.Insert(key, gc_tick);
    } else {
        sampler_lru_cache.Touch(it->second.lru_id, gc_tick);
    }
    return it->second.Handle();
}

std::size_t TextureCache::SamplerCount() {
    std::scoped_lock lock{samplers_mutex};
    return samplers.size();
}

TextureCache::ReadbackCounters TextureCache::GetReadbackCounters() {
    std::scoped_lock lock{readback_mutex};
    return {readbacks_queued,    readbacks_completed,
            readbacks_waited,    readbacks_canceled,
            readbacks_peak_bytes, pending_readbacks.entries.size(),
            pending_readbacks.bytes};
}

void TextureCache::DiagDumpImage(ImageId image_id, const char* tag) {
    Image& image = slot_images[image_id];
    const ImageInfo& info = image.info;
    if (info.props.is_depth || info.props.is_block || info.num_bits < 8 ||
        !(image.flags & ImageFlagBits::GpuModified)) {
        return;
    }
    const u32 texel_bytes = info.num_bits / 8;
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
    scheduler.Finish();
    staging.buffer->Invalidate(staging.offset, size);

    const char* dir_value = std::getenv("VARDENNE_DIAG_DIR");
    const std::string dir = dir_value != nullptr && dir_value[0] != '\0' ? dir_value : "out/diag";
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    static std::atomic<int> sequence{0};
    char path[512];
    std::snprintf(path, sizeof(path), "%s/%03d_%s_%llx_%ux%u_p%u_b%u_f%d.raw", dir.c_str(),
                  sequence.fetch_add(1), tag, static_cast<unsigned long long>(info.guest_address),
                  info.size.width, info.size.height, info.pitch, texel_bytes,
                  static_cast<int>(info.pixel_format));
    std::FILE* file = std::fopen(path, "wb");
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
        if (entry.view_mip > 0) {
            desc.view_info.range.base.level = static_cast<u32>(entry.view_mip);
        }
        if (entry.view_slice > 0) {
            desc.view_info.range.base.layer = static_cast<u32>(entry.view_slice);
        }
        ClampViewRange(desc, image);
        return entry.image_id;
    }

    boost::container::small_vector<ImageId, 16> candidates;
    ForEachImageInRegion(info.guest_address, info.guest_size,
                         [&](ImageId id, Image&) { candidates.push_back(id); });

    ImageId image_id{};
    s32 view_mip = -1;
    s32 view_slice = -1;
    const bool unit_extent = info.size == Extent3D{1, 1, 1};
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
            const ImageInfo& merge_info = merged ? slot_images[merged].info : info;
            const OverlapResult result =
                ResolveOverlap(ImageInfo{merge_info}, desc.type, candidate, merged);
            if (result.image_id) {
                merged = result.image_id;
                view_mip = result.view_mip;
                view_slice = result.view_slice;
            } else {
                view_mip = view_slice = -1;
            }
        }
        image_id = merged;
    }
    if (image_id) {
        const Image& found = slot_images[image_id];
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
    return scheduler.CurrentTick() - image.tick_accessed_last > 32;
}

TextureCache::OverlapResult TextureCache::ResolveOverlap(const ImageInfo& image_info,
                                                         BindingType binding,
                                                         ImageId cache_image_id,
                                                         ImageId merged_image_id) {
    // Identifiers across every call that may create an image: the images can move.
    const ImageInfo& requested = image_info;
    const auto cached = [&]() -> Image& { return slot_images[cache_image_id]; };
    const VAddr cached_address = cached().info.guest_address;

    if (requested.guest_address == cached_address) {
        if (!SameLayout(requested, cached().info)) {
            if (IsOld(cached())) {
                FreeImage(cache_image_id);
            }
            return {merged_image_id};
        }
        if (const ImageId depth_id = ResolveDepthOverlap(requested, binding, cache_image_id)) {
            return {depth_id};
        }
        const ImageInfo& k = cached().info;
        if (requested.props.is_block && !k.props.is_block) {
            return {ExpandImage(requested, cache_image_id)};
        }
        if (requested.guest_size == k.guest_size &&
            (requested.type == AmdGpu::ImageType::Color3D ||
             k.type == AmdGpu::ImageType::Color3D)) {
            return {ExpandImage(requested, cache_image_id)};
        }
        if (requested.guest_size <= k.guest_size || requested.pixel_format != k.pixel_format ||
            OneLevelTwins(requested, k)) {
            const ImageId serving = merged_image_id ? merged_image_id : cache_image_id;
            if (IsVulkanFormatCompatible(slot_images[serving].info.pixel_format,
                                         requested.pixel_format)) {
                return {serving};
            }
            return {};
        }
        // The request is larger than the cached image and of its format.
        if (requested.type == k.type && (k.resources.levels < requested.resources.levels ||
                                         k.resources.layers < requested.resources.layers)) {
            return {ExpandImage(requested, cache_image_id)};
        }
        if (requested.tile_mode == k.tile_mode) {
            // The guest reuses the memory for a surface the rules cannot place. Nothing the GPU
            // wrote is dropped: the request is made from guest memory with the cached content
            // copied over it, as for a larger image of the same type.
            ReportUnresolvableOverlap(requested, binding, cache_image_id, merged_image_id);
            return {ExpandImage(requested, cache_image_id)};
        }
        if (IsOld(cached())) {
            FreeImage(cache_image_id);
        }
        return {merged_image_id};
    }

    if (cached_address < requested.guest_address) {
        // The request starts inside the cached image: a level or layer of it.
        const s32 mip = requested.MipOf(cached().info);
        const s32 slice = mip >= 0 ? requested.SliceOf(cached().info, mip) : -1;
        if (mip >= 0 && slice >= 0) {
            return {cache_image_id, mip, slice};
        }
        if (IsOld(cached())) {
            FreeImage(cache_image_id);
        }
        return {};
    }

    // The cached image starts inside the request: it may be a level or layer of it.
    const s32 mip = cached().info.MipOf(requested);
    const s32 slice = mip >= 0 ? cached().info.SliceOf(requested, mip) : -1;
    if (mip < 0 || slice < 0) {
        return {merged_image_id};
    }
    if (cached().binding.is_target) {
        // A render target is never copied: the merged image takes over its target status.
        cached().binding.needs_rebind = 1;
        if (!merged_image_id) {
            FreeImage(cache_image_id);
            return {};
        }
        Image& merged = slot_images[merged_image_id];
        TouchImage(merged);
        merged.binding.is_target = 1;
        FreeImage(cache_image_id);
        return {merged_image_id};
    }
    if (!merged_image_id) {
        return {};
    }
    runtime.CopyMip(&cached(), &slot_images[merged_image_id], static_cast<u32>(mip),
                    static_cast<u32>(slice));
    FreeImage(cache_image_id);
    return {merged_image_id};
}

ImageId TextureCache::ResolveDepthOverlap(const ImageInfo& requested_info, BindingType binding,
                                          ImageId cache_image_id) {
    const ImageInfo& k = slot_images[cache_image_id].info;
    const bool requested_depth = requested_info.props.is_depth;
    const bool cached_depth = k.props.is_depth;
    if (!requested_depth && !cached_depth) {
        return {};
    }
    const bool too_small = k.resources.levels < requested_info.resources.levels ||
                           k.resources.layers < requested_info.resources.layers;
    bool reuse = false;
    switch (binding) {
    case BindingType::Texture:
        reuse = !too_small && !(requested_depth && !cached_depth);
        break;
    case BindingType::Storage:
        reuse = !cached_depth && !too_small;
        break;
    case BindingType::RenderTarget:
        ASSERT(!requested_depth);
        reuse = !cached_depth && !too_small;
        break;
    case BindingType::DepthTarget:
        reuse = cached_depth && !too_small &&
                requested_info.props.has_stencil == k.props.has_stencil &&
                requested_info.num_bits == k.num_bits;
        break;
    case BindingType::VideoOut:
        reuse = !too_small;
        break;
    }
    if (reuse) {
        return cache_image_id;
    }

    ImageInfo info = requested_info;
    info.resources.levels = std::max(requested_info.resources.levels, k.resources.levels);
    info.resources.layers = std::max(requested_info.resources.layers, k.resources.layers);
    info.UpdateSize();
    const ImageId new_id = InsertImage(info);
    RegisterImage(new_id);
    Image& new_image = slot_images[new_id];
    Image& cached = slot_images[cache_image_id];
    new_image.usage = cached.usage;
    new_image.ClearFlagsAtomic(ImageFlagBits::Dirty);
    new_image.info.meta_info.htile_clear_mask = 0;
    runtime.CopyColorAndDepth(&cached, &new_image);
    FreeImage(cache_image_id);
    return new_id;
}

ImageId TextureCache::ExpandImage(const ImageInfo& info, ImageId image_id) {
    const ImageId new_id = InsertImage(info);
    RegisterImage(new_id);
    RefreshImage(slot_images[new_id]);
    Image& old_image = slot_images[image_id];
    runtime.CopyImage(&old_image, &slot_images[new_id]);
    if (old_image.binding.is_bound || old_image.binding.is_target) {
        old_image.binding.needs_rebind = 1;
    }
    FreeImage(image_id);
    TrackImage(new_id);
    return new_id;
}

void TextureCache::ReportUnresolvableOverlap(const ImageInfo& requested, BindingType binding,
                                             ImageId cache_image_id, ImageId merged_image_id) {
    if (!unresolvable_reported.insert(requested.guest_address).second) {
        return;
    }
    const Image& cached = slot_images[cache_image_id];
    const ImageInfo& k = cached.info;
    const ImageInfo& n = requested;
    const u64 tick = scheduler.CurrentTick();
    const auto describe = [](std::string& out, const ImageInfo& info) {
        fmt::format_to(std::back_inserter(out),
                       "  Address:        {:#x}\n"
                       "  Size:           {:#x} bytes\n"
                       "  Format:         {}\n"
                       "  Type:           {}\n"
                       "  Width:          {}\n"
                       "  Height:         {}\n"
                       "  Depth:          {}\n"
                       "  Pitch:          {}\n"
                       "  Mip levels:     {}\n"
                       "  Array layers:   {}\n"
                       "  Samples:        {}\n"
                       "  Tile mode:      {:#x}\n"
                       "  Block size:     {} bits\n"
                       "  Is block-comp:  {}\n"
                       "  Guest size:     {:#x}\n",
                       info.guest_address, info.guest_size, vk::to_string(info.pixel_format),
                       static_cast<u32>(info.type), info.size.width, info.size.height,
                       info.size.depth, info.pitch, info.resources.levels, info.resources.layers,
                       info.num_samples, static_cast<u32>(info.tile_mode), info.num_bits,
                       static_cast<u32>(info.props.is_block), info.guest_size);
    };
    const auto pow2_and_alt = [](std::string& out, const ImageInfo& info) {
        fmt::format_to(std::back_inserter(out),
                       "  isPow2:         {}\n"
                       "  Alt tile:       {}\n",
                       info.props.is_pow2 != 0, info.alt_tile);
    };
    const u64 expected =
        u64{n.size.width} * n.size.height * n.size.depth * n.num_bits / 8;
    const double e = static_cast<double>(expected);
    std::string report = "Unresolvable image overlap with equal memory address:\n"
                         "=== OLD IMAGE (cached) ===\n";
    describe(report, k);
    fmt::format_to(std::back_inserter(report),
                   "  Last accessed:  tick {}\n"
                   "  Safe to delete: {}\n",
                   cached.tick_accessed_last, IsOld(cached));
    pow2_and_alt(report, k);
    report += "\n=== NEW IMAGE (requested) ===\n";
    describe(report, n);
    pow2_and_alt(report, n);
    fmt::format_to(
        std::back_inserter(report),
        "\n=== COMPARISON ===\n"
        "  Same format:           {}\n"
        "  Same type:             {}\n"
        "  Same tile mode:        {}\n"
        "  Same block size:       {}\n"
        "  Same BlockDim:         {}\n"
        "  Same pitch:            {}\n"
        "  Same pow2:             {}\n"
        "  Same alt tile:         {}\n"
        "  Old resources <= new:  {} (old: {}, new: {})\n"
        "  Old size <= new size:  {}\n"
        "  Expected size (calc):  {} bytes\n"
        "  Size ratio (new/expected): {:.2f}x\n"
        "  Size ratio (new/old):  {:.2f}x\n"
        "  Old vs expected diff:  {} bytes ({:+.2f}%)\n"
        "  New vs expected diff:  {} bytes ({:+.2f}%)\n"
        "  Merged image ID:       {}\n"
        "  Binding type:          {}\n"
        "  Current tick:          {}\n"
        "  Age (ticks since last access): {}",
        k.pixel_format == n.pixel_format, k.type == n.type, k.tile_mode == n.tile_mode,
        k.num_bits == n.num_bits, LayoutDim(k) == LayoutDim(n), k.pitch == n.pitch,
        k.props.is_pow2 == n.props.is_pow2, k.alt_tile == n.alt_tile,
        std::tie(k.resources.levels, k.resources.layers) <=
            std::tie(n.resources.levels, n.resources.layers),
        k.resources.levels, n.resources.levels, k.guest_size <= n.guest_size, expected,
        n.guest_size / e, static_cast<double>(n.guest_size) / k.guest_size,
        static_cast<s64>(k.guest_size) - static_cast<s64>(expected),
        (k.guest_size / e - 1.0) * 100.0,
        static_cast<s64>(n.guest_size) - static_cast<s64>(expected),
        (n.guest_size / e - 1.0) * 100.0, merged_image_id.index, static_cast<u32>(binding), tick,
        tick - cached.tick_accessed_last);
    LOG_ERROR(Render_Vulkan, "{}", report);
    LOG_ERROR(Render_Vulkan,
              "Unresolvable image overlap at {:#x}: the request is made from guest memory with "
              "the cached image's content copied over it",
              requested.guest_address);
}

void TextureCache::QueueLinearDownload(ImageId image_id, const Image& image) {
    if (!readback_linear_images || (image.info.IsTiled() && image.info.size.width > 8)) {
        return;
    }
    std::scoped_lock lock{download_images_mutex};
    download_images.insert(image_id);
}

bool TextureCache::IsDownloadQueued(ImageId image_id) {
    std::scoped_lock lock{download_images_mutex};
    return download_images.contains(image_id);
}

bool TextureCache::DownloadQueuedIn(VAddr address, u64 size) {
    {
        std::scoped_lock lock{download_images_mutex};
        if (download_images.empty()) {
            return false;
        }
    }
    const MainLock lock{*this};
    std::scoped_lock download_lock{download_images_mutex};
    return std::any_of(download_images.begin(), download_images.end(), [&](ImageId image_id) {
        const ImageInfo& info = slot_images[image_id].info;
        return info.guest_address < address + size &&
               address < info.guest_address + info.guest_size;
    });
}

ImageView& TextureCache::FindTexture(ImageId image_id, const ImageDesc& desc, ViewMemo* memo,
                                     bool refresh) {
    const bool storage = desc.type == BindingType::Storage;
    if (storage) {
        Image& image = slot_images[image_id];
        if (image.info.guest_size != 0) {
            surface_metas.Write(image.info.guest_address, image.info.guest_size);
        }
        image.SetFlagsAtomic(ImageFlagBits::GpuModified);
        if (image.info.guest_address != 0) {
            QueueLinearDownload(image_id, image);
        }
    }
    if (refresh) {
        UpdateImage(image_id);
    }
    if (storage) {
        PublishAliasWrite(image_id);
    }
    Image& image = slot_images[image_id];
    if (memo != nullptr && !Ps4Toggle::Disabled(Ps4Toggle::TextureViewMemo)) {
        if (memo->image_id == image_id && memo->backing == image.backing && memo->view_id) {
            return slot_image_views[memo->view_id];
        }
        ImageView& view = image.FindView(desc.view_info, true);
        const Image::BackingImage& backing = *image.backing;
        memo->image_id = image_id;
        memo->backing = &backing;
        const bool last_names_view =
            backing.last_view < backing.image_view_ids.size() &&
            &slot_image_views[backing.image_view_ids[backing.last_view]] == &view;
        memo->view_id = last_names_view ? backing.image_view_ids[backing.last_view]
                                        : backing.image_view_ids.back();
        return view;
    }
    return image.FindView(desc.view_info, true);
}

ImageView& TextureCache::FindRenderTarget(ImageId image_id, const ImageDesc& desc) {
    {
        Image& image = slot_images[image_id];
        // Before the refresh: a render target's refresh compares its levels' hashes.
        image.SetFlagsAtomic(ImageFlagBits::GpuModified);
        QueueLinearDownload(image_id, image);
        image.AddUsageAtomic([](Image::Usage& usage) { usage.render_target = 1; });
    }
    UpdateImage(image_id);
    PublishAliasWrite(image_id);
    Image& image = slot_images[image_id];
    const auto register_meta = [&](VAddr requested, VAddr& own, SurfaceMetadata::Type type) {
        if (requested == 0) {
            return;
        }
        if (own != requested && own != 0) {
            surface_metas.Erase(own, image.image_uid);
        }
        own = requested;
        surface_metas.Register(requested, image.image_uid, type, ~0u, 1, false);
    };
    register_meta(desc.info.meta_info.cmask_addr, image.info.meta_info.cmask_addr,
                  SurfaceMetadata::Type::CMask);
    register_meta(desc.info.meta_info.fmask_addr, image.info.meta_info.fmask_addr,
                  SurfaceMetadata::Type::FMask);
    return image.FindView(desc.view_info, false);
}

ImageView& TextureCache::FindDepthTarget(ImageId image_id, const ImageDesc& desc) {
    {
        Image& image = slot_images[image_id];
        image.SetFlagsAtomic(ImageFlagBits::GpuModified);
        image.AddUsageAtomic([](Image::Usage& usage) { usage.depth_target = 1; });
    }
    UpdateImage(image_id);
    {
        Image& image = slot_images[image_id];
        const VAddr htile = desc.info.meta_info.htile_addr;
        if (htile != 0) {
            if (image.info.meta_info.htile_addr != htile && image.info.meta_info.htile_addr != 0) {
                surface_metas.Erase(image.info.meta_info.htile_addr, image.image_uid);
            }
            image.info.meta_info.htile_addr = htile;
            surface_metas.Register(htile, image.image_uid, SurfaceMetadata::Type::HTile,
                                   static_cast<u32>(image.info.meta_info.htile_clear_mask),
                                   image.info.resources.layers, desc.info.props.has_stencil != 0);
        }
    }
    const VAddr stencil_address = desc.info.stencil_addr;
    if (stencil_address != 0) {
        const MainLock lock{*this};
        ImageId stencil_id{};
        ForEachImageInRegion(stencil_address, std::max<u64>(desc.info.stencil_size, 1),
                             [&](ImageId id, Image& candidate) {
                                 if (candidate.info.guest_address == stencil_address) {
                                     stencil_id = id;
                                 }
                             });
        if (!stencil_id) {
            // A record of the stencil memory only: an undefined format makes no host image.
            ImageInfo info{};
            info.guest_address = stencil_address;
            info.guest_size = desc.info.stencil_size;
            info.size = desc.info.size;
            stencil_id = InsertImage(info);
            RegisterImage(stencil_id);
        }
        Image& stencil = slot_images[stencil_id];
        TouchImage(stencil);
        stencil.AssociateDepth(image_id, slot_images[image_id].image_uid);
    }
    return slot_images[image_id].FindView(desc.view_info, false);
}

ImageId TextureCache::GetAssociatedDepth(Image& image) {
    const ImageId depth_id = image.depth_id;
    if (depth_id && slot_images.is_live(depth_id)) {
        const Image& depth = slot_images[depth_id];
        if (depth.image_uid == image.depth_uid && (depth.flags & ImageFlagBits::Registered)) {
            return depth_id;
        }
    }
    image.DisassociateDepth();
    return {};
}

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
    tracker.UpdatePageWatchers<true, false>(old_end, end - old_end);
}

void TextureCache::UntrackImageHead(ImageId image_id) {
    Image& image = slot_images[image_id];
    const VAddr begin = image.info.guest_address;
    if (!image.IsTracked() || begin < image.track_addr) {
        return;
    }
    const VAddr boundary = (begin + 1 + 4095) & ~VAddr{4095};
    image.track_addr = boundary;
    if (boundary == image.track_addr_end) {
        if (image.hash == 0) {
            image.hash = HashGuestMemory(begin, image.info.guest_size);
        }
        image.SetFlagsAtomic(ImageFlagBits::MaybeCpuDirty);
        image.track_addr = image.track_addr_end = 0;
    }
    tracker.UpdatePageWatchers<false, false>(begin, boundary - begin);
}

void TextureCache::UntrackImageTail(ImageId image_id) {
    Image& image = slot_images[image_id];
    const VAddr end = image.info.guest_address + image.info.guest_size;
    if (!image.IsTracked() || image.track_addr_end < end) {
        return;
    }
    const VAddr boundary = end & ~VAddr{4095};
    image.track_addr_end = boundary;
    if (image.track_addr == boundary) {
        if (image.hash == 0) {
            image.hash = HashGuestMemory(image.info.guest_address, image.info.guest_size);
        }
        image.SetFlagsAtomic(ImageFlagBits::MaybeCpuDirty);
        image.track_addr = image.track_addr_end = 0;
    }
    tracker.UpdatePageWatchers<false, false>(boundary, end & 4095);
}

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
    ApplyBackingWrites();
    TrackImage(image_id);
    Image& image = slot_images[image_id];
    TouchImage(image);
    RefreshImage(image);
    SynchronizeAlias(image_id);
}

u64 TextureCache::HashGuestMemory(VAddr address, u64 size) {
    hash_scratch.resize(size);
    Core::MemoryManager::Instance()->CopySparseMemory(address, hash_scratch.data(), size);
    return XXH3_64bits(hash_scratch.data(), size);
}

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

void TextureCache::RefreshImage(Image& image) {
    if (!(image.flags & ImageFlagBits::Dirty) || image.info.guest_samples > 1) {
        return;
    }
    const ImageInfo& info = image.info;
    ResolveReadbacks(info.guest_address, info.guest_size, true, ReadbackSource::ImageRefresh);
    std::optional<Ps4Stats::Timer> timer;
    if (Ps4Stats::enabled) {
        timer.emplace(Ps4Stats::t_refresh);
    }

    if ((image.flags & ImageFlagBits::MaybeCpuDirty) && !(image.flags & ImageFlagBits::CpuDirty)) {
        u32 w = std::min(info.size.width, 8u);
        u32 h = std::min(info.size.height, 8u);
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
    scheduler.EndRendering();
    const auto [guest, guest_offset] =
        buffer_cache.ObtainBufferForImage(upload.guest_address, upload.guest_size);
    const auto [linear, linear_offset] = tile_manager.DetileImage(guest, guest_offset, upload);
    for (vk::BufferImageCopy& copy : copies) {
        copy.bufferOffset += linear_offset;
    }
    runtime.UploadImage(&image, *linear, copies);
}

ImageId TextureCache::InsertImage(const ImageInfo& info) {
    return slot_images.insert(instance, runtime, slot_image_views, info);
}

void TextureCache::FreeImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    ResolveReadbacks(image.info.guest_address, image.info.guest_size, true,
                     ReadbackSource::ImageFree);
    UntrackImage(image_id);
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
                                other.ClearFlagsAtomic(ImageFlagBits::Aliased);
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
        queue->pending.store(true, std::memory_order_release);
    });
}

void TextureCache::ReleasePending() {
    if (!releases->pending.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<ImageId> due;
    {
        std::scoped_lock lock{releases->mutex};
        due.swap(releases->ids);
        releases->pending.store(false, std::memory_order_relaxed);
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
    image.SetFlagsAtomic(ImageFlagBits::Registered);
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
                other.SetFlagsAtomic(ImageFlagBits::Aliased);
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
        image.SetFlagsAtomic(ImageFlagBits::Aliased);
        state->members = (inserted ? count : state->members) + 1;
    }

    ForEachPage(address, image.info.guest_size,
                [&](u64 page) { page_table[page].push_back(image_id); });
}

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
        const auto it = std::find(ids->begin(), ids->end(), image_id);
        ASSERT_MSG(it != ids->end(), "Unregistering unregistered image in page=0x{:x}", page << 12);
        ids->erase(it);
    });
}

ImageId TextureCache::FindImageFromRange(VAddr address, std::size_t size, bool ensure_valid,
                                         bool* any_at_address) {
    const MainLock lock{*this};
    boost::container::small_vector<ImageId, 16> found;
    bool any = false;
    ForEachImageInRegion(address, size, [&](ImageId image_id, Image& image) {
        if (image.info.guest_address != address) {
            return;
        }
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
