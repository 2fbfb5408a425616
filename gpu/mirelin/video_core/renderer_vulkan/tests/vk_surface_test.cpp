// A presentation surface for a real SDL window under the virtual X server.
#include <cstdint>
#include <string>

#include <SDL.h>
#include <gtest/gtest.h>

#include "validation_watch.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

// The X11 description of an SDL window (kept in its own unit: the X11 headers define macros).
bool GetX11WindowInfo(SDL_Window* window, void** display, unsigned long* x11_window);

namespace Vulkan {
namespace vk_surface_test {
namespace {

// Lifetimes nest: the window outlives the instance, which outlives the surface, which outlives the
// swapchain. The inner scope destroys the instance before SDL takes the window away.
TEST(SurfaceUnderX11, WindowOfSdlGetsASurfaceTheDeviceCanPresentTo) {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("surface test", SDL_WINDOWPOS_UNDEFINED,
                                          SDL_WINDOWPOS_UNDEFINED, 320, 200, SDL_WINDOW_VULKAN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    void* display = nullptr;
    unsigned long x11_window = 0;
    ASSERT_TRUE(GetX11WindowInfo(window, &display, &x11_window)) << SDL_GetError();
    // An X11 window is an integer id, not a pointer, so it is widened through uintptr_t to travel
    // in the pointer-sized field.
    const Frontend::WindowSystemInfo window_info{
        .display_connection = display,
        .render_surface = reinterpret_cast<void*>(static_cast<std::uintptr_t>(x11_window)),
        .render_surface_scale = 1.0f,
        .type = Frontend::WindowSystemType::X11,
    };

    {
        StderrValidationWatch watch;
        testing::internal::CaptureStdout();
        Instance instance{window_info, -1, true};
        testing::internal::GetCapturedStdout();
        const std::string err = watch.Finish();
        // The whole line is compared, so the order of the extensions matters as well as their
        // presence.
        EXPECT_NE(err.find("Enabled instance extensions: VK_KHR_xlib_surface, VK_KHR_surface, "
                           "VK_EXT_debug_utils\n"),
                  std::string::npos)
            << err;

        // A second watch, started once the instance exists, so that messages from surface and
        // swapchain calls are kept apart from those of instance creation.
        StderrValidationWatch surface_watch;
        const vk::SurfaceKHR surface = CreateSurface(instance.GetInstance(), window_info);
        ASSERT_TRUE(surface);
        const vk::PhysicalDevice gpu = instance.GetPhysicalDevice();
        // Vulkan requires the queue family to support presenting to the surface before a swapchain
        // is made for that device and surface.
        auto [support_result, supported] =
            gpu.getSurfaceSupportKHR(instance.GetPresentQueueFamilyIndex(), surface);
        EXPECT_EQ(support_result, vk::Result::eSuccess);
        EXPECT_TRUE(supported);
        auto [caps_result, caps] = gpu.getSurfaceCapabilitiesKHR(surface);
        EXPECT_EQ(caps_result, vk::Result::eSuccess);
        // On X11 the surface's current extent is the window's size, so it must equal the 320x200
        // asked of SDL.
        EXPECT_EQ(caps.currentExtent.width, 320u);
        EXPECT_EQ(caps.currentExtent.height, 200u);

        // A swapchain on it, through the same creation path the presenter uses.
        auto [formats_result, formats] = gpu.getSurfaceFormatsKHR(surface);
        ASSERT_EQ(formats_result, vk::Result::eSuccess);
        ASSERT_FALSE(formats.empty());
        // At least two images are requested, or more if the surface demands it: a minimum of 1
        // gives 2 and a minimum of 3 gives 3. FIFO needs no query because every presentable
        // surface has to support it.
        auto [result, swapchain] = CreateSwapchain(
            instance.GetDevice(),
            vk::SwapchainCreateInfoKHR{
                .surface = surface,
                .minImageCount = std::max(2u, caps.minImageCount),
                .imageFormat = formats[0].format,
                .imageColorSpace = formats[0].colorSpace,
                .imageExtent = caps.currentExtent,
                .imageArrayLayers = 1,
                .imageUsage = vk::ImageUsageFlagBits::eColorAttachment,
                .preTransform = caps.currentTransform,
                .compositeAlpha = vk::CompositeAlphaFlagBitsKHR::eOpaque,
                .presentMode = vk::PresentModeKHR::eFifo,
                .clipped = VK_TRUE,
            },
            false);
        EXPECT_EQ(result, vk::Result::eSuccess);
        EXPECT_TRUE(swapchain);
        // These are plain handles that nothing else frees. The swapchain must go before its
        // surface, and both before the instance leaves scope.
        instance.GetDevice().destroySwapchainKHR(swapchain);
        instance.GetInstance().destroySurfaceKHR(surface);
    }

    SDL_DestroyWindow(window);
    SDL_Quit();
}

} // namespace
} // namespace vk_surface_test
} // namespace Vulkan
