// The console's graphics driver library (libSceGnmDriver) as guest code calls it: submission of
// command buffers and its pacing, the default-state streams and the small entries.
#pragma once

#include "common/abi.h"
#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace AmdGpu {
class Liverpool;
}

namespace Libraries::GnmDriver {

// Creates the command processor, registers the pacing handler on GpuIdle and adds the
// library's rows to the symbol table.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

// The command processor the library created; null before registration.
AmdGpu::Liverpool* GetLiverpool();
// The SDK version the game was compiled with (0 when the query failed).
u32 GetCompiledSdkVersion();

// Submission.
s32 PS4_SYSV_ABI sceGnmSubmitCommandBuffers(u32 count, const u32* dcb_gpu_addrs[],
                                            u32* dcb_sizes_in_bytes, const u32* ccb_gpu_addrs[],
                                            u32* ccb_sizes_in_bytes) noexcept;
s32 PS4_SYSV_ABI sceGnmSubmitCommandBuffersForWorkload(u32 workload, u32 count,
                                                       const u32* dcb_gpu_addrs[],
                                                       u32* dcb_sizes_in_bytes,
                                                       const u32* ccb_gpu_addrs[],
                                                       u32* ccb_sizes_in_bytes) noexcept;
s32 PS4_SYSV_ABI sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* dcb_gpu_addrs[],
                                                   u32* dcb_sizes_in_bytes, u32* ccb_gpu_addrs[],
                                                   u32* ccb_sizes_in_bytes, u32 vo_handle,
                                                   u32 buf_idx, u32 flip_mode,
                                                   s64 flip_arg) noexcept;
s32 PS4_SYSV_ABI sceGnmSubmitAndFlipCommandBuffersForWorkload(
    u32 workload, u32 count, u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes, u32* ccb_gpu_addrs[],
    u32* ccb_sizes_in_bytes, u32 vo_handle, u32 buf_idx, u32 flip_mode, s64 flip_arg) noexcept;
s32 PS4_SYSV_ABI sceGnmSubmitDone() noexcept;
int PS4_SYSV_ABI sceGnmAreSubmitsAllowed() noexcept;

// Default-state streams (runs of dwords written into the game's command buffer).
u32 PS4_SYSV_ABI sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size) noexcept;
u32 PS4_SYSV_ABI sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size) noexcept;
u32 PS4_SYSV_ABI sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size) noexcept;
u32 PS4_SYSV_ABI sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size) noexcept;
u32 PS4_SYSV_ABI sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size) noexcept;
u32 PS4_SYSV_ABI sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size) noexcept;
u32 PS4_SYSV_ABI sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size) noexcept;
u32 PS4_SYSV_ABI sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf,
                                                                    u32 size) noexcept;

// GPU core clock in Hz: 800 MHz on the base model, 911 MHz on the enhanced one.
u32 PS4_SYSV_ABI sceGnmGetGpuCoreClockFrequency() noexcept;

} // namespace Libraries::GnmDriver
