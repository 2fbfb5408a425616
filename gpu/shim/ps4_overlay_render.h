// The overlay's Vulkan side: its set-up on the presenter's device and the drawing of its frames.
#pragma once

#include <chrono>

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
// Undoes Init made with `instance`, before that instance and the scheduler go: the performance
// sampler stops and the renderer with its textures is destroyed. Init may be called again later.
void Shutdown(const Vulkan::Instance& instance);

// Whether the overlay has anything to draw this frame; the presenter calls Render only then.
bool Visible();
// Draws the overlay's frame into `view` (the presented image, in the colour-attachment layout,
// `extent` pixels), recording into `cmdbuf`.
void Render(vk::CommandBuffer cmdbuf, vk::ImageView view, vk::Extent2D extent);
// After each host present: counts it for the presentation rate.
void OnPresented(bool loading_frame);

namespace Detail {
using Clock = std::chrono::steady_clock;
// The clock Render and OnPresented read (tests may stand in for it).
void SetClock(Clock::time_point (*now)());
// The UI scale last applied.
float BaseScale();
// The renderer made by Init, or null.
OverlayRenderer* Renderer();
// With imgui_mutex held, at frame time: pending choice pictures become textures and retired
// textures the GPU no longer uses are freed.
void UpdateChoiceTexturesLocked();
} // namespace Detail

} // namespace Ps4Overlay
