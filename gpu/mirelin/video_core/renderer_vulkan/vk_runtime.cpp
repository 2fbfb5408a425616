#include "video_core/renderer_vulkan/vk_runtime.h"

#include <algorithm>

#include "common/assert.h"
#include "toggle/toggle.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_image_bounds.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

Runtime::Runtime(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_}, staging_pool{instance_, scheduler_} {
    memory_barrier.dstStageMask = vk::PipelineStageFlagBits2::eAllCommands;
    memory_barrier.dstAccessMask =
        vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite;
}

Runtime::~Runtime() = default;

void Runtime::TickFrame() {
    staging_pool.TickFrame();
}

std::size_t Runtime::AccessMemoSlot(u64 resource, u64 start, u64 end, Access kind) {
    const u64 tag = kind == Access::Write ? 0x4000000000000000ull : 0x2000000000000000ull;
    u64 key = (end << 13) ^ resource ^ tag ^ (start * 0x9E3779B97F4A7C15ull);
    key ^= key >> 31;
    key *= 0xFF51AFD7ED558CCDull;
    return static_cast<std::size_t>((key ^ (key >> 29)) & (AccessMemoSize - 1));
}

void Runtime::RegisterRange(const AddressRange& range, Access kind) {
    if (Ps4Toggle::Disabled(Ps4Toggle::AccessMemo)) {
        barrier_tracker.InsertRange(range, kind);
        ++tracker_insertions;
        return;
    }
    AccessMemo& memo =
        access_memo[AccessMemoSlot(range.resource, range.range_start, range.range_end, kind)];
    const u32 access = static_cast<u32>(kind);
    if (memo.resource == range.resource && memo.start == range.range_start &&
        memo.end == range.range_end && memo.epoch == access_epoch && memo.access == access) {
        return;
    }
    barrier_tracker.InsertRange(range, kind);
    ++tracker_insertions;
    memo = {range.resource, range.range_start, range.range_end, access_epoch, access};
}

void Runtime::AccessBuffer(const VideoCore::Buffer* handle, u64 offset, u64 size,
                           vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access) {
    const std::optional<AddressRange> exact = AddressRange::FromSize(Identity(handle), offset, size);
    if (!exact) {
        return; // An empty access touches nothing.
    }
    AddressRange range = *exact;
    if (src_access & WriteMask) {
        RegisterRange(range, Access::Write);
    } else {
        if (!Ps4Toggle::Disabled(Ps4Toggle::CoarseReadTracking)) {
            range.range_start &= ~u64{0xFFF};
            range.range_end |= 0xFFF;
        }
        if (src_access & ReadMask) {
            RegisterRange(range, Access::Read);
        }
    }
    memory_barrier.srcStageMask |= src_stage;
    memory_barrier.srcAccessMask |= src_access & WriteMask;
}

bool Runtime::IsBufferAccessed(const VideoCore::Buffer* handle, u64 offset, u64 size,
                               bool check_read_access) const {
    const std::optional<AddressRange> range = AddressRange::FromSize(Identity(handle), offset, size);
    if (!range) {
        return false;
    }
    const bool written = barrier_tracker.FindRange(*range, Access::Write);
    if (written || !check_read_access) {
        return written;
    }
    return barrier_tracker.FindRange(*range, Access::Read);
}

void Runtime::FlushBarriers() {
    BeforeImageAccess();
    const bool has_memory = static_cast<bool>(memory_barrier.srcStageMask);
    if (!has_memory && image_barriers.empty()) {
        return;
    }
    scheduler.EndRendering();
    const vk::DependencyInfo dependency{
        .memoryBarrierCount = has_memory ? 1u : 0u,
        .pMemoryBarriers = &memory_barrier,
        .imageMemoryBarrierCount = static_cast<u32>(image_barriers.size()),
        .pImageMemoryBarriers = image_barriers.data(),
    };
    scheduler.Record([&dependency](vk::CommandBuffer cmdbuf) { cmdbuf.pipelineBarrier2(dependency); });
    ++barriers_recorded;
    image_barriers.clear();
    memory_barrier.srcStageMask = {};
    memory_barrier.srcAccessMask = {};
    barrier_tracker.Clear();
    ++access_epoch;
}

void Runtime::CopyBuffer(const VideoCore::Buffer& src, const VideoCore::Buffer& dst,
                         std::span<const vk::BufferCopy> regions) {
    scheduler.EndRendering();
    if (regions.empty()) {
        return;
    }
    // Five or more regions are checked and registered by their bounding ranges.
    const bool bounded = regions.size() >= 5;
    u64 src_begin = ~u64{0}, src_end = 0, dst_begin = ~u64{0}, dst_end = 0;
    bool hit = false;
    for (const vk::BufferCopy& region : regions) {
        if (bounded) {
            src_begin = std::min(src_begin, region.srcOffset);
            src_end = std::max(src_end, region.srcOffset + region.size);
            dst_begin = std::min(dst_begin, region.dstOffset);
            dst_end = std::max(dst_end, region.dstOffset + region.size);
        } else {
            hit = hit || IsBufferAccessed(&src, region.srcOffset, region.size, false) ||
                  IsBufferAccessed(&dst, region.dstOffset, region.size, true);
        }
    }
    if (bounded) {
        hit = IsBufferAccessed(&src, src_begin, src_end - src_begin, false) ||
              IsBufferAccessed(&dst, dst_begin, dst_end - dst_begin, true);
    }
    if (hit) {
        FlushBarriers();
    }
    Detail::RecordInSlices(regions, [&](std::span<const vk::BufferCopy> slice) {
        const auto data = scheduler.RecordData(slice);
        scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyBuffer(src.Handle(), dst.Handle(), static_cast<u32>(data.size()),
                              data.data());
        });
    });
    const auto read = vk::AccessFlagBits2::eTransferRead;
    const auto write = vk::AccessFlagBits2::eTransferWrite;
    const auto copy = vk::PipelineStageFlagBits2::eCopy;
    if (bounded) {
        AccessBuffer(&src, src_begin, src_end - src_begin, copy, read);
        AccessBuffer(&dst, dst_begin, dst_end - dst_begin, copy, write);
        return;
    }
    for (const vk::BufferCopy& region : regions) {
        AccessBuffer(&src, region.srcOffset, region.size, copy, read);
        AccessBuffer(&dst, region.dstOffset, region.size, copy, write);
    }
}

void Runtime::FillBuffer(const VideoCore::Buffer& dst, u64 offset, u64 size, u32 value) {
    scheduler.EndRendering();
    if (IsBufferAccessed(&dst, offset, size, true)) {
        FlushBarriers();
    }
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(dst.Handle(), offset, size, value);
    });
    // Fills are clear commands; validation layers up to 1.3.2xx place them in the copy stage.
    // Both stages make the dependency right under either reading.
    AccessBuffer(&dst, offset, size,
                 vk::PipelineStageFlagBits2::eClear | vk::PipelineStageFlagBits2::eCopy,
                 vk::AccessFlagBits2::eTransferWrite);
}

namespace {

// Labels of the transfer marks; their addresses tell the call sites apart in the keys.
constexpr char UploadLabel[] = "image upload";
constexpr char DownloadLabel[] = "image download";

using VideoCore::Image;

// Image types the texture cache produces, as Vulkan image types.
vk::ImageType ConvertImageType(AmdGpu::ImageType type) {
    switch (type) {
    case AmdGpu::ImageType::Color1D:
    case AmdGpu::ImageType::Color1DArray:
        return vk::ImageType::e1D;
    case AmdGpu::ImageType::Color2D:
    case AmdGpu::ImageType::Color2DArray:
    case AmdGpu::ImageType::Color2DMsaa:
        return vk::ImageType::e2D;
    case AmdGpu::ImageType::Color3D:
        return vk::ImageType::e3D;
    default:
        UNREACHABLE_MSG("Unexpected image type {}", static_cast<u64>(type));
    }
}

// Layer counts for a copy between two images, with 3D depth standing in for layers where the
// types differ.
std::pair<u32, u32> SanitizeCopyLayers(const VideoCore::ImageInfo& src_info,
                                       const VideoCore::ImageInfo& dst_info, u32 depth) {
    const vk::ImageType src_type = ConvertImageType(src_info.type);
    const vk::ImageType dst_type = ConvertImageType(dst_info.type);
    u32 src_layers = src_info.resources.layers;
    if (src_type == vk::ImageType::e3D && src_layers != 1) {
        LOG_WARNING(Render_Vulkan, "Coercing copy 3D source layers {} to 1.", src_layers);
        src_layers = 1;
    }
    u32 dst_layers = dst_info.resources.layers;
    if (dst_type == vk::ImageType::e3D && dst_layers != 1) {
        LOG_WARNING(Render_Vulkan, "Coercing copy 3D destination layers {} to 1.", dst_layers);
        dst_layers = 1;
    }
    if (src_type == dst_type) {
        if (src_layers != dst_layers) {
            LOG_WARNING(Render_Vulkan,
                        "Coercing copy source layers {} and destination layers {} to minimum.",
                        src_layers, dst_layers);
            src_layers = dst_layers = std::min(src_layers, dst_layers);
        }
        return {src_layers, dst_layers};
    }
    if (src_type == vk::ImageType::e2D && dst_type == vk::ImageType::e3D) {
        if (src_layers != depth) {
            LOG_WARNING(Render_Vulkan, "Coercing copy 2D source layers {} to 3D destination depth {}",
                        src_layers, depth);
        }
        return {depth, dst_layers};
    }
    if (src_type == vk::ImageType::e3D && dst_type == vk::ImageType::e2D) {
        if (dst_layers != depth) {
            LOG_WARNING(Render_Vulkan,
                        "Coercing copy 2D destination layers {} to 3D source depth {}", dst_layers,
                        depth);
        }
        return {src_layers, depth};
    }
    return {src_layers, dst_layers};
}

// The extent of one mip level of an image.
VideoCore::Extent3D LevelExtent(const VideoCore::ImageInfo& info, u32 level) {
    const bool volume = info.type == AmdGpu::ImageType::Color3D;
    return {std::max(info.size.width >> level, 1u), std::max(info.size.height >> level, 1u),
            volume ? std::max(info.size.depth >> level, 1u) : 1u};
}

// Regions come from guest-described surfaces: every one must lie inside the image at its level
// and layers.
void CheckRegionInsideImage(const char* what, const vk::BufferImageCopy& region,
                            const VideoCore::ImageInfo& info) {
    const vk::ImageSubresourceLayers& sub = region.imageSubresource;
    const VideoCore::Extent3D level = LevelExtent(info, std::min(sub.mipLevel, 31u));
    const auto inside = [](s32 offset, u32 extent, u32 limit) {
        return offset >= 0 && u64{static_cast<u32>(offset)} + extent <= limit;
    };
    const bool ok = sub.mipLevel < info.resources.levels &&
                    u64{sub.baseArrayLayer} + sub.layerCount <= info.resources.layers &&
                    inside(region.imageOffset.x, region.imageExtent.width, level.width) &&
                    inside(region.imageOffset.y, region.imageExtent.height, level.height) &&
                    inside(region.imageOffset.z, region.imageExtent.depth, level.depth);
    if (!ok) {
        UNREACHABLE_MSG("Image {} region outside the image: address={:#x} format={} mip={} "
                        "levels={} layers={}+{} of {} offset={},{},{} extent={}x{}x{} "
                        "level_size={}x{}x{}",
                        what, info.guest_address, vk::to_string(info.pixel_format), sub.mipLevel,
                        info.resources.levels, sub.baseArrayLayer, sub.layerCount,
                        info.resources.layers, region.imageOffset.x, region.imageOffset.y,
                        region.imageOffset.z, region.imageExtent.width,
                        region.imageExtent.height, region.imageExtent.depth, level.width,
                        level.height, level.depth);
    }
}

// Stops when a region does not fit in its buffer; returns its footprint otherwise.
u64 CheckRegionInsideBuffer(const char* message_head, const vk::BufferImageCopy& region,
                            const VideoCore::ImageInfo& info, u64 buffer_bytes) {
    const u64 size = BufferImageCopySize(region, info.pixel_format);
    if (buffer_bytes < region.bufferOffset || buffer_bytes - region.bufferOffset < size) {
        UNREACHABLE_MSG("{}: address={:#x} format={} mip={} offset={} required_bytes={} "
                        "buffer_bytes={} extent={}x{}x{} layers={} row_length={} image_height={}",
                        message_head, info.guest_address, vk::to_string(info.pixel_format),
                        region.imageSubresource.mipLevel, region.bufferOffset, size, buffer_bytes,
                        region.imageExtent.width, region.imageExtent.height,
                        region.imageExtent.depth, region.imageSubresource.layerCount,
                        region.bufferRowLength, region.bufferImageHeight);
    }
    return size;
}

constexpr VideoCore::ImageFlagBits NotDirty = ~VideoCore::ImageFlagBits::Dirty;

} // namespace

u64 Runtime::TransferMark::Key(const char* what, const VideoCore::Image& image) {
    const u64 label = reinterpret_cast<u64>(what);
    return ((label << 20) | 0x7A5F) ^ (static_cast<u64>(image.info.pixel_format) << 40) ^
           (u64{image.info.size.width} << 16) ^ u64{image.info.size.height};
}

Runtime::TransferMark::TransferMark(Runtime& runtime, const char* what,
                                    const VideoCore::Image& image) {
    GpuProfiler* global = GpuProfiler::Get();
    if (global == nullptr || !global->Records(&runtime.scheduler)) {
        return;
    }
    profiler = global;
    resume = profiler->Current();
    const u64 key = Key(what, image);
    auto& described = profiler->Described();
    if (!described.contains(key)) {
        described.emplace(key, fmt::format("{} {} {}x{}", what,
                                           vk::to_string(image.info.pixel_format),
                                           image.info.size.width, image.info.size.height));
    }
    profiler->WriteTimestamp(key);
}

Runtime::TransferMark::~TransferMark() {
    if (profiler != nullptr) {
        profiler->Resume(resume);
    }
}

bool Runtime::Transit(VideoCore::Image* image, vk::ImageLayout dst_layout,
                      vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access,
                      std::optional<VideoCore::SubresourceRange> range) {
    BeforeImageAccess();
    const std::size_t before = image_barriers.size();
    image->GetBarriers(image_barriers, dst_layout, dst_access, dst_stage, range);
    return image_barriers.size() != before;
}

void Runtime::UploadImage(VideoCore::Image* dst, const VideoCore::Buffer& src,
                          std::span<const vk::BufferImageCopy> regions) {
    std::vector<u64> sizes;
    sizes.reserve(regions.size());
    for (const vk::BufferImageCopy& region : regions) {
        sizes.push_back(CheckRegionInsideBuffer("Image upload exceeds source buffer", region,
                                                dst->info, src.SizeBytes()));
        CheckRegionInsideImage("upload", region, dst->info);
    }
    SetBackingSamples(dst, dst->info.num_samples, false);
    scheduler.EndRendering();
    const TransferMark mark{*this, UploadLabel, *dst};
    bool needs_flush =
        Transit(dst, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferWrite);
    for (std::size_t i = 0; i < regions.size() && !needs_flush; ++i) {
        const auto range = AddressRange::FromSize(Identity(&src), regions[i].bufferOffset, sizes[i]);
        needs_flush = range && barrier_tracker.FindRange(*range, Access::Write);
    }
    if (needs_flush) {
        FlushBarriers();
    }
    const vk::Image image = dst->GetImage();
    Detail::RecordInSlices(regions, [&](std::span<const vk::BufferImageCopy> slice) {
        const auto data = scheduler.RecordData(slice);
        scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyBufferToImage(src.Handle(), image, vk::ImageLayout::eTransferDstOptimal,
                                     static_cast<u32>(data.size()), data.data());
        });
    });
    for (std::size_t i = 0; i < regions.size(); ++i) {
        AccessBuffer(&src, regions[i].bufferOffset, sizes[i], vk::PipelineStageFlagBits2::eCopy,
                     vk::AccessFlagBits2::eTransferRead);
    }
    dst->flags &= NotDirty;
}

void Runtime::DownloadImage(VideoCore::Image* src, const VideoCore::Buffer& dst,
                            std::span<const vk::BufferImageCopy> regions) {
    // Regions come from guest-described surfaces: check them like an upload's.
    std::vector<u64> sizes;
    sizes.reserve(regions.size());
    for (const vk::BufferImageCopy& region : regions) {
        sizes.push_back(CheckRegionInsideBuffer("Image download exceeds destination buffer",
                                                region, src->info, dst.SizeBytes()));
        CheckRegionInsideImage("download", region, src->info);
    }
    SetBackingSamples(src, src->info.num_samples, true);
    scheduler.EndRendering();
    const TransferMark mark{*this, DownloadLabel, *src};
    bool needs_flush =
        Transit(src, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferRead);
    for (std::size_t i = 0; i < regions.size() && !needs_flush; ++i) {
        needs_flush = IsBufferAccessed(&dst, regions[i].bufferOffset, sizes[i], true);
    }
    if (needs_flush) {
        FlushBarriers();
    }
    const vk::Image image = src->GetImage();
    Detail::RecordInSlices(regions, [&](std::span<const vk::BufferImageCopy> slice) {
        const auto data = scheduler.RecordData(slice);
        scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, dst.Handle(),
                                     static_cast<u32>(data.size()), data.data());
        });
    });
    for (std::size_t i = 0; i < regions.size(); ++i) {
        AccessBuffer(&dst, regions[i].bufferOffset, sizes[i], vk::PipelineStageFlagBits2::eCopy,
                     vk::AccessFlagBits2::eTransferWrite);
    }
}

void Runtime::ResolveImage(VideoCore::Image* src, VideoCore::Image* dst,
                           const VideoCore::SubresourceRange& src_range,
                           const VideoCore::SubresourceRange& dst_range) {
    SetBackingSamples(dst, 1, false);
    scheduler.EndRendering();
    const auto [src_layers, dst_layers] = SanitizeCopyLayers(src->info, dst->info, 1);
    // Keep to both images: base layer plus count within each, extent cut to the smaller one.
    const u32 src_base = src_range.base.layer;
    const u32 dst_base = dst_range.base.layer;
    const u32 src_room = src_base < src->info.resources.layers
                             ? src->info.resources.layers - src_base
                             : 0;
    const u32 dst_room = dst_base < dst->info.resources.layers
                             ? dst->info.resources.layers - dst_base
                             : 0;
    u32 layers_src = std::min(src_layers, src_room);
    u32 layers_dst = std::min(dst_layers, dst_room);
    if (ConvertImageType(src->info.type) == ConvertImageType(dst->info.type)) {
        layers_src = layers_dst = std::min(layers_src, layers_dst);
    }
    const u32 width = std::min(src->info.size.width, dst->info.size.width);
    const u32 height = std::min(src->info.size.height, dst->info.size.height);
    if (layers_src != src_layers || layers_dst != dst_layers ||
        width != src->info.size.width || height != src->info.size.height) {
        LOG_WARNING(Render_Vulkan,
                    "Resolve cut to what both images hold: source layers {}+{} -> {}, "
                    "destination layers {}+{} -> {}, extent {}x{} -> {}x{}",
                    src_base, src_layers, layers_src, dst_base, dst_layers, layers_dst,
                    src->info.size.width, src->info.size.height, width, height);
    }
    if (layers_src == 0 || layers_dst == 0 || width == 0 || height == 0) {
        return;
    }
    const bool needs_resolve = src->backing->num_samples != 1;
    const vk::PipelineStageFlags2 stage = needs_resolve ? vk::PipelineStageFlagBits2::eResolve
                                                        : vk::PipelineStageFlagBits2::eCopy;
    bool needs_flush = Transit(src, vk::ImageLayout::eTransferSrcOptimal, stage,
                               vk::AccessFlagBits2::eTransferRead);
    needs_flush |= Transit(dst, vk::ImageLayout::eTransferDstOptimal, stage,
                           vk::AccessFlagBits2::eTransferWrite);
    if (needs_flush) {
        FlushBarriers();
    }
    const vk::ImageSubresourceLayers src_sub{vk::ImageAspectFlagBits::eColor, 0, src_base,
                                             layers_src};
    const vk::ImageSubresourceLayers dst_sub{vk::ImageAspectFlagBits::eColor, 0, dst_base,
                                             layers_dst};
    const vk::Extent3D extent{width, height, 1};
    const vk::Image src_image = src->GetImage();
    const vk::Image dst_image = dst->GetImage();
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        if (needs_resolve) {
            const vk::ImageResolve region{.srcSubresource = src_sub,
                                          .dstSubresource = dst_sub,
                                          .extent = extent};
            cmdbuf.resolveImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                                vk::ImageLayout::eTransferDstOptimal, region);
        } else {
            const vk::ImageCopy region{.srcSubresource = src_sub,
                                       .dstSubresource = dst_sub,
                                       .extent = extent};
            cmdbuf.copyImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                             vk::ImageLayout::eTransferDstOptimal, region);
        }
    });
    dst->flags &= NotDirty;
    dst->flags |= VideoCore::ImageFlagBits::GpuModified;
}

void Runtime::ClearImage(VideoCore::Image* dst, const VideoCore::SubresourceRange& range,
                         const vk::ClearValue& clear_value) {
    scheduler.EndRendering();
    // Keep the range within the image's levels and layers.
    const VideoCore::ImageResources& resources = dst->info.resources;
    VideoCore::SubresourceRange cut = range;
    cut.extent.levels = range.base.level < resources.levels
                            ? std::min(range.extent.levels, resources.levels - range.base.level)
                            : 0;
    cut.extent.layers = range.base.layer < resources.layers
                            ? std::min(range.extent.layers, resources.layers - range.base.layer)
                            : 0;
    if (cut != range) {
        LOG_WARNING(Render_Vulkan,
                    "Clear cut to the image: levels {}+{} -> {}, layers {}+{} -> {} (image has "
                    "{} levels, {} layers)",
                    range.base.level, range.extent.levels, cut.extent.levels, range.base.layer,
                    range.extent.layers, cut.extent.layers, resources.levels, resources.layers);
    }
    if (cut.extent.levels == 0 || cut.extent.layers == 0) {
        return;
    }
    if (Transit(dst, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eClear,
                vk::AccessFlagBits2::eTransferWrite, cut)) {
        FlushBarriers();
    }
    const vk::ImageSubresourceRange vk_range{vk::ImageAspectFlagBits::eColor, cut.base.level,
                                             cut.extent.levels, cut.base.layer,
                                             cut.extent.layers};
    const vk::Image image = dst->GetImage();
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        cmdbuf.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal, clear_value.color,
                               vk_range);
    });
    dst->flags &= NotDirty;
    dst->flags |= VideoCore::ImageFlagBits::GpuModified;
}

void Runtime::SetBackingSamples(VideoCore::Image* image, u32 num_samples, bool copy_backing) {
    BeforeImageAccess();
    if (image->backing == nullptr || image->backing->num_samples == num_samples) {
        return;
    }
    ASSERT_MSG(!image->info.props.is_depth, "Swapping samples is only valid for color images");
    Image::BackingImage* new_backing = nullptr;
    for (Image::BackingImage& candidate : image->backing_images) {
        if (candidate.num_samples == num_samples) {
            new_backing = &candidate;
            break;
        }
    }
    if (new_backing == nullptr) {
        vk::ImageCreateInfo image_ci = image->backing->image.image_ci;
        image_ci.samples = LiverpoolToVK::NumSamples(num_samples, image->supported_samples);
        Image::BackingImage& created = image->backing_images.emplace_back();
        created.num_samples = num_samples;
        created.image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
        created.image.Create(image_ci);
        const VideoCore::ImageInfo& info = image->info;
        SetObjectName(instance.GetDevice(), created.image.image,
                      "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{} (backing)",
                      info.size.width, info.size.height, info.size.depth,
                      AmdGpu::NameOf(info.tile_mode), vk::to_string(info.pixel_format),
                      info.guest_address, info.guest_size, info.resources.layers,
                      info.resources.levels, num_samples);
        new_backing = &created;
    }
    if (!copy_backing) {
        image->backing = new_backing;
        return;
    }
    // Carrying the contents over is a draw of the texture cache's multisample blit helper.
    UNREACHABLE_MSG("Carrying image contents from {} to {} samples needs the MSAA blit helper "
                    "(VideoCore::BlitHelper::CopyBetweenMsImages), which is not built",
                    image->backing->num_samples, num_samples);
}

} // namespace Vulkan
