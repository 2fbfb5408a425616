#include "video_core/renderer_vulkan/vk_shader_util.h"

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {

vk::Result TryCompileSPV(std::span<const u32> code, vk::Device device, vk::ShaderModule& module) {
    const vk::ShaderModuleCreateInfo info{
        .codeSize = code.size() * sizeof(u32),
        .pCode = code.data(),
    };
    // Through the dispatcher's entry itself rather than a noexcept wrapper: an exception raised
    // below it reaches the caller, and a background compilation reports it as its failure.
    VkShaderModule made{};
    const auto result = static_cast<vk::Result>(VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule(
        static_cast<VkDevice>(device), reinterpret_cast<const VkShaderModuleCreateInfo*>(&info),
        nullptr, &made));
    module = vk::ShaderModule{made};
    return result;
}

vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device) {
    vk::ShaderModule module{};
    const vk::Result result = TryCompileSPV(code, device, module);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to compile SPIR-V shader: {}",
               vk::to_string(result));
    return module;
}

vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device, std::string_view name) {
    const vk::ShaderModule module = CompileSPV(code, device);
    ASSERT(module);
    SetObjectName(device, module, name);
    return module;
}

} // namespace Vulkan
