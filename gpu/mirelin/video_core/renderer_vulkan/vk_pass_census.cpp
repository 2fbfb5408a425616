/*
 * Decides how a pass with differing attachment sample counts is handled, and prints a filled State
 * as one line of text. ResolveSamplePath works from the counts and two device abilities alone.
 * Format prints the path stored in the State as it stands, without checking it against the counts,
 * and the Name overloads supply the words for the enums. Nothing is kept between calls.
 */
#include <algorithm>

#include <fmt/format.h>

#include "video_core/renderer_vulkan/vk_pass_census.h"

namespace Vulkan::PassCensus {

SamplePath ResolveSamplePath(const std::vector<u8>& color_samples, u8 depth_samples,
                             bool db_enabled, bool mixed_any, bool mixed_depth) {
    // With no colour count to compare against, the depth count is not looked at.
    if (color_samples.empty()) {
        return SamplePath::Equal;
    }
    const u8 first = color_samples.front();
    const bool all_same = std::all_of(color_samples.begin(), color_samples.end(),
                                      [first](u8 samples) { return samples == first; });
    const bool depth_mismatch = db_enabled && first != depth_samples;
    if (!all_same && !mixed_any) {
        return SamplePath::ForcedEqual;
    }
    if (depth_mismatch && !mixed_depth) {
        return SamplePath::ForcedEqual;
    }
    // Differing colours get here only with mixed_any, so MixedNv always means equal colours and
    // another depth count. With only mixed_depth set, colours 4,4 and depth 8 give MixedNv, but
    // colours 4,1 have already returned ForcedEqual.
    if (depth_mismatch || !all_same) {
        return mixed_any ? SamplePath::MixedAmd : SamplePath::MixedNv;
    }
    return SamplePath::Equal;
}

std::string_view Name(SamplePath path) {
    switch (path) {
    case SamplePath::Equal:
        return "equal";
    case SamplePath::MixedAmd:
        return "mixed-amd";
    case SamplePath::MixedNv:
        return "mixed-nv";
    case SamplePath::ForcedEqual:
        return "forced-equal";
    }
    return "?";
}

std::string_view Name(DepthClear clear) {
    switch (clear) {
    case DepthClear::None:
        return "none";
    case DepthClear::Register:
        return "register";
    case DepthClear::Htile:
        return "htile";
    }
    return "?";
}

std::string Format(const State& s) {
    std::string line = "state samples c";
    if (s.color_samples.empty()) {
        line += '0';
    } else {
        for (std::size_t i = 0; i < s.color_samples.size(); ++i) {
            if (i != 0) {
                line += ',';
            }
            // Formatted as a number; appending the u8 itself would add the character with that
            // code.
            line += fmt::to_string(s.color_samples[i]);
        }
    }
    const auto bit = [](bool value) { return value ? '1' : '0'; };
    line += fmt::format(" d{} r{} {} shading {}", s.depth_samples, s.raster_samples, Name(s.path),
                        bit(s.sample_shading));
    line += fmt::format(" | stencil t{} w{} c{}", bit(s.stencil_test), bit(s.stencil_write),
                        bit(s.stencil_clear));
    line += fmt::format(" | zclear {}", Name(s.depth_clear));
    line += fmt::format(" | ds {}", s.depth_layout.empty() ? std::string_view{"-"}
                                                            : std::string_view{s.depth_layout});
    line += fmt::format(" | fb {}", bit(s.feedback_loop));
    line += fmt::format(" | area {}x{}", s.area.first, s.area.second);
    // The depth size appears only when there is one and it differs from the area.
    if (s.depth_size.first != 0 && s.depth_size != s.area) {
        line += fmt::format(" (depth {}x{})", s.depth_size.first, s.depth_size.second);
    }
    return line;
}

} // namespace Vulkan::PassCensus
