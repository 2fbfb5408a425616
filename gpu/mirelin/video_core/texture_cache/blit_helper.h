// Copies between images of different sample counts, and from a colour image into a multisampled
// depth image, with one full-screen triangle each, recorded on the draw scheduler.
#pragma once

#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BlitHelper {
public:
    struct MsPipelineKey {
        u32 num_samples = 1;
        vk::Format attachment_format = vk::Format::eUndefined;
        bool src_msaa = false;

        bool operator==(const MsPipelineKey&) const = default;
    };

    BlitHelper(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler);
    ~BlitHelper();

    BlitHelper(const BlitHelper&) = delete;
    BlitHelper& operator=(const BlitHelper&) = delete;

    // Writes component i (i & 3 past four samples) of each texel of the single-sample colour
    // image `source` into sample i of the depth image `dest`. The caller has moved source to
    // shader-read-only and dest to depth-attachment layout, barriers flushed.
    void ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples,
                                   vk::Format src_pixel_format, vk::Format dst_pixel_format,
                                   vk::Image source, vk::Image dest);

    // Draws `source` into `dest` (num_samples samples, both of pixel_format): sample by sample
    // from a multisampled source, replicated from a single-sample one. The caller has moved
    // source to shader-read-only and dest to colour-attachment layout, barriers flushed; dest is
    // left in colour-attachment layout. Integer formats copy bit for bit.
    void CopyBetweenMsImages(u32 width, u32 height, u32 num_samples, vk::Format pixel_format,
                             bool src_msaa, vk::Image source, vk::Image dest);

    // Pipelines made so far, for tests and statistics.
    std::size_t NumColorToMsDepthPipelines() const {
        return color_to_ms_depth_pl.size();
    }
    std::size_t NumMsCopyPipelines() const {
        return ms_image_copy_pl.size();
    }

private:
    void CreateShaders();
    void CreatePipelineLayouts();
    void CreateColorToMSDepthPipeline(const MsPipelineKey& key);
    void CreateMsCopyPipeline(const MsPipelineKey& key);
    vk::UniqueImageView MakeView(vk::Image image, vk::Format format, vk::ImageAspectFlags aspect,
                                 vk::ImageUsageFlags usage) const;
    void Draw(vk::ImageView source_view, vk::Pipeline pipeline, u32 width, u32 height);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    vk::UniqueDescriptorSetLayout single_texture_descriptor_set_layout;
    vk::UniquePipelineLayout single_texture_pl_layout;
    vk::UniqueShaderModule fs_tri_vertex;
    vk::UniqueShaderModule color_to_ms_depth_frag;
    vk::UniqueShaderModule src_msaa_copy_frag;
    vk::UniqueShaderModule src_non_msaa_copy_frag;
    vk::UniqueShaderModule src_msaa_uint_copy_frag;
    vk::UniqueShaderModule src_non_msaa_uint_copy_frag;
    std::vector<std::pair<MsPipelineKey, vk::UniquePipeline>> color_to_ms_depth_pl;
    std::vector<std::pair<MsPipelineKey, vk::UniquePipeline>> ms_image_copy_pl;
    std::vector<vk::Format> warned_wide_depth_formats;
};

// The sample-count flag of a count of 1, 2, 4, 8 or 16 samples.
vk::SampleCountFlagBits ToSampleCount(u32 num_samples);

// Integer formats the copies treat bit for bit: the unsigned format of the same size as a
// signed one, the format itself when it is unsigned, nothing (eUndefined) otherwise.
vk::Format UintTwinOf(vk::Format format);

} // namespace VideoCore
