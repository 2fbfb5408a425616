#include "video_core/cache_files.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // link there or at the target is replaced, never written through.
    UserFiles::Folder root;
    std::string name;
    std::error_code failed = UserFiles::Folder::OpenParentOf(target, &root, &name);
    if (!failed && temp.parent_path() != target.parent_path()) {
        failed = std::make_error_code(std::errc::invalid_argument);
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

// Opens a file for reading without updating its access time (which costs a journal write per
// file on the first start after the files were written) when the owner may ask for that. Not
// blocking: a named pipe where a blob belongs must not hold the reader until a writer comes; not
// through a link: a blob is a file of the cache's own folder. (The reads stay with their own
// calls rather than the player's files' open, which costs two more calls per blob: a warm start
// reads thousands.)
int OpenForReading(int folder, const char* name, u64& calls) {
    ++calls;
    int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOATIME | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0 && errno == EPERM) {
        ++calls;
        fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    }
    return fd;
}

ssize_t ReadSome(int fd, u8* data, std::size_t size, u64& calls) {
    ssize_t n = 0;
    do {
        ++calls;
        n = ::read(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Reads the whole of an open file and closes it.
ReadStatus ReadOpenFile(int fd, u64 max_bytes, std::vector<u8>& out, std::string* error,
                        u64& calls) {
    out.clear();
    if (fd < 0) {
        // A link where a file of the folder belongs is not followed: it is no file of the folder.
        const bool link = errno == ELOOP;
        if (error != nullptr) {
            *error = link ? "a link, not a regular file" : ErrnoText("open", errno);
        }
        return link ? ReadStatus::NotAFile : ReadStatus::Missing;
    }
    const auto fail = [&](const char* step, int code) {
        ++calls;
        ::close(fd);
        out.clear();
        const bool not_a_file = code == EISDIR || code == 0;
        if (error != nullptr) {
            *error = not_a_file ? "not a regular file" : ErrnoText(step, code);
        }
        return not_a_file ? ReadStatus::NotAFile : ReadStatus::Failed;
    };
    const auto done = [&](ReadStatus status) {
        ++calls;
        ::close(fd);
        return status;
    };
    // The first read goes into the thread's own buffer, which is never cleared, and asks for one
    // byte more than the bound allows (at most FirstReadBytes). Less than that is the whole file:
    // a read of a regular file returns less than it was asked for only at the end of the file.
    thread_local const std::unique_ptr<u8[]> first_buffer{new u8[FirstReadBytes]};
    const std::size_t first =
        max_bytes < FirstReadBytes ? static_cast<std::size_t>(max_bytes) + 1 : FirstReadBytes;
    const ssize_t n = ReadSome(fd, first_buffer.get(), first, calls);
    if (n < 0) {
        return fail("read", errno);
    }
    const auto got = static_cast<std::size_t>(n);
    if (got < first) {
        out.assign(first_buffer.get(), first_buffer.get() + got);
        return done(ReadStatus::Read);
    }
    if (first > max_bytes) {
        return done(ReadStatus::TooLarge);
    }
    // A file that fills the first read: its size bounds the rest (and a device that never ends
    // is no file).
    struct stat st {};
    ++calls;
    if (::fstat(fd, &st) != 0) {
        return fail("fstat", errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return fail("fstat", 0);
    }
    const u64 size = static_cast<u64>(st.st_size);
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
        const ssize_t more = ReadSome(fd, out.data() + at, out.size() - at, calls);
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
    const int fd = OpenForReading(AT_FDCWD, path.c_str(), counted.calls);
    return ReadOpenFile(fd, max_bytes, out, error, counted.calls);
}

FolderReader::FolderReader(const std::filesystem::path& folder)
    : handle{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)} {}

FolderReader::~FolderReader() {
    if (handle >= 0) {
        ::close(static_cast<int>(handle));
    }
}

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
    if (handle < 0) {
        errno = EBADF;
        return ReadOpenFile(-1, max_bytes, out, error, counted.calls);
    }
    const int fd = OpenForReading(static_cast<int>(handle), text, counted.calls);
    return ReadOpenFile(fd, max_bytes, out, error, counted.calls);
}

std::optional<u64> FolderReader::FileSize(std::string_view name) const {
    char text[NAME_MAX + 1];
    struct stat st {};
    if (handle < 0 || !PlainName(name, text) ||
        ::fstatat(static_cast<int>(handle), text, &st, 0) != 0) {
        return std::nullopt;
    }
    return static_cast<u64>(st.st_size);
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
