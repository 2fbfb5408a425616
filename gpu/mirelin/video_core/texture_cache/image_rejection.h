// Why an image description or a host image request is refused, and the device-limit check of a
// request. Header only: the guest layout, the host image constructor and the Vulkan-side
// classification share it.
#pragma once

#include <bit>
#include <string_view>

#include "common/types.h"

namespace VideoCore {

enum class ImageRejection : u8 {
    None = 0,
    FormatQueryFailed = 1,
    ExceedsFormatLimits = 2,
    ProbeFailed = 3,
    ExceedsResourceSize = 4,
    GuestLayoutOverflow = 5,
    InvalidGuestLayout = 6,
    UnhandledArrayMode = 7,
};
inline constexpr u32 NumImageRejections = 8;

[[nodiscard]] constexpr std::string_view NameOf(ImageRejection rejection) {
    switch (rejection) {
    case ImageRejection::None:
        return "none";
    case ImageRejection::FormatQueryFailed:
        return "format query failed";
    case ImageRejection::ExceedsFormatLimits:
        return "exceeds device format limits";
    case ImageRejection::ProbeFailed:
        return "memory-requirement probe failed";
    case ImageRejection::ExceedsResourceSize:
        return "exceeds device resource size";
    case ImageRejection::GuestLayoutOverflow:
        return "guest layout overflow";
    case ImageRejection::InvalidGuestLayout:
        return "invalid guest layout";
    case ImageRejection::UnhandledArrayMode:
        return "unhandled array mode";
    }
    return "unknown";
}

// One host image request against the device's limits for its format and usage.
struct ImageRequestLimits {
    u32 width = 0;
    u32 height = 0;
    u32 depth = 0;
    u32 levels = 0;
    u32 layers = 0;
    u32 max_width = 0;
    u32 max_height = 0;
    u32 max_depth = 0;
    u32 max_levels = 0;
    u32 max_layers = 0;
    bool samples_supported = false;
    u64 required_bytes = 0;
    u64 max_resource_bytes = 0;
};

// ExceedsFormatLimits unless every extent, the level and layer counts and the sample count lie
// within the device's limits, and the levels do not pass a full mip chain of the largest side.
// The resource size is checked separately, once the required bytes are known.
[[nodiscard]] constexpr ImageRejection ClassifyImageRequest(const ImageRequestLimits& request) {
    const auto within = [](u32 value, u32 max) { return value >= 1 && value <= max; };
    u32 largest = request.width;
    largest = request.height > largest ? request.height : largest;
    largest = request.depth > largest ? request.depth : largest;
    const bool fits = within(request.width, request.max_width) &&
                      within(request.height, request.max_height) &&
                      within(request.depth, request.max_depth) &&
                      within(request.levels, request.max_levels) &&
                      request.levels <= static_cast<u32>(std::bit_width(largest)) &&
                      within(request.layers, request.max_layers) && request.samples_supported;
    return fits ? ImageRejection::None : ImageRejection::ExceedsFormatLimits;
}

} // namespace VideoCore
