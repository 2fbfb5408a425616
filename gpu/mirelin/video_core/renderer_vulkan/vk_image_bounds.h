// Byte footprints of buffer-image copy regions.
#pragma once

#include <optional>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// Bytes from the region's bufferOffset up to and including the last byte the region reads or
// writes; none for an invalid region or a count that does not fit in 64 bits.
std::optional<u64> BufferImageCopyByteSize(const vk::BufferImageCopy& region, vk::Format format);

// The same, or a stop of the process naming the region.
u64 BufferImageCopySize(const vk::BufferImageCopy& region, vk::Format format);

} // namespace Vulkan
