/*
 * Reads and replaces whole files through plain POSIX calls. A write fills and syncs the temporary
 * file before renaming it, and every failure up to the rename goes through one lambda that cleans
 * up and reports. A read takes the size from the open descriptor and either fills the buffer
 * completely or leaves it empty.
 */
#include "durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Storage {

namespace {

std::string Describe(const char* what, const std::filesystem::path& path, int error_number) {
    return std::string{what} + " " + path.string() + ": " + std::strerror(error_number);
}

bool SyncFolder(const std::filesystem::path& folder) {
    // A final path without a folder part has an empty parent, which stands for the current folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace

bool WriteFileDurably(const std::filesystem::path& final_path,
                      const std::filesystem::path& temporary, std::span<const u8> bytes,
                      std::string* error) {
    const auto fail = [&](const char* what, const std::filesystem::path& path, int fd) {
        // Saved first, since close and unlink may overwrite errno before Describe uses it.
        const int saved = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(temporary.c_str());
        if (error != nullptr) {
            *error = Describe(what, path, saved);
        }
        return false;
    };
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return fail("cannot create", temporary, -1);
    }
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked: if 6 of 10 are taken, the next round offers the
        // other 4.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("cannot write", temporary, fd);
        }
        if (n == 0) {
            errno = EIO;
            return fail("cannot write", temporary, fd);
        }
        done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the final name on
    // incomplete content.
    if (::fsync(fd) != 0) {
        return fail("cannot sync", temporary, fd);
    }
    if (::close(fd) != 0) {
        return fail("cannot close", temporary, -1);
    }
    if (::rename(temporary.c_str(), final_path.c_str()) != 0) {
        return fail("cannot rename onto", final_path, -1);
    }
    SyncFolder(final_path.parent_path());
    return true;
}

ReadStatus ReadWholeFile(const std::filesystem::path& path, u64 max_bytes, std::vector<u8>& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return ReadStatus::Missing;
    }
    struct stat info {};
    // Opening a folder for reading succeeds, so the file type has to be checked here.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return ReadStatus::Missing;
    }
    if (static_cast<u64>(info.st_size) > max_bytes) {
        ::close(fd);
        return ReadStatus::TooLarge;
    }
    out.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // 0 means the file became shorter after fstat; the part already read is dropped.
        if (n <= 0) {
            ::close(fd);
            out.clear();
            return ReadStatus::Error;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return ReadStatus::Ok;
}

} // namespace Storage
