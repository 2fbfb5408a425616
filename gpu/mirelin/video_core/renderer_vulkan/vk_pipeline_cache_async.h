// One graphics pipeline built on a compile-pool worker: everything the build reads, taken on the
// command processor's thread when the job is queued, and the pipeline it produces. Shared between
// the pool task and the pipeline cache's pending map; the last owner destroys it.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_async_compiler.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace Vulkan {

struct AsyncGraphicsCompilation {
    AsyncJob<std::shared_ptr<AsyncGraphicsCompilation>> job;
    // A copy of the draw's selection without registers; its Infos are the private copies below.
    PipelineSelection selection;
    // Private copies of the stage Infos, their user data pointing at `user_data`.
    std::array<std::unique_ptr<Shader::Info>, Shader::NumLogicalStages> infos;
    std::array<std::vector<u32>, Shader::NumLogicalStages> user_data;
    // Fetch shader and vertex-buffer descriptors of each copy, read when the job was queued.
    std::array<Shader::Gcn::FetchShaderSnapshot, Shader::NumLogicalStages> fetch;
    // The programs' own Infos, which the published pipeline refers to.
    std::array<const Shader::Info*, Shader::NumLogicalStages> live_infos{};
    GraphicsPipeline::SerializationSupport data;
    std::unique_ptr<GraphicsPipeline> pipeline;
    bool failure_logged = false;
};

} // namespace Vulkan
