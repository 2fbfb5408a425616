// Shader modules from SPIR-V words on the software device, and the stop on a refused module.
#include "gpu_fixture.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan::Testing {
namespace {

constexpr u32 EmptyComputeShader[] = {
    0x07230203, 0x00010000, 0, 5, 0,  (2u << 16) | 17, 1, (3u << 16) | 14, 0, 1,
    (5u << 16) | 15, 5, 3, 0x6E69616D, 0, (6u << 16) | 16, 3, 17, 1, 1, 1, (2u << 16) | 19, 1,
    (3u << 16) | 33, 2, 1, (5u << 16) | 54, 1, 3, 0, 2, (2u << 16) | 248, 4, (1u << 16) | 253,
    (1u << 16) | 56,
};

class CompileSpv : public GpuSuite {};

TEST_F(CompileSpv, MakesAModuleThatAPipelineAccepts) {
    const vk::ShaderModule module = CompileSPV(EmptyComputeShader, Device());
    ASSERT_TRUE(static_cast<bool>(module));
    auto [layout_result, layout] = Device().createPipelineLayoutUnique({});
    ASSERT_EQ(layout_result, vk::Result::eSuccess);
    auto [result, pipeline] = Device().createComputePipelineUnique(
        {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
             .layout = *layout});
    EXPECT_EQ(result, vk::Result::eSuccess);
    Device().destroyShaderModule(module);
}

VKAPI_ATTR VkResult VKAPI_CALL RefuseShaderModule(VkDevice, const VkShaderModuleCreateInfo*,
                                                  const VkAllocationCallbacks*, VkShaderModule*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

// Without the validation watch: the death test captures standard error itself.
class CompileSpvStop : public GpuSuiteBase {};

TEST_F(CompileSpvStop, ARefusedModuleStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = &RefuseShaderModule;
            CompileSPV(EmptyComputeShader, Device());
        },
        "Failed to compile SPIR-V shader: ErrorOutOfHostMemory");
}

} // namespace
} // namespace Vulkan::Testing
