// Wave statistics with the diagnostic switch on (this program's environment sets it before the
// instance is created): the summary line after the first pipeline, and silence for a pipeline
// that brings no new stage key and wave size.
#include <array>
#include <memory>
#include <regex>
#include <string>

#include "empty_compute_shader.h"
#include "gpu_fixture.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shim/elf_info.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_descriptor_heap.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan::Testing {
namespace vk_wave_stats_test {
namespace {

class WaveStats : public GpuSuite {};

TEST_F(WaveStats, TheFirstPipelinePrintsTheSummaryAndARepeatDoesNot) {
    if (!instance->IsPipelineExecutableInfoSupported()) {
        GTEST_SKIP() << "the device offers no pipeline executable properties";
    }
    auto& elf = Common::ElfInfo::Instance();
    elf.game_serial = "CUSA00000";
    elf.initialized = true;
    Scheduler& scheduler = ProcessScheduler(*instance);
    const std::array<vk::DescriptorPoolSize, 1> sizes{{{vk::DescriptorType::eStorageBuffer, 64}}};
    DescriptorHeap heap{*instance, scheduler.GetWorkSemaphore(), sizes, 16};
    const Shader::Profile profile{};
    const std::array<u32, Shader::NumShaderUserData> user_data{};
    const Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute,
                            Shader::ShaderParams{user_data, EmptyComputeShader, 0x77}};
    const vk::UniqueShaderModule module{CompileSPV(EmptyComputeShader, Device()), Device()};
    const auto build = [&] {
        ComputePipeline::SerializationSupport sdata{};
        testing::internal::CaptureStdout();
        ComputePipeline pipeline{*instance, scheduler, heap, profile, {}, ComputePipelineKey{1},
                                 info, *module, sdata, false};
        return testing::internal::GetCapturedStdout();
    };
    const std::string first = build();
    EXPECT_TRUE(std::regex_search(
        first, std::regex{R"(^GPU: wave sizes after 1 pipelines: \{ Compute \}@[0-9]+ x1\n$)"}))
        << first;
    EXPECT_EQ(build(), "");
}

} // namespace
} // namespace vk_wave_stats_test
} // namespace Vulkan::Testing
