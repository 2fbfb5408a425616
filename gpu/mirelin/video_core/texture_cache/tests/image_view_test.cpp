// Views of guest descriptions over real images on the software device with validation on: every
// view below is made without a validation message.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "shader_recompiler/resource.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"

namespace VideoCore {
namespace image_view_test {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using AmdGpu::TileMode;

struct ViewDescriptor {
    DataFormat format = DataFormat::Format8_8_8_8;
    NumberFormat number = NumberFormat::Unorm;
    ImageType type = ImageType::Color2D;
    u32 size = 16;
    u32 depth = 0; // depth field: layers - 1 of arrays
    u32 base_level = 0, last_level = 0, base_array = 0, last_array = 0, min_lod = 0;
};

AmdGpu::Image MakeDescriptor(const ViewDescriptor& d) {
    AmdGpu::Image image{};
    image.base_address = 0x100000;
    image.data_format = d.format;
    image.num_format = d.number;
    image.width = d.size - 1;
    image.height = d.size - 1;
    image.pitch = d.size - 1;
    image.depth = d.depth;
    image.type = d.type;
    image.tiling_index = TileMode::Thin1DThin;
    image.base_level = d.base_level;
    image.last_level = d.last_level;
    image.base_array = d.base_array;
    image.last_array = d.last_array;
    image.min_lod = d.min_lod;
    image.dst_sel_x = AmdGpu::CompSwizzle::Blue;
    image.dst_sel_y = AmdGpu::CompSwizzle::Green;
    image.dst_sel_z = AmdGpu::CompSwizzle::Red;
    image.dst_sel_w = AmdGpu::CompSwizzle::One;
    return image;
}

class ImageViewSuite : public Vulkan::Testing::GpuSuite {
protected:
    // A host image for a description, with the usage and flags the texture cache gives images.
    std::unique_ptr<Image> MakeHostImage(const ImageInfo& info) {
        const bool depth = info.props.is_depth;
        vk::ImageType image_type = vk::ImageType::e2D;
        if (info.type == ImageType::Color1D) {
            image_type = vk::ImageType::e1D;
        } else if (info.type == ImageType::Color3D) {
            image_type = vk::ImageType::e3D;
        }
        const vk::ImageCreateInfo create{
            .flags = vk::ImageCreateFlagBits::eMutableFormat |
                     vk::ImageCreateFlagBits::eExtendedUsage,
            .imageType = image_type,
            .format = info.pixel_format,
            .extent = {info.size.width, info.size.height, info.size.depth},
            .mipLevels = info.resources.levels,
            .arrayLayers = info.resources.layers,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                     vk::ImageUsageFlagBits::eSampled |
                     (depth ? vk::ImageUsageFlagBits::eDepthStencilAttachment
                            : vk::ImageUsageFlagBits::eStorage |
                                  vk::ImageUsageFlagBits::eColorAttachment),
            .initialLayout = vk::ImageLayout::eUndefined,
        };
        return std::make_unique<Image>(*instance, info, create);
    }
};

TEST_F(ImageViewSuite, StorageOfAnSrgbTextureGetsALinearFormat) {
    Shader::ImageResource desc{};
    desc.is_written = true;
    const AmdGpu::Image sharp = MakeDescriptor({.number = NumberFormat::Srgb});
    Shader::ImageResource sampled{};
    const ImageInfo srgb_info{sharp, sampled};
    ASSERT_EQ(srgb_info.pixel_format, vk::Format::eR8G8B8A8Srgb);
    const auto image = MakeHostImage(srgb_info);

    // The number format becomes Unorm before the format is chosen; a storage view keeps the
    // identity swizzle.
    const ImageViewInfo storage{sharp, desc};
    EXPECT_TRUE(storage.is_storage);
    EXPECT_EQ(storage.format, vk::Format::eR8G8B8A8Unorm);
    EXPECT_EQ(storage.mapping, vk::ComponentMapping{});
    const ImageView storage_view{*instance, storage, *image};
    EXPECT_TRUE(storage_view.image_view);

    // An sRGB storage view from elsewhere is replaced by its linear twin.
    ImageViewInfo twin{};
    twin.format = vk::Format::eR8G8B8A8Srgb;
    twin.is_storage = true;
    const ImageView twin_view{*instance, twin, *image};
    EXPECT_EQ(twin_view.info.format, vk::Format::eR8G8B8A8Unorm);

    // The sampled view keeps sRGB and the descriptor's swizzle (B, G, R, 1).
    const ImageViewInfo texture{sharp, sampled};
    EXPECT_EQ(texture.format, vk::Format::eR8G8B8A8Srgb);
    EXPECT_EQ(texture.mapping,
              (vk::ComponentMapping{vk::ComponentSwizzle::eB, vk::ComponentSwizzle::eG,
                                    vk::ComponentSwizzle::eR, vk::ComponentSwizzle::eOne}));
    const ImageView texture_view{*instance, texture, *image};
    EXPECT_TRUE(texture_view.image_view);
}

TEST_F(ImageViewSuite, CubeIsViewedAsA2DArray) {
    Shader::ImageResource desc{};
    const AmdGpu::Image cube = MakeDescriptor({.type = ImageType::Cube, .last_array = 5});
    const ImageInfo info{cube, desc};
    ASSERT_EQ(info.resources.layers, 6u);
    const auto image = MakeHostImage(info);
    for (const bool is_array : {false, true}) {
        desc.is_array = is_array;
        const ImageViewInfo view_info{cube, desc};
        EXPECT_EQ(view_info.type, ImageType::Color2DArray);
        EXPECT_EQ(view_info.range.extent.layers, 6u);
        const ImageView view{*instance, view_info, *image};
        EXPECT_TRUE(view.image_view);
    }
    // min(6, last_array + 1) - base_array layers, at least one.
    const ImageViewInfo tail{MakeDescriptor({.type = ImageType::Cube, .base_array = 4,
                                             .last_array = 9}),
                             desc};
    EXPECT_EQ(tail.range.base.layer, 4u);
    EXPECT_EQ(tail.range.extent.layers, 2u);
    const ImageViewInfo past{MakeDescriptor({.type = ImageType::Cube, .base_array = 7,
                                             .last_array = 3}),
                             desc};
    EXPECT_EQ(past.range.base.layer, 5u);
    EXPECT_EQ(past.range.extent.layers, 1u);
}

TEST_F(ImageViewSuite, DepthReadOfADepthStencilImageIsADepthOnlyView) {
    AmdGpu::DepthBuffer depth{};
    depth.z_info.format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
    depth.z_info.tile_mode_index = 2;
    depth.stencil_info.format = AmdGpu::DepthBuffer::StencilFormat::Stencil8;
    depth.z_read_base = 0x1000;
    depth.stencil_read_base = 0x2000;
    depth.depth_size.pitch_tile_max = 1;
    depth.depth_size.height_tile_max = 1;
    depth.depth_slice.tile_max = 3;
    const ImageInfo info{depth, 1, 0, {}, false};
    ASSERT_EQ(info.pixel_format, vk::Format::eD32SfloatS8Uint);
    auto image = MakeHostImage(info);
    image->aspect_mask = vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil;

    Shader::ImageResource desc{};
    desc.is_depth = true;
    const ImageViewInfo view_info{
        MakeDescriptor({.format = DataFormat::Format32, .number = NumberFormat::Float}), desc};
    EXPECT_EQ(view_info.format, vk::Format::eD32Sfloat);
    const ImageView view{*instance, view_info, *image};
    EXPECT_EQ(view.info.format, vk::Format::eD32SfloatS8Uint);

    // The attachment view of the same target.
    AmdGpu::DepthControl ctl{};
    ctl.depth_write_enable = 1;
    const ImageViewInfo attachment{depth, AmdGpu::DepthView{}, ctl};
    EXPECT_TRUE(attachment.is_storage);
    EXPECT_EQ(attachment.format, vk::Format::eD32SfloatS8Uint);
    const ImageView attachment_view{*instance, attachment, *image};
    EXPECT_TRUE(attachment_view.image_view);
}

TEST_F(ImageViewSuite, LevelsAndLodClamp) {
    Shader::ImageResource desc{};
    const ImageInfo info{MakeDescriptor({.last_level = 3}), desc};
    const auto image = MakeHostImage(info);
    // base_level past last_level: one level from base_level.
    const ImageViewInfo past{MakeDescriptor({.base_level = 3, .last_level = 1}), desc};
    EXPECT_EQ(past.range.base.level, 3u);
    EXPECT_EQ(past.range.extent.levels, 1u);
    const ImageView past_view{*instance, past, *image};
    EXPECT_TRUE(past_view.image_view);
    // Levels 1 to 3 with a minimum LOD of 1.5 (clamped to the last level where supported).
    const ImageViewInfo clamped{
        MakeDescriptor({.base_level = 1, .last_level = 3, .min_lod = 0x180}), desc};
    EXPECT_EQ(clamped.range.extent.levels, 3u);
    EXPECT_EQ(clamped.min_lod, 0x180u);
    const ImageView clamped_view{*instance, clamped, *image};
    EXPECT_TRUE(clamped_view.image_view);
    EXPECT_NE(past, clamped);
}

TEST_F(ImageViewSuite, ColourTargetLayers) {
    AmdGpu::ColorBuffer target{};
    target.base_address = 0x4000;
    target.pitch.tile_max = 1;
    target.slice.tile_max = 3;
    target.info.format = DataFormat::Format8_8_8_8;
    target.attrib.tile_mode_index = TileMode::Thin1DThin;
    target.view.slice_start = 0;
    target.view.slice_max = 5;
    const ImageInfo info{target, {}};
    ASSERT_EQ(info.resources.layers, 6u);
    const auto image = MakeHostImage(info);

    target.view.slice_start = 2;
    const ImageViewInfo layers{target};
    EXPECT_EQ(layers.type, ImageType::Color2DArray);
    EXPECT_EQ(layers.range.base.layer, 2u);
    EXPECT_EQ(layers.range.extent.layers, 4u);
    const ImageView layers_view{*instance, layers, *image};
    EXPECT_TRUE(layers_view.image_view);

    target.info.linear_general = 1;
    const ImageViewInfo general{target};
    EXPECT_EQ(general.range.base.layer, 0u);
    EXPECT_EQ(general.range.extent.layers, 6u);

    target.info.linear_general = 0;
    target.view.slice_start = 5;
    const ImageViewInfo single{target};
    EXPECT_EQ(single.type, ImageType::Color2D);
    EXPECT_EQ(single.range.extent.layers, 1u);
    const ImageView single_view{*instance, single, *image};
    EXPECT_TRUE(single_view.image_view);
}

TEST_F(ImageViewSuite, ViewTypeThatDoesNotFitIsLoggedAndMadeAsTheImagesOwn) {
    Shader::ImageResource desc{};
    const ImageInfo info{MakeDescriptor({}), desc};
    const auto image = MakeHostImage(info);
    const ImageViewInfo one_d{MakeDescriptor({.type = ImageType::Color1D}), desc};
    ASSERT_EQ(one_d.type, ImageType::Color1D);
    const ImageView view{*instance, one_d, *image};
    EXPECT_TRUE(view.image_view);
    // Ends the suite's capture, failing on any validation message.
    const std::string log = watch.Finish();
    EXPECT_NE(log.find("image view type Color1D is incompatible with image type Color2D"),
              std::string::npos)
        << log;
}

TEST(ImageViewTypes, Tables) {
    EXPECT_EQ(ConvertImageViewType(ImageType::Color2DMsaa), vk::ImageViewType::e2D);
    EXPECT_EQ(ConvertImageViewType(ImageType::Color1DArray), vk::ImageViewType::e1DArray);
    EXPECT_TRUE(IsViewTypeCompatible(ImageType::Color2DArray, ImageType::Color3D));
    EXPECT_FALSE(IsViewTypeCompatible(ImageType::Color3D, ImageType::Color2D));
    EXPECT_FALSE(IsViewTypeCompatible(ImageType::Color1DArray, ImageType::Color2D));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ConvertImageViewType(ImageType::Cube), ::testing::ExitedWithCode(23),
                "Unreachable code!");
}

} // namespace
} // namespace image_view_test
} // namespace VideoCore
