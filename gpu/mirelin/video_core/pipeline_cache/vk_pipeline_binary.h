// The single way pipelines are created: through the title's pipeline-binary files where the
// device has pipeline binaries and the pipeline cache is on, directly otherwise.
#pragma once

#include <filesystem>
#include <utility>

#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

std::pair<vk::Result, vk::UniquePipeline> CreateCachedGraphicsPipeline(
    vk::Device device, vk::PipelineCache cache, const vk::GraphicsPipelineCreateInfo& info,
    const PipelineBinaryKey& global_key, const std::filesystem::path& directory);

std::pair<vk::Result, vk::UniquePipeline> CreateCachedComputePipeline(
    vk::Device device, vk::PipelineCache cache, const vk::ComputePipelineCreateInfo& info,
    const PipelineBinaryKey& global_key, const std::filesystem::path& directory);

} // namespace Vulkan
