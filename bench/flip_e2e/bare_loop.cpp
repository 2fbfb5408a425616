// The bare loop the display road is measured against: an SDL window of 1920 x 1080 with a plain
// Vulkan swapchain in which every frame acquires an image, clears it to a colour that changes
// with the frame, and presents it, two frames in flight. Prints the present mode and the frames
// presented per second. Used by bench_flip_e2e:
//   bench_flip_e2e_bare [seconds [fifo|mailbox|immediate]]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <SDL.h>
#include <SDL_vulkan.h>
#include <vulkan/vulkan.h>

namespace {

// Sets up one window, device, queue and swapchain, then runs a frame lambda until the requested
// time is up and prints the rate. Each frame passes through a slot, picked by frame number, and a
// swapchain image, picked by the driver; the two indices are independent. The slot's fence holds
// the CPU back until the slot's earlier work is done, while semaphores order acquire, clear and
// present on the GPU. Setup failures and failed frame calls print a message and end the process
// with status 1, so the teardown at the end runs only after a full measurement.
constexpr std::uint32_t Width = 1920;
constexpr std::uint32_t Height = 1080;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "bare loop: %s\n", what);
    std::exit(1);
}

// Anything but VK_SUCCESS ends the run, including positive status codes such as VK_SUBOPTIMAL_KHR
// from acquire or present.
void Check(VkResult result, const char* what) {
    if (result != VK_SUCCESS) {
        std::fprintf(stderr, "bare loop: %s: VkResult %d\n", what, static_cast<int>(result));
        std::exit(1);
    }
}

VkPresentModeKHR ModeNamed(const std::string& name) {
    if (name == "mailbox") return VK_PRESENT_MODE_MAILBOX_KHR;
    if (name == "immediate") return VK_PRESENT_MODE_IMMEDIATE_KHR;
    // Any other name, misspelt ones included, falls back to fifo.
    return VK_PRESENT_MODE_FIFO_KHR;
}

} // namespace

int main(int argc, char** argv) {
    // At least one second: atof gives 0 for text that is not a number, which max raises to 1.0.
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 5.0;
    const std::string mode_name = argc > 2 ? argv[2] : "fifo";
    if (SDL_Init(SDL_INIT_VIDEO) != 0) Fail(SDL_GetError());
    SDL_Window* window = SDL_CreateWindow("Bare Vulkan loop", SDL_WINDOWPOS_CENTERED,
                                          SDL_WINDOWPOS_CENTERED, Width, Height,
                                          SDL_WINDOW_VULKAN | SDL_WINDOW_SHOWN);
    if (window == nullptr) Fail(SDL_GetError());

    unsigned count = 0;
    SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr);
    std::vector<const char*> extensions(count);
    SDL_Vulkan_GetInstanceExtensions(window, &count, extensions.data());
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instance_info.pApplicationInfo = &app;
    instance_info.enabledExtensionCount = count;
    instance_info.ppEnabledExtensionNames = extensions.data();
    VkInstance instance;
    Check(vkCreateInstance(&instance_info, nullptr, &instance), "instance");
    VkSurfaceKHR surface;
    if (!SDL_Vulkan_CreateSurface(window, instance, &surface)) Fail(SDL_GetError());

    // Room for a single device, so the first one listed is used. With more present the call
    // returns VK_INCOMPLETE, which is positive and passes the check below.
    std::uint32_t gpus = 1;
    VkPhysicalDevice gpu;
    if (vkEnumeratePhysicalDevices(instance, &gpus, &gpu) < 0 || gpus == 0) Fail("no device");
    std::uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(gpu, &families, nullptr);
    std::vector<VkQueueFamilyProperties> family_props(families);
    vkGetPhysicalDeviceQueueFamilyProperties(gpu, &families, family_props.data());
    // The value families means none found, as valid indices stop at families - 1. It also ends the
    // loop at the first match. One family has to do both graphics and present, because a single
    // queue is used for submit and present.
    std::uint32_t family = families;
    for (std::uint32_t i = 0; i < families && family == families; ++i) {
        VkBool32 present = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(gpu, i, surface, &present);
        if (present && (family_props[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)) family = i;
    }
    if (family == families) Fail("no queue that presents");

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    const char* swapchain_extension = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.enabledExtensionCount = 1;
    device_info.ppEnabledExtensionNames = &swapchain_extension;
    VkDevice device;
    Check(vkCreateDevice(gpu, &device_info, nullptr, &device), "device");
    VkQueue queue;
    vkGetDeviceQueue(device, family, 0, &queue);

    VkSurfaceCapabilitiesKHR caps;
    Check(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(gpu, surface, &caps), "surface");
    std::uint32_t modes = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, surface, &modes, nullptr);
    std::vector<VkPresentModeKHR> mode_list(modes);
    vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, surface, &modes, mode_list.data());
    VkPresentModeKHR mode = ModeNamed(mode_name);
    // A mode the surface does not offer is replaced by fifo, which Vulkan requires every
    // presentable surface to support. The result line prints the mode in use, not the one asked
    // for.
    if (std::find(mode_list.begin(), mode_list.end(), mode) == mode_list.end()) {
        mode = VK_PRESENT_MODE_FIFO_KHR;
    }
    VkSwapchainCreateInfoKHR swapchain_info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    swapchain_info.surface = surface;
    // Asks for three images where the surface allows it. A maxImageCount of 0 means no upper
    // limit: minimum 2 with maximum 0 gives 3, minimum 2 with maximum 2 gives 2.
    swapchain_info.minImageCount = std::max(caps.minImageCount, 3u);
    if (caps.maxImageCount != 0) {
        swapchain_info.minImageCount = std::min(swapchain_info.minImageCount, caps.maxImageCount);
    }
    swapchain_info.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
    swapchain_info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    swapchain_info.imageExtent = {Width, Height};
    swapchain_info.imageArrayLayers = 1;
    // The transfer bit is what allows vkCmdClearColorImage to write to the swapchain images.
    swapchain_info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    swapchain_info.preTransform = caps.currentTransform;
    swapchain_info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    swapchain_info.presentMode = mode;
    swapchain_info.clipped = VK_TRUE;
    VkSwapchainKHR swapchain;
    Check(vkCreateSwapchainKHR(device, &swapchain_info, nullptr, &swapchain), "swapchain");
    // The driver may create more images than the minimum requested, so the real count is read back
    // and sizes both images and ready.
    std::uint32_t image_count = 0;
    vkGetSwapchainImagesKHR(device, swapchain, &image_count, nullptr);
    std::vector<VkImage> images(image_count);
    vkGetSwapchainImagesKHR(device, swapchain, &image_count, images.data());

    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets vkBeginCommandBuffer reset a slot's command buffer implicitly each time the slot comes
    // round again.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = family;
    VkCommandPool pool;
    Check(vkCreateCommandPool(device, &pool_info, nullptr, &pool), "command pool");

    // Two frames in flight, each with its command buffer, fence and acquire semaphore; one
    // present semaphore per swapchain image.
    struct Slot {
        VkCommandBuffer cmdbuf;
        VkFence fence;
        VkSemaphore acquired;
    };
    std::array<Slot, 2> slots{};
    VkSemaphoreCreateInfo semaphore_info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    for (Slot& slot : slots) {
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        alloc.commandPool = pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        Check(vkAllocateCommandBuffers(device, &alloc, &slot.cmdbuf), "command buffer");
        VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        // Created signalled because the first frame in each slot waits on the fence before
        // anything was submitted with it; unsignalled, that wait would not return.
        fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        Check(vkCreateFence(device, &fence_info, nullptr, &slot.fence), "fence");
        Check(vkCreateSemaphore(device, &semaphore_info, nullptr, &slot.acquired), "semaphore");
    }
    // Indexed by image, not by slot: the slot's fence tells when the submit has finished, not when
    // the present has consumed its semaphore. Getting the same image back from acquire is what
    // shows that its earlier present is done with it.
    std::vector<VkSemaphore> ready(image_count);
    for (VkSemaphore& semaphore : ready) {
        Check(vkCreateSemaphore(device, &semaphore_info, nullptr, &semaphore), "semaphore");
    }

    const auto frame = [&](std::uint64_t n) {
        // Even frames use slot 0 and odd frames slot 1, so frame 7 waits for the work of frame 5.
        Slot& slot = slots[n % slots.size()];
        // After this wait the slot's command buffer and acquire semaphore are no longer in use by
        // the GPU and can be used again.
        Check(vkWaitForFences(device, 1, &slot.fence, VK_TRUE, UINT64_MAX), "fence wait");
        Check(vkResetFences(device, 1, &slot.fence), "fence reset");
        std::uint32_t index = 0;
        Check(vkAcquireNextImageKHR(device, swapchain, UINT64_MAX, slot.acquired, VK_NULL_HANDLE,
                                    &index),
              "acquire");
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        Check(vkBeginCommandBuffer(slot.cmdbuf, &begin), "begin");
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        // An undefined old layout lets the driver discard the previous contents, which is fine as
        // the clear overwrites the whole image.
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = images[index];
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        // The source stage matches wait_stage in the submit below, which chains the layout change
        // after the acquire semaphore. With an earlier source stage the transition could start
        // before the image is available.
        vkCmdPipelineBarrier(slot.cmdbuf, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &barrier);
        // Runs from 0 to 1 over 256 frames and then starts over: n = 51 gives red 0.2 and blue
        // 0.8, n = 255 gives red 1.0, n = 256 red 0 again.
        const float level = static_cast<float>(n % 256) / 255.0f;
        const VkClearColorValue colour{{level, 0.5f, 1.0f - level, 1.0f}};
        vkCmdClearColorImage(slot.cmdbuf, images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             &colour, 1, &barrier.subresourceRange);
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        // No destination access is needed, as the semaphore that the present waits on makes the
        // writes visible to it.
        barrier.dstAccessMask = 0;
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        vkCmdPipelineBarrier(slot.cmdbuf, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &barrier);
        Check(vkEndCommandBuffer(slot.cmdbuf), "end");
        const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &slot.acquired;
        submit.pWaitDstStageMask = &wait_stage;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &slot.cmdbuf;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &ready[index];
        // Signals the fence that the next frame in this slot, two frames on, will wait for.
        Check(vkQueueSubmit(queue, 1, &submit, slot.fence), "submit");
        VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        present.waitSemaphoreCount = 1;
        present.pWaitSemaphores = &ready[index];
        present.swapchainCount = 1;
        present.pSwapchains = &swapchain;
        present.pImageIndices = &index;
        Check(vkQueuePresentKHR(queue, &present), "present");
        SDL_Event event;
        // Empties the event queue so the desktop sees a responsive window. The events are ignored,
        // so closing the window does not stop the run.
        while (SDL_PollEvent(&event)) {
        }
    };

    // A few frames of warm-up, then as many as fit in the time.
    std::uint64_t n = 0;
    // The counter n carries on into the timed loop, so the slots keep alternating; frames counts
    // the timed ones alone.
    for (; n < 10; ++n) frame(n);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t frames = 0;
    double elapsed = 0.0;
    while (elapsed < seconds) {
        frame(n++);
        ++frames;
        // Read after each frame, so the last one may end past the limit. The rate divides by the
        // real elapsed time: 601 frames in 10.01 s print as 60.0.
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // In the order of the VkPresentModeKHR values 0 to 3, so the mode serves as the index; larger
    // values print as other.
    const char* names[] = {"immediate", "mailbox", "fifo", "fifo-relaxed"};
    std::printf("bare loop: %s, %llu frames in %.2f s, %.1f frames per second\n",
                mode < 4 ? names[mode] : "other", static_cast<unsigned long long>(frames),
                elapsed, static_cast<double>(frames) / elapsed);

    // The last frames may still be running, and their fences, semaphores and command buffers must
    // not be destroyed while in use. The objects then go before the device, and the surface before
    // the instance that owns it.
    vkDeviceWaitIdle(device);
    for (Slot& slot : slots) {
        vkDestroyFence(device, slot.fence, nullptr);
        vkDestroySemaphore(device, slot.acquired, nullptr);
    }
    for (VkSemaphore semaphore : ready) vkDestroySemaphore(device, semaphore, nullptr);
    vkDestroyCommandPool(device, pool, nullptr);
    vkDestroySwapchainKHR(device, swapchain, nullptr);
    vkDestroyDevice(device, nullptr);
    vkDestroySurfaceKHR(instance, surface, nullptr);
    vkDestroyInstance(instance, nullptr);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
