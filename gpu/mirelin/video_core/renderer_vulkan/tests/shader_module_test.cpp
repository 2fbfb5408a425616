// The record of one shader compilation on the software device, with validation on.
#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "module_test.h"
#include "video_core/renderer_vulkan/vk_shader_program.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {
namespace {

using Testing::GpuSuite;
using ShaderModules = GpuSuite;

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

} // namespace
} // namespace Vulkan
