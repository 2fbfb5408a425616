#include "video_core/cache_files.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/log.h"
#include "common/path_util.h"
#include "printable.h"
#include "shim/elf_info.h"
#include "user_files.h"

namespace Storage {
namespace {

std::string ErrnoText(const char* step, int error) {
    return std::string(step) + ": " + std::strerror(error);
}

} // namespace

bool ReplaceFileDurably(const std::filesystem::path& target, const std::filesystem::path& temp,
                        std::span<const u8> data, std::string* error) {
    // The player's files' replace, with the cache's own temporary name beside the target: a
    // link there or at the target is replaced, never written through. A cache entry is the
    // runtime's own file: a folder or anything else in its place is moved aside with a line
    // first, so that it does not fail every later write.
    UserFiles::Folder root;
    std::string name;
    std::error_code failed = UserFiles::Folder::OpenParentOf(target, &root, &name);
    if (!failed && temp.parent_path() != target.parent_path()) {
        failed = std::make_error_code(std::errc::invalid_argument);
    }
    if (!failed) {
        std::string line;
        failed = UserFiles::ClearPlace(root, name, false, UserFiles::Stray::MoveAside, &line);
        UserFiles::EachLine(line, [](std::string_view text) { LOG_WARNING(Render, "Pipeline cache: {}", text); });
    }
    if (!failed) {
        failed = UserFiles::ReplaceDurably(
            root, name,
            std::string_view{reinterpret_cast<const char*>(data.data()), data.size()}, 0644,
            temp.filename().string());
    }
    if (failed && error != nullptr) {
        *error = UserFiles::Reason(failed);
    }
    return !failed;
}

namespace {

// System calls of the reads, added once per read.
std::atomic<u64> read_calls{0};

// Opens a file of the folder for reading through the player's files: one call, not through a
// link (a blob is a file of the cache's own folder), not waiting on a named pipe where a blob
// belongs, and without updating its access time (which costs a journal write per file on the
// first start after the files were written) where the owner may ask for that.
std::error_code OpenForReading(const UserFiles::Folder& folder, std::string_view name, UserFiles::File* out,
                               u64& calls) {
    ++calls;
    UserFiles::Mode mode;
    mode.leave_access_time = true;
    return folder.OpenFile(name, mode, out);
}

ssize_t ReadSome(const UserFiles::File& file, u8* data, std::size_t size, u64& calls) {
    ++calls;
    std::size_t got = 0;
    if (const std::error_code error = file.Read(data, size, &got)) {
        errno = error.value();
        return -1;
    }
    return static_cast<ssize_t>(got);
}

// Reads the whole of an opened file (`opened` says how its open went) and closes it. A named
// pipe's read returns at once (with nothing) and a folder's fails (EISDIR): neither holds the
// reader, and neither is a blob.
ReadStatus ReadOpenFile(std::error_code opened, UserFiles::File file, u64 max_bytes, std::vector<u8>& out,
                        std::string* error, u64& calls) {
    out.clear();
    if (opened) {
        // A link where a file of the folder belongs is not followed: it is no file of the folder.
        const bool link = opened.value() == ELOOP;
        if (error != nullptr) {
            *error = link ? "a link, not a regular file" : ErrnoText("open", opened.value());
        }
        return link ? ReadStatus::NotAFile : ReadStatus::Missing;
    }
    const auto fail = [&](const char* step, int code) {
        ++calls;
        file.Close();
        out.clear();
        const bool not_a_file = code == EISDIR || code == 0;
        if (error != nullptr) {
            *error = not_a_file ? "not a regular file" : ErrnoText(step, code);
        }
        return not_a_file ? ReadStatus::NotAFile : ReadStatus::Failed;
    };
    const auto done = [&](ReadStatus status) {
        ++calls;
        file.Close();
        return status;
    };
    // The first read goes into the thread's own buffer, which is never cleared, and asks for one
    // byte more than the bound allows (at most FirstReadBytes). Less than that is the whole file:
    // a read of a regular file returns less than it was asked for only at the end of the file.
    thread_local const std::unique_ptr<u8[]> first_buffer{new u8[FirstReadBytes]};
    const std::size_t first =
        max_bytes < FirstReadBytes ? static_cast<std::size_t>(max_bytes) + 1 : FirstReadBytes;
    const ssize_t n = ReadSome(file, first_buffer.get(), first, calls);
    if (n < 0) {
        return fail("read", errno);
    }
    const auto got = static_cast<std::size_t>(n);
    if (got < first && got > 0) {
        out.assign(first_buffer.get(), first_buffer.get() + got);
        return done(ReadStatus::Read);
    }
    if (got == first && first > max_bytes) {
        return done(ReadStatus::TooLarge);
    }
    // A file that fills the first read: its size bounds the rest (and a device that never ends
    // is no file). One that gave nothing is an empty file, or a named pipe that no one writes.
    UserFiles::Info info;
    ++calls;
    if (const std::error_code stat_error = file.Stat(&info)) {
        return fail("fstat", stat_error.value());
    }
    if (info.type != UserFiles::Type::Regular) {
        return fail("fstat", 0);
    }
    if (got == 0) {
        return done(ReadStatus::Read);
    }
    const u64 size = static_cast<u64>(info.size);
    if (size > max_bytes) {
        return done(ReadStatus::TooLarge);
    }
    if (size < got) {
        // Cut while it was read: no complete blob.
        return fail("read", EIO);
    }
    out.resize(static_cast<std::size_t>(size));
    std::memcpy(out.data(), first_buffer.get(), got);
    for (std::size_t at = got; at < out.size();) {
        const ssize_t more = ReadSome(file, out.data() + at, out.size() - at, calls);
        if (more <= 0) {
            // A file that shrank while it was read is no complete blob either.
            return fail("read", more < 0 ? errno : EIO);
        }
        at += static_cast<std::size_t>(more);
    }
    return done(ReadStatus::Read);
}

// Adds a read's calls to the process's count on every way out.
struct CountedCalls {
    u64 calls = 0;
    ~CountedCalls() {
        read_calls.fetch_add(calls, std::memory_order_relaxed);
    }
};

} // namespace

u64 ReadCallCount() {
    return read_calls.load(std::memory_order_relaxed);
}

ReadStatus ReadWholeFile(const std::filesystem::path& path, u64 max_bytes, std::vector<u8>& out,
                         std::string* error) {
    CountedCalls counted;
    // The file's folder, opened for this read (two calls more than a read in an open folder).
    UserFiles::Folder folder;
    std::string name;
    counted.calls += 2;
    std::error_code opened = UserFiles::Folder::OpenParentOf(path, &folder, &name);
    UserFiles::File file;
    if (!opened) {
        opened = OpenForReading(folder, name, &file, counted.calls);
    }
    return ReadOpenFile(opened, std::move(file), max_bytes, out, error, counted.calls);
}

FolderReader::FolderReader(const std::filesystem::path& path) {
    (void)UserFiles::Folder::Open(path, &folder);
}

FolderReader::~FolderReader() = default;

namespace {

// The name as a C string when it is a plain file name of a folder.
bool PlainName(std::string_view name, char (&text)[NAME_MAX + 1]) {
    if (name.empty() || name.size() > NAME_MAX || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos || name == "." || name == "..") {
        return false;
    }
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = '\0';
    return true;
}

} // namespace

ReadStatus FolderReader::Read(std::string_view name, u64 max_bytes, std::vector<u8>& out,
                              std::string* error) const {
    // A name that is no plain file name of the folder is not opened.
    char text[NAME_MAX + 1];
    if (!PlainName(name, text)) {
        out.clear();
        if (error != nullptr) {
            *error = "not a file name";
        }
        return ReadStatus::Missing;
    }
    CountedCalls counted;
    UserFiles::File file;
    const std::error_code opened = folder.IsOpen() ? OpenForReading(folder, name, &file, counted.calls)
                                                   : std::make_error_code(std::errc::bad_file_descriptor);
    return ReadOpenFile(opened, std::move(file), max_bytes, out, error, counted.calls);
}

std::optional<u64> FolderReader::FileSize(std::string_view name) const {
    char text[NAME_MAX + 1];
    UserFiles::Info info;
    if (!folder.IsOpen() || !PlainName(name, text) || folder.Lstat(name, &info)) {
        return std::nullopt;
    }
    return static_cast<u64>(info.size);
}

namespace Detail {

bool IsUsableSerial(std::string_view serial) {
    if (serial.empty() || serial.size() > 15) {
        return false;
    }
    for (const char c : serial) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::optional<std::filesystem::path> TitleCacheFolder(const std::filesystem::path& cache_root,
                                                      std::string_view serial) {
    if (!IsUsableSerial(serial)) {
        static std::once_flag warned;
        std::call_once(warned, [&] {
            LOG_WARNING(Render,
                        "Title serial '{}' is not a usable folder name (1 to 15 letters, digits, "
                        "'_' or '-'); the pipeline cache is not kept on disk",
                        printable(serial));
        });
        return std::nullopt;
    }
    return cache_root / std::string(serial);
}

} // namespace Detail

std::optional<std::filesystem::path> TitleCacheFolder() {
    return Detail::TitleCacheFolder(Common::FS::GetUserPath(Common::FS::PathType::CacheDir),
                                    Common::ElfInfo::Instance().GameSerial());
}

} // namespace Storage
