// Guest resource descriptors as shaders read them from memory: the buffer (V#), image (T#) and
// sampler (S#) descriptors, with the format and swizzle functions the caches and the shader
// recompiler share. Bits count from bit 0 of the descriptor's first 64-bit word.
#pragma once

#include <string_view>

#include "common/types.h"
#include "video_core/amdgpu/bit_field.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/tiling.h"

namespace AmdGpu {

// The 128-bit buffer descriptor.
struct Buffer {
    union {
        u64 raw0;
        BitField<0, 40, u64, u64> base_address;
        BitField<48, 14, u32, u64> stride;
        BitField<62, 1, u32, u64> cache_swizzle;
        BitField<63, 1, u32, u64> swizzle_enable;
    };
    union {
        u64 raw1;
        BitField<0, 32, u32, u64> num_records;
        BitField<32, 3, CompSwizzle, u64> dst_sel_x;
        BitField<35, 3, CompSwizzle, u64> dst_sel_y;
        BitField<38, 3, CompSwizzle, u64> dst_sel_z;
        BitField<41, 3, CompSwizzle, u64> dst_sel_w;
        BitField<44, 3, NumberFormat, u64> num_format;
        BitField<47, 4, DataFormat, u64> data_format;
        BitField<51, 2, u32, u64> element_size;
        BitField<53, 2, u32, u64> index_stride;
        BitField<55, 1, u32, u64> add_tid_enable;
        BitField<59, 3, u32, u64> mtype;
        BitField<62, 2, u32, u64> type;
    };

    [[nodiscard]] u32 GetStride() const { return stride.Value(); }
    // The bytes the buffer spans: its records times the stride, a stride of zero counting as one.
    [[nodiscard]] u64 NominalSize() const {
        return u64{GetStride() == 0 ? 1u : GetStride()} * num_records.Value();
    }
    [[nodiscard]] DataFormat GetDataFmt() const { return RemapDataFormat(data_format.Value()); }
    [[nodiscard]] NumberFormat GetNumberFmt() const {
        return RemapNumberFormat(num_format.Value(), data_format.Value());
    }
    [[nodiscard]] CompMapping DstSelect() const {
        return RemapSwizzle(data_format.Value(), {dst_sel_x.Value(), dst_sel_y.Value(),
                                                  dst_sel_z.Value(), dst_sel_w.Value()});
    }
};
static_assert(sizeof(Buffer) == 16);

enum class ImageType : u64 {
    Invalid = 0,
    Color1D = 8,
    Color2D = 9,
    Color3D = 10,
    Cube = 11,
    Color1DArray = 12,
    Color2DArray = 13,
    Color2DMsaa = 14,
    Color2DMsaaArray = 15,
};

// The enumerator's name; "Unknown" for a value outside the enumeration.
[[nodiscard]] std::string_view NameOf(ImageType type);

// Whether images of the type hold several samples a texel.
constexpr bool IsMsaaType(ImageType type) {
    return type == ImageType::Color2DMsaa || type == ImageType::Color2DMsaaArray;
}

// The 256-bit image descriptor (the first 128 bits form the short variant).
struct Image {
    union {
        u64 raw0;
        BitField<0, 38, u64, u64> base_address; // 256-byte units
        BitField<40, 12, u32, u64> min_lod;
        BitField<52, 6, DataFormat, u64> data_format;
        BitField<58, 4, NumberFormat, u64> num_format;
    };
    union {
        u64 raw1;
        BitField<0, 14, u32, u64> width;  // size minus one
        BitField<14, 14, u32, u64> height; // size minus one
        BitField<28, 3, u32, u64> perf_mod;
        BitField<31, 1, u32, u64> interlaced;
        BitField<32, 3, CompSwizzle, u64> dst_sel_x;
        BitField<35, 3, CompSwizzle, u64> dst_sel_y;
        BitField<38, 3, CompSwizzle, u64> dst_sel_z;
        BitField<41, 3, CompSwizzle, u64> dst_sel_w;
        BitField<44, 4, u32, u64> base_level;
        BitField<48, 4, u32, u64> last_level;
        BitField<52, 5, TileMode, u64> tiling_index;
        BitField<57, 1, u32, u64> pow2pad;
        BitField<58, 1, u32, u64> mtype;
        BitField<59, 1, u32, u64> atc;
        BitField<60, 4, ImageType, u64> type;
    };
    union {
        u64 raw2;
        BitField<0, 13, u32, u64> depth;
        BitField<13, 14, u32, u64> pitch;
        BitField<32, 13, u32, u64> base_array;
        BitField<45, 13, u32, u64> last_array;
    };
    union {
        u64 raw3;
        BitField<0, 12, u32, u64> min_lod_warn;
        BitField<12, 8, u32, u64> counter_bank_id;
        BitField<20, 1, u32, u64> lod_hw_cnt_en;
        BitField<21, 1, u32, u64> alt_tile_mode; // enhanced-model layout
    };

    [[nodiscard]] DataFormat GetDataFmt() const { return RemapDataFormat(data_format.Value()); }
    // The number format used for the image.
    [[nodiscard]] NumberFormat GetNumberFmt() const {
        return RemapNumberFormat(num_format.Value(), data_format.Value());
    }
    // The destination selectors, rearranged for the component order of the data format.
    [[nodiscard]] CompMapping DstSelect() const {
        return RemapSwizzle(data_format.Value(), {dst_sel_x.Value(), dst_sel_y.Value(),
                                                  dst_sel_z.Value(), dst_sel_w.Value()});
    }
    // The view type: cubes are viewed as 2D arrays, and arrays as single layers unless the
    // shader asks for an array.
    [[nodiscard]] ImageType GetViewType(bool is_array) const;
    // Array layers of the whole image: depth + 1 for the array types, six per face set for a
    // cube, raised to a power of two under pow2pad; 1 for every other type.
    [[nodiscard]] u32 NumLayers() const;
    // Samples of a multisampled image (its last_level holds the count's log2), else 1.
    [[nodiscard]] u32 NumSamples() const;
    // Bank swizzle of an enhanced-model macro-tiled layout; 0 for every other image.
    [[nodiscard]] u8 GetBankSwizzle() const;
};
static_assert(sizeof(Image) == 32);

enum class ClampMode : u64 {
    Wrap = 0,
    Mirror = 1,
    ClampLastTexel = 2,
    MirrorOnceLastTexel = 3,
    ClampHalfBorder = 4,
    MirrorOnceHalfBorder = 5,
    ClampBorder = 6,
    MirrorOnceBorder = 7,
};

enum class AnisoRatio : u64 {
    One = 0,
    Two = 1,
    Four = 2,
    Eight = 3,
    Sixteen = 4,
};

enum class DepthCompare : u64 {
    Never = 0,
    Less = 1,
    Equal = 2,
    LessEqual = 3,
    Greater = 4,
    NotEqual = 5,
    GreaterEqual = 6,
    Always = 7,
};

enum class Filter : u64 {
    Point = 0,
    Bilinear = 1,
    AnisoPoint = 2,
    AnisoLinear = 3,
};

enum class MipFilter : u64 {
    None = 0,
    Point = 1,
    Linear = 2,
};

enum class BorderColor : u64 {
    TransparentBlack = 0,
    OpaqueBlack = 1,
    White = 2,
    Custom = 3,
};

// The 128-bit sampler descriptor.
struct Sampler {
    union {
        u64 raw0;
        BitField<0, 3, ClampMode, u64> clamp_x;
        BitField<3, 3, ClampMode, u64> clamp_y;
        BitField<6, 3, ClampMode, u64> clamp_z;
        BitField<9, 3, AnisoRatio, u64> max_aniso;
        BitField<12, 3, DepthCompare, u64> depth_compare_func;
        BitField<15, 1, u32, u64> force_unnormalized;
        BitField<16, 3, u32, u64> aniso_threshold;
        BitField<19, 1, u32, u64> mc_coord_trunc;
        BitField<20, 1, u32, u64> force_degamma;
        BitField<21, 6, u32, u64> aniso_bias;
        BitField<27, 1, u32, u64> trunc_coord;
        BitField<28, 1, u32, u64> disable_cube_wrap;
        BitField<29, 2, u32, u64> filter_mode;
        BitField<32, 12, u32, u64> min_lod;
        BitField<44, 12, u32, u64> max_lod;
        BitField<56, 4, u32, u64> perf_mip;
        BitField<60, 4, u32, u64> perf_z;
    };
    union {
        u64 raw1;
        BitField<0, 14, u32, u64> lod_bias;
        BitField<14, 6, u32, u64> lod_bias_sec;
        BitField<20, 2, Filter, u64> xy_mag_filter;
        BitField<22, 2, Filter, u64> xy_min_filter;
        BitField<24, 2, u32, u64> z_filter;
        BitField<26, 2, MipFilter, u64> mip_filter;
        BitField<28, 1, u32, u64> mip_point_preclamp;
        BitField<29, 1, u32, u64> disable_lsb_ceil;
        BitField<32, 12, u32, u64> border_color_ptr;
        BitField<62, 2, BorderColor, u64> border_color_type;
    };

    // The anisotropy ratio as a factor; a ratio above Sixteen is an invariant failure.
    [[nodiscard]] float MaxAniso() const;
};
static_assert(sizeof(Sampler) == 16);

} // namespace AmdGpu
