/*
 * Turns one compute shader's resource list into a host pipeline, all inside the constructor. The
 * binding list shapes the descriptor set layout, that layout and the push-constant range shape the
 * pipeline layout, and the pipeline is created against the latter, so the steps cannot be
 * reordered. Each finished handle moves into an inherited member, so if a later step throws, the
 * base class's destruction releases what was already made.
 */
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"

#include <fmt/format.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/vk_cached_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {

DescriptorBindings ComputePipelineBindings(const Shader::Info& info) {
    DescriptorBindings bindings;
    u32 binding = 0;
    // Compute has a single stage, so the running binding number starts at 0 and is dropped
    // afterwards.
    AppendStageBindings(bindings, binding, info, vk::ShaderStageFlagBits::eCompute, false);
    return bindings;
}

ComputePipeline::ComputePipeline(const Instance& instance_, Scheduler& scheduler_,
                                 DescriptorHeap& desc_heap_, const Shader::Profile& profile_,
                                 vk::PipelineCache pipeline_cache, ComputePipelineKey compute_key_,
                                 const Shader::Info& info, vk::ShaderModule module,
                                 SerializationSupport& sdata, bool preloading,
                                 FreshRefusal fresh_refusal)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, true}, compute_key{compute_key_} {
    (void)sdata; // carries nothing a compute rebuild needs
    // Keeps only the pointer; the dispatch recognisers fetch it back through GetStage and read its
    // buffers and images.
    stages[static_cast<std::size_t>(Shader::SwStage::Compute)] = &info;
    const std::string debug_str = GetDebugString();
    const vk::Device device = instance.GetDevice();

    // Chained by address into the create info below, so it must stay in scope until the create
    // call returns.
    const vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup_size{
        .requiredSubgroupSize = 64,
    };
    const bool require_wave64 = instance.IsSubgroupSize64Supported();

    const DescriptorBindings bindings = ComputePipelineBindings(info);
    // The comparison is strict: with a limit of 32, 31 descriptors are pushed while 32 already use
    // an ordinary set. The layout flag below must agree with this member, since Vulkan accepts
    // pushes only into a set layout created with it.
    uses_push_descriptors = CountDescriptors(bindings) < instance.MaxPushDescriptors();
    const vk::DescriptorSetLayoutCreateInfo desc_layout_ci{
        .flags = uses_push_descriptors
                     ? vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR
                     : vk::DescriptorSetLayoutCreateFlags{},
        .bindingCount = static_cast<u32>(bindings.size()),
        .pBindings = bindings.data(),
    };
    auto [layout_result, layout] = device.createDescriptorSetLayoutUnique(desc_layout_ci);
    if (layout_result != vk::Result::eSuccess) {
        CreationFailed(preloading, fmt::format("Failed to create compute descriptor set layout: {}",
                                               vk::to_string(layout_result)));
    }
    desc_layout = std::move(layout);

    const vk::PushConstantRange push_constants{
        .stageFlags = vk::ShaderStageFlagBits::eCompute,
        .offset = 0,
        .size = sizeof(Shader::PushData),
    };
    // Taken from the member because `layout` is empty after the move; the create info needs the
    // address of a plain handle.
    const vk::DescriptorSetLayout set_layout = *desc_layout;
    const vk::PipelineLayoutCreateInfo layout_info{
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_constants,
    };
    auto [pl_result, pl] = device.createPipelineLayoutUnique(layout_info);
    if (pl_result != vk::Result::eSuccess) {
        CreationFailed(preloading, fmt::format("Failed to create compute pipeline layout: {}",
                                               vk::to_string(pl_result)));
    }
    pipeline_layout = std::move(pl);
    SetObjectName(device, *pipeline_layout, "Compute PipelineLayout {}", debug_str);

    const vk::ComputePipelineCreateInfo compute_pipeline_ci{
        // Dispatches past the device's group counts are recorded in chunks with a base group.
        .flags = vk::PipelineCreateFlagBits::eDispatchBase,
        .stage =
            {
                .pNext = require_wave64 ? &subgroup_size : nullptr,
                .stage = vk::ShaderStageFlagBits::eCompute,
                .module = module,
                .pName = "main",
            },
        .layout = *pipeline_layout,
    };
    auto [result, made] =
        CreateCachedComputePipeline(device, pipeline_cache, compute_pipeline_ci,
                                    instance.GetPipelineBinaryGlobalKey(), PipelineBinaryFolder());
    // Only this step heeds `fresh_refusal`: a failed layout above throws while preloading and
    // otherwise ends the process, even when the caller asked for Throw.
    if (result != vk::Result::eSuccess) {
        CreationFailed(preloading || fresh_refusal == FreshRefusal::Throw,
                       fmt::format("Failed to create compute pipeline: {}",
                                   vk::to_string(result)));
    }
    pipeline = std::move(made);
    SetObjectName(device, *pipeline, "Compute Pipeline {}", debug_str);
    RecordWaveSizes();
}

ComputePipeline::~ComputePipeline() = default;

} // namespace Vulkan
