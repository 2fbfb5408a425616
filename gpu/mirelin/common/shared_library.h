// Shared libraries loaded from the running program's own folder: the program's folder, whether
// a file is there, loading a library and finding its exports. Libraries loaded here stay loaded
// for the life of the process.
#pragma once

#include <string>
#include <string_view>

// File name of one of the system's own shared libraries on this host: the base name with the
// host's suffix, without a "lib" prefix.
#if defined(_WIN32)
#define COMMON_SHARED_LIBRARY_NAME(base) base ".dll"
#else
#define COMMON_SHARED_LIBRARY_NAME(base) base ".so"
#endif

namespace Common {

// The path of the file `file_name` in the running program's own folder. False, with `error`
// set, when the program's path cannot be read whole: a path is never used cut short.
bool PathBesideProgram(std::string_view file_name, std::string& path, std::string& error);

enum class PathPresence {
    Present,
    Absent,
    // The check itself failed (for instance a loop of links or a name too long); `error` says why.
    Unknown,
};
PathPresence CheckPathPresence(const std::string& path, std::string& error);

// Loads the library at `path` with every reference resolved at once and its symbols kept to
// itself. Null, with the loader's message in `error`, on failure.
void* LoadSharedLibrary(const std::string& path, std::string& error);
// Address of the library's export `name`, or null when it has none.
void* FindSharedLibrarySymbol(void* library, const char* name);

} // namespace Common
