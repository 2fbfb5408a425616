// The shader dump switch of the recompiler.
#pragma once

namespace EmulatorSettingsImpl {

// VARDENNE_DUMP_SHADERS, default off, read once per process.
bool IsDumpShaders();

} // namespace EmulatorSettingsImpl
