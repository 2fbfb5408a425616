// The overlay's Vulkan side: its set-up on the presenter's device and the drawing of its frames.
#pragma once

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace Ps4Overlay {

class OverlayRenderer;

// Once, after the swapchain exists: the UI context, its style and font, and the renderer for
// colour attachments of `color_format`. `scheduler` is the one whose command buffers the overlay
// records into; its ticks decide when textures may be freed. On failure the overlay stays inert.
void Init(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, vk::Format color_format,
          u32 image_count);

namespace Detail {
// The renderer made by Init, or null.
OverlayRenderer* Renderer();
// With imgui_mutex held, at frame time: pending choice pictures become textures and retired
// textures the GPU no longer uses are freed.
void UpdateChoiceTexturesLocked();
} // namespace Detail

} // namespace Ps4Overlay
