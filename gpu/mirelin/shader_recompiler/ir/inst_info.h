// Flag words that some opcodes keep in their instruction's 64-bit `flags`.
#pragma once

#include "common/types.h"
#include "video_core/amdgpu/bit_field.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {

// Buffer loads, stores and atomics, and ReadConstBuffer.
union BufferInstInfo {
    u64 raw;
    AmdGpu::BitField<0, 1, bool, u64> index_enable;
    AmdGpu::BitField<1, 1, bool, u64> voffset_enable;
    AmdGpu::BitField<2, 12, u32, u64> inst_offset;
    AmdGpu::BitField<14, 1, bool, u64> system_coherent;
    AmdGpu::BitField<15, 1, bool, u64> globally_coherent;
    AmdGpu::BitField<16, 1, bool, u64> typed;
    AmdGpu::BitField<17, 4, AmdGpu::DataFormat, u64> inst_data_fmt;
    AmdGpu::BitField<21, 3, AmdGpu::NumberFormat, u64> inst_num_fmt;
    AmdGpu::BitField<24, 1, bool, u64> sharp_source;
    AmdGpu::BitField<32, 16, u32, u64> pc;
    AmdGpu::BitField<48, 16, u32, u64> flatbuf_off_dw;

    constexpr BufferInstInfo() : raw{0} {}
};
static_assert(sizeof(BufferInstInfo) == 8);

// Image instructions.
union TextureInstInfo {
    u32 raw;
    AmdGpu::BitField<0, 1, bool> is_depth;
    AmdGpu::BitField<1, 1, bool> has_bias;
    AmdGpu::BitField<2, 1, bool> has_lod_clamp;
    AmdGpu::BitField<3, 1, bool> force_level0;
    AmdGpu::BitField<4, 1, bool> has_lod;
    AmdGpu::BitField<5, 1, bool> has_offset;
    AmdGpu::BitField<6, 2, u32> gather_comp;
    AmdGpu::BitField<8, 1, bool> has_derivatives;
    AmdGpu::BitField<9, 1, bool> is_array;
    AmdGpu::BitField<10, 1, bool> is_unnormalized;
    AmdGpu::BitField<11, 1, bool> is_gather;
    AmdGpu::BitField<12, 1, bool> is_r128;
    AmdGpu::BitField<16, 16, u32> pc;

    constexpr TextureInstInfo() : raw{0} {}
};
static_assert(sizeof(TextureInstInfo) == 4);

// DebugPrint: the number of values printed.
struct DebugPrintFlags {
    u32 num_args = 0;
};
static_assert(sizeof(DebugPrintFlags) == 4);

// ReadConst made by the 64-bit-address form of the constant read.
inline constexpr u64 ReadConstAddr64Flag = u64{1} << 32;

} // namespace Shader::IR
