#include "video_core/renderer_vulkan/vk_provider_hooks.h"

namespace Vulkan {

// No upscaler provider can be selected until the provider registry exists, so neither hook has
// anything to add.

std::vector<const char*> SelectedProviderInstanceExtensions(
    const std::vector<vk::ExtensionProperties>&) {
    return {};
}

void EnableSelectedProviderDeviceExtensions(vk::Instance, vk::PhysicalDevice,
                                            const std::function<bool(const char*)>&) {}

} // namespace Vulkan
