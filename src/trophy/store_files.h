// Host file steps of the trophy store. Paths use "/" separators; no step follows a symbolic link.
// Each step that can fail says why in `why` (when given), naming the path it concerns.
#pragma once

#include <cstddef>
#include <string>

namespace trophy::files {

// Every folder above the path's last component exists (created when `create` and missing) and
// none of them is a symbolic link; the path is shorter than 2048 bytes and valid UTF-8. Beneath the
// user folder that the run keeps, the folders beneath it (see UserFiles::OpenWalkStart), unless
// `from_root`.
bool verify_parents(const std::string& path, bool create, std::string* why = nullptr, bool from_root = false);
// Makes the store's folders `rel` beneath the user folder real ones: what stands in the way is
// moved aside with a line on standard error, unless it is a link (it may lead to the player's
// trophies elsewhere, and the store is kept only in real folders), which is refused; false with
// `why` naming it and where it leads then.
bool make_store_folders(const std::string& user_dir, const std::string& rel, std::string* why);

// Opens (creating) the lock file and takes a write lock on it that another open of the file
// cannot share. The descriptor, or -1 when the file cannot be opened or is locked elsewhere; on
// a drive that keeps no such locks, the descriptor after a line.
int take_lock(const std::string& path, std::string* why = nullptr);
void release_lock(int fd);

enum class Read { ok, missing, failed };
// Reads a whole file of fewer than `limit` bytes.
Read read_small(const std::string& path, size_t limit, std::string* text, std::string* why = nullptr);

// Writes the bytes to `temp`, commits them to the disk and moves the file over `target`, then
// commits the folder. `temp` is made afresh: whatever a crashed run left under that name (a
// file, a link, a second name of another file) loses that name only; a folder there is a
// failure. On a failure after the temporary file was made it is removed. true on success.
bool write_replace(const std::string& temp, const std::string& target, const void* data, size_t size,
                   std::string* why = nullptr);

}  // namespace trophy::files
