/*
 * Works out how many bytes of a buffer a buffer-image copy touches. The format gives a block size
 * and a block extent, the region is measured in blocks, and the blocks are built up into rows and
 * slices. Each product and sum goes through overflow-checked helpers, so a result that does not
 * fit leaves as an empty optional instead of a wrapped number. BufferImageCopySize is the strict
 * form: it calls BufferImageCopyByteSize and does not accept an empty result.
 */
#include "video_core/renderer_vulkan/vk_image_bounds.h"

#include <string_view>

#include <vulkan/vulkan_format_traits.hpp>

#include "common/assert.h"

namespace Vulkan {

u64 FormatBlockSize(vk::Format format) {
#ifndef NDEBUG
    // The traits assert on formats they do not know in debug builds.
    if (std::string_view{vk::to_string(format)}.starts_with("invalid")) {
        return 0;
    }
#endif
    if (format == vk::Format::eUndefined) {
        return 0;
    }
    return vk::blockSize(format);
}

namespace {

using Aspect = vk::ImageAspectFlagBits;

std::optional<u64> Multiply(u64 a, u64 b) {
    u64 product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        return std::nullopt;
    }
    return product;
}

std::optional<u64> Add(u64 a, u64 b) {
    u64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return std::nullopt;
    }
    return sum;
}

// Rounds up without forming count + block - 1, which could wrap near the top of the range. 5
// texels in blocks of 4 give 5 / 4 + 1 = 2. The block must not be zero.
u64 Blocks(u64 count, u64 block) {
    return count / block + (count % block != 0 ? 1 : 0);
}

} // namespace

std::optional<u64> BufferImageCopyByteSize(const vk::BufferImageCopy& region, vk::Format format) {
    const vk::ImageAspectFlags aspect = region.imageSubresource.aspectMask;
    u64 block_size = 0;
    // A copy of one aspect packs only that aspect in the buffer, so the combined format's size
    // does not apply. The comparisons are exact: a mask with several bits set falls through to the
    // format's own block size.
    if (aspect == Aspect::eStencil) {
        block_size = 1;
    } else if (aspect == Aspect::eDepth && format == vk::Format::eD16UnormS8Uint) {
        block_size = 2;
    } else if (aspect == Aspect::eDepth && (format == vk::Format::eD24UnormS8Uint ||
                                           format == vk::Format::eD32SfloatS8Uint)) {
        block_size = 4;
    } else {
        block_size = FormatBlockSize(format);
    }
    if (block_size == 0) {
        return std::nullopt;
    }
    // A stencil copy gets its size without the format, so it can arrive here with a format that
    // has no block; it then counts single texels.
    const auto extent_blocks = FormatBlockSize(format) != 0
                                   ? vk::blockExtent(format)
                                   : std::array<u8, 3>{1, 1, 1};
    const u64 bw = extent_blocks[0];
    const u64 bh = extent_blocks[1];
    const u64 bd = extent_blocks[2];

    const vk::Extent3D extent = region.imageExtent;
    const u32 layers = region.imageSubresource.layerCount;
    if (extent.width == 0 || extent.height == 0 || extent.depth == 0 || layers == 0) {
        return std::nullopt;
    }
    // Zero means tightly packed in Vulkan, so the image extent takes its place.
    const u64 row_length = region.bufferRowLength != 0 ? region.bufferRowLength : extent.width;
    const u64 height = region.bufferImageHeight != 0 ? region.bufferImageHeight : extent.height;
    if (row_length < extent.width || height < extent.height) {
        return std::nullopt;
    }
    const auto row_pitch = Multiply(block_size, Blocks(row_length, bw));
    if (!row_pitch) {
        return std::nullopt;
    }
    const auto slice_pitch = Multiply(*row_pitch, Blocks(height, bh));
    const auto slices = Multiply(layers, Blocks(extent.depth, bd));
    if (!slice_pitch || !slices) {
        return std::nullopt;
    }
    // The last slice and the last row count only as far as they are used. A 4x4 region at 4 bytes
    // per texel with row length 8 has a 32 byte pitch and needs 3 * 32 + 16 = 112 bytes, not 128.
    // The subtractions cannot wrap because empty extents returned above.
    const auto full_slices = Multiply(*slices - 1, *slice_pitch);
    const auto full_rows = Multiply(Blocks(extent.height, bh) - 1, *row_pitch);
    const auto last_row = Multiply(block_size, Blocks(extent.width, bw));
    if (!full_slices || !full_rows || !last_row) {
        return std::nullopt;
    }
    const auto partial = Add(*full_slices, *full_rows);
    if (!partial) {
        return std::nullopt;
    }
    return Add(*partial, *last_row);
}

u64 BufferImageCopySize(const vk::BufferImageCopy& region, vk::Format format) {
    const std::optional<u64> size = BufferImageCopyByteSize(region, format);
    if (!size) {
        UNREACHABLE_MSG("Invalid or overflowing image copy footprint: format={} extent={}x{}x{} "
                        "layers={} row_length={} image_height={} offset={}",
                        vk::to_string(format), region.imageExtent.width,
                        region.imageExtent.height, region.imageExtent.depth,
                        region.imageSubresource.layerCount, region.bufferRowLength,
                        region.bufferImageHeight, region.bufferOffset);
    }
    return *size;
}

} // namespace Vulkan
