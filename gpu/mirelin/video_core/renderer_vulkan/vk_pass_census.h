// One line of text describing a render pass: its sample counts, stencil and depth-clear use,
// depth layout, feedback loop and area. Filled by the render-pass begin while a frame capture
// is active.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"

namespace Vulkan::PassCensus {

// How mixed sample counts among the attachments are handled.
enum class SamplePath : u8 { Equal = 0, MixedAmd = 1, MixedNv = 2, ForcedEqual = 3 };

enum class DepthClear : u8 { None = 0, Register = 1, Htile = 2 };

struct State {
    std::vector<u8> color_samples; // of each colour slot with a target, in slot order
    u8 depth_samples = 0;          // 0 without a depth target
    u8 raster_samples = 0;
    SamplePath path = SamplePath::Equal;
    bool sample_shading = false;
    bool stencil_test = false;
    bool stencil_write = false; // stencil written while depth is read-only
    bool stencil_clear = false;
    DepthClear depth_clear = DepthClear::None;
    std::string depth_layout; // empty without a depth target
    bool feedback_loop = false;
    std::pair<u32, u32> area{};
    std::pair<u32, u32> depth_size{}; // (0, 0) without a depth target
};

// `mixed_any`: the device mixes attachment sample counts (AMD); `mixed_depth`: it mixes the depth
// count with the colour count (NVIDIA framebuffer mixed samples or the AMD extension).
SamplePath ResolveSamplePath(const std::vector<u8>& color_samples, u8 depth_samples,
                             bool db_enabled, bool mixed_any, bool mixed_depth);

std::string_view Name(SamplePath path);
std::string_view Name(DepthClear clear);

std::string Format(const State& state);

} // namespace Vulkan::PassCensus
