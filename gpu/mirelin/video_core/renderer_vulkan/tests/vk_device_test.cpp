// The instance and device come up on the software device with validation on.
#include <string>

#include <gtest/gtest.h>

#include "validation_watch.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {
namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(InstanceOnLlvmpipe, ComesUpWithRequiredExtensionsAndFeatures) {
    StderrValidationWatch watch;
    testing::internal::CaptureStdout();
    auto instance = std::make_unique<Instance>(Frontend::WindowSystemInfo{}, -1, true);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = watch.Finish();

    // The device list, then the choice, on standard output.
    const std::size_t listed = out.find("GPU 0: llvmpipe");
    const std::size_t using_line = out.find("GPU: using llvmpipe");
    ASSERT_NE(listed, std::string::npos) << out;
    ASSERT_NE(using_line, std::string::npos) << out;
    EXPECT_LT(listed, using_line);
    EXPECT_TRUE(Contains(out, "(Cpu)\n")) << out;
    EXPECT_TRUE(Contains(out, "GPU: guest multisampling on\n")) << out;

    for (const char* name : {"VK_KHR_swapchain", "VK_KHR_push_descriptor",
                             "VK_EXT_vertex_attribute_divisor", "VK_EXT_robustness2"}) {
        EXPECT_TRUE(Contains(err, std::string{"Enabling extension: "} + name + "\n")) << name;
    }
    EXPECT_TRUE(Contains(err, "GPU_Model: llvmpipe")) << err;
    EXPECT_TRUE(Contains(err, "GPU_Integrated: No\n")) << err;
    EXPECT_TRUE(Contains(err, "Enabled instance layers: VK_LAYER_KHRONOS_validation\n")) << err;
    EXPECT_FALSE(Contains(err, "Could not get Vulkan tool properties")) << err;

    ASSERT_TRUE(instance->GetDevice());
    EXPECT_TRUE(instance->GetGraphicsQueue());
    EXPECT_EQ(instance->GetPresentQueue(), instance->GetGraphicsQueue());
    // The software device has no sparse binding; the device comes up without a sparse queue.
    EXPECT_FALSE(instance->GetSparseQueue());
    EXPECT_GE(instance->ApiVersion(), RequiredApiVersion);
    EXPECT_EQ(instance->GetDriverID(), vk::DriverId::eMesaLlvmpipe);
    EXPECT_NE(instance->GetAllocator(), nullptr);
    EXPECT_GT(instance->MaxPushDescriptors(), 0u);
    EXPECT_GT(instance->SubgroupSize(), 0u);

    // Optional extensions this device offers are on; those it lacks are off.
    EXPECT_TRUE(instance->IsExtendedDynamicState3Supported());
    EXPECT_TRUE(instance->IsCustomBorderColorSupported());
    EXPECT_TRUE(instance->IsProvokingVertexSupported());
    EXPECT_FALSE(instance->IsFragmentShaderBarycentricSupported());
    EXPECT_FALSE(instance->IsAttachmentFeedbackLoopLayoutSupported());
    EXPECT_FALSE(instance->CanReportMemoryUsage());

    // One device-local heap; a non-integrated device keeps an eighth back.
    const auto& memory = instance->GetMemoryProperties();
    ASSERT_EQ(instance->GetValidHeaps().size(), 1u);
    const u64 heap_size = memory.memoryHeaps[instance->GetValidHeaps()[0]].size;
    EXPECT_EQ(instance->GetTotalMemoryBudget(), heap_size - std::min<u64>(heap_size / 8, u64{1} << 30));

    // Objects can be named and the device is usable.
    StderrValidationWatch usage_watch;
    auto [result, fence] = instance->GetDevice().createFenceUnique({});
    ASSERT_EQ(result, vk::Result::eSuccess);
    SetObjectName(instance->GetDevice(), *fence, "Fence {}", 7);
    fence.reset();
    instance.reset();
}

} // namespace
} // namespace Vulkan
