/*
 * Creates the window's surface once and builds a swapchain on it as often as conditions change,
 * then carries frames through acquire and present. Format and present mode are chosen before the
 * first creation; each creation tears down the previous swapchain, reads the surface limits, and
 * makes the images, views and semaphores anew. AcquireNextImage sets image_index, which Present
 * then uses before advancing frame_index. Either can set needs_recreation, after which acquires
 * are refused until a creation clears it. Creation and teardown wait for the device to be idle and
 * so run under Scheduler::SubmitMutex().
 */
#include "video_core/renderer_vulkan/vk_swapchain.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "common/assert.h"
#include "common/detail.h"
#include "common/log.h"
#include "shim/ps4_settings.h"
#include "shim/ps4gpu.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_settings.h"

namespace Vulkan {

namespace {

constexpr int FullscreenDisplayMode = 2;

bool FullscreenSetting() {
    return Ps4Settings::Get().display_mode.load() == FullscreenDisplayMode;
}

// Fills `out` through a two-call query (count, then the list), asked again while the list grew
// in between.
template <typename T, typename Query>
vk::Result Enumerate(std::vector<T>& out, Query&& query) {
    // The list call answers eIncomplete when more entries exist than were counted, and the whole
    // query is then repeated with a new count. Any other failure ends the loop and is returned,
    // leaving `out` without a meaningful list.
    vk::Result result{};
    do {
        u32 count = 0;
        result = query(&count, nullptr);
        if (result == vk::Result::eSuccess) {
            out.resize(count);
            result = query(&count, out.data());
            // The driver writes back how many entries it filled, so a list that shrank from 3 to 2
            // between the calls loses its unused last element.
            out.resize(count);
        }
    } while (result == vk::Result::eIncomplete);
    return result;
}

// A call into the driver that waits for the display's answers inside it (the surface's queries, the
// swapchain's making and unmaking, an acquire, a present): watched as every wait on the display,
// so that a display that stops answering meanwhile is named and, in time, ends the run.
template <typename Call>
decltype(auto) OnDisplay(Call&& call) {
    // Lives until the call has returned, so the watch spans exactly the time spent in the driver.
    // The call's result passes through unchanged.
    const Frontend::DisplayWait waiting;
    return call();
}

// The surface is lost when the display it shows on went away: the run ends in order. A driver
// may answer its display's end with another failure (an X connection that broke under it reads
// as no host memory on the software device): a failure while the display no longer answers (or
// does not answer within its time) ends the run the same way. Any other failure is left to the
// caller's check.
void EndRunIfDisplayGone(vk::Result result) {
    // The display is asked only after a failure other than a lost surface; a success returns
    // without asking. Callers run this before their assertion, so that a vanished display ends the
    // run in order instead of as a failed check.
    if (result == vk::Result::eErrorSurfaceLostKHR ||
        (result != vk::Result::eSuccess && !Frontend::DisplayAnswers())) {
        Ps4Gpu::DisplayClosed();
    }
}

} // namespace

std::optional<vk::SurfaceFormatKHR>
ChooseSurfaceFormat(std::span<const vk::SurfaceFormatKHR> formats) {
    // A first entry of eUndefined is the surface's way of saying that it has no preference, so
    // there is nothing to search for.
    if (!formats.empty() && formats.front().format == vk::Format::eUndefined) {
        return vk::SurfaceFormatKHR{
            .format = vk::Format::eB8G8R8A8Unorm,
            .colorSpace = vk::ColorSpaceKHR::eSrgbNonlinear,
        };
    }
    // An sRGB attachment would encode the post-processing pass's already encoded output a
    // second time, so the UNORM format wins wherever it is offered.
    for (const vk::Format wanted : {vk::Format::eB8G8R8A8Unorm, vk::Format::eB8G8R8A8Srgb}) {
        // The wanted format is the outer loop, so preference beats list order: with sRGB listed
        // first and UNORM second, the second entry is returned.
        const auto it = std::ranges::find_if(formats, [wanted](const vk::SurfaceFormatKHR& entry) {
            return entry.format == wanted;
        });
        if (it != formats.end()) {
            return *it;
        }
    }
    return std::nullopt;
}

// Both the format and the colour space must match; the 10-bit format listed with an sRGB colour
// space does not count.
bool OffersHdrFormat(std::span<const vk::SurfaceFormatKHR> formats) {
    return std::ranges::find(formats, SURFACE_FORMAT_HDR) != formats.end();
}

vk::PresentModeKHR ChoosePresentMode(std::span<const vk::PresentModeKHR> modes, bool vsync) {
    // FIFO is returned without a look at the list, here and as the last resort below, because
    // Vulkan requires every surface that can be presented to to support it.
    if (vsync) {
        return vk::PresentModeKHR::eFifo;
    }
    for (const vk::PresentModeKHR wanted :
         {vk::PresentModeKHR::eMailbox, vk::PresentModeKHR::eImmediate}) {
        if (std::ranges::find(modes, wanted) != modes.end()) {
            return wanted;
        }
    }
    return vk::PresentModeKHR::eFifo;
}

const char* PresentModeName(vk::PresentModeKHR mode) {
    switch (mode) {
    case vk::PresentModeKHR::eMailbox:
        return "Mailbox";
    case vk::PresentModeKHR::eImmediate:
        return "Immediate";
    case vk::PresentModeKHR::eFifo:
        return "Fifo";
    default:
        return "Other";
    }
}

SurfaceProperties ChooseSurfaceProperties(const vk::SurfaceCapabilitiesKHR& capabilities, u32 width,
                                          u32 height) {
    SurfaceProperties properties{};
    properties.extent = capabilities.currentExtent;
    // A current width of the largest u32 is Vulkan's sign that the swapchain sets the surface
    // size. The asked size then counts, within the limits: a width of 5000 with a maximum of 4096
    // becomes 4096. Otherwise the asked size is ignored.
    if (capabilities.currentExtent.width == std::numeric_limits<u32>::max()) {
        properties.extent = vk::Extent2D{
            .width = std::clamp(width, capabilities.minImageExtent.width,
                                capabilities.maxImageExtent.width),
            .height = std::clamp(height, capabilities.minImageExtent.height,
                                 capabilities.maxImageExtent.height),
        };
    }
    properties.image_count = capabilities.minImageCount + 1;
    // A maximum of 0 means no limit. A minimum of 2 gives 3 images without a limit, but 2 when the
    // maximum is also 2.
    if (capabilities.maxImageCount != 0) {
        properties.image_count = std::min(properties.image_count, capabilities.maxImageCount);
    }
    properties.transform =
        (capabilities.supportedTransforms & vk::SurfaceTransformFlagBitsKHR::eIdentity)
            ? vk::SurfaceTransformFlagBitsKHR::eIdentity
            : capabilities.currentTransform;
    properties.composite_alpha =
        (capabilities.supportedCompositeAlpha & vk::CompositeAlphaFlagBitsKHR::eOpaque)
            ? vk::CompositeAlphaFlagBitsKHR::eOpaque
            : vk::CompositeAlphaFlagBitsKHR::eInherit;
    return properties;
}

// The order matters: the format and mode queries need the surface, and Create reads the format and
// mode they store.
Swapchain::Swapchain(const Instance& instance_, const Frontend::WindowSDL& window_)
    : instance{instance_}, window{window_} {
    surface = OnDisplay([&] { return CreateSurface(instance.GetInstance(), window.GetWindowInfo()); });
    FindPresentFormat();
    FindPresentMode();
    Create(static_cast<u32>(window.GetWidth()), static_cast<u32>(window.GetHeight()));
}

// The swapchain has to go before the surface it was made on. The inner scope holds the submission
// lock for the idle wait in Destroy and releases it before the surface is destroyed.
Swapchain::~Swapchain() {
    {
        std::scoped_lock lock{Scheduler::SubmitMutex()};
        Destroy();
    }
    instance.GetInstance().destroySurfaceKHR(surface);
}

// The submission mutex is not recursive, so a caller that already holds it would deadlock here and
// has to use the Recreate overload that takes its lock.
void Swapchain::Create(u32 width_, u32 height_) {
    std::scoped_lock lock{Scheduler::SubmitMutex()};
    CreateLocked(width_, height_);
}

void Swapchain::Recreate(u32 width_, u32 height_) {
    std::unique_lock lock{Scheduler::SubmitMutex()};
    Recreate(width_, height_, lock);
}

void Swapchain::Recreate(u32 width_, u32 height_, const std::unique_lock<std::mutex>& held) {
    // Checks that the lock is owned and also that it is on the submission mutex itself, since a
    // lock on any other std::mutex has the same type.
    ASSERT_MSG(held.owns_lock() && held.mutex() == &Scheduler::SubmitMutex(),
               "The swapchain is recreated under the submission lock");
    LOG_DEBUG(Render_Vulkan, "Recreate the swapchain: width={} height={} HDR={}", width_, height_,
              needs_hdr);
    CreateLocked(width_, height_);
}

void Swapchain::CreateLocked(u32 width_, u32 height_) {
    width = width_;
    height = height_;
    needs_recreation = false;

    // Without the surface there is no window to show anything in.
    if (surface_lost) {
        Ps4Gpu::DisplayClosed();
    }
    // The old swapchain goes first because a surface can serve only one live swapchain at a time;
    // this is also why oldSwapchain stays null below.
    Destroy();
    SetSurfaceProperties();
    // Recorded at each creation so that UpdateVsync can tell when the display-mode setting has
    // moved away from it.
    fullscreen = FullscreenSetting();

    // surface_format keeps the standard format even while HDR is on, so switching back needs no
    // new query.
    const vk::SurfaceFormatKHR format = needs_hdr ? SURFACE_FORMAT_HDR : surface_format;
    const u32 queue_family_index = instance.GetPresentQueueFamilyIndex();
    const vk::SwapchainCreateInfoKHR create_info{
        .surface = surface,
        .minImageCount = image_count,
        .imageFormat = format.format,
        .imageColorSpace = format.colorSpace,
        .imageExtent = extent,
        .imageArrayLayers = 1,
        .imageUsage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                      vk::ImageUsageFlagBits::eColorAttachment,
        .imageSharingMode = vk::SharingMode::eExclusive,
        .queueFamilyIndexCount = 1,
        .pQueueFamilyIndices = &queue_family_index,
        .preTransform = transform,
        .compositeAlpha = composite_alpha,
        .presentMode = present_mode,
        .clipped = VK_TRUE,
        .oldSwapchain = nullptr,
    };
    // Exclusive full screen is forbidden only for a windowed display mode, and only where the
    // device supports the control at all.
    const bool forbid_exclusive = !fullscreen && instance.IsFullScreenExclusiveSupported();
    const auto [result, handle] = OnDisplay(
        [&] { return CreateSwapchain(instance.GetDevice(), create_info, forbid_exclusive); });
    EndRunIfDisplayGone(result);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create swapchain: {}",
               vk::to_string(result));
    swapchain = handle;

    // SetupImages comes first because it stores the real image count, by which RefreshSemaphores
    // sizes its lists. frame_index returns to 0 since the old value could lie beyond a smaller new
    // count.
    SetupImages();
    frame_index = 0;
    RefreshSemaphores();
}

// Runs once, from the constructor, so the standard format and the answer of HasHDR stay fixed for
// the life of this object.
void Swapchain::FindPresentFormat() {
    const vk::PhysicalDevice gpu = instance.GetPhysicalDevice();
    std::vector<vk::SurfaceFormatKHR> formats;
    const vk::Result result = OnDisplay([&] {
        return Enumerate(formats, [&](u32* count, vk::SurfaceFormatKHR* list) {
            return gpu.getSurfaceFormatsKHR(surface, count, list);
        });
    });
    EndRunIfDisplayGone(result);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query surface formats: {}",
               vk::to_string(result));

    // HDR needs both the surface's offer and the user's permission; this only makes it available,
    // and SetHDR turns it on.
    supports_hdr = OffersHdrFormat(formats) && EmulatorSettingsImpl::IsHdrAllowed();
    const std::optional<vk::SurfaceFormatKHR> chosen = ChooseSurfaceFormat(formats);
    if (!chosen) {
        UNREACHABLE_MSG("Unable to find required swapchain format!");
    }
    surface_format = *chosen;
}

// Called at construction and again by UpdateVsync. Unlike the format query, a failure here is not
// fatal: FIFO is taken and `vsync` keeps its previous value.
void Swapchain::FindPresentMode() {
    const vk::PhysicalDevice gpu = instance.GetPhysicalDevice();
    std::vector<vk::PresentModeKHR> modes;
    const vk::Result result = OnDisplay([&] {
        return Enumerate(modes, [&](u32* count, vk::PresentModeKHR* list) {
            return gpu.getSurfacePresentModesKHR(surface, count, list);
        });
    });
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(Render, "Failed to query available present modes, falling back to Fifo as "
                          "guaranteed supported option.");
        present_mode = vk::PresentModeKHR::eFifo;
        return;
    }
    // The setting is read once, so the chosen mode and the value UpdateVsync later compares with
    // belong together.
    vsync = Ps4Settings::Get().vsync.load();
    present_mode = ChoosePresentMode(modes, vsync);
    Common::Detail("Swapchain: VSync {} ({})", vsync ? "on" : "off", PresentModeName(present_mode));
}

void Swapchain::SetSurfaceProperties() {
    const auto [result, capabilities] =
        OnDisplay([&] { return instance.GetPhysicalDevice().getSurfaceCapabilitiesKHR(surface); });
    EndRunIfDisplayGone(result);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query surface capabilities: {}",
               vk::to_string(result));
    // width and height must already hold the asked size. They matter only when the surface leaves
    // the size open, so `extent` may differ from them.
    const SurfaceProperties properties = ChooseSurfaceProperties(capabilities, width, height);
    extent = properties.extent;
    image_count = properties.image_count;
    transform = properties.transform;
    composite_alpha = properties.composite_alpha;
}

// The caller holds the submission lock, because waiting for the device to be idle counts as use of
// all its queues. The wait keeps views and semaphores from being destroyed while the GPU still
// uses them; if it fails, that is logged and the teardown continues.
void Swapchain::Destroy() {
    const vk::Device device = instance.GetDevice();
    if (const vk::Result result = device.waitIdle(); result != vk::Result::eSuccess) {
        LOG_WARNING(Render_Vulkan, "Failed to wait for device to become idle: {}",
                    vk::to_string(result));
    }
    // Views refer to the swapchain's images and go before it. The images belong to the swapchain
    // and are never destroyed one by one.
    for (const vk::ImageView view : images_view) {
        device.destroyImageView(view);
    }
    images_view.clear();
    // On the first creation there is no swapchain yet, and the lists around this step are empty.
    if (swapchain) {
        OnDisplay([&] { device.destroySwapchainKHR(swapchain); });
        swapchain = nullptr;
    }
    for (const vk::Semaphore semaphore : image_acquired) {
        device.destroySemaphore(semaphore);
    }
    for (const vk::Semaphore semaphore : present_ready) {
        device.destroySemaphore(semaphore);
    }
    image_acquired.clear();
    present_ready.clear();
}

void Swapchain::SetupImages() {
    const vk::Device device = instance.GetDevice();
    const vk::Result result = Enumerate(images, [&](u32* count, vk::Image* list) {
        return device.getSwapchainImagesKHR(swapchain, count, list);
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create swapchain images: {}",
               vk::to_string(result));
    // The count asked for is only a minimum. If 3 were requested and the driver made 4, everything
    // from here on is sized for 4.
    image_count = static_cast<u32>(images.size());

    // Has to agree with the format CreateLocked chose for the same needs_hdr, since the views are
    // made on images of that format.
    const vk::Format view_format =
        needs_hdr ? vk::Format::eA2B10G10R10UnormPack32 : surface_format.format;
    images_view.resize(image_count);
    for (u32 i = 0; i < image_count; ++i) {
        if (images_view[i]) {
            device.destroyImageView(images_view[i]);
        }
        const vk::ImageViewCreateInfo view_info{
            .image = images[i],
            .viewType = vk::ImageViewType::e2D,
            .format = view_format,
            .components = {},
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        };
        auto [view_result, view] = device.createImageView(view_info);
        ASSERT_MSG(view_result == vk::Result::eSuccess, "Failed to create image view: {}",
                   vk::to_string(view_result));
        images_view[i] = view;
    }
    for (u32 i = 0; i < image_count; ++i) {
        SetObjectName(device, images[i], "Swapchain Image {}", i);
        SetObjectName(device, images_view[i], "Swapchain ImageView {}", i);
    }
}

// Expects Destroy to have emptied both lists, since the loops overwrite each handle without
// destroying it. The sets are indexed differently: image_acquired by frame_index, because the
// image is not known until the acquire returns, and present_ready by image_index, because getting
// the same image again shows that its earlier present has finished with the semaphore.
void Swapchain::RefreshSemaphores() {
    const vk::Device device = instance.GetDevice();
    image_acquired.resize(image_count);
    present_ready.resize(image_count);
    for (vk::Semaphore& semaphore : image_acquired) {
        auto [result, made] = device.createSemaphore({});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image acquired semaphore: {}",
                   vk::to_string(result));
        semaphore = made;
    }
    for (vk::Semaphore& semaphore : present_ready) {
        auto [result, made] = device.createSemaphore({});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create present ready semaphore: {}",
                   vk::to_string(result));
        semaphore = made;
    }
    for (u32 i = 0; i < image_count; ++i) {
        SetObjectName(device, image_acquired[i], "Swapchain Semaphore: image_acquired {}", i);
        SetObjectName(device, present_ready[i], "Swapchain Semaphore: present_ready {}", i);
    }
}

bool Swapchain::AcquireNextImage() {
    // An acquire now would leave its semaphore pending when the recreation destroys it.
    if (needs_recreation) {
        return false;
    }
    // Waits without a time limit and passes no fence, so the work that draws into the image has to
    // wait on GetImageAcquiredSemaphore(). A failed acquire leaves frame_index where it was.
    const vk::Result result = OnDisplay([&] {
        return instance.GetDevice().acquireNextImageKHR(swapchain, std::numeric_limits<u64>::max(),
                                                        image_acquired[frame_index], nullptr,
                                                        &image_index);
    });
    switch (result) {
    case vk::Result::eSuccess:
        return true;
    case vk::Result::eSuboptimalKHR:
        // The image is acquired and its semaphore will be signalled: present it, and recreate
        // before the next frame.
        needs_recreation = true;
        return true;
    case vk::Result::eErrorSurfaceLostKHR:
        // Known gone from now on: a driver fault on another thread ends the run as its close.
        Frontend::MarkDisplayGone();
        surface_lost = true;
        needs_recreation = true;
        return false;
    // No image was obtained, so the caller recreates and tries again. An unknown error is treated
    // as being out of date, not as fatal.
    case vk::Result::eErrorOutOfDateKHR:
    case vk::Result::eErrorUnknown:
        needs_recreation = true;
        return false;
    default:
        EndRunIfDisplayGone(result);
        LOG_CRITICAL(Render_Vulkan, "Swapchain acquire returned unknown result {}",
                     vk::to_string(result));
        UNREACHABLE();
    }
}

// Needs a successful acquire before it, which set image_index, and submitted work that signals
// this image's present_ready semaphore; the present waits on it.
bool Swapchain::Present() {
    const vk::Semaphore wait = present_ready[image_index];
    const vk::PresentInfoKHR present_info{
        .waitSemaphoreCount = 1,
        .pWaitSemaphores = &wait,
        .swapchainCount = 1,
        .pSwapchains = &swapchain,
        .pImageIndices = &image_index,
    };
    const vk::Result result =
        OnDisplay([&] { return instance.GetPresentQueue().presentKHR(&present_info); });
    // A suboptimal present still showed the image, while an out-of-date one did not; both only ask
    // for a recreation.
    if (result == vk::Result::eErrorOutOfDateKHR || result == vk::Result::eSuboptimalKHR) {
        needs_recreation = true;
    } else if (result == vk::Result::eErrorSurfaceLostKHR) {
        Frontend::MarkDisplayGone();
        surface_lost = true;
        needs_recreation = true;
    } else {
        EndRunIfDisplayGone(result);
        ASSERT_MSG(result == vk::Result::eSuccess, "Swapchain presentation failed: {}",
                   vk::to_string(result));
    }
    // Advances after a failed present too. With 3 images the values run 0, 1, 2, 0.
    frame_index = (frame_index + 1) % image_count;
    // Also false when the acquire was suboptimal and this present succeeded, because the flag set
    // there is still standing.
    return !needs_recreation;
}

// Nothing happens when the state is already the wanted one, which spares the idle wait and a
// rebuild.
void Swapchain::SetHDR(bool hdr) {
    if (hdr == needs_hdr) {
        return;
    }
    std::unique_lock lock{Scheduler::SubmitMutex()};
    if (const vk::Result result = instance.GetDevice().waitIdle(); result != vk::Result::eSuccess) {
        LOG_WARNING(ImGui, "Failed to wait for Vulkan device idle on mode change: {}",
                    vk::to_string(result));
    }
    // Has to change before Recreate, which reads it for both the swapchain format and the view
    // format. The size stays as last asked, and the lock is handed over because Recreate must not
    // take it a second time.
    needs_hdr = hdr;
    Recreate(width, height, lock);
}

void Swapchain::UpdateVsync() {
    const auto& settings = Ps4Settings::Get();
    // `vsync` dates from the last successful mode query and `fullscreen` from the last creation.
    // When both still match the settings, the method returns without taking the lock.
    if (settings.vsync.load() == vsync && FullscreenSetting() == fullscreen) {
        return;
    }
    std::unique_lock lock{Scheduler::SubmitMutex()};
    if (const vk::Result result = instance.GetDevice().waitIdle(); result != vk::Result::eSuccess) {
        LOG_WARNING(Render_Vulkan, "Failed to wait for the device before a present change: {}",
                    vk::to_string(result));
    }
    // Comes before Recreate, since CreateLocked uses the stored present mode but does not choose
    // one. A change of display mode alone takes the same path.
    FindPresentMode();
    Recreate(width, height, lock);
}

} // namespace Vulkan
