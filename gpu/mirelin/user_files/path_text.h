// The text of a relative path beneath a rooted folder, the same on every platform. Internal to
// the layer: callers use user_files.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace UserFiles::detail {

// The components of a relative path after cleaning it by its text, or the error number of a
// path that cannot name anything beneath the folder: EXDEV for an absolute path or one that
// climbs out with "..", ENOENT for an empty one. The folder itself has no components.
int CleanPath(std::string_view rel, std::vector<std::string_view>& parts);
// The first `count` components joined with "/".
std::string JoinParts(const std::vector<std::string_view>& parts, std::size_t count);

} // namespace UserFiles::detail
