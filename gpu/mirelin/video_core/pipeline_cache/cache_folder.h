// The running title's folder under the user tree's cache folder, shared by the blob store and the
// pipeline-binary files.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace Storage {

// A serial usable as one folder name: 1 to 15 letters, digits, "_" or "-" (the save-data rule
// for title identifiers).
bool IsUsableSerial(std::string_view serial);

// The cache folder joined with the title's serial; none (with one warning per process) when the
// serial is not usable as a folder name.
std::optional<std::filesystem::path> TitleCacheFolder();

// The pipeline-binary files' folder inside it ("pipeline-binaries"); none as above.
std::optional<std::filesystem::path> PipelineBinaryFolder();

} // namespace Storage
