#include "video_core/cache_files.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "common/path_util.h"
#include "printable.h"
#include "shim/elf_info.h"

namespace Storage {
namespace {

std::string ErrnoText(const char* step, int error) {
    return std::string(step) + ": " + std::strerror(error);
}

bool WriteAll(int fd, std::span<const u8> data, int& error) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return false;
        }
        if (n == 0) {
            error = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool ReplaceFileDurably(const std::filesystem::path& target, const std::filesystem::path& temp,
                        std::span<const u8> data, std::string* error) {
    auto fail = [&](const char* step, int code, bool remove_temp) {
        if (remove_temp) {
            ::unlink(temp.c_str());
        }
        if (error != nullptr) {
            *error = ErrnoText(step, code);
        }
        return false;
    };
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return fail("open", errno, false);
    }
    int code = 0;
    if (!WriteAll(fd, data, code)) {
        ::close(fd);
        return fail("write", code, true);
    }
    if (::fsync(fd) != 0) {
        code = errno;
        ::close(fd);
        return fail("fsync", code, true);
    }
    if (::close(fd) != 0) {
        return fail("close", errno, true);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return fail("rename", errno, true);
    }
    // The rename reaches the disk with the folder.
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path{"."};
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

namespace {

// Opens a file for reading without updating its access time (which costs a journal write per
// file on the first start after the files were written) when the owner may ask for that.
int OpenForReading(int folder, const char* name) {
    int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (fd < 0 && errno == EPERM) {
        fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
    }
    return fd;
}

// Reads the whole of an open file and closes it.
ReadStatus ReadOpenFile(int fd, u64 max_bytes, std::vector<u8>& out, std::string* error) {
    out.clear();
    if (fd < 0) {
        if (error != nullptr) {
            *error = ErrnoText("open", errno);
        }
        return ReadStatus::Missing;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        if (error != nullptr) {
            *error = ErrnoText("fstat", code);
        }
        return ReadStatus::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (error != nullptr) {
            *error = "not a regular file";
        }
        return ReadStatus::Failed;
    }
    const u64 size = static_cast<u64>(st.st_size);
    if (size > max_bytes) {
        ::close(fd);
        return ReadStatus::TooLarge;
    }
    out.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A file that shrank while it was read is no complete blob either.
            const int code = n < 0 ? errno : EIO;
            ::close(fd);
            out.clear();
            if (error != nullptr) {
                *error = ErrnoText("read", code);
            }
            return ReadStatus::Failed;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ReadStatus::Read;
}

} // namespace

ReadStatus ReadWholeFile(const std::filesystem::path& path, u64 max_bytes, std::vector<u8>& out,
                         std::string* error) {
    return ReadOpenFile(OpenForReading(AT_FDCWD, path.c_str()), max_bytes, out, error);
}

FolderReader::FolderReader(const std::filesystem::path& folder)
    : handle{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)} {}

FolderReader::~FolderReader() {
    if (handle >= 0) {
        ::close(static_cast<int>(handle));
    }
}

ReadStatus FolderReader::Read(std::string_view name, u64 max_bytes, std::vector<u8>& out,
                              std::string* error) const {
    // A name that is no plain file name of the folder is not opened.
    char text[NAME_MAX + 1];
    if (name.empty() || name.size() > NAME_MAX || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos || name == "." || name == "..") {
        out.clear();
        if (error != nullptr) {
            *error = "not a file name";
        }
        return ReadStatus::Missing;
    }
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = '\0';
    if (handle < 0) {
        errno = EBADF;
        return ReadOpenFile(-1, max_bytes, out, error);
    }
    return ReadOpenFile(OpenForReading(static_cast<int>(handle), text), max_bytes, out, error);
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
