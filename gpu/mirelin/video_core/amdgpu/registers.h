// Bit layouts of the guest GPU registers that the system names, and the enumerations carried
// in them. The register file (regs.h) places them at their register indices; the rasterizer,
// the pipeline cache and the draw preparation interpret them.
#pragma once

#include <array>

#include "common/types.h"
#include "video_core/amdgpu/bit_field.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/tiling.h"

namespace AmdGpu {

// Process-wide switch of the guest GPU model: when set, guest multisampling is turned off. The
// Vulkan instance clears it during start-up.
inline bool no_msaa = false;

// ---- Enumerations of fixed-function state ---------------------------------------------------

enum class StencilFunc : u32 {
    Keep = 0,
    Zero = 1,
    Ones = 2,
    ReplaceTest = 3,
    ReplaceOp = 4,
    AddClamp = 5,
    SubClamp = 6,
    Invert = 7,
    AddWrap = 8,
    SubWrap = 9,
    And = 10,
    Or = 11,
    Xor = 12,
    Nand = 13,
    Nor = 14,
    Xnor = 15,
};

// The values form a bit set: 1 passes on less, 2 on equal, 4 on greater. LessEqual is 1 | 2 = 3
// and NotEqual is 1 | 4 = 5. The numbering also agrees with VkCompareOp.
enum class CompareFunc : u32 {
    Never = 0,
    Less = 1,
    Equal = 2,
    LessEqual = 3,
    Greater = 4,
    NotEqual = 5,
    GreaterEqual = 6,
    Always = 7,
};

// The numbering has gaps (7, 8 and 14 to 16), so a raw register value may match no enumerator and
// a switch over this type needs a default.
enum class PrimitiveType : u32 {
    None = 0,
    PointList = 1,
    LineList = 2,
    LineStrip = 3,
    TriangleList = 4,
    TriangleFan = 5,
    TriangleStrip = 6,
    PatchPrimitive = 9,
    AdjLineList = 10,
    AdjLineStrip = 11,
    AdjTriangleList = 12,
    AdjTriangleStrip = 13,
    RectList = 17,
    LineLoop = 18,
    QuadList = 19,
    QuadStrip = 20,
    Polygon = 21,
};

enum class PolygonMode : u32 {
    Point = 0,
    Line = 1,
    Fill = 2,
};

// Bit 0 culls front faces and bit 1 back faces. PolygonControl::CullingMode builds the value from
// two register bits and relies on this numbering.
enum class CullMode : u32 {
    None = 0,
    Front = 1,
    Back = 2,
    FrontAndBack = 3,
};

enum class FrontFace : u32 {
    CounterClockwise = 0,
    Clockwise = 1,
};

enum class ClipSpace : u32 {
    MinusWToW = 0,
    ZeroToW = 1,
};

enum class ShaderExportFormat : u32 {
    Zero = 0,
    R_32 = 1,
    GR_32 = 2,
    AR_32 = 3,
    ABGR_FP16 = 4,
    ABGR_UNORM16 = 5,
    ABGR_SNORM16 = 6,
    ABGR_UINT16 = 7,
    ABGR_SINT16 = 8,
    ABGR_32 = 9,
};

// Numbered apart from PrimitiveType: TriangleStrip is 2 here and 6 there, so a cast between the
// two picks the wrong primitive.
enum class GsOutputPrimitiveType : u32 {
    PointList = 0,
    LineStrip = 1,
    TriangleStrip = 2,
};

enum class GsScenario : u32 {
    Off = 0,
    ScenarioA = 1,
    ScenarioB = 2,
    ScenarioG = 3,
    ScenarioC = 4,
};

enum class TessellationType : u32 {
    Isoline = 0,
    Triangle = 1,
    Quad = 2,
};

enum class TessellationPartitioning : u32 {
    Integer = 0,
    Pow2 = 1,
    FracOdd = 2,
    FracEven = 3,
};

enum class TessellationTopology : u32 {
    Point = 0,
    Line = 1,
    TriangleCw = 2,
    TriangleCcw = 3,
};

enum class FpRoundMode : u32 {
    NearestEven = 0,
    PlusInf = 1,
    MinInf = 2,
    ToZero = 3,
};

// Bit 0 keeps denormal inputs and bit 1 keeps denormal outputs; a clear bit flushes them.
// InOutAllow is therefore 1 | 2 = 3.
enum class FpDenormMode : u32 {
    InOutFlush = 0,
    InAllowOutFlush = 1,
    InFlushOutAllow = 2,
    InOutAllow = 3,
};

// Not ordered by size: Index8 comes last with the value 2. Shifting a size by the value works for
// 16 and 32 bits but not for 8, so the size has to be chosen case by case.
enum class IndexType : u32 {
    Index16 = 0,
    Index32 = 1,
    Index8 = 2,
};

// ---- Shader programs ------------------------------------------------------------------------

// The 20 registers of a graphics shader stage.
struct ShaderProgram {
    // Two registers read as one 64-bit value. The first supplies bits 0 to 31 and the low byte of
    // the second supplies bits 32 to 39; the field leaves out the upper 24 bits.
    union {
        u64 address_raw;
        BitField<0, 40, u64, u64> address;
    };
    // Also a register pair: positions from 32 up lie in the second register, so scratch_en is that
    // register's bit 0 and num_user_regs its bits 1 to 5.
    union Settings {
        u64 raw;
        BitField<0, 6, u32, u64> num_vgprs;
        BitField<6, 4, u32, u64> num_sgprs;
        BitField<10, 2, u32, u64> priority;
        BitField<12, 2, FpRoundMode, u64> fp_round_mode32;
        BitField<14, 2, FpRoundMode, u64> fp_round_mode64;
        BitField<16, 2, FpDenormMode, u64> fp_denorm_mode32;
        BitField<18, 2, FpDenormMode, u64> fp_denorm_mode64;
        BitField<24, 2, u32, u64> vgpr_comp_cnt;
        BitField<32, 1, bool, u64> scratch_en;
        // Five bits can code up to 31, more than the 16 entries of user_data, so this count alone
        // does not bound an index into that array.
        BitField<33, 5, u32, u64> num_user_regs;
        BitField<39, 1, bool, u64> oc_lds_en;
    } settings;
    // Begins at register 4 of the block. ChangesPipelineShRegisters treats a write that stays
    // inside this array as leaving the pipeline unchanged, so moving or resizing it changes that
    // decision too.
    std::array<u32, 16> user_data;
};

// The 80 compute registers (SH indices 0x2E00 to 0x2E4F); also the dispatch state of every
// command-processor queue.
struct ComputeProgram {
    // The bound that WriteRegisters applies to writes into a dispatch state. It must agree with
    // the size of the struct, which regs.cpp asserts to be 320 bytes, 80 registers of 4.
    static constexpr u32 NumRegs = 80;

    // Two counts share one register, full in the low half and partial in the high half.
    struct ThreadCount {
        u16 full;
        u16 partial;
    };

    u32 dispatch_initiator;
    u32 dim_x;
    u32 dim_y;
    u32 dim_z;
    u32 start_x;
    u32 start_y;
    u32 start_z;
    ThreadCount num_thread_x;
    ThreadCount num_thread_y;
    ThreadCount num_thread_z;
    // Fills register 10 so that max_wave_id lands on register 11 of the block.
    u32 pad0;
    union {
        u32 max_wave_id_raw;
        BitField<0, 12> max_wave_id;
    };
    union {
        u64 address_raw;
        BitField<0, 40, u64, u64> address;
    };
    // Registers 14 to 17. They put settings at register 18, byte 72, which is a multiple of 8, so
    // the 64-bit union needs no padding in front of it.
    std::array<u32, 4> reserved0;
    union Settings {
        u64 raw;
        BitField<0, 6, u32, u64> num_vgprs;
        BitField<6, 4, u32, u64> num_sgprs;
        BitField<12, 2, FpRoundMode, u64> fp_round_mode32;
        BitField<14, 2, FpRoundMode, u64> fp_round_mode64;
        BitField<16, 2, FpDenormMode, u64> fp_denorm_mode32;
        BitField<18, 2, FpDenormMode, u64> fp_denorm_mode64;
        BitField<32, 1, bool, u64> scratch_en;
        BitField<33, 5, u32, u64> num_user_regs;
        BitField<39, 3, u32, u64> tgid_enable;
        BitField<47, 9, u32, u64> lds_dwords;
    } settings;
    u32 reserved1;
    u32 resource_limits;
    // Registers 22 to 63, which leave user_data at register 64, index 0x2E40 of the register file.
    std::array<u32, 42> reserved2;
    std::array<u32, 16> user_data;
};

// ---- Depth and stencil ----------------------------------------------------------------------

struct DepthRenderControl {
    // As in the other register types here, raw and the bit fields share one word, so copying
    // packet data over the register file is all the decoding there is. The first BitField argument
    // is the lowest bit and the second the width: copy_sample covers bits 8 to 11.
    union {
        u32 raw;
        BitField<0, 1> depth_clear_enable;
        BitField<1, 1> stencil_clear_enable;
        BitField<2, 1> depth_copy;
        BitField<3, 1> stencil_copy;
        BitField<4, 1> resummarize_enable;
        BitField<5, 1> stencil_compress_disable;
        BitField<6, 1> depth_compress_disable;
        BitField<7, 1> copy_centroid;
        BitField<8, 4> copy_sample;
    };
};

struct DepthView {
    union {
        u32 raw;
        BitField<0, 11> slice_start;
        BitField<13, 11> slice_max;
        BitField<24, 1> z_read_only;
        BitField<25, 1> stencil_read_only;
    };

    // slice_max is the index of the last slice, so a cleared register means one slice. slice_start
    // is not subtracted: a view from slice 2 to slice 5 gives 6, the slices the surface needs to
    // reach the last one, not the 4 in the view.
    [[nodiscard]] u32 NumSlices() const { return slice_max.Value() + 1; }
};

struct DepthRenderOverride {
    union {
        u32 raw;
        BitField<0, 2> force_hiz_enable;
        BitField<2, 2> force_his_enable0;
        BitField<4, 2> force_his_enable1;
        BitField<6, 1> force_shader_z_order;
        BitField<7, 1> fast_z_disable;
        BitField<8, 1> fast_stencil_disable;
        BitField<9, 1> noop_cull_disable;
        BitField<10, 1> force_color_kill;
        BitField<11, 1> force_z_read;
        BitField<12, 1> force_stencil_read;
        BitField<13, 2> force_full_z_range;
        BitField<15, 1> force_qc_smask_conflict;
        BitField<16, 1> disable_viewport_clamp;
        BitField<17, 1> ignore_sc_zrange;
        BitField<18, 1> disable_fully_covered;
        BitField<19, 2> force_z_limit_summ;
        BitField<21, 5> max_tiles_in_dtt;
        BitField<26, 1> disable_tile_rate_tiles;
        BitField<27, 1> force_z_dirty;
        BitField<28, 1> force_stencil_dirty;
        BitField<29, 1> force_z_valid;
        BitField<30, 1> force_stencil_valid;
        BitField<31, 1> preserve_compression;
    };
};

// An address register in units of 256 bytes.
struct Address {
    // Widen to 64 bits before multiplying by 256: the value 0x01000000 stands for 0x100000000,
    // which no longer fits in 32 bits.
    u32 address;
};

// Eight consecutive registers from 0xA010. Depth and stencil have formats and base addresses of
// their own, and reads and writes have separate bases, while the size registers at the end are
// shared.
struct DepthBuffer {
    // The raw value 2 has no enumerator here.
    enum class ZFormat : u32 {
        Invalid = 0,
        Z16 = 1,
        Z32Float = 3,
    };
    enum class StencilFormat : u32 {
        Invalid = 0,
        Stencil8 = 1,
    };

    union {
        u32 raw;
        BitField<0, 2, ZFormat> format;
        BitField<2, 2> num_samples; // log2
        BitField<13, 3> tile_split;
        BitField<20, 3> tile_mode_index;
        BitField<27, 1> allow_expclear;
        BitField<28, 1> read_size;
        BitField<29, 1> tile_surface_enable;
        BitField<31, 1> zrange_precision;
    } z_info;
    union {
        u32 raw;
        BitField<0, 1, StencilFormat> format;
        BitField<13, 3> tile_split;
        BitField<20, 3> tile_mode_index;
        BitField<27, 1> allow_expclear;
        BitField<29, 1> tile_stencil_disable;
    } stencil_info;
    u32 z_read_base;
    u32 stencil_read_base;
    u32 z_write_base;
    u32 stencil_write_base;
    union {
        u32 raw;
        BitField<0, 11> pitch_tile_max;
        BitField<11, 11> height_tile_max;
    } depth_size;
    union {
        u32 raw;
        // Number of 64-pixel tiles in a slice, minus one; GetDepthSliceSize adds the one back.
        BitField<0, 22> tile_max;
    } depth_slice;

    // A base of zero counts as no target even when a format is set, so the cleared register file
    // reports no depth. The write base is not consulted.
    [[nodiscard]] bool DepthValid() const {
        return z_info.format.Value() != ZFormat::Invalid && z_read_base != 0;
    }
    // Independent of DepthValid: a target can have stencil without depth, or depth without
    // stencil.
    [[nodiscard]] bool StencilValid() const {
        return stencil_info.format.Value() != StencilFormat::Invalid && stencil_read_base != 0;
    }
    // The field is a logarithm: 0 gives 1 sample and 3, its largest value, gives 8.
    [[nodiscard]] u32 NumSamples() const { return 1u << z_info.num_samples.Value(); }
    // Bytes of one depth slice; the depth format must be valid.
    [[nodiscard]] u32 GetDepthSliceSize() const;
};

struct DepthControl {
    union {
        u32 raw;
        BitField<0, 1> stencil_enable;
        BitField<1, 1> depth_enable;
        BitField<2, 1> depth_write_enable;
        BitField<3, 1> depth_bounds_enable;
        // Three bits hold exactly the eight CompareFunc values, so this cast has no invalid case.
        // The reset value 0 reads as Never, with depth_enable off.
        BitField<4, 3, CompareFunc> depth_func;
        BitField<7, 1> backface_enable;
        BitField<8, 3, CompareFunc> stencil_ref_func;
        BitField<20, 3, CompareFunc> stencil_bf_func;
        BitField<30, 1> enable_color_writes_on_depth_fail;
        BitField<31, 1> disable_color_writes_on_depth_pass;
    };
};

// Front-face operations take bits 0 to 11 and back-face ones bits 12 to 23, each in the order
// fail, depth pass, depth fail. Four bits match the sixteen StencilFunc values; raw 0x080 sets
// stencil_zpass_front to 8, AddWrap.
struct StencilControl {
    union {
        u32 raw;
        BitField<0, 4, StencilFunc> stencil_fail_front;
        BitField<4, 4, StencilFunc> stencil_zpass_front;
        BitField<8, 4, StencilFunc> stencil_zfail_front;
        BitField<12, 4, StencilFunc> stencil_fail_back;
        BitField<16, 4, StencilFunc> stencil_zpass_back;
        BitField<20, 4, StencilFunc> stencil_zfail_back;
    };
};

// One byte per value: 0x01FFFF80 means test value 0x80, both masks 0xFF and operation value 1.
struct StencilRefMask {
    union {
        u32 raw;
        BitField<0, 8> stencil_test_val;
        BitField<8, 8> stencil_mask;
        BitField<16, 8> stencil_write_mask;
        BitField<24, 8> stencil_op_val;
    };
};

struct DepthShaderControl {
    union {
        u32 raw;
        BitField<0, 1> z_export_enable;
        BitField<1, 1> stencil_test_val_export_enable;
        BitField<2, 1> stencil_op_val_export_enable;
        BitField<4, 2> z_order;
        BitField<6, 1> kill_enable;
        BitField<7, 1> coverage_to_mask_enable;
        BitField<8, 1> mask_export_enable;
        BitField<9, 1> exec_on_hier_fail;
        BitField<10, 1> exec_on_noop;
        BitField<11, 1> alpha_to_mask_disable;
        BitField<12, 1> depth_before_shader;
        BitField<13, 2> conservative_z_export;
    };
};

// ---- Scissors, viewports and clipping -------------------------------------------------------

// Screen scissor: signed 16-bit corners.
struct Scissor {
    // The fields are signed, so 0xFFFF reads as -1 rather than 65535.
    union {
        u32 top_left_raw;
        BitField<0, 16, s16> top_left_x;
        BitField<16, 16, s16> top_left_y;
    };
    // SetDefaults stores 0x40004000 here, a corner at 16384 by 16384, while the top left stays at
    // zero.
    union {
        u32 bottom_right_raw;
        BitField<0, 16, s16> bottom_right_x;
        BitField<16, 16, s16> bottom_right_y;
    };
};

// Window, generic and viewport scissors: 15-bit corners.
struct ViewportScissor {
    // Corners are unsigned, 0 to 32767, and bit 15 belongs to neither coordinate. The reset value
    // 0x80000000 is corner (0, 0) with window_offset_disable set.
    union {
        u32 top_left_raw;
        BitField<0, 15> top_left_x;
        BitField<16, 15> top_left_y;
        BitField<31, 1> window_offset_disable;
    };
    union {
        u32 bottom_right_raw;
        BitField<0, 15> bottom_right_x;
        BitField<16, 15> bottom_right_y;
    };
};

struct WindowOffset {
    union {
        u32 raw;
        BitField<0, 16, s16> window_x_offset;
        BitField<16, 16, s16> window_y_offset;
    };
};

// The reset range is 0.0 to 1.0, written for sixteen viewports by SetDefaults.
struct ViewportDepth {
    float zmin;
    float zmax;
};

// Scale and offset alternate per axis, and a coordinate becomes value * scale + offset: xscale 960
// with xoffset 960 maps -1 to 0 and 1 to 1920. At six registers each, sixteen of these fill the
// space from 0xA10F up to clip_user_data at 0xA16F.
struct ViewportBounds {
    float xscale;
    float xoffset;
    float yscale;
    float yoffset;
    float zscale;
    float zoffset;
};

struct ClipUserData {
    float x;
    float y;
    float z;
    float w;
};

// Each scale and offset has its own enable bit, and the reset leaves them clear. A reader of
// ViewportBounds has to consult these bits before applying its values.
struct ViewportControl {
    union {
        u32 raw;
        BitField<0, 1> xscale_enable;
        BitField<1, 1> xoffset_enable;
        BitField<2, 1> yscale_enable;
        BitField<3, 1> yoffset_enable;
        BitField<4, 1> zscale_enable;
        BitField<5, 1> zoffset_enable;
        BitField<8, 1> xy_transformed;
        BitField<9, 1> z_transformed;
        BitField<10, 1> w_transformed;
    };
};

// SetDefaults stores 0x00090000, bits 16 and 19: clip_disable is set and clip_space is ZeroToW.
struct ClipperControl {
    union {
        u32 raw;
        BitField<0, 6> user_clip_plane_enable;
        BitField<13, 1> user_clip_plane_negate_y;
        BitField<14, 2> user_clip_plane_mode;
        BitField<16, 1> clip_disable;
        BitField<17, 1> user_clip_plane_cull_only;
        BitField<18, 1> boundary_edge_flag_enable;
        BitField<19, 1, ClipSpace> clip_space;
        BitField<20, 1> dis_clip_err_detect;
        BitField<21, 1> vtx_kill_or;
        BitField<22, 1> dx_rasterization_kill;
        BitField<24, 1> dx_linear_attr_clip_enable;
        BitField<25, 1> vte_vport_provoke_disable;
        BitField<26, 1> zclip_near_disable;
        BitField<27, 1> zclip_far_disable;
    };
};

// SetDefaults stores 4, which is bit 2 alone: nothing is culled and the front face is Clockwise.
struct PolygonControl {
    union {
        u32 raw;
        BitField<0, 1> cull_front;
        BitField<1, 1> cull_back;
        BitField<2, 1, FrontFace> front_face;
        BitField<3, 2> enable_polygon_mode;
        // The three-bit fields can hold values above Fill (2) that have no enumerator.
        BitField<5, 3, PolygonMode> polygon_mode_front;
        BitField<8, 3, PolygonMode> polygon_mode_back;
        BitField<11, 1> enable_polygon_offset_front;
        BitField<12, 1> enable_polygon_offset_back;
        BitField<13, 1> enable_polygon_offset_para;
        BitField<16, 1> enable_window_offset;
        BitField<19, 1> provoking_vtx_last;
        BitField<20, 1> persp_corr_dis;
        BitField<21, 1> multi_prim_ib_ena;
    };

    // cull_back alone gives 0 | (1 << 1) = 2, Back; both bits give 3, FrontAndBack.
    [[nodiscard]] CullMode CullingMode() const {
        return static_cast<CullMode>(cull_front.Value() | (cull_back.Value() << 1));
    }
};

struct PolygonOffset {
    float depth_bias; // clamp
    float front_scale;
    float front_offset;
    float back_scale;
    float back_offset;
};

struct LineControl {
    union {
        u32 raw;
        // A one-pixel line is stored as 8.
        BitField<0, 16> width_fixed_point; // eighths of a pixel
    };
};

struct ModeControl {
    union {
        u32 raw;
        BitField<0, 1> msaa_enable;
        BitField<1, 1> vport_scissor_enable;
        BitField<2, 1> line_stipple_enable;
    };
};

struct AaConfig {
    union {
        u32 raw;
        // The value 2 means four samples.
        BitField<0, 3> msaa_num_samples; // log2
        BitField<4, 1> aa_mask_centroid_dtmn;
        BitField<13, 4> max_sample_dist;
        BitField<20, 3> msaa_exposed_samples;
        BitField<24, 2> detail_to_exposed_mode;
    };
};

// ---- Colour targets and blending ------------------------------------------------------------

// Four bits (R, G, B, A from the low bit) per render target, target i at bits 4i to 4i + 3.
struct ColorBufferMask {
    u32 raw;

    // The target must be 0 to 7; a shift by 32 or more is undefined. Raw 0x7F gives 0xF for target
    // 0 and 0x7 for target 1, which is red, green and blue without alpha.
    [[nodiscard]] u32 GetMask(u32 target) const { return (raw >> (target * 4)) & 0xF; }
};

struct BlendConstants {
    float red;
    float green;
    float blue;
    float alpha;
};

struct BlendControl {
    // The codes 11 and 12 have no enumerator, and the five-bit fields can hold values up to 31, so
    // a conversion must handle unknown factors. The Src1 factors take the second colour output of
    // the fragment shader (dual-source blending).
    enum class BlendFactor : u32 {
        Zero = 0,
        One = 1,
        SrcColor = 2,
        OneMinusSrcColor = 3,
        SrcAlpha = 4,
        OneMinusSrcAlpha = 5,
        DstAlpha = 6,
        OneMinusDstAlpha = 7,
        DstColor = 8,
        OneMinusDstColor = 9,
        SrcAlphaSaturate = 10,
        ConstantColor = 13,
        OneMinusConstantColor = 14,
        Src1Color = 15,
        InvSrc1Color = 16,
        Src1Alpha = 17,
        InvSrc1Alpha = 18,
        ConstantAlpha = 19,
        OneMinusConstantAlpha = 20,
    };
    // Differs from VkBlendOp, where reverse subtract is 2 and minimum is 3, so this needs a
    // mapping and not a cast.
    enum class BlendFunc : u32 {
        Add = 0,
        Subtract = 1,
        Min = 2,
        Max = 3,
        ReverseSubtract = 4,
    };

    union {
        u32 raw;
        BitField<0, 5, BlendFactor> color_src_factor;
        BitField<5, 3, BlendFunc> color_func;
        BitField<8, 5, BlendFactor> color_dst_factor;
        BitField<16, 5, BlendFactor> alpha_src_factor;
        BitField<21, 3, BlendFunc> alpha_func;
        BitField<24, 5, BlendFactor> alpha_dst_factor;
        // When clear, the colour factors and function serve alpha as well, and the alpha fields
        // have no effect.
        BitField<29, 1> separate_alpha_blend;
        BitField<30, 1> enable;
        BitField<31, 1> disable_rop3;
    };
};

struct ColorControl {
    enum class OperationMode : u32 {
        Disable = 0,
        Normal = 1,
        EliminateFastClear = 2,
        Resolve = 3,
        Decompress = 4,
        FmaskDecompress = 5,
        DccDecompress = 6,
    };
    // Raster operations as 8-bit ROP3 codes.
    enum class LogicOp : u32 {
        // A code is the operation's truth table, found by applying it to source 0xCC, destination
        // 0xAA and brush 0xF0. And is 0xCC & 0xAA = 0x88 and Xor is 0x66. Codes that ignore the
        // brush repeat the same hex digit; BrushXor, 0xF0 ^ 0xAA = 0x5A, is the one listed here
        // that does not.
        Clear = 0x00,
        Nor = 0x11,
        AndInverted = 0x22,
        CopyInverted = 0x33,
        AndReverse = 0x44,
        Invert = 0x55,
        BrushXor = 0x5A,
        Xor = 0x66,
        Nand = 0x77,
        And = 0x88,
        Equiv = 0x99,
        Noop = 0xAA,
        OrInverted = 0xBB,
        Copy = 0xCC,
        OrReverse = 0xDD,
        Or = 0xEE,
        Set = 0xFF,
    };

    union {
        u32 raw;
        BitField<3, 1> degamma_enable;
        // After a reset this register is zero, so mode reads as Disable and rop3 as Clear until a
        // packet writes it.
        BitField<4, 3, OperationMode> mode;
        BitField<16, 8, LogicOp> rop3;
    };
};

// One colour target's 15 registers.
struct ColorBuffer {
    enum class EndianSwap : u32 {
        None = 0,
        Swap8In16 = 1,
        Swap8In32 = 2,
        Swap8In64 = 3,
    };
    // The values are row numbers of the component table that Swizzle uses, so the order of the two
    // must stay the same.
    enum class SwapMode : u32 {
        Standard = 0,
        Alternate = 1,
        StandardReverse = 2,
        AlternateReverse = 3,
    };

    u32 base_address; // 256-byte units
    union {
        u32 raw;
        BitField<0, 11> tile_max;
        BitField<20, 11> fmask_tile_max;
    } pitch;
    union {
        u32 raw;
        BitField<0, 22> tile_max;
    } slice;
    // slice_start serves two purposes: it is the first slice of the view and, for a linear-general
    // target, the low byte of the address.
    union {
        u32 raw;
        BitField<0, 11> slice_start;
        BitField<13, 11> slice_max;
    } view;
    union {
        u32 raw;
        BitField<0, 2, EndianSwap> endian;
        BitField<2, 5, DataFormat> format;
        BitField<7, 1> linear_general;
        BitField<8, 3> number_type;
        BitField<11, 2, SwapMode> comp_swap;
        BitField<13, 1> fast_clear;
        BitField<14, 1> compression;
        BitField<15, 1> blend_clamp;
        BitField<16, 1> blend_bypass;
        BitField<17, 1> simple_float;
        BitField<18, 1> round_mode;
        BitField<19, 1> cmask_is_linear;
        BitField<20, 3> blend_opt_dont_rd_dst;
        BitField<23, 3> blend_opt_discard_pixel;
        BitField<27, 1> alt_tile_mode; // enhanced-model layout
    } info;
    union {
        u32 raw;
        BitField<0, 5, TileMode> tile_mode_index;
        BitField<5, 5> fmask_tile_mode_index;
        BitField<10, 2> fmask_bank_height;
        // Samples and stored fragments are counted apart, both as logarithms; NumSamples reads the
        // fragments.
        BitField<12, 3> num_samples_log2;
        BitField<15, 2> num_fragments_log2;
        BitField<17, 1> force_dst_alpha_1;
    } attrib;
    // Takes register 6 of the block so that the CMASK base stays at register 7.
    u32 reserved0;
    u32 cmask_base_address; // 256-byte units
    union {
        u32 raw;
        BitField<0, 14> tile_max;
    } cmask_slice;
    u32 fmask_base_address; // 256-byte units
    union {
        u32 raw;
        BitField<0, 22> tile_max;
    } fmask_slice;
    u32 clear_word0;
    u32 clear_word1;
    // Pads the block to 15 registers, the stride between neighbouring targets in the register
    // file. Without it, targets after the first would read shifted registers.
    std::array<u32, 2> reserved1;

    // Byte address; a linear-general target adds the low 8 bits of slice_start.
    [[nodiscard]] u64 Address() const {
        // The widening comes before the shift, so address bits above 31 survive.
        u64 address = u64{base_address} << 8;
        if (info.linear_general.Value() != 0) {
            // The shifted base has its low 8 bits clear, so the OR acts as an addition: base
            // 0x12345 with slice_start 0x80 gives 0x1234580.
            address |= view.slice_start.Value() & 0xFF;
        }
        return address;
    }
    // A zero base yields address 0; whether the target uses this surface is for the caller to
    // decide.
    [[nodiscard]] u64 CmaskAddress() const { return u64{cmask_base_address} << 8; }
    [[nodiscard]] u64 FmaskAddress() const { return u64{fmask_base_address} << 8; }
    // Counts fragments: num_samples_log2 of 3 with num_fragments_log2 of 1 gives 2, not 8.
    [[nodiscard]] u32 NumSamples() const { return 1u << attrib.num_fragments_log2.Value(); }

    // The register's number type as a number format; the type 6 stores sRGB.
    [[nodiscard]] NumberFormat GetFixedNumberFormat() const {
        const u32 type = info.number_type.Value();
        // Values other than 6 are cast unchanged, so they depend on NumberFormat using the
        // register's own numbering.
        return type == 6 ? NumberFormat::Srgb : static_cast<NumberFormat>(type);
    }

    // The order in which the target stores the colour components.
    [[nodiscard]] CompMapping Swizzle() const;
};

// One register per fragment input. The block runs from 0xA191 up to vs_output_config at 0xA1B1,
// which leaves room for 32.
struct PsInputControl {
    union {
        u32 raw;
        BitField<0, 5> input_offset;
        BitField<5, 1> use_default;
        BitField<8, 2> default_value;
        BitField<10, 1> flat_shade;
    };
};

struct VsOutputConfig {
    union {
        u32 raw;
        BitField<1, 5> export_count; // exports minus one
        BitField<6, 1> half_pack;
    };

    // The count is at least 1, so no exports cannot be expressed. The field starts at bit 1: raw
    // 0x6 holds 3 and means 4 exports.
    [[nodiscard]] u32 NumExports() const { return export_count.Value() + 1; }
};

// Fragment-input enables, one bit each.
struct PsInput {
    union {
        u32 raw;
        BitField<0, 1> persp_sample_ena;
        BitField<1, 1> persp_center_ena;
        BitField<2, 1> persp_centroid_ena;
        BitField<3, 1> persp_pull_model_ena;
        BitField<4, 1> linear_sample_ena;
        BitField<5, 1> linear_center_ena;
        BitField<6, 1> linear_centroid_ena;
        BitField<7, 1> line_stipple_tex_ena;
        BitField<8, 1> pos_x_float_ena;
        BitField<9, 1> pos_y_float_ena;
        BitField<10, 1> pos_z_float_ena;
        BitField<11, 1> pos_w_float_ena;
        BitField<12, 1> front_face_ena;
        BitField<13, 1> ancillary_ena;
        BitField<14, 1> sample_coverage_ena;
        BitField<15, 1> pos_fixed_pt_ena;
    };
};

struct BarycentricControl {
    union {
        u32 raw;
        BitField<0, 2> pos_float_location;
        BitField<4, 1> pos_float_ulc;
        BitField<8, 1> front_face_all_bits;
    };
};

// One hex digit per position export: raw 0x49 gives ABGR_32 for pos0 and ABGR_FP16 for pos1.
struct ShaderPosFormat {
    union {
        u32 raw;
        BitField<0, 4, ShaderExportFormat> pos0;
        BitField<4, 4, ShaderExportFormat> pos1;
        BitField<8, 4, ShaderExportFormat> pos2;
        BitField<12, 4, ShaderExportFormat> pos3;
    };
};

// Four bits per render target, target i at bits 4i to 4i + 3.
struct ColorExportFormat {
    u32 raw;

    // As with the colour masks, the target must be 0 to 7. Raw 0x94 gives ABGR_FP16 for target 0
    // and ABGR_32 for target 1; digits 10 to 15 cast to values without an enumerator.
    [[nodiscard]] ShaderExportFormat GetFormat(u32 target) const {
        return static_cast<ShaderExportFormat>((raw >> (target * 4)) & 0xF);
    }
};

struct VsOutputControl {
    union {
        u32 raw;
        // One bit per distance, as in the cull mask that follows.
        BitField<0, 8> clip_distance_enable;
        BitField<8, 8> cull_distance_enable;
        BitField<16, 1> use_vtx_point_size;
        BitField<17, 1> use_vtx_edge_flag;
        BitField<18, 1> use_vtx_render_target_idx;
        BitField<19, 1> use_vtx_viewport_idx;
        BitField<20, 1> use_vtx_kill_flag;
        BitField<21, 1> vs_out_misc_enable;
        BitField<22, 1> vs_out_ccdist0_enable;
        BitField<23, 1> vs_out_ccdist1_enable;
        BitField<24, 1> vs_out_misc_side_bus_ena;
        BitField<25, 1> use_vtx_gs_cut_flag;
        BitField<26, 1> use_vtx_line_width;
    };
};

// ---- Index and vertex fetch, geometry and tessellation --------------------------------------

struct IndexBufferBase {
    // The high register comes first, the reverse of the address pairs in the shader programs, so
    // the two words cannot be read as one 64-bit value.
    union {
        u32 base_addr_hi_raw;
        BitField<0, 8> base_addr_hi;
    };
    u32 base_addr_lo;

    // Only the low byte of the high register counts: high 0x12 with low 0x34567800 gives
    // 0x1234567800, a 40-bit address.
    [[nodiscard]] u64 Address() const {
        return u64{base_addr_lo} | (u64{base_addr_hi.Value()} << 32);
    }
};

struct IndexBufferType {
    union {
        u32 raw;
        BitField<0, 2, IndexType> index_type;
        BitField<2, 2> swap_mode;
    };
};

// The maximum precedes the minimum.
struct TessFactorClamp {
    float hs_max_tess;
    float hs_min_tess;
};

struct GsMode {
    union {
        u32 raw;
        BitField<0, 3, GsScenario> mode;
        BitField<4, 2> cut_mode;
        BitField<20, 2> onchip;
    };
};

struct GsOnchip {
    union {
        u32 raw;
        BitField<0, 11> es_verts_per_subgroup;
        BitField<11, 11> gs_prims_per_subgroup;
    };
};

struct RingOffset {
    union {
        u32 raw;
        BitField<0, 15> offset;
    };
};

struct GsOutPrimitiveType {
    union {
        u32 raw;
        BitField<0, 6, GsOutputPrimitiveType> outprim_type;
        BitField<8, 6, GsOutputPrimitiveType> outprim_type1;
        BitField<16, 6, GsOutputPrimitiveType> outprim_type2;
        // Starts at bit 22, right after stream 2's field, and not at bit 24 as the spacing of the
        // other fields suggests.
        BitField<22, 6, GsOutputPrimitiveType> outprim_type3;
        BitField<31, 1> unique_type_per_stream;
    };

    // The output primitive of stream 0 to 3: stream 0's for every stream unless each has its
    // own. Any other stream is an invariant failure.
    [[nodiscard]] GsOutputPrimitiveType GetPrimitiveType(u32 stream) const;
};

struct ShaderStageEnable {
    // Raw values of the stage combinations in use.
    enum class VgtStages : u32 {
        // Raw 0 has no enable bit set, yet IsStageEnabled still reports the vertex stage as
        // running.
        Vs = 0u,
        // 0x45 splits into ls_en 1, hs_en 1 and vs_en 1.
        LsHs = 0x45u,
        // 0xB0 splits into es_en 2, gs_en 1 and vs_en 2.
        EsGs = 0xB0u,
        // 0xAD splits into ls_en 1, hs_en 1, es_en 1, gs_en 1 and vs_en 2. es_en differs from the
        // EsGs case, so test it against zero and not against one value.
        LsHsEsGs = 0xADu,
    };

    union {
        u32 raw;
        BitField<0, 2> ls_en;
        BitField<2, 1> hs_en;
        BitField<3, 2> es_en;
        BitField<5, 1> gs_en;
        BitField<6, 2> vs_en;
        BitField<8, 1> dynamic_hs;
    };

    // Whether a hardware stage (0 pixel, 1 vertex, 2 geometry, 3 export, 4 hull, 5 local) runs.
    // Any other stage is an invariant failure.
    [[nodiscard]] bool IsStageEnabled(u32 stage) const;
};

// Raw 0xC310 means 16 patches with 3 input and 3 output control points.
struct LsHsConfig {
    union {
        u32 raw;
        BitField<0, 8> num_patches;
        BitField<8, 6> hs_input_control_points;
        BitField<14, 6> hs_output_control_points;
    };
};

struct TessellationConfig {
    union {
        u32 raw;
        BitField<0, 2, TessellationType> type;
        BitField<2, 3, TessellationPartitioning> partitioning;
        BitField<5, 3, TessellationTopology> topology;
    };
};

struct GsInstances {
    union {
        u32 raw;
        BitField<0, 1> enable;
        // Starts at bit 2, as bit 1 belongs to no field: raw 0x11 is enabled with a count of 4.
        BitField<2, 7> count;
    };
};

struct StreamOutConfig {
    union {
        u32 raw;
        BitField<0, 1> streamout_0_en;
        BitField<1, 1> streamout_1_en;
        BitField<2, 1> streamout_2_en;
        BitField<3, 1> streamout_3_en;
        BitField<4, 3> rast_stream;
        BitField<8, 4> rast_stream_mask;
        // Selects between the two fields above: the mask when set, the single stream number when
        // clear.
        BitField<31, 1> use_rast_stream_mask;
    };
};

// Buffer b of stream s is bit 4s + b, so raw 0x21 feeds buffer 0 from stream 0 and buffer 1 from
// stream 1.
struct StreamOutBufferConfig {
    union {
        u32 raw;
        BitField<0, 4> stream_0_buf_en;
        BitField<4, 4> stream_1_buf_en;
        BitField<8, 4> stream_2_buf_en;
        BitField<12, 4> stream_3_buf_en;
    };
};

struct StreamOutControl {
    union {
        u32 raw;
        // ApplyGraphicsRegisterPacket sets this on a stream-out flush event. It then stays set
        // until a reset or a register write replaces it.
        BitField<0, 1> offset_update_done;
    };
};

struct VgtNumInstances {
    u32 num_instances;
};

struct TessFactorMemoryBase {
    u32 base; // 256-byte units
};

// Base of the border-colour table in units of 256 bytes.
struct BorderColorBuffer {
    u32 base_addr;
};

// Extent hint of a colour or depth target, kept by the command processor; 0 means none.
union CbDbExtent {
    // The halves overlay raw, with width in the low 16 bits: 1920 by 1080 reads as 0x04380780.
    struct {
        u16 width;
        u16 height;
    };
    u32 raw;

    [[nodiscard]] bool Valid() const { return raw != 0; }
};

} // namespace AmdGpu
