// Guest GPU formats and states to Vulkan values: the surface and depth format tables with the
// features the system expects of each Vulkan format, the clear-colour decoding of colour
// targets, and the render-state, sampler, swizzle and sample-count conversions.
#pragma once

#include <optional>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::LiverpoolToVK {

struct SurfaceFormatInfo {
    AmdGpu::DataFormat data_format;
    AmdGpu::NumberFormat number_format;
    vk::Format vk_format;
    vk::FormatFeatureFlags2 flags;
};

struct DepthFormatInfo {
    AmdGpu::DepthBuffer::ZFormat z_format;
    AmdGpu::DepthBuffer::StencilFormat stencil_format;
    vk::Format vk_format;
    vk::FormatFeatureFlags2 flags;
};

// Entries of the surface lookup array: every data format (6 bits) with every number format
// (4 bits).
inline constexpr std::size_t SurfaceFormatTableSize = 1024;

std::span<const SurfaceFormatInfo> SurfaceFormats();
std::span<const DepthFormatInfo> DepthFormats();

// Index of a pair in the lookup array; only pairs within the register field widths have one.
constexpr std::size_t GetSurfaceFormatTableIndex(AmdGpu::DataFormat data_format,
                                                 AmdGpu::NumberFormat num_format) {
    return (static_cast<std::size_t>(data_format) << 4) | static_cast<std::size_t>(num_format);
}

// The Vulkan format of a pair; eUndefined when the pair has no row.
vk::Format TrySurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format);
// The same; a pair without a row stops the process unless the data format is FormatInvalid.
vk::Format SurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format);
// The depth-stencil format of a depth target; an unknown pair stops the process.
vk::Format DepthFormat(AmdGpu::DepthBuffer::ZFormat z_format,
                       AmdGpu::DepthBuffer::StencilFormat stencil_format);
// The depth format a shader's depth read of a colour format samples: R16Unorm gives D16Unorm,
// R32Uint and R32Sfloat give D32Sfloat; any other format has none (eUndefined), which the
// caller refuses.
vk::Format PromoteFormatToDepth(vk::Format format);
// The clear colour a guest colour target's clear words describe.
vk::ClearValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer);

vk::StencilOp StencilOp(AmdGpu::StencilFunc op);
vk::CompareOp CompareOp(AmdGpu::CompareFunc func);
bool IsPrimitiveCulled(AmdGpu::PrimitiveType type);
vk::PrimitiveTopology PrimitiveType(AmdGpu::PrimitiveType type);
vk::PolygonMode PolygonMode(AmdGpu::PolygonMode mode);
vk::CullModeFlags CullMode(AmdGpu::CullMode mode);
vk::FrontFace FrontFace(AmdGpu::FrontFace face);
// The blend factor, blend function and logic operation conversions; the Try forms answer nothing
// for a value the guest does not define, the others stop the process on one.
std::optional<vk::BlendFactor> TryBlendFactor(AmdGpu::BlendControl::BlendFactor factor);
vk::BlendFactor BlendFactor(AmdGpu::BlendControl::BlendFactor factor);
bool IsDualSourceBlendFactor(AmdGpu::BlendControl::BlendFactor factor);
std::optional<vk::BlendOp> TryBlendOp(AmdGpu::BlendControl::BlendFunc func);
vk::BlendOp BlendOp(AmdGpu::BlendControl::BlendFunc func);
std::optional<vk::LogicOp> TryLogicOp(AmdGpu::ColorControl::LogicOp logic_op);
vk::LogicOp LogicOp(AmdGpu::ColorControl::LogicOp logic_op);
vk::SamplerAddressMode ClampMode(AmdGpu::ClampMode mode);
vk::CompareOp DepthCompare(AmdGpu::DepthCompare comp);
vk::Filter Filter(AmdGpu::Filter filter);
vk::SamplerMipmapMode MipFilter(AmdGpu::MipFilter filter);
vk::BorderColor BorderColor(AmdGpu::BorderColor color);
vk::ComponentSwizzle ComponentSwizzle(AmdGpu::CompSwizzle comp_swizzle);
vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping comp_mapping);
// The sample-count bit of a power of two from 1 to 16.
vk::SampleCountFlagBits RawNumSamples(u32 num_samples);
// The largest supported count not above the requested one, with 1 as the floor.
vk::SampleCountFlagBits NumSamples(u32 num_samples, vk::SampleCountFlags supported_flags);

} // namespace Vulkan::LiverpoolToVK
