/*
 * Reports a fixed GPU core clock in hertz: 911 MHz in Neo mode and 800 MHz otherwise.
 */
#include "core/libraries/gnmdriver/gnmdriver.h"

#include "common/log.h"
#include "video_core/amdgpu/bridge_calls.h"

namespace Libraries::GnmDriver {

u32 PS4_SYSV_ABI sceGnmGetGpuCoreClockFrequency() noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    return AmdGpu::Bridge::IsNeoMode() != 0 ? 911000000u : 800000000u;
}

} // namespace Libraries::GnmDriver
