// The NV12 layout of a game's video frame buffer and the copy of a decoded picture into it. Rows
// are `pitch` bytes apart (the picture width aligned up to 64); the luma plane has the picture
// height aligned up to 16 rows, the interleaved chroma plane half as many after it. Rows below
// the picture repeat its last row; bytes right of it in each row are not written.
#pragma once

#include <cstdint>

struct AVFrame;

namespace Libraries::Videodec {

struct NV12Layout {
    uint64_t pitch;          // bytes from one row to the next
    uint64_t aligned_height; // luma rows; the chroma plane has half as many
    uint64_t size;           // pitch × aligned height × 3 / 2
};

NV12Layout GetNV12Layout(uint32_t width, uint32_t height);

// Copies an NV12 picture into `size` bytes at `destination`. False, with nothing written, when
// the layout does not fit those bytes or the picture is empty.
bool CopyNV12Data(uint8_t* destination, uint64_t size, const AVFrame& frame);

} // namespace Libraries::Videodec
