/*
 * Pins the tiling tables and the two calculations built on them to literal expected values. The
 * first two tests loop over tile modes and feed the table's own array and micro-tile modes into
 * the tile-split and macro-tile-mode calculations, so a wrong table cell can surface there as well
 * as in the column tests. The column tests read single cells or whole columns. The death tests run
 * bad lookups in a child process and expect exit code 23 with a matching message. The tests share
 * no state and can run in any order.
 */
#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/amdgpu/tiling.h"

namespace AmdGpu {
namespace tiling_test {
namespace {

using TM = TileMode;
using MTM = MacroTileMode;

// Expected values in these tables come from a separate evaluation of the tiling rules over the
// tile-mode table, not from this code.

TEST(Tiling, TileSplitForEveryTileMode) {
    // For modes other than depth the split is clamped to 256 to 1024 bytes. A Thin2DThin tile
    // takes 64, 256 and 1024 bytes at 8, 32 and 128 bpp; times its sample split of 2 that is 128,
    // 512 and 2048, which comes out as 256, 512 and 1024. Depth rows repeat one value because
    // their split is read from the table and ignores bpp.
    struct Case {
        TileMode mode;
        u32 split_8bpp;
        u32 split_32bpp;
        u32 split_128bpp;
    };
    const Case cases[] = {
        {TM::Depth2DThin64, 64, 64, 64},
        {TM::Depth2DThin128, 128, 128, 128},
        {TM::Depth2DThin256, 256, 256, 256},
        {TM::Depth2DThin512, 512, 512, 512},
        {TM::Depth2DThin1K, 1024, 1024, 1024},
        {TM::Depth1DThin, 64, 64, 64},
        {TM::Depth2DThinPrt256, 256, 256, 256},
        {TM::Depth2DThinPrt1K, 1024, 1024, 1024},
        {TM::DisplayLinearAligned, 256, 256, 1024},
        {TM::Display1DThin, 256, 256, 1024},
        {TM::Display2DThin, 256, 512, 1024},
        {TM::DisplayThinPrt, 256, 512, 1024},
        {TM::Display2DThinPrt, 256, 512, 1024},
        {TM::Thin1DThin, 256, 256, 1024},
        {TM::Thin2DThin, 256, 512, 1024},
        {TM::Thin3DThin, 256, 512, 1024},
        {TM::ThinThinPrt, 256, 512, 1024},
        {TM::Thin2DThinPrt, 256, 512, 1024},
        {TM::Thin3DThinPrt, 256, 512, 1024},
        {TM::Thick1DThick, 256, 1024, 1024},
        {TM::Thick2DThick, 256, 1024, 1024},
        {TM::Thick3DThick, 256, 1024, 1024},
        {TM::ThickThickPrt, 256, 1024, 1024},
        {TM::Thick2DThickPrt, 256, 1024, 1024},
        {TM::Thick3DThickPrt, 256, 1024, 1024},
        {TM::Thick2DXThick, 512, 1024, 1024},
        {TM::Thick3DXThick, 512, 1024, 1024},
        {TM::DisplayLinearGeneral, 256, 256, 1024},
    };
    for (const Case& c : cases) {
        // Both modes come from the same table row, as in CalculateMacrotileMode, so only
        // combinations that the table contains are exercised.
        const ArrayMode array = GetArrayMode(c.mode);
        const MicroTileMode micro = GetMicroTileMode(c.mode);
        EXPECT_EQ(CalculateTileSplit(c.mode, array, micro, 8), c.split_8bpp) << NameOf(c.mode);
        EXPECT_EQ(CalculateTileSplit(c.mode, array, micro, 32), c.split_32bpp) << NameOf(c.mode);
        EXPECT_EQ(CalculateTileSplit(c.mode, array, micro, 128), c.split_128bpp)
            << NameOf(c.mode);
    }
}

// Rows without PRT expect 0 to 4, PRT rows 8 to 12. One thin tile takes 64, 256, 1024, 4096 and
// 16384 bytes in the five columns, so the later ones mainly test the cap by the tile split:
// Depth2DThin128 stays at 1 from the second column on, since min(256, 128) / 64 is 2 and log2(2)
// is 1.
TEST(Tiling, MacroTileModeForEveryMacroTiledMode) {
    // (bpp, samples) per column.
    constexpr std::array<std::array<u32, 2>, 5> inputs{{{8, 1}, {32, 1}, {32, 4}, {64, 8}, {128, 16}}};
    struct Case {
        TileMode mode;
        // Element i belongs to inputs[i], so the two arrays must keep the same order and length.
        std::array<u32, 5> expected;
    };
    const Case cases[] = {
        {TM::Depth2DThin64, {0, 0, 0, 0, 0}},
        {TM::Depth2DThin128, {0, 1, 1, 1, 1}},
        {TM::Depth2DThin256, {0, 2, 2, 2, 2}},
        {TM::Depth2DThin512, {0, 2, 3, 3, 3}},
        {TM::Depth2DThin1K, {0, 2, 4, 4, 4}},
        {TM::Depth2DThinPrt256, {8, 10, 10, 10, 10}},
        {TM::Depth2DThinPrt1K, {8, 10, 12, 12, 12}},
        {TM::Display2DThin, {0, 2, 3, 4, 4}},
        {TM::DisplayThinPrt, {8, 10, 11, 12, 12}},
        {TM::Display2DThinPrt, {8, 10, 11, 12, 12}},
        {TM::Thin2DThin, {0, 2, 3, 4, 4}},
        {TM::Thin3DThin, {0, 2, 3, 4, 4}},
        {TM::ThinThinPrt, {8, 10, 11, 12, 12}},
        {TM::Thin2DThinPrt, {8, 10, 11, 12, 12}},
        {TM::Thin3DThinPrt, {8, 10, 11, 12, 12}},
        {TM::Thick2DThick, {2, 4, 4, 4, 4}},
        {TM::Thick3DThick, {2, 4, 4, 4, 4}},
        {TM::ThickThickPrt, {10, 12, 12, 12, 12}},
        {TM::Thick2DThickPrt, {10, 12, 12, 12, 12}},
        {TM::Thick3DThickPrt, {10, 12, 12, 12, 12}},
        {TM::Thick2DXThick, {3, 4, 4, 4, 4}},
        {TM::Thick3DXThick, {3, 4, 4, 4, 4}},
    };
    for (const Case& c : cases) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // MacroTileMode is a scoped enum, hence the cast before comparing with plain numbers.
            EXPECT_EQ(static_cast<u32>(CalculateMacrotileMode(c.mode, inputs[i][0], inputs[i][1])),
                      c.expected[i])
                << NameOf(c.mode) << " bpp " << inputs[i][0] << " samples " << inputs[i][1];
        }
    }

    // The worked examples.
    EXPECT_EQ(CalculateMacrotileMode(TM::Thin2DThin, 32, 1), MTM::Mode_1x1_16);
    // 32 bpp at 4 samples makes 1024 bytes, capped by the split of 64; 64 / 64 is 1 and log2(1) is
    // 0, the first row.
    EXPECT_EQ(CalculateMacrotileMode(TM::Depth2DThin64, 32, 4), MTM::Mode_1x4_16);
    // A tile below 64 bytes: log2(0) counts as -1.
    EXPECT_EQ(static_cast<u32>(CalculateMacrotileMode(TM::Thin2DThin, 4, 1)), 0xFFFFFFFFu);
    // The tile is again 32 bytes, but the PRT offset of 8 added to 0xFFFFFFFF wraps to 7, which is
    // a valid row.
    EXPECT_EQ(CalculateMacrotileMode(TM::Thin2DThinPrt, 4, 1), MTM::Mode_1x1_2_Dup);
}

TEST(Tiling, TileModeColumns) {
    EXPECT_EQ(GetArrayMode(TM::Thick3DXThick), ArrayMode::Array3DTiledXThick);
    EXPECT_EQ(GetMicroTileMode(TM::Depth1DThin), MicroTileMode::Depth);
    EXPECT_EQ(GetSampleSplit(TM::Display2DThin), 2u);
    EXPECT_EQ(GetTileSplitHw(TM::Depth2DThin512), 512u);
    // Colour rows hold 64 in this column, although CalculateTileSplit reads it for depth modes
    // only.
    EXPECT_EQ(GetTileSplitHw(TM::Thin2DThin), 64u);
    EXPECT_EQ(GetPipeConfig(TM::Thin2DThin), PipeConfig::P8_32x32_16x16);
    EXPECT_EQ(GetPipeConfig(TM::DisplayThinPrt), PipeConfig::P8_32x32_8x16);
    EXPECT_EQ(GetPipeConfig(TM::Thick3DXThick), PipeConfig::P8_32x32_8x16);
    EXPECT_EQ(GetAltPipeConfig(TM::Thick3DXThick), PipeConfig::P16_32x32_8x16);
    EXPECT_EQ(GetPipeConfig(TM::DisplayLinearGeneral), PipeConfig::P2);
    EXPECT_EQ(GetAltPipeConfig(TM::DisplayLinearGeneral), PipeConfig::P2);
    EXPECT_EQ(NameOf(TM::Depth2DThin64), "Depth2DThin64");
    EXPECT_EQ(NameOf(TM::DisplayLinearGeneral), "DisplayLinearGeneral");
    // These four values lie inside the 32-entry table and get their empty name from placeholder
    // rows, while 32 below is past its end.
    for (u32 unused = 27; unused <= 30; ++unused) {
        EXPECT_EQ(NameOf(static_cast<TM>(unused)), "");
    }
    EXPECT_EQ(NameOf(static_cast<TM>(32)), "");

    EXPECT_EQ(GetPipeCount(PipeConfig::P2), 2u);
    EXPECT_EQ(GetPipeCount(PipeConfig::P8_32x32_8x16), 8u);
    EXPECT_EQ(GetPipeCount(PipeConfig::P8_32x32_16x16), 8u);
    EXPECT_EQ(GetPipeCount(PipeConfig::P16_32x32_8x16), 16u);
}

TEST(Tiling, MacroTileAndArrayModeColumns) {
    const std::vector<u32> bank_height{4, 2, 1, 1, 1, 1, 1, 1, 8, 4, 2, 1, 1, 1, 1, 1};
    const std::vector<u32> num_banks{16, 16, 16, 16, 8, 4, 2, 2, 16, 16, 16, 16, 8, 4, 2, 2};
    const std::vector<u32> aspect{4, 2, 2, 2, 1, 1, 1, 1, 4, 4, 2, 2, 1, 1, 1, 1};
    const std::vector<u32> alt_bank_height{4, 4, 2, 2, 1, 1, 1, 1, 4, 4, 2, 1, 1, 1, 1, 1};
    const std::vector<u32> alt_num_banks{8, 8, 8, 8, 8, 8, 4, 2, 16, 8, 8, 8, 4, 4, 2, 2};
    const std::vector<u32> alt_aspect{2, 2, 1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 1, 1};
    // Takes a plain function pointer so that lookups can be passed by name, and collects results
    // in table order, position 0 being mode 0.
    const auto column = [](u32 (*lookup)(MacroTileMode)) {
        std::vector<u32> values;
        for (u32 mode = 0; mode < 16; ++mode) {
            values.push_back(lookup(static_cast<MacroTileMode>(mode)));
        }
        return values;
    };
    // The table stores no bank width; the lookup returns a constant for valid modes.
    EXPECT_EQ(column(GetBankWidth), std::vector<u32>(16, 1));
    EXPECT_EQ(column(GetBankHeight), bank_height);
    EXPECT_EQ(column(GetNumBanks), num_banks);
    EXPECT_EQ(column(GetMacrotileAspect), aspect);
    EXPECT_EQ(column(GetAltBankHeight), alt_bank_height);
    EXPECT_EQ(column(GetAltNumBanks), alt_num_banks);
    EXPECT_EQ(column(GetAltMacrotileAspect), alt_aspect);

    // Indexed by array mode: the two XThick modes, 8 and 14, are 8 deep and the other thick ones
    // 4.
    const std::vector<u32> thickness{1, 1, 1, 4, 1, 1, 1, 4, 8, 4, 4, 1, 1, 4, 8, 4};
    for (u32 mode = 0; mode < 16; ++mode) {
        const auto array = static_cast<ArrayMode>(mode);
        EXPECT_EQ(GetMicroTileThickness(array), thickness[mode]) << mode;
        // Values 0 to 3 are the linear and 1D modes, so macro tiling starts at 4.
        EXPECT_EQ(IsMacroTiled(array), mode >= 4) << mode;
        // The PRT modes are not contiguous, so they are listed one by one.
        const bool prt = mode == 5 || mode == 6 || mode == 9 || mode == 10 || mode == 11 ||
                         mode == 15;
        EXPECT_EQ(IsPrt(array), prt) << mode;
    }
}

using TilingDeath = testing::Test;

// The expected text is a regular expression searched for in the child's stderr, so part of the
// message is enough. 27 and 30 are the two ends of the unused range.
TEST(TilingDeath, LookupsOutsideTheTables) {
    for (u32 unused : {27u, 30u}) {
        EXPECT_EXIT((void)GetArrayMode(static_cast<TM>(unused)), testing::ExitedWithCode(23),
                    "Unreachable code!\nUnknown tile mode = " + std::to_string(unused));
    }
    // 32 fails the bounds check, whereas 27 and 30 fail on the empty name.
    EXPECT_EXIT((void)GetSampleSplit(static_cast<TM>(32)), testing::ExitedWithCode(23),
                "Unknown tile mode = 32");
    // Shows that the constant bank width is still guarded by the range check.
    EXPECT_EXIT((void)GetBankWidth(static_cast<MTM>(16)), testing::ExitedWithCode(23),
                "Unreachable code!\nUnknown macro tile mode = 16");
    EXPECT_EXIT((void)GetMicroTileThickness(static_cast<ArrayMode>(16)),
                testing::ExitedWithCode(23), "Unreachable code!\nUnknown array mode = 16");
    // P4_8x16 is a real enumerator, but no tile-mode row uses it, so it has no count.
    EXPECT_EXIT((void)GetPipeCount(PipeConfig::P4_8x16), testing::ExitedWithCode(23),
                "Unreachable code!\nUnknown pipe config = 4");
    EXPECT_EXIT((void)CalculateMacrotileMode(TM::Thin2DThin, 32, 3), testing::ExitedWithCode(23),
                "Assertion Failed!\nInvalid sample count 3");
    // 0 and 129 are the nearest values outside the accepted range of 1 to 128.
    EXPECT_EXIT((void)CalculateMacrotileMode(TM::Thin2DThin, 0, 1), testing::ExitedWithCode(23),
                "Assertion Failed!\nInvalid bpp 0");
    EXPECT_EXIT((void)CalculateMacrotileMode(TM::Thin2DThin, 129, 1), testing::ExitedWithCode(23),
                "Assertion Failed!\nInvalid bpp 129");
    // Sample count and bpp are valid here, so the earlier assertions pass and the array-mode check
    // is the one that fires.
    EXPECT_EXIT((void)CalculateMacrotileMode(TM::Thin1DThin, 32, 1), testing::ExitedWithCode(23),
                "Assertion Failed!\nTile mode not macro tiled");
}

} // namespace
} // namespace tiling_test
} // namespace AmdGpu
