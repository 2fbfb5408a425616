// Host file steps of the save tree: folders with their parents, durable replacement of a small
// file, and whole-file reads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "user_files.h"

namespace savedata::host {

// Reaches the place of a save's folder (`folder`) or file beneath the user folder as the player's
// data is reached (UserFiles::OpenPlace with Stray::RefuseLinks): the player's links to folders
// are followed, a link that leads nowhere or a link in a file's place is refused, what cannot be
// there is moved aside, and missing folders are made when `make` (else ENOENT). `line` says what
// stood where and what became of it.
std::error_code open_place(const std::string& path, bool folder, bool make, UserFiles::Place* out, std::string* line);
// The same for the folders of the player's saves down to `path` (only those that are there when
// `make` is false); false when they cannot all be reached now.
bool data_folders(const std::string& path, bool make, std::string* line);

// What a path names, following the links that stay inside the user folder (or, for a path
// outside it, the root of the path), and a link that leads to a folder wherever it is; another
// one that leads out of it is LinkOutside, one that leads nowhere or round in a loop
// DanglingLink. Missing also when it cannot be looked at.
enum class Kind { Missing, Folder, File, Other, DanglingLink, LinkOutside };
Kind kind_of(const std::string& path);
// What stands at a path in the folder `root`: a link at its end is looked through only when it
// leads to something inside `root`; one that leads nowhere is DanglingLink, one that leads out of
// `root` LinkOutside.
Kind entry_kind(const std::string& path, const std::string& root);
// Replaces folder/name with the bytes durably (the player's files' replace), so that the file is
// either the old one or the new one whole after a crash. true on success; on failure the target
// is untouched, and `why` says why.
bool replace_file(const std::string& folder, const char* name, const void* data, size_t size, std::string* why);
// Opens a regular file to read and write (made when missing and `create`), never waiting on what
// stands at the path; the error for anything else.
std::error_code open_file(const std::string& path, bool create, UserFiles::File* out);
// Reads up to `size` bytes of a regular file: the count read, or -1 when it cannot be opened. `mtime`
// receives the file's modification time when it was opened.
long read_file(const std::string& path, void* data, size_t size, long long* mtime);
// The folder's entry names, sorted, without "." and ".."; false when it cannot be listed.
bool list_dir(const std::string& path, std::vector<std::string>& names);

}  // namespace savedata::host
