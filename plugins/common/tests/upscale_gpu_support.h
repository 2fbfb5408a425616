// For the plug-ins' GPU tests: the harness's device described as the runtime describes its own
// to a plug-in, and a harness image as a caller's image.
#pragma once

#include <vulkan/vulkan.h>

#include "gpu_support/vulkan_harness.h"
#include "shim/vardenne_upscale.h"

namespace UpscaleGpuTest {

inline VardenneUpscaleDevice HarnessDevice() {
    const GpuTest::RawHandles raw = GpuTest::Device::Get().Raw();
    VardenneUpscaleDevice device{};
    device.instance = static_cast<VkInstance>(raw.instance);
    device.physical_device = static_cast<VkPhysicalDevice>(raw.physical_device);
    device.device = static_cast<VkDevice>(raw.device);
    device.get_instance_proc_addr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(raw.get_instance_proc_addr);
    device.get_device_proc_addr = reinterpret_cast<PFN_vkGetDeviceProcAddr>(raw.get_device_proc_addr);
    device.graphics_queue = static_cast<VkQueue>(raw.queue);
    device.graphics_queue_family = raw.queue_family;
    device.shader_storage_image_write_without_format_enabled = VK_TRUE;
    return device;
}

inline VardenneUpscaleImage CallerImage(const GpuTest::TestImage& image) {
    return {reinterpret_cast<VkImage>(image.image), reinterpret_cast<VkImageView>(image.view),
            static_cast<VkFormat>(image.format),    image.width,
            image.height,                           image.usage,
            static_cast<VkImageLayout>(image.layout)};
}

} // namespace UpscaleGpuTest
