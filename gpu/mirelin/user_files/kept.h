// The folder a run keeps as its own (see KeepFolder), the same on every platform. Internal to the
// layer: callers use user_files.h.
#pragma once

#include <filesystem>

#include "user_files.h"

namespace UserFiles::detail {

// Whether `path` is one of the names of the kept folder: then `out` receives a new open of it,
// named `path` in messages.
bool OpenKept(const std::filesystem::path& path, Folder* out);

} // namespace UserFiles::detail
