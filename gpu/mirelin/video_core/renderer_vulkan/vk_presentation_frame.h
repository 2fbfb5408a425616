// The presentation frame: the image into which the presenter renders a flipped display buffer
// and from which it presents. The presenter owns every frame and creates their images; other
// parts borrow a frame between its preparation and its presentation.
#pragma once

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace Vulkan {

struct Frame {
    // Size of `image` in pixels; 0 until the image is first created.
    u32 width = 0;
    u32 height = 0;
    // The memory of `image`.
    AllocationHandle allocation{};
    // The colour image and a 2D view of all of it, both owned by the frame. Between uses the
    // image is in the general layout.
    vk::Image image{};
    vk::ImageView image_view{};
    // Signalled when the last submission that used the frame has completed; created signalled
    // and owned by the frame.
    vk::Fence present_done{};
    // The timeline semaphore of the scheduler that rendered the frame (not owned), and its value
    // at which the frame's contents are complete.
    vk::Semaphore ready_semaphore{};
    u64 ready_tick = 0;
    // The swapchain wanted HDR output when the image was created.
    bool is_hdr = false;
    // Index in the presenter's frame pool.
    u8 id = 0;
    // The swapchain's surface format when the image was created.
    vk::Format format = vk::Format::eUndefined;
};

} // namespace Vulkan
