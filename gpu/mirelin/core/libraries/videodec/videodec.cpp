#include "core/libraries/videodec/videodec.h"

#include <cstddef>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

namespace Libraries::Videodec {

namespace {

constexpr uint64_t AlignUp(uint64_t value, uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

// Copies `rows` rows of `width` bytes to rows `pitch` bytes apart, in one block when the source
// rows lie exactly that far apart, then repeats the last of them down to `total_rows`.
void CopyPlane(uint8_t* destination, uint64_t pitch, const uint8_t* source, int stride, uint64_t width, uint64_t rows,
               uint64_t total_rows) {
    if (stride > 0 && static_cast<uint64_t>(stride) == pitch && width == pitch) {
        std::memcpy(destination, source, pitch * rows);
    } else {
        for (uint64_t row = 0; row < rows; ++row) {
            std::memcpy(destination + row * pitch, source + static_cast<std::ptrdiff_t>(row) * stride, width);
        }
    }
    const uint8_t* last = destination + (rows - 1) * pitch;
    for (uint64_t row = rows; row < total_rows; ++row) {
        std::memcpy(destination + row * pitch, last, width);
    }
}

} // namespace

NV12Layout GetNV12Layout(uint32_t width, uint32_t height) {
    const uint64_t pitch = AlignUp(width, 64);
    const uint64_t aligned_height = AlignUp(height, 16);
    return {pitch, aligned_height, pitch * aligned_height * 3 / 2};
}

bool CopyNV12Data(uint8_t* destination, uint64_t size, const AVFrame& frame) {
    if (destination == nullptr || frame.width <= 0 || frame.height <= 0) {
        return false;
    }
    const uint64_t width = static_cast<uint64_t>(frame.width);
    const uint64_t height = static_cast<uint64_t>(frame.height);
    const NV12Layout layout = GetNV12Layout(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    if (layout.size > size) {
        return false;
    }
    CopyPlane(destination, layout.pitch, frame.data[0], frame.linesize[0], width, height, layout.aligned_height);
    // An odd height has a chroma row of its own for its last luma row, and an odd width a chroma
    // pair for its last column.
    CopyPlane(destination + layout.pitch * layout.aligned_height, layout.pitch, frame.data[1], frame.linesize[1],
              AlignUp(width, 2), (height + 1) / 2, layout.aligned_height / 2);
    return true;
}

} // namespace Libraries::Videodec
