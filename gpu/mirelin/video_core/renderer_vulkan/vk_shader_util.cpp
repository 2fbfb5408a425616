#include "video_core/renderer_vulkan/vk_shader_util.h"

#include "common/assert.h"

namespace Vulkan {

vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device) {
    const vk::ShaderModuleCreateInfo info{
        .codeSize = code.size() * sizeof(u32),
        .pCode = code.data(),
    };
    vk::ShaderModule module{};
    const vk::Result result = device.createShaderModule(&info, nullptr, &module);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to compile SPIR-V shader: {}",
               vk::to_string(result));
    return module;
}

} // namespace Vulkan
