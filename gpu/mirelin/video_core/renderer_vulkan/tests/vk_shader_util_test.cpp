// Shader modules from SPIR-V words on the software device, and the stop on a refused module.
#include "empty_compute_shader.h"
#include "gpu_fixture.h"
#include "video_core/renderer_vulkan/vk_shader_compilation.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan::Testing {
namespace vk_shader_util_test {
namespace {


class CompileSpv : public GpuSuite {};

TEST_F(CompileSpv, MakesAModuleThatAPipelineAccepts) {
    // The module comes back as a plain handle, so the test has to destroy it itself; the layout
    // and the pipeline are owned by their unique handles.
    const vk::ShaderModule module = CompileSPV(EmptyComputeShader, Device());
    ASSERT_TRUE(static_cast<bool>(module));
    auto [layout_result, layout] = Device().createPipelineLayoutUnique({});
    ASSERT_EQ(layout_result, vk::Result::eSuccess);
    auto [result, pipeline] = Device().createComputePipelineUnique(
        {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
             .layout = *layout});
    EXPECT_EQ(result, vk::Result::eSuccess);
    // Vulkan allows a module to be destroyed once pipeline creation has returned, even while the
    // pipeline still exists.
    Device().destroyShaderModule(module);
}

// Has the exact signature and calling convention of vkCreateShaderModule, so it can take its place
// in the dispatcher. It leaves the output handle untouched.
VKAPI_ATTR VkResult VKAPI_CALL RefuseShaderModule(VkDevice, const VkShaderModuleCreateInfo*,
                                                  const VkAllocationCallbacks*, VkShaderModule*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

// Without the validation watch: the death test captures standard error itself.
class CompileSpvStop : public GpuSuiteBase {};

TEST_F(CompileSpvStop, ARefusedModuleStopsTheProcess) {
    // This style starts the test binary again for the child instead of relying on a bare fork,
    // which would carry over only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The dispatcher is changed inside the death statement, so only the child is affected and
    // nothing has to be restored.
    EXPECT_DEATH(
        {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = &RefuseShaderModule;
            CompileSPV(EmptyComputeShader, Device());
        },
        "Failed to compile SPIR-V shader: ErrorOutOfHostMemory");
}

} // namespace
} // namespace vk_shader_util_test
} // namespace Vulkan::Testing

namespace Vulkan::Testing {
namespace vk_shader_util_test {
namespace {

// Both are namespace variables because a plain function pointer cannot carry state.
PFN_vkDestroyShaderModule real_destroy = nullptr;
int destroyed = 0;
VKAPI_ATTR void VKAPI_CALL CountingDestroy(VkDevice device, VkShaderModule module,
                                           const VkAllocationCallbacks* allocator) {
    ++destroyed;
    real_destroy(device, module, allocator);
}

// A finished compilation hands its IR pools back and destroys a module nobody took.
TEST_F(CompileSpv, ACompilationRecordRecyclesItsPoolsAndDropsAnUntakenModule) {
    // The real function must be saved before the swap, since the counting version forwards to it.
    real_destroy = VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyShaderModule;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyShaderModule = &CountingDestroy;
    CompilerPool<Shader::Pools> pool_cache{8};
    std::array<u32, 16> ud{};
    std::array<u32, 4> code{};
    const Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute,
                            Shader::ShaderParams{ud, code, 0x1}};
    {
        auto record = std::make_shared<AsyncShaderCompilation>(info, &pool_cache, Device());
        record->pools = pool_cache.Acquire().first;
        record->ir.emplace(record->info);
        record->module = CompileSPV(EmptyComputeShader, Device());
    }
    EXPECT_EQ(pool_cache.Retained(), 1u);
    // Leaving the block released the last reference, and the record destroyed its module.
    EXPECT_EQ(destroyed, 1);
    {
        auto record = std::make_shared<AsyncShaderCompilation>(info, &pool_cache, Device());
        record->pools = pool_cache.Acquire().first;
        const vk::ShaderModule taken = CompileSPV(EmptyComputeShader, Device());
        record->module = taken;
        // A null handle means there is nothing left to destroy, so ownership stays with `taken`.
        record->module = vk::ShaderModule{}; // a publisher kept it
        Device().destroyShaderModule(taken);
    }
    // Still 1 and not 2, as expected when the second record reuses the retained pools.
    EXPECT_EQ(pool_cache.Retained(), 1u);
    // The count runs on from the first block: 1 + 1 = 2, and a second destruction by the record
    // would make it 3.
    EXPECT_EQ(destroyed, 2); // only the test's own destruction
    // The dispatcher is global, so later tests would otherwise keep calling the counter.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyShaderModule = real_destroy;
}

} // namespace
} // namespace vk_shader_util_test
} // namespace Vulkan::Testing
