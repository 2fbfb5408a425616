// The last drawing step of every presented frame: samples the prepared picture, applies the
// display transfer function and writes the result over the whole of a presentation frame.
#pragma once

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
struct Frame;
}

namespace Vulkan::HostPasses {

class PostProcessingPass {
public:
    // The fragment stage's push constants, copied to the GPU unchanged.
    struct Settings {
        // Gamma adjustment of the sRGB encoding; 1.0 gives the standard curve.
        float gamma = 1.0f;
        // Non-zero: the frame is HDR and the colour is written unchanged.
        u32 hdr = 0;
        // Non-zero: the input texels are sRGB-encoded and are decoded first.
        u32 srgb_input = 0;
    };
    static_assert(sizeof(Settings) == 12);

    // Builds the set layout, the pipeline layout, the pipeline for colour attachments of
    // `format` (the swapchain's surface format) and the sampler. Failures end the process.
    void Create(vk::Device device, vk::Format format);

    // Records the pass: `input` (a 2D colour view in the shader-read-only layout, its writes
    // visible to fragment shaders) is stretched over the whole frame, whose image is in the
    // colour-attachment layout. Afterwards the image is in the general layout and the pass's
    // writes are visible to fragment-shader reads. The input size is not needed: the sampler
    // stretches the input.
    void Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D input_size,
                Frame& frame, Settings settings);

private:
    vk::UniquePipeline pipeline;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniqueDescriptorSetLayout desc_set_layout;
    vk::UniqueSampler sampler;
};

} // namespace Vulkan::HostPasses
