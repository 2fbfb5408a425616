// Views of host images: the description of one view (type, format, levels and layers,
// swizzle, LOD clamp, storage use) built from the same guest descriptions as the images, and
// the owner of the Vulkan view made from it.
#pragma once

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"

namespace Shader {
struct ImageResource;
} // namespace Shader

namespace Vulkan {
class Instance;
} // namespace Vulkan

namespace VideoCore {

struct Image;

using ImageViewId = Common::SlotId;

struct ImageViewInfo {
    ImageViewInfo() = default;
    // A texture or storage image of a shader.
    ImageViewInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc) noexcept;
    // A colour attachment.
    explicit ImageViewInfo(const AmdGpu::ColorBuffer& col_buffer) noexcept;
    // A depth/stencil attachment; written when depth writes are on.
    ImageViewInfo(const AmdGpu::DepthBuffer& depth_buffer, AmdGpu::DepthView view,
                  AmdGpu::DepthControl ctl);

    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    vk::Format format = vk::Format::eR8G8B8A8Unorm;
    SubresourceRange range{};
    vk::ComponentMapping mapping{};
    u32 min_lod = 0; // unsigned 4.8 fixed point
    bool is_storage = false;

    bool operator==(const ImageViewInfo&) const = default;
};

struct ImageView {
    // Creates the view over the image's current backing.
    ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info, const Image& image);
    ~ImageView();

    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;
    ImageView(ImageView&&) noexcept = default;
    ImageView& operator=(ImageView&&) noexcept = default;

    ImageViewInfo info;
    vk::UniqueImageView image_view;
};

// The Vulkan view type of a view's guest type; cubes and multisampled arrays have none.
vk::ImageViewType ConvertImageViewType(AmdGpu::ImageType type);
// Whether a view of the given guest type may be made over an image of the given type.
bool IsViewTypeCompatible(AmdGpu::ImageType view_type, AmdGpu::ImageType image_type);

} // namespace VideoCore
