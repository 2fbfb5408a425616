/*
 * Builds what a compute dispatch binds in two steps: a descriptor set layout with the pipeline
 * layout over it, then a pipeline compiled from SPIR-V words against such a layout. The two
 * functions share no state; the caller passes the layout from one to the other. Both return unique
 * handles that the caller owns, so the device must outlive them.
 */
#include "video_core/renderer_vulkan/vk_host_compute.h"

#include <boost/container/static_vector.hpp>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

constexpr size_t MaxHostComputeBindings = 8;

} // namespace

HostComputeLayout MakeHostComputeLayout(vk::Device device,
                                        std::span<const vk::DescriptorType> bindings,
                                        u32 push_size, vk::Sampler immutable_sampler) {
    // The list below has fixed capacity, so the count is checked before anything is pushed: 8
    // bindings fit, 9 fail here.
    ASSERT_MSG(bindings.size() <= MaxHostComputeBindings, "{} host compute bindings",
               bindings.size());
    boost::container::static_vector<vk::DescriptorSetLayoutBinding, MaxHostComputeBindings>
        layout_bindings;
    for (u32 binding = 0; binding < bindings.size(); ++binding) {
        // With a sampler given and kinds {storage buffer, combined image sampler}, binding 0 gets
        // a null pointer and binding 1 the sampler. Without one, both get null.
        const bool immutable = immutable_sampler &&
                               bindings[binding] == vk::DescriptorType::eCombinedImageSampler;
        layout_bindings.push_back({.binding = binding,
                                   .descriptorType = bindings[binding],
                                   .descriptorCount = 1,
                                   .stageFlags = vk::ShaderStageFlagBits::eCompute,
                                   .pImmutableSamplers = immutable ? &immutable_sampler : nullptr});
    }
    HostComputeLayout result;
    // Push descriptors are recorded into the command buffer, so no set of this layout is allocated
    // from a pool.
    result.set_layout = Check<"create a host compute descriptor set layout">(
        device.createDescriptorSetLayoutUnique({
            .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
            .bindingCount = static_cast<u32>(layout_bindings.size()),
            .pBindings = layout_bindings.data(),
        }));
    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eCompute,
        .offset = 0,
        .size = push_size,
    };
    // Vulkan forbids a push-constant range of size 0, so a zero `push_size` passes no range at
    // all.
    result.layout = Check<"create a host compute pipeline layout">(
        device.createPipelineLayoutUnique({
            .setLayoutCount = 1,
            .pSetLayouts = &result.set_layout.get(),
            .pushConstantRangeCount = push_size != 0 ? 1U : 0U,
            .pPushConstantRanges = push_size != 0 ? &push_range : nullptr,
        }));
    return result;
}

vk::UniquePipeline MakeHostComputePipeline(vk::Device device, std::span<const u32> program,
                                           vk::PipelineLayout layout, std::string_view name,
                                           const vk::SpecializationInfo* specialization,
                                           vk::PipelineCreateFlags flags) {
    const vk::ShaderModule module = CompileSPV(program, device);
    SetObjectName(device, module, name);
    const vk::ComputePipelineCreateInfo pipeline_ci{
        .flags = flags,
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                  .module = module,
                  .pName = "main",
                  .pSpecializationInfo = specialization},
        .layout = layout,
    };
    auto [result, pipeline] = device.createComputePipelineUnique({}, pipeline_ci);
    // Destroyed before the result is checked, so the module is released on either outcome; a
    // created pipeline no longer needs it.
    device.destroyShaderModule(module);
    Check<"create a host compute pipeline">(result);
    SetObjectName(device, *pipeline, name);
    // A structured binding is not moved implicitly on return, and the unique handle cannot be
    // copied.
    return std::move(pipeline);
}

} // namespace Vulkan
