#include "file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace launcher::updates {

Result<std::unique_ptr<OutputFile>> OutputFile::createExclusive(const std::filesystem::path& path)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return {nullptr, systemError(errno, "open " + path.string())};
    }
    return {std::unique_ptr<OutputFile>(new OutputFile(path, fd)), {}};
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Error OutputFile::write(std::span<const char> bytes)
{
    if (fd_ < 0) {
        return systemError(EBADF, "write " + path_.string());
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemError(errno, "write " + path_.string());
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
}

Error OutputFile::sync()
{
    if (fd_ < 0) {
        return systemError(EBADF, "sync " + path_.string());
    }
    int rc;
    do {
        rc = ::fsync(fd_);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? systemError(errno, "sync " + path_.string()) : Error();
}

Error OutputFile::close()
{
    if (fd_ < 0) {
        return systemError(EBADF, "close " + path_.string());
    }
    const int fd = fd_;
    fd_ = -1;
    // The descriptor is gone even when close reports an error; it is not retried.
    return ::close(fd) < 0 && errno != EINTR ? systemError(errno, "close " + path_.string()) : Error();
}

Error removeFile(const std::filesystem::path& path)
{
    return ::unlink(path.c_str()) < 0 ? systemError(errno, "remove " + path.string()) : Error();
}

}  // namespace launcher::updates
