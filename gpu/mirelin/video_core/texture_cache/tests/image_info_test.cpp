// Guest surface layouts worked by hand from the console's addressing rules, refusals of
// descriptions that cannot be laid out, and the stops kept for what is not handled.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/videoout/buffer.h"
#include "shader_recompiler/resource.h"
#include "guest_descriptor.h"
#include "video_core/texture_cache/image_info.h"

namespace VideoCore {
namespace image_info_test {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using AmdGpu::TileMode;
using MipInfo = ImageInfo::MipInfo;

using Testing::Descriptor;
using Testing::FromDescriptor;
using Testing::MakeImage;

ImageInfo DisplayBuffer(u32 width, u32 height, Libraries::VideoOut::TilingMode tiling,
                        Libraries::VideoOut::PixelFormat format =
                            Libraries::VideoOut::PixelFormat::A8R8G8B8Srgb) {
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.is_occupied = true;
    group.attrib.pixel_format = format;
    group.attrib.tiling_mode = tiling;
    group.attrib.width = width;
    group.attrib.height = height;
    group.attrib.pitch_in_pixel = width;
    return ImageInfo{group, 0x20000000};
}

AmdGpu::ColorBuffer ColorTarget(u32 pitch, u32 height, TileMode tile_mode) {
    AmdGpu::ColorBuffer buffer{};
    buffer.base_address = 0x300000;
    buffer.pitch.tile_max = pitch / 8 - 1;
    buffer.slice.tile_max = pitch * height / 64 - 1;
    buffer.info.format = DataFormat::Format8_8_8_8;
    buffer.attrib.tile_mode_index = tile_mode;
    return buffer;
}

struct LayoutCase {
    const char* name;
    ImageInfo info;
    u32 pitch;
    Extent3D size;
    u32 levels, layers, num_bits;
    std::vector<MipInfo> mips;
    u32 guest_size;
};

void ExpectLayout(const LayoutCase& c) {
    SCOPED_TRACE(c.name);
    const ImageInfo& info = c.info;
    ASSERT_TRUE(info.IsValid());
    EXPECT_EQ(info.pitch, c.pitch);
    EXPECT_EQ(info.size, c.size);
    EXPECT_EQ(info.resources.levels, c.levels);
    EXPECT_EQ(info.resources.layers, c.layers);
    EXPECT_EQ(info.num_bits, c.num_bits);
    for (std::size_t m = 0; m < c.mips.size(); ++m) {
        SCOPED_TRACE(m);
        EXPECT_EQ(info.mips_layout[m].size, c.mips[m].size);
        EXPECT_EQ(info.mips_layout[m].pitch, c.mips[m].pitch);
        EXPECT_EQ(info.mips_layout[m].height, c.mips[m].height);
        EXPECT_EQ(info.mips_layout[m].offset, c.mips[m].offset);
    }
    EXPECT_EQ(info.guest_size, c.guest_size);
}

TEST(ImageInfoLayout, WorkedExamples) {
    using Libraries::VideoOut::TilingMode;
    Descriptor block{.format = DataFormat::FormatBc1, .tile_mode = TileMode::Thin1DThin,
                     .width = 4, .height = 4};
    const std::vector<LayoutCase> cases = {
        // 1080 rows of 1920 texels of 4 bytes, already a multiple of the 64-texel alignment.
        {"linear display buffer", DisplayBuffer(1920, 1080, TilingMode::Linear), 1920,
         {1920, 1080, 1}, 1, 1, 32, {{8'294'400, 1920, 1080, 0}}, 8'294'400},
        // 128x64 macro tiles: 1920 is 15 tiles wide, 1080 rows round up to 17 tiles (1088).
        {"tiled display buffer", DisplayBuffer(1920, 1080, TilingMode::Tile), 1920,
         {1920, 1080, 1}, 1, 1, 32, {{8'355'840, 1920, 1088, 0}}, 8'355'840},
        // Linear: pitch to max(8, 64 / bytes) texels, grown until the slice is a multiple of
        // max(64, 256 / bytes) texels.
        {"linear 100x10 8 bits",
         FromDescriptor({.format = DataFormat::Format8, .width = 100, .height = 10}), 100,
         {100, 10, 1}, 1, 1, 8, {{1280, 128, 10, 0}}, 1280},
        {"linear 30x3 32 bits",
         FromDescriptor({.format = DataFormat::Format32, .number = NumberFormat::Float,
                         .width = 30, .height = 3}),
         30, {30, 3, 1}, 1, 1, 32, {{768, 64, 3, 0}}, 768},
        {"linear 1x1 128 bits",
         FromDescriptor({.format = DataFormat::Format32_32_32_32, .number = NumberFormat::Float}),
         1, {1, 1, 1}, 1, 1, 128, {{1024, 64, 1, 0}}, 1024},
        // 1D tiling: 8x8 micro tiles, pitch grown by 8 until a slice is a multiple of 256 bytes.
        {"1D 100x50 32 bits",
         FromDescriptor({.format = DataFormat::Format32, .number = NumberFormat::Float,
                         .tile_mode = TileMode::Thin1DThin, .width = 100, .height = 50}),
         100, {100, 50, 1}, 1, 1, 32, {{23'296, 104, 56, 0}}, 23'296},
        {"1D 12x12 8 bits",
         FromDescriptor({.format = DataFormat::Format8, .tile_mode = TileMode::Thin1DThin,
                         .width = 12, .height = 12}),
         12, {12, 12, 1}, 1, 1, 8, {{256, 16, 16, 0}}, 256},
        // Mip 0 fills 128x64 macro tiles; mip 1 (60x30) is smaller than one and falls back to
        // the 1D rule.
        {"macro with 1D fallback at mip 1",
         FromDescriptor({.format = DataFormat::Format32, .number = NumberFormat::Float,
                         .tile_mode = TileMode::Thin2DThin, .width = 120, .height = 60,
                         .last_level = 1}),
         120, {120, 60, 1}, 2, 1, 32, {{32'768, 128, 64, 0}, {8192, 64, 32, 32'768}}, 40'960},
        {"macro 60x30 at mip 0",
         FromDescriptor({.format = DataFormat::Format32, .number = NumberFormat::Float,
                         .tile_mode = TileMode::Thin2DThin, .width = 60, .height = 30}),
         60, {60, 30, 1}, 1, 1, 32, {{32'768, 128, 64, 0}}, 32'768},
        // One 4x4 block: an 8x8-block micro tile of 8-byte blocks (512 bytes), reported as 32
        // texels.
        {"block pitch", FromDescriptor(block), 4, {4, 4, 1}, 1, 1, 64, {{512, 32, 32, 0}}, 512},
        // 3 layers padded to 4; 8x8 linear RGBA8 layers of 8 x 64 texels x 4 bytes (the pitch
        // is 16 texels, 8 rows: 512 bytes).
        {"pow2pad layers",
         FromDescriptor({.type = ImageType::Color2DArray, .width = 8, .height = 8, .depth = 3,
                         .pow2pad = true}),
         8, {8, 8, 1}, 1, 4, 32, {{4 * 512, 16, 8, 0}}, 2048},
        {"cube", FromDescriptor({.type = ImageType::Cube, .width = 8, .height = 8}), 8,
         {8, 8, 1}, 1, 6, 32, {{6 * 512, 16, 8, 0}}, 3072},
        {"cube array with pow2pad",
         FromDescriptor({.type = ImageType::Cube, .width = 8, .height = 8, .depth = 2,
                         .pow2pad = true}),
         8, {8, 8, 1}, 1, 16, 32, {{16 * 512, 16, 8, 0}}, 8192},
    };
    for (const LayoutCase& c : cases) {
        ExpectLayout(c);
    }
}

TEST(ImageInfoLayout, RenderTargets) {
    // Tiled RGBA8 target, pitch 1280, 720 rows: 14400 tiles of 256 bytes. A hint sets the
    // extent, the first level keeps the register height.
    AmdGpu::ColorBuffer tiled = ColorTarget(1280, 720, TileMode::Thin2DThin);
    tiled.view.slice_max = 1;
    AmdGpu::CbDbExtent hint{};
    hint.width = 1000;
    hint.height = 700;
    const ImageInfo with_hint{tiled, hint};
    ASSERT_TRUE(with_hint.IsValid());
    EXPECT_EQ(with_hint.size, (Extent3D{1000, 700, 1}));
    EXPECT_EQ(with_hint.pitch, 1280u);
    EXPECT_EQ(with_hint.resources.layers, 2u);
    EXPECT_EQ(with_hint.guest_size, 2u * 3'686'400);
    EXPECT_EQ(with_hint.mips_layout[0].height, 720u);
    EXPECT_EQ(with_hint.guest_address, 0x30000000u);
    EXPECT_TRUE(with_hint.IsTiled());
    EXPECT_EQ(with_hint.pixel_format, vk::Format::eR8G8B8A8Unorm);

    // Linear-general: the view's low byte joins the address; the size follows the linear rule.
    AmdGpu::ColorBuffer general = ColorTarget(1280, 720, TileMode::Thin2DThin);
    general.info.linear_general = 1;
    general.view.slice_start = 0x12;
    general.view.slice_max = 0x12;
    const ImageInfo linear{general, {}};
    ASSERT_TRUE(linear.IsValid());
    EXPECT_FALSE(linear.IsTiled());
    EXPECT_EQ(linear.tile_mode, TileMode::DisplayLinearGeneral);
    EXPECT_EQ(linear.guest_address, 0x30000012u);
    EXPECT_EQ(linear.size, (Extent3D{1280, 720, 1}));
    EXPECT_EQ(linear.resources.layers, 0x13u);
    EXPECT_EQ(linear.guest_size, 0x13u * 3'686'400);

    // Depth Z32 with stencil, 2 samples: 100 tiles x 64 texels x 4 bytes x 2 per slice.
    AmdGpu::DepthBuffer depth{};
    depth.z_info.format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
    depth.z_info.num_samples = 1;
    depth.z_info.tile_mode_index = 2;
    depth.z_info.tile_surface_enable = 1;
    depth.stencil_info.format = AmdGpu::DepthBuffer::StencilFormat::Stencil8;
    depth.z_read_base = 0x1000;
    depth.z_write_base = 0x2000;
    depth.stencil_read_base = 0x3000;
    depth.stencil_write_base = 0x4000;
    depth.depth_size.pitch_tile_max = 9;
    depth.depth_size.height_tile_max = 9;
    depth.depth_slice.tile_max = 99;
    const ImageInfo z{depth, 3, 0x5000, {}, true};
    ASSERT_TRUE(z.IsValid());
    EXPECT_EQ(z.guest_address, 0x200000u);
    EXPECT_EQ(z.guest_size, 3u * 51'200);
    EXPECT_EQ(z.stencil_addr, 0x400000u);
    EXPECT_EQ(z.stencil_size, 3u * 12'800);
    EXPECT_EQ(z.meta_info.htile_addr, 0x5000u);
    EXPECT_EQ(z.num_samples, 2u);
    EXPECT_EQ(z.size, (Extent3D{80, 80, 1}));
    EXPECT_EQ(z.pixel_format, vk::Format::eD32SfloatS8Uint);
    EXPECT_TRUE(z.props.is_depth && z.props.has_stencil);
    EXPECT_EQ(depth.GetDepthSliceSize(), 51'200u);

    // Stencil only: the stencil plane, 8 bits per texel.
    depth.z_info.format = AmdGpu::DepthBuffer::ZFormat::Invalid;
    depth.z_info.num_samples = 0;
    const ImageInfo stencil{depth, 2, 0, {}, false};
    ASSERT_TRUE(stencil.IsValid());
    EXPECT_EQ(stencil.num_bits, 8u);
    EXPECT_EQ(stencil.guest_address, 0x300000u);
    EXPECT_EQ(stencil.guest_size, 2u * 6400);
    EXPECT_EQ(stencil.mips_layout[0].size, 2u * 6400);
    EXPECT_EQ(stencil.meta_info.htile_addr, 0u);
}

TEST(ImageInfoLayout, MacroTileExtentsMatchTheConsoleTables) {
    struct Row {
        TileMode mode;
        u32 samples;
        bool alt;
        std::array<Extent2D, 5> extents; // 8, 16, 32, 64 and 128 bits
    };
    const std::vector<Row> rows = {
        {TileMode::Depth2DThin64, 1, false,
         {{{256, 128}, {256, 128}, {256, 128}, {256, 128}, {256, 128}}}},
        {TileMode::Depth2DThin1K, 1, false,
         {{{256, 128}, {128, 128}, {128, 64}, {128, 64}, {64, 64}}}},
        {TileMode::Display2DThin, 1, false,
         {{{256, 128}, {128, 128}, {128, 64}, {128, 64}, {64, 64}}}},
        {TileMode::Thin2DThin, 1, false,
         {{{256, 128}, {128, 128}, {128, 64}, {128, 64}, {64, 64}}}},
        {TileMode::Display2DThinPrt, 1, false,
         {{{256, 256}, {256, 128}, {128, 128}, {128, 64}, {64, 64}}}},
        {TileMode::Thick2DThick, 1, false,
         {{{128, 64}, {128, 64}, {64, 64}, {64, 64}, {64, 64}}}},
        {TileMode::Thick2DXThick, 1, false,
         {{{128, 64}, {64, 64}, {64, 64}, {64, 64}, {64, 64}}}},
        {TileMode::Display2DThin, 2, false,
         {{{128, 128}, {128, 64}, {128, 64}, {64, 64}, {64, 64}}}},
        {TileMode::Display2DThin, 1, true,
         {{{256, 128}, {256, 128}, {128, 128}, {128, 128}, {128, 64}}}},
        {TileMode::Display2DThinPrt, 1, true,
         {{{256, 256}, {256, 128}, {128, 128}, {128, 64}, {128, 32}}}},
    };
    for (const Row& row : rows) {
        for (u32 i = 0; i < 5; ++i) {
            SCOPED_TRACE(::testing::Message() << AmdGpu::NameOf(row.mode) << " samples "
                                              << row.samples << " alt " << row.alt << " bits "
                                              << (8u << i));
            EXPECT_EQ(GetMacroTileExtents(row.mode, 8u << i, row.samples, row.alt),
                      row.extents[i]);
        }
    }
    // Modes without macro tiling have no macro tile.
    for (TileMode mode : {TileMode::Depth1DThin, TileMode::DisplayLinearAligned,
                          TileMode::Display1DThin, TileMode::Thin1DThin, TileMode::Thick1DThick}) {
        EXPECT_EQ(GetMacroTileExtents(mode, 32, 1, false), (Extent2D{0, 0}));
    }
}

TEST(ImageInfoLayout, LevelsAndSlicesOfCachedImages) {
    // A cached 3-level 64x64 linear image and requests that start inside it.
    const ImageInfo cached =
        FromDescriptor({.width = 64, .height = 64, .last_level = 2, .address = 0x10000000});
    ASSERT_TRUE(cached.IsValid());
    ImageInfo level1 = FromDescriptor({.width = 32, .height = 32});
    level1.guest_address = cached.guest_address + cached.mips_layout[1].offset;
    level1.UpdateSize();
    EXPECT_EQ(level1.MipOf(cached), 1);
    level1.guest_address += 4; // not a layer boundary
    EXPECT_EQ(level1.MipOf(cached), -1);
    ImageInfo other_format = FromDescriptor({.format = DataFormat::Format16, .width = 32,
                                             .height = 32});
    other_format.guest_address = cached.guest_address + cached.mips_layout[1].offset;
    EXPECT_EQ(other_format.MipOf(cached), -1);

    const ImageInfo array = FromDescriptor(
        {.type = ImageType::Color2DArray, .width = 16, .height = 16, .depth = 4});
    ImageInfo layer = FromDescriptor({.width = 16, .height = 16});
    const u32 layer_bytes = array.mips_layout[0].size / 4;
    ASSERT_EQ(layer.guest_size, layer_bytes);
    layer.guest_address = array.guest_address + 2 * layer_bytes;
    EXPECT_EQ(layer.SliceOf(array, 0), 2);
    layer.guest_address += 64;
    EXPECT_EQ(layer.SliceOf(array, 0), -1);
    EXPECT_TRUE(layer.IsCompatible(array));
}

struct RefusalCase {
    const char* name;
    ImageRejection kind;
    std::function<ImageInfo()> make;
    const char* message;
};

TEST(ImageInfoRefusals, GuestDescriptionsThatCannotBeLaidOutAreRefusedNotFatal) {
    const std::vector<RefusalCase> cases = {
        {"unknown display format", ImageRejection::InvalidGuestLayout,
         [] {
             return DisplayBuffer(1280, 720, Libraries::VideoOut::TilingMode::Linear,
                                  Libraries::VideoOut::PixelFormat::A16R16G16B16Float);
         },
         "Unknown format=3238395904"},
        {"colour target past 32 bits", ImageRejection::GuestLayoutOverflow,
         [] {
             AmdGpu::ColorBuffer buffer = ColorTarget(1280, 720, TileMode::Thin2DThin);
             buffer.slice.tile_max = (1u << 22) - 1; // 1 GiB per slice
             buffer.view.slice_max = 7;
             return ImageInfo{buffer, {}};
         },
         "Color image exceeds guest layout capacity: address=0x30000000 slice_bytes=1073741824 "
         "layers=8"},
        {"colour hint without height", ImageRejection::InvalidGuestLayout,
         [] {
             AmdGpu::CbDbExtent hint{};
             hint.width = 64;
             return ImageInfo{ColorTarget(1280, 720, TileMode::Thin2DThin), hint};
         },
         "Color image has an empty extent"},
        {"depth target past 32 bits", ImageRejection::GuestLayoutOverflow,
         [] {
             AmdGpu::DepthBuffer depth{};
             depth.z_info.format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
             depth.z_info.num_samples = 3;
             depth.z_info.tile_mode_index = 2;
             depth.z_read_base = 0x1000;
             depth.depth_slice.tile_max = (1u << 22) - 1;
             return ImageInfo{depth, 1, 0, {}, false};
         },
         "Depth image exceeds guest layout capacity: address=0x100000 slice_bytes=8589934592 "
         "layers=1"},
        {"depth read of a colour format", ImageRejection::InvalidGuestLayout,
         [] { return FromDescriptor({.width = 16, .height = 16}, true); },
         "Unexpected depth format R8G8B8A8Unorm"},
        {"layers past 32 bits", ImageRejection::GuestLayoutOverflow,
         [] {
             return FromDescriptor({.format = DataFormat::Format32_32_32_32,
                                    .number = NumberFormat::Float,
                                    .type = ImageType::Color2DArray, .width = 16384,
                                    .height = 16384, .depth = 64});
         },
         "Invalid guest image layout: address=0x10000000 format=R32G32B32A32Sfloat "
         "size=16384x16384x1 pitch=16384 levels=1 layers=64 mip=0 slice_bytes=4294967296 "
         "mip_depth=1 bytes_before=0"},
        {"empty description", ImageRejection::InvalidGuestLayout,
         [] {
             ImageInfo info{};
             info.UpdateSize();
             return info;
         },
         "mip=-1 slice_bytes=0 mip_depth=0 bytes_before=0"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const u64 before = ImageRejectionCount(c.kind);
        ::testing::internal::CaptureStderr();
        const ImageInfo info = c.make();
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(info.IsValid());
        EXPECT_EQ(info.rejection, c.kind);
        EXPECT_EQ(ImageRejectionCount(c.kind), before + 1);
        ASSERT_LE(before, 15u) << "the test must stay within the logged refusals";
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        // One line for the refusal (the descriptor dump is only for the layout refusals).
        std::size_t refusals = 0;
        for (std::size_t at = log.find("Image refused"); at != std::string::npos;
             at = log.find("Image refused", at + 1)) {
            ++refusals;
        }
        EXPECT_EQ(refusals, 1u) << log;
    }
}

TEST(ImageInfoRefusals, LoggingStopsAfterSixteenButCountingGoesOn) {
    const u64 before = ImageRejectionCount(ImageRejection::GuestLayoutOverflow);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) {
        AmdGpu::ColorBuffer buffer = ColorTarget(1280, 720, TileMode::Thin2DThin);
        buffer.slice.tile_max = (1u << 22) - 1;
        buffer.view.slice_max = 7;
        EXPECT_FALSE(ImageInfo(buffer, {}).IsValid());
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ImageRejectionCount(ImageRejection::GuestLayoutOverflow), before + 20);
    std::size_t lines = 0;
    for (std::size_t at = log.find("Image refused"); at != std::string::npos;
         at = log.find("Image refused", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, before >= 16 ? 0 : 16 - before);
}

using ImageInfoStops = ::testing::Test;

TEST(ImageInfoStops, WhatIsNotHandledStillStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(FromDescriptor({.tile_mode = TileMode::DisplayLinearGeneral, .width = 16,
                                .height = 16}),
                ::testing::ExitedWithCode(23), "Unhandled array mode: ArrayLinearGeneral");
    EXPECT_EXIT(FromDescriptor({.format = DataFormat::FormatBc1, .tile_mode = TileMode::Thin2DThin,
                                .width = 256, .height = 256}),
                ::testing::ExitedWithCode(23), "Macro-tiled block-compressed");
    EXPECT_EXIT(FromDescriptor({.tile_mode = static_cast<TileMode>(27), .width = 16,
                                .height = 16}),
                ::testing::ExitedWithCode(23),
                "Resource sharp capture 0 \\(unsupported tile mode\\)(.|\n)*Image descriptor "
                "decoded: address=0x10000000 type=9 size=16x16x1 pitch=16(.|\n)*Unknown tile mode");
}

} // namespace
} // namespace image_info_test
} // namespace VideoCore
