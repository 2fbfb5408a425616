// The FSR 3 plug-in through the runtime's own provider registry: this program is built into the
// runtime program's folder, where the plug-in is built too, so the registry finds the plug-in as
// the runtime does. With FSR 3 requested, the registry negotiates its extensions while the
// runtime's instance and device are made on the software device (validation on), probes it as
// available and reports it as the replacement of the game's resolve; the plug-in then makes a
// context on that very device.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "shim/ps4_settings.h"
#include "shim/window_system_info.h"
#include "video_core/renderer_vulkan/vk_upscale_provider.h"

namespace {

template <typename Func>
std::string StdoutOf(Func&& func) {
    testing::internal::CaptureStdout();
    func();
    std::string text = testing::internal::GetCapturedStdout();
    std::fputs(text.c_str(), stdout);
    return text;
}

TEST(UpscaleFsr3Registry, ProbedAvailableAndUsableOnTheRuntimeDevice) {
    setenv("VARDENNE_CONFIG", "absent-settings.ini", 1);
    setenv("VARDENNE_UPSCALER", "fsr3", 1);
    Ps4Settings::Load();
    Ps4Settings::Get().fsr1 = false;

    StderrValidationWatch watch;
    Vulkan::Instance* instance = nullptr; // kept for the process, as the presenter keeps it
    StdoutOf([&] { instance = new Vulkan::Instance(Frontend::WindowSystemInfo{}, -1, true); });
    std::span<const Vulkan::UpscaleProvider> providers;
    const std::string probe = StdoutOf([&] { providers = Vulkan::DetectUpscaleProviders(*instance); });
    EXPECT_NE(probe.find("Upscaler provider fsr3: AMD FSR 3.1.4 (stand-in upscaler; no vendor SDK) "
                         "available\n"),
              std::string::npos)
        << probe;
    const std::string report = StdoutOf([&] { Vulkan::ReportUpscalerFallback(1, providers); });
    EXPECT_EQ(report, "Upscaler: fsr3 requested; AMD FSR replaces the game's temporal resolve, "
                      "presenting with Linear\n");

    const Vulkan::UpscaleProvider* fsr3 = nullptr;
    for (const Vulkan::UpscaleProvider& provider : providers) {
        fsr3 = std::strcmp(provider.key, "fsr3") == 0 ? &provider : fsr3;
    }
    ASSERT_NE(fsr3, nullptr);
    ASSERT_TRUE(fsr3->available) << fsr3->reason;
    EXPECT_TRUE(fsr3->instance_extensions_enabled);
    EXPECT_TRUE(fsr3->device_extensions_enabled);
    EXPECT_TRUE(fsr3->instance_extensions.empty());
    EXPECT_TRUE(fsr3->device_extensions.empty());

    VardenneUpscaleDevice device{};
    device.instance = instance->GetInstance();
    device.physical_device = instance->GetPhysicalDevice();
    device.device = instance->GetDevice();
    device.get_instance_proc_addr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr;
    device.get_device_proc_addr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
    device.graphics_queue = instance->GetGraphicsQueue();
    device.graphics_queue_family = instance->GetGraphicsQueueFamilyIndex();
    device.shader_storage_image_write_without_format_enabled =
        instance->IsStorageImageWriteWithoutFormatEnabled() ? VK_TRUE : VK_FALSE;
    const VardenneUpscaleConfig config{1280, 720, 1920, 1080, VARDENNE_UPSCALE_DEPTH_INVERTED};
    void* context = nullptr;
    char error[128] = {};
    EXPECT_EQ(fsr3->api.create(&device, &config, &context, error, sizeof(error)), VARDENNE_UPSCALE_OK)
        << error;
    EXPECT_NE(context, nullptr);
    fsr3->api.destroy(context);
    watch.Finish(); // fails the test on any validation message
}

} // namespace
