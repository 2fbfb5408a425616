// FidelityFX Super Resolution 1 on the game's picture before it is presented: EASU scales it to
// the presentation size, RCAS sharpens the result. Both are compute dispatches recorded into the
// caller's command buffer, writing into a ring of image pairs.
#pragma once

#include <array>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {
class MemoryAllocator;
class Scheduler;
} // namespace Vulkan

namespace Ps4Graphics {

// Whether the pass does anything: upscaling when the input is smaller in both dimensions, or
// sharpening alone when the sizes are equal.
inline bool FsrPassRuns(bool fsr1, bool rcas, s32 in_w, s32 in_h, s32 out_w, s32 out_h) {
    return (fsr1 && in_w < out_w && in_h < out_h) || (rcas && in_w == out_w && in_h == out_h);
}

} // namespace Ps4Graphics

namespace Vulkan::HostPasses {

// An image layout transition and dependency over `range`, without a queue family transfer.
inline vk::ImageMemoryBarrier2 ColorImageBarrier(vk::Image image, vk::PipelineStageFlags2 src_stage,
                                                 vk::AccessFlags2 src_access,
                                                 vk::PipelineStageFlags2 dst_stage,
                                                 vk::AccessFlags2 dst_access,
                                                 vk::ImageLayout old_layout,
                                                 vk::ImageLayout new_layout,
                                                 const vk::ImageSubresourceRange& range) {
    return {
        .srcStageMask = src_stage,
        .srcAccessMask = src_access,
        .dstStageMask = dst_stage,
        .dstAccessMask = dst_access,
        .oldLayout = old_layout,
        .newLayout = new_layout,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = range,
    };
}

// The push constants of both stages; floats are stored as their bit patterns.
struct FSRConstants {
    std::array<u32, 4> Const0{};
    std::array<u32, 4> Const1{};
    std::array<u32, 4> Const2{};
    std::array<u32, 4> Const3{};
    // Only the first word is read: 1 squares the colour before it is stored.
    std::array<u32, 4> Sample{};
};
static_assert(sizeof(FSRConstants) == 80);

class FsrPass {
public:
    struct Settings {
        // Allow EASU upscaling.
        bool enable = false;
        // Run RCAS after EASU.
        bool use_rcas = false;
        // Sharpness attenuation in stops: 0 sharpens most, each +1 halves it.
        float rcas_attenuation = 0.0f;
    };

    // One pair of the ring: the EASU output when RCAS follows, and the pass's result.
    struct Img {
        u8 id = 0;
        bool dirty = true;
        // The scheduler tick of the pair's last use; its images live at least until it passes.
        u64 last_use_tick = 0;
        VideoCore::UniqueImage intermediary_image;
        vk::UniqueImageView intermediary_image_view;
        VideoCore::UniqueImage output_image;
        vk::UniqueImageView output_image_view;
    };

    // Builds the sampler, the set layout, both pipelines and a ring of `num_images` (at least 1)
    // pairs whose images are made on first use. `scheduler` is the one whose command buffers
    // the pass records into; replaced images are freed through it once the GPU is done with
    // them. Failures end the process.
    void Create(vk::Device device, MemoryAllocator* allocator, Scheduler& scheduler,
                u32 num_images);

    // Records the pass into `cmdbuf`, the scheduler's current command buffer, and returns the
    // view to present from: `input` itself when the pass does not run, else the output view of
    // the next pair of the ring, `output_size` large, in the shader-read-only layout and
    // visible to shader reads of every later command. `input` must be in the shader-read-only
    // layout and `input_size` large. `hdr` squares the colour in the last stage that runs.
    vk::ImageView Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D input_size,
                         vk::Extent2D output_size, Settings settings, bool hdr);

    // Makes the pairs for a new output size; each is rebuilt on its next use.
    void ResizeAndInvalidate(u32 width, u32 height);

    // The constants of the two stages, from FSR 1's EasuCon (input viewport and input size both
    // `input_size`) and RcasCon.
    static FSRConstants EasuConstants(vk::Extent2D input_size, vk::Extent2D output_size,
                                      bool square);
    static FSRConstants RcasConstants(float attenuation, bool square);

private:
    void CreateImages(Img& img);
    void RetireImages(Img& img);

    vk::Device device{};
    MemoryAllocator* allocator = nullptr;
    Scheduler* scheduler = nullptr;
    u32 num_images = 0;

    vk::UniqueSampler sampler;
    vk::UniqueDescriptorSetLayout descriptor_set_layout;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline easu_pipeline;
    vk::UniquePipeline rcas_pipeline;

    vk::Extent2D cur_size{};
    u32 cur_image = 0;
    std::vector<Img> available_imgs;
};

} // namespace Vulkan::HostPasses
