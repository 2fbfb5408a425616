// Whole-file reads and crash-safe whole-file writes that report errors instead of stopping the
// process: a write goes to a temporary file that is synced, renamed over the final name, and the
// folder synced, so the final name holds the old or the new complete content, never a part.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"

namespace Storage {

// Writes bytes to `temporary`, syncs it, renames it to `final_path` and syncs the folder. On
// failure the temporary file is removed, the final file keeps what it had, and `error` (when
// given) says what failed.
bool WriteFileDurably(const std::filesystem::path& final_path,
                      const std::filesystem::path& temporary, std::span<const u8> bytes,
                      std::string* error = nullptr);

enum class ReadStatus {
    Ok,
    Missing,  // the file does not exist or cannot be opened
    TooLarge, // above the bound; nothing was read
    Error,    // a read failed part way
};

// Reads a whole file of at most max_bytes into out (emptied first).
ReadStatus ReadWholeFile(const std::filesystem::path& path, u64 max_bytes, std::vector<u8>& out);

} // namespace Storage
