// Program permutations: appended ones, ones put back at their stored index, and the placeholders
// that fill the gaps.
#include <array>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_shader_program.h"

namespace Vulkan {
namespace {

// Makes a handle from a bare number, so no device is needed. The test compares handles and checks
// them for null, so the numbers must be non-zero and distinct.
vk::ShaderModule FakeModule(u64 handle) {
    return vk::ShaderModule{reinterpret_cast<VkShaderModule>(handle)};
}

TEST(Program, InsertPermutLeavesPlaceholdersThatMatchNothing) {
    std::array<u32, 16> user_data{1, 2, 3};
    std::vector<u32> code{0};
    // The parameters view user_data through a span, so that array must outlive info and its
    // copies.
    const Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute,
                            Shader::ShaderParams{std::span<const u32, 16>{user_data}, code, 0x99}};
    const Shader::RuntimeInfo runtime{Shader::SwStage::Compute, Shader::HwStage::Compute};
    // Every call builds from the same info and runtime, so the results compare equal and a
    // mismatch below can come only from a placeholder.
    const auto specialize = [&] { return Shader::StageSpecialization{info, runtime, {}, {}}; };

    Program program{info};
    // Index 2 in an empty program grows the list to three entries, with 0 and 1 as placeholders.
    program.InsertPermut(FakeModule(2), specialize(), 2, std::make_unique<Shader::Info>(info));
    ASSERT_EQ(program.modules.size(), 3u);
    const Shader::StageSpecialization current = specialize();
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_FALSE(program.modules[i].module) << i;
        EXPECT_EQ(program.modules[i].spec.info, nullptr) << i;
        EXPECT_EQ(program.modules[i].info, nullptr) << i;
        EXPECT_FALSE(program.modules[i].spec == current) << "a placeholder is never selected";
    }
    EXPECT_TRUE(program.modules[2].spec == current);

    // Index 1 lies inside the list, so its placeholder is replaced and the size stays 3.
    program.InsertPermut(FakeModule(1), specialize(), 1, std::make_unique<Shader::Info>(info));
    ASSERT_EQ(program.modules.size(), 3u);
    EXPECT_EQ(program.modules[1].module, FakeModule(1));
    EXPECT_EQ(program.modules[2].module, FakeModule(2)) << "left as it was";
    EXPECT_FALSE(program.modules[0].module);

    // Appending goes to the end, index 3, even though index 0 is still a placeholder.
    program.AddPermut(FakeModule(3), specialize(), std::make_unique<Shader::Info>(info));
    ASSERT_EQ(program.modules.size(), 4u);
    const Program::Module& added = program.modules[3];
    EXPECT_EQ(added.module, FakeModule(3));
    ASSERT_NE(added.info, nullptr);
    ASSERT_NE(added.info_template, nullptr);
    EXPECT_EQ(added.info->user_data.size(), 16u);
    EXPECT_TRUE(added.info_template->user_data.empty()) << "the template has no user-data view";
    EXPECT_EQ(added.info_template->pgm_hash, 0x99u);
}

} // namespace
} // namespace Vulkan
