// PNG files as tightly packed RGBA pictures for the overlay's choice list, decoded with FFmpeg.
#pragma once

#include <vector>

#include "common/types.h"

namespace Ps4Png {

// Rows top to bottom, 4 bytes per pixel (red, green, blue, alpha), stride width * 4. Empty: 0 x 0.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<u8> rgba;
};

// Largest width and height accepted, and largest file read.
inline constexpr int kMaxSide = 4096;
inline constexpr u64 kMaxFileBytes = 64ull << 20;

// Reads and decodes a file; false (and an empty image) when it cannot.
bool LoadRgba(const char* path, Image& image);
// Decodes PNG bytes; false (and an empty image) when they are not a PNG of at most 4096 x 4096.
bool DecodeRgba(const u8* data, u64 size, Image& image);

} // namespace Ps4Png
