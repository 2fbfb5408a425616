// The presenter: the root of the GPU half's rendering side. It owns the Vulkan instance, the draw
// and present schedulers, the swapchain, the copy layer, the rasterizer with its caches, the FSR 1
// and post-processing passes and the pool of presentation frames; it starts the pipeline cache
// (behind the loading screen when the warm-up blocks) and turns flipped display buffers into
// finished presentation frames.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "core/libraries/videoout/buffer.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_presentation_frame.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_swapchain.h"

namespace AmdGpu {
class Liverpool;
}
namespace Frontend {
class WindowSDL;
}
namespace VideoCore {
class Image;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class Rasterizer;

// The view format through which a display buffer of `format` is sampled; a format the display
// path cannot show stops the process (the driver refuses such buffers when they are registered).
vk::Format GetFrameViewFormat(Libraries::VideoOut::PixelFormat format);

// The RCAS sharpness attenuation in stops for a strength setting: strength 100 gives 0, 0 gives
// 2; a strength outside 0..100 counts as 75.
float RcasAttenuation(s32 strength);

// Whether RCAS sharpens a frame of out_w x out_h made from an image of in_w x in_h.
bool RcasApplied(bool fsr1, bool rcas, s32 in_w, s32 in_h, s32 out_w, s32 out_h);

// The blit that fits a frame of fw x fh into a swapchain image of sw x sh: as large as the frame's
// aspect ratio allows (at least a pixel each way), centred, the rest left to the black bars.
vk::ImageBlit MakeImageBlitFit(s32 fw, s32 fh, s32 sw, s32 sh);

// The size frames are made at for an output of `output` (the swapchain's extent for the window
// size setting -1, else the chosen output size) and a guest picture of aspect `ratio`: the
// largest size of that aspect inside the output, and never less than 1 x 1.
vk::Extent2D FitFrameSize(vk::Extent2D output, float ratio);

// The output size of a `startup_output_res` setting: the swapchain extent for -1, else one of the
// four output sizes.
vk::Extent2D OutputSize(int output_res, vk::Extent2D extent);

// Converts `width` x `height` texels of a presentation frame in `format` into RGBA8 (alpha 255)
// for a screenshot; HDR frames are PQ-coded BT.2020 and are tone-mapped. False for a format
// that a frame never has.
bool ScreenshotToRgba8(const u8* src, u32 width, u32 height, vk::Format format, bool hdr,
                       std::vector<u8>& out);

// The title's serial as it starts a screenshot's file name: "ps4" unless it is 1 to 15 letters,
// digits, '_' or '-'.
std::string ScreenshotSerial(std::string_view serial);

// Creates a new file for a screenshot at `path`, never replacing one: on a clash "_2", "_3", ...
// are put before the extension. Null when no name could be created; `chosen` is the name used.
std::FILE* CreateScreenshotFile(const std::filesystem::path& path,
                                std::filesystem::path& chosen);

// Encodes width x height RGBA8 texels as a PNG into a new file made by CreateScreenshotFile.
// False when the picture cannot be written whole, with the system's reason in `error`; a file
// made for it is then removed again. `written` names the file made, or tried last.
bool WriteScreenshotFile(const std::filesystem::path& path, const u8* rgba, u32 width,
                         u32 height, std::filesystem::path& written, std::string& error);

// Records the copy of a frame (in the transfer-source layout) for a screenshot and leaves
// converting and writing the PNG file to `scheduler`'s priority thread, once the GPU has run
// the scheduler's next submission.
void CaptureScreenshot(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf,
                       const Frame& frame);

// Records the copy of the first level and layer of `image` (in `layout`, 4 bytes per texel) and
// leaves writing it as "<dump folder>/<name>_<index>_<width>x<height>.raw" to `scheduler`'s
// priority thread. The folder is VARDENNE_DUMP_DIR, else "out/dump".
void DumpRaw(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf,
             vk::Image image, vk::ImageLayout layout, u32 width, u32 height, const char* name,
             s32 index);

class Presenter {
public:
    Presenter(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool);
    ~Presenter();

    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    bool IsHDRSupported() const {
        return swapchain.HasHDR();
    }
    // Switches HDR output when the swapchain supports it.
    void SetHDR(bool hdr);
    // The post-processing settings; the colour adjustment writes the gamma through it, from
    // another thread, as a whole value.
    HostPasses::PostProcessingPass::Settings& GetPPSettingsRef() {
        return pp_settings;
    }

    // Puts a black picture with the overlay (the loading screen) on the window at once; nothing
    // when the window is minimised or no image can be acquired. A lost surface ends the run as
    // for any display that closes.
    void PresentLoadingFrame();

    // Registers a display buffer with the texture cache; guest thread.
    VideoCore::Image& RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup& group,
                                              VAddr address);
    // Renders a flipped display buffer into a free frame through the FSR 1 and post-processing
    // passes on the draw scheduler; flip-processing thread. Blocks while no frame is free.
    Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr address);
    // A frame cleared to (0, 0, 0, 0), recorded on the present scheduler (presenting thread) or
    // the draw scheduler (flip-processing thread).
    Frame* PrepareBlankFrame(bool present_thread);

    // Puts a prepared frame on the window: fitted into a swapchain image with black bars, with a
    // requested screenshot taken and the overlay drawn over the whole window. The frame goes back
    // to the pool before this returns; nothing is drawn for a minimised window. Presenting
    // thread.
    void Present(Frame* frame);

    // Hands a frame back to the pool without showing it. Its next taker waits until the GPU has
    // finished the frame's preparation as well as its last presentation.
    void ReturnFrame(Frame* frame);

    Instance& GetInstance() {
        return instance;
    }
    Rasterizer& GetRasterizer() {
        return *rasterizer;
    }
    Scheduler& GetDrawScheduler() {
        return draw_scheduler;
    }
    Scheduler& GetPresentScheduler() {
        return present_scheduler;
    }
    Swapchain& GetSwapchain() {
        return swapchain;
    }
    std::span<const Frame> Frames() const {
        return present_frames;
    }
    // Frames in the pool now.
    std::size_t FreeFrames();
    // The size new frames are made at.
    vk::Extent2D ExpectedFrameSize() const {
        return {expected_frame_width.load(std::memory_order_relaxed),
                expected_frame_height.load(std::memory_order_relaxed)};
    }
    float ExpectedRatio() const {
        return expected_ratio.load(std::memory_order_relaxed);
    }

    // Frames handed to Present whose GPU work has finished (a frame not shown once its
    // preparation has); read by the temporal-resolve replacement.
    inline static std::atomic<u64> completed_presentations{0};

private:
    struct RasterizerDelete {
        void operator()(Rasterizer* rasterizer) const;
    };

    // Takes a free frame, waits until the GPU is done with it and gives it an image of the
    // expected size.
    Frame* GetRenderFrame();
    // A new image and view of width x height for the frame; the GPU no longer uses the old ones.
    void RecreateFrame(Frame* frame, u32 width, u32 height);
    void DestroyFrameImage(Frame& frame);
    void StartPipelineCache();
    // The frames-ahead limit after a prepared frame whose contents are complete at `tick`.
    void LimitFramesAhead(u64 tick);
    // Counts a frame that is not shown as completed once its preparation has finished.
    void CountSkippedFrame(const Frame& frame);
    // Brings the swapchain to the window's size (width x height, not 0) and its settings, and
    // acquires an image; when that fails, recreates the swapchain and tries once more. A lost
    // surface ends the run at the recreation. False when no image was acquired.
    bool AcquireImage(u32 width, u32 height);
    // Presents the acquired image under the submission lock; when that fails, the swapchain is
    // made again for the window's size (unless it is minimised). Whether the image was shown.
    bool PresentImage();

    std::atomic<float> expected_ratio{16.0f / 9.0f};
    std::atomic<u32> expected_frame_width{1920};
    std::atomic<u32> expected_frame_height{1080};
    Frontend::WindowSDL& window;
    Instance instance;
    HostPasses::FsrPass fsr_pass;
    HostPasses::FsrPass::Settings fsr_settings{true, true, 0.25f};
    HostPasses::PostProcessingPass::Settings pp_settings{1.0f, 0, 0};
    HostPasses::PostProcessingPass pp_pass;
    AmdGpu::Liverpool* liverpool;
    Scheduler draw_scheduler;
    std::deque<u64> recent_frame_ticks;
    Scheduler present_scheduler;
    Swapchain swapchain;
    Runtime runtime;
    std::unique_ptr<Rasterizer, RasterizerDelete> rasterizer;
    VideoCore::TextureCache& texture_cache;
    std::vector<Frame> present_frames;
    std::deque<Frame*> free_queue;
    std::mutex free_mutex;
    std::condition_variable free_cv;
};

} // namespace Vulkan

// The process's one presenter, built by the graphics driver library's registration.
extern std::unique_ptr<Vulkan::Presenter> presenter;
