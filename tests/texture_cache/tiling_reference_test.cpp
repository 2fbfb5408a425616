// The reference tiler against offsets derived by hand, and its layouts as permutations of the
// level's bytes.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference_tiler.h"

namespace tiling_reference_test {
namespace {

using AmdGpu::TileMode;
using TilingReference::Level;
using TilingReference::Surface;

struct HandOffset {
    std::uint32_t x, y, slice;
    std::uint64_t offset;
};

void ExpectOffsets(const Surface& surface, const std::vector<HandOffset>& cases) {
    for (const HandOffset& c : cases) {
        const Level& level = surface.levels.at(0);
        EXPECT_EQ(TilingReference::TiledByteOffset(surface, level, c.x, c.y, c.slice, 0), c.offset)
            << AmdGpu::NameOf(surface.tile_mode) << " texel (" << c.x << ", " << c.y << ", " << c.slice << ")";
    }
}

// 1D thin tiling, 32-bit texels, 16 x 16 x 2. Micro tiles of 8 x 8 texels (256 bytes) run row
// by row, two per row; a slice is 16 * 16 * 4 = 1024 bytes. The thin index takes the bits
// x0 y0 x1 y1 x2 y2 from bit 0 up.
//   (5, 3): tile 0; x = 101b, y = 011b: 1 | 1<<1 | 0<<2 | 1<<3 | 1<<4 | 0<<5 = 27, byte 108.
//   (9, 10): tile row 1, column 1, tile 3 at 768; in the tile x = 1, y = 2: 1 | 1<<3 = 9, + 36.
//   (0, 0) of slice 1: 1024.
TEST(TilingReference, Thin1DThin32BitOffsetsDerivedByHand) {
    Surface s = TilingReference::MakeSurface(TileMode::Thin1DThin, 32);
    TilingReference::AddLevel(s, 16, 16, 2);
    EXPECT_EQ(s.levels[0].size, 2048u);
    ExpectOffsets(s, {{0, 0, 0, 0}, {5, 3, 0, 108}, {9, 10, 0, 804}, {0, 0, 1, 1024}});
}

// 1D display tiling, 8-bit texels, 16 x 8: micro tiles of 64 bytes; the 8-bit display index
// takes x0 x1 x2 y1 y0 y2.
//   (6, 5): x = 110b, y = 101b: 0 | 1<<1 | 1<<2 | 0<<3 | 1<<4 | 1<<5 = 54.
//   (13, 2): tile 1 at 64; in the tile x = 101b, y = 010b: 1 | 0 | 1<<2 | 1<<3 = 13, byte 77.
TEST(TilingReference, Display1DThin8BitOffsetsDerivedByHand) {
    Surface s = TilingReference::MakeSurface(TileMode::Display1DThin, 8);
    TilingReference::AddLevel(s, 16, 8, 1);
    ExpectOffsets(s, {{6, 5, 0, 54}, {13, 2, 0, 77}, {7, 7, 0, 63}});
}

// 2D thin tiling, 32-bit texels, bank swizzle 5. Thin2DThin at 32 bits is macro-tile mode
// 1x1_16: bank width 1, bank height 1, 16 banks (4 bits), aspect 2; pipe configuration
// P8_32x32_16x16 (8 pipes, 3 bits). Micro tile 256 bytes, tile split 512, so no split. Macro
// tile 8*1*8*2 = 128 wide, 8*1*16/2 = 64 high, 256 * 1 * 1 = 256 bytes. Level 128 x 64 x 2:
// one macro tile per slice.
// The address is (total & 255) | pipe << 8 | bank << 11 | (total >> 8) << 15.
//   (0, 0, 0): total 0, pipe 0, bank 0 ^ 5 = 5: 5 << 11 = 10240.
//   (9, 0, 0): x/8 = 1, pipe p0 = x3^y3^x4 = 1; bank bits from (x/8)/8 = 0, bank 5; in the
//     micro tile x = 1: index 1, total 4. 4 | 1<<8 | 5<<11 = 10500.
//   (70, 20, 0): x/8 = 8 (x3 x4 x5 = 0), y/8 = 2 (y4 = 1): pipe p1 = x4^y4 = 1, pipe 2. Bank
//     from (x/8)/8 = 1 and (y/8)/1 = 2: b0 = x3^y6 = 1, b2 = x5^y4 = 1, bank 5, ^ 5 = 0. In the
//     micro tile x = 110b, y = 100b: 1<<2 | 1<<4 | 1<<5 = 52, total 208. 208 | 2<<8 = 720.
//   (0, 0, 1): slice bytes 256, total 256; 2D banks rotate by (16/2 - 1) * 1 = 7 per slice:
//     bank 0 ^ (5 + 7) = 12. 0 | 12<<11 | 1<<15 = 57344.
TEST(TilingReference, Thin2DThinWithBankSwizzleOffsetsDerivedByHand) {
    Surface s = TilingReference::MakeSurface(TileMode::Thin2DThin, 32, 1, 5);
    const TilingReference::TileExtent extent = TilingReference::TileExtentOf(s);
    EXPECT_EQ(extent.width, 128u);
    EXPECT_EQ(extent.height, 64u);
    TilingReference::AddLevel(s, 128, 64, 2);
    ExpectOffsets(s, {{0, 0, 0, 10240}, {9, 0, 0, 10500}, {70, 20, 0, 720}, {0, 0, 1, 57344}});
}

// A level whose pitch and height are whole tiles maps its texels one to one onto its bytes:
// every byte of the level is the home of exactly one byte of one texel.
TEST(TilingReference, WholeTileLevelsArePermutationsOfTheirBytes) {
    for (std::uint32_t value = 0; value < 32; ++value) {
        const auto mode = static_cast<TileMode>(value);
        if (AmdGpu::NameOf(mode).empty() || mode == TileMode::DisplayLinearAligned ||
            mode == TileMode::DisplayLinearGeneral) {
            continue;
        }
        for (const std::uint32_t bpp : {8u, 16u, 32u, 64u, 96u, 128u}) {
            Surface s = TilingReference::MakeSurface(mode, bpp, 1, 3);
            const TilingReference::TileExtent extent = TilingReference::TileExtentOf(s);
            const bool macro = AmdGpu::IsMacroTiled(s.array_mode);
            TilingReference::AddLevel(s, extent.width * (macro ? 2 : 3), extent.height * (macro ? 1 : 2),
                                      extent.thickness > 1 ? extent.thickness * 2 : 2);
            const std::uint64_t bytes = TilingReference::SurfaceBytes(s);
            const auto map = TilingReference::ByteMap(s, bytes, bytes);
            std::vector<std::uint8_t> hits(bytes);
            std::uint64_t unmapped = 0;
            std::uint64_t twice = 0;
            for (const auto& target : map) {
                if (!target) {
                    ++unmapped;
                } else if (hits[*target]++ != 0) {
                    ++twice;
                }
            }
            EXPECT_EQ(unmapped, 0u) << AmdGpu::NameOf(mode) << " " << bpp << " bits";
            EXPECT_EQ(twice, 0u) << AmdGpu::NameOf(mode) << " " << bpp << " bits";
        }
    }
}

// Only sample 0 is converted: a two-sample depth level maps half its bytes, none twice, and
// the texels past the level's real slices (whose addresses fall past the level) not at all.
TEST(TilingReference, MultisampleLevelsConvertSampleZeroOnly) {
    Surface s = TilingReference::MakeSurface(TileMode::Depth1DThin, 32, 2);
    TilingReference::AddLevel(s, 16, 8, 1);
    ASSERT_EQ(s.levels[0].size, 16u * 8 * 4 * 2);
    const auto map = TilingReference::ByteMap(s, s.levels[0].size, s.levels[0].size);
    std::vector<std::uint8_t> hits(s.levels[0].size);
    for (std::size_t i = 0; i < map.size(); ++i) {
        const bool first_slice = i < 16u * 8 * 4;
        ASSERT_EQ(map[i].has_value(), first_slice) << "linear byte " << i;
        if (map[i]) {
            EXPECT_EQ(hits[*map[i]]++, 0) << "linear byte " << i;
        }
    }
    // Depth micro tiles keep a texel's samples side by side: texel 1 of the tile sits 8 bytes on.
    EXPECT_EQ(TilingReference::TiledByteOffset(s, s.levels[0], 1, 0, 0, 0), 8u);
}

} // namespace
} // namespace tiling_reference_test
