// What loading a library would take, learnt before this process loads it. The loader maps each
// segment of a library as the file's program headers describe it and writes into the last pages at
// once (the zeroed tail of the data, the relocations): when the file ends before its segments do,
// those pages lie past the end of the file and the process faults inside the loader. A file cut
// short (a copy, a download or an update that did not finish, a full disk) is found here first.
//
// The libraries are loaded first in a child: this program itself, started again in its check mode
// (check_main), loads them one after the other with the system's own loader (dlopen) and says on a
// pipe which one it loads, the files each one brought and how it ended. The loader's search (the
// program's paths, the library path it was started with and its glibc-hwcaps folders, the loader's
// cache, the default folders) is its own and is not copied here, a file it cannot map costs that
// child only, and the child that dies names the library it was loading. A file on the way that is
// no file (a named pipe) holds the child; a drive that is slow to answer only slows it: a child
// that takes no step for a while is asked, by a signal it ignores, to leave a wait it may leave,
// and one that stays waiting in the kernel for a drive is waited for however long the drive takes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ffmpeg_load::detail {

// How long the child may go without a step before what it waits on is looked at.
inline constexpr int LoaderStallSeconds = 5;

// The first argument that starts this program in its check mode (check_main).
inline constexpr const char* CheckArgument = "--vardenne-ffmpeg-load-check";

struct Lookup {
    // Each library the loader loaded for the name that this process has not loaded yet, the one
    // asked for first, with its file (empty when it is not known).
    std::vector<std::pair<std::string, std::string>> libraries;
    // Empty when each of those files holds every segment it describes and the child did not die
    // loading it; otherwise one clause: "<name> is damaged: <file>: ..." or "<name> needs
    // <library>, which is damaged: <file>: ...".
    std::string damage;
    // Empty when the child loaded it; otherwise why the loader refused it, in its own words.
    std::string failure;
    // For a library it found no file for, by its name: a file on the loader's path that is there
    // but that this process may not read, as "<file> cannot be read: Permission denied".
    std::map<std::string, std::string> unreadable;
};

struct Lookups {
    // For each name asked about that this process has not loaded yet.
    std::map<std::string, Lookup> found;
    // Empty when the child answered; otherwise why nothing could be checked, one clause that names
    // the library it was held at: none of the libraries is to be loaded.
    std::string unchecked;
    // Whether asking again cannot answer otherwise (this program's file is not known).
    bool lasting = false;
    // For a child that was held: the library it was loading.
    std::string held_at;
};

// Loads `names` (a name with a slash is a path) in a child, in their order, as this process would
// load them; nothing is loaded here. Healthy libraries take one child; one that kills it is set
// apart, and a child is started again for those after it. The child is waited for while it takes
// steps or waits for a drive, however long that takes; it is ended when it waits on anything else.
Lookups look_up(const std::vector<std::string>& names);

// The check mode's work: loads the names of argv[3..] in order and reports on descriptor 3, then
// ends. argv[2] is the number of the process that started it: the child ends with that process.
// Reached before main() when argv[1] is CheckArgument, in every program that links this.
[[noreturn]] void check_main(int argc, char** argv);

// The dynamic loader that runs this process, by the file name it goes by here: the program's
// interpreter, or the loader the program was started through; empty when it cannot be told.
std::string running_loader();

// The file of a library this process has loaded under `name` (the name it was loaded by, or the
// name the library gives itself, as the loader matches them), found without opening any file.
std::optional<std::string> loaded_file(const char* name);

}  // namespace ffmpeg_load::detail
