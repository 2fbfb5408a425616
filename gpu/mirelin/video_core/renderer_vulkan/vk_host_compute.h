// Compute pipelines of the runtime's own built-in programs: a push-descriptor set of buffers,
// an optional push-constant block, and pipelines created over that layout.
#pragma once

#include <span>
#include <string_view>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

struct HostComputeLayout {
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
};

// A push-descriptor set layout whose binding i has kind `bindings[i]` (one descriptor each,
// compute stage; a combined image sampler binding gets `immutable_sampler` when one is given),
// and a pipeline layout over it with `push_size` bytes of push constants (none when 0). A refused
// object is fatal.
HostComputeLayout MakeHostComputeLayout(vk::Device device,
                                        std::span<const vk::DescriptorType> bindings,
                                        u32 push_size, vk::Sampler immutable_sampler = {});

// A compute pipeline of `program` (entry "main") over `layout`, named `name`. The shader module
// lives only as long as the creation. A refused object is fatal.
vk::UniquePipeline MakeHostComputePipeline(vk::Device device, std::span<const u32> program,
                                           vk::PipelineLayout layout, std::string_view name,
                                           const vk::SpecializationInfo* specialization = nullptr,
                                           vk::PipelineCreateFlags flags = {});

} // namespace Vulkan
