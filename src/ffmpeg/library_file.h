// What the dynamic loader would load for a library, learnt before it loads it. The loader maps each
// segment of a library as the file's program headers describe it and writes into the last pages at
// once (the zeroed tail of the data, the relocations): when the file ends before its segments do,
// those pages lie past the end of the file and the process faults inside the loader. A file cut
// short (a copy, a download or an update that did not finish, a full disk) is found here first.
//
// The loader itself is asked, in a process of its own, which files it takes: its search (the
// program's paths, LD_LIBRARY_PATH and its glibc-hwcaps folders, the loader's cache, the default
// folders) is its own and is not copied here, and a file it cannot map costs that process only.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ffmpeg_load::detail {

struct Lookup {
    // Each library the loader would load for the name that this process has not loaded yet, the
    // one asked for first, with the file it takes (empty when it finds none).
    std::vector<std::pair<std::string, std::string>> libraries;
    // Empty when each of those files holds every segment it describes; otherwise one clause:
    // "<name> is damaged: <file>: ..." or "<name> needs <library>, which is damaged: <file>: ...".
    std::string damage;
    // For a library it found no file for, by its name: a file the loader tried that is there but
    // that this process may not read, as "<file> cannot be read: Permission denied".
    std::map<std::string, std::string> unreadable;
};

// Asks the loader what it would load for `name` (a name with a slash is a path), as this process
// would load it; nothing is loaded here. An empty lookup when the loader cannot be asked, or the
// library is loaded already.
Lookup look_up(const char* name);

}  // namespace ffmpeg_load::detail
