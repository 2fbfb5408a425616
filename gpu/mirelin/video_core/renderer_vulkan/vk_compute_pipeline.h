// The host pipeline of one guest compute shader permutation: a descriptor set layout derived
// from the shader's resources, the push-constant block, and the pipeline created through the
// title's pipeline-binary files.
#pragma once

#include "video_core/renderer_vulkan/vk_pipeline_cache_keys.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"

namespace Vulkan {

// Set 0 of a compute pipeline: from binding 0, a storage buffer per buffer resource, a storage
// (written) or sampled image per image resource with as many descriptors as the image takes,
// and a sampler per sampler resource; fmasks take none. Reads an image's descriptor when the
// shader did not declare its binding count.
DescriptorBindings ComputePipelineBindings(const Shader::Info& info);

class ComputePipeline : public Pipeline {
public:
    // What the pipeline cache stores with a compute key: nothing a rebuild needs.
    struct SerializationSupport {
        u32 dummy{};
    };

    // `info` must outlive the pipeline. A creation failure ends the process, except while
    // `preloading` (a rebuild from the cache files), where it throws PipelineRefused with the
    // same message so that the warm-up can count it and the pipeline is compiled live later; a
    // refused pipeline throws it in a fresh construction too with `fresh_refusal` Throw.
    ComputePipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                    const Shader::Profile& profile, vk::PipelineCache pipeline_cache,
                    ComputePipelineKey compute_key, const Shader::Info& info,
                    vk::ShaderModule module, SerializationSupport& sdata, bool preloading,
                    FreshRefusal fresh_refusal = FreshRefusal::Stop);
    ~ComputePipeline() override;

    const ComputePipelineKey& GetComputeKey() const {
        return compute_key;
    }

private:
    ComputePipelineKey compute_key;
};

} // namespace Vulkan
