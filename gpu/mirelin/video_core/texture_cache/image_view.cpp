/*
 * Turns guest surface state into Vulkan image views in two stages. An ImageViewInfo constructor
 * first translates a shader descriptor, a colour target or a depth target into a format, a view
 * type and a range of levels and layers, without looking at any host image. The ImageView
 * constructor then fits its own copy of that request to an existing host image, adjusting usage,
 * aspect, format and view type where the two disagree, and creates and names the Vulkan view. The
 * host image must therefore exist before the second stage, while the first needs only guest
 * registers.
 */
#include "video_core/texture_cache/image_view.h"

#include <algorithm>

#include "common/assert.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {

namespace {

using AmdGpu::ImageType;

// The linear format a storage view of an sRGB format writes through.
vk::Format StorageTwin(vk::Format format) {
    switch (format) {
    case vk::Format::eR8Srgb:
        return vk::Format::eR8Unorm;
    case vk::Format::eR8G8Srgb:
        return vk::Format::eR8G8Unorm;
    case vk::Format::eR8G8B8A8Srgb:
        return vk::Format::eR8G8B8A8Unorm;
    case vk::Format::eB8G8R8A8Srgb:
        return vk::Format::eB8G8R8A8Unorm;
    case vk::Format::eA8B8G8R8SrgbPack32:
        return vk::Format::eA8B8G8R8UnormPack32;
    // Formats not listed pass through unchanged, so the caller can apply this to a depth or linear
    // format as well.
    default:
        return format;
    }
}

// The view type that always fits an image: its own dimensionality, arrayed when the view
// covers more than one layer.
vk::ImageViewType OwnViewType(ImageType image_type, u32 layer_count) {
    switch (image_type) {
    case ImageType::Color1D:
        return layer_count > 1 ? vk::ImageViewType::e1DArray : vk::ImageViewType::e1D;
    case ImageType::Color3D:
        return vk::ImageViewType::e3D;
    default:
        return layer_count > 1 ? vk::ImageViewType::e2DArray : vk::ImageViewType::e2D;
    }
}

} // namespace

vk::ImageViewType ConvertImageViewType(ImageType type) {
    switch (type) {
    case ImageType::Color1D:
        return vk::ImageViewType::e1D;
    case ImageType::Color2D:
    case ImageType::Color2DMsaa:
        return vk::ImageViewType::e2D;
    case ImageType::Color3D:
        return vk::ImageViewType::e3D;
    case ImageType::Color1DArray:
        return vk::ImageViewType::e1DArray;
    case ImageType::Color2DArray:
        return vk::ImageViewType::e2DArray;
    default:
        UNREACHABLE_MSG("No view type for image type {}", AmdGpu::NameOf(type));
    }
}

// The relation is one-way: a 2D view can address slices of a 3D image, but a 3D view needs an
// image that is itself 3D. The image side is expected to hold the folded types of ImageInfo, so
// array and multisampled variants are listed only on the view side.
bool IsViewTypeCompatible(ImageType view_type, ImageType image_type) {
    switch (view_type) {
    case ImageType::Color2D:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        return image_type == ImageType::Color2D || image_type == ImageType::Color3D;
    case ImageType::Color1D:
    case ImageType::Color1DArray:
        return image_type == ImageType::Color1D;
    case ImageType::Color3D:
        return image_type == ImageType::Color3D;
    default:
        UNREACHABLE_MSG("Unexpected view type {}", AmdGpu::NameOf(view_type));
    }
}

ImageViewInfo::ImageViewInfo(const AmdGpu::Image& image,
                             const Shader::ImageResource& desc) noexcept {
    is_storage = desc.is_written;

    const AmdGpu::DataFormat data_format = image.GetDataFmt();
    AmdGpu::NumberFormat number_format = image.GetNumberFmt();
    // Vulkan devices generally offer no storage support for sRGB formats, so a written image is
    // viewed through the linear encoding of the same bits.
    if (number_format == AmdGpu::NumberFormat::Srgb && is_storage) {
        number_format = AmdGpu::NumberFormat::Unorm;
    }
    format = Vulkan::LiverpoolToVK::SurfaceFormat(data_format, number_format);
    if (desc.is_depth) {
        // A format without a depth twin gives eUndefined; its image is refused as well.
        format = Vulkan::LiverpoolToVK::PromoteFormatToDepth(format);
    }

    const ImageType raw_type = image.type.Value();
    const u32 num_layers = NumLayers(image);
    range.base.level = image.base_level.Value();
    // Clamped so that the first layer exists even when the descriptor's base_array lies past the
    // end: with 6 layers and base_array 8, the view starts at layer 5.
    range.base.layer = std::min(num_layers - 1, image.base_array.Value());

    if (IsMsaaType(raw_type)) {
        range.extent.levels = 1;
    } else {
        // Both level fields are inclusive, and the subtraction is signed so that a reversed pair
        // cannot wrap. Levels 2 to 4 give 3, while base 5 with last 3 gives -1 and falls back to
        // one level.
        const s32 levels = static_cast<s32>(image.last_level.Value()) + 1 -
                           static_cast<s32>(image.base_level.Value());
        range.extent.levels = levels > 0 ? static_cast<u32>(levels) : 1;
    }

    // A cube takes its faces as layers whether or not the shader declares an array. Other array
    // types cover several layers only if the shader also declares one; otherwise the view is cut
    // to the single base layer.
    const bool arrayed = raw_type == ImageType::Cube ||
                         (desc.is_array && (raw_type == ImageType::Color1DArray ||
                                            raw_type == ImageType::Color2DArray ||
                                            raw_type == ImageType::Color2DMsaaArray));
    if (arrayed) {
        // The end is the smaller of the declared layer count and last_array + 1. With 6 layers,
        // base_array 2 and last_array 9 this is min(6, 10) - 2 = 4 layers; a base past the end
        // gives zero or less and becomes 1, matching the clamped base layer.
        const s64 layers = static_cast<s64>(std::min(num_layers, image.last_array.Value() + 1)) -
                           static_cast<s64>(image.base_array.Value());
        range.extent.layers = layers > 0 ? static_cast<u32>(layers) : 1;
    } else {
        range.extent.layers = 1;
    }

    type = image.GetViewType(desc.is_array);
    min_lod = image.min_lod.Value();
    // Vulkan requires the identity swizzle for storage images, so the descriptor's component
    // selection is applied to sampled views only.
    if (!is_storage) {
        mapping = Vulkan::LiverpoolToVK::ComponentMapping(image.DstSelect());
    }
}

ImageViewInfo::ImageViewInfo(const AmdGpu::ColorBuffer& col_buffer) noexcept {
    const u32 base_layer =
        col_buffer.info.linear_general.Value() != 0 ? 0 : col_buffer.view.slice_start.Value();
    const u32 slice_max = col_buffer.view.slice_max.Value();
    range.base.layer = base_layer;
    // slice_max is inclusive: slices 2 to 5 give 4 layers and an array view. The comparison keeps
    // the unsigned subtraction from wrapping.
    range.extent.layers = slice_max >= base_layer ? slice_max - base_layer + 1 : 1;
    type = range.extent.layers > 1 ? ImageType::Color2DArray : ImageType::Color2D;
    // The number format is remapped against the data format that has already been remapped, so
    // this step must come first.
    const AmdGpu::DataFormat data_format = AmdGpu::RemapDataFormat(col_buffer.info.format.Value());
    format = Vulkan::LiverpoolToVK::SurfaceFormat(
        data_format, AmdGpu::RemapNumberFormat(col_buffer.GetFixedNumberFormat(), data_format));
}

ImageViewInfo::ImageViewInfo(const AmdGpu::DepthBuffer& depth_buffer, AmdGpu::DepthView view,
                             AmdGpu::DepthControl ctl) {
    format = Vulkan::LiverpoolToVK::DepthFormat(depth_buffer.z_info.format.Value(),
                                                depth_buffer.stencil_info.format.Value());
    // Here the flag records that depth writes are enabled, not that a shader stores to the image.
    is_storage = ctl.depth_write_enable.Value() != 0;
    const u32 slice_start = view.slice_start.Value();
    const u32 slice_max = view.slice_max.Value();
    range.base.layer = slice_start;
    range.extent.layers = slice_max >= slice_start ? slice_max - slice_start + 1 : 1;
    type = range.extent.layers > 1 ? ImageType::Color2DArray : ImageType::Color2D;
}

ImageView::ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info_,
                     const Image& image)
    : info{info_} {
    vk::ImageViewUsageCreateInfo usage_ci{.usage = image.usage_flags};
    // A view otherwise inherits the image's whole usage, and Vulkan demands that the view's format
    // support each usage it carries. Dropping storage lets an sRGB view be made of an image that
    // also has storage usage.
    if (!info.is_storage) {
        usage_ci.usage &= ~vk::ImageUsageFlagBits::eStorage;
    }
    const u32 last_level = info.range.base.level + info.range.extent.levels - 1;
    // min_lod counts in 1/256 of a level, so 384 means 1.5. It is capped at the last level of the
    // view because Vulkan does not accept a minimum beyond it.
    vk::ImageViewMinLodCreateInfoEXT min_lod_ci{
        .minLod = std::min(static_cast<float>(last_level), info.min_lod / 256.0f),
    };
    if (info.min_lod != 0 && instance.IsImageViewMinLodSupported()) {
        usage_ci.pNext = &min_lod_ci;
    }

    vk::ImageAspectFlags aspect = image.aspect_mask;
    vk::Format format = info.format;
    // Depth/stencil images cannot be viewed through a colour format, so a request for R32Sfloat or
    // R16Unorm selects the depth aspect and takes the image's own format. On a D32SfloatS8Uint
    // image, R8Uint fails this test and selects stencil in the next one. Any other format keeps
    // the image's full aspect mask.
    if (aspect & vk::ImageAspectFlagBits::eDepth &&
        (format == vk::Format::eR16Unorm || format == vk::Format::eR32Sfloat ||
         format == vk::Format::eD16Unorm || format == vk::Format::eD32Sfloat)) {
        aspect = vk::ImageAspectFlagBits::eDepth;
        format = image.info.pixel_format;
    } else if (aspect & vk::ImageAspectFlagBits::eStencil &&
               (format == vk::Format::eR8Unorm || format == vk::Format::eR8Uint ||
                format == vk::Format::eS8Uint)) {
        aspect = vk::ImageAspectFlagBits::eStencil;
        format = image.info.pixel_format;
    }
    // Done after the aspect choice, which may have replaced the requested format.
    if (info.is_storage) {
        format = StorageTwin(format);
    }
    // Written back so that info describes the resolved format rather than the requested one; the
    // substitution made by GetSupportedFormat below is not recorded.
    info.format = format;

    vk::ImageViewType view_type = vk::ImageViewType::e2D;
    vk::ImageSubresourceRange subresource{
        .aspectMask = aspect,
        .baseMipLevel = info.range.base.level,
        .levelCount = info.range.extent.levels,
        .baseArrayLayer = info.range.base.layer,
        .layerCount = info.range.extent.layers,
    };
    if (IsViewTypeCompatible(info.type, image.info.type)) {
        view_type = ConvertImageViewType(info.type);
    } else {
        LOG_ERROR(Render_Vulkan, "image view type {} is incompatible with image type {}",
                  AmdGpu::NameOf(info.type), AmdGpu::NameOf(image.info.type));
        // A view of another dimensionality is invalid usage: view the image as what it is.
        view_type = OwnViewType(image.info.type, info.range.extent.layers);
        // Vulkan counts a 3D image as one array layer, so a 3D view must start at layer 0 and span
        // one. Only the range passed to Vulkan changes; info.range keeps the request.
        if (view_type == vk::ImageViewType::e3D) {
            subresource.baseArrayLayer = 0;
            subresource.layerCount = 1;
        }
    }

    // The pNext chain points at locals of this constructor: usage_ci, and through it min_lod_ci
    // when a minimum is set. Both must stay alive until the create call returns.
    const vk::ImageViewCreateInfo view_ci{
        .pNext = &usage_ci,
        .image = image.GetImage(),
        .viewType = view_type,
        .format = instance.GetSupportedFormat(format, image.format_features),
        .components = info.mapping,
        .subresourceRange = subresource,
    };
    auto [result, view] = instance.GetDevice().createImageViewUnique(view_ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}",
               vk::to_string(result));
    image_view = std::move(view);

    // A view holding both aspects is labelled Depth, since that bit is tested first.
    const std::string_view aspect_name = aspect & vk::ImageAspectFlagBits::eDepth ? "Depth"
                                         : aspect & vk::ImageAspectFlagBits::eStencil
                                             ? "Stencil"
                                             : "Color";
    // Levels and layers are printed as inclusive pairs, so base level 2 with 3 levels reads 2:4.
    Vulkan::SetObjectName(instance.GetDevice(), *image_view,
                          "ImageView {}x{}x{} {:#x}:{:#x} {}:{} {}:{} ({})", image.info.size.width,
                          image.info.size.height, image.info.size.depth, image.info.guest_address,
                          image.info.guest_size, info.range.base.level, last_level,
                          info.range.base.layer,
                          info.range.base.layer + info.range.extent.layers - 1, aspect_name);
}

ImageView::~ImageView() = default;

} // namespace VideoCore
