/*
 * Releases what a finished or abandoned shader compilation still holds, in an order its members
 * depend on.
 */
#include "video_core/renderer_vulkan/vk_shader_compilation.h"

#include "video_core/renderer_vulkan/vk_pipeline_common.h"

namespace Vulkan {

AsyncShaderCompilation::~AsyncShaderCompilation() {
    ir.reset();
    if (pools) {
        if (pool_cache != nullptr) {
            pool_cache->Recycle(std::move(pools));
        } else {
            pools.reset();
        }
    }
    // Code that keeps the module must clear this handle first, or it is destroyed here.
    if (module) {
        PatchedModules::Destroy(device, module);
        module = vk::ShaderModule{};
    }
}

} // namespace Vulkan
