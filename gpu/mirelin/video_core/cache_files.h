// Whole-file reads and crash-safe replacement for the pipeline cache's folder. Every failure is
// returned to the caller (nothing here stops the process): a full disk or a file-size limit costs
// one blob, never the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "user_files.h"

namespace Storage {

// Writes `data` to `temp`, flushes it to the disk, renames it onto `target` (replacing an older
// file) and flushes the folder. What stands at `target` and is no file (a folder, a named pipe, a
// link) is moved aside with a line first. On any failure the temporary file is removed, `target`
// keeps its older content, and the text of the failing step is put in `error` (when given).
bool ReplaceFileDurably(const std::filesystem::path& target, const std::filesystem::path& temp,
                        std::span<const u8> data, std::string* error = nullptr);

enum class ReadStatus {
    Read,
    Missing,  // the file does not exist or cannot be opened
    TooLarge, // larger than the bound; nothing was read
    Failed,   // an error while reading
    NotAFile, // a folder or a device; nothing was read
};

// Reads the whole file into `out` when it holds at most `max_bytes` bytes. `out` is left empty
// unless the status is Read. A file of up to FirstReadBytes costs three system calls (open,
// read, close): no existence test, and no size query, since a read that returns less than it
// asked for has reached the end; a larger one costs one more, the size query that bounds it.
ReadStatus ReadWholeFile(const std::filesystem::path& path, u64 max_bytes, std::vector<u8>& out,
                         std::string* error = nullptr);

// What a read asks for before it knows the file's size: more than a stored stage's records.
inline constexpr std::size_t FirstReadBytes = std::size_t{256} << 10;

// The system calls that the reads above and FolderReader have made in this process, counted as
// they are made (for the benchmarks and the tests that hold them to their number).
u64 ReadCallCount();

// A folder opened once, whose files are then opened by their names alone (the folder's path is
// not walked again for each one).
class FolderReader {
public:
    // Not open when the folder cannot be opened; its reads then fail as Missing.
    explicit FolderReader(const std::filesystem::path& folder);
    ~FolderReader();
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;

    bool IsOpen() const {
        return folder.IsOpen();
    }
    // ReadWholeFile of the file `name` in the folder (a plain name, no separator).
    ReadStatus Read(std::string_view name, u64 max_bytes, std::vector<u8>& out,
                    std::string* error = nullptr) const;
    // The size of the file `name` in the folder, for a message about one that is too large;
    // nothing when it cannot be looked at.
    std::optional<u64> FileSize(std::string_view name) const;

private:
    UserFiles::Folder folder;
};

// The running title's folder under the user tree's cache folder. The serial is the game's title
// identifier and becomes a path component only when it is 1 to 15 letters, digits, '_' or '-';
// any other serial gives no folder (and one warning per process), so nothing is written outside
// the cache folder.
std::optional<std::filesystem::path> TitleCacheFolder();

namespace Detail {
bool IsUsableSerial(std::string_view serial);
std::optional<std::filesystem::path> TitleCacheFolder(const std::filesystem::path& cache_root,
                                                      std::string_view serial);
} // namespace Detail

} // namespace Storage
