// The rasterizer's part of one draw, for tests of graphics pipelines: colour and depth images of
// the key's formats, dynamic rendering with every dynamic state of the pipeline set to fixed
// values, vertex buffers from guest memory (bound for the pipeline's own bindings, or described
// per draw with the dynamic vertex-input command), buffer resources from guest memory, the push
// block, BindResources, the draw, and the images read back.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class GraphicsPipeline;
class Instance;
class Scheduler;
} // namespace Vulkan

namespace Vulkan::Testing {

struct DrawSetup {
    u32 width = 16;
    u32 height = 16;
    u32 vertex_count = 3;
    // Depth test (always passes) and write on, the depth image cleared to this.
    float depth_clear = 1.0f;
    // Instance step rates of the registers, for the per-draw vertex input.
    u32 step_rate_0 = 1;
    u32 step_rate_1 = 1;
    // A vertex stage with clipping disabled gives window positions, which it maps to clip space
    // with the push block's viewport transform (x offset, y offset, x scale, y scale) over a
    // viewport of `window_viewport` pixels from the origin; otherwise the viewport is the target.
    std::array<float, 4> viewport_transform{};
    std::optional<vk::Extent2D> window_viewport;
};

struct DrawResult {
    std::vector<std::vector<std::byte>> colors; // per colour attachment, tightly packed rows
    std::vector<float> depth;                   // the depth image (32-bit float), when there is one
};

DrawResult DrawGraphics(const Instance& instance, Scheduler& scheduler,
                        const GraphicsPipeline& pipeline, const DrawSetup& setup);

} // namespace Vulkan::Testing
