/*
 * Answers questions about tiled surface layouts from three constant tables, indexed by tile mode,
 * macro-tile mode and array mode. The getters go through a checked row or index helper that stops
 * the program on a value without an entry; NameOf alone returns an empty name instead.
 * CalculateTileSplit combines thickness, sample split and bpp into a byte count, and
 * CalculateMacrotileMode uses that count to choose a row of the macro-tile table. There is no
 * mutable state, so calls may come in any order.
 */
#include "video_core/amdgpu/tiling.h"

#include <array>
#include <bit>

#include "common/assert.h"

namespace AmdGpu {

namespace {

using AM = ArrayMode;
using MT = MicroTileMode;
using PC = PipeConfig;

// Rows are filled by position, so the field order must match the table below. Swapping the two u32
// fields would still compile and silently exchange their values.
struct TileModeRow {
    std::string_view name; // empty: no such tile mode
    ArrayMode array_mode;
    MicroTileMode micro_tile_mode;
    // Multiplies the size of a one-sample tile to give the split of modes other than depth.
    u32 sample_split;
    // Split in bytes that CalculateTileSplit returns for depth modes; the other modes' rows hold
    // 64, which it does not read.
    u32 tile_split_hw;
    PipeConfig pipe_config;
    PipeConfig alt_pipe_config;
};

constexpr PC Pipe = PC::P8_32x32_16x16;
constexpr PC AltPipe = PC::P16_32x32_8x16;
// Not tied to PRT modes: Thin3DThin uses it without being PRT, and Thin2DThinPrt is PRT but uses
// Pipe. The choice has to be made row by row.
constexpr PC PrtPipe = PC::P8_32x32_8x16;
// Keeps later rows at their index. The empty name is what marks it as absent, so a real row must
// have a name or Row would reject it.
constexpr TileModeRow NoRow{{}, AM::ArrayLinearGeneral, MT::Display, 0, 0, PC::P2, PC::P2};

// The console's tile-mode table, indexed by tile mode.
constexpr std::array<TileModeRow, 32> TILE_MODES{{
    {"Depth2DThin64", AM::Array2DTiledThin1, MT::Depth, 1, 64, Pipe, AltPipe},
    {"Depth2DThin128", AM::Array2DTiledThin1, MT::Depth, 1, 128, Pipe, AltPipe},
    {"Depth2DThin256", AM::Array2DTiledThin1, MT::Depth, 1, 256, Pipe, AltPipe},
    {"Depth2DThin512", AM::Array2DTiledThin1, MT::Depth, 1, 512, Pipe, AltPipe},
    {"Depth2DThin1K", AM::Array2DTiledThin1, MT::Depth, 1, 1024, Pipe, AltPipe},
    {"Depth1DThin", AM::Array1DTiledThin1, MT::Depth, 1, 64, Pipe, AltPipe},
    {"Depth2DThinPrt256", AM::ArrayPrt2DTiledThin1, MT::Depth, 1, 256, Pipe, AltPipe},
    {"Depth2DThinPrt1K", AM::ArrayPrt2DTiledThin1, MT::Depth, 1, 1024, Pipe, AltPipe},
    {"DisplayLinearAligned", AM::ArrayLinearAligned, MT::Display, 1, 64, Pipe, AltPipe},
    {"Display1DThin", AM::Array1DTiledThin1, MT::Display, 1, 64, Pipe, AltPipe},
    {"Display2DThin", AM::Array2DTiledThin1, MT::Display, 2, 64, Pipe, AltPipe},
    {"DisplayThinPrt", AM::ArrayPrtTiledThin1, MT::Display, 2, 64, PrtPipe, AltPipe},
    {"Display2DThinPrt", AM::ArrayPrt2DTiledThin1, MT::Display, 2, 64, Pipe, AltPipe},
    {"Thin1DThin", AM::Array1DTiledThin1, MT::Thin, 1, 64, Pipe, AltPipe},
    {"Thin2DThin", AM::Array2DTiledThin1, MT::Thin, 2, 64, Pipe, AltPipe},
    {"Thin3DThin", AM::Array3DTiledThin1, MT::Thin, 2, 64, PrtPipe, AltPipe},
    {"ThinThinPrt", AM::ArrayPrtTiledThin1, MT::Thin, 2, 64, PrtPipe, AltPipe},
    {"Thin2DThinPrt", AM::ArrayPrt2DTiledThin1, MT::Thin, 2, 64, Pipe, AltPipe},
    {"Thin3DThinPrt", AM::ArrayPrt3DTiledThin1, MT::Thin, 2, 64, Pipe, AltPipe},
    {"Thick1DThick", AM::Array1DTiledThick, MT::Thick, 1, 64, Pipe, AltPipe},
    {"Thick2DThick", AM::Array2DTiledThick, MT::Thick, 1, 64, Pipe, AltPipe},
    {"Thick3DThick", AM::Array3DTiledThick, MT::Thick, 1, 64, PrtPipe, AltPipe},
    {"ThickThickPrt", AM::ArrayPrtTiledThick, MT::Thick, 1, 64, PrtPipe, AltPipe},
    {"Thick2DThickPrt", AM::ArrayPrt2DTiledThick, MT::Thick, 1, 64, Pipe, AltPipe},
    {"Thick3DThickPrt", AM::ArrayPrt3DTiledThick, MT::Thick, 1, 64, PrtPipe, AltPipe},
    {"Thick2DXThick", AM::Array2DTiledXThick, MT::Thick, 1, 64, Pipe, AltPipe},
    {"Thick3DXThick", AM::Array3DTiledXThick, MT::Thick, 1, 64, PrtPipe, AltPipe},
    NoRow, NoRow, NoRow, NoRow, // 27 to 30
    {"DisplayLinearGeneral", AM::ArrayLinearGeneral, MT::Display, 1, 64, PC::P2, PC::P2},
}};

// Six u32 values filled by position, the alternative set after the normal one; a misplaced number
// would compile unnoticed.
struct MacroTileRow {
    u32 bank_height;
    u32 num_banks;
    u32 aspect;
    u32 alt_bank_height;
    u32 alt_num_banks;
    u32 alt_aspect;
};

// The console's macro-tile table, indexed by macro-tile mode.
constexpr std::array<MacroTileRow, 16> MACRO_TILE_MODES{{
    {4, 16, 4, 4, 8, 2}, // Mode_1x4_16
    {2, 16, 2, 4, 8, 2}, // Mode_1x2_16
    {1, 16, 2, 2, 8, 1}, // Mode_1x1_16
    {1, 16, 2, 2, 8, 1}, // Mode_1x1_16_Dup
    {1, 8, 1, 1, 8, 1},  // Mode_1x1_8
    {1, 4, 1, 1, 8, 1},  // Mode_1x1_4
    {1, 2, 1, 1, 4, 1},  // Mode_1x1_2
    {1, 2, 1, 1, 2, 1},  // Mode_1x1_2_Dup
    {8, 16, 4, 4, 16, 2}, // Mode_1x8_16
    {4, 16, 4, 4, 8, 2}, // Mode_1x4_16_Dup
    {2, 16, 2, 2, 8, 1}, // Mode_1x2_16_Dup
    {1, 16, 2, 1, 8, 1}, // Mode_1x1_16_Dup2
    {1, 8, 1, 1, 4, 1},  // Mode_1x1_8_Dup
    {1, 4, 1, 1, 4, 1},  // Mode_1x1_4_Dup
    {1, 2, 1, 1, 2, 1},  // Mode_1x1_2_Dup2
    {1, 2, 1, 1, 2, 1},  // Mode_1x1_2_Dup3
}};

// Micro-tile thickness by array mode.
constexpr std::array<u32, 16> MICRO_TILE_THICKNESS{1, 1, 1, 4, 1, 1, 1, 4, 8, 4, 4, 1, 1, 4, 8, 4};

// Both checks are needed: 27 to 30 are within bounds but hold placeholders. The reference points
// into a constant table and stays valid for the whole run.
const TileModeRow& Row(TileMode tile_mode) {
    const auto index = static_cast<u32>(tile_mode);
    if (index < TILE_MODES.size() && !TILE_MODES[index].name.empty()) {
        return TILE_MODES[index];
    }
    UNREACHABLE_MSG("Unknown tile mode = {}", index);
}

// All 16 rows are real, so a bounds check is enough. It also catches the 0xFFFFFFFF that
// CalculateMacrotileMode gives for tiles under 64 bytes.
const MacroTileRow& Row(MacroTileMode mode) {
    const auto index = static_cast<u32>(mode);
    if (index < MACRO_TILE_MODES.size()) {
        return MACRO_TILE_MODES[index];
    }
    UNREACHABLE_MSG("Unknown macro tile mode = {}", index);
}

// Shared range check for the array-mode functions, so that they fail alike on values above 15.
u32 ArrayModeIndex(ArrayMode array_mode) {
    const auto index = static_cast<u32>(array_mode);
    if (index < MICRO_TILE_THICKNESS.size()) {
        return index;
    }
    UNREACHABLE_MSG("Unknown array mode = {}", index);
}

} // namespace

// Does not go through Row, so it can be called on an arbitrary value, for instance to build a
// message.
std::string_view NameOf(TileMode tile_mode) {
    const auto index = static_cast<u32>(tile_mode);
    return index < TILE_MODES.size() ? TILE_MODES[index].name : std::string_view{};
}

ArrayMode GetArrayMode(TileMode tile_mode) {
    return Row(tile_mode).array_mode;
}

MicroTileMode GetMicroTileMode(TileMode tile_mode) {
    return Row(tile_mode).micro_tile_mode;
}

PipeConfig GetPipeConfig(TileMode tile_mode) {
    return Row(tile_mode).pipe_config;
}

PipeConfig GetAltPipeConfig(TileMode tile_mode) {
    return Row(tile_mode).alt_pipe_config;
}

u32 GetSampleSplit(TileMode tile_mode) {
    return Row(tile_mode).sample_split;
}

u32 GetTileSplitHw(TileMode tile_mode) {
    return Row(tile_mode).tile_split_hw;
}

// The row is looked up only for its range check; the width is 1 for all modes and has no column.
u32 GetBankWidth(MacroTileMode mode) {
    (void)Row(mode);
    return 1;
}

u32 GetBankHeight(MacroTileMode mode) {
    return Row(mode).bank_height;
}

u32 GetNumBanks(MacroTileMode mode) {
    return Row(mode).num_banks;
}

u32 GetMacrotileAspect(MacroTileMode mode) {
    return Row(mode).aspect;
}

u32 GetAltBankHeight(MacroTileMode mode) {
    return Row(mode).alt_bank_height;
}

u32 GetAltNumBanks(MacroTileMode mode) {
    return Row(mode).alt_num_banks;
}

u32 GetAltMacrotileAspect(MacroTileMode mode) {
    return Row(mode).alt_aspect;
}

bool IsMacroTiled(ArrayMode array_mode) {
    // Relies on the enum order: the linear and 1D modes come first, as 0 to 3. A new mode in the
    // wrong place would break this.
    return ArrayModeIndex(array_mode) >= static_cast<u32>(ArrayMode::Array2DTiledThin1);
}

bool IsPrt(ArrayMode array_mode) {
    // The index check runs first; otherwise a value above 15 would reach the default and be
    // reported as not PRT.
    switch (static_cast<ArrayMode>(ArrayModeIndex(array_mode))) {
    case ArrayMode::ArrayPrtTiledThin1:
    case ArrayMode::ArrayPrt2DTiledThin1:
    case ArrayMode::ArrayPrtTiledThick:
    case ArrayMode::ArrayPrt2DTiledThick:
    case ArrayMode::ArrayPrt3DTiledThin1:
    case ArrayMode::ArrayPrt3DTiledThick:
        return true;
    default:
        return false;
    }
}

u32 GetMicroTileThickness(ArrayMode array_mode) {
    return MICRO_TILE_THICKNESS[ArrayModeIndex(array_mode)];
}

// Handles exactly the four configurations that appear in the tile-mode table. A row with another
// configuration needs a case here too.
u32 GetPipeCount(PipeConfig pipe_config) {
    switch (pipe_config) {
    case PipeConfig::P2:
        return 2;
    case PipeConfig::P8_32x32_8x16:
    case PipeConfig::P8_32x32_16x16:
        return 8;
    case PipeConfig::P16_32x32_8x16:
        return 16;
    default:
        UNREACHABLE_MSG("Unknown pipe config = {}", static_cast<u32>(pipe_config));
    }
}

// Works on one sample and does not check bpp. With Thick2DThick at 8 bpp the tile is 8 * 64 * 4 /
// 8 = 256 bytes, times a sample split of 1, giving 256.
u32 CalculateTileSplit(TileMode tile_mode, ArrayMode array_mode, MicroTileMode micro_tile_mode,
                       u32 bpp) {
    // Bytes of one 8x8 micro tile at one sample.
    const u32 tile_bytes = bpp * 64 * GetMicroTileThickness(array_mode) / 8;
    u32 color_split = tile_bytes * GetSampleSplit(tile_mode);
    // Lower bound: a thin 8 bpp tile with sample split 2 gives 128 and is raised to 256.
    if (color_split <= 256) {
        color_split = 256;
    }
    // Depth modes ignore bpp and the bounds above, so a split of 64 or 128 is possible here.
    if (micro_tile_mode == MicroTileMode::Depth) {
        return GetTileSplitHw(tile_mode);
    }
    return color_split < 1024 ? color_split : 1024;
}

// Divides the smaller of tile size and tile split by 64 and takes the log2 as the row number, with
// PRT modes starting at row 8. Thin2DThin at 32 bpp and one sample has 256 bytes against a split
// of 512, so 256 / 64 = 4 gives row 2.
MacroTileMode CalculateMacrotileMode(TileMode tile_mode, u32 bpp, u32 num_samples) {
    ASSERT_MSG(num_samples == 1 || num_samples == 2 || num_samples == 4 || num_samples == 8 ||
                   num_samples == 16,
               "Invalid sample count {}", num_samples);
    ASSERT_MSG(bpp >= 1 && bpp <= 128, "Invalid bpp {}", bpp);
    const ArrayMode array_mode = GetArrayMode(tile_mode);
    // Linear and 1D modes have no macro tiles, and without this check they would still yield a
    // plausible row.
    ASSERT_MSG(IsMacroTiled(array_mode), "Tile mode not macro tiled");

    const u32 thickness = GetMicroTileThickness(array_mode);
    const u32 tile_bytes = bpp * 64 * thickness / 8 * num_samples;
    const u32 split =
        CalculateTileSplit(tile_mode, array_mode, GetMicroTileMode(tile_mode), bpp);
    // The split is at most 1024, so k is at most 16 and its log2 at most 4. It becomes 0 only when
    // the tile is under 64 bytes, as the split is at least 64.
    const u32 k = (tile_bytes < split ? tile_bytes : split) / 64;
    // floor(log2(k)), with log2(0) counted as -1.
    const u32 log2_k = k == 0 ? 0xFFFFFFFFu : static_cast<u32>(std::bit_width(k) - 1);
    // Unsigned wrap matters for small tiles: 0xFFFFFFFF + 8 is 7 for PRT modes, while other modes
    // pass 0xFFFFFFFF on.
    return static_cast<MacroTileMode>(IsPrt(array_mode) ? log2_k + 8 : log2_k);
}

} // namespace AmdGpu
