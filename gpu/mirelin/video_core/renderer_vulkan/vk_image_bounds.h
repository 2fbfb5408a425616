// Byte footprints of buffer-image copy regions.
#pragma once

#include <optional>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_rejection.h"

namespace Vulkan {

// The format's texel block size in bytes (a vertex attribute's size); 0 when it has none.
u64 FormatBlockSize(vk::Format format);

// Bytes from the region's bufferOffset up to and including the last byte the region reads or
// writes; none for an invalid region or a count that does not fit in 64 bits.
std::optional<u64> BufferImageCopyByteSize(const vk::BufferImageCopy& region, vk::Format format);

// The same, or a stop of the process naming the region.
u64 BufferImageCopySize(const vk::BufferImageCopy& region, vk::Format format);

// A host image request against the format properties the device reported for it: fills the
// limits record and classifies it (None or ExceedsFormatLimits).
inline VideoCore::ImageRejection ClassifyImageCreateInfo(const vk::ImageCreateInfo& image_ci,
                                                         const vk::ImageFormatProperties& props,
                                                         VideoCore::ImageRequestLimits& limits) {
    limits = VideoCore::ImageRequestLimits{
        .width = image_ci.extent.width,
        .height = image_ci.extent.height,
        .depth = image_ci.extent.depth,
        .levels = image_ci.mipLevels,
        .layers = image_ci.arrayLayers,
        .max_width = props.maxExtent.width,
        .max_height = props.maxExtent.height,
        .max_depth = props.maxExtent.depth,
        .max_levels = props.maxMipLevels,
        .max_layers = props.maxArrayLayers,
        .samples_supported = static_cast<bool>(props.sampleCounts & image_ci.samples),
        .required_bytes = 0,
        .max_resource_bytes = props.maxResourceSize,
    };
    return VideoCore::ClassifyImageRequest(limits);
}

} // namespace Vulkan
