// The FSR 4 plug-in through the runtime's own provider registry: this program is built into the
// runtime program's folder, where the plug-in is built too, so the registry finds it as the
// runtime does. The software device offers no compute-shader derivatives, so the registry
// reports FSR 4 unavailable, naming the extension; the plug-in, which needs the extension only
// for shaders that declare derivatives, still makes a context over the synthetic model on the
// runtime's device and says so on its create line.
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

TEST(UpscaleFsr4Registry, UnavailableWithoutDerivativesYetCreatesOnTheRuntimeDevice) {
    setenv("VARDENNE_CONFIG", "absent-settings.ini", 1);
    setenv("VARDENNE_UPSCALER", "fsr4", 1);
    setenv("VARDENNE_FSR4_ASSETS", FSR4_SYNTHETIC_ASSETS, 1);
    setenv("VARDENNE_FSR4_AUTO_EXPOSURE", "off", 1);  // only a leading "0" turns it off
    Ps4Settings::Load();
    Ps4Settings::Get().fsr1 = false;

    StderrValidationWatch watch;
    Vulkan::Instance* instance = nullptr;  // kept for the process, as the presenter keeps it
    StdoutOf([&] { instance = new Vulkan::Instance(Frontend::WindowSystemInfo{}, -1, true); });
    std::span<const Vulkan::UpscaleProvider> providers;
    const std::string probe = StdoutOf([&] { providers = Vulkan::DetectUpscaleProviders(*instance); });
    EXPECT_NE(probe.find("Upscaler provider fsr4: unavailable, needs device extensions "
                         "VK_KHR_compute_shader_derivatives (not offered by the GPU)\n"),
              std::string::npos)
        << probe;
    const std::string report = StdoutOf([&] { Vulkan::ReportUpscalerFallback(2, providers); });
    EXPECT_EQ(report, "Upscaler: fsr4 requested (needs device extensions VK_KHR_compute_shader_derivatives (not "
                      "offered by the GPU)); the game's temporal resolve stays, presenting with Linear\n");

    const Vulkan::UpscaleProvider* fsr4 = nullptr;
    for (const Vulkan::UpscaleProvider& provider : providers) {
        fsr4 = std::strcmp(provider.key, "fsr4") == 0 ? &provider : fsr4;
    }
    ASSERT_NE(fsr4, nullptr);
    ASSERT_TRUE(fsr4->loaded) << fsr4->reason;
    EXPECT_FALSE(fsr4->available);
    EXPECT_EQ(fsr4->name, "AMD FSR 4");
    EXPECT_EQ(fsr4->version, "v07 INT8/DOT4 (source)");
    EXPECT_FALSE(fsr4->device_extensions_enabled);
    EXPECT_EQ(fsr4->device_extensions, std::vector<std::string>{"VK_KHR_compute_shader_derivatives"});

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
    char error[256] = {};
    std::string line;
    VardenneUpscaleStatus status = VARDENNE_UPSCALE_BACKEND_ERROR;
    line = StdoutOf([&] { status = fsr4->api.create(&device, &config, &context, error, sizeof(error)); });
    EXPECT_EQ(status, VARDENNE_UPSCALE_OK) << error;
    EXPECT_EQ(line, "Upscaler: FSR 4 v07 (quality model, tier bundle, auto exposure on) created for 1280x720 -> "
                    "1920x1080\n");
    EXPECT_NE(context, nullptr);
    fsr4->api.destroy(context);
    watch.Finish();  // fails the test on any validation message
}

} // namespace
