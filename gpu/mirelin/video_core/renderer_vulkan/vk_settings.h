// Environment switches of the Vulkan core, each read once per process.
#pragma once

#include "common/types.h"

namespace EmulatorSettingsImpl {

// VARDENNE_HDR, default off.
bool IsHdrAllowed();
// VARDENNE_VK_VALIDATION, default off.
bool IsVkValidationEnabled();
// VARDENNE_VK_VALIDATION_SYNC, default off.
bool IsVkValidationSyncEnabled();
// VARDENNE_GPU_ID, default -1 (choose automatically).
s32 GetGpuId();
// VARDENNE_VK_MARKERS, default off: debug labels around the host's own GPU work.
bool IsVkHostMarkersEnabled();

} // namespace EmulatorSettingsImpl
