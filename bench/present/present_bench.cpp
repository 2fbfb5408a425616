// The presenter's flip path (PrepareFrame + Present of a 1920 x 1080 display buffer on a
// 1920 x 1080 window, FSR 1 off, overlay hidden) against a plain loop on the same window and
// swapchain that acquires an image, blits the same 1920 x 1080 picture into it and presents it.
// Prints milliseconds per frame of wall time and of the calling thread's processor time, and the
// ratios. Run under a virtual X server with a 1920 x 1080 screen:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/bench_present [frames]
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "rasterizer_fixture.h"
#include "shim/elf_info.h"
#include "shim/ps4_settings.h"
#include "shim/window.h"
#include "video_core/amdgpu/bridge_calls.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/vk_presenter.h"

namespace {

using Clock = std::chrono::steady_clock;
using Libraries::VideoOut::BufferAttributeGroup;
using Libraries::VideoOut::PixelFormat;

constexpr u32 Width = 1920;
constexpr u32 Height = 1080;
// Guest address of the display buffer. main maps memory here, fills it through a plain pointer,
// and passes the same value to the presenter as the surface address.
constexpr VAddr Buffer = 0x20'0000'0000;
// Four bytes per pixel with no row padding: 8,294,400 bytes, or 506.25 pages of 16 KiB, so main's
// rounding up maps 507.
constexpr u64 BufferBytes = u64{Width} * Height * 4;

// Averages per frame, not totals, so runs with different frame counts can be compared.
struct Figures {
    double wall_ms = 0;
    double cpu_ms = 0;
};

// User and kernel time are summed, since driver calls can spend time in both; microseconds become
// milliseconds.
double ThreadCpuMs() {
    u64 user_us = 0;
    u64 sys_us = 0;
    AmdGpu::Bridge::ThreadCpuTimes(user_us, sys_us);
    return static_cast<double>(user_us + sys_us) / 1000.0;
}

// Per-frame figures of `frame` run `frames` times, after a few frames of warm-up.
template <typename Frame>
Figures Measure(int frames, Frame&& frame) {
    // These five calls run before either clock is read, which keeps first-use costs out of the
    // averages.
    for (int i = 0; i < 5; ++i) {
        frame();
    }
    // The processor clock is read before the wall clock starts and again after it stops, so its
    // interval slightly encloses the wall interval.
    const double cpu_start = ThreadCpuMs();
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        frame();
    }
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The division needs at least one frame, which main ensures by clamping its argument.
    return {wall / frames, (ThreadCpuMs() - cpu_start) / frames};
}

// Covers one mip level and one layer of a colour image, which is all that the blit touches.
vk::ImageMemoryBarrier2 Barrier(vk::Image image, vk::PipelineStageFlags2 src_stage,
                                vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                                vk::AccessFlags2 dst_access, vk::ImageLayout from,
                                vk::ImageLayout to) {
    return Vulkan::HostPasses::ColorImageBarrier(image, src_stage, src_access, dst_stage,
                                                 dst_access, from, to,
                                                 {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
}

// The plain loop: acquire, blit `source` (general layout) over the whole image, present; each of
// two fences keeps the CPU at most two frames ahead, as the presenter's frame pool does.
class PlainLoop {
public:
    PlainLoop(Vulkan::Presenter& presenter, vk::Image source_)
        : swapchain{presenter.GetSwapchain()}, scheduler{presenter.GetPresentScheduler()},
          device{presenter.GetInstance().GetDevice()}, source{source_} {
        for (vk::Fence& fence : fences) {
            // Created signaled because the first two frames wait on fences that no submission has
            // used yet; unsignaled ones would block forever.
            fence = device.createFence({.flags = vk::FenceCreateFlagBits::eSignaled}).value;
        }
    }
    ~PlainLoop() {
        scheduler.Finish();
        for (vk::Fence fence : fences) {
            (void)device.waitForFences(fence, VK_TRUE, UINT64_MAX);
            // Vulkan forbids destroying a fence that a pending submission still uses, hence the
            // wait just before.
            device.destroyFence(fence);
        }
    }

    void Frame() {
        // The fences alternate: frames 0, 2, 4 use the first and 1, 3, 5 the second, so frame n
        // waits until the GPU has finished frame n - 2.
        const vk::Fence fence = fences[next++ % fences.size()];
        (void)device.waitForFences(fence, VK_TRUE, UINT64_MAX);
        (void)device.resetFences(fence);
        // A failure ends the process. The fence is already reset, so skipping the submission and
        // carrying on would leave a later wait on it hanging.
        if (!swapchain.AcquireNextImage()) {
            std::fprintf(stderr, "acquire failed\n");
            std::exit(1);
        }
        const vk::Image target = swapchain.Image();
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        constexpr auto All = vk::PipelineStageFlagBits2::eAllCommands;
        constexpr auto Transfer = vk::PipelineStageFlagBits2::eTransfer;
        // The target's old contents may be discarded (undefined layout) because the blit
        // overwrites the whole image. The source must keep its picture, so its real layout is
        // named and earlier writes are made visible to the transfer.
        const std::array before{
            Barrier(target, All, {}, Transfer, vk::AccessFlagBits2::eTransferWrite,
                    vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal),
            Barrier(source, All, vk::AccessFlagBits2::eMemoryWrite, Transfer,
                    vk::AccessFlagBits2::eTransferRead, vk::ImageLayout::eGeneral,
                    vk::ImageLayout::eTransferSrcOptimal),
        };
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 2, .pImageMemoryBarriers = before.data()});
        // Source and destination sizes are equal, so the blit has no scaling to do.
        const vk::ImageBlit blit = Vulkan::MakeImageBlitFit(Width, Height, Width, Height);
        cmdbuf.blitImage(source, vk::ImageLayout::eTransferSrcOptimal, target,
                         vk::ImageLayout::eTransferDstOptimal, blit, vk::Filter::eLinear);
        // The target must be in the present layout before it is presented. The source returns to
        // the general layout because the next frame's first barrier expects it there.
        const std::array after{
            Barrier(target, Transfer, vk::AccessFlagBits2::eTransferWrite, All, {},
                    vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::ePresentSrcKHR),
            Barrier(source, Transfer, vk::AccessFlagBits2::eTransferRead, All, {},
                    vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral),
        };
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 2, .pImageMemoryBarriers = after.data()});
        Vulkan::SubmitInfo info{};
        // The GPU work waits for the acquired image, then signals one semaphore for the
        // presentation and the fence for the CPU's wait two frames later.
        info.AddWait(swapchain.GetImageAcquiredSemaphore());
        info.AddSignal(swapchain.GetPresentReadySemaphore());
        info.AddSignal(fence);
        scheduler.Flush(info);
        // Taken after the flush, so it covers only the present call; Vulkan requires access to a
        // queue to be synchronized by the caller.
        std::scoped_lock lock{Vulkan::Scheduler::SubmitMutex()};
        if (!swapchain.Present()) {
            std::fprintf(stderr, "present failed\n");
            std::exit(1);
        }
    }

private:
    // Both references point into the presenter, which must therefore outlive this loop.
    Vulkan::Swapchain& swapchain;
    Vulkan::Scheduler& scheduler;
    vk::Device device;
    // Borrowed: the destructor leaves it alone, and the caller keeps the image valid and in the
    // general layout between frames.
    vk::Image source;
    std::array<vk::Fence, 2> fences{};
    std::size_t next = 0;
};

} // namespace

int main(int argc, char** argv) {
    // Text that is not a number parses as 0 and, like a negative count, becomes 1.
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    // Nothing stored: the pipeline cache stays off unless asked for.
    setenv("VARDENNE_PIPELINE_CACHE", "0", 0);
    auto& elf = Common::ElfInfo::Instance();
    elf.game_serial = "BENCH0000";
    elf.initialized = true;
    // Stored before the presenter is constructed, so that it starts with these values.
    auto& settings = Ps4Settings::Get();
    settings.display_mode.store(0);
    settings.vsync.store(false);
    settings.fsr1.store(false);
    settings.rcas.store(false);
    settings.show_fps.store(false);
    settings.frames_queued.store(0);
    settings.async_shaders.store(false);

    Vulkan::Testing::GuestMemory guest;
    guest.SetUp();
    // Whole 16 KiB pages.
    VideoCore::Test::MapGuest(Buffer, (BufferBytes + 0x3fff) & ~u64{0x3fff});
    auto* pixels = reinterpret_cast<u8*>(Buffer);
    for (u64 i = 0; i < BufferBytes; ++i) {
        // The low byte of i * 7 repeats every 256 bytes; the shifted term adds 1 every 8,192
        // bytes, so byte 0 is 0, byte 1 is 7 and byte 8,192 is 1.
        pixels[i] = static_cast<u8>(i * 7 + (i >> 13));
    }
    auto* liverpool = new AmdGpu::Liverpool();
    auto* window = new Frontend::WindowSDL{Width, Height, "Present benchmark"};
    // Another window size would make the two loops do different work, as the plain one always
    // blits 1920 x 1080.
    if (window->GetWidth() != static_cast<s32>(Width) ||
        window->GetHeight() != static_cast<s32>(Height)) {
        std::fprintf(stderr, "the window is %dx%d, not %ux%u: run with a 1920x1080 screen\n",
                     window->GetWidth(), window->GetHeight(), Width, Height);
        return 1;
    }
    auto presenter = std::make_unique<Vulkan::Presenter>(*window, liverpool);

    BufferAttributeGroup group{};
    group.is_occupied = true;
    group.attrib.pixel_format = PixelFormat::A8R8G8B8Srgb;
    group.attrib.tiling_mode = Libraries::VideoOut::TilingMode::Linear;
    group.attrib.width = Width;
    group.attrib.height = Height;
    // Pitch equals width, matching the tightly packed rows that BufferBytes assumes.
    group.attrib.pitch_in_pixel = Width;
    presenter->RegisterVideoOutSurface(group, Buffer);

    const Figures ours = Measure(frames, [&] {
        presenter->Present(presenter->PrepareFrame(group, Buffer));
    });
    // Work left over from the presenter's run must not spill into the plain loop's timing.
    presenter->GetDrawScheduler().Finish();
    presenter->GetPresentScheduler().Finish();

    // The plain loop blits a finished presentation frame of the same picture.
    Vulkan::Frame* frame = presenter->PrepareFrame(group, Buffer);
    presenter->GetDrawScheduler().Finish();
    Figures plain;
    {
        // The inner scope destroys the loop, which waits for its blits, before the frame goes back
        // to the presenter and its image can be reused.
        PlainLoop loop{*presenter, frame->image};
        plain = Measure(frames, [&] { loop.Frame(); });
    }
    // This frame was prepared but never passed to Present, so it is handed back explicitly.
    presenter->ReturnFrame(frame);

    std::printf("%d frames of %ux%u on a %ux%u window (%s)\n", frames, Width, Height, Width,
                Height, Vulkan::PresentModeName(presenter->GetSwapchain().GetPresentMode()));
    std::printf("PrepareFrame + Present: %.3f ms per frame, calling thread CPU %.3f ms\n",
                ours.wall_ms, ours.cpu_ms);
    std::printf("plain acquire/blit/present: %.3f ms per frame, calling thread CPU %.3f ms\n",
                plain.wall_ms, plain.cpu_ms);
    // Above 1 the presenter costs more: 3 ms against 2 ms prints 1.50.
    std::printf("ratio (presenter / plain): %.2f wall, %.2f CPU\n", ours.wall_ms / plain.wall_ms,
                ours.cpu_ms / plain.cpu_ms);

    // Teardown order matters: GPU work finishes first, then the presenter goes, and the guest
    // memory behind its registered surface comes last.
    presenter->GetDrawScheduler().Finish();
    presenter->GetPresentScheduler().Finish();
    presenter.reset();
    guest.TearDown();
    return 0;
}
