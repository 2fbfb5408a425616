// Shared set-up of the copy layer's image tests: images made from a small description, whole-
// level regions, clear colours, and read-back of image contents through DownloadImage.
#pragma once

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "gpu_fixture.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan::Testing {

using VideoCore::Buffer;
using VideoCore::Image;
using VideoCore::MemoryType;

// The defaults give a single-sampled 16 x 16 colour image with one level and one layer, so a test
// names only what differs.
struct ImageDesc {
    vk::Format format = vk::Format::eR8G8B8A8Unorm;
    u32 width = 16, height = 16, levels = 1, layers = 1, samples = 1;
    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    u32 depth = 1;
};

// Fills the cache's description and the Vulkan create info from the same desc, so the two agree on
// format, size, levels, layers and samples.
inline std::unique_ptr<Image> MakeImage(const Instance& instance, const ImageDesc& desc) {
    VideoCore::ImageInfo info{};
    info.pixel_format = desc.format;
    info.type = desc.type;
    info.size = {desc.width, desc.height, desc.depth};
    info.resources = {desc.levels, desc.layers};
    info.num_samples = desc.samples;
    info.guest_samples = desc.samples;
    // Every image made here gets this same address, so it cannot tell two of them apart.
    info.guest_address = 0x1000000;
    // Any aspect mask other than colour alone counts as depth, stencil-only formats included. The
    // flag also picks the attachment usage below, which has to suit the format.
    info.props.is_depth = VideoCore::FormatAspects(desc.format) != vk::ImageAspectFlagBits::eColor;
    // Vulkan's sample-count bits equal the counts they stand for, so the cast works for powers of
    // two: 4 becomes e4, while 3 would set two bits.
    vk::ImageCreateInfo create{
        .imageType = desc.type == AmdGpu::ImageType::Color3D ? vk::ImageType::e3D
                                                             : vk::ImageType::e2D,
        .format = desc.format,
        .extent = {desc.width, desc.height, desc.depth},
        .mipLevels = desc.levels,
        .arrayLayers = desc.layers,
        .samples = static_cast<vk::SampleCountFlagBits>(desc.samples),
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                 vk::ImageUsageFlagBits::eSampled |
                 (info.props.is_depth ? vk::ImageUsageFlagBits::eDepthStencilAttachment
                                      : vk::ImageUsageFlagBits::eColorAttachment),
        .initialLayout = vk::ImageLayout::eUndefined,
    };
    return std::make_unique<Image>(instance, info, create);
}

// The size is the level's own and is not derived from the level number: level 1 of a 16 x 16 image
// needs 8 and 8. Row length and image height stay zero, which means tightly packed rows. The
// region covers one layer of the colour aspect.
inline vk::BufferImageCopy WholeLevel(u64 offset, u32 width, u32 height, u32 level = 0, u32 layer = 0) {
    return {
        .bufferOffset = offset,
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, level, layer, 1},
        .imageExtent = {width, height, 1},
    };
}

// Sets the float member of the union, so it suits float and normalised formats; an integer format
// would read the same bits as integers.
inline vk::ClearValue Colour(float r, float g, float b, float a) {
    vk::ClearValue value{};
    value.color.float32 = std::array{r, g, b, a};
    return value;
}

// Records the pending barriers and one that makes every GPU write visible to the host, then
// waits for the GPU.
inline void FinishForHostRead(Runtime& runtime, Scheduler& scheduler) {
    // Barriers still pending go in first, so that the host barrier comes after them in the command
    // buffer. Waiting alone would not make the GPU's writes visible to the host.
    runtime.FlushBarriers();
    scheduler.Record([](vk::CommandBuffer cmdbuf) { WritesToHostBarrier(cmdbuf); });
    scheduler.Finish();
}

// Downloads the regions of an image into a host buffer and returns its first `bytes` bytes.
inline std::vector<u8> DownloadBytes(const Instance& instance, Runtime& runtime,
                                     Scheduler& scheduler, Image& image,
                                     std::span<const vk::BufferImageCopy> regions, u64 bytes) {
    // Holds exactly `bytes` bytes, so every region's offset plus its data must fit within that.
    Buffer readback{instance, 0, bytes, MemoryType::HostCached};
    runtime.DownloadImage(&image, readback, regions);
    FinishForHostRead(runtime, scheduler);
    // Cached memory may not be coherent, so the range is invalidated after the wait and before the
    // CPU reads it.
    readback.Invalidate(0, VK_WHOLE_SIZE);
    const std::span<u8> data = readback.MappedData();
    // Copies the data out, because the buffer is destroyed on return.
    return {data.begin(), data.begin() + static_cast<std::ptrdiff_t>(bytes)};
}

class RuntimeSuite : public GpuSuite {
protected:
    // Downloads the regions into a host buffer and returns its bytes.
    std::vector<u8> Download(Image& image, std::span<const vk::BufferImageCopy> regions, u64 bytes) {
        return DownloadBytes(*instance, runtime, scheduler, image, regions, bytes);
    }
    // Reads one layer of one level as packed 32-bit values, so the format must have four bytes per
    // texel: 8 x 8 gives 256 bytes and 64 values. Width and height are those of the level.
    std::vector<u32> Texels(Image& image, u32 width, u32 height, u32 level = 0, u32 layer = 0) {
        const vk::BufferImageCopy region = WholeLevel(0, width, height, level, layer);
        const std::vector<u8> bytes = Download(image, std::span{&region, 1}, width * height * 4);
        std::vector<u32> texels(width * height);
        std::memcpy(texels.data(), bytes.data(), bytes.size());
        return texels;
    }

    // Uploads `bytes` through a buffer of their own, kept until the suite ends.
    void Upload(Image& image, const std::vector<u8>& bytes,
                std::span<const vk::BufferImageCopy> regions) {
        // Nothing here waits for the GPU, so the buffer has to outlive this call.
        auto& buffer = sources.emplace_back(
            std::make_unique<Buffer>(*instance, 0, bytes.size(), MemoryType::HostUncached));
        std::memcpy(buffer->MappedData().data(), bytes.data(), bytes.size());
        buffer->Flush(0, VK_WHOLE_SIZE);
        runtime.UploadImage(&image, *buffer, regions);
    }

    Scheduler scheduler{*instance};
    // Takes the scheduler in its constructor, so it must stay declared after it: members are
    // initialised in declaration order.
    Runtime runtime{*instance, scheduler};
    // Held by pointer, so the buffers stay where they are when the vector grows.
    std::vector<std::unique_ptr<Buffer>> sources;
};


} // namespace Vulkan::Testing
