#include "video_core/renderer_vulkan/vk_shader_compilation.h"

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
    if (module) {
        device.destroyShaderModule(module);
        module = vk::ShaderModule{};
    }
}

} // namespace Vulkan
