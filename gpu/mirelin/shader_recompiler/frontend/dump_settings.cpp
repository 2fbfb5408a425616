/*
 * Reads the shader dump flag at the first call and keeps that answer.
 */
#include "shader_recompiler/frontend/dump_settings.h"

#include "shim/ps4_settings.h"

namespace EmulatorSettingsImpl {

bool IsDumpShaders() {
    static const bool enabled = Flag("VARDENNE_DUMP_SHADERS", false);
    return enabled;
}

} // namespace EmulatorSettingsImpl
