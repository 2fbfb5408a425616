// Shared between the mount table and the descriptor table of the guest file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <memory>
#include <string>

#include "file/file.h"
#include "user_files.h"

namespace file {

// Guards the mount table and the descriptor table.
extern std::mutex lock;

// Whether a guest path lies in the read-only game tree: a relative path, "/app0", "/hostapp"
// and everything below them. Null and empty paths do not.
bool game_path(const char* path);

// Where a guest path leads: the folder of its mount, opened once when the mount was made, and
// the path beneath it with every link on its way followed. Every host call on a mount goes
// through the folder by that path and follows no link, so that a link put in its way after the
// path was resolved fails the call instead of leading it out of the mount.
struct Place {
    std::shared_ptr<const UserFiles::Folder> root;  // null while the mount's folder is missing
    std::string rel;                                // beneath `root`, without links ("." for itself)
    std::string host;                               // the host path as the mount names it, for lines
    bool read_only = false;                         // in the host folder of a read-only mount (`check_read_only`)
    bool players_files = false;                     // through a save's mount or "/data": the game's own files
};

// How a guest call treats a link at the path's end.
enum class Last {
    Follow,  // what it leads to (open, stat)
    Keep,    // the link itself (unlink, rmdir, rename, mkdir); it must still lead inside the mount
};

// Resolves a guest path: 0, or ENOENT (no mount), EACCES (a parent reference, or a link on its
// way that leads out of the mount, round in a loop or nowhere) or ENAMETOOLONG. A missing mount
// folder is no error here: `root` stays null, and the calls on it fail with ENOENT. With
// `check_read_only`, also finds whether the target lies inside the host folder of a mount of the
// read-only game tree (unless the winning mount's own folder lies deeper than that one).
int reach(const char* guest, Place* out, Last last = Last::Follow, bool check_read_only = false);

// Translates a guest path into `host` (of `size` bytes) after the checks of `reach`.
int translate(const char* guest, char* host, size_t size);

// Empty the mount table and the user folder, or close every descriptor and clear the
// counters (tests only).
void reset_mounts_for_tests();
void reset_descriptors_for_tests();

}  // namespace file
