// The console's graphics driver library as guest code calls it.
#pragma once

#include "common/abi.h"
#include "common/types.h"

namespace Libraries::GnmDriver {

// GPU core clock in Hz: 800 MHz on the base model, 911 MHz on the enhanced one.
u32 PS4_SYSV_ABI sceGnmGetGpuCoreClockFrequency();

} // namespace Libraries::GnmDriver
