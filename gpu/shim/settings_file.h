// Host file access of the settings: whole-file read and crash-safe replacement.
#pragma once

#include <string>
#include <string_view>

namespace Shim {

enum class ReadResult { Missing, Read, Failed };

ReadResult ReadSettingsFile(const std::string& path, std::string& contents);
// Writes `contents` to a temporary file beside `path`, flushes it to disk and renames it over
// `path` (the target of a symbolic link is replaced, not the link). On failure the old file is
// untouched.
bool ReplaceSettingsFile(const std::string& path, std::string_view contents);

} // namespace Shim
