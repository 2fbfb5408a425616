// Whether the contents of one guest surface description may be copied into another at the same
// address, and over which extent.
#pragma once

#include <optional>

#include "video_core/texture_cache/image_info.h"

namespace VideoCore {

// The extent to copy from `src` into `dst`: both lie at one address with one guest layout and
// neither is depth; either src holds all of dst in the same format, or both are single 2D
// levels of equal width and compatible formats (the shorter height). Nothing otherwise.
std::optional<Extent3D> GetAliasCopyExtent(const ImageInfo& src, const ImageInfo& dst);

// Whether either description may be copied into the other: the two belong to one alias group.
[[nodiscard]] bool Aliases(const ImageInfo& a, const ImageInfo& b);

} // namespace VideoCore
