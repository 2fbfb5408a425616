// The single way the pipeline cache creates Vulkan pipelines: through the title's
// pipeline-binary files when the device has a pipeline-binary global key, else directly.
#pragma once

#include <filesystem>

#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

// The result of the last single-pipeline create call made, with the pipeline it returned. The
// caller treats a result other than success as fatal.
vk::ResultValue<vk::UniquePipeline> CreateCachedGraphicsPipeline(
    vk::Device device, vk::PipelineCache cache, const vk::GraphicsPipelineCreateInfo& info,
    const PipelineBinaryKey& global_key, const std::filesystem::path& directory);
vk::ResultValue<vk::UniquePipeline> CreateCachedComputePipeline(
    vk::Device device, vk::PipelineCache cache, const vk::ComputePipelineCreateInfo& info,
    const PipelineBinaryKey& global_key, const std::filesystem::path& directory);

} // namespace Vulkan
