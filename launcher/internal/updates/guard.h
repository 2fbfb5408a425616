// The installation guard and the session lock. They keep the updater inside the installation
// and away from a running game: the installation and the player state folder are reached only
// through plain folders, no path the updater touches runs through a link or a special file, and
// two inter-process locks order the work. The update lock ".vardenne-update/lock" in the
// installation lets one updater at a time work on it; the player-state lock "session.lock" says
// that the game is running or being prepared on that player state.
//
// A lock is the exclusive lock of the first byte of its open lock file, taken without waiting
// and held until the file is closed (or the process ends). Lock files are never removed.
//
// On Linux, junctions are symbolic links, and mount points are not links: a folder on the way
// that is another file system's mount point is accepted.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "file.h"

namespace launcher::updates {

inline const Error ErrUpdaterActive = newError("another updater is active");
inline const Error ErrSessionBusy = newError("Vardenne is already running or being prepared");
inline const Error ErrLinkedInstallation =
    newError("updates require an installation without linked directory components");
inline const Error ErrStateDirectoryRequired = newError("player state directory is required");

inline constexpr std::string_view kSessionLockName = "session.lock";
// The lock a game holds on the state folder as its user folder, for its whole run, whatever
// started it: the first byte of this file.
inline constexpr std::string_view kRunLockName = "runtime.lock";

// Opens `path` as a rooted folder after checking that it and every ancestor up to the volume
// root is a plain folder, never following a link: otherwise ErrLinkedInstallation. A missing
// folder on the way fails with the platform's error.
Result<std::unique_ptr<Root>> unlinkedDirectory(const std::filesystem::path& path);

// Checks each leading part of `rel` ("a", "a/b", ... the whole path) inside `root` without
// following links: a link, device, named pipe, socket or other special entry, or a part before
// the last that is not a folder, fails with "linked or special update path: <rel>". An absent
// part ends the check with success; other errors are returned as they are.
Error noLinks(Root& root, std::string_view rel);

// The first entry on the way to `path` (an ancestor, or the path itself) that exists and is not
// a plain folder, examined without following links: a link, a special entry or a file. Empty
// when there is none; the walk ends at the first entry that does not exist. `link` tells whether
// the entry found is a link.
struct UnplainEntry {
    std::filesystem::path path;
    bool link = false;
};
Result<UnplainEntry> firstUnplainEntry(const std::filesystem::path& path);

// For a message: "<entry> is a link, which the updater does not follow" or "<entry> is not a
// folder".
std::string unplainText(const UnplainEntry& entry);

// Takes the exclusive lock of the file's first byte without waiting; the platform's error when
// it is held elsewhere.
Error lockFile(HostFile& file);

// Takes the player-state lock of `stateDir`, creating the folder (0700) and its "session.lock"
// (0600) when missing. The lock is held until the returned file is closed. A lock held
// elsewhere fails at once with ErrSessionBusy wrapped with the lock error, and so does a game that
// holds the state folder (runtime.lock), asked without taking its lock. Any other failure
// names the player state folder and what on its way keeps it from being locked (a link, or a
// file where a folder should be), and wraps the error it met.
Result<std::unique_ptr<HostFile>> LockSession(const std::filesystem::path& stateDir);

}  // namespace launcher::updates
