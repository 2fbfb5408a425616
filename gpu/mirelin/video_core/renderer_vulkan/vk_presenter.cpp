/*
 * Takes a guest display buffer to the window in two halves joined by a pool of frames.
 * PrepareFrame renders the buffer into a free frame on the draw scheduler and stamps it with that
 * scheduler's semaphore and tick; Present blits it into a swapchain image on the present
 * scheduler, makes the GPU wait for that stamp and gives the frame back. A frame that cannot be
 * shown is still counted and returned. Picture ratio and frame size pass between the halves
 * through atomics, so a new window size shows on later frames. ConnectPresenter hands these
 * operations to the video-out driver as callbacks.
 */
#include "video_core/renderer_vulkan/vk_presenter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>

#include "common/assert.h"
#include "common/log.h"
#include "core/libraries/videoout/video_out_driver.h"
#include "shim/library_entries.h"
#include "shim/kernel_service.h"
#include "shim/ps4_overlay.h"
#include "shim/ps4_overlay_render.h"
#include "shim/ps4_settings.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/vk_pipeline_warmup.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_settings.h"
#include "video_core/renderer_vulkan/vk_upscale_provider.h"
#include "video_core/renderer_vulkan/vk_wait_diagnostics.h"
#include "video_core/texture_cache/texture_cache.h"

// Null before StartPresenter and after StopPresenter, which is why ConnectPresenter tests it
// before building its callbacks.
std::unique_ptr<Vulkan::Presenter> presenter;

namespace Vulkan {

namespace {

using Libraries::VideoOut::PixelFormat;

// At least 64 bytes, more if the type itself asks for it. MakeRasterizer and RasterizerDelete must
// both use this value, because aligned storage has to be freed with the alignment it was allocated
// with.
constexpr std::size_t RasterizerAlignment = std::max<std::size_t>(64, alignof(Rasterizer));

// The draw-pipe wait statistics key of the flip's drain.
constexpr u32 DrainReasonFlip = 261;

// Mip 0 of all array layers. The layer count is left open so that the range also fits a swapchain
// image whose layer count is not known here.
constexpr vk::ImageSubresourceRange ColorRange{
    .aspectMask = vk::ImageAspectFlagBits::eColor,
    .baseMipLevel = 0,
    .levelCount = 1,
    .baseArrayLayer = 0,
    .layerCount = VK_REMAINING_ARRAY_LAYERS,
};

// Allocates aligned storage and constructs in place, so an ordinary delete must not be used on the
// result; RasterizerDelete undoes the two steps in reverse.
Rasterizer* MakeRasterizer(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                           AmdGpu::Liverpool* liverpool) {
    void* storage = ::operator new(sizeof(Rasterizer), std::align_val_t{RasterizerAlignment});
    return new (storage) Rasterizer(instance, scheduler, runtime, liverpool);
}

vk::ImageMemoryBarrier2 ImageBarrier(vk::Image image, vk::PipelineStageFlags2 src_stage,
                                     vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                                     vk::AccessFlags2 dst_access, vk::ImageLayout old_layout,
                                     vk::ImageLayout new_layout,
                                     const vk::ImageSubresourceRange& range = ColorRange) {
    return HostPasses::ColorImageBarrier(image, src_stage, src_access, dst_stage, dst_access,
                                         old_layout, new_layout, range);
}

void RecordBarrier(vk::CommandBuffer cmdbuf, const vk::ImageMemoryBarrier2& barrier) {
    cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
}

// The frame's old contents are dropped: it becomes a colour attachment.
void RecordFrameBegin(vk::CommandBuffer cmdbuf, const Frame& frame) {
    RecordBarrier(cmdbuf, ImageBarrier(frame.image,
                                       vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                       vk::AccessFlagBits2::eColorAttachmentRead,
                                       vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                       vk::AccessFlagBits2::eColorAttachmentWrite,
                                       vk::ImageLayout::eUndefined,
                                       vk::ImageLayout::eColorAttachmentOptimal));
}

// Removes the trigger file; true when there was one (a file or a link, never a folder).
bool TakeTriggerFile(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link is judged and removed as itself and its
    // target is left alone. A missing path gives another file type and ends in false, and errors
    // go to the error code instead of being thrown.
    const std::filesystem::file_type type = std::filesystem::symlink_status(path, ec).type();
    if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::symlink) {
        return false;
    }
    return std::filesystem::remove(path, ec);
}

} // namespace

// Picks the view through which the guest's buffer is sampled. The packed names run from the high
// bits down, so A8R8G8B8 lies in memory as B, G, R, A. The three 10-bit formats share one UNORM
// view, which does no transfer decoding; PrepareFrame tells the post-processing pass about the
// sRGB one separately.
vk::Format GetFrameViewFormat(PixelFormat format) {
    switch (format) {
    case PixelFormat::A8R8G8B8Srgb:
        return vk::Format::eB8G8R8A8Srgb;
    case PixelFormat::A8B8G8R8Srgb:
        return vk::Format::eR8G8B8A8Srgb;
    case PixelFormat::A2R10G10B10:
    case PixelFormat::A2R10G10B10Srgb:
    case PixelFormat::A2R10G10B10Bt2020Pq:
        return vk::Format::eA2R10G10B10UnormPack32;
    default:
        UNREACHABLE_MSG("Unknown format={}", static_cast<u32>(format));
    }
}

// Fits a frame into a surface without distortion and centres it. A 1920x1080 frame on a 1280x1024
// surface has the wider ratio (1.78 against 1.25), so the width stays 1280, the height becomes 720
// and the picture covers rows 152 to 872. Both heights must be non-zero, since they are divisors.
vk::ImageBlit MakeImageBlitFit(s32 fw, s32 fh, s32 sw, s32 sh) {
    const float fr = static_cast<float>(fw) / static_cast<float>(fh);
    const float sr = static_cast<float>(sw) / static_cast<float>(sh);
    s32 w = sw;
    s32 h = sh;
    // However thin the window, the picture keeps at least one pixel each way.
    if (fr > sr) {
        h = std::max(static_cast<s32>(static_cast<float>(sw) / fr), 1);
    } else {
        w = std::max(static_cast<s32>(static_cast<float>(sh) * fr), 1);
    }
    // The leftover is halved rounding down, so an odd pixel goes to the right or bottom: 5 spare
    // columns leave 2 before the picture and 3 after it.
    const s32 x0 = static_cast<s32>(static_cast<u32>(sw - w) >> 1);
    const s32 y0 = static_cast<s32>(static_cast<u32>(sh - h) >> 1);
    const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    return vk::ImageBlit{
        .srcSubresource = layers,
        .srcOffsets = std::array{vk::Offset3D{0, 0, 0}, vk::Offset3D{fw, fh, 1}},
        .dstSubresource = layers,
        .dstOffsets = std::array{vk::Offset3D{x0, y0, 0}, vk::Offset3D{x0 + w, y0 + h, 1}},
    };
}

// Any index outside the table, negative ones included, means that the frame follows the window's
// own size.
vk::Extent2D OutputSize(int output_res, vk::Extent2D extent) {
    if (output_res < 0 || output_res >= static_cast<int>(Ps4Settings::OutputWidths.size())) {
        return extent;
    }
    const auto index = static_cast<std::size_t>(output_res);
    return {static_cast<u32>(Ps4Settings::OutputWidths[index]),
            static_cast<u32>(Ps4Settings::OutputHeights[index])};
}

// Finds the largest size of the given ratio that fits in the output. With a ratio of 16:9, a
// 3440x1440 output is too wide and gives 2560x1440, while 2560x1600 is too tall and gives
// 2560x1440 by cutting the height instead.
vk::Extent2D FitFrameSize(vk::Extent2D output, float ratio) {
    const float ow = static_cast<float>(output.width);
    const float oh = static_cast<float>(output.height);
    // A window a pixel or two across still gets a frame of at least one pixel each way.
    const auto at_least_one = [](float side) { return std::max(static_cast<u32>(side), 1u); };
    if (ow / oh > ratio) {
        return {at_least_one(ratio * oh), std::max(output.height, 1u)};
    }
    return {std::max(output.width, 1u), at_least_one(ow / ratio)};
}

// Turns a strength in percent into an attenuation, which runs the other way: 100 gives 0, 75 gives
// 0.5 and 0 gives 2. A value out of range is replaced by 75, not clamped, so 101 also gives 0.5.
float RcasAttenuation(s32 strength) {
    const s32 s = strength >= 0 && strength <= 100 ? strength : 75;
    return 2.0f * (1.0f - static_cast<float>(s) / 100.0f);
}

// Sharpening counts as applied after a real upscale, larger in both directions, or when no scaling
// takes place. Going from 1920x1080 to 1920x1200 is neither, so the answer is false even with both
// options on. PrepareFrame only publishes this answer in the settings; the pass itself receives
// the plain options.
bool RcasApplied(bool fsr1, bool rcas, s32 in_w, s32 in_h, s32 out_w, s32 out_h) {
    const bool upscaled = fsr1 && out_w > in_w && out_h > in_h;
    const bool same_size = out_w == in_w && out_h == in_h;
    return rcas && (upscaled || same_size);
}

// The destructor runs first because freeing the storage does not run it.
void Presenter::RasterizerDelete::operator()(Rasterizer* rasterizer) const {
    rasterizer->~Rasterizer();
    ::operator delete(rasterizer, std::align_val_t{RasterizerAlignment});
}

// The rasterizer is built from the instance, the draw scheduler and the runtime, and the texture
// cache is a part of the rasterizer, so this order of construction matters. The body then makes
// one frame for each swapchain image. Frames start without an image: their size of 0 makes
// GetRenderFrame create one on first use.
Presenter::Presenter(Frontend::WindowSDL& window_, AmdGpu::Liverpool* liverpool_)
    : window{window_},
      instance{window_.GetWindowInfo(), EmulatorSettingsImpl::GetGpuId(),
               EmulatorSettingsImpl::IsVkValidationEnabled(), false},
      liverpool{liverpool_}, draw_scheduler{instance}, present_scheduler{instance},
      swapchain{instance, window_}, runtime{instance, draw_scheduler},
      rasterizer{MakeRasterizer(instance, draw_scheduler, runtime, liverpool_)},
      texture_cache{rasterizer->GetTextureCache()} {
    const vk::Device device = instance.GetDevice();
    const u32 image_count = swapchain.GetImageCount();
    // The size is settled here once. free_queue and the callers of GetRenderFrame hold pointers to
    // these elements, so resizing later could leave them dangling.
    present_frames.resize(image_count);
    for (u32 i = 0; i < image_count; ++i) {
        Frame& frame = present_frames[i];
        frame.id = static_cast<u8>(i);
        // Created signalled, because GetRenderFrame waits on the fence even for a frame that has
        // never been submitted.
        frame.present_done = Check<"create present done fence">(
            device.createFence({.flags = vk::FenceCreateFlagBits::eSignaled}));
        free_queue.push_back(&frame);
    }

    fsr_pass.Create(device, instance.GetAllocator(), draw_scheduler, image_count);
    Ps4Settings::ConfigureUpscalerSupport(instance.IsFsr4Int8Supported(),
                                          instance.IsFsr411Supported(), nullptr);
    const int requested = Ps4Settings::Get().requested_upscaler.load();
    ReportUpscalerFallback(requested, DetectUpscaleProviders(instance));
    const vk::Format format = swapchain.GetSurfaceFormat().format;
    pp_pass.Create(device, format);
    Ps4Overlay::Init(instance, present_scheduler, format, image_count);
    // Comes last because the loading screen already presents through the swapchain, the present
    // scheduler and the overlay set up above.
    StartPipelineCache();
}

Presenter::~Presenter() {
    // Both schedulers are drained first, so that no submitted work still uses the overlay, the
    // caches or the frames when they are destroyed.
    draw_scheduler.Finish();
    present_scheduler.Finish();
    // The overlay records with the present scheduler and draws on this device.
    Ps4Overlay::Shutdown(instance);
    // The rasterizer goes before anything else: its caches wait for the GPU while they go and
    // hand what the GPU may still use to the draw scheduler, which releases it once done.
    rasterizer.reset();
    // A second drain, since destroying the rasterizer may have handed more work and releases to
    // this scheduler after the first one.
    draw_scheduler.Finish();
    draw_scheduler.PopPendingOperations();
    // The open command buffers may still refer to objects about to be destroyed, so what they have
    // recorded is dropped first.
    for (Scheduler* scheduler : {&draw_scheduler, &present_scheduler}) {
        Check(scheduler->CommandBuffer().reset({}));
    }
    const vk::Device device = instance.GetDevice();
    for (Frame& frame : present_frames) {
        DestroyFrameImage(frame);
        device.destroyFence(frame.present_done);
        frame.present_done = nullptr;
    }
}

// Runs the pipeline warm-up behind a loading screen. The callbacks send progress to the overlay,
// draw through PresentLoadingFrame and let the rest of the warm-up go on in the background.
void Presenter::StartPipelineCache() {
    PipelineCache& cache = rasterizer->GetPipelineCache();
    PipelineWarmup warmup{cache};
    LoadingScreen screen{
        .set_loading = [](bool on, u32 done, u32 total) { Ps4Overlay::SetLoading(on, done, total); },
        .present_frame = [this] { PresentLoadingFrame(); },
        .start_background = [&cache] { return cache.StartBackgroundWarmUp(); },
    };
    // The qualified name is needed: inside this method the plain name would find the method itself
    // and not the free function.
    Vulkan::StartPipelineCache(warmup, instance.GetPipelineBinaryGlobalKey().keySize != 0,
                               screen);
}

// Does nothing on a swapchain without HDR, so the shader flag cannot be turned on there. Pooled
// frames are not touched here; GetRenderFrame notices that a frame's is_hdr differs from the
// swapchain and recreates it when it is next taken.
void Presenter::SetHDR(bool hdr) {
    if (!swapchain.HasHDR()) {
        return;
    }
    swapchain.SetHDR(hdr);
    // The flag is a plain field that PrepareFrame may read on another thread, hence the atomic
    // access on both sides. Relaxed order is enough because no other data is published with it.
    std::atomic_ref{pp_settings.hdr}.store(hdr ? 1u : 0u, std::memory_order_relaxed);
}

// Draws the overlay on black straight into a swapchain image, without taking a frame from the
// pool. It therefore needs neither a prepared picture nor a ready tick, and does not change
// completed_presentations.
void Presenter::PresentLoadingFrame() {
    const u32 width = static_cast<u32>(window.GetWidth());
    const u32 height = static_cast<u32>(window.GetHeight());
    // A minimised window can report a size of zero, for which no swapchain can be built.
    if (width == 0 || height == 0) {
        return;
    }
    if (!AcquireImage(width, height)) {
        return;
    }
    const vk::Image image = swapchain.Image();
    const vk::CommandBuffer cmdbuf = present_scheduler.CommandBuffer();
    constexpr auto All = vk::PipelineStageFlagBits2::eAllCommands;
    RecordBarrier(cmdbuf, ImageBarrier(image, All, vk::AccessFlagBits2::eNone, All,
                                       vk::AccessFlagBits2::eTransferWrite,
                                       vk::ImageLayout::eUndefined,
                                       vk::ImageLayout::eTransferDstOptimal));
    cmdbuf.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal,
                           vk::ClearColorValue{std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}},
                           ColorRange);
    RecordBarrier(cmdbuf, ImageBarrier(image, All, vk::AccessFlagBits2::eTransferWrite, All,
                                       vk::AccessFlagBits2::eColorAttachmentWrite,
                                       vk::ImageLayout::eTransferDstOptimal,
                                       vk::ImageLayout::eColorAttachmentOptimal));
    Ps4Overlay::Render(cmdbuf, swapchain.ImageView(), swapchain.GetExtent());
    RecordBarrier(cmdbuf, ImageBarrier(image, All, vk::AccessFlagBits2::eColorAttachmentWrite, All,
                                       vk::AccessFlagBits2::eNone,
                                       vk::ImageLayout::eColorAttachmentOptimal,
                                       vk::ImageLayout::ePresentSrcKHR));
    SubmitInfo info{};
    info.AddWait(swapchain.GetImageAcquiredSemaphore());
    info.AddSignal(swapchain.GetPresentReadySemaphore());
    present_scheduler.Flush(info);
    if (PresentImage()) {
        // The argument tells the overlay which kind of picture was shown: true here for a loading
        // frame, false in Present for a game frame.
        Ps4Overlay::OnPresented(true);
    }
    // Waiting for the GPU here keeps loading frames from overlapping and leaves the scheduler idle
    // for the next one.
    present_scheduler.Finish();
}

// Brings the swapchain to the window's size and acquires an image, rebuilding and trying once more
// if that fails. After a second failure it returns false, and the caller must give up this frame
// because no image is held.
bool Presenter::AcquireImage(u32 width, u32 height) {
    swapchain.UpdateVsync();
    if (width != swapchain.GetWidth() || height != swapchain.GetHeight()) {
        swapchain.Recreate(width, height);
    }
    if (swapchain.AcquireNextImage()) {
        return true;
    }
    swapchain.Recreate(width, height);
    return swapchain.AcquireNextImage();
}

// Holds the submit mutex through the present, since Vulkan requires that a queue is not used by
// two threads at once. On failure the swapchain is rebuilt for the next attempt and the current
// picture is lost; false tells the caller not to report it as shown.
bool Presenter::PresentImage() {
    std::unique_lock lock{Scheduler::SubmitMutex()};
    if (swapchain.Present()) {
        return true;
    }
    const s32 width = window.GetWidth();
    const s32 height = window.GetHeight();
    if (width != 0 && height != 0) {
        // The mutex is already held here, so the lock is passed along; AcquireImage holds none and
        // calls this without it.
        swapchain.Recreate(static_cast<u32>(width), static_cast<u32>(height), lock);
    }
    return false;
}

// The GPU must have finished with the frame; GetRenderFrame's waits and the destructor's drains
// see to that. The view goes before the image it refers to, and clearing the handles makes a
// second call harmless, as it is for a frame that never had an image.
void Presenter::DestroyFrameImage(Frame& frame) {
    const vk::Device device = instance.GetDevice();
    if (frame.image_view) {
        device.destroyImageView(frame.image_view);
        frame.image_view = nullptr;
    }
    if (frame.image) {
        instance.GetAllocator()->DestroyImage(frame.image, frame.allocation);
        frame.image = nullptr;
        frame.allocation = {};
    }
}

// Replaces the frame's image with one that suits the current swapchain. The old image goes first,
// so the two never take up memory together. The contents are undefined afterwards, which is fine
// because preparation starts from the undefined layout.
void Presenter::RecreateFrame(Frame* frame, u32 width, u32 height) {
    DestroyFrameImage(*frame);
    const vk::Format format = swapchain.GetSurfaceFormat().format;
    // The usage flags follow the frame's path: colour attachment while it is prepared, transfer
    // source for the blit in Present and for raw dumps.
    const vk::ImageCreateInfo image_info{
        .flags = vk::ImageCreateFlagBits::eMutableFormat,
        .imageType = vk::ImageType::e2D,
        .format = format,
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                 vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment,
        .sharingMode = vk::SharingMode::eExclusive,
        .initialLayout = vk::ImageLayout::eUndefined,
    };
    auto [result, image, allocation] = instance.GetAllocator()->CreateImage(
        image_info,
        {.flags = AllocationFlags::WithinBudget, .usage = MemoryUsage::AutoPreferDevice});
    if (result != vk::Result::eSuccess) {
        LOG_CRITICAL(Render_Vulkan, "Failed allocating texture with error {}",
                     vk::to_string(result));
        UNREACHABLE();
    }
    frame->image = image;
    frame->allocation = allocation;
    const vk::Device device = instance.GetDevice();
    SetObjectName(device, image, "Frame image #{}", frame->id);
    frame->image_view = Check<"create frame image view">(device.createImageView({
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .components = {},
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    }));
    // Recorded so that GetRenderFrame can compare size and HDR state with what is wanted the next
    // time the frame is taken.
    frame->width = width;
    frame->height = height;
    frame->is_hdr = swapchain.GetHDR();
    frame->format = format;
}

// Blocks until a frame is free, then until the GPU has finished with it, and recreates its image
// if size or HDR state has changed. The caller owns the frame until it passes it to Present, which
// puts it back on each of its paths; a frame that is never returned shrinks the pool for good.
Frame* Presenter::GetRenderFrame() {
    Frame* frame = nullptr;
    {
        // The lock covers the queue only. The GPU waits below run without it, so another thread
        // can return frames meanwhile.
        std::unique_lock lock{free_mutex};
        free_cv.wait(lock, [this] { return !free_queue.empty(); });
        // The frame is still in the queue at this point, hence the minus one.
        LOG_DEBUG(Render_Vulkan, "Got render frame, remaining {}", free_queue.size() - 1);
        frame = free_queue.front();
        free_queue.pop_front();
    }
    const vk::Device device = instance.GetDevice();
    // The fence covers the last presentation that used the frame. Results other than success lead
    // to another try, but a lost device is fatal, since waiting again could not help.
    while (true) {
        const vk::Result result =
            device.waitForFences(frame->present_done, VK_TRUE, std::numeric_limits<u64>::max());
        if (result == vk::Result::eSuccess) {
            break;
        }
        ASSERT_MSG(result != vk::Result::eErrorDeviceLost,
                   "Device lost during waiting for a frame");
    }
    // A frame handed back unshown still has its fence signalled from an earlier use: its last
    // preparation may be running yet, until the scheduler that recorded it reaches the ready tick.
    for (Scheduler* scheduler : {&draw_scheduler, &present_scheduler}) {
        Semaphore& semaphore = *scheduler->GetWorkSemaphore();
        // The handle shows which scheduler prepared the frame, because PrepareBlankFrame may use
        // either. A frame that was never prepared has a null handle, matches neither and is not
        // waited for.
        if (semaphore.Handle() == frame->ready_semaphore) {
            semaphore.Wait(frame->ready_tick);
        }
    }
    // This is the size worked out by the latest Present, so a resized window reaches the frames
    // from here on.
    const vk::Extent2D expected = ExpectedFrameSize();
    if (frame->width != expected.width || frame->height != expected.height ||
        frame->is_hdr != swapchain.GetHDR()) {
        RecreateFrame(frame, expected.width, expected.height);
    }
    return frame;
}

// Shows a prepared frame and puts it back in the pool, whether or not it could be shown. The early
// exits must count and return it too; otherwise the pool would run dry and GetRenderFrame would
// block forever.
void Presenter::Present(Frame* frame) {
    const u32 width = static_cast<u32>(window.GetWidth());
    const u32 height = static_cast<u32>(window.GetHeight());
    if (width == 0 || height == 0) {
        CountSkippedFrame(*frame);
        ReturnFrame(frame);
        return;
    }
    if (!AcquireImage(width, height)) {
        LOG_WARNING(Render_Vulkan, "Skipping frame!");
        CountSkippedFrame(*frame);
        ReturnFrame(frame);
        return;
    }
    const vk::Device device = instance.GetDevice();
    // Reset only once an image is held and the submission that signals the fence is sure to
    // follow. If it were reset before the early returns, a skipped frame would keep an unsignalled
    // fence and GetRenderFrame would never come back from waiting on it.
    const vk::Result reset = device.resetFences(frame->present_done);
    ASSERT_MSG(reset == vk::Result::eSuccess, "Unexpected error resetting present done fence: {}",
               vk::to_string(reset));

    const vk::Image swapchain_image = swapchain.Image();
    const vk::CommandBuffer cmdbuf = present_scheduler.CommandBuffer();
    const bool markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled();
    if (markers) {
        cmdbuf.beginDebugUtilsLabelEXT({.pLabelName = "Present", .color = {}});
    }

    // The size of the frames taken from now on; this one keeps its own.
    const vk::Extent2D extent = swapchain.GetExtent();
    if (extent.width > 0 && extent.height > 0) {
        // The configured resolution, or the window's size if there is none, is narrowed to the
        // picture ratio that PrepareFrame stored last.
        const vk::Extent2D size =
            FitFrameSize(OutputSize(Ps4Settings::Get().startup_output_res, extent),
                         expected_ratio.load(std::memory_order_relaxed));
        expected_frame_width.store(size.width, std::memory_order_relaxed);
        expected_frame_height.store(size.height, std::memory_order_relaxed);
    }

    constexpr auto All = vk::PipelineStageFlagBits2::eAllCommands;
    constexpr auto Transfer = vk::PipelineStageFlagBits2::eTransfer;
    // The swapchain image starts from the undefined layout because the clear overwrites all of it.
    // The frame comes from the general layout, where its preparation left it, and its contents
    // must survive the change.
    const std::array to_transfer{
        ImageBarrier(swapchain_image, All, vk::AccessFlagBits2::eNone, Transfer,
                     vk::AccessFlagBits2::eTransferWrite, vk::ImageLayout::eUndefined,
                     vk::ImageLayout::eTransferDstOptimal),
        ImageBarrier(frame->image, All, vk::AccessFlagBits2::eColorAttachmentWrite, Transfer,
                     vk::AccessFlagBits2::eTransferRead, vk::ImageLayout::eGeneral,
                     vk::ImageLayout::eTransferSrcOptimal),
    };
    cmdbuf.pipelineBarrier2({.dependencyFlags = vk::DependencyFlagBits::eByRegion,
                             .imageMemoryBarrierCount = static_cast<u32>(to_transfer.size()),
                             .pImageMemoryBarriers = to_transfer.data()});
    // The fitted blit may leave bars at the sides or at top and bottom; this clear is what makes
    // them black.
    cmdbuf.clearColorImage(swapchain_image, vk::ImageLayout::eTransferDstOptimal,
                           vk::ClearColorValue{std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}},
                           ColorRange);
    // The clear and the blit write the same image in the same stage. Without this barrier their
    // order would be undefined and the clear could land on top of the picture.
    const vk::MemoryBarrier2 clear_to_blit{
        .srcStageMask = Transfer,
        .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
        .dstStageMask = Transfer,
        .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
    };
    cmdbuf.pipelineBarrier2({.dependencyFlags = vk::DependencyFlagBits::eByRegion,
                             .memoryBarrierCount = 1,
                             .pMemoryBarriers = &clear_to_blit});
    const vk::ImageBlit blit =
        MakeImageBlitFit(static_cast<s32>(frame->width), static_cast<s32>(frame->height),
                         static_cast<s32>(extent.width), static_cast<s32>(extent.height));
    cmdbuf.blitImage(frame->image, vk::ImageLayout::eTransferSrcOptimal, swapchain_image,
                     vk::ImageLayout::eTransferDstOptimal, blit, vk::Filter::eLinear);

    // One capture is recorded however many requests were pending. It is given the frame and not
    // the swapchain image, so the overlay and the black bars are not in it.
    if (VideoCore::ConsumeGameOnlyScreenshotRequests() > 0) {
        CaptureScreenshot(instance, present_scheduler, cmdbuf, *frame);
    }

    // Read once, because the layout chosen below and the later branch must agree. If visibility
    // changed between two reads, the swapchain image could be presented in the attachment layout
    // or drawn on in the present layout.
    const bool overlay = Ps4Overlay::Visible();
    const std::array from_transfer{
        overlay ? ImageBarrier(swapchain_image, Transfer, vk::AccessFlagBits2::eTransferWrite, All,
                               vk::AccessFlagBits2::eColorAttachmentRead |
                                   vk::AccessFlagBits2::eColorAttachmentWrite,
                               vk::ImageLayout::eTransferDstOptimal,
                               vk::ImageLayout::eColorAttachmentOptimal)
                : ImageBarrier(swapchain_image, Transfer, vk::AccessFlagBits2::eTransferWrite, All,
                               vk::AccessFlagBits2::eNone, vk::ImageLayout::eTransferDstOptimal,
                               vk::ImageLayout::ePresentSrcKHR),
        ImageBarrier(frame->image, Transfer, vk::AccessFlagBits2::eTransferRead, All,
                     vk::AccessFlagBits2::eColorAttachmentWrite,
                     vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral),
    };
    cmdbuf.pipelineBarrier2({.dependencyFlags = vk::DependencyFlagBits::eByRegion,
                             .imageMemoryBarrierCount = static_cast<u32>(from_transfer.size()),
                             .pImageMemoryBarriers = from_transfer.data()});
    if (overlay) {
        Ps4Overlay::Render(cmdbuf, swapchain.ImageView(), extent);
        // Only the overlay path needs this further step; without the overlay the barrier above has
        // already brought the image to the present layout.
        const vk::ImageMemoryBarrier2 to_present = ImageBarrier(
            swapchain_image, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
            vk::AccessFlagBits2::eColorAttachmentWrite, vk::PipelineStageFlagBits2::eBottomOfPipe,
            vk::AccessFlagBits2::eNone, vk::ImageLayout::eColorAttachmentOptimal,
            vk::ImageLayout::ePresentSrcKHR);
        cmdbuf.pipelineBarrier2({.dependencyFlags = vk::DependencyFlagBits::eByRegion,
                                 .imageMemoryBarrierCount = 1,
                                 .pImageMemoryBarriers = &to_present});
    }
    if (markers) {
        cmdbuf.endDebugUtilsLabelEXT();
    }

    // The GPU starts once the image is acquired and the frame's own scheduler has reached its
    // ready tick, so the processor need not wait here. The semaphore signalled afterwards is for
    // the present, the fence for the next GetRenderFrame.
    SubmitInfo info{};
    info.AddWait(swapchain.GetImageAcquiredSemaphore());
    info.AddWait(frame->ready_semaphore, frame->ready_tick);
    info.AddSignal(swapchain.GetPresentReadySemaphore());
    info.AddSignal(frame->present_done);
    // The submission waits for the frame's preparation: once it has run, so has the frame.
    present_scheduler.DeferPriorityOperation(
        [] { completed_presentations.fetch_add(1, std::memory_order_release); });
    present_scheduler.Flush(info);

    if (PresentImage()) {
        Ps4Overlay::OnPresented(false);
    }
    // The GPU may still be reading the frame. Returning it now is fine because GetRenderFrame
    // waits for present_done before handing it out again.
    ReturnFrame(frame);
}

// Counts a frame that will not be shown, but only when the scheduler that prepared it has reached
// its ready tick, so the counter never runs ahead of the rendering. If neither scheduler matches
// there is nothing to wait for, and it is counted at once.
void Presenter::CountSkippedFrame(const Frame& frame) {
    for (Scheduler* scheduler : {&draw_scheduler, &present_scheduler}) {
        if (scheduler->GetWorkSemaphore()->Handle() == frame.ready_semaphore) {
            scheduler->DeferPriorityOperation(frame.ready_tick, [] {
                completed_presentations.fetch_add(1, std::memory_order_release);
            });
            return;
        }
    }
    completed_presentations.fetch_add(1, std::memory_order_release);
}

void Presenter::ReturnFrame(Frame* frame) {
    {
        std::scoped_lock lock{free_mutex};
        free_queue.push_back(frame);
    }
    // One frame can satisfy one waiter, so a single wake-up is enough. It is sent after the lock
    // is released, so the woken thread does not run straight into a held mutex.
    free_cv.notify_one();
}

// The number may be out of date as soon as the lock is released, so it does not promise that
// GetRenderFrame will not block.
std::size_t Presenter::FreeFrames() {
    std::scoped_lock lock{free_mutex};
    return free_queue.size();
}

// Describes the buffer and looks it up just as PrepareFrame does, so a later flip with the same
// group and address asks the cache for the same image, now marked as a video-out surface.
VideoCore::Image& Presenter::RegisterVideoOutSurface(
    const Libraries::VideoOut::BufferAttributeGroup& group, VAddr address) {
    VideoCore::TextureCache::ImageDesc desc{group, address};
    const VideoCore::ImageId image_id = texture_cache.FindImage(desc, false);
    VideoCore::Image& image = texture_cache.GetImage(image_id);
    texture_cache.TouchImage(image);
    image.usage.vo_surface = 1;
    return image;
}

// Records the whole path from guest buffer to finished frame: lookup, optional upscale,
// post-processing, then stamp and flush. It can block in three places: on the drain, on a free
// frame and on the limit of frames ahead.
Frame* Presenter::PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group,
                               VAddr address) {
    // Draws still waiting in the pipe may write to the buffer about to be shown, so they are
    // drained before it is looked up and read.
    rasterizer->DrainDrawPipe(DrainReasonFlip, __LINE__, "PrepareFrame");
    rasterizer->NoteFrameStart();

    // Creating the trigger file asks for a raw dump of the next frame prepared.
    static const std::optional<std::filesystem::path> frame_dump_trigger =
        []() -> std::optional<std::filesystem::path> {
        // Read once, on the first frame; changing the variable later has no effect. When it is
        // unset, no file is looked for at all.
        const char* value = std::getenv("VARDENNE_FRAME_DUMP_TRIGGER");
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::filesystem::path{value};
    }();
    static s32 frame_dump_index = 0;
    // Taking the file removes it, so each creation gives one dump.
    const bool dump = frame_dump_trigger && TakeTriggerFile(*frame_dump_trigger);

    VideoCore::TextureCache::ImageDesc desc{group, address};
    const VideoCore::ImageId image_id = texture_cache.FindImage(desc, false);
    texture_cache.UpdateImage(image_id);

    Frame* frame = GetRenderFrame();
    // Barriers and compute work for the flip cannot simply be recorded inside the game's open
    // rendering scope, so that is closed first.
    draw_scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = draw_scheduler.CommandBuffer();
    RecordFrameBegin(cmdbuf, *frame);

    const PixelFormat pixel_format = group.attrib.pixel_format;
    VideoCore::ImageViewInfo view_info{};
    view_info.type = AmdGpu::ImageType::Color2D;
    view_info.format = GetFrameViewFormat(pixel_format);
    // Alpha is read as one whatever the buffer holds, so leftover guest alpha cannot affect the
    // picture.
    view_info.mapping = {vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eIdentity,
                         vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eOne};
    view_info.is_storage = false;

    VideoCore::Image& image = texture_cache.GetImage(image_id);
    texture_cache.TouchImage(image);
    if (dump) {
        runtime.Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                        vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
        DumpRaw(instance, draw_scheduler, cmdbuf, image.GetImage(),
                vk::ImageLayout::eTransferSrcOptimal, image.info.size.width,
                image.info.size.height, "display", frame_dump_index);
    }
    const vk::ImageView view = *image.FindView(view_info, true).image_view;
    // The FSR 1 pass samples it in compute shaders, the post-processing pass in a fragment
    // shader.
    runtime.Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal,
                    vk::PipelineStageFlagBits2::eFragmentShader |
                        vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead);
    runtime.FlushBarriers();

    const vk::Extent2D image_size{image.info.size.width, image.info.size.height};
    // Present uses this ratio to size frames taken later; the current frame keeps the size it was
    // given. The image height must not be zero.
    expected_ratio.store(static_cast<float>(image_size.width) /
                             static_cast<float>(image_size.height),
                         std::memory_order_relaxed);

    auto& settings = Ps4Settings::Get();
    // Copied afresh for each frame, so a changed setting takes effect at the next flip.
    fsr_settings.enable = settings.fsr1.load();
    fsr_settings.use_rcas = settings.rcas.load();
    fsr_settings.rcas_attenuation = RcasAttenuation(settings.rcas_strength.load());

    const s32 in_w = static_cast<s32>(image_size.width);
    const s32 in_h = static_cast<s32>(image_size.height);
    const s32 out_w = static_cast<s32>(frame->width);
    const s32 out_h = static_cast<s32>(frame->height);
    settings.image_width.store(in_w);
    settings.image_height.store(in_h);
    // Despite the field names, this is the size of the frame being rendered, which can differ from
    // the window when an output resolution is set or the ratios differ.
    settings.window_width.store(out_w);
    settings.window_height.store(out_h);
    settings.rcas_applied.store(
        RcasApplied(fsr_settings.enable, fsr_settings.use_rcas, in_w, in_h, out_w, out_h));

    const vk::ImageView pp_input =
        fsr_pass.Render(cmdbuf, view, image_size, {frame->width, frame->height}, fsr_settings,
                        frame->is_hdr);

    // The 10-bit sRGB format is sampled through a UNORM view, so the shader has to be told to
    // decode it. The 8-bit sRGB formats have sRGB views that decode on sampling, and they get 0
    // here.
    std::atomic_ref{pp_settings.srgb_input}.store(
        pixel_format == PixelFormat::A2R10G10B10Srgb ? 1u : 0u, std::memory_order_relaxed);
    // Gamma and HDR may be changed from other threads, so each value is loaded once and the pass
    // works on this private copy.
    const HostPasses::PostProcessingPass::Settings pp_copy{
        .gamma = std::atomic_ref{pp_settings.gamma}.load(std::memory_order_relaxed),
        .hdr = std::atomic_ref{pp_settings.hdr}.load(std::memory_order_relaxed),
        .srgb_input = std::atomic_ref{pp_settings.srgb_input}.load(std::memory_order_relaxed),
    };
    pp_pass.Render(cmdbuf, pp_input, image_size, *frame, pp_copy);
    if (dump) {
        // Every write so far is made visible to the copy, which reads the frame in the
        // transfer-source layout; the frame goes back to the general layout afterwards.
        constexpr auto All = vk::PipelineStageFlagBits2::eAllCommands;
        RecordBarrier(cmdbuf, ImageBarrier(frame->image, All, vk::AccessFlagBits2::eMemoryWrite,
                                           vk::PipelineStageFlagBits2::eTransfer,
                                           vk::AccessFlagBits2::eTransferRead,
                                           vk::ImageLayout::eGeneral,
                                           vk::ImageLayout::eTransferSrcOptimal));
        DumpRaw(instance, draw_scheduler, cmdbuf, frame->image,
                vk::ImageLayout::eTransferSrcOptimal, frame->width, frame->height, "output",
                frame_dump_index);
        RecordBarrier(cmdbuf, ImageBarrier(frame->image, vk::PipelineStageFlagBits2::eTransfer,
                                           vk::AccessFlagBits2::eTransferRead, All,
                                           vk::AccessFlagBits2::eColorAttachmentWrite,
                                           vk::ImageLayout::eTransferSrcOptimal,
                                           vk::ImageLayout::eGeneral));
        // Raised only after both dumps, so the display and output images of one frame share a
        // number.
        ++frame_dump_index;
    }

    // The stamp must be taken before the flush, while the current tick is still the one that this
    // work will complete. Present and GetRenderFrame wait for exactly this value.
    frame->ready_semaphore = draw_scheduler.GetWorkSemaphore()->Handle();
    frame->ready_tick = draw_scheduler.CurrentTick();
    draw_scheduler.Flush();
    LimitFramesAhead(frame->ready_tick);
    return frame;
}

// Keeps the processor at most the configured number of frames ahead of the GPU. With a limit of 2
// and ticks 10, 11 and 12, adding 12 makes three entries, so 10 is removed and waited for, leaving
// 11 and 12 in flight.
void Presenter::LimitFramesAhead(u64 tick) {
    const s32 limit = std::max(Ps4Settings::Get().frames_queued.load(), 0);
    // Zero or less means no limit. The list is emptied so that old ticks are not waited for if a
    // limit is set again.
    if (limit == 0) {
        recent_frame_ticks.clear();
        return;
    }
    recent_frame_ticks.push_back(tick);
    const std::size_t n = static_cast<std::size_t>(limit);
    while (recent_frame_ticks.size() > n) {
        const u64 oldest = recent_frame_ticks.front();
        recent_frame_ticks.pop_front();
        // After the limit is lowered several ticks may go at once, and only the last one removed
        // is waited for. Ticks rise, so that wait covers the earlier ones: with 10 to 13 listed
        // and a limit of 1, only 12 is waited for.
        if (recent_frame_ticks.size() == n) {
            draw_scheduler.Wait(oldest, WaitSite::Here());
        }
    }
}

// Makes a frame with all channels zero and stamps it like PrepareFrame, so Present treats both
// alike. The flag selects the scheduler, so that a caller on the present thread does not record
// into the draw scheduler's command buffer.
Frame* Presenter::PrepareBlankFrame(bool present_thread) {
    Frame* frame = GetRenderFrame();
    Scheduler& scheduler = present_thread ? present_scheduler : draw_scheduler;
    scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::ImageSubresourceRange one_layer{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    RecordBarrier(cmdbuf, ImageBarrier(frame->image,
                                       vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                       vk::AccessFlagBits2::eColorAttachmentRead,
                                       vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                       vk::AccessFlagBits2::eColorAttachmentWrite,
                                       vk::ImageLayout::eUndefined,
                                       vk::ImageLayout::eColorAttachmentOptimal, one_layer));
    const vk::RenderingAttachmentInfo attachment{
        .imageView = frame->image_view,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .loadOp = vk::AttachmentLoadOp::eClear,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = vk::ClearValue{vk::ClearColorValue{std::array<float, 4>{0.0f, 0.0f, 0.0f,
                                                                              0.0f}}},
    };
    cmdbuf.beginRendering({
        .renderArea = {{0, 0}, {frame->width, frame->height}},
        .layerCount = 1,
        .colorAttachmentCount = 1,
        .pColorAttachments = &attachment,
    });
    // Nothing is drawn in between: the clear load operation alone fills the image.
    cmdbuf.endRendering();
    // Ends in the general layout, which Present names as the old layout when it reads the frame.
    RecordBarrier(cmdbuf, ImageBarrier(frame->image,
                                       vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                       vk::AccessFlagBits2::eColorAttachmentWrite,
                                       vk::PipelineStageFlagBits2::eFragmentShader,
                                       vk::AccessFlagBits2::eShaderRead,
                                       vk::ImageLayout::eColorAttachmentOptimal,
                                       vk::ImageLayout::eGeneral, one_layer));
    frame->ready_semaphore = scheduler.GetWorkSemaphore()->Handle();
    frame->ready_tick = scheduler.CurrentTick();
    scheduler.Flush();
    return frame;
}

void StartPresenter(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool) {
    // The old presenter is destroyed before the new one is built. Assignment alone would construct
    // the new one first, with two presenters on the same window for a time.
    presenter.reset();
    presenter = std::make_unique<Presenter>(window, liverpool);
}

void StopPresenter() {
    presenter.reset();
}

} // namespace Vulkan

namespace Libraries::VideoOut {

// Gives the driver a set of callbacks bound to the current presenter, or leaves the driver as it
// is when there is none. The context is a raw pointer that owns nothing, so the callbacks must not
// be called once StopPresenter or another StartPresenter has destroyed that presenter.
void ConnectPresenter(VideoOutDriver& driver) {
    Vulkan::Presenter* context = presenter.get();
    if (context == nullptr) {
        return;
    }
    PresenterSeam seam;
    seam.context = context;
    // The lambdas capture nothing; each gets the presenter back from the raw context argument,
    // which must therefore be the pointer stored above.
    seam.register_surface = [](void* raw, const BufferAttributeGroup& group, VAddr address) {
        static_cast<Vulkan::Presenter*>(raw)->RegisterVideoOutSurface(group, address);
    };
    seam.prepare_frame = [](void* raw, const BufferAttributeGroup& group,
                            VAddr address) -> Vulkan::Frame* {
        return static_cast<Vulkan::Presenter*>(raw)->PrepareFrame(group, address);
    };
    seam.prepare_blank_frame = [](void* raw, bool present_thread) -> Vulkan::Frame* {
        return static_cast<Vulkan::Presenter*>(raw)->PrepareBlankFrame(present_thread);
    };
    seam.is_hdr_supported = [](void* raw) {
        return static_cast<Vulkan::Presenter*>(raw)->IsHDRSupported();
    };
    seam.set_hdr = [](void* raw, bool hdr) { static_cast<Vulkan::Presenter*>(raw)->SetHDR(hdr); };
    seam.present = [](void* raw, Vulkan::Frame* frame) {
        static_cast<Vulkan::Presenter*>(raw)->Present(frame);
    };
    seam.set_gamma = [](void* raw, float gamma) {
        // Matches the atomic load in PrepareFrame, so gamma can change while a frame is being
        // prepared and applies to a later one if that load has already passed.
        std::atomic_ref{static_cast<Vulkan::Presenter*>(raw)->GetPPSettingsRef().gamma}.store(
            gamma, std::memory_order_relaxed);
    };
    seam.report_stats = [](void* raw) {
        auto* self = static_cast<Vulkan::Presenter*>(raw);
        self->GetRasterizer().GetPipelineCache().ReportCompilerStats();
        Vulkan::WaitDiagnostics::Get().Report();
    };
    driver.SetPresenter(seam);
}

} // namespace Libraries::VideoOut
