// Hooks through which the selected upscaler provider adds the instance and device extensions it
// needs while the instance and device are created.
#pragma once

#include <functional>
#include <vector>

#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// Instance extensions the selected provider needs that the loader offers.
std::vector<const char*> SelectedProviderInstanceExtensions(
    const std::vector<vk::ExtensionProperties>& offered);

// Lets the selected provider enable its device extensions through `enable` (name -> enabled).
void EnableSelectedProviderDeviceExtensions(vk::Instance instance,
                                            vk::PhysicalDevice physical_device,
                                            const std::function<bool(const char*)>& enable);

} // namespace Vulkan
