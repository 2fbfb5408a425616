// The window's surface and the swapchain through which every presented frame reaches the window:
// format, present mode, image count and extent choices, acquire and present, and recreation when
// the window size, the vsync or display-mode setting, or the HDR state changes, or when Vulkan
// reports the swapchain out of date.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Frontend {
class WindowSDL;
}

namespace Vulkan {

class Instance;

// The HDR10 output format.
inline constexpr vk::SurfaceFormatKHR SURFACE_FORMAT_HDR{
    .format = vk::Format::eA2B10G10R10UnormPack32,
    .colorSpace = vk::ColorSpaceKHR::eHdr10St2084EXT,
};

// The standard surface format among those a surface lists: B8G8R8A8_UNORM whenever listed (the
// post-processing pass writes sRGB-encoded values itself), else B8G8R8A8_SRGB, each with the
// colour space of its first entry; B8G8R8A8_UNORM with the sRGB colour space when the first
// listed format is undefined (the surface takes any). Empty when the surface offers neither.
std::optional<vk::SurfaceFormatKHR>
ChooseSurfaceFormat(std::span<const vk::SurfaceFormatKHR> formats);

// The list holds the HDR10 format with its colour space.
bool OffersHdrFormat(std::span<const vk::SurfaceFormatKHR> formats);

// With vsync FIFO; without it mailbox, else immediate, else FIFO, among the offered modes.
vk::PresentModeKHR ChoosePresentMode(std::span<const vk::PresentModeKHR> modes, bool vsync);

// "Mailbox", "Immediate" or "Fifo" (the modes ChoosePresentMode gives), else "Other".
const char* PresentModeName(vk::PresentModeKHR mode);

// What the swapchain takes from the surface capabilities.
struct SurfaceProperties {
    vk::Extent2D extent{};
    u32 image_count = 0;
    vk::SurfaceTransformFlagBitsKHR transform = vk::SurfaceTransformFlagBitsKHR::eIdentity;
    vk::CompositeAlphaFlagBitsKHR composite_alpha = vk::CompositeAlphaFlagBitsKHR::eOpaque;
};

// The current extent, or the asked size clamped to the limits where the surface lets the
// swapchain decide; one image more than the minimum, within a non-zero maximum; identity and
// opaque where supported, else the current transform and inherited alpha.
SurfaceProperties ChooseSurfaceProperties(const vk::SurfaceCapabilitiesKHR& capabilities, u32 width,
                                          u32 height);

// Only the presenter uses it, from one thread at a time. Every creation after the first waits for
// the device to be idle, which no queue call of another thread may overlap: creations and
// recreations run holding Scheduler::SubmitMutex(), taken here unless the caller shows that it
// holds it already.
class Swapchain {
public:
    // Creates the surface of the window, chooses format and present mode and creates the
    // swapchain at the window's current size.
    Swapchain(const Instance& instance, const Frontend::WindowSDL& window);
    ~Swapchain();

    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    // Builds the swapchain and everything that depends on it (takes the submission lock).
    void Create(u32 width, u32 height);
    // Logs, then Create; takes the submission lock.
    void Recreate(u32 width, u32 height);
    // The same for a caller that holds the submission lock in `held`.
    void Recreate(u32 width, u32 height, const std::unique_lock<std::mutex>& held);

    // Acquires the next image; false when the swapchain must be recreated first (then nothing
    // was acquired).
    bool AcquireNextImage();
    // Presents the acquired image; false when the swapchain must be recreated. The caller holds
    // the submission lock.
    bool Present();
    // A lost surface (the display went away) is met where the swapchain would be made again:
    // the run ends there with the display's closing line, never with a failed assertion.

    // Switches HDR output; recreates when the state changes. The caller checks HasHDR first.
    void SetHDR(bool hdr);
    // Recreates when the vsync or display-mode setting has changed since the last creation.
    void UpdateVsync();

    bool HasHDR() const {
        return supports_hdr;
    }
    bool GetHDR() const {
        return needs_hdr;
    }
    vk::SurfaceKHR GetSurface() const {
        return surface;
    }
    vk::SwapchainKHR GetHandle() const {
        return swapchain;
    }
    vk::SurfaceFormatKHR GetSurfaceFormat() const {
        return surface_format;
    }
    vk::Extent2D GetExtent() const {
        return extent;
    }
    u32 GetWidth() const {
        return width;
    }
    u32 GetHeight() const {
        return height;
    }
    u32 GetImageCount() const {
        return image_count;
    }
    u32 GetFrameIndex() const {
        return frame_index;
    }
    u32 GetImageIndex() const {
        return image_index;
    }
    vk::PresentModeKHR GetPresentMode() const {
        return present_mode;
    }
    vk::Image Image() const {
        return images[image_index];
    }
    vk::ImageView ImageView() const {
        return images_view[image_index];
    }
    vk::Semaphore GetImageAcquiredSemaphore() const {
        return image_acquired[frame_index];
    }
    vk::Semaphore GetPresentReadySemaphore() const {
        return present_ready[image_index];
    }

private:
    void FindPresentFormat();
    void FindPresentMode();
    void SetSurfaceProperties();
    // The creation itself; the caller holds the submission lock.
    void CreateLocked(u32 width, u32 height);
    void Destroy();
    void SetupImages();
    void RefreshSemaphores();

    const Instance& instance;
    const Frontend::WindowSDL& window;
    vk::SwapchainKHR swapchain{};
    vk::SurfaceKHR surface{};
    vk::SurfaceFormatKHR surface_format{};
    vk::PresentModeKHR present_mode = vk::PresentModeKHR::eFifo;
    bool vsync = true;
    bool fullscreen = false;
    vk::Extent2D extent{};
    vk::SurfaceTransformFlagBitsKHR transform = vk::SurfaceTransformFlagBitsKHR::eIdentity;
    vk::CompositeAlphaFlagBitsKHR composite_alpha = vk::CompositeAlphaFlagBitsKHR::eOpaque;
    std::vector<vk::Image> images;
    std::vector<vk::ImageView> images_view;
    std::vector<vk::Semaphore> image_acquired;
    std::vector<vk::Semaphore> present_ready;
    u32 width = 0;
    u32 height = 0;
    u32 image_count = 0;
    u32 image_index = 0;
    u32 frame_index = 0;
    bool needs_recreation = true;
    // Acquire or present reported the surface lost.
    bool surface_lost = false;
    bool needs_hdr = false;
    bool supports_hdr = false;
};

} // namespace Vulkan
