/*
 * Makes a Vulkan surface from an untyped display pointer and window value, with the creating
 * function looked up at run time, so failure comes back as a result code.
 */
#include <cstdint>

#include <X11/Xlib.h>
#include <vulkan/vulkan_core.h>
#include <vulkan/vulkan_xlib.h>

#include "video_core/renderer_vulkan/vk_platform_xlib.h"

namespace Vulkan {

VkResult CreateXlibSurface(VkInstance instance, PFN_vkGetInstanceProcAddr get_instance_proc_addr,
                           void* display, void* window, VkSurfaceKHR* surface) {
    if (!display || !window) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const auto create = reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(
        get_instance_proc_addr(instance, "vkCreateXlibSurfaceKHR"));
    if (!create) {
        return VK_ERROR_EXTENSION_NOT_PRESENT;
    }
    VkXlibSurfaceCreateInfoKHR create_info{};
    create_info.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
    create_info.dpy = static_cast<Display*>(display);
    // The pointer's bits are the window id itself, so it is converted through an integer and never
    // dereferenced.
    create_info.window = static_cast<Window>(reinterpret_cast<std::uintptr_t>(window));
    return create(instance, &create_info, nullptr, surface);
}

} // namespace Vulkan
