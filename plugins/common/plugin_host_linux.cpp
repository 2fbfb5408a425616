// The plug-ins' host services on Linux: the program's path from /proc/self/exe.
#include "plugin_host.h"

#include <unistd.h>

namespace UpscalePlugin {

bool ProgramPath(std::string& path) {
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
    // A result that fills the buffer may have been cut.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(buffer)) {
        return false;
    }
    path.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

} // namespace UpscalePlugin
