// The instance and device come up on the software device with validation on.
#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "validation_watch.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {
namespace vk_device_test {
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
    // At this log level the optional extensions the device lacks are listed on the terminal, and
    // no summary line stands in for them.
    EXPECT_TRUE(Contains(err, " unavailable.\n")) << err;
    EXPECT_FALSE(Contains(out, "optional extension")) << out;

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

    // Each optional extension is on exactly when this device offers it, whatever the driver's
    // version offers; the features are the device's own.
    const vk::PhysicalDevice physical = instance->GetPhysicalDevice();
    const auto [extensions_result, extensions] = physical.enumerateDeviceExtensionProperties();
    ASSERT_EQ(extensions_result, vk::Result::eSuccess);
    const auto offered = [&extensions](std::string_view name) {
        return std::ranges::any_of(extensions, [name](const vk::ExtensionProperties& e) {
            return name == std::string_view{e.extensionName.data()};
        });
    };
    const struct {
        const char* extension;
        bool enabled;
    } optional[] = {
        {"VK_EXT_extended_dynamic_state3", instance->IsExtendedDynamicState3Supported()},
        {"VK_EXT_custom_border_color", instance->IsCustomBorderColorSupported()},
        {"VK_EXT_provoking_vertex", instance->IsProvokingVertexSupported()},
        {"VK_EXT_depth_clip_control", instance->IsDepthClipControlSupported()},
        {"VK_EXT_depth_clip_enable", instance->IsDepthClipEnableSupported()},
        {"VK_EXT_depth_range_unrestricted", instance->IsDepthRangeUnrestrictedSupported()},
        {"VK_EXT_primitive_topology_list_restart", instance->IsListRestartSupported()},
        {"VK_EXT_shader_stencil_export", instance->IsShaderStencilExportSupported()},
        {"VK_EXT_image_view_min_lod", instance->IsImageViewMinLodSupported()},
        {"VK_AMD_shader_image_load_store_lod", instance->IsImageLoadStoreLodSupported()},
        {"VK_AMD_shader_explicit_vertex_parameter", instance->IsAmdShaderExplicitVertexParameterSupported()},
        {"VK_EXT_memory_budget", instance->CanReportMemoryUsage()},
    };
    for (const auto& e : optional) {
        EXPECT_EQ(e.enabled, offered(e.extension)) << e.extension;
    }
    // Barycentrics come from the AMD extension when there is one, else from the KHR one.
    EXPECT_EQ(instance->IsFragmentShaderBarycentricSupported(),
              !instance->IsAmdShaderExplicitVertexParameterSupported() &&
                  offered("VK_KHR_fragment_shader_barycentric"));
    // The feedback-loop layout is only used together with its dynamic state.
    EXPECT_EQ(instance->IsAttachmentFeedbackLoopLayoutSupported(),
              VARDENNE_HAS_EXT_FEEDBACK_LOOP_DYNAMIC_STATE && offered("VK_EXT_attachment_feedback_loop_layout") &&
                  offered("VK_EXT_attachment_feedback_loop_dynamic_state"));
    vk::PhysicalDeviceVulkan12Features vk12{};
    vk::PhysicalDeviceFeatures2 features2{.pNext = &vk12};
    physical.getFeatures2(&features2);
    const vk::PhysicalDeviceFeatures& core = features2.features;
    EXPECT_EQ(instance->IsDepthBoundsSupported(), bool(core.depthBounds));
    EXPECT_EQ(instance->IsGeometryStageSupported(), bool(core.geometryShader));
    EXPECT_EQ(instance->IsTessellationSupported(), bool(core.tessellationShader));
    EXPECT_EQ(instance->IsShaderFloat64Supported(), bool(core.shaderFloat64));
    EXPECT_EQ(instance->IsShaderInt16Supported(), bool(core.shaderInt16));
    EXPECT_EQ(instance->IsShaderFloat16Supported(), bool(vk12.shaderFloat16));
    EXPECT_EQ(instance->IsShaderInt8Supported(), bool(vk12.shaderInt8));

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
} // namespace vk_device_test
} // namespace Vulkan
