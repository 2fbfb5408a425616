// Tiler and detiler of guest surfaces: one invocation converts one texel between the guest's
// tiled layout (tiled_data) and the linear layout of the host upload (linear_data).
//
// Built twelve times, once per texel width (BITS_PER_TEXEL: 8, 16, 32, 64, 96 or 128) and
// tiling family (MACRO_TILED 0 for 1D tiling, 1 for 2D, 3D and PRT tiling). The tiling
// parameters arrive as specialization constants, the level layout in the uniform block.
//
// The linear data holds the described levels back to back, level 0 first, each row-major with
// rows of `pitch` texels, `height` rows per slice, slices one after another; invocation gid
// converts linear texel gid. Texels past the last described level or past the bound linear
// range, and tiled addresses outside the texel's own level or the bound tiled range, are neither
// read nor written: the tiler never touches guest bytes it was not given.
//
// All arithmetic is unsigned 32-bit with truncating division.
#version 450

#extension GL_EXT_scalar_block_layout : require
#if BITS_PER_TEXEL == 8
#extension GL_EXT_shader_8bit_storage : require
#elif BITS_PER_TEXEL == 16
#extension GL_EXT_shader_16bit_storage : require
#endif

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#if BITS_PER_TEXEL == 8
#define TEXEL uint8_t
#elif BITS_PER_TEXEL == 16
#define TEXEL uint16_t
#elif BITS_PER_TEXEL == 32
#define TEXEL uint
#elif BITS_PER_TEXEL == 64
#define TEXEL uvec2
#elif BITS_PER_TEXEL == 96
// Three tightly packed dwords: std430 gives the struct a 12-byte stride, where uvec3 would
// take 16.
struct Texel96 {
    uint x;
    uint y;
    uint z;
};
#define TEXEL Texel96
#elif BITS_PER_TEXEL == 128
#define TEXEL uvec4
#else
#error "BITS_PER_TEXEL must be 8, 16, 32, 64, 96 or 128"
#endif

const uint BPP = BITS_PER_TEXEL;
const uint TEXEL_BYTES = BITS_PER_TEXEL / 8;

layout(constant_id = 0) const uint NUM_SAMPLES = 1;
layout(constant_id = 1) const uint MICRO_TILE_MODE = 1;
layout(constant_id = 2) const uint MICRO_TILE_THICKNESS = 1;
layout(constant_id = 3) const uint IS_TILER = 0;
#if MACRO_TILED
layout(constant_id = 4) const uint ARRAY_MODE = 0;
layout(constant_id = 5) const uint PIPE_CONFIG = 0;
layout(constant_id = 6) const uint BANK_WIDTH = 1;
layout(constant_id = 7) const uint BANK_HEIGHT = 1;
layout(constant_id = 8) const uint NUM_BANKS = 1;
layout(constant_id = 9) const uint NUM_BANK_BITS = 1;
layout(constant_id = 10) const uint TILE_SPLIT_BYTES = 1;
layout(constant_id = 11) const uint MACRO_TILE_ASPECT = 1;

const uint NUM_PIPES = PIPE_CONFIG == 0 ? 2 : 8;
const uint NUM_PIPE_BITS = PIPE_CONFIG == 0 ? 1 : 3;
#endif

const uint MICRO_TILE_MODE_DISPLAY = 0;
const uint MICRO_TILE_MODE_DEPTH = 2;
const uint MICRO_TILE_MODE_ROTATED = 3;
const uint MICRO_TILE_MODE_THICK = 4;

struct MipInfo {
    uint size;    // bytes of the whole level, every slice included
    uint pitch;   // texels per row
    uint height;  // rows per slice
    uint offset;  // byte offset of the level from the start of the surface
};

// std430 keeps `mips` at byte 12, so this block and the host record are both 268 bytes.
layout(std430, set = 0, binding = 2) uniform TilingInfo {
    uint bank_swizzle;
    uint num_slices;  // not read: the slice comes from the texel index
    uint num_mips;
    MipInfo mips[16];
} info;

layout(std430, set = 0, binding = 0) buffer InputBuf {
    TEXEL tiled_data[];
};

layout(std430, set = 0, binding = 1) buffer OutputBuf {
    TEXEL linear_data[];
};

uint Bit(uint value, uint index) {
    return (value >> index) & 1u;
}

// Index of the texel within its 8x8 (x thickness) micro tile: the bits of the sequence for the
// micro tile mode and width, the first at bit 0.
uint ComputePixelIndexWithinMicroTile(uint x, uint y, uint z) {
    const uint x0 = Bit(x, 0), x1 = Bit(x, 1), x2 = Bit(x, 2);
    const uint y0 = Bit(y, 0), y1 = Bit(y, 1), y2 = Bit(y, 2);
    const uint z0 = Bit(z, 0), z1 = Bit(z, 1), z2 = Bit(z, 2);
    uint index = 0;
    if (MICRO_TILE_MODE == MICRO_TILE_MODE_DISPLAY) {
#if BITS_PER_TEXEL == 8
        index = x0 | x1 << 1 | x2 << 2 | y1 << 3 | y0 << 4 | y2 << 5;
#elif BITS_PER_TEXEL == 16
        index = x0 | x1 << 1 | x2 << 2 | y0 << 3 | y1 << 4 | y2 << 5;
#elif BITS_PER_TEXEL == 32
        index = x0 | x1 << 1 | y0 << 2 | x2 << 3 | y1 << 4 | y2 << 5;
#elif BITS_PER_TEXEL == 64
        index = x0 | y0 << 1 | x1 << 2 | x2 << 3 | y1 << 4 | y2 << 5;
#elif BITS_PER_TEXEL == 96
        // The hardware tables give no display sequence for 96-bit texels; the thin sequence
        // keeps every texel of the micro tile at an element of its own.
        index = x0 | y0 << 1 | x1 << 2 | y1 << 3 | x2 << 4 | y2 << 5;
#else
        index = y0 | x0 << 1 | x1 << 2 | x2 << 3 | y1 << 4 | y2 << 5;
#endif
    } else if (MICRO_TILE_MODE == MICRO_TILE_MODE_ROTATED || MICRO_TILE_MODE == MICRO_TILE_MODE_THICK) {
#if BITS_PER_TEXEL == 8 || BITS_PER_TEXEL == 16
        index = x0 | y0 << 1 | x1 << 2 | y1 << 3 | z0 << 4 | z1 << 5 | x2 << 6 | y2 << 7;
#elif BITS_PER_TEXEL == 32
        index = x0 | y0 << 1 | x1 << 2 | z0 << 3 | y1 << 4 | z1 << 5 | x2 << 6 | y2 << 7;
#else
        // 64 and 128 bits; 96-bit texels have no thick sequence of their own and take this
        // one, which keeps every texel at an element of its own.
        index = x0 | y0 << 1 | z0 << 2 | x1 << 3 | y1 << 4 | z1 << 5 | x2 << 6 | y2 << 7;
#endif
        if (MICRO_TILE_THICKNESS == 8) {
            index |= z2 << 8;
        }
    } else {
        // Thin and depth.
        index = x0 | y0 << 1 | x1 << 2 | y1 << 3 | x2 << 4 | y2 << 5;
    }
    return index;
}

// Byte offset of the texel (sample 0) inside its micro tile.
uint ElementOffsetInMicroTile(uint x, uint y, uint slice) {
    const uint pixel_index = ComputePixelIndexWithinMicroTile(x, y, slice);
    if (MICRO_TILE_MODE == MICRO_TILE_MODE_DEPTH) {
        return pixel_index * TEXEL_BYTES * NUM_SAMPLES;
    }
    return pixel_index * TEXEL_BYTES;
}

#if !MACRO_TILED

// 1D tiling: micro tiles row by row, slices of `MICRO_TILE_THICKNESS` one after another.
// `byte_in_texel` (a multiple of 4, below the texel size) addresses one dword of the texel.
uint ComputeSurfaceAddrFromCoordMicroTiled(uint x, uint y, uint slice, uint pitch, uint height,
                                           uint byte_in_texel) {
    const uint slice_bytes = pitch * height * MICRO_TILE_THICKNESS * TEXEL_BYTES * NUM_SAMPLES;
    const uint micro_tile_bytes = 64 * MICRO_TILE_THICKNESS * TEXEL_BYTES * NUM_SAMPLES;
    const uint slice_offset = (slice / MICRO_TILE_THICKNESS) * slice_bytes;
    const uint micro_tile_offset = ((y / 8) * (pitch / 8) + x / 8) * micro_tile_bytes;
    return slice_offset + micro_tile_offset + ElementOffsetInMicroTile(x, y, slice) + byte_in_texel;
}

uint ComputeSurfaceAddress(uint x, uint y, uint slice, uint pitch, uint height, uint byte_in_texel) {
    return ComputeSurfaceAddrFromCoordMicroTiled(x, y, slice, pitch, height, byte_in_texel);
}

#else

bool IsPrtArrayMode() {
    return ARRAY_MODE == 5 || ARRAY_MODE == 6 || ARRAY_MODE == 9 || ARRAY_MODE == 10 ||
           ARRAY_MODE == 11 || ARRAY_MODE == 15;
}

bool Is2DArrayMode() {
    return ARRAY_MODE == 4 || ARRAY_MODE == 7 || ARRAY_MODE == 8;
}

bool Is3DArrayMode() {
    return ARRAY_MODE == 12 || ARRAY_MODE == 13 || ARRAY_MODE == 14;
}

uint ComputePipeFromCoord(uint x, uint y, uint slice) {
    const uint tx = x / 8;
    const uint ty = y / 8;
    const uint x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2);
    const uint y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2);
    uint p0 = 0, p1 = 0, p2 = 0;
    if (PIPE_CONFIG == 0) {
        p0 = x3 ^ y3;
    } else if (PIPE_CONFIG == 10) {
        p0 = x4 ^ y3 ^ x5;
        p1 = x3 ^ y4;
        p2 = x5 ^ y5;
    } else if (PIPE_CONFIG == 12) {
        p0 = x3 ^ y3 ^ x4;
        p1 = x4 ^ y4;
        p2 = x5 ^ y5;
    }
    const uint pipe = p0 | p1 << 1 | p2 << 2;
    uint pipe_swizzle = 0;
    if (Is3DArrayMode()) {
        pipe_swizzle = max(1u, NUM_PIPES / 2 - 1) * (slice / MICRO_TILE_THICKNESS);
    }
    return pipe ^ (pipe_swizzle & (NUM_PIPES - 1));
}

uint ComputeBankFromCoord(uint x, uint y, uint slice, uint tile_split_slice) {
    const uint tx = (x / 8) / (BANK_WIDTH * NUM_PIPES);
    const uint ty = (y / 8) / BANK_HEIGHT;
    const uint x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2), x6 = Bit(tx, 3);
    const uint y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2), y6 = Bit(ty, 3);
    uint b0 = 0, b1 = 0, b2 = 0, b3 = 0;
    if (NUM_BANKS == 16) {
        b0 = x3 ^ y6;
        b1 = x4 ^ y5 ^ y6;
        b2 = x5 ^ y4;
        b3 = x6 ^ y3;
    } else if (NUM_BANKS == 8) {
        b0 = x3 ^ y5;
        b1 = x4 ^ y4 ^ y5;
        b2 = x5 ^ y3;
    } else if (NUM_BANKS == 4) {
        b0 = x3 ^ y4;
        b1 = x4 ^ y3;
    } else if (NUM_BANKS == 2) {
        b0 = x3 ^ y3;
    }
    const uint bank = b0 | b1 << 1 | b2 << 2 | b3 << 3;

    uint slice_rotation = 0;
    if (Is2DArrayMode()) {
        slice_rotation = (NUM_BANKS / 2 - 1) * (slice / MICRO_TILE_THICKNESS);
    } else if (Is3DArrayMode()) {
        slice_rotation = max(1u, NUM_PIPES / 2 - 1) * (slice / MICRO_TILE_THICKNESS) / NUM_PIPES;
    }
    uint tile_split_rotation = 0;
    if (ARRAY_MODE == 4 || ARRAY_MODE == 6 || ARRAY_MODE == 11 || ARRAY_MODE == 12) {
        tile_split_rotation = (NUM_BANKS / 2 + 1) * tile_split_slice;
    }
    return ((bank ^ (info.bank_swizzle + slice_rotation)) ^ tile_split_rotation) & (NUM_BANKS - 1);
}

// 2D, 3D and PRT tiling: micro tiles spread over pipes and banks with a 256-byte pipe
// interleave. `byte_in_texel` (a multiple of 4, below the texel size) addresses one dword of
// the texel: the interleave and the tile split act on byte addresses, and a 96-bit texel can
// straddle their boundaries, so its dwords are placed one by one. For the other widths a texel
// never straddles them and every dword lands beside the first.
uint ComputeSurfaceAddrFromCoordMacroTiled(uint x, uint y, uint slice, uint pitch, uint height,
                                           uint byte_in_texel) {
    uint element_offset = ElementOffsetInMicroTile(x, y, slice) + byte_in_texel;
    uint micro_tile_bytes = 64 * MICRO_TILE_THICKNESS * TEXEL_BYTES * NUM_SAMPLES;
    uint slices_per_tile = 1;
    uint tile_split_slice = 0;
    // A micro tile larger than the tile split is cut into split-sized pieces, each in a slice
    // of its own. A 96-bit micro tile (768 bytes) that is no whole number of pieces stays whole:
    // cut, its last piece would overlap the next slice's first.
    if (micro_tile_bytes > TILE_SPLIT_BYTES && MICRO_TILE_THICKNESS == 1 &&
        micro_tile_bytes % TILE_SPLIT_BYTES == 0) {
        slices_per_tile = micro_tile_bytes / TILE_SPLIT_BYTES;
        tile_split_slice = element_offset / TILE_SPLIT_BYTES;
        element_offset = element_offset % TILE_SPLIT_BYTES;
        micro_tile_bytes = TILE_SPLIT_BYTES;
    }

    const uint macro_tile_pitch = 8 * BANK_WIDTH * NUM_PIPES * MACRO_TILE_ASPECT;
    const uint macro_tile_height = 8 * BANK_HEIGHT * NUM_BANKS / MACRO_TILE_ASPECT;
    const uint macro_tile_bytes =
        micro_tile_bytes * (macro_tile_pitch / 8) * (macro_tile_height / 8) / (NUM_PIPES * NUM_BANKS);

    const uint macro_tiles_per_row = pitch / macro_tile_pitch;
    const uint macro_tile_offset =
        ((y / macro_tile_height) * macro_tiles_per_row + x / macro_tile_pitch) * macro_tile_bytes;

    const uint slice_bytes = macro_tiles_per_row * (height / macro_tile_height) * macro_tile_bytes;
    const uint slice_offset =
        slice_bytes * (tile_split_slice + slices_per_tile * (slice / MICRO_TILE_THICKNESS));

    const uint tile_row_index = (y / 8) % BANK_HEIGHT;
    const uint tile_column_index = ((x / 8) / NUM_PIPES) % BANK_WIDTH;
    const uint tile_offset = (tile_row_index * BANK_WIDTH + tile_column_index) * micro_tile_bytes;

    const uint total_offset = slice_offset + macro_tile_offset + element_offset + tile_offset;

    if (IsPrtArrayMode()) {
        // Partially resident surfaces repeat the pipe and bank pattern in every macro tile.
        x = x % macro_tile_pitch;
        y = y % macro_tile_height;
    }
    const uint pipe = ComputePipeFromCoord(x, y, slice);
    const uint bank = ComputeBankFromCoord(x, y, slice, tile_split_slice);

    return (total_offset & 255u) | (pipe << 8) | (bank << (8 + NUM_PIPE_BITS)) |
           ((total_offset >> 8) << (8 + NUM_PIPE_BITS + NUM_BANK_BITS));
}

uint ComputeSurfaceAddress(uint x, uint y, uint slice, uint pitch, uint height, uint byte_in_texel) {
    return ComputeSurfaceAddrFromCoordMacroTiled(x, y, slice, pitch, height, byte_in_texel);
}

#endif

// The level of linear texel t and the texel index inside it; false past the described levels.
bool GetMipLevel(inout uint t, out uint level) {
    const uint num_mips = min(info.num_mips, 16u);
    level = 0;
    while (level < num_mips && t >= info.mips[level].size / TEXEL_BYTES) {
        t -= info.mips[level].size / TEXEL_BYTES;
        level += 1;
    }
    return level < num_mips;
}

// Whether the tiled byte address holds a whole dword of the texel's level inside the bound range.
bool TiledDwordInRange(uint address, uint level_begin, uint level_end) {
    return address >= level_begin && address < level_end && address % 4 == 0 &&
           address / TEXEL_BYTES < uint(tiled_data.length());
}

#if BITS_PER_TEXEL == 96

uint ReadTiledDword(uint address) {
    const uint index = address / 12;
    const uint word = (address % 12) / 4;
    return word == 0 ? tiled_data[index].x : (word == 1 ? tiled_data[index].y : tiled_data[index].z);
}

void WriteTiledDword(uint address, uint value) {
    const uint index = address / 12;
    const uint word = (address % 12) / 4;
    if (word == 0) {
        tiled_data[index].x = value;
    } else if (word == 1) {
        tiled_data[index].y = value;
    } else {
        tiled_data[index].z = value;
    }
}

#endif

void main() {
    const uint gid = gl_GlobalInvocationID.x;
    if (gid >= uint(linear_data.length())) {
        return;
    }
    uint t = gid;
    uint level;
    if (!GetMipLevel(t, level)) {
        return;
    }
    const uint pitch = info.mips[level].pitch;
    const uint height = info.mips[level].height;
    if (pitch == 0 || height == 0) {
        return;
    }
    const uint x = t % pitch;
    const uint y = (t / pitch) % height;
    const uint slice = t / (pitch * height);
    const uint level_begin = info.mips[level].offset;
    const uint level_end = level_begin + info.mips[level].size;

#if BITS_PER_TEXEL == 96
    uint addresses[3];
    for (uint i = 0; i < 3; ++i) {
        addresses[i] = level_begin + ComputeSurfaceAddress(x, y, slice, pitch, height, 4 * i);
        if (!TiledDwordInRange(addresses[i], level_begin, level_end)) {
            return;
        }
    }
    if (IS_TILER != 0) {
        WriteTiledDword(addresses[0], linear_data[gid].x);
        WriteTiledDword(addresses[1], linear_data[gid].y);
        WriteTiledDword(addresses[2], linear_data[gid].z);
    } else {
        linear_data[gid].x = ReadTiledDword(addresses[0]);
        linear_data[gid].y = ReadTiledDword(addresses[1]);
        linear_data[gid].z = ReadTiledDword(addresses[2]);
    }
#else
    const uint address = level_begin + ComputeSurfaceAddress(x, y, slice, pitch, height, 0);
    if (address < level_begin || address >= level_end || level_end - address < TEXEL_BYTES ||
        address % TEXEL_BYTES != 0 || address / TEXEL_BYTES >= uint(tiled_data.length())) {
        return;
    }
    if (IS_TILER != 0) {
        tiled_data[address / TEXEL_BYTES] = linear_data[gid];
    } else {
        linear_data[gid] = tiled_data[address / TEXEL_BYTES];
    }
#endif
}
