/*
 * Computes where each byte of a tiled AMD GPU surface lies and moves data between the tiled and
 * the linear layout. MakeSurface sets up a surface and AddLevel appends its levels, each placed
 * right after those already there, so the order of the calls fixes the layout. ByteMap derives the
 * surface-wide parameters once, asks Offset for the place of each texel byte and records it by
 * linear position. Offset orders texels within a micro tile and then, for macro-tiled modes, works
 * the pipe and bank numbers into the address. Detile and Tile read the same map in opposite
 * directions.
 */
#include "reference_tiler.h"

#include <algorithm>
#include <array>
#include <bit>
#include <stdexcept>
#include <string_view>

namespace TilingReference {

namespace {

using AmdGpu::ArrayMode;
using AmdGpu::MicroTileMode;

// Where each bit of a texel's index inside its micro tile comes from, lowest bit first:
// "x1" is bit 1 of the x coordinate, "z0" bit 0 of the slice.
std::string_view PixelIndexSequence(MicroTileMode mode, std::uint32_t bpp) {
    // Each sequence is a list of two-character tokens with one space between them; ReadSequence
    // relies on that fixed spacing. In the thin order, the texel x = 3, y = 1 sets x0, y0 and x1
    // and so gets index 7.
    switch (mode) {
    case MicroTileMode::Display:
        switch (bpp) {
        case 8: return "x0 x1 x2 y1 y0 y2";
        case 16: return "x0 x1 x2 y0 y1 y2";
        case 32: return "x0 x1 y0 x2 y1 y2";
        case 64: return "x0 y0 x1 x2 y1 y2";
        case 128: return "y0 x0 x1 x2 y1 y2";
        default: return "x0 y0 x1 y1 x2 y2";  // 96 bits: the hardware has none; the thin one
        }
    case MicroTileMode::Thin:
    case MicroTileMode::Depth: return "x0 y0 x1 y1 x2 y2";
    case MicroTileMode::Rotated:
    case MicroTileMode::Thick:
        switch (bpp) {
        case 8:
        case 16: return "x0 y0 x1 y1 z0 z1 x2 y2";
        case 32: return "x0 y0 x1 z0 y1 z1 x2 y2";
        default: return "x0 y0 z0 x1 y1 z1 x2 y2";  // 64, 128, and 96 with no sequence of its own
        }
    }
    // Reached only with a mode that has no case above, since each inner switch has a default that
    // returns.
    throw std::invalid_argument("micro tile mode");
}

// A micro-tile index sequence read once: for each index bit, the coordinate (0 x, 1 y, 2 slice)
// and its bit.
struct IndexBits {
    // Nine entries cover the largest case: eight bits from the longest sequence plus one more for
    // micro tiles of eight slices, 512 texels in all.
    std::array<std::uint8_t, 9> axis{};
    std::array<std::uint8_t, 9> bit{};
    unsigned count = 0;
};

IndexBits ReadSequence(MicroTileMode mode, std::uint32_t bpp, std::uint32_t thickness) {
    const std::string_view sequence = PixelIndexSequence(mode, bpp);
    IndexBits out;
    // Tokens begin at every third character, so "x0 y0 x1" is read at 0, 3 and 6. The bound makes
    // sure that the digit after the axis letter exists.
    for (std::size_t i = 0; i + 1 < sequence.size(); i += 3, ++out.count) {
        out.axis[out.count] = sequence[i] == 'x' ? 0 : sequence[i] == 'y' ? 1 : 2;
        out.bit[out.count] = static_cast<std::uint8_t>(sequence[i + 1] - '0');
    }
    // Eight slices deep micro tiles take the slice's third bit on top.
    if ((mode == MicroTileMode::Thick || mode == MicroTileMode::Rotated) && thickness == 8) {
        out.axis[out.count] = 2;
        out.bit[out.count] = 2;
        ++out.count;
    }
    return out;
}

// Gathers the selected coordinate bits into an index. Higher bits are ignored, so callers can pass
// coordinates of the whole surface: x = 11 gives the same index as x = 3.
std::uint64_t PixelIndex(const IndexBits& bits, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    const std::uint32_t coordinates[3] = {x, y, z};
    std::uint64_t index = 0;
    for (unsigned i = 0; i < bits.count; ++i) {
        index |= static_cast<std::uint64_t>((coordinates[bits.axis[i]] >> bits.bit[i]) & 1) << i;
    }
    return index;
}

std::uint32_t BitOf(std::uint64_t value, unsigned bit) {
    return static_cast<std::uint32_t>((value >> bit) & 1);
}

// The PRT modes are not in this list, so they get neither the slice swizzle in Pipe nor the slice
// rotation in Bank.
bool Is3D(ArrayMode mode) {
    return mode == ArrayMode::Array3DTiledThin1 || mode == ArrayMode::Array3DTiledThick ||
           mode == ArrayMode::Array3DTiledXThick;
}

bool Is2D(ArrayMode mode) {
    return mode == ArrayMode::Array2DTiledThin1 || mode == ArrayMode::Array2DTiledThick ||
           mode == ArrayMode::Array2DTiledXThick;
}

// Thin array modes whose banks rotate with the tile-split slice.
bool RotatesBanksWithSplit(ArrayMode mode) {
    // Unlike the two tests above, this one includes PRT modes.
    return mode == ArrayMode::Array2DTiledThin1 || mode == ArrayMode::ArrayPrt2DTiledThin1 ||
           mode == ArrayMode::ArrayPrt3DTiledThin1 || mode == ArrayMode::Array3DTiledThin1;
}

// Macro-tile geometry of a surface.
struct Macro {
    // The split is in bytes. The aspect trades height for width and leaves the area unchanged:
    // with 8 pipes, 16 banks, bank width 1, bank height 4 and aspect 2, a macro tile is 128 by 256
    // texels.
    AmdGpu::PipeConfig pipe_config;
    std::uint32_t pipes, banks, bank_width, bank_height, aspect, split;
    std::uint32_t Width() const { return 8 * bank_width * pipes * aspect; }
    std::uint32_t Height() const { return 8 * bank_height * banks / aspect; }
};

// The macro tile mode depends on the texel size and sample count as well as the tile mode, so this
// geometry cannot be reused for a surface that differs in either.
Macro MacroOf(const Surface& s) {
    const MicroTileMode micro = AmdGpu::GetMicroTileMode(s.tile_mode);
    const AmdGpu::MacroTileMode mode = AmdGpu::CalculateMacrotileMode(s.tile_mode, s.bpp, s.num_samples);
    return Macro{
        .pipe_config = AmdGpu::GetPipeConfig(s.tile_mode),
        .pipes = AmdGpu::GetPipeCount(AmdGpu::GetPipeConfig(s.tile_mode)),
        .banks = AmdGpu::GetNumBanks(mode),
        .bank_width = AmdGpu::GetBankWidth(mode),
        .bank_height = AmdGpu::GetBankHeight(mode),
        .aspect = AmdGpu::GetMacrotileAspect(mode),
        .split = AmdGpu::CalculateTileSplit(s.tile_mode, s.array_mode, micro, s.bpp),
    };
}

std::uint32_t Pipe(const Surface& s, const Macro& m, std::uint32_t x, std::uint32_t y, std::uint32_t slice,
                   std::uint32_t thickness) {
    // Pipes change between micro tiles, never within one, so the coordinates are first reduced to
    // units of 8 texels.
    const std::uint32_t tx = x / 8;
    const std::uint32_t ty = y / 8;
    std::uint32_t pipe = 0;
    switch (m.pipe_config) {
    case AmdGpu::PipeConfig::P2:
        pipe = BitOf(tx, 0) ^ BitOf(ty, 0);
        break;
    case AmdGpu::PipeConfig::P8_32x32_8x16:
        // The shifts bind tighter than the ors, so each bracket supplies one pipe bit. Micro tile
        // (1, 0) sets only the middle one and gives pipe 2; the 16x16 layout below gives pipe 1
        // for the same tile.
        pipe = (BitOf(tx, 1) ^ BitOf(ty, 0) ^ BitOf(tx, 2)) | (BitOf(tx, 0) ^ BitOf(ty, 1)) << 1 |
               (BitOf(tx, 2) ^ BitOf(ty, 2)) << 2;
        break;
    case AmdGpu::PipeConfig::P8_32x32_16x16:
        pipe = (BitOf(tx, 0) ^ BitOf(ty, 0) ^ BitOf(tx, 1)) | (BitOf(tx, 1) ^ BitOf(ty, 1)) << 1 |
               (BitOf(tx, 2) ^ BitOf(ty, 2)) << 2;
        break;
    default:
        break;
    }
    if (Is3D(s.array_mode)) {
        // Each group of slices moves on by a fixed step: 3 for 8 pipes, so group 2 is XORed with
        // 6. For 2 pipes the formula alone would give 0, and the max raises it to 1.
        const std::uint32_t swizzle = std::max(1u, m.pipes / 2 - 1) * (slice / thickness);
        pipe ^= swizzle & (m.pipes - 1);
    }
    return pipe;
}

std::uint32_t Bank(const Surface& s, const Macro& m, std::uint32_t x, std::uint32_t y, std::uint32_t slice,
                   std::uint32_t thickness, std::uint32_t split_slice) {
    // A bank column is bank_width micro tiles on each pipe, so with 8 pipes and bank width 1 the
    // column changes every 64 texels.
    const std::uint32_t bx = (x / 8) / (m.bank_width * m.pipes);
    const std::uint32_t by = (y / 8) / m.bank_height;
    // Bit i of the bank from bits of bx and by; each column lists them as (axis, bit) pairs.
    std::uint32_t bank = 0;
    switch (m.banks) {
    case 16:
        // The row bits enter in reverse order, lowest row bit into highest bank bit: at bx = 0,
        // going from by = 0 to by = 1 jumps from bank 0 to bank 8.
        bank = (BitOf(bx, 0) ^ BitOf(by, 3)) | (BitOf(bx, 1) ^ BitOf(by, 2) ^ BitOf(by, 3)) << 1 |
               (BitOf(bx, 2) ^ BitOf(by, 1)) << 2 | (BitOf(bx, 3) ^ BitOf(by, 0)) << 3;
        break;
    case 8:
        bank = (BitOf(bx, 0) ^ BitOf(by, 2)) | (BitOf(bx, 1) ^ BitOf(by, 1) ^ BitOf(by, 2)) << 1 |
               (BitOf(bx, 2) ^ BitOf(by, 0)) << 2;
        break;
    case 4:
        bank = (BitOf(bx, 0) ^ BitOf(by, 1)) | (BitOf(bx, 1) ^ BitOf(by, 0)) << 1;
        break;
    case 2:
        bank = BitOf(bx, 0) ^ BitOf(by, 0);
        break;
    default:
        break;
    }
    const std::uint32_t group = slice / thickness;
    std::uint32_t rotation = 0;
    if (Is2D(s.array_mode)) {
        // With 16 banks each group of slices rotates the banks by 7.
        rotation = (m.banks / 2 - 1) * group;
    } else if (Is3D(s.array_mode)) {
        // The product is formed before the division, so the bank moves only once the pipe steps
        // add up to a full round: with 8 pipes, group 2 gives 6 / 8 = 0 and group 3 gives 9 / 8 =
        // 1.
        rotation = std::max(1u, m.pipes / 2 - 1) * group / m.pipes;
    }
    const std::uint32_t split_rotation = RotatesBanksWithSplit(s.array_mode) ? (m.banks / 2 + 1) * split_slice : 0;
    // Swizzle and slice rotation are added together, but the split rotation is XORed in
    // separately, so the grouping matters. The mask wraps the result and needs a power-of-two bank
    // count.
    return ((bank ^ (s.bank_swizzle + rotation)) ^ split_rotation) & (m.banks - 1);
}

} // namespace

Surface MakeSurface(AmdGpu::TileMode tile_mode, std::uint32_t bpp, std::uint32_t num_samples,
                    std::uint32_t bank_swizzle) {
    Surface s;
    s.tile_mode = tile_mode;
    // The array mode is derived from the tile mode, and later steps use both, so the two have to
    // be changed together.
    s.array_mode = AmdGpu::GetArrayMode(tile_mode);
    s.bpp = bpp;
    s.num_samples = num_samples;
    s.bank_swizzle = bank_swizzle;
    return s;
}

// Gives the block size to which a level's pitch and height should be aligned. Offset divides by
// these sizes and rounds down, so a partial tile at an edge would not be counted in a row or
// slice.
TileExtent TileExtentOf(const Surface& s) {
    const std::uint32_t thickness = AmdGpu::GetMicroTileThickness(s.array_mode);
    if (!AmdGpu::IsMacroTiled(s.array_mode)) {
        return {8, 8, thickness};
    }
    const Macro m = MacroOf(s);
    return {m.Width(), m.Height(), thickness};
}

void AddLevel(Surface& s, std::uint32_t pitch, std::uint32_t height, std::uint32_t slices) {
    const std::uint32_t thickness = AmdGpu::GetMicroTileThickness(s.array_mode);
    // Slices are rounded up to whole micro tiles: 5 slices at thickness 4 take the space of 8.
    const std::uint64_t padded = (slices + thickness - 1) / thickness * thickness;
    const std::uint64_t size = std::uint64_t{pitch} * height * padded * (s.bpp / 8) * s.num_samples;
    // The size is computed in 64 bits and checked before it is narrowed to the 32-bit field of
    // Level.
    if (size > 0xFFFFFFFFu) {
        throw std::invalid_argument("level too large");
    }
    // SurfaceBytes runs before the new level is in the list, so its sum is this level's offset:
    // after levels of 4096 and 1024 bytes the next starts at 5120.
    s.levels.push_back(Level{pitch, height, static_cast<std::uint32_t>(size),
                             static_cast<std::uint32_t>(SurfaceBytes(s))});
}

std::uint64_t SurfaceBytes(const Surface& s) {
    std::uint64_t bytes = 0;
    for (const Level& level : s.levels) {
        bytes += level.size;
    }
    return bytes;
}

namespace {

// Everything of a surface's layout that does not depend on the texel.
struct Params {
    MicroTileMode micro;
    std::uint32_t thickness;
    std::uint64_t texel_bytes;
    std::uint64_t samples;
    bool macro;
    IndexBits index_bits;
    // Filled only when macro is true; Offset returns on its other path before it reads this.
    Macro m{};
};

Params ParamsOf(const Surface& s) {
    Params p{
        .micro = AmdGpu::GetMicroTileMode(s.tile_mode),
        .thickness = AmdGpu::GetMicroTileThickness(s.array_mode),
        .texel_bytes = s.bpp / 8,
        .samples = s.num_samples,
        .macro = AmdGpu::IsMacroTiled(s.array_mode),
    };
    // The sequence depends on the micro tile mode and thickness, so it is read after those are
    // set.
    p.index_bits = ReadSequence(p.micro, s.bpp, p.thickness);
    if (p.macro) {
        p.m = MacroOf(s);
    }
    return p;
}

std::uint64_t Offset(const Surface& s, const Params& p, const Level& level, std::uint32_t x, std::uint32_t y,
                     std::uint32_t slice, std::uint32_t byte) {
    // Depth micro tiles keep a texel's samples together; the others keep each sample's texels
    // together, sample 0 first.
    const std::uint64_t sample0_stride = p.micro == MicroTileMode::Depth ? p.texel_bytes * p.samples : p.texel_bytes;
    // For a 4-byte texel at index 7, byte 2 lies at 30 within the tile; in a depth tile with four
    // samples the stride is 16 and it lies at 114.
    std::uint64_t in_tile = PixelIndex(p.index_bits, x, y, slice) * sample0_stride + byte;
    std::uint64_t tile_bytes = 64 * p.thickness * p.texel_bytes * p.samples;
    const std::uint64_t group = slice / p.thickness;

    if (!p.macro) {
        // Without macro tiles the micro tiles simply follow each other row by row. At pitch 64
        // with 4-byte texels a thin tile takes 256 bytes, so the texel (8, 8) is in tile 9 and
        // starts at byte 2304.
        const std::uint64_t tiles_per_row = level.pitch / 8;
        const std::uint64_t slice_group_bytes =
            std::uint64_t{level.pitch} * level.height * p.thickness * p.texel_bytes * p.samples;
        return group * slice_group_bytes + ((y / 8) * tiles_per_row + x / 8) * tile_bytes + in_tile;
    }

    const Macro& m = p.m;
    // A micro tile larger than the tile split is cut into split-sized pieces, each of which
    // goes into a slice of its own. A 96-bit micro tile that is no whole number of pieces
    // stays whole.
    std::uint64_t pieces = 1;
    std::uint64_t piece = 0;
    // A thin 4-byte texel with four samples makes a 1024-byte tile; a split of 256 cuts it into 4
    // pieces, and byte 300 falls into piece 1 at 44. The order of the assignments matters, since
    // the count and the piece number need the values from before the cut.
    if (p.thickness == 1 && tile_bytes > m.split && tile_bytes % m.split == 0) {
        pieces = tile_bytes / m.split;
        piece = in_tile / m.split;
        in_tile %= m.split;
        tile_bytes = m.split;
    }
    // A macro tile holds bank_width x bank_height micro tiles of each pipe and bank.
    const std::uint64_t macro_bytes = tile_bytes * m.bank_width * m.bank_height;
    const std::uint64_t macros_per_row = level.pitch / m.Width();
    const std::uint64_t macros_per_slice = macros_per_row * (level.height / m.Height());
    const std::uint64_t macro_index = (y / m.Height()) * macros_per_row + x / m.Width();
    // The tile's place among those of its own pipe and bank: dividing the column by the pipe count
    // skips the neighbours that belong to other pipes.
    const std::uint64_t tile_in_macro =
        ((y / 8) % m.bank_height) * m.bank_width + ((x / 8) / m.pipes) % m.bank_width;
    // Pieces act as extra slices: with 4 pieces, piece 2 of slice group 1 goes into slice 6. This
    // offset counts bytes within one pipe and bank, whose numbers are added below.
    const std::uint64_t linear_offset = macros_per_slice * macro_bytes * (piece + pieces * group) +
                                        macro_index * macro_bytes + tile_in_macro * tile_bytes + in_tile;

    std::uint32_t px = x;
    std::uint32_t py = y;
    if (AmdGpu::IsPrt(s.array_mode)) {
        // Reducing the coordinates makes the pipe and bank pattern repeat in each macro tile. The
        // linear offset above still uses the full position.
        px %= m.Width();
        py %= m.Height();
    }
    const std::uint64_t pipe = Pipe(s, m, px, py, slice, p.thickness);
    const std::uint64_t bank = Bank(s, m, px, py, slice, p.thickness, static_cast<std::uint32_t>(piece));
    // Counting trailing zeros gives the logarithm of a power of two. With 8 pipes and 16 banks,
    // offset 0x1234 on pipe 5 and bank 3 becomes 0x34, 5 << 8, 3 << 11 and 0x12 << 15 combined,
    // which is 0x91D34.
    const unsigned pipe_bits = static_cast<unsigned>(std::countr_zero(m.pipes));
    const unsigned bank_bits = static_cast<unsigned>(std::countr_zero(m.banks));
    // 256-byte pipe interleave: the pipe and bank numbers sit between the low byte and the rest.
    return (linear_offset % 256) | pipe << 8 | bank << (8 + pipe_bits) |
           (linear_offset / 256) << (8 + pipe_bits + bank_bits);
}

} // namespace

// The result is relative to the start of the level, not of the surface. The parameters are worked
// out anew on each call, so ByteMap goes to Offset directly instead.
std::uint64_t TiledByteOffset(const Surface& s, const Level& level, std::uint32_t x, std::uint32_t y,
                              std::uint32_t slice, std::uint32_t byte) {
    return Offset(s, ParamsOf(s), level, x, y, slice, byte);
}

ByteMapping ByteMap(const Surface& s, std::uint64_t linear_bytes,
                                                  std::uint64_t tiled_bytes) {
    const std::uint32_t texel_bytes = s.bpp / 8;
    // Entries start empty and stay so for linear bytes that have no place in the tiled data.
    ByteMapping map(linear_bytes);
    const Params params = ParamsOf(s);
    std::vector<std::uint64_t> where(texel_bytes);
    std::uint64_t first_texel = 0;
    for (const Level& level : s.levels) {
        // The level size includes padded slices and samples, so this count does too.
        const std::uint64_t texels = level.size / texel_bytes;
        const std::uint64_t per_slice = std::uint64_t{level.pitch} * level.height;
        // Rounds up to include a partly filled slice, and the test avoids a division by zero for a
        // level without area.
        const std::uint64_t slices = per_slice == 0 ? 0 : (texels + per_slice - 1) / per_slice;
        const std::uint64_t level_end = std::uint64_t{level.offset} + level.size;
        for (std::uint32_t slice = 0; slice < slices; ++slice) {
            for (std::uint32_t y = 0; y < level.height; ++y) {
                for (std::uint32_t x = 0; x < level.pitch; ++x) {
                    const std::uint64_t t = slice * per_slice + std::uint64_t{y} * level.pitch + x;
                    const std::uint64_t linear = (first_texel + t) * texel_bytes;
                    // A texel that would run past the end of the linear buffer is left out whole.
                    if (t >= texels || linear + texel_bytes > linear_bytes) {
                        continue;
                    }
                    bool inside = true;
                    // All bytes of the texel are located and checked before one is recorded, so a
                    // texel is mapped completely or not at all.
                    for (std::uint32_t b = 0; b < texel_bytes && inside; ++b) {
                        where[b] = level.offset + Offset(s, params, level, x, y, slice, b);
                        inside = where[b] < level_end && where[b] < tiled_bytes;
                    }
                    if (!inside) {
                        continue;
                    }
                    for (std::uint32_t b = 0; b < texel_bytes; ++b) {
                        map[linear + b] = where[b];
                    }
                }
            }
        }
        // Levels follow each other in the linear data without gaps, each starting after the full
        // texel count of the one before.
        first_texel += texels;
    }
    return map;
}

// Linear bytes with an empty entry, or one beyond the tiled data, keep their old contents, so the
// caller decides what they hold beforehand.
void Detile(const ByteMapping& map, std::span<const std::uint8_t> tiled, std::span<std::uint8_t> linear) {
    for (std::size_t i = 0; i < map.size() && i < linear.size(); ++i) {
        if (map[i] && *map[i] < tiled.size()) {
            linear[i] = tiled[*map[i]];
        }
    }
}

// Tiled bytes that no entry points to, such as padding, are left as they were.
void Tile(const ByteMapping& map, std::span<const std::uint8_t> linear, std::span<std::uint8_t> tiled) {
    for (std::size_t i = 0; i < map.size() && i < linear.size(); ++i) {
        if (map[i] && *map[i] < tiled.size()) {
            tiled[*map[i]] = linear[i];
        }
    }
}

// Builds a map for this one call, at the cost of an address calculation per byte. To convert
// several buffers of the same surface and sizes, call ByteMap once and use the overload that takes
// the map.
void Detile(const Surface& s, std::span<const std::uint8_t> tiled, std::span<std::uint8_t> linear) {
    Detile(ByteMap(s, linear.size(), tiled.size()), tiled, linear);
}

void Tile(const Surface& s, std::span<const std::uint8_t> linear, std::span<std::uint8_t> tiled) {
    Tile(ByteMap(s, linear.size(), tiled.size()), linear, tiled);
}

} // namespace TilingReference
