// The description of a guest surface that a host image is made for.
#pragma once

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {

struct Extent3D {
    u32 width = 1;
    u32 height = 1;
    u32 depth = 1;

    bool operator==(const Extent3D&) const = default;
};

struct ImageResources {
    u32 levels = 1;
    u32 layers = 1;

    bool operator==(const ImageResources&) const = default;
};

struct MipInfo {
    u32 size = 0;
    u32 pitch = 0;
    u32 height = 0;
    u32 offset = 0;
};

struct ImageProperties {
    bool is_depth = false;
    // Block-compressed format: sizes count 4x4 blocks where the copies compare them.
    bool is_block = false;
};

struct ImageInfo {
    ImageProperties props{};
    vk::Format pixel_format = vk::Format::eUndefined;
    // Color1D, Color2D or Color3D: the texture cache folds array, cube and multisampled types.
    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    ImageResources resources{};
    Extent3D size{};
    // The host image's own sample count and the guest surface's.
    u32 num_samples = 1;
    u32 guest_samples = 1;
    u32 pitch = 0;
    boost::container::small_vector<MipInfo, 14> mips_layout;
    AmdGpu::TileMode tile_mode{};
    VAddr guest_address = 0;
    u32 guest_size = 0;
};

} // namespace VideoCore
