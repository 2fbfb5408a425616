// What a plug-in asks of the host system: the path of the program that loaded it.
#pragma once

#include <string>

namespace UpscalePlugin {

// The full path of the running program. False when it cannot be read whole or has more than
// 4,095 characters: a path is never used cut short.
bool ProgramPath(std::string& path);

} // namespace UpscalePlugin
