// The description of a guest surface that a host image is made for: where it lies in guest
// memory, its host format, extent, levels, layers and samples, and the guest's memory layout
// (tiling, pitch, and the offset and size of every mip level).
#pragma once

#include <array>
#include <optional>
#include <utility>

#include "common/types.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_rejection.h"

namespace Libraries::VideoOut {
struct BufferAttributeGroup;
} // namespace Libraries::VideoOut

namespace Shader {
struct ImageResource;
} // namespace Shader

namespace VideoCore {

struct Extent2D {
    u32 width = 0;
    u32 height = 0;

    bool operator==(const Extent2D&) const = default;
};

struct Extent3D {
    u32 width = 1;
    u32 height = 1;
    u32 depth = 1;

    bool operator==(const Extent3D&) const = default;
};

struct SubresourceBase {
    u32 level = 0;
    u32 layer = 0;

    bool operator==(const SubresourceBase&) const = default;
};

struct SubresourceExtent {
    u32 levels = 1;
    u32 layers = 1;

    bool operator==(const SubresourceExtent&) const = default;
};
using ImageResources = SubresourceExtent;

struct SubresourceRange {
    SubresourceBase base{};
    SubresourceExtent extent{};

    bool operator==(const SubresourceRange&) const = default;
};

struct ImageProperties {
    u32 is_volume : 1 = 0;
    u32 is_tiled : 1 = 0;
    u32 is_pow2 : 1 = 0;
    u32 is_block : 1 = 0; // block-compressed: sizes count 4x4 blocks
    u32 is_depth : 1 = 0;
    u32 has_stencil : 1 = 0;
};

struct ImageInfo {
    static constexpr u32 MaxLevels = 16;

    struct MipInfo {
        u32 size = 0;   // bytes of every layer of the level
        u32 pitch = 0;  // texels, after guest alignment
        u32 height = 0; // texels, after guest alignment
        u32 offset = 0; // bytes from guest_address
    };

    ImageInfo() = default;
    // A display buffer of a video-out buffer group.
    ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr cpu_address);
    // A colour render target; a non-zero hint gives the extent.
    ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent hint);
    // A depth/stencil target.
    ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, VAddr htile_address,
              AmdGpu::CbDbExtent hint, bool write_buffer);
    // An image a shader samples or stores to.
    ImageInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc);

    [[nodiscard]] bool IsTiled() const {
        return props.is_tiled != 0;
    }
    [[nodiscard]] Extent2D BlockDim() const {
        return props.is_block ? Extent2D{4, 4} : Extent2D{1, 1};
    }
    // False when the guest's description could not be laid out (see `rejection`).
    [[nodiscard]] bool IsValid() const {
        return rejection == ImageRejection::None;
    }

    // Lays out every level from the other fields. The descriptor and resource it came from, when
    // given, are only logged.
    void UpdateSize(const AmdGpu::Image* image = nullptr,
                    const Shader::ImageResource* desc = nullptr);

    [[nodiscard]] bool IsCompatible(const ImageInfo& other) const;
    // The level of the cached image `info` at which this (single-level) request starts, or -1.
    [[nodiscard]] s32 MipOf(const ImageInfo& info) const;
    // The layer of level `mip` of the cached image `info` at which this request starts, or -1.
    [[nodiscard]] s32 SliceOf(const ImageInfo& info, s32 mip) const;

    struct {
        VAddr cmask_addr = 0;
        VAddr fmask_addr = 0;
        VAddr htile_addr = 0;
        s32 htile_clear_mask = -1;
    } meta_info{};

    ImageProperties props{};
    vk::Format pixel_format = vk::Format::eUndefined;
    // Color1D, Color2D or Color3D: array, cube and multisampled types are folded into these.
    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    SubresourceExtent resources{};
    Extent3D size{};
    u32 num_bits = 0;
    // The host image's own sample count and the guest surface's.
    u32 num_samples = 1;
    u32 guest_samples = 1;
    u32 pitch = 0;
    AmdGpu::TileMode tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    AmdGpu::ArrayMode array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
    std::array<MipInfo, MaxLevels> mips_layout{};
    VAddr guest_address = 0;
    u32 guest_size = 0;
    // Of a macro-tiled surface, the first level too small for a macro tile: it and the levels
    // after it are tiled in 1D (MaxLevels when none is).
    u32 first_micro_level = MaxLevels;
    u8 bank_swizzle = 0;
    bool alt_tile = false;
    VAddr stencil_addr = 0;
    u32 stencil_size = 0;
    // Set when the guest's description cannot be laid out; the cache makes no image for it.
    ImageRejection rejection = ImageRejection::None;
};

// Width and height in texels of one macro tile; 0x0 for tile modes that are not macro tiled.
[[nodiscard]] Extent2D GetMacroTileExtents(AmdGpu::TileMode tile_mode, u32 bpp, u32 num_samples,
                                           bool alt);

struct MacroTiledSize {
    u32 pitch;
    u32 height;
    u64 size;
    bool micro_tiled = false; // laid out by the 1D-tiled rule
};
// Pitch, height and bytes of one slice of a macro-tiled level; small levels past the first use
// the 1D-tiled rule.
[[nodiscard]] MacroTiledSize ImageSizeMacroTiled(u32 pitch, u32 height, u32 thickness, u32 bpp,
                                                 u32 num_samples, AmdGpu::TileMode tile_mode,
                                                 u32 mip, bool alt);

// Layers a descriptor declares: array types count depth + 1, cubes six faces each, rounded up
// to a power of two with pow2pad.
[[nodiscard]] u32 NumLayers(const AmdGpu::Image& image);

// Two critical lines with the descriptor's words and how the shader fetches them.
void LogResourceSharp(const AmdGpu::Image& image, const Shader::ImageResource& desc, u32 record,
                      std::string_view reason);

// Refused descriptions of the process per kind (the first 16 of each kind are logged).
[[nodiscard]] u64 ImageRejectionCount(ImageRejection rejection);

} // namespace VideoCore
