// Xlib surface creation, kept apart so that the X11 headers and their macros stay in one unit.
#pragma once

#include <vulkan/vulkan_core.h>

namespace Vulkan {

// Creates a surface for the X11 window `window` (a Window id carried in a pointer) on `display`
// (a Display*), fetching the platform function through `get_instance_proc_addr`.
VkResult CreateXlibSurface(VkInstance instance, PFN_vkGetInstanceProcAddr get_instance_proc_addr,
                           void* display, void* window, VkSurfaceKHR* surface);

} // namespace Vulkan
