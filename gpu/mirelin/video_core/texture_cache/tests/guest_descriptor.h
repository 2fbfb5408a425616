// Guest image descriptors for tests: the fields a test sets, the rest as a plain 2D texture.
#pragma once

#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/texture_cache/image_info.h"

namespace VideoCore::Testing {

struct Descriptor {
    AmdGpu::DataFormat format = AmdGpu::DataFormat::Format8_8_8_8;
    AmdGpu::NumberFormat number = AmdGpu::NumberFormat::Unorm;
    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    AmdGpu::TileMode tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    u32 width = 1, height = 1, depth = 1, pitch = 0; // pitch 0: the width
    u32 last_level = 0, base_level = 0, base_array = 0, last_array = 0;
    bool pow2pad = false;
    u64 address = 0x10000000;
};

inline AmdGpu::Image MakeImage(const Descriptor& d) {
    AmdGpu::Image image{};
    image.base_address = d.address >> 8;
    image.data_format = d.format;
    image.num_format = d.number;
    image.width = d.width - 1;
    image.height = d.height - 1;
    image.depth = d.depth - 1;
    image.pitch = (d.pitch != 0 ? d.pitch : d.width) - 1;
    image.type = d.type;
    image.tiling_index = d.tile_mode;
    image.last_level = d.last_level;
    image.base_level = d.base_level;
    image.base_array = d.base_array;
    image.last_array = d.last_array;
    image.pow2pad = d.pow2pad ? 1 : 0;
    image.dst_sel_x = AmdGpu::CompSwizzle::Red;
    image.dst_sel_y = AmdGpu::CompSwizzle::Green;
    image.dst_sel_z = AmdGpu::CompSwizzle::Blue;
    image.dst_sel_w = AmdGpu::CompSwizzle::Alpha;
    return image;
}

// A sampler with point filtering of every kind, all levels, and one clamp mode on every axis.
inline AmdGpu::Sampler PointSampler(AmdGpu::ClampMode clamp) {
    AmdGpu::Sampler s{};
    s.xy_mag_filter = AmdGpu::Filter::Point;
    s.xy_min_filter = AmdGpu::Filter::Point;
    s.mip_filter = AmdGpu::MipFilter::Point;
    s.clamp_x = clamp;
    s.clamp_y = clamp;
    s.clamp_z = clamp;
    s.max_lod = 0xFFF;
    return s;
}

inline ImageInfo FromDescriptor(const Descriptor& d, bool is_depth = false) {
    Shader::ImageResource desc{};
    desc.is_depth = is_depth;
    return ImageInfo{MakeImage(d), desc};
}

} // namespace VideoCore::Testing
