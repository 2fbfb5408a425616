// Pipelines through the one creation path on the software device: without pipeline binaries in
// the device (as here) the pipeline is created directly and no file is written.
#include <filesystem>

#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "module_test.h"
#include "video_core/pipeline_cache/pipeline_binary.h"
#include "video_core/pipeline_cache/vk_pipeline_binary.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {
namespace {

using CachedPipelines = Testing::GpuSuite;

// The counters are process-wide, so the test compares them with values read just before the
// creation.
TEST_F(CachedPipelines, WithoutAGlobalKeyThePipelineIsCreatedDirectly) {
    // An empty global key is what selects the direct path; the expectations below hold only with
    // it.
    EXPECT_EQ(instance->GetPipelineBinaryGlobalKey().keySize, 0u) << "no pipeline binaries here";
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "vardenne_cached_pipeline_test";
    std::error_code ec;
    // A folder left by an earlier run would fail the check that none was created.
    std::filesystem::remove_all(folder, ec);
    const vk::ShaderModule module = CompileSPV(module_test, Device());
    auto [layout_result, layout] = Device().createPipelineLayoutUnique({});
    ASSERT_EQ(layout_result, vk::Result::eSuccess);
    const vk::ComputePipelineCreateInfo info{
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
        .layout = *layout,
    };
    const u64 driver_ns = g_ps4_pipeline_driver_ns.load();
    const u64 misses = BinaryCounters().binary_misses.load();
    auto [result, pipeline] = CreateCachedComputePipeline(
        Device(), {}, info, instance->GetPipelineBinaryGlobalKey(), folder);
    EXPECT_EQ(result, vk::Result::eSuccess);
    EXPECT_TRUE(pipeline);
    // Driver time is counted for a direct creation too, while the miss counter stays put because
    // no stored binary was looked for.
    EXPECT_GT(g_ps4_pipeline_driver_ns.load(), driver_ns);
    EXPECT_EQ(BinaryCounters().binary_misses.load(), misses);
    EXPECT_FALSE(std::filesystem::exists(folder));
    // The pipeline goes first, then the module, which is a bare handle and has to be destroyed by
    // hand.
    pipeline.reset();
    Device().destroyShaderModule(module);
}

} // namespace
} // namespace Vulkan
