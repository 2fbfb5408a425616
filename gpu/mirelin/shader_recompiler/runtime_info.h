// What steers one translation besides the guest program: the stage's runtime information (the
// guest GPU state that changes how a stage compiles). The pipeline cache fills it from the guest
// registers, stores it raw inside its stage variants and compares it to find a stored variant.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/registers.h"

namespace Shader {

// The hardware stage that runs the guest program.
enum class HwStage : u32 {
    Fragment = 0,
    Vertex = 1,
    Geometry = 2,
    Export = 3,
    Hull = 4,
    Local = 5,
    Compute = 6,
};
inline constexpr u32 NumHwStages = 7;

// The logical (API) stage the program is compiled as.
enum class SwStage : u32 {
    Fragment = 0,
    TessellationControl = 1,
    TessellationEval = 2,
    Vertex = 3,
    Geometry = 4,
    Compute = 5,
};
inline constexpr u32 NumLogicalStages = 6;

// "fs", "vs", "gs", "es", "hs", "ls", "cs"; "??" for a value outside the enumeration.
[[nodiscard]] std::string_view NameOf(HwStage stage);

// A special vertex-stage output carried by a component of an extra position export.
enum class Output : u8 {
    None = 0,
    PointSize = 1,
    EdgeFlag = 2,
    KillFlag = 3,
    GsCutFlag = 4,
    RenderTargetIndex = 5,
    ViewportIndex = 6,
    CullDist0 = 7,
    CullDist1 = 8,
    CullDist2 = 9,
    CullDist3 = 10,
    CullDist4 = 11,
    CullDist5 = 12,
    CullDist6 = 13,
    CullDist7 = 14,
    ClipDist0 = 15,
    ClipDist1 = 16,
    ClipDist2 = 17,
    ClipDist3 = 18,
    ClipDist4 = 19,
    ClipDist5 = 20,
    ClipDist6 = 21,
    ClipDist7 = 22,
};
inline constexpr u8 MaxOutputValue = 22;

// One row per extra position export, one entry per component.
using OutputMap = std::array<Output, 4>;
inline constexpr u32 MaxPosExports = 3;
using OutputMaps = std::array<OutputMap, MaxPosExports>;

// The guest's tessellation constants as they lie in guest memory (36 bytes).
struct TessellationDataConstantBuffer {
    u32 ls_stride;
    u32 hs_cp_stride;
    u32 num_patches;
    u32 hs_output_base;
    u32 patch_const_size;
    u32 patch_const_base;
    u32 patch_output_size;
    f32 off_chip_tessellation_factor_threshold;
    u32 first_edge_tess_factor_index;
};
static_assert(sizeof(TessellationDataConstantBuffer) == 36);

struct SwVertexRuntimeInfo {
    u32 step_rate_0;
    u32 step_rate_1;
    u16 vertex_sgpr_offset;
    u16 instance_sgpr_offset;
    bool tess_emulated_primitive;

    friend bool operator==(const SwVertexRuntimeInfo&, const SwVertexRuntimeInfo&) = default;
};

struct SwTessControlRuntimeInfo {
    u32 hs_output_cp_stride;
    u32 num_input_control_points;
    u32 num_threads;
    AmdGpu::TessellationType tess_type;
    bool offchip_lds_enable;
    u32 ls_stride;
    u32 hs_output_base;

    // The hull stage only passes its input control points through.
    [[nodiscard]] bool IsPassthrough() const {
        return hs_output_base == 0 && ls_stride == hs_output_cp_stride &&
               (num_threads == 1 || num_threads == num_input_control_points);
    }
    [[nodiscard]] u32 NumOutputControlPoints() const {
        return IsPassthrough() ? num_input_control_points : num_threads;
    }

    friend bool operator==(const SwTessControlRuntimeInfo&,
                           const SwTessControlRuntimeInfo&) = default;
};

struct SwTessEvalRuntimeInfo {
    u32 hs_output_cp_stride;
    AmdGpu::TessellationType tess_type;
    AmdGpu::TessellationTopology tess_topology;
    AmdGpu::TessellationPartitioning tess_partitioning;

    friend bool operator==(const SwTessEvalRuntimeInfo&, const SwTessEvalRuntimeInfo&) = default;
};

struct HwLocalRuntimeInfo {
    u32 ls_stride;

    friend bool operator==(const HwLocalRuntimeInfo&, const HwLocalRuntimeInfo&) = default;
};

struct HwExportRuntimeInfo {
    u32 vertex_data_size;

    friend bool operator==(const HwExportRuntimeInfo&, const HwExportRuntimeInfo&) = default;
};

// One output primitive type per output stream.
using GsOutputPrimTypes = std::array<AmdGpu::GsOutputPrimitiveType, 4>;

struct HwGeometryRuntimeInfo {
    u32 num_outputs;
    OutputMaps outputs;
    u32 num_invocations;
    u32 output_vertices;
    u32 in_vertex_data_size;
    u32 out_vertex_data_size;
    AmdGpu::PrimitiveType in_primitive;
    GsOutputPrimTypes out_primitive;
    AmdGpu::GsScenario mode;
    std::span<const u32> vs_copy; // the guest copy shader's code
    u64 vs_copy_hash;

    // The data sizes, the scenario and the copy shader's words are not compared: the hash
    // stands for the copy shader.
    friend bool operator==(const HwGeometryRuntimeInfo& a, const HwGeometryRuntimeInfo& b) {
        return a.num_outputs == b.num_outputs && a.outputs == b.outputs &&
               a.num_invocations == b.num_invocations && a.output_vertices == b.output_vertices &&
               a.in_primitive == b.in_primitive && a.out_primitive == b.out_primitive &&
               a.vs_copy_hash == b.vs_copy_hash;
    }
};

struct HwVertexRuntimeInfo {
    u32 num_outputs;
    OutputMaps outputs;
    bool emulate_depth_negative_one_to_one;
    bool clip_disable;
    u32 user_clip_plane_mask; // one bit per enabled user clip plane
    bool motion_vectors;      // never set

    friend bool operator==(const HwVertexRuntimeInfo&, const HwVertexRuntimeInfo&) = default;
};

struct HwFragmentRuntimeInfo {
    struct PsInput {
        u8 param_index;
        bool is_default;
        bool is_flat;
        u8 default_value;

        friend bool operator==(const PsInput&, const PsInput&) = default;
    };
    struct PsColorBuffer {
        AmdGpu::DataFormat data_format : 6;
        AmdGpu::NumberFormat num_format : 4;
        AmdGpu::NumberConversion num_conversion : 3;
        AmdGpu::ShaderExportFormat export_format : 4;
        u32 blend_self_scale : 1;
        u32 : 14; // the word ends here: the swizzle is stored at byte 4
        AmdGpu::CompMapping swizzle;

        friend bool operator==(const PsColorBuffer& a, const PsColorBuffer& b) {
            return a.data_format == b.data_format && a.num_format == b.num_format &&
                   a.num_conversion == b.num_conversion && a.export_format == b.export_format &&
                   a.blend_self_scale == b.blend_self_scale && a.swizzle == b.swizzle;
        }
    };
    static constexpr u32 MaxInputs = 32;
    static constexpr u32 NumColorBuffers = 8;

    AmdGpu::PsInput en_flags;
    AmdGpu::PsInput addr_flags;
    u32 num_inputs;
    std::array<PsInput, MaxInputs> inputs;
    std::array<PsColorBuffer, NumColorBuffers> color_buffers;
    AmdGpu::ShaderExportFormat z_export_format;
    u8 num_samples;
    u8 mrtz_mask;
    bool front_face_all_bits;
    bool dual_source_blending;
    bool clip_distance_emulation;
    bool motion_vectors; // never set

    // Inputs beyond num_inputs are not compared; the enable sets by their 16 flag bits.
    friend bool operator==(const HwFragmentRuntimeInfo& a, const HwFragmentRuntimeInfo& b);
};

struct HwComputeRuntimeInfo {
    u32 shared_memory_size;
    std::array<u32, 3> workgroup_size;
    std::array<bool, 3> tgid_enable;

    // The shared memory size is not compared.
    friend bool operator==(const HwComputeRuntimeInfo& a, const HwComputeRuntimeInfo& b) {
        return a.workgroup_size == b.workgroup_size && a.tgid_enable == b.tgid_enable;
    }
};

// The guest program's floating-point modes and register set-up.
struct Properties {
    AmdGpu::FpDenormMode fp_denorm_mode32;
    AmdGpu::FpDenormMode fp_denorm_mode16_64;
    AmdGpu::FpRoundMode fp_round_mode32;
    AmdGpu::FpRoundMode fp_round_mode16_64;
    u32 num_user_data;
    u32 num_input_vgprs;
    u32 num_allocated_vgprs;

    friend bool operator==(const Properties&, const Properties&) = default;
};

// Only the union members of the active stages are meaningful.
struct RuntimeInfo {
    SwStage sw_stage;
    HwStage hw_stage;
    Properties props;
    union {
        SwVertexRuntimeInfo vs{};
        SwTessControlRuntimeInfo tcs;
        SwTessEvalRuntimeInfo tes;
    } sw;
    union HwInfo {
        HwInfo() noexcept : ls{} {}

        HwLocalRuntimeInfo ls;
        HwExportRuntimeInfo es;
        HwGeometryRuntimeInfo gs;
        HwVertexRuntimeInfo vs;
        HwFragmentRuntimeInfo fs;
        HwComputeRuntimeInfo cs;
    } hw;

    // Zeroes the record and sets the two stages.
    RuntimeInfo() noexcept;
    RuntimeInfo(SwStage sw_stage_, HwStage hw_stage_) noexcept;

    void Initialize(SwStage sw_stage_, HwStage hw_stage_) noexcept;

    // The active software stage's member (nothing for stages without one).
    [[nodiscard]] bool HasSameSwInfo(const RuntimeInfo& other) const noexcept;
    // The active hardware stage's member (nothing for the hull stage).
    [[nodiscard]] bool HasSameHwInfo(const RuntimeInfo& other) const noexcept;

    // Completes the tessellation stages' software part from the guest's constants.
    void InitFromTessConstants(const TessellationDataConstantBuffer& constants) noexcept;

    friend bool operator==(const RuntimeInfo& a, const RuntimeInfo& b) noexcept {
        return a.sw_stage == b.sw_stage && a.hw_stage == b.hw_stage && a.props == b.props &&
               a.HasSameSwInfo(b) && a.HasSameHwInfo(b);
    }
};

// Stored raw inside the pipeline cache's stage variants.
static_assert(sizeof(RuntimeInfo) == 280);
static_assert(std::is_trivially_copyable_v<RuntimeInfo>);
static_assert(sizeof(HwFragmentRuntimeInfo::PsColorBuffer) == 8);
static_assert(offsetof(HwFragmentRuntimeInfo::PsColorBuffer, swizzle) == 4);

} // namespace Shader

template <>
struct fmt::formatter<Shader::HwStage> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::HwStage stage, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::NameOf(stage), ctx);
    }
};
