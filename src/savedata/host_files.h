// Host file steps of the save tree: folders with their parents, durable replacement of a small
// file, and whole-file reads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "user_files.h"

namespace savedata::host {

// Creates the folder and every missing parent beneath the user folder; an existing folder is no
// error, a link in a folder's place is (no link is followed). true on success; false with the
// reason in `why` when given.
bool make_dirs(const std::string& path, std::string* why = nullptr);
// Makes the folders of the player's saves down to `path` beneath the user folder real ones (only
// those that are there when `make` is false): what stands in one's place is moved aside, unless
// it is a link that leads to something (it may lead to the player's saves elsewhere), which is
// refused. `line` says what stood where and what became of it; false when the folders are not
// all real folders now.
bool data_folders(const std::string& path, bool make, std::string* line);

// What a path names, following the links that stay inside the user folder (or, for a path
// outside it, the root of the path); one that leads out of it is LinkOutside, one that leads
// nowhere or round in a loop DanglingLink. Missing also when it cannot be looked at.
enum class Kind { Missing, Folder, File, Other, DanglingLink, LinkOutside };
Kind kind_of(const std::string& path);
// What stands at a path in the folder `root`: a link at its end is looked through only when it
// leads to something inside `root`; one that leads nowhere is DanglingLink, one that leads out of
// `root` LinkOutside.
Kind entry_kind(const std::string& path, const std::string& root);
// Renames the entry out of the way, to ".<name>.moved-aside" in the same folder (or
// ".<name>.moved-aside-2" and up when that is taken; nothing is replaced). true with the new path
// in `moved_to`; false with the reason in `why`.
bool move_aside(const std::string& path, std::string* moved_to, std::string* why);
bool remove_file(const std::string& path);
// Replaces folder/name with the bytes durably (the player's files' replace), so that the file is
// either the old one or the new one whole after a crash. true on success; on failure the target is untouched.
bool replace_file(const std::string& folder, const char* name, const void* data, size_t size);
// Opens a regular file to read and write (made when missing and `create`), never waiting on what
// stands at the path; false for anything else.
bool open_file(const std::string& path, bool create, UserFiles::File* out);
// Whether a regular file can be opened for reading; false with the reason in `why`.
bool readable(const std::string& path, std::string* why);
// Reads up to `size` bytes of a regular file: the count read, or -1 when it cannot be opened. `mtime`
// receives the file's modification time when it was opened.
long read_file(const std::string& path, void* data, size_t size, long long* mtime);
// The folder's entry names, sorted, without "." and ".."; false when it cannot be listed (or a
// link stands on its way beneath the user folder).
bool list_dir(const std::string& path, std::vector<std::string>& names);

}  // namespace savedata::host
