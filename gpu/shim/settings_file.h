// Host file access of the settings: whole-file read and crash-safe replacement.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Shim {

enum class ReadResult { Missing, Read, Failed, NotAFile, TooLarge };

// A settings file is a few hundred bytes; anything this large is no settings file and is not read.
inline constexpr std::size_t kMaxSettingsBytes = 1u << 20;

// The whole file into `contents`, unless it is missing, unreadable, no regular file, or larger
// than kMaxSettingsBytes (its size then goes to `size`).
ReadResult ReadSettingsFile(const std::string& path, std::string& contents, unsigned long long* size = nullptr);
// Writes `contents` to a temporary file beside `path`, flushes it to disk and renames it over
// `path` (the target of a symbolic link is replaced, not the link). On failure the old file is
// untouched.
bool ReplaceSettingsFile(const std::string& path, std::string_view contents);

} // namespace Shim
