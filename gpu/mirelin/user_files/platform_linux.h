// The steps that the Linux files of the player's files share: error codes, the reaching of an
// entry beneath a rooted folder and the opens that never wait.
// Internal to the layer: callers use user_files.h.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "path_text.h"
#include "user_files.h"

namespace UserFiles::detail {

auto RetryEintr(auto call) {
    decltype(call()) rc;
    do {
        rc = call();
    } while (rc < 0 && errno == EINTR);
    return rc;
}

inline std::error_code Code(int error) {
    return {error, std::system_category()};
}

inline std::error_code LastError() {
    return Code(errno);
}

inline int Fd(NativeHandle handle) {
    return static_cast<int>(handle);
}

// Whether a change of a file's access mode failed because its drive keeps no such modes: a FAT
// drive through FUSE refuses every change with ENOSYS; EOPNOTSUPP and EPERM say the same of one
// that keeps only some, of a file the process has just made. What was written is not undone.
inline bool KeepsNoModes(int error) {
    return error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

// An entry reached inside a rooted folder: the folder that holds it and its name there ("."
// for the rooted folder itself).
struct Resolved {
    int dir = -1;
    bool owned = false;
    std::string name;

    Resolved() = default;
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;
    ~Resolved();
};

// Reaches the entry at a cleaned path beneath `root`, or at a path to clean; 0 or an error number.
int ResolveParts(int root, const std::vector<std::string_view>& parts, Resolved& out);
int Resolve(int root, std::string_view rel, Resolved& out);

// The path beneath the folder that `rel` leads to once the links of its existing part are
// followed, as a path without links relative to the folder ("." for the folder itself): EXDEV
// when it leads out, ELOOP for a loop, ENOENT for a link that leads nowhere. Its missing tail is
// kept as written.
int ResolveLinksInside(const Folder& root, std::string_view rel, std::string* out);

// The open flags of a mode; its truncation waits for the check that the file is a regular one.
int OpenFlags(const Mode& mode);
// Opens without waiting: a named pipe with no writer (or no reader) in a file's place does not
// hold the caller, and neither do its reads and writes. With `leave_access_time`, reads do not
// update the file's access time where the caller owns it (elsewhere the open is made again
// without asking: one more call).
int OpenNoWait(int dir, const char* name, int flags, std::uint32_t permissions, bool leave_access_time = false);
// Makes the reads and writes of an open file wait again, as they do for a file the player named
// (a terminal, a named pipe given for a log).
void MakeBlocking(int fd);

} // namespace UserFiles::detail
