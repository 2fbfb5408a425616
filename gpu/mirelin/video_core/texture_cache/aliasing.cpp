/*
 * Decides from two surface descriptions alone how much of one can be copied into the other. A
 * comparison of address and layout gates two separate copy rules, and the symmetric query tries
 * both directions.
 */
#include "video_core/texture_cache/aliasing.h"

#include <algorithm>

#include "video_core/texture_cache/host_compatibility.h"

namespace VideoCore {

std::optional<Extent3D> GetAliasCopyExtent(const ImageInfo& src, const ImageInfo& dst) {
    const bool same_layout =
        src.guest_address == dst.guest_address && src.num_bits == dst.num_bits &&
        src.num_samples == dst.num_samples && src.props.is_pow2 == dst.props.is_pow2 &&
        src.props.is_block == dst.props.is_block && src.type == dst.type &&
        src.pitch == dst.pitch && src.tile_mode == dst.tile_mode &&
        src.array_mode == dst.array_mode && src.bank_swizzle == dst.bank_swizzle &&
        src.alt_tile == dst.alt_tile && !src.props.is_depth && !dst.props.is_depth;
    if (!same_layout) {
        return std::nullopt;
    }
    if (src.pixel_format == dst.pixel_format && src.resources.levels == 1 &&
        dst.resources.levels == 1 && src.resources.layers >= dst.resources.layers &&
        src.size.width >= dst.size.width && src.size.height >= dst.size.height &&
        src.size.depth >= dst.size.depth) {
        return dst.size;
    }
    // Reached when the first rule fails, for example because the formats differ or src is shorter.
    // For compatible formats, 1920x1080 into 1920x1088 gives 1920x1080x1, which stays inside both
    // images.
    const bool can_copy_intersection =
        !src.props.is_block && src.resources.levels == 1 && dst.resources.levels == 1 &&
        src.resources.layers == 1 && dst.resources.layers == 1 && src.size.depth == 1 &&
        dst.size.depth == 1 && src.size.width == dst.size.width &&
        IsVulkanFormatCompatible(src.pixel_format, dst.pixel_format);
    if (can_copy_intersection) {
        return Extent3D{src.size.width, std::min(src.size.height, dst.size.height), 1};
    }
    return std::nullopt;
}

bool Aliases(const ImageInfo& a, const ImageInfo& b) {
    // The extent depends on direction: a four-layer src can fill a one-layer dst of the same
    // format, but not the reverse, so both orders are tried.
    return GetAliasCopyExtent(a, b).has_value() || GetAliasCopyExtent(b, a).has_value();
}

} // namespace VideoCore
