// Tiled surface layouts of the guest GPU: the fixed tile-mode, macro-tile and pipe tables of
// the console's configuration, and the tile-split and macro-tile-mode calculations the texture
// cache needs to size, tile and detile surfaces. Pure lookups, callable from any thread.
#pragma once

#include <string_view>

#include "common/types.h"

namespace AmdGpu {

enum class ArrayMode : u32 {
    ArrayLinearGeneral = 0,
    ArrayLinearAligned = 1,
    Array1DTiledThin1 = 2,
    Array1DTiledThick = 3,
    Array2DTiledThin1 = 4,
    ArrayPrtTiledThin1 = 5,
    ArrayPrt2DTiledThin1 = 6,
    Array2DTiledThick = 7,
    Array2DTiledXThick = 8,
    ArrayPrtTiledThick = 9,
    ArrayPrt2DTiledThick = 10,
    ArrayPrt3DTiledThin1 = 11,
    Array3DTiledThin1 = 12,
    Array3DTiledThick = 13,
    Array3DTiledXThick = 14,
    ArrayPrt3DTiledThick = 15,
};

enum class MicroTileMode : u32 {
    Display = 0,
    Thin = 1,
    Depth = 2,
    Rotated = 3,
    Thick = 4,
};

enum class PipeConfig : u32 {
    P2 = 0,
    P4_8x16 = 4,
    P4_16x16 = 5,
    P4_16x32 = 6,
    P4_32x32 = 7,
    P8_16x16_8x16 = 8,
    P8_16x32_8x16 = 9,
    P8_32x32_8x16 = 10,
    P8_16x32_16x16 = 11,
    P8_32x32_16x16 = 12,
    P8_32x32_16x32 = 13,
    P8_32x64_32x32 = 14,
    P16_32x32_8x16 = 16,
    P16_32x32_16x16 = 17,
    P16 = 18,
};

enum class MacroTileMode : u32 {
    Mode_1x4_16 = 0,
    Mode_1x2_16 = 1,
    Mode_1x1_16 = 2,
    Mode_1x1_16_Dup = 3,
    Mode_1x1_8 = 4,
    Mode_1x1_4 = 5,
    Mode_1x1_2 = 6,
    Mode_1x1_2_Dup = 7,
    Mode_1x8_16 = 8,
    Mode_1x4_16_Dup = 9,
    Mode_1x2_16_Dup = 10,
    Mode_1x1_16_Dup2 = 11,
    Mode_1x1_8_Dup = 12,
    Mode_1x1_4_Dup = 13,
    Mode_1x1_2_Dup2 = 14,
    Mode_1x1_2_Dup3 = 15,
};

// The 5-bit tile mode index of image descriptors and render targets; 27 to 30 are unused.
enum class TileMode : u32 {
    Depth2DThin64 = 0,
    Depth2DThin128 = 1,
    Depth2DThin256 = 2,
    Depth2DThin512 = 3,
    Depth2DThin1K = 4,
    Depth1DThin = 5,
    Depth2DThinPrt256 = 6,
    Depth2DThinPrt1K = 7,
    DisplayLinearAligned = 8,
    Display1DThin = 9,
    Display2DThin = 10,
    DisplayThinPrt = 11,
    Display2DThinPrt = 12,
    Thin1DThin = 13,
    Thin2DThin = 14,
    Thin3DThin = 15,
    ThinThinPrt = 16,
    Thin2DThinPrt = 17,
    Thin3DThinPrt = 18,
    Thick1DThick = 19,
    Thick2DThick = 20,
    Thick3DThick = 21,
    ThickThickPrt = 22,
    Thick2DThickPrt = 23,
    Thick3DThickPrt = 24,
    Thick2DXThick = 25,
    Thick3DXThick = 26,
    DisplayLinearGeneral = 31,
};

// The enumerator name; empty for a value without a row.
[[nodiscard]] std::string_view NameOf(TileMode tile_mode);

// Columns of the tile-mode table. A value without a row is an invariant failure.
[[nodiscard]] ArrayMode GetArrayMode(TileMode tile_mode);
[[nodiscard]] MicroTileMode GetMicroTileMode(TileMode tile_mode);
[[nodiscard]] PipeConfig GetPipeConfig(TileMode tile_mode);
[[nodiscard]] PipeConfig GetAltPipeConfig(TileMode tile_mode);
[[nodiscard]] u32 GetSampleSplit(TileMode tile_mode);
[[nodiscard]] u32 GetTileSplitHw(TileMode tile_mode);

// Columns of the macro-tile table (bank width is 1 throughout). Values above 15 are an
// invariant failure.
[[nodiscard]] u32 GetBankWidth(MacroTileMode mode);
[[nodiscard]] u32 GetBankHeight(MacroTileMode mode);
[[nodiscard]] u32 GetNumBanks(MacroTileMode mode);
[[nodiscard]] u32 GetMacrotileAspect(MacroTileMode mode);
[[nodiscard]] u32 GetAltBankHeight(MacroTileMode mode);
[[nodiscard]] u32 GetAltNumBanks(MacroTileMode mode);
[[nodiscard]] u32 GetAltMacrotileAspect(MacroTileMode mode);

// Array-mode properties; values above 15 are an invariant failure.
[[nodiscard]] bool IsMacroTiled(ArrayMode array_mode);
[[nodiscard]] bool IsPrt(ArrayMode array_mode);
[[nodiscard]] u32 GetMicroTileThickness(ArrayMode array_mode);

// Pipes of a pipe configuration; only the configurations of the tile-mode table have a count.
[[nodiscard]] u32 GetPipeCount(PipeConfig pipe_config);

// Tile split in bytes of a surface with bpp bits per pixel.
[[nodiscard]] u32 CalculateTileSplit(TileMode tile_mode, ArrayMode array_mode,
                                     MicroTileMode micro_tile_mode, u32 bpp);

// Macro-tile mode of a macro-tiled surface. The sample count must be 1, 2, 4, 8 or 16, bpp
// must lie in 1 to 128, and the tile mode must be macro tiled. A tile smaller than 64 bytes
// gives 0xFFFFFFFF for a non-PRT mode, a value every macro-tile lookup rejects.
[[nodiscard]] MacroTileMode CalculateMacrotileMode(TileMode tile_mode, u32 bpp, u32 num_samples);

} // namespace AmdGpu
