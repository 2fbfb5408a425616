// Transitional stand-in for the switches of the GPU half's settings until they are merged.
#pragma once

#include <cstdlib>

namespace EmulatorSettingsImpl {
inline bool Flag(const char* name, bool default_value) {
    const char* v = std::getenv(name);
    if (!v) return default_value;
    return v[0] == '1' || v[0] == 't' || v[0] == 'y';
}
inline bool IsHdrAllowed() {
    static const bool value = Flag("VARDENNE_HDR", false);
    return value;
}
inline bool IsVkValidationSyncEnabled() {
    static const bool value = Flag("VARDENNE_VK_VALIDATION_SYNC", false);
    return value;
}
} // namespace EmulatorSettingsImpl
