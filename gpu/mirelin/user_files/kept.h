// The folder a run keeps as its own (see KeepFolder), the same on every platform. Internal to the
// layer: callers use user_files.h.
#pragma once

#include <filesystem>
#include <string>

#include "user_files.h"

namespace UserFiles::detail {

// Whether `path` is one of the names of the kept folder, or lies beneath one: then `out` receives
// a new open of the kept folder, named in messages by `path` (by the kept name when `path` lies
// beneath it), and `rest` the path beneath it ("." for the folder itself), to be reached from it
// as the path would be (its links followed).
bool OpenKept(const std::filesystem::path& path, Folder* out, std::string* rest);

} // namespace UserFiles::detail
