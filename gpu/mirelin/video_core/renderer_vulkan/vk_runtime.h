// The copy layer: every buffer and image transfer of the caches and the rasterizer is recorded
// here on the draw scheduler, and the buffer accesses and image transitions of GPU work are
// batched into one pipeline barrier that is recorded only when a following command would race
// with them.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_barrier_tracker.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {
class Buffer;
} // namespace VideoCore

namespace Vulkan {

class GpuProfiler;
class Instance;
class Scheduler;

namespace Detail {

// Records `regions` as consecutive commands, each with as many regions as fit in 64 KiB of
// region records and the last with the rest.
template <typename T, typename Record>
void RecordInSlices(std::span<const T> regions, Record&& record) {
    constexpr std::size_t per_slice = 65536 / sizeof(T);
    for (std::size_t first = 0; first < regions.size(); first += per_slice) {
        record(regions.subspan(first, std::min(per_slice, regions.size() - first)));
    }
}

} // namespace Detail

class Runtime {
public:
    using ImageAccessHook = void (*)(void* context);

    // Accesses with one of these bits write; with one of the read bits they only read.
    static constexpr vk::AccessFlags2 WriteMask{0x2011540};
    static constexpr vk::AccessFlags2 ReadMask{0x8AAE};
    static constexpr std::size_t AccessMemoSize = 512;

    Runtime(const Instance& instance, Scheduler& scheduler);
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Scheduler& GetScheduler() {
        return scheduler;
    }
    const Instance& GetInstance() const {
        return instance;
    }
    StagingBufferPool& GetStagingPool() {
        return staging_pool;
    }

    // Trims the staging pool; once per guest submit-done.
    void TickFrame();

    void SetImageAccessHook(ImageAccessHook hook, void* context) {
        image_access_hook = hook;
        image_access_context = context;
    }
    // Lets the hook's owner finish changing image state before this thread touches it.
    void BeforeImageAccess() {
        if (image_access_hook != nullptr) {
            image_access_hook(image_access_context);
        }
    }

    // Notes that GPU work recorded so far accesses [offset, offset + size) of the buffer.
    void AccessBuffer(const VideoCore::Buffer* handle, u64 offset, u64 size,
                      vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access);
    // Whether the range overlaps one written since the last flush, or, with
    // `check_read_access`, read since then.
    bool IsBufferAccessed(const VideoCore::Buffer* handle, u64 offset, u64 size,
                          bool check_read_access) const;
    // Records the pending barriers, if any, and starts a new batching period.
    void FlushBarriers();

    void CopyBuffer(const VideoCore::Buffer& src, const VideoCore::Buffer& dst,
                    std::span<const vk::BufferCopy> regions);
    // Offset and size are multiples of 4.
    void FillBuffer(const VideoCore::Buffer& dst, u64 offset, u64 size, u32 value);

    // Queues the barriers that bring the image (or the range) to the given use; returns whether
    // it added any. They are recorded by the next FlushBarriers.
    bool Transit(VideoCore::Image* image, vk::ImageLayout dst_layout,
                 vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access,
                 std::optional<VideoCore::SubresourceRange> range = std::nullopt);
    // Buffer to image. Every region must lie inside the buffer and the image.
    void UploadImage(VideoCore::Image* dst, const VideoCore::Buffer& src,
                     std::span<const vk::BufferImageCopy> regions);
    // Image to buffer. Every region must lie inside the image and the buffer.
    void DownloadImage(VideoCore::Image* src, const VideoCore::Buffer& dst,
                       std::span<const vk::BufferImageCopy> regions);
    // Resolves a multisampled colour image into another, or copies when the source's current
    // backing is single-sampled. Only layers and extents both images hold are touched.
    void ResolveImage(VideoCore::Image* src, VideoCore::Image* dst,
                      const VideoCore::SubresourceRange& src_range,
                      const VideoCore::SubresourceRange& dst_range);
    // Clears a range of a colour image's current backing (cut to the image).
    void ClearImage(VideoCore::Image* dst, const VideoCore::SubresourceRange& range,
                    const vk::ClearValue& clear_value);
    // Copies every mip level both images have, with 3D depth standing in for layers where the
    // types differ. Regions are kept to what both images hold.
    void CopyImage(VideoCore::Image* src, VideoCore::Image* dst);
    // Copies the whole of `src` into level `mip` of `dst`, from layer `slice` on.
    void CopyMip(VideoCore::Image* src, VideoCore::Image* dst, u32 mip, u32 slice);
    // Copies between a colour and a depth image, or two of one kind, by the route they allow.
    void CopyColorAndDepth(VideoCore::Image* src, VideoCore::Image* dst);
    // Copies every level and layer both images have through `buffer` from `offset` (one
    // 16-byte aligned place per level) into `dst`.
    void CopyImageWithBuffer(VideoCore::Image* src, VideoCore::Image* dst,
                             const VideoCore::Buffer& buffer, u64 offset);
    // Copies layers of level 0, depth and stencil as both images have them.
    void CopyDepthStencil(VideoCore::Image* src, VideoCore::Image* dst,
                          const VideoCore::SubresourceRange& sub_range);
    // Copies `extent` of level 0 of every layer both images have.
    void CopyAliasImage(VideoCore::Image* src, VideoCore::Image* dst, const vk::Extent3D& extent);

    // Makes the backing with the given sample count current, creating it on first use and, with
    // `copy_backing`, carrying the current contents over.
    void SetBackingSamples(VideoCore::Image* image, u32 num_samples, bool copy_backing);

    // Charges the GPU time of one transfer to a label of the profiler, when it records this
    // runtime's scheduler; the label current before is resumed at its end.
    class TransferMark {
    public:
        TransferMark(Runtime& runtime, const char* what, const VideoCore::Image& image);
        ~TransferMark();
        TransferMark(const TransferMark&) = delete;
        TransferMark& operator=(const TransferMark&) = delete;

        static u64 Key(const char* what, const VideoCore::Image& image);

    private:
        GpuProfiler* profiler = nullptr;
        u64 resume = 0;
    };

    // Pipeline barriers recorded so far, for tests and statistics.
    u64 BarriersRecorded() const {
        return barriers_recorded;
    }
    const VideoCore::BlitHelper& GetBlitHelper() const {
        return blit_helper;
    }
    const BarrierTracker& GetBarrierTracker() const {
        return barrier_tracker;
    }
    u64 AccessEpoch() const {
        return access_epoch;
    }
    // Registrations that reached the barrier tracker (the memo keeps repeats out).
    u64 TrackerInsertions() const {
        return tracker_insertions;
    }
    const vk::MemoryBarrier2& PendingMemoryBarrier() const {
        return memory_barrier;
    }
    std::size_t PendingImageBarriers() const {
        return image_barriers.size();
    }
    // The memo slot of a registration of [start, end] of a resource under a kind.
    static std::size_t AccessMemoSlot(u64 resource, u64 start, u64 end, Access kind);

private:
    struct AccessMemo {
        u64 resource = 0;
        u64 start = 0;
        u64 end = 0;
        // 64 bits wide, so no slot can match a stale period however many flushes pass.
        u64 epoch = 0;
        u32 access = 0;
    };

    void RegisterRange(const AddressRange& range, Access kind);
    // Ends the rendering scope and queues both images' transitions into transfer layouts;
    // returns whether barriers were added.
    bool TransitForTransfer(VideoCore::Image* src, VideoCore::Image* dst);
    static u64 Identity(const VideoCore::Buffer* buffer) {
        return reinterpret_cast<u64>(buffer);
    }

    ImageAccessHook image_access_hook = nullptr;
    void* image_access_context = nullptr;
    const Instance& instance;
    Scheduler& scheduler;
    StagingBufferPool staging_pool;
    BarrierTracker barrier_tracker;
    VideoCore::Image::Barriers image_barriers;
    vk::MemoryBarrier2 memory_barrier{};
    std::array<AccessMemo, AccessMemoSize> access_memo{};
    u64 access_epoch = 1;
    u64 barriers_recorded = 0;
    u64 tracker_insertions = 0;
    // Last: it records on the scheduler through the members above.
    VideoCore::BlitHelper blit_helper;
};

} // namespace Vulkan
