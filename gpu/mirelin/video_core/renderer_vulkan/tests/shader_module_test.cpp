// Shader modules on the software device with validation on, and the stop when the driver refuses
// one.
#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "module_test.h"
#include "video_core/renderer_vulkan/vk_shader_program.h"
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

TEST_F(ShaderModules, AFinishedCompilationGivesBackItsPoolsAndModule) {
    std::array<u32, 16> user_data{};
    std::vector<u32> code{0};
    const Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute,
                            Shader::ShaderParams{std::span<const u32, 16>{user_data}, code, 1}};
    CompilerPool<Shader::Pools> pools{8};
    {
        auto record = std::make_shared<AsyncShaderCompilation>(
            info, Shader::RuntimeInfo{Shader::SwStage::Compute, Shader::HwStage::Compute});
        auto [acquired, reused] = pools.Acquire();
        EXPECT_FALSE(reused);
        record->pools = std::move(acquired);
        record->pool_cache = &pools;
        record->ir.emplace(record->info);
        record->device = Device();
        record->module = CompileSPV(module_test, Device());
    }
    // The pools are back for the next compilation; the module was destroyed with the record (the
    // validation layer reports leaked modules when the device goes).
    EXPECT_EQ(pools.Retained(), 1u);
    EXPECT_TRUE(pools.Acquire().second);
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
