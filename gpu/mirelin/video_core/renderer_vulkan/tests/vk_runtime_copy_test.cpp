// Image-to-image copies of the copy layer: contents uploaded, copied and read back, on the
// software device with synchronisation validation on.
#include <numeric>
#include <string>

#include <gtest/gtest.h>

#include "runtime_fixture.h"

namespace Vulkan {
namespace vk_runtime_copy_test {
namespace {

using namespace Testing;
using VideoCore::ImageFlagBits;

// Distinct bytes per texel, level and layer.
std::vector<u8> Pattern(u64 bytes, u32 seed) {
    // A byte is the low 8 bits of i * 7 + seed * 31 + i / 256. As 7 is odd, the 256 bytes of a
    // block all differ, and the last term shifts the next block by one: with seed 1, byte 0 is 31
    // and byte 256 is 1824 mod 256 = 32.
    std::vector<u8> data(bytes);
    for (u64 i = 0; i < bytes; ++i) {
        data[i] = static_cast<u8>(i * 7 + seed * 31 + (i >> 8));
    }
    return data;
}

// The layer and slice helpers assume tightly packed 4-byte texels of the colour aspect; depth and
// stencil need regions of their own.
class ImageCopies : public RuntimeSuite {
protected:
    // Fills every layer of one level with its own pattern; returns the patterns.
    std::vector<std::vector<u8>> FillLevel(Image& image, u32 level, u32 width, u32 height,
                                           u32 layers, u32 seed) {
        // The seed rises by one per layer, so a layer that lands in the wrong place shows as a
        // mismatch. Callers filling several levels must space their seeds by at least the layer
        // count, or two subresources would hold the same pattern.
        std::vector<std::vector<u8>> patterns;
        for (u32 layer = 0; layer < layers; ++layer) {
            patterns.push_back(Pattern(u64{width} * height * 4, seed + layer));
            const vk::BufferImageCopy region = WholeLevel(0, width, height, level, layer);
            Upload(image, patterns.back(), std::span{&region, 1});
        }
        return patterns;
    }
    std::vector<u8> ReadLayer(Image& image, u32 level, u32 layer, u32 width, u32 height) {
        const vk::BufferImageCopy region = WholeLevel(0, width, height, level, layer);
        return Download(image, std::span{&region, 1}, u64{width} * height * 4);
    }
    std::vector<u8> ReadSlice(Image& image, u32 level, u32 z, u32 width, u32 height) {
        // A volume has a single array layer, so the slice is chosen by imageOffset.z with a depth
        // of 1, while the base layer stays 0.
        const vk::BufferImageCopy region{
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, level, 0, 1},
            .imageOffset = {0, 0, static_cast<s32>(z)},
            .imageExtent = {width, height, 1},
        };
        return Download(image, std::span{&region, 1}, u64{width} * height * 4);
    }
    // The captured log so far; ends the validation watch (which still checks it).
    std::string Log() {
        // Pending work is finished before the log is closed, so that messages it causes are in the
        // returned text.
        scheduler.Finish();
        return watch.Finish();
    }
};

TEST_F(ImageCopies, ArrayLayersBecomeVolumeSlicesAndBack) {
    auto array = MakeImage(*instance, {.width = 8, .height = 8, .layers = 6});
    auto volume = MakeImage(*instance, {.width = 8, .height = 8,
                                        .type = AmdGpu::ImageType::Color3D, .depth = 4});
    // Seeds 1 to 6 mark the six layers. The volume has four slices, so min(6, 4) = 4 layers are
    // copied, and layers 4 and 5 have nowhere to go.
    const auto layers = FillLevel(*array, 0, 8, 8, 6, 1);
    runtime.CopyImage(array.get(), volume.get());
    for (u32 z = 0; z < 4; ++z) {
        EXPECT_EQ(ReadSlice(*volume, 0, z, 8, 8), layers[z]) << "slice " << z;
    }
    // And back into a fresh array of 4 layers.
    auto back = MakeImage(*instance, {.width = 8, .height = 8, .layers = 4});
    runtime.CopyImage(volume.get(), back.get());
    for (u32 layer = 0; layer < 4; ++layer) {
        EXPECT_EQ(ReadLayer(*back, 0, layer, 8, 8), layers[layer]) << "layer " << layer;
    }
    const std::string log = Log();
    EXPECT_NE(log.find("Coercing copy 2D source layers 6 to 3D destination depth 4"),
              std::string::npos)
        << log;
}

TEST_F(ImageCopies, SharedLevelsAndLayersOnly) {
    auto five = MakeImage(*instance, {.width = 16, .height = 16, .levels = 5, .layers = 4});
    auto three = MakeImage(*instance, {.width = 16, .height = 16, .levels = 3, .layers = 6});
    std::vector<std::vector<std::vector<u8>>> levels;
    // Level sizes run 16, 8, 4, 2, 1. Seeds are 0 to 3 for level 0, 10 to 13 for level 1 and so on
    // up to 43, so no two subresources share one.
    for (u32 level = 0; level < 5; ++level) {
        const u32 size = 16 >> level;
        levels.push_back(FillLevel(*five, level, size, size, 4, level * 10));
    }
    // Flags are set by hand after the uploads, since an upload changes flags too. The source lacks
    // GpuModified and the destination has it, so the check shows that bit surviving while CpuDirty
    // is cleared.
    five->flags = ImageFlagBits::Empty;
    three->flags = ImageFlagBits::GpuModified | ImageFlagBits::CpuDirty;
    runtime.CopyImage(five.get(), three.get());
    EXPECT_EQ(three->flags, ImageFlagBits::GpuModified) << "rule A keeps GpuModified";
    // min(5, 3) = 3 levels and min(4, 6) = 4 layers are shared. Nothing writes layers 4 and 5 of
    // the destination, so they stay out of the comparison.
    for (u32 level = 0; level < 3; ++level) {
        const u32 size = 16 >> level;
        for (u32 layer = 0; layer < 4; ++layer) {
            EXPECT_EQ(ReadLayer(*three, level, layer, size, size), levels[level][layer])
                << "level " << level << " layer " << layer;
        }
    }
    const std::string log = Log();
    std::size_t warnings = 0;
    // The condition searches and stores the hit in one go; the step then moves one character past
    // its start, so the same warning is not found twice.
    for (std::size_t at = 0; (at = log.find("Coercing copy source layers 4 and destination layers "
                                            "6 to minimum.", at)) != std::string::npos;
         ++at) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 3u) << "once per shared level";
}

TEST_F(ImageCopies, DifferentFormatsCopyBitForBit) {
    auto rgba = MakeImage(*instance, {.width = 8, .height = 8});
    auto bgra = MakeImage(*instance, {.format = vk::Format::eB8G8R8A8Unorm, .width = 8, .height = 8});
    const auto layers = FillLevel(*rgba, 0, 8, 8, 1, 3);
    rgba->flags |= ImageFlagBits::GpuModified;
    runtime.CopyImage(rgba.get(), bgra.get());
    EXPECT_EQ(bgra->flags, ImageFlagBits::GpuModified) << "rule A takes GpuModified over";
    // The copy moves raw bits without swizzling: a byte that was red in the source reads as blue
    // in the destination. The bytes are equal although the colours they stand for are not.
    EXPECT_EQ(ReadLayer(*bgra, 0, 0, 8, 8), layers[0]);
}

TEST_F(ImageCopies, AnImageIntoASmallerOneKeepsToTheOverlap) {
    auto big = MakeImage(*instance, {.width = 16, .height = 16});
    auto small = MakeImage(*instance, {.width = 8, .height = 4});
    const auto layers = FillLevel(*big, 0, 16, 16, 1, 5);
    runtime.CopyImage(big.get(), small.get());
    const std::vector<u8> got = ReadLayer(*small, 0, 0, 8, 4);
    for (u32 y = 0; y < 4; ++y) {
        // Row strides differ: 8 * 4 = 32 bytes in the small image, 16 * 4 = 64 in the big one. Row
        // 1 compares bytes 32 to 63 of the result with bytes 64 to 95 of the source.
        EXPECT_EQ(std::memcmp(&got[y * 8 * 4], &layers[0][y * 16 * 4], 8 * 4), 0) << "row " << y;
    }
    const std::string log = Log();
    std::size_t warnings = 0;
    for (std::size_t at = 0; (at = log.find("Image copy cut to what both images hold", at)) !=
                             std::string::npos;
         ++at) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u);
}

TEST_F(ImageCopies, StencilStaysUnlessCopiedAsDepthStencil) {
    const auto format = vk::Format::eD32SfloatS8Uint;
    auto src = MakeImage(*instance, {.format = format, .width = 8, .height = 8});
    auto dst = MakeImage(*instance, {.format = format, .width = 8, .height = 8});
    // Vulkan wants exactly one aspect in a buffer-image region, so depth and stencil of the
    // combined format move through separate regions, with 4 bytes per texel for depth and 1 for
    // stencil.
    const auto plane = [](vk::ImageAspectFlagBits aspect) {
        return vk::BufferImageCopy{.imageSubresource = {aspect, 0, 0, 1}, .imageExtent = {8, 8, 1}};
    };
    const vk::BufferImageCopy depth = plane(vk::ImageAspectFlagBits::eDepth);
    const vk::BufferImageCopy stencil = plane(vk::ImageAspectFlagBits::eStencil);
    std::vector<u8> src_depth(8 * 8 * 4), src_stencil(8 * 8, 0x5A), dst_stencil(8 * 8, 0x11);
    // Depths run from 0 to 63/64 in steps of 1/64. They lie within 0 to 1 and are exact in a
    // 32-bit float, so the round trip can be compared byte for byte.
    for (u32 i = 0; i < 64; ++i) {
        const float value = static_cast<float>(i) / 64.0f;
        std::memcpy(&src_depth[i * 4], &value, 4);
    }
    Upload(*src, src_depth, std::span{&depth, 1});
    Upload(*src, src_stencil, std::span{&stencil, 1});
    Upload(*dst, dst_stencil, std::span{&stencil, 1});
    runtime.CopyImage(src.get(), dst.get());
    EXPECT_EQ(Download(*dst, std::span{&depth, 1}, 8 * 8 * 4), src_depth);
    // Whether the driver itself honours a depth-only copy of a combined format: the software
    // device moves whole texels, stencil included, so there the stencil cannot stay.
    const bool driver_keeps_stencil = [&] {
        // The probe repeats the case with two fresh images and a raw copyImage, leaving
        // runtime.CopyImage out of it. Depth is never filled because only stencil is compared:
        // true means b still holds 0x11.
        auto a = MakeImage(*instance, {.format = format, .width = 8, .height = 8});
        auto b = MakeImage(*instance, {.format = format, .width = 8, .height = 8});
        Upload(*a, src_stencil, std::span{&stencil, 1});
        Upload(*b, dst_stencil, std::span{&stencil, 1});
        // A raw command gets no transitions from the runtime's copy methods, so both are requested
        // here and flushed before the copy is recorded.
        runtime.Transit(a.get(), vk::ImageLayout::eTransferSrcOptimal,
                        vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead);
        runtime.Transit(b.get(), vk::ImageLayout::eTransferDstOptimal,
                        vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite);
        runtime.FlushBarriers();
        scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            const vk::ImageCopy region{
                .srcSubresource = {vk::ImageAspectFlagBits::eDepth, 0, 0, 1},
                .dstSubresource = {vk::ImageAspectFlagBits::eDepth, 0, 0, 1},
                .extent = {8, 8, 1},
            };
            cmdbuf.copyImage(a->GetImage(), vk::ImageLayout::eTransferSrcOptimal, b->GetImage(),
                             vk::ImageLayout::eTransferDstOptimal, region);
        });
        return Download(*b, std::span{&stencil, 1}, 64) == dst_stencil;
    }();
    if (driver_keeps_stencil) {
        EXPECT_EQ(Download(*dst, std::span{&stencil, 1}, 64), dst_stencil) << "stencil left alone";
    } else {
        RecordProperty("stencil_check", "skipped: the driver copies stencil with depth");
    }
    // Starting from Dirty shows that this copy clears those bits and sets GpuModified. It carries
    // stencil as well, so 0x5A is expected whichever branch ran above.
    dst->flags = ImageFlagBits::Dirty;
    runtime.CopyDepthStencil(src.get(), dst.get(), {});
    EXPECT_EQ(dst->flags, ImageFlagBits::GpuModified) << "rule B";
    EXPECT_EQ(Download(*dst, std::span{&stencil, 1}, 64), src_stencil);
}

TEST_F(ImageCopies, ColourIntoDepthGoesThroughAStagingBuffer) {
    // VK_KHR_maintenance8 allows direct copies between colour and depth images. The test is about
    // the path taken without it, so a device that has it stops here.
    ASSERT_FALSE(instance->IsMaintenance8Supported());
    auto colour = MakeImage(*instance, {.format = vk::Format::eR32Sfloat, .width = 8, .height = 8});
    auto depth = MakeImage(*instance, {.format = vk::Format::eD32Sfloat, .width = 8, .height = 8});
    std::vector<u8> values(8 * 8 * 4);
    for (u32 i = 0; i < 64; ++i) {
        const float value = static_cast<float>(i) / 64.0f;
        std::memcpy(&values[i * 4], &value, 4);
    }
    const vk::BufferImageCopy region = WholeLevel(0, 8, 8);
    Upload(*colour, values, std::span{&region, 1});
    colour->flags = ImageFlagBits::GpuModified;
    runtime.CopyColorAndDepth(colour.get(), depth.get());
    EXPECT_EQ(depth->flags, ImageFlagBits::GpuModified);
    const vk::BufferImageCopy depth_region{
        .imageSubresource = {vk::ImageAspectFlagBits::eDepth, 0, 0, 1},
        .imageExtent = {8, 8, 1},
    };
    EXPECT_EQ(Download(*depth, std::span{&depth_region, 1}, 8 * 8 * 4), values);
    // The staging range is a tracked transfer like any other: a second copy through it waits.
    const u64 barriers = runtime.BarriersRecorded();
    runtime.CopyColorAndDepth(colour.get(), depth.get());
    EXPECT_GT(runtime.BarriersRecorded(), barriers);
    EXPECT_EQ(Download(*depth, std::span{&depth_region, 1}, 8 * 8 * 4), values);
}

TEST_F(ImageCopies, AMultisampledSourceOnlyWarns) {
    auto source = MakeImage(*instance, {.width = 8, .height = 8, .samples = 4});
    auto target = MakeImage(*instance, {.format = vk::Format::eD32Sfloat, .width = 8, .height = 8});
    target->flags = ImageFlagBits::Dirty;
    // Counter and flags are fixed before the call. Finding both unchanged shows that the
    // unsupported case leaves the target alone and only writes to the log.
    const u64 barriers = runtime.BarriersRecorded();
    runtime.CopyColorAndDepth(source.get(), target.get());
    EXPECT_EQ(runtime.BarriersRecorded(), barriers);
    EXPECT_EQ(target->flags, ImageFlagBits::Dirty);
    EXPECT_NE(Log().find("Unimplemented depth overlap copy"), std::string::npos);
}

TEST_F(ImageCopies, MipsAliasesAndTheirCuts) {
    // A level-0 image copied into level 1 of a larger one, from layer 1 on.
    auto level = MakeImage(*instance, {.width = 8, .height = 8, .layers = 1});
    auto chain = MakeImage(*instance, {.width = 16, .height = 16, .levels = 2, .layers = 2});
    // These entries agree with the image sizes: 16 for level 0, 16 >> 1 = 8 for level 1, and a
    // pitch of 8 for the single-level image. Change them together with the sizes above.
    chain->info.mips_layout[0] = {0, 16, 16, 0};
    chain->info.mips_layout[1] = {0, 8, 8, 0};
    level->info.pitch = 8;
    const auto pattern = FillLevel(*level, 0, 8, 8, 1, 9);
    runtime.CopyMip(level.get(), chain.get(), 1, 1);
    EXPECT_EQ(ReadLayer(*chain, 1, 1, 8, 8), pattern[0]);

    // An alias copy of a given extent, cut to both images.
    auto alias = MakeImage(*instance, {.width = 4, .height = 8});
    // The 8x8 extent fits the source but not the alias, so min(8, 4) = 4 columns and all 8 rows
    // are copied.
    runtime.CopyAliasImage(level.get(), alias.get(), {8, 8, 1});
    const std::vector<u8> got = ReadLayer(*alias, 0, 0, 4, 8);
    for (u32 y = 0; y < 8; ++y) {
        // A row is 4 * 4 = 16 bytes in the alias and 8 * 4 = 32 in the source, so row 1 compares
        // alias bytes 16 to 31 with source bytes 32 to 47.
        EXPECT_EQ(std::memcmp(&got[y * 16], &pattern[0][y * 32], 16), 0) << "row " << y;
    }
    const std::string log = Log();
    EXPECT_NE(log.find("Alias copy cut to what both images hold: 8x8x1 -> 4x8x1"),
              std::string::npos)
        << log;
}

} // namespace
} // namespace vk_runtime_copy_test
} // namespace Vulkan
