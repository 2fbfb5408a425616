// Pipeline creation through the cached path on the software device. Its headers have no
// pipeline binaries, so the device has no global key and the pipeline is created directly,
// without touching the binary folder.
#include <filesystem>

#include "empty_compute_shader.h"
#include "gpu_fixture.h"
#include "video_core/renderer_vulkan/vk_cached_pipeline.h"

namespace Vulkan::Testing {
namespace vk_cached_pipeline_test {
namespace {


class CachedPipelineOnDevice : public GpuSuite {};

TEST_F(CachedPipelineOnDevice, ComputePipelineWithoutAGlobalKeyIsCreatedDirectly) {
    ASSERT_EQ(instance->GetPipelineBinaryGlobalKey().keySize, 0u);
    char pattern[] = "/tmp/vardenne_cached_pipeline_XXXXXX";
    const std::filesystem::path folder = mkdtemp(pattern);

    auto [module_result, module] = Device().createShaderModuleUnique(
        {.codeSize = sizeof(EmptyComputeShader), .pCode = EmptyComputeShader.data()});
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
} // namespace vk_cached_pipeline_test
} // namespace Vulkan::Testing
