// Host file access of the settings: whole-file read and crash-safe replacement.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Shim {

enum class ReadResult { Missing, Read, Failed, NotAFile, TooLarge };

// A settings file is a few hundred bytes; anything this large is no settings file and is not read.
inline constexpr std::size_t kMaxSettingsBytes = 1u << 20;

// The whole file into `contents`, unless it is missing, unreadable (`why` says why), no regular
// file (`why` says what it is: a folder, a named pipe, a link out of its folder), or larger than
// kMaxSettingsBytes (its size then goes to `size`). A link is followed while it stays in the
// file's folder; nothing waits on what stands at the path.
ReadResult ReadSettingsFile(const std::string& path, std::string& contents, unsigned long long* size = nullptr,
                            std::string* why = nullptr);
// Replaces `path` with `contents` durably (the target of a symbolic link in its folder is
// replaced, not the link). On failure the old file is untouched.
bool ReplaceSettingsFile(const std::string& path, std::string_view contents);

} // namespace Shim
