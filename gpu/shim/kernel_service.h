// The kernel service thread that runs the kernel event queues' timers, the kernel functions the
// GPU half's libraries call directly, and the frame-debugger and screenshot hooks.
#pragma once

#include "common/types.h"

namespace Libraries::Kernel {

// Starts "ps4:kernel_service"; a running one is stopped and joined first.
void StartKernelService();
// Stops and joins the service thread; timers still armed stay armed until the next start.
void StopKernelService();
// Wakes the service thread to run the timer loop; called after arming a timer on io_context.
void KernelSignalRequest();

namespace Detail {
// Runs on the service thread before each pass restarts the timer loop (tests; null: nothing).
void SetBeforeRestartHook(void (*hook)());
} // namespace Detail

// Kernel functions of the guest runtime's clock and thread state, for the GPU half's libraries.
PS4_SYSV_ABI u64 sceKernelGetTscFrequency();
PS4_SYSV_ABI u64 sceKernelReadTsc();
PS4_SYSV_ABI u64 sceKernelGetProcessTime();
PS4_SYSV_ABI u64 sceKernelGetProcessTimeCounter();
PS4_SYSV_ABI u64 sceKernelGetProcessTimeCounterFrequency();
PS4_SYSV_ABI s32 sceKernelIsNeoMode();
PS4_SYSV_ABI s32 sceKernelGetCompiledSdkVersion(s32* ver);
PS4_SYSV_ABI s32 sceKernelUsleep(u32 microseconds);
PS4_SYSV_ABI int* __Error();

// The SDK version the game was built with (set by ps4gpu_init).
void SetCompiledSdkVersion(u32 version);

} // namespace Libraries::Kernel

namespace VideoCore {

enum class ScreenshotRequest : u32 {
    None = 0,
    GameOnly = 1,
    WithOverlays = 2,
};

struct ScreenshotRequests {
    u32 game_only_count;
    u32 with_overlays_count;
};

// Frame-debugger hooks: no frame debugger is loaded in this system.
void LoadRenderDoc();
void StartCapture();
void EndCapture();
void TriggerCapture();
void SetOutputDir(const char* path, const char* prefix);
bool IsRenderDocLoaded();

// Screenshot requests, counted until the presenter consumes them. A request with overlays is
// taken as a game-only one.
void RequestScreenshot(ScreenshotRequest request);
u32 ConsumeGameOnlyScreenshotRequests();
u32 ConsumeWithOverlaysScreenshotRequests();
ScreenshotRequests ConsumeScreenshotRequests();

} // namespace VideoCore
