// The texture cache's tiling programs: twelve compute programs (six texel widths, 1D or macro
// tiling), each usable as tiler or detiler, held in the executable as SPIR-V; the record of
// their parameters; and the values of their specialization constants.
//
// Every program has the entry point "main", a workgroup of 64 x 1 x 1 invocations and, in
// set 0: binding 0 the tiled bytes and binding 1 the linear bytes (storage buffers of texel
// elements), binding 2 the `TilingInfo` (uniform buffer in std430 layout, which needs the
// device's uniformBufferStandardLayout). The 8- and 16-bit programs need 8- and 16-bit
// storage-buffer access. Invocation i converts linear texel i: dispatch one group per 64 texels
// of the bound linear range, rounded up; texels past the described levels or the bound ranges
// are left alone.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/tiling.h"

namespace VideoCore {

// Parameters of one tiling dispatch, laid out as the programs' uniform block (268 bytes).
struct TilingInfo {
    struct MipInfo {
        u32 size;    // bytes of the whole level, every layer or slice included
        u32 pitch;   // row pitch in elements (in 4x4 blocks for block-compressed surfaces)
        u32 height;  // rows per slice
        u32 offset;  // byte offset of the level from the start of the surface
    };
    u32 bank_swizzle;
    u32 num_slices;  // filled for the record's sake; the programs take the slice from the texel
    u32 num_mips;    // levels described in `mips`; entries past it are zero
    std::array<MipInfo, 16> mips;
};
static_assert(sizeof(TilingInfo) == 268);
static_assert(offsetof(TilingInfo, mips) == 12);

} // namespace VideoCore

namespace VideoCore::HostShaders {

// SPIR-V words of the program for a texel width (8, 16, 32, 64, 96 or 128 bits) and tiling
// family; empty for any other width.
[[nodiscard]] std::span<const u32> TilingProgram(u32 num_bits, bool is_macro);

// Values of the programs' specialization constants: constant n is value n, read from byte
// 4 n of the data block. 1D-tiled programs take the first 4, macro-tiled programs all 12.
struct TilingSpecialization {
    std::array<u32, 12> values{};
    u32 count = 0;
};

// The constants for a surface. array_mode is the surface's own (it may differ from the tile
// mode's); num_bits must be a tiling width and num_samples 1, 2, 4, 8 or 16.
[[nodiscard]] TilingSpecialization MakeTilingSpecialization(AmdGpu::TileMode tile_mode,
                                                            AmdGpu::ArrayMode array_mode, u32 num_bits,
                                                            u32 num_samples, bool is_tiler);

} // namespace VideoCore::HostShaders
