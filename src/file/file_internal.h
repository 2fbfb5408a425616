// Shared between the mount table and the descriptor table of the guest file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "file/file.h"

namespace file {

// Guards the mount table and the descriptor table.
extern std::mutex lock;

// Whether a guest path lies in the read-only game tree: a relative path, "/app0", "/hostapp"
// and everything below them. Null and empty paths do not.
bool game_path(const char* path);

// What a translation learned about the host side beyond the host path itself.
struct Resolution {
    std::string real_root;    // canonical folder of the winning mount (empty when it is missing)
    std::string real_target;  // canonical target (its missing tail as written)
    bool read_only = false;   // the target lies in the host folder of a read-only mount
};

// Translates a guest path into `host` (of `size` bytes): 0, or ENOENT, EACCES or ENAMETOOLONG.
// With `resolution`, also reports whether the target lies inside the host folder of a mount of
// the read-only game tree (unless the winning mount's own folder lies deeper than that one).
int translate(const char* guest, char* host, size_t size, Resolution* resolution = nullptr);

// Empty the mount table and the user folder, or close every descriptor and clear the
// counters (tests only).
void reset_mounts_for_tests();
void reset_descriptors_for_tests();

}  // namespace file
