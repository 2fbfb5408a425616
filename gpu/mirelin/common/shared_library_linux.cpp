// Shared libraries on Linux: the program's path from /proc/self/exe, dlopen and dlsym.
#include <cerrno>
#include <climits>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/shared_library.h"
#include "common/string_util.h"

namespace Common {

bool PathBesideProgram(std::string_view file_name, std::string& path, std::string& error) {
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, so the text is bounded by the returned length from here
    // on.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
    if (length < 0) {
        error = fmt::format("the program's path cannot be read: {}", NativeErrorToString(errno));
        return false;
    }
    // A result that fills the buffer may have been cut.
    if (static_cast<std::size_t>(length) >= sizeof(buffer)) {
        error = fmt::format("the program's path does not fit in {} bytes", sizeof(buffer));
        return false;
    }
    const std::string_view program{buffer, static_cast<std::size_t>(length)};
    const std::size_t slash = program.rfind('/');
    if (slash == std::string_view::npos) {
        error = fmt::format("the program's path {} has no folder", program);
        return false;
    }
    // The slash is kept, so the name can follow directly: for /opt/app/run the slash is at 8 and
    // the first 9 characters, /opt/app/, are taken.
    path.assign(program.substr(0, slash + 1));
    path.append(file_name);
    return true;
}

PathPresence CheckPathPresence(const std::string& path, std::string& error) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        return PathPresence::Present;
    }
    // stat follows links, so a link whose target is gone counts as absent too; other errors, such
    // as a denied folder, leave the answer open.
    if (errno == ENOENT) {
        return PathPresence::Absent;
    }
    error = NativeErrorToString(errno);
    return PathPresence::Unknown;
}

void* LoadSharedLibrary(const std::string& path, std::string& error) {
    // RTLD_NOW makes an unresolved reference fail here instead of at a later call.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror clears its message when read, so it is called once and the pointer kept; a null
        // pointer must not reach the string.
        const char* message = dlerror();
        error = message != nullptr ? message : "unknown loader error";
    }
    return library;
}

void* FindSharedLibrarySymbol(void* library, const char* name) {
    return dlsym(library, name);
}

} // namespace Common
