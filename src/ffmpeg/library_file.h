// What the dynamic loader would load for a library, learnt before it loads it. The loader maps each
// segment of a library as the file's program headers describe it and writes into the last pages at
// once (the zeroed tail of the data, the relocations): when the file ends before its segments do,
// those pages lie past the end of the file and the process faults inside the loader. A file cut
// short (a copy, a download or an update that did not finish, a full disk) is found here first.
//
// The loader itself is asked, in a process of its own, which files it takes for all the libraries
// at once: its search (the program's paths, the library path it was started with and its
// glibc-hwcaps folders, the loader's cache, the default folders) is its own and is not copied
// here, and a file it cannot map costs that process only. That process is watched for its steps
// (each line of its search trace and of its list): a file on the way that is no file (a named
// pipe) or a drive that does not answer holds it, while a slow drive only slows it; this process
// opens nothing but regular files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ffmpeg_load::detail {

// How long the loader may go without a step before it is taken to be held.
inline constexpr int LoaderStallSeconds = 5;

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

struct Lookups {
    // For each name asked about that this process has not loaded yet.
    std::map<std::string, Lookup> found;
    // Empty when the loader answered; otherwise why nothing could be checked, one clause ("the
    // dynamic loader took no step for 5 s ..."): none of the libraries is to be loaded.
    std::string unchecked;
    // Whether asking again cannot answer otherwise (the loader or this program's file is not known).
    bool lasting = false;
    // For a loader that was held: the last step it was seen to take.
    std::string held_at;
};

// Asks the loader what it would load for each of `names` (a name with a slash is a path), as this
// process would load them; nothing is loaded here. Healthy libraries take one run of the loader;
// one that stops it (a file it cannot map, or cannot take) is set apart with the library that led
// the loader to it, and the others are asked about again.
Lookups look_up(const std::vector<std::string>& names);

// The dynamic loader that runs this process, by the file name it goes by here: the program's
// interpreter, or the loader the program was started through; empty when it cannot be told.
std::string running_loader();

// The file of a library this process has loaded under `name` (the name it was loaded by, or the
// name the library gives itself, as the loader matches them), found without opening any file.
std::optional<std::string> loaded_file(const char* name);

}  // namespace ffmpeg_load::detail
