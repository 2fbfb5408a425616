/*
 * Records buffer and image transfers and decides when a pipeline barrier must come between them. A
 * buffer access is stored after its command, as a range in the barrier tracker and as stages in
 * one shared memory barrier; a later transfer looks up its own ranges first and flushes on an
 * overlap. Image transitions queue in image_barriers, so a transfer can gather everything it needs
 * and flush once before recording. Sample-count changes come earlier still, because they can swap
 * the image that the barriers and copies name. Regions are checked against the images and buffers,
 * or cut to fit, before the transfer itself is recorded.
 */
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
    : instance{instance_}, scheduler{scheduler_}, staging_pool{instance_, scheduler_},
      blit_helper{instance_, scheduler_} {
    // The destination half covers all later commands and is set only here. AccessBuffer fills the
    // source half, and FlushBarriers empties that half alone.
    memory_barrier.dstStageMask = vk::PipelineStageFlagBits2::eAllCommands;
    memory_barrier.dstAccessMask =
        vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite;
}

Runtime::~Runtime() = default;

void Runtime::TickFrame() {
    staging_pool.TickFrame();
}

// Hashes a range and its access kind to a memo index. The tag gives a read and a write of the same
// range different keys. The final mask works as a modulo only while AccessMemoSize is a power of
// two. Two ranges may share a slot, since RegisterRange compares the full contents before it
// trusts an entry.
std::size_t Runtime::AccessMemoSlot(u64 resource, u64 start, u64 end, Access kind) {
    const u64 tag = kind == Access::Write ? 0x4000000000000000ull : 0x2000000000000000ull;
    u64 key = (end << 13) ^ resource ^ tag ^ (start * 0x9E3779B97F4A7C15ull);
    key ^= key >> 31;
    key *= 0xFF51AFD7ED558CCDull;
    return static_cast<std::size_t>((key ^ (key >> 29)) & (AccessMemoSize - 1));
}

void Runtime::RegisterRange(const AddressRange& range, Access kind) {
    // With the memo switched off, every access goes to the tracker, repeated ones included.
    if (Ps4Toggle::Disabled(Ps4Toggle::AccessMemo)) {
        barrier_tracker.InsertRange(range, kind);
        ++tracker_insertions;
        return;
    }
    // Each slot remembers one range, the last one registered there, so a colliding range costs a
    // repeated insertion and not a missed one.
    AccessMemo& memo =
        access_memo[AccessMemoSlot(range.resource, range.range_start, range.range_end, kind)];
    const u32 access = static_cast<u32>(kind);
    // The epoch has to match as well: FlushBarriers empties the tracker and raises the epoch, so
    // an entry from before a flush no longer proves that the range is tracked.
    if (memo.resource == range.resource && memo.start == range.range_start &&
        memo.end == range.range_end && memo.epoch == access_epoch && memo.access == access) {
        return;
    }
    barrier_tracker.InsertRange(range, kind);
    ++tracker_insertions;
    memo = {range.resource, range.range_start, range.range_end, access_epoch, access};
}

// Registers an access for later hazard checks and adds its stages to the pending memory barrier.
// Callers run it after recording the command; running it before their own IsBufferAccessed check
// would make a transfer conflict with itself.
void Runtime::AccessBuffer(const VideoCore::Buffer* handle, u64 offset, u64 size,
                           vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access) {
    const std::optional<AddressRange> exact = AddressRange::FromSize(Identity(handle), offset, size);
    if (!exact) {
        return; // An empty access touches nothing.
    }
    AddressRange range = *exact;
    // An access that both reads and writes is tracked as a write only, which is enough because
    // IsBufferAccessed looks for writes in either mode.
    if (src_access & WriteMask) {
        RegisterRange(range, Access::Write);
    } else {
        // Reads are widened to whole 4 KiB pages, so nearby small reads become the same range and
        // hit the memo. A start of 0x1234 becomes 0x1000 and an end of 0x2010 becomes 0x2FFF. The
        // widening can cause an extra barrier before a later write, but it cannot hide a conflict.
        // Writes keep their exact range.
        if (!Ps4Toggle::Disabled(Ps4Toggle::CoarseReadTracking)) {
            range.range_start &= ~u64{0xFFF};
            range.range_end |= 0xFFF;
        }
        if (src_access & ReadMask) {
            RegisterRange(range, Access::Read);
        }
    }
    memory_barrier.srcStageMask |= src_stage;
    // Only writes need their caches made available. For a later write after a read, waiting on the
    // stage is sufficient, so reads add to the stage mask but not to the access mask.
    memory_barrier.srcAccessMask |= src_access & WriteMask;
}

// Tells whether a new access to the range needs a barrier first. A reader passes false and
// conflicts only with earlier writes; a writer passes true and conflicts with earlier reads too.
// An empty range conflicts with nothing.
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

// Emits the pending memory barrier and all queued image barriers as one dependency, then forgets
// the accesses they cover. With nothing pending it returns early and leaves an open render pass
// running.
void Runtime::FlushBarriers() {
    BeforeImageAccess();
    const bool has_memory = static_cast<bool>(memory_barrier.srcStageMask);
    if (!has_memory && image_barriers.empty()) {
        return;
    }
    // Barriers inside a render pass are heavily restricted in Vulkan, so rendering is ended before
    // this one is recorded.
    scheduler.EndRendering();
    const vk::DependencyInfo dependency{
        .memoryBarrierCount = has_memory ? 1u : 0u,
        .pMemoryBarriers = &memory_barrier,
        .imageMemoryBarrierCount = static_cast<u32>(image_barriers.size()),
        .pImageMemoryBarriers = image_barriers.data(),
    };
    // The callback refers to the local dependency, which points into image_barriers, so it has to
    // run before that vector is cleared below.
    scheduler.Record([&dependency](vk::CommandBuffer cmdbuf) { cmdbuf.pipelineBarrier2(dependency); });
    ++barriers_recorded;
    image_barriers.clear();
    memory_barrier.srcStageMask = {};
    memory_barrier.srcAccessMask = {};
    // The tracker and the epoch must change together. Clearing the tracker alone would leave memo
    // entries that look current, and RegisterRange would then skip ranges that are no longer
    // tracked.
    barrier_tracker.Clear();
    ++access_epoch;
}

// Copies regions between two buffers in three steps: look for conflicts with earlier accesses,
// record the copies, then register the new accesses. The regions are not checked against each
// other, so no barrier is placed between those of one call.
void Runtime::CopyBuffer(const VideoCore::Buffer& src, const VideoCore::Buffer& dst,
                         std::span<const vk::BufferCopy> regions) {
    scheduler.EndRendering();
    if (regions.empty()) {
        return;
    }
    // Five or more regions are checked and registered by their bounding ranges.
    const bool bounded = regions.size() >= 5;
    // The begins start at the highest value and the ends at zero, so the first region replaces all
    // four.
    u64 src_begin = ~u64{0}, src_end = 0, dst_begin = ~u64{0}, dst_end = 0;
    bool hit = false;
    for (const vk::BufferCopy& region : regions) {
        if (bounded) {
            // Five regions of 16 bytes at source offsets 0, 100, 200, 300 and 400 give begin 0 and
            // end 416, so one lookup of 416 bytes stands for five. The gaps count as touched,
            // which can only add a barrier.
            src_begin = std::min(src_begin, region.srcOffset);
            src_end = std::max(src_end, region.srcOffset + region.size);
            dst_begin = std::min(dst_begin, region.dstOffset);
            dst_end = std::max(dst_end, region.dstOffset + region.size);
        } else {
            // The source is only read, so earlier reads of it do not matter; the destination is
            // written and must wait for both. Once hit is true, the remaining lookups are skipped.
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
    // Long region lists are recorded in several commands. Each callback uses the data returned by
    // RecordData and not the caller's span.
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
    // Registration follows the same choice as the check: one bounding range per buffer, or one
    // range per region.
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

// Fills a range with a repeated 32-bit value. Vulkan wants the offset, and a size given in bytes,
// to be multiples of 4, and the command must lie outside a render pass.
void Runtime::FillBuffer(const VideoCore::Buffer& dst, u64 offset, u64 size, u32 value) {
    scheduler.EndRendering();
    // A fill is a write, so earlier reads of the range count as conflicts along with earlier
    // writes.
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
    // Array and multisampled types fold into their base dimension, because Vulkan gives layer and
    // sample counts separately from the image type. A type not listed here stops the program.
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
    // The type pair decides the result. Volumes are first reduced to one layer, because their
    // slices are counted by depth.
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
    // Vulkan wants equal layer counts between images of the same type, so 6 source layers and 4
    // destination layers become 4 and 4.
    if (src_type == dst_type) {
        if (src_layers != dst_layers) {
            LOG_WARNING(Render_Vulkan,
                        "Coercing copy source layers {} and destination layers {} to minimum.",
                        src_layers, dst_layers);
            src_layers = dst_layers = std::min(src_layers, dst_layers);
        }
        return {src_layers, dst_layers};
    }
    // Each source layer fills one depth slice. A source of 6 layers and a depth of 4 returns 4
    // source layers and 1 destination layer. The depth is returned even when the source has fewer
    // layers, so callers still have to cut the result to the image.
    if (src_type == vk::ImageType::e2D && dst_type == vk::ImageType::e3D) {
        if (src_layers != depth) {
            LOG_WARNING(Render_Vulkan, "Coercing copy 2D source layers {} to 3D destination depth {}",
                        src_layers, depth);
        }
        return {depth, dst_layers};
    }
    // The mirror case: a volume of depth 8 returns 1 source layer and 8 destination layers,
    // whatever the destination really holds.
    if (src_type == vk::ImageType::e3D && dst_type == vk::ImageType::e2D) {
        if (dst_layers != depth) {
            LOG_WARNING(Render_Vulkan,
                        "Coercing copy 2D destination layers {} to 3D source depth {}", dst_layers,
                        depth);
        }
        return {src_layers, depth};
    }
    // Other mixed pairs, such as 1D with 2D, keep their own counts here, and callers even them
    // out.
    return {src_layers, dst_layers};
}

// The extent of one mip level of an image.
VideoCore::Extent3D LevelExtent(const VideoCore::ImageInfo& info, u32 level) {
    // Only a volume shrinks in depth from level to level; other images report a depth of 1. No
    // dimension falls below 1: 100x60 at level 3 is 12x7, and at level 7 it is 1x1. The level must
    // be below 32, since a wider shift of a 32-bit value is undefined.
    const bool volume = info.type == AmdGpu::ImageType::Color3D;
    return {std::max(info.size.width >> level, 1u), std::max(info.size.height >> level, 1u),
            volume ? std::max(info.size.depth >> level, 1u) : 1u};
}

// Regions come from guest-described surfaces: every one must lie inside the image at its level
// and layers.
void CheckRegionInsideImage(const char* what, const vk::BufferImageCopy& region,
                            const VideoCore::ImageInfo& info) {
    const vk::ImageSubresourceLayers& sub = region.imageSubresource;
    // The level is capped at 31 so that the shift is defined even for a bad mipLevel, which the
    // test below then rejects.
    const VideoCore::Extent3D level = LevelExtent(info, std::min(sub.mipLevel, 31u));
    const auto inside = [](s32 offset, u32 extent, u32 limit) {
        // The sum is made in 64 bits so that a large extent cannot wrap around and pass. In a
        // level 64 wide, offset 60 with extent 8 gives 68 and fails, while offset 56 gives exactly
        // 64 and passes.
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
    // The offset is tested first and then subtracted, so nothing can overflow as offset plus size
    // might. A buffer of 1024 bytes with offset 1000 has 24 bytes left, and a footprint of 64
    // stops here.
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

} // namespace

// Mixes the label's address, the pixel format and the size into one profiler key. The address is
// used and not the text, so a call site has to pass the same array each time to keep its key. The
// size of a 1920x1080 image contributes 0x7800438.
u64 Runtime::TransferMark::Key(const char* what, const VideoCore::Image& image) {
    const u64 label = reinterpret_cast<u64>(what);
    return ((label << 20) | 0x7A5F) ^ (static_cast<u64>(image.info.pixel_format) << 40) ^
           (u64{image.info.size.width} << 16) ^ u64{image.info.size.height};
}

// Opens a profiler section for one transfer, which lasts until the object is destroyed. If there
// is no profiler, or it does not record this scheduler, the mark does nothing.
Runtime::TransferMark::TransferMark(Runtime& runtime, const char* what,
                                    const VideoCore::Image& image) {
    GpuProfiler* global = GpuProfiler::Get();
    if (global == nullptr || !global->Records(&runtime.scheduler)) {
        return;
    }
    profiler = global;
    // Read before the new timestamp is written, so that the destructor can return to the section
    // that was running.
    resume = profiler->Current();
    const u64 key = Key(what, image);
    auto& described = profiler->Described();
    // The readable name is formatted once per key; later transfers with the same key skip the
    // string work.
    if (!described.contains(key)) {
        described.emplace(key, fmt::format("{} {} {}x{}", what,
                                           vk::to_string(image.info.pixel_format),
                                           image.info.size.width, image.info.size.height));
    }
    profiler->WriteTimestamp(key);
}

// Runs on every exit from the transfer, early returns included, so the interrupted section is
// resumed even when nothing was copied.
Runtime::TransferMark::~TransferMark() {
    if (profiler != nullptr) {
        profiler->Resume(resume);
    }
}

// Queues the barriers that bring an image to a layout, stage and access, and returns true if any
// were added. It does not flush, so a caller can combine several images and buffer conflicts into
// one FlushBarriers call. Until that call, the image is not yet in the requested layout on the
// GPU.
bool Runtime::Transit(VideoCore::Image* image, vk::ImageLayout dst_layout,
                      vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access,
                      std::optional<VideoCore::SubresourceRange> range) {
    BeforeImageAccess();
    const std::size_t before = image_barriers.size();
    image->GetBarriers(image_barriers, dst_layout, dst_access, dst_stage, range);
    return image_barriers.size() != before;
}

// Copies buffer regions into an image. All regions are checked before any command is recorded, and
// a region outside the buffer or the image stops the program.
void Runtime::UploadImage(VideoCore::Image* dst, const VideoCore::Buffer& src,
                          std::span<const vk::BufferImageCopy> regions) {
    BeforeImageAccess();
    // The footprints are kept because the conflict check and the registration below need the same
    // numbers.
    std::vector<u64> sizes;
    sizes.reserve(regions.size());
    for (const vk::BufferImageCopy& region : regions) {
        sizes.push_back(CheckRegionInsideBuffer("Image upload exceeds source buffer", region,
                                                dst->info, src.SizeBytes()));
        CheckRegionInsideImage("upload", region, dst->info);
    }
    // This may swap the backing image, so it comes before the transition and before the handle is
    // read. The old contents are not carried over, as the flag is false.
    SetBackingSamples(dst, dst->info.num_samples, false);
    scheduler.EndRendering();
    const TransferMark mark{*this, UploadLabel, *dst};
    bool needs_flush =
        Transit(dst, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferWrite);
    // The buffer is only read here, so just earlier writes matter. The loop ends as soon as a
    // flush is known to be needed, whether from the image transition or from a region.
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
    // Registered after the copy, so that a later write to the buffer waits for these reads.
    for (std::size_t i = 0; i < regions.size(); ++i) {
        AccessBuffer(&src, regions[i].bufferOffset, sizes[i], vk::PipelineStageFlagBits2::eCopy,
                     vk::AccessFlagBits2::eTransferRead);
    }
    // The image now holds the uploaded data, so it no longer counts as dirty.
    dst->ClearFlagsAtomic(VideoCore::ImageFlagBits::Dirty);
}

// Copies image regions into a buffer. It mirrors UploadImage with the roles exchanged: the image
// is read and the buffer is written, and the image's flags stay as they are.
void Runtime::DownloadImage(VideoCore::Image* src, const VideoCore::Buffer& dst,
                            std::span<const vk::BufferImageCopy> regions) {
    BeforeImageAccess();
    // Regions come from guest-described surfaces: check them like an upload's.
    std::vector<u64> sizes;
    sizes.reserve(regions.size());
    for (const vk::BufferImageCopy& region : regions) {
        sizes.push_back(CheckRegionInsideBuffer("Image download exceeds destination buffer",
                                                region, src->info, dst.SizeBytes()));
        CheckRegionInsideImage("download", region, src->info);
    }
    // The contents are about to be read, so they must follow a change of sample count; true asks
    // for that copy.
    SetBackingSamples(src, src->info.num_samples, true);
    scheduler.EndRendering();
    const TransferMark mark{*this, DownloadLabel, *src};
    bool needs_flush =
        Transit(src, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferRead);
    for (std::size_t i = 0; i < regions.size() && !needs_flush; ++i) {
        // The buffer is written, so earlier reads of the range conflict as well as earlier writes.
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
    // These writes stay tracked until the next flush, so a later command that goes through the
    // tracker and reads the downloaded bytes gets a barrier first.
    for (std::size_t i = 0; i < regions.size(); ++i) {
        AccessBuffer(&dst, regions[i].bufferOffset, sizes[i], vk::PipelineStageFlagBits2::eCopy,
                     vk::AccessFlagBits2::eTransferWrite);
    }
}

// Brings level 0 of a colour image into a single-sampled destination, by a resolve if the source
// is multisampled and by a plain copy otherwise. Layers and extent are cut to what both images
// hold, and an empty result returns before any transition.
void Runtime::ResolveImage(VideoCore::Image* src, VideoCore::Image* dst,
                           const VideoCore::SubresourceRange& src_range,
                           const VideoCore::SubresourceRange& dst_range) {
    BeforeImageAccess();
    // A resolve target must have one sample. Its old contents are dropped, not converted.
    SetBackingSamples(dst, 1, false);
    scheduler.EndRendering();
    const auto [src_layers, dst_layers] = SanitizeCopyLayers(src->info, dst->info, 1);
    // Keep to both images: base layer plus count within each, extent cut to the smaller one.
    const u32 src_base = src_range.base.layer;
    const u32 dst_base = dst_range.base.layer;
    // The comparison comes before the subtraction because these are unsigned: with 4 layers, base
    // 3 leaves 1, while base 5 would wrap to a huge count if it were not turned into 0.
    const u32 src_room = src_base < src->info.resources.layers
                             ? src->info.resources.layers - src_base
                             : 0;
    const u32 dst_room = dst_base < dst->info.resources.layers
                             ? dst->info.resources.layers - dst_base
                             : 0;
    u32 layers_src = std::min(src_layers, src_room);
    u32 layers_dst = std::min(dst_layers, dst_room);
    // Cutting each side to its own room can make the counts differ again, and images of one type
    // need equal counts.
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
    // The decision uses the samples of the current backing, not those in the image info, since
    // SetBackingSamples may have switched it. Vulkan does not allow resolving from a
    // single-sampled image, hence the copy.
    const bool needs_resolve = src->backing->num_samples != 1;
    const vk::PipelineStageFlags2 stage = needs_resolve ? vk::PipelineStageFlagBits2::eResolve
                                                        : vk::PipelineStageFlagBits2::eCopy;
    // The stage in the barriers has to be that of the command recorded below: resolve and copy are
    // separate stages in synchronization2.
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
    dst->ClearFlagsAtomic(VideoCore::ImageFlagBits::Dirty);
    // The result exists only on the GPU side, so the destination is marked as modified there
    // whatever the source's flags say.
    dst->SetFlagsAtomic(VideoCore::ImageFlagBits::GpuModified);
}

// Clears levels and layers of a colour image to one value. The range is cut to the image first,
// and a range that lies fully outside leaves the image and its flags untouched.
void Runtime::ClearImage(VideoCore::Image* dst, const VideoCore::SubresourceRange& range,
                         const vk::ClearValue& clear_value) {
    BeforeImageAccess();
    scheduler.EndRendering();
    // Keep the range within the image's levels and layers.
    const VideoCore::ImageResources& resources = dst->info.resources;
    VideoCore::SubresourceRange cut = range;
    // In an image of 10 levels, base 8 with 5 levels is cut to 2, and base 10 gives 0. The test
    // before the subtraction keeps the unsigned value from wrapping.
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
    // Only the cut range is transitioned, so levels and layers outside it keep their layout.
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
    dst->ClearFlagsAtomic(VideoCore::ImageFlagBits::Dirty);
    dst->SetFlagsAtomic(VideoCore::ImageFlagBits::GpuModified);
}

// Makes the image use a backing with the given sample count, reusing one made earlier or creating
// it. With copy_backing the contents are drawn across; without it only the pointer changes. Any
// handle taken from the image before this call may name the old backing afterwards.
void Runtime::SetBackingSamples(VideoCore::Image* image, u32 num_samples, bool copy_backing) {
    BeforeImageAccess();
    // Images without a backing, or already at this count, need nothing, so callers can run this
    // before every transfer.
    if (image->backing == nullptr || image->backing->num_samples == num_samples) {
        return;
    }
    ASSERT_MSG(!image->info.props.is_depth, "Swapping samples is only valid for color images");
    Image::BackingImage* new_backing = nullptr;
    // Backings stay in the list after a switch, so going back and forth between two counts creates
    // each image once.
    for (Image::BackingImage& candidate : image->backing_images) {
        if (candidate.num_samples == num_samples) {
            new_backing = &candidate;
            break;
        }
    }
    if (new_backing == nullptr) {
        // The new image copies the creation settings of the current backing, so only the sample
        // count can differ.
        vk::ImageCreateInfo image_ci = image->backing->image.image_ci;
        image_ci.samples = LiverpoolToVK::NumSamples(num_samples, image->supported_samples);
        // The current backing may itself be an element of this list and is still used further
        // down, so the container must not move its elements when it grows.
        Image::BackingImage& created = image->backing_images.emplace_back();
        // This stores the requested count, while image_ci holds the count the device could give.
        // The search above compares requested counts, so the backing is found again even if the
        // two differ.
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
    // The caller does not need the old contents, so no draw and no barrier are required.
    if (!copy_backing) {
        image->backing = new_backing;
        return;
    }
    // Carrying the contents over is a draw of the multisample blit helper.
    scheduler.EndRendering();
    // The draw covers one level and one layer, so images with more cannot have their contents
    // carried over.
    ASSERT(image->info.resources.levels == 1 && image->info.resources.layers == 1);
    BeforeImageAccess();
    image->GetBarriers(image_barriers, vk::ImageLayout::eShaderReadOnlyOptimal,
                       vk::AccessFlagBits2::eShaderRead,
                       vk::PipelineStageFlagBits2::eFragmentShader);
    constexpr vk::AccessFlags2 attachment_access = vk::AccessFlagBits2::eColorAttachmentRead |
                                                   vk::AccessFlagBits2::eColorAttachmentWrite;
    // image->backing still names the old image here, so the new one gets its barrier by hand. The
    // undefined old layout discards whatever it held, which is fine because the draw replaces it,
    // and it also suits an image that was just created.
    image_barriers.push_back(vk::ImageMemoryBarrier2{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
        .dstAccessMask = attachment_access,
        .oldLayout = vk::ImageLayout::eUndefined,
        .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = new_backing->image.image,
        .subresourceRange = {image->aspect_mask, 0, 1, 0, image->info.resources.layers},
    });
    // Both transitions must be in the command stream before the helper samples the old image and
    // renders to the new one.
    FlushBarriers();
    // The draw runs at the sample count the device gave the backing, in its host format.
    const vk::ImageCreateInfo& new_ci = new_backing->image.image_ci;
    blit_helper.CopyBetweenMsImages(image->info.size.width, image->info.size.height,
                                    static_cast<u32>(new_ci.samples), new_ci.format,
                                    image->backing->image.image_ci.samples !=
                                        vk::SampleCountFlagBits::e1,
                                    image->backing->image.image, new_backing->image.image);
    // The helper's draw leaves the new image as a colour attachment. Storing that state makes the
    // next transition wait for the draw and start from the right layout.
    new_backing->state = {vk::PipelineStageFlagBits2::eColorAttachmentOutput, attachment_access,
                          vk::ImageLayout::eColorAttachmentOptimal};
    // Per-subresource states from an earlier use of this backing would contradict the single state
    // set above.
    new_backing->subresource_states.clear();
    // Switched last, because the barriers and the draw above still read the old backing through
    // this pointer.
    image->backing = new_backing;
}

namespace {

constexpr char AliasCopyLabel[] = "image alias copy";
// Every aspect but stencil: these copies never move stencil.
constexpr vk::ImageAspectFlags NoStencil{0x7FB};

// Rule A of the destination flags: clean, and GPU-modified when the source was.
void ApplyRuleA(Image* src, Image* dst) {
    dst->ClearFlagsAtomic(VideoCore::ImageFlagBits::Dirty);
    // If the source was not modified by the GPU, the destination keeps the flag it already had;
    // this rule does not clear it.
    if (src->flags & VideoCore::ImageFlagBits::GpuModified) {
        dst->SetFlagsAtomic(VideoCore::ImageFlagBits::GpuModified);
    }
}

// Rule B: clean and GPU-modified.
void ApplyRuleB(Image* dst) {
    dst->ClearFlagsAtomic(VideoCore::ImageFlagBits::Dirty);
    dst->SetFlagsAtomic(VideoCore::ImageFlagBits::GpuModified);
}

// Room left from `base` in `count` items.
u32 Room(u32 base, u32 count) {
    // Room(3, 8) is 5 and Room(8, 8) is 0. Without the test, Room(9, 8) would wrap to 4294967295.
    return base < count ? count - base : 0;
}

} // namespace

// Ends rendering and queues the transitions of a copy's two images. The result says whether a
// flush is needed; the caller does the flushing, so it can add conflicts of its own first.
bool Runtime::TransitForTransfer(Image* src, Image* dst) {
    BeforeImageAccess();
    scheduler.EndRendering();
    bool needs_flush =
        Transit(src, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferRead);
    // The compound assignment always evaluates its right side. A short-circuiting operator would
    // skip the destination's transition whenever the source had needed one.
    needs_flush |=
        Transit(dst, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferWrite);
    return needs_flush;
}

// Copies every level that both images have, from the first layer on, including between 2D arrays
// and volumes. It builds one region per level, cuts each to both images, and records them all in
// one command.
void Runtime::CopyImage(Image* src, Image* dst) {
    BeforeImageAccess();
    if (src->info.pixel_format != dst->info.pixel_format &&
        Common::Log::ShouldLog(spdlog::level::debug)) {
        LOG_DEBUG(Render_Vulkan, "Copy between different formats: src={}, dst={}. Result may be "
                                 "undefined.",
                  vk::to_string(src->info.pixel_format), vk::to_string(dst->info.pixel_format));
    }
    const u32 num_mips = std::min(src->info.resources.levels, dst->info.resources.levels);
    const u32 base_width = src->info.size.width;
    const u32 base_height = src->info.size.height;
    const bool dst_3d = dst->info.type == AmdGpu::ImageType::Color3D;
    // When the destination is a volume, its depth decides how many source layers are taken;
    // otherwise the source's depth counts.
    const u32 base_depth = dst_3d ? dst->info.size.depth : src->info.size.depth;
    // The destination is about to be overwritten and may lose its contents, while the source must
    // keep them. Both calls come before the transitions because either can swap a backing.
    SetBackingSamples(dst, dst->info.num_samples, false);
    SetBackingSamples(src, src->info.num_samples, true);

    // Depth is aspect bit 2 and stencil is bit 4, so a combined image has 6, and masking with
    // 0x7FB leaves 2, depth alone.
    const vk::ImageAspectFlags src_aspect = src->aspect_mask & NoStencil;
    const vk::ImageAspectFlags dst_aspect = dst->aspect_mask & NoStencil;
    const vk::ImageType src_type = ConvertImageType(src->info.type);
    const vk::ImageType dst_type = ConvertImageType(dst->info.type);
    const bool is_2d_to_3d = src_type == vk::ImageType::e2D && dst_type == vk::ImageType::e3D;
    const bool is_3d_to_2d = src_type == vk::ImageType::e3D && dst_type == vk::ImageType::e2D;
    const bool is_same_type = !is_2d_to_3d && !is_3d_to_2d;

    boost::container::small_vector<vk::ImageCopy, 8> regions;
    bool cut = false;
    for (u32 m = 0; m < num_mips; ++m) {
        const u32 w = std::max(base_width >> m, 1u);
        const u32 h = std::max(base_height >> m, 1u);
        const u32 d = std::max(base_depth >> m, 1u);
        // Done per level because depth shrinks and array layers do not: into a volume of depth 16,
        // level 0 takes 16 source layers and level 1 takes 8.
        const auto [a, b] = SanitizeCopyLayers(src->info, dst->info, d);
        u32 src_layers = 0, dst_layers = 0;
        vk::Extent3D extent{};
        // Between volumes the slices are carried by the extent's depth, with a single layer on
        // both sides.
        if (is_same_type && src_type == vk::ImageType::e3D) {
            src_layers = dst_layers = 1;
            extent = vk::Extent3D{w, h, d};
        } else if (is_same_type) {
            src_layers = dst_layers = std::min(a, b);
            extent = vk::Extent3D{w, h, 1};
        } else if (is_3d_to_2d) {
            // Between a volume and a 2D array, Vulkan wants the extent's depth to equal the layer
            // count on the 2D side, which is why b appears in both places.
            src_layers = 1;
            dst_layers = b;
            extent = vk::Extent3D{w, h, b};
        } else {
            src_layers = a;
            dst_layers = 1;
            extent = vk::Extent3D{w, h, a};
        }
        // Keep the region inside both images at this level.
        const VideoCore::Extent3D src_level = LevelExtent(src->info, m);
        const VideoCore::Extent3D dst_level = LevelExtent(dst->info, m);
        vk::Extent3D kept{std::min({extent.width, src_level.width, dst_level.width}),
                          std::min({extent.height, src_level.height, dst_level.height}),
                          extent.depth};
        // The counts above can exceed what an image has, because SanitizeCopyLayers returns the
        // depth regardless of the real layers.
        u32 kept_src_layers = std::min(src_layers, src->info.resources.layers);
        u32 kept_dst_layers = std::min(dst_layers, dst->info.resources.layers);
        if (is_same_type && src_type == vk::ImageType::e3D) {
            kept.depth = std::min({extent.depth, src_level.depth, dst_level.depth});
        } else if (is_same_type) {
            kept_src_layers = kept_dst_layers = std::min(kept_src_layers, kept_dst_layers);
        } else if (is_3d_to_2d) {
            // The depth and the 2D side's layers are cut together; cutting just one would break
            // the equality Vulkan requires.
            kept.depth = kept_dst_layers = std::min(kept_dst_layers, src_level.depth);
        } else {
            // A 2D source of 4 layers into a volume of depth 8 arrives here with 8 wanted and 4
            // kept. The minimum with depth 8 is 4, so both the depth and the source layers become
            // 4.
            kept.depth = kept_src_layers = std::min(kept_src_layers, dst_level.depth);
        }
        if (kept != extent || kept_src_layers != src_layers || kept_dst_layers != dst_layers) {
            // Only remembered here, so that a copy with many levels logs one warning after the
            // loop.
            cut = true;
        }
        if (kept.width == 0 || kept.height == 0 || kept.depth == 0 || kept_src_layers == 0 ||
            kept_dst_layers == 0) {
            continue;
        }
        regions.push_back(vk::ImageCopy{
            .srcSubresource = {src_aspect, m, 0, kept_src_layers},
            .dstSubresource = {dst_aspect, m, 0, kept_dst_layers},
            .extent = kept,
        });
    }
    if (cut) {
        LOG_WARNING(Render_Vulkan,
                    "Image copy cut to what both images hold: src {}x{}x{} layers {} levels {}, "
                    "dst {}x{}x{} layers {} levels {}",
                    src->info.size.width, src->info.size.height, src->info.size.depth,
                    src->info.resources.layers, src->info.resources.levels, dst->info.size.width,
                    dst->info.size.height, dst->info.size.depth, dst->info.resources.layers,
                    dst->info.resources.levels);
    }
    // Leaving before the transitions keeps both layouts and the destination's flags unchanged when
    // there is nothing to copy.
    if (regions.empty()) {
        return;
    }
    if (TransitForTransfer(src, dst)) {
        FlushBarriers();
    }
    const vk::Image src_image = src->GetImage();
    const vk::Image dst_image = dst->GetImage();
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                         vk::ImageLayout::eTransferDstOptimal, static_cast<u32>(regions.size()),
                         regions.data());
    });
    ApplyRuleA(src, dst);
}

// Copies level 0 of the source into one level of the destination, starting at layer `slice`. The
// source must match that level in size and pitch, which the assertions test in units of blocks.
void Runtime::CopyMip(Image* src, Image* dst, u32 mip, u32 slice) {
    BeforeImageAccess();
    // Block-compressed formats are measured in blocks of 4 texels a side, so a shift by 2 turns
    // texels into blocks; other formats shift by 0.
    const u32 bs_src = src->info.props.is_block ? 2 : 0;
    const u32 bs_dst = dst->info.props.is_block ? 2 : 0;
    // For a block-compressed destination 256 wide at mip 2, 256 >> (2 + 2) is 16, so an
    // uncompressed source must be 16 wide, with one texel per block.
    ASSERT(std::max(dst->info.size.width >> (mip + bs_dst), 1u) ==
           src->info.size.width >> bs_src);
    ASSERT(std::max(dst->info.size.height >> (mip + bs_dst), 1u) ==
           src->info.size.height >> bs_src);
    // The level is compared with both limits before mips_layout is indexed, and the short circuit
    // prevents a read past the array.
    ASSERT(mip < std::min(dst->info.resources.levels, VideoCore::ImageInfo::MaxLevels) &&
           std::max(dst->info.mips_layout[mip].pitch >> bs_dst, 1u) == src->info.pitch >> bs_src);
    auto [src_layers, dst_layers] = SanitizeCopyLayers(src->info, dst->info, src->info.size.depth);
    // Only one level is replaced, so the destination's contents must also survive a change of
    // sample count, unlike in CopyImage.
    SetBackingSamples(dst, dst->info.num_samples, true);
    SetBackingSamples(src, src->info.num_samples, true);

    // Keep to the destination's levels and to the layers from `slice` on.
    const u32 room = mip < dst->info.resources.levels ? Room(slice, dst->info.resources.layers) : 0;
    u32 kept_dst = std::min(dst_layers, room);
    u32 kept_src = std::min(src_layers, src->info.resources.layers);
    if (ConvertImageType(src->info.type) == ConvertImageType(dst->info.type)) {
        kept_src = kept_dst = std::min(kept_src, kept_dst);
    }
    const VideoCore::Extent3D dst_level =
        LevelExtent(dst->info, std::min(mip, dst->info.resources.levels - 1));
    // Vulkan measures a copy in texels of the source. With a block-compressed destination the
    // extent therefore stays well below the level's texel size, and the cut does not shorten it.
    const vk::Extent3D extent{src->info.size.width, src->info.size.height, src->info.size.depth};
    const vk::Extent3D kept{std::min(extent.width, dst_level.width),
                            std::min(extent.height, dst_level.height),
                            dst->info.type == AmdGpu::ImageType::Color3D
                                ? std::min(extent.depth, dst_level.depth)
                                : extent.depth};
    if (kept != extent || kept_src != src_layers || kept_dst != dst_layers) {
        LOG_WARNING(Render_Vulkan,
                    "Mip copy cut to what both images hold: level {} of {}, layers {}+{} of {}, "
                    "extent {}x{}x{} -> {}x{}x{}",
                    mip, dst->info.resources.levels, slice, dst_layers, dst->info.resources.layers,
                    extent.width, extent.height, extent.depth, kept.width, kept.height,
                    kept.depth);
    }
    if (kept_src == 0 || kept_dst == 0 || kept.width == 0 || kept.height == 0) {
        return;
    }
    if (TransitForTransfer(src, dst)) {
        FlushBarriers();
    }
    // The source is always read from level 0 and layer 0; mip and slice apply to the destination
    // only.
    const vk::ImageCopy region{
        .srcSubresource = {src->aspect_mask, 0, 0, kept_src},
        .dstSubresource = {src->aspect_mask, mip, slice, kept_dst},
        .extent = kept,
    };
    const vk::Image src_image = src->GetImage();
    const vk::Image dst_image = dst->GetImage();
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                         vk::ImageLayout::eTransferDstOptimal, region);
    });
    ApplyRuleA(src, dst);
}

namespace {

// The regions of a copy through a buffer: every level and layer both images have, each level
// at its own 16-byte aligned place from `offset`, and the bytes both halves span.
struct ThroughBufferCopies {
    // Entry i of both lists describes the same level at the same buffer offset; the two differ
    // only in aspect.
    boost::container::small_vector<vk::BufferImageCopy, 16> download;
    boost::container::small_vector<vk::BufferImageCopy, 16> upload;
    // Counted from the given offset, including the padding after the last level.
    u64 size = 0;
};
// Lays the levels out one after another in the buffer. Row length and image height of 0 mean
// tightly packed data, so the upload reads rows exactly where the download wrote them.
ThroughBufferCopies ThroughBufferRegions(const Image& src, const Image& dst, u64 offset) {
    ThroughBufferCopies copies;
    const u32 levels = std::min(src.info.resources.levels, dst.info.resources.levels);
    const u32 layers = std::min(src.info.resources.layers, dst.info.resources.layers);
    u64 cursor = offset;
    for (u32 level = 0; level < levels; ++level) {
        const VideoCore::Extent3D src_level = LevelExtent(src.info, level);
        const VideoCore::Extent3D dst_level = LevelExtent(dst.info, level);
        const vk::BufferImageCopy download{
            .bufferOffset = cursor,
            .bufferRowLength = 0,
            .bufferImageHeight = 0,
            .imageSubresource = {src.aspect_mask & NoStencil, level, 0, layers},
            .imageOffset = {0, 0, 0},
            .imageExtent = {std::min(src_level.width, dst_level.width),
                            std::min(src_level.height, dst_level.height),
                            std::min(src_level.depth, dst_level.depth)},
        };
        vk::BufferImageCopy upload = download;
        upload.imageSubresource.aspectMask = dst.aspect_mask & NoStencil;
        // The formats can need different sizes for the same extent; taking the larger keeps the
        // next level clear of both.
        const u64 bytes = std::max(BufferImageCopySize(download, src.info.pixel_format),
                                   BufferImageCopySize(upload, dst.info.pixel_format));
        copies.download.push_back(download);
        copies.upload.push_back(upload);
        // Rounds up to the next multiple of 16: from offset 0, a level of 100 bytes puts the next
        // one at 112.
        cursor = (cursor + bytes + 15) & ~u64{15};
    }
    copies.size = cursor - offset;
    return copies;
}

} // namespace

// Moves contents between colour and depth images, or between depth formats, by the cheapest route
// allowed: a direct copy, a copy through a staging buffer, or a draw when the destination is
// multisampled depth.
void Runtime::CopyColorAndDepth(Image* src, Image* dst) {
    BeforeImageAccess();
    // Looks at the guest's sample count, so a depth image the guest sees as multisampled takes the
    // draw route even if the host image has one sample.
    const bool guest_ms_depth = dst->info.props.is_depth && dst->info.guest_samples >= 2;
    if (src->info.num_samples == 1 && dst->info.num_samples == 1 && !guest_ms_depth) {
        // Depth formats copy image to image only between equal formats (D32 and the depth of
        // D32S8 meet through a buffer).
        const bool depth_formats_differ = src->info.props.is_depth && dst->info.props.is_depth &&
                                          src->info.pixel_format != dst->info.pixel_format;
        // Without maintenance8, Vulkan image copies cannot cross between colour and depth aspects,
        // so such a pair goes through the buffer unless both sides are of the same kind.
        if (!depth_formats_differ && (instance.IsMaintenance8Supported() ||
                                      src->info.props.is_depth == dst->info.props.is_depth)) {
            CopyImage(src, dst);
            return;
        }
        // The staging space holds the whole footprint of both halves (at least 128 MiB, so
        // copies of every size share one cached buffer).
        const u64 copy_size = ThroughBufferRegions(*src, *dst, 0).size;
        // A 1920x1080 image at 4 bytes per texel needs 8294400 bytes and so still requests the 128
        // MiB minimum. The memory is device-local because only the GPU touches it.
        const StagingBufferRef staging = staging_pool.Request(
            std::max<u64>(0x8000000, copy_size), VideoCore::MemoryType::DeviceLocal, 0, false);
        CopyImageWithBuffer(src, dst, *staging.buffer, staging.offset);
        return;
    }
    if (src->info.num_samples == 1 && dst->info.props.is_depth &&
        (guest_ms_depth || dst->info.num_samples >= 2)) {
        // Reinterpreting colour as multisampled depth is a draw of the blit helper.
        bool needs_flush = Transit(src, vk::ImageLayout::eShaderReadOnlyOptimal,
                                   vk::PipelineStageFlagBits2::eFragmentShader,
                                   vk::AccessFlagBits2::eShaderRead);
        needs_flush |= Transit(dst, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                               vk::PipelineStageFlagBits2::eEarlyFragmentTests |
                                   vk::PipelineStageFlagBits2::eLateFragmentTests,
                               vk::AccessFlagBits2::eDepthStencilAttachmentWrite);
        if (needs_flush) {
            FlushBarriers();
        }
        // The views and the pipeline follow the backings as the device made them.
        const vk::ImageCreateInfo& src_ci = src->backing->image.image_ci;
        const vk::ImageCreateInfo& dst_ci = dst->backing->image.image_ci;
        blit_helper.ReinterpretColorAsMsDepth(dst->info.size.width, dst->info.size.height,
                                              static_cast<u32>(dst_ci.samples), src_ci.format,
                                              dst_ci.format, src->backing->image.image,
                                              dst->backing->image.image);
        return;
    }
    LOG_WARNING(Render_Vulkan, "Unimplemented depth overlap copy");
}

// Copies an image to the buffer and from there into the other image, which changes how the bytes
// are interpreted without converting them. The caller supplies the buffer and must leave enough
// room after `offset`.
void Runtime::CopyImageWithBuffer(Image* src, Image* dst, const VideoCore::Buffer& buffer,
                                  u64 offset) {
    BeforeImageAccess();
    SetBackingSamples(dst, dst->info.num_samples, false);
    SetBackingSamples(src, src->info.num_samples, true);
    const ThroughBufferCopies copies = ThroughBufferRegions(*src, *dst, offset);
    // Empty only if the images share no level, and then neither layout is changed.
    if (copies.download.empty()) {
        return;
    }
    const vk::Extent3D& level0 = copies.download.front().imageExtent;
    if (level0 != vk::Extent3D{src->info.size.width, src->info.size.height,
                               src->info.size.depth} ||
        src->info.resources.levels != dst->info.resources.levels ||
        src->info.resources.layers != dst->info.resources.layers) {
        LOG_WARNING(Render_Vulkan,
                    "Copy through a buffer cut to what both images hold: {}x{}x{}, {} levels, "
                    "{} layers",
                    level0.width, level0.height, level0.depth, copies.download.size(),
                    copies.download.front().imageSubresource.layerCount);
    }
    const u64 copy_size = copies.size;
    // Tested before anything of this copy is recorded, and written as a subtraction so that a
    // large offset cannot overflow the sum.
    if (buffer.SizeBytes() < offset || buffer.SizeBytes() - offset < copy_size) {
        UNREACHABLE_MSG("Image copy through a buffer exceeds it: offset={} required_bytes={} "
                        "buffer_bytes={}",
                        offset, copy_size, buffer.SizeBytes());
    }
    bool needs_flush = TransitForTransfer(src, dst);
    const auto range = AddressRange::FromSize(Identity(&buffer), offset, copy_size);
    // The first half writes the range, so earlier reads conflict too. The lookup covers the whole
    // span once instead of going level by level.
    needs_flush |= range && (barrier_tracker.FindRange(*range, Access::Write) ||
                             barrier_tracker.FindRange(*range, Access::Read));
    if (needs_flush) {
        FlushBarriers();
    }
    const vk::Image src_image = src->GetImage();
    const vk::Image dst_image = dst->GetImage();
    // Both halves share one callback with their own barrier between them. The tracker cannot
    // supply that barrier, because these accesses are registered only after the callback.
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImageToBuffer(src_image, vk::ImageLayout::eTransferSrcOptimal, buffer.Handle(),
                                 static_cast<u32>(copies.download.size()),
                                 copies.download.data());
        const vk::MemoryBarrier2 between{
            .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
            .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
        };
        cmdbuf.pipelineBarrier2({
            .dependencyFlags = vk::DependencyFlagBits::eByRegion,
            .memoryBarrierCount = 1,
            .pMemoryBarriers = &between,
        });
        cmdbuf.copyBufferToImage(buffer.Handle(), dst_image, vk::ImageLayout::eTransferDstOptimal,
                                 static_cast<u32>(copies.upload.size()), copies.upload.data());
    });
    // The staging range was written and read like any other transfer's.
    AccessBuffer(&buffer, offset, copy_size, vk::PipelineStageFlagBits2::eCopy,
                 vk::AccessFlagBits2::eTransferWrite);
    // The write makes later readers of the range wait, and this read makes later writers wait for
    // the second half.
    AccessBuffer(&buffer, offset, copy_size, vk::PipelineStageFlagBits2::eCopy,
                 vk::AccessFlagBits2::eTransferRead);
    ApplyRuleA(src, dst);
}

// Copies depth, stencil or both at level 0, for the same layers in both images. The wanted extent
// is the destination's, cut to the source where that is smaller.
void Runtime::CopyDepthStencil(Image* src, Image* dst,
                               const VideoCore::SubresourceRange& sub_range) {
    BeforeImageAccess();
    // Only aspects present in both images can be copied: depth with stencil (6) into depth alone
    // (2) leaves 2. No shared aspect gives 0, which returns below.
    const vk::ImageAspectFlags aspect = src->aspect_mask & dst->aspect_mask;
    const u32 base = sub_range.base.layer;
    // The base layer applies to both images, so each one limits the count: a request for 3 layers
    // from base 4, with 6 layers in the source, gives at most 2.
    const u32 layers = std::min({sub_range.extent.layers, Room(base, src->info.resources.layers),
                                 Room(base, dst->info.resources.layers)});
    const vk::Extent3D wanted{dst->info.size.width, dst->info.size.height, 1};
    const vk::Extent3D extent{std::min(wanted.width, src->info.size.width),
                              std::min(wanted.height, src->info.size.height), 1};
    if (layers != sub_range.extent.layers || extent != wanted) {
        LOG_WARNING(Render_Vulkan,
                    "Depth copy cut to what both images hold: layers {}+{} -> {}, extent {}x{} -> "
                    "{}x{}",
                    base, sub_range.extent.layers, layers, wanted.width, wanted.height,
                    extent.width, extent.height);
    }
    if (layers == 0 || !aspect) {
        return;
    }
    if (TransitForTransfer(src, dst)) {
        FlushBarriers();
    }
    const vk::ImageCopy region{
        .srcSubresource = {aspect, 0, base, layers},
        .dstSubresource = {aspect, 0, base, layers},
        .extent = extent,
    };
    const vk::Image src_image = src->GetImage();
    const vk::Image dst_image = dst->GetImage();
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                         vk::ImageLayout::eTransferDstOptimal, region);
    });
    // The destination becomes GPU-modified whether or not the source was, unlike after CopyImage.
    ApplyRuleB(dst);
}

// Copies level 0 of one colour image to another, for all layers both have and at most the given
// extent. Unlike CopyImage, it leaves the destination's Dirty and GpuModified flags as they were.
void Runtime::CopyAliasImage(Image* src, Image* dst, const vk::Extent3D& extent) {
    BeforeImageAccess();
    SetBackingSamples(src, src->info.num_samples, true);
    // The copy may cover only part of the destination, so its old contents are carried over as
    // well.
    SetBackingSamples(dst, dst->info.num_samples, true);
    scheduler.EndRendering();
    const TransferMark mark{*this, AliasCopyLabel, *dst};
    const u32 layers = std::min(src->info.resources.layers, dst->info.resources.layers);
    // The caller's extent is only an upper limit: 512x512 between a 256x512 source and a 512x256
    // destination copies 256x256.
    const vk::Extent3D kept{std::min({extent.width, src->info.size.width, dst->info.size.width}),
                            std::min({extent.height, src->info.size.height, dst->info.size.height}),
                            std::min({extent.depth, src->info.size.depth, dst->info.size.depth})};
    if (kept != extent) {
        LOG_WARNING(Render_Vulkan, "Alias copy cut to what both images hold: {}x{}x{} -> {}x{}x{}",
                    extent.width, extent.height, extent.depth, kept.width, kept.height,
                    kept.depth);
    }
    // Returns before the transitions; the mark's destructor still resumes the earlier profiler
    // section.
    if (kept.width == 0 || kept.height == 0 || kept.depth == 0 || layers == 0) {
        return;
    }
    if (TransitForTransfer(src, dst)) {
        FlushBarriers();
    }
    const vk::ImageCopy region{
        .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, layers},
        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, layers},
        .extent = kept,
    };
    const vk::Image src_image = src->GetImage();
    const vk::Image dst_image = dst->GetImage();
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                         vk::ImageLayout::eTransferDstOptimal, region);
    });
}

} // namespace Vulkan
