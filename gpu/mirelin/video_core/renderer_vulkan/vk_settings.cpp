/*
 * Each getter looks up its switch on the first call and keeps the result in a function-local
 * static, so later calls from any thread return the same value and a changed environment has no
 * effect.
 */
#include "shim/ps4_settings.h"
#include "video_core/renderer_vulkan/vk_settings.h"

namespace EmulatorSettingsImpl {

bool IsHdrAllowed() {
    static const bool value = Flag("VARDENNE_HDR", false);
    return value;
}

bool IsVkValidationEnabled() {
    static const bool value = Flag("VARDENNE_VK_VALIDATION", false);
    return value;
}

bool IsVkValidationSyncEnabled() {
    static const bool value = Flag("VARDENNE_VK_VALIDATION_SYNC", false);
    return value;
}

s32 GetGpuId() {
    static const s32 value = Number("VARDENNE_GPU_ID", -1);
    return value;
}

bool IsVkHostMarkersEnabled() {
    static const bool value = Flag("VARDENNE_VK_MARKERS", false);
    return value;
}

} // namespace EmulatorSettingsImpl
