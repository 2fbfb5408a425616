// Pipeline creation through the cached path on the software device. Its headers have no
// pipeline binaries, so the device has no global key and the pipeline is created directly,
// without touching the binary folder.
#include <filesystem>

#include "gpu_fixture.h"
#include "video_core/renderer_vulkan/vk_cached_pipeline.h"

namespace Vulkan::Testing {
namespace {

// An empty compute shader: void main() with a local size of 1.
constexpr u32 EmptyComputeShader[] = {
    0x07230203, 0x00010000, 0, 5, 0,
    (2u << 16) | 17, 1,                              // OpCapability Shader
    (3u << 16) | 14, 0, 1,                           // OpMemoryModel Logical GLSL450
    (5u << 16) | 15, 5, 3, 0x6E69616D, 0,            // OpEntryPoint GLCompute %3 "main"
    (6u << 16) | 16, 3, 17, 1, 1, 1,                 // OpExecutionMode %3 LocalSize 1 1 1
    (2u << 16) | 19, 1,                              // %1 = OpTypeVoid
    (3u << 16) | 33, 2, 1,                           // %2 = OpTypeFunction %1
    (5u << 16) | 54, 1, 3, 0, 2,                     // %3 = OpFunction %1 None %2
    (2u << 16) | 248, 4,                             // %4 = OpLabel
    (1u << 16) | 253,                                // OpReturn
    (1u << 16) | 56,                                 // OpFunctionEnd
};

class CachedPipelineOnDevice : public GpuSuite {};

TEST_F(CachedPipelineOnDevice, ComputePipelineWithoutAGlobalKeyIsCreatedDirectly) {
    ASSERT_EQ(instance->GetPipelineBinaryGlobalKey().keySize, 0u);
    char pattern[] = "/tmp/vardenne_cached_pipeline_XXXXXX";
    const std::filesystem::path folder = mkdtemp(pattern);

    auto [module_result, module] = Device().createShaderModuleUnique(
        {.codeSize = sizeof(EmptyComputeShader), .pCode = EmptyComputeShader});
    ASSERT_EQ(module_result, vk::Result::eSuccess);
    auto [layout_result, layout] = Device().createPipelineLayoutUnique({});
    ASSERT_EQ(layout_result, vk::Result::eSuccess);
    const vk::ComputePipelineCreateInfo info{
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = *module, .pName = "main"},
        .layout = *layout,
    };
    auto [result, pipeline] = CreateCachedComputePipeline(
        Device(), {}, info, instance->GetPipelineBinaryGlobalKey(), folder / "pipeline-binaries");
    EXPECT_EQ(result, vk::Result::eSuccess);
    EXPECT_TRUE(static_cast<bool>(*pipeline));
    pipeline.reset();
    EXPECT_FALSE(std::filesystem::exists(folder / "pipeline-binaries"));
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace Vulkan::Testing
