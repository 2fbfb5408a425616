// EASU + RCAS from 1280 x 720 to 1920 x 1080 against a linear vkCmdBlitImage between the same
// sizes, in milliseconds per frame (recording, submission and the wait for the GPU), measured in
// the same run. Runs on the first Vulkan device (the software one here).
#include <chrono>
#include <cstdio>
#include <cstring>

#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

using Clock = std::chrono::steady_clock;

// The output is 1.5 times the input on each axis, so 2.25 times as many pixels are written as are
// read in.
constexpr vk::Extent2D InputSize{1280, 720};
constexpr vk::Extent2D OutputSize{1920, 1080};
constexpr int Frames = 20;

// Members are destroyed in reverse order, so the view goes before the image it refers to; keep the
// view declared last.
struct Image {
    VideoCore::UniqueImage image;
    vk::UniqueImageView view;
};

// Creates a single-level, single-layer 2D colour image and a view over all of it. The image starts
// in the undefined layout, so a Transition has to come before its first use, and `usage` must
// cover each later use, such as sampling or being a blit source.
Image MakeImage(vk::Device device, Vulkan::MemoryAllocator* allocator, vk::Format format,
                vk::Extent2D size, vk::ImageUsageFlags usage) {
    Image made{VideoCore::UniqueImage{device, allocator}, {}};
    made.image.Create({
        .imageType = vk::ImageType::e2D,
        .format = format,
        .extent = {size.width, size.height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = usage,
        .initialLayout = vk::ImageLayout::eUndefined,
    });
    made.view = device
                    .createImageViewUnique({
                        .image = made.image,
                        .viewType = vk::ImageViewType::e2D,
                        .format = format,
                        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
                    })
                    .value;
    return made;
}

// Makes all earlier writes visible to all later commands while changing the layout, which is broad
// enough for every pair of uses here. Passing eUndefined as `from` lets the driver discard the
// contents, so it suits only images about to be overwritten completely. The range is the one level
// and layer that MakeImage creates.
void Transition(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout from,
                vk::ImageLayout to) {
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .oldLayout = from,
        .newLayout = to,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    };
    cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
}

// Milliseconds per frame of `record` over `Frames` frames, after one frame of warm-up.
template <typename Record>
double TimeFrames(Vulkan::Scheduler& scheduler, Record&& record) {
    // The warm-up frame is finished before the clock starts, so work done only on first use stays
    // out of the figure.
    record(scheduler.CommandBuffer());
    scheduler.Finish();
    const auto start = Clock::now();
    for (int frame = 0; frame < Frames; ++frame) {
        // The command buffer is asked for again each frame, because Finish has submitted the one
        // before.
        record(scheduler.CommandBuffer());
        scheduler.Finish();
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / Frames;
}

} // namespace

int main() {
    Vulkan::Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    // Locals are destroyed in reverse order, so the pass, the images and the scheduler go before
    // the instance that provides their device and allocator.
    Vulkan::Scheduler scheduler{instance};
    const vk::Device device = instance.GetDevice();
    Vulkan::MemoryAllocator* allocator = instance.GetAllocator();

    // A display buffer with some detail, uploaded once.
    Image input = MakeImage(device, allocator, vk::Format::eR8G8B8A8Unorm, InputSize,
                            vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst |
                                vk::ImageUsageFlagBits::eTransferSrc);
    // The width is widened first, so the product is computed in 64 bits: 1280 * 720 * 4 =
    // 3,686,400 bytes.
    const vk::DeviceSize bytes = vk::DeviceSize{InputSize.width} * InputSize.height * 4;
    Vulkan::AllocationInfo info{};
    auto [result, staging, staging_allocation] = allocator->CreateBuffer(
        {.size = bytes, .usage = vk::BufferUsageFlagBits::eTransferSrc},
        {.flags = Vulkan::AllocationFlags::Mapped | Vulkan::AllocationFlags::HostAccessSequentialWrite,
         .usage = Vulkan::MemoryUsage::AutoPreferHost},
        &info);
    // The mapped pointer is used only after this check, as a failed creation leaves nothing to
    // write to.
    if (result != vk::Result::eSuccess) {
        std::fprintf(stderr, "staging buffer: %s\n", vk::to_string(result).c_str());
        return 1;
    }
    auto* texels = static_cast<u8*>(info.mapped_data);
    for (u32 y = 0; y < InputSize.height; ++y) {
        for (u32 x = 0; x < InputSize.width; ++x) {
            // Rows are tightly packed with four bytes per texel: x = 3, y = 2 starts at byte (2 *
            // 1280 + 3) * 4 = 10,252.
            u8* p = texels + (static_cast<std::size_t>(y) * InputSize.width + x) * 4;
            // The cast keeps the low eight bits, so the pattern repeats every 256 texels: x = 300,
            // y = 0 gives 44.
            p[0] = static_cast<u8>(x ^ y);
            // A checkerboard of 8 x 8 blocks gives hard edges: texel (0, 0) is 30 and texel (8, 0)
            // is 220.
            p[1] = static_cast<u8>((x / 8 + y / 8) % 2 ? 220 : 30);
            // A smooth ramp across the row, from 0 at the left to 1279 * 255 / 1280 = 254 at the
            // right.
            p[2] = static_cast<u8>(x * 255 / InputSize.width);
            p[3] = 255;
        }
    }
    // Makes the CPU's writes visible to the GPU if the memory chosen is not coherent, so it has to
    // come before the copy is submitted.
    allocator->Flush(staging_allocation, 0, VK_WHOLE_SIZE);
    vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    Transition(cmdbuf, input.image, vk::ImageLayout::eUndefined,
               vk::ImageLayout::eTransferDstOptimal);
    // The row length and image height of the copy stay 0, which means tightly packed, matching how
    // the texels were written.
    cmdbuf.copyBufferToImage(staging, input.image, vk::ImageLayout::eTransferDstOptimal,
                             vk::BufferImageCopy{
                                 .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                 .imageExtent = {InputSize.width, InputSize.height, 1},
                             });
    // Leaves the input in the layout in which the pass samples it and from which each blit frame
    // starts.
    Transition(cmdbuf, input.image, vk::ImageLayout::eTransferDstOptimal,
               vk::ImageLayout::eShaderReadOnlyOptimal);
    // The copy must be complete before the staging buffer it reads from is destroyed.
    scheduler.Finish();
    allocator->DestroyBuffer(staging, staging_allocation);

    Vulkan::HostPasses::FsrPass pass;
    pass.Create(device, allocator, scheduler, 2);
    const double fsr_ms = TimeFrames(scheduler, [&](vk::CommandBuffer cmd) {
        pass.Render(cmd, *input.view, InputSize, OutputSize, {.enable = true, .use_rcas = true},
                    false);
    });
    // Same pass, sizes and input with RCAS switched off, so the gap to the figure above is what
    // the second step costs.
    const double easu_ms = TimeFrames(scheduler, [&](vk::CommandBuffer cmd) {
        pass.Render(cmd, *input.view, InputSize, OutputSize, {.enable = true, .use_rcas = false},
                    false);
    });

    // The same sizes through the fixed-function scaler, into the pass's output format.
    Image target = MakeImage(device, allocator, vk::Format::eR16G16B16A16Sfloat, OutputSize,
                             vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eSampled);
    // The second offset of each pair is exclusive, and depth runs from 0 to 1 as a 2D image
    // requires. The differing extents are what make the blit scale.
    const vk::ImageBlit region{
        .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .srcOffsets = std::array{vk::Offset3D{0, 0, 0},
                                 vk::Offset3D{static_cast<s32>(InputSize.width),
                                              static_cast<s32>(InputSize.height), 1}},
        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .dstOffsets = std::array{vk::Offset3D{0, 0, 0},
                                 vk::Offset3D{static_cast<s32>(OutputSize.width),
                                              static_cast<s32>(OutputSize.height), 1}},
    };
    const double blit_ms = TimeFrames(scheduler, [&](vk::CommandBuffer cmd) {
        // The input is moved to the transfer layout and back inside every frame, so that the next
        // frame finds it in the layout named here. These barriers are part of the measured blit
        // time.
        Transition(cmd, input.image, vk::ImageLayout::eShaderReadOnlyOptimal,
                   vk::ImageLayout::eTransferSrcOptimal);
        // The blit overwrites the whole target, so its old contents can be dropped. Starting from
        // eUndefined also makes the first frame the same as later ones.
        Transition(cmd, target.image, vk::ImageLayout::eUndefined,
                   vk::ImageLayout::eTransferDstOptimal);
        cmd.blitImage(input.image, vk::ImageLayout::eTransferSrcOptimal, target.image,
                      vk::ImageLayout::eTransferDstOptimal, region, vk::Filter::eLinear);
        Transition(cmd, target.image, vk::ImageLayout::eTransferDstOptimal,
                   vk::ImageLayout::eShaderReadOnlyOptimal);
        Transition(cmd, input.image, vk::ImageLayout::eTransferSrcOptimal,
                   vk::ImageLayout::eShaderReadOnlyOptimal);
    });

    // A ratio above 1 means that FSR takes longer than the blit.
    std::printf("%ux%u to %ux%u, %d frames: FSR 1 (EASU + RCAS) %.2f ms/frame, linear blit "
                "%.2f ms/frame, ratio %.2f (EASU alone %.2f ms/frame)\n",
                InputSize.width, InputSize.height, OutputSize.width, OutputSize.height, Frames,
                fsr_ms, blit_ms, fsr_ms / blit_ms, easu_ms);
    // Nothing may still be running on the GPU when the images and the pass are destroyed on
    // return.
    scheduler.Finish();
    return 0;
}
