// CPU reference of the guest GPU's tiled surface layouts, for testing the tiling programs.
// Written apart from them: it walks every texel by its coordinate (level, slice, y, x) and
// places it byte by byte with 64-bit arithmetic, taking every parameter from the tiling tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "video_core/amdgpu/tiling.h"

namespace TilingReference {

struct Level {
    std::uint32_t pitch = 0;   // texels per row
    std::uint32_t height = 0;  // rows per slice
    std::uint32_t size = 0;    // bytes of the level, every slice (and sample) included
    std::uint32_t offset = 0;  // byte offset of the level in the tiled surface
};

struct Surface {
    AmdGpu::TileMode tile_mode = AmdGpu::TileMode::Thin1DThin;
    AmdGpu::ArrayMode array_mode = AmdGpu::ArrayMode::Array1DTiledThin1;
    std::uint32_t bpp = 32;
    std::uint32_t num_samples = 1;
    std::uint32_t bank_swizzle = 0;
    std::vector<Level> levels;  // the described levels
};

// The surface for a tile mode, with its own array mode.
Surface MakeSurface(AmdGpu::TileMode tile_mode, std::uint32_t bpp, std::uint32_t num_samples = 1,
                    std::uint32_t bank_swizzle = 0);

// Width and height in texels of the tiles a level's pitch and height must be multiples of
// (8 x 8 for 1D tiling, the macro tile otherwise), and the micro tile thickness.
struct TileExtent {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t thickness = 0;
};
TileExtent TileExtentOf(const Surface& surface);

// Appends a level of pitch x height texels and `slices` slices (rounded up to the thickness)
// after the last one.
void AddLevel(Surface& surface, std::uint32_t pitch, std::uint32_t height, std::uint32_t slices);

// Sum of the level sizes.
std::uint64_t SurfaceBytes(const Surface& surface);

// Byte offset, from the start of the level, of byte `byte` of sample 0 of the texel.
std::uint64_t TiledByteOffset(const Surface& surface, const Level& level, std::uint32_t x, std::uint32_t y,
                              std::uint32_t slice, std::uint32_t byte);

// The tiled byte (from the surface start) of every byte of the linear bytes, in linear order;
// none for the bytes of texels that are not converted. Linear layout: the levels back to back,
// level 0 first, each as size / texel bytes texels, row-major, slice after slice. A texel is
// converted when it lies inside the linear bytes and every byte of it falls inside its level
// and the tiled bytes.
using ByteMapping = std::vector<std::optional<std::uint64_t>>;
ByteMapping ByteMap(const Surface& surface, std::uint64_t linear_bytes, std::uint64_t tiled_bytes);

// Detiling and tiling by that mapping; nothing else is touched.
void Detile(const Surface& surface, std::span<const std::uint8_t> tiled, std::span<std::uint8_t> linear);
void Tile(const Surface& surface, std::span<const std::uint8_t> linear, std::span<std::uint8_t> tiled);
// The same with a mapping made for these sizes.
void Detile(const ByteMapping& map, std::span<const std::uint8_t> tiled, std::span<std::uint8_t> linear);
void Tile(const ByteMapping& map, std::span<const std::uint8_t> linear, std::span<std::uint8_t> tiled);

} // namespace TilingReference
