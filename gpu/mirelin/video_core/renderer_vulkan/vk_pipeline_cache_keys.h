// The identities of host pipelines: the graphics key built from the guest's register state and
// the stage programs, and the compute key. A key's memory image is the key: it is hashed and
// compared as raw bytes and stored unchanged in the cache's files, so it holds no pointers and
// every byte not named below is zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <type_traits>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/bit_field.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// The compute program's permutation hash.
struct ComputePipelineKey {
    u64 value;

    friend bool operator==(const ComputePipelineKey&, const ComputePipelineKey&) = default;
};

struct GraphicsPipelineKey {
    static constexpr u32 MaxVertexBufferFormats = 32;
    static constexpr u32 NumColorBuffers = 8;

    // Permutation hash of each logical stage's program; 0 for an unused stage. The compute
    // slot stays 0.
    std::array<u64, Shader::NumLogicalStages> stage_hashes;
    // Vulkan format of fetch-shader attribute n; all zero with dynamic vertex input or without
    // a fetch shader.
    std::array<vk::Format, MaxVertexBufferFormats> vertex_buffer_formats;
    u32 patch_control_points;
    u32 num_color_attachments;
    // Format of each bound colour target, by hardware slot; eight zero bytes when unused.
    std::array<Shader::HwFragmentRuntimeInfo::PsColorBuffer, NumColorBuffers> color_buffers;
    // The raw blend register when blending is on and not bypassed, else 0.
    std::array<AmdGpu::BlendControl, NumColorBuffers> blend_controls;
    std::array<vk::ColorComponentFlags, NumColorBuffers> write_masks;
    AmdGpu::ColorBufferMask cb_shader_mask;
    AmdGpu::ColorControl::LogicOp logic_op;
    u8 num_samples;
    u8 depth_samples;
    std::array<u8, NumColorBuffers> color_samples;
    std::array<u8, 2> reserved0;
    u32 mrt_mask;
    u32 motion_vectors; // always 0
    union {
        u32 raw;
        AmdGpu::BitField<0, 2, AmdGpu::DepthBuffer::ZFormat> z_format;
        AmdGpu::BitField<2, 1, AmdGpu::DepthBuffer::StencilFormat> stencil_format;
        AmdGpu::BitField<3, 1> depth_clamp_enable;
    } depth;
    union {
        u32 raw;
        AmdGpu::BitField<0, 5, AmdGpu::PrimitiveType> prim_type;
        AmdGpu::BitField<5, 2, AmdGpu::PolygonMode> polygon_mode;
        AmdGpu::BitField<7, 1, AmdGpu::ClipSpace> clip_space;
        AmdGpu::BitField<8, 1> provoking_vtx_last;
        AmdGpu::BitField<9, 1> depth_clip_enable;
    } raster;
    u32 reserved1;

    // Every byte, padding included (a refresh zeroes the whole key first).
    friend bool operator==(const GraphicsPipelineKey& a, const GraphicsPipelineKey& b) {
        return std::memcmp(&a, &b, sizeof(GraphicsPipelineKey)) == 0;
    }

    // XXH3-64 (no seed) of all bytes.
    [[nodiscard]] u64 Hash() const;

    void Clear() {
        std::memset(static_cast<void*>(this), 0, sizeof(*this));
    }
};

static_assert(std::is_trivially_copyable_v<GraphicsPipelineKey>);
static_assert(std::is_standard_layout_v<GraphicsPipelineKey>);
static_assert(sizeof(GraphicsPipelineKey) == 352);
static_assert(offsetof(GraphicsPipelineKey, stage_hashes) == 0);
static_assert(offsetof(GraphicsPipelineKey, vertex_buffer_formats) == 48);
static_assert(offsetof(GraphicsPipelineKey, patch_control_points) == 176);
static_assert(offsetof(GraphicsPipelineKey, num_color_attachments) == 180);
static_assert(offsetof(GraphicsPipelineKey, color_buffers) == 184);
static_assert(offsetof(GraphicsPipelineKey, blend_controls) == 248);
static_assert(offsetof(GraphicsPipelineKey, write_masks) == 280);
static_assert(offsetof(GraphicsPipelineKey, cb_shader_mask) == 312);
static_assert(offsetof(GraphicsPipelineKey, logic_op) == 316);
static_assert(offsetof(GraphicsPipelineKey, num_samples) == 320);
static_assert(offsetof(GraphicsPipelineKey, depth_samples) == 321);
static_assert(offsetof(GraphicsPipelineKey, color_samples) == 322);
static_assert(offsetof(GraphicsPipelineKey, reserved0) == 330);
static_assert(offsetof(GraphicsPipelineKey, mrt_mask) == 332);
static_assert(offsetof(GraphicsPipelineKey, motion_vectors) == 336);
static_assert(offsetof(GraphicsPipelineKey, depth) == 340);
static_assert(offsetof(GraphicsPipelineKey, raster) == 344);
static_assert(offsetof(GraphicsPipelineKey, reserved1) == 348);
static_assert(sizeof(ComputePipelineKey) == 8);

} // namespace Vulkan

template <>
struct std::hash<Vulkan::GraphicsPipelineKey> {
    std::size_t operator()(const Vulkan::GraphicsPipelineKey& key) const noexcept {
        return static_cast<std::size_t>(key.Hash());
    }
};

// The compute key hashes to its own value.
template <>
struct std::hash<Vulkan::ComputePipelineKey> {
    std::size_t operator()(const Vulkan::ComputePipelineKey& key) const noexcept {
        return static_cast<std::size_t>(key.value);
    }
};
