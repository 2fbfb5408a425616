// The runtime program with the graphics driver, the event queues, the display library and the
// real rasterizer, built headless (no window surface, no presenter) in the presenter's order:
// the Vulkan instance, the draw scheduler, the copy layer, then the rasterizer, which binds
// itself to the command processor. Flips complete without a picture.

#include <cstdio>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/video_out.h"
#include "shim/window_system_info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_settings.h"

// The driver's and the event queues' registrations are reached through weak references only;
// these keep them linked.
[[maybe_unused]] static void (*const keep_gnm_driver)(Core::Loader::SymbolsResolver*) =
    &Libraries::GnmDriver::RegisterLib;
[[maybe_unused]] static void (*const keep_event_queues)(Core::Loader::SymbolsResolver*) =
    &Libraries::Kernel::RegisterEventQueue;

// ps4gpu_init's call of the display library's registration lands here (the link wraps it): the
// real registration, then the GPU objects. They live for the process, which ends without
// destructors.
extern "C" void
__real__ZN9Libraries8VideoOut11RegisterLibEPN4Core6Loader15SymbolsResolverE(
    Core::Loader::SymbolsResolver* sym);
extern "C" void
__wrap__ZN9Libraries8VideoOut11RegisterLibEPN4Core6Loader15SymbolsResolverE(
    Core::Loader::SymbolsResolver* sym) {
    __real__ZN9Libraries8VideoOut11RegisterLibEPN4Core6Loader15SymbolsResolverE(sym);
    AmdGpu::Liverpool* liverpool = Libraries::GnmDriver::GetLiverpool();
    // VARDENNE_VK_VALIDATION turns the validation layer on, its reports going to the log.
    auto* instance = new Vulkan::Instance(Frontend::WindowSystemInfo{}, -1,
                                          EmulatorSettingsImpl::IsVkValidationEnabled());
    auto* scheduler = new Vulkan::Scheduler(*instance);
    auto* runtime = new Vulkan::Runtime(*instance, *scheduler);
    auto* rasterizer = new Vulkan::Rasterizer(*instance, *scheduler, *runtime, liverpool);
    std::printf("GPU: headless rasterizer %s\n",
                liverpool->GetRasterizer() == rasterizer ? "bound" : "not bound");
    std::fflush(stdout);
}
