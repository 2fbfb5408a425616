// The guest's fixed-function registers turned into the draw scheduler's dynamic state: viewports
// and scissors, depth, stencil, bias, primitive restart, culling, blending constants, write
// masks and line width. Values the device would refuse (negative scissor offsets, empty or
// oversized viewports, depth ranges and bounds outside [0, 1], unsupported line widths) are
// brought into its limits here.
#pragma once

#include <array>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace AmdGpu {
union Regs;
}

namespace Vulkan {

class Instance;

// What the device allows, read once from the instance.
struct DynamicStateLimits {
    bool depth_range_unrestricted = false;
    bool list_restart = false;
    bool patch_list_restart = false;
    u32 max_viewport_width = 16384;
    u32 max_viewport_height = 16384;
    std::array<float, 2> viewport_bounds{-32768.0f, 32767.0f};
    std::array<float, 2> line_width_range{1.0f, 1.0f};
    bool wide_lines = false;

    static DynamicStateLimits Of(const Instance& instance);
};

// The draw's own inputs besides the registers.
struct DynamicStateInputs {
    std::array<f32, 2> target_scale{1.0f, 1.0f};
    std::array<f32, 2> draw_jitter{0.0f, 0.0f};
    bool feedback_loop = false;
    ColorWriteMasks write_masks{};
    bool is_indexed = false;
};

// Stores every value of the draw in `state` (only changed values become dirty).
void UpdateDynamicStateValues(const AmdGpu::Regs& regs, const DynamicStateLimits& limits,
                              const DynamicStateInputs& inputs, DynamicState& state);

// The redraw depth bias: VARDENNE_REDRAW_DEPTH_BIAS, read once (default 16).
float RedrawDepthBias();

} // namespace Vulkan
