// Shader modules on the software device with validation on, and the stop when the driver refuses
// one.
#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "module_test.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {
namespace {

using Testing::GpuSuite;
using ShaderModules = GpuSuite;

TEST_F(ShaderModules, WordsBecomeAModuleAPipelineUses) {
    const vk::ShaderModule module = CompileSPV(module_test, Device());
    ASSERT_TRUE(module);
    auto [layout_result, layout] = Device().createPipelineLayoutUnique({});
    ASSERT_EQ(layout_result, vk::Result::eSuccess);
    auto [result, pipeline] = Device().createComputePipelineUnique(
        {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
             .layout = *layout});
    EXPECT_EQ(result, vk::Result::eSuccess);
    Device().destroyShaderModule(module);
}

VKAPI_ATTR VkResult VKAPI_CALL RefuseModule(VkDevice, const VkShaderModuleCreateInfo*,
                                            const VkAllocationCallbacks*, VkShaderModule*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

using ShaderModulesDeathTest = Testing::GpuSuiteBase;

TEST_F(ShaderModulesDeathTest, ARefusedModuleStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto refused = [&] {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = RefuseModule;
        (void)CompileSPV(module_test, Device());
    };
    EXPECT_EXIT(refused(), ::testing::ExitedWithCode(23),
                "Failed to compile SPIR-V shader: ErrorOutOfHostMemory");
}

} // namespace
} // namespace Vulkan
