#include "trophy/store_files.h"

#include "compat/compat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace trophy::files {
namespace {

constexpr size_t kPathLimit = 2048;

bool valid_utf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra;
        uint32_t value;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, value = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = value << 6 | (next & 0x3F);
        }
        static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (value < kMinimum[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool verify_parents(const std::string& path, bool create) {
    if (path.empty() || path.size() >= kPathLimit || !valid_utf8(path)) return false;
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        struct stat st {};
        if (lstat(part.c_str(), &st) != 0) {
            if (!create || errno != ENOENT) return false;
            if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
            if (lstat(part.c_str(), &st) != 0) return false;
        }
        if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

int take_lock(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void release_lock(int fd) {
    if (fd >= 0) close(fd);
}

Read read_small(const std::string& path, size_t limit, std::string* text) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Read::missing : Read::failed;
    text->clear();
    char buffer[4096];
    bool failed = false;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        text->append(buffer, static_cast<size_t>(n));
        if (text->size() >= limit) {
            failed = true;
            break;
        }
    }
    close(fd);
    return failed ? Read::failed : Read::ok;
}

bool write_replace(const std::string& temp, const std::string& target, const void* data, size_t size) {
    // Opened without truncation: a file with another link must not be emptied through this one.
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    struct stat st {};
    bool ok = fcntl(fd, F_OFD_SETLK, &lock) == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
    if (!ok) {
        // Not ours to remove: another process's temporary file, or a file with other names.
        close(fd);
        return false;
    }
    ok = ftruncate(fd, 0) == 0 && compat_write_all(fd, data, size) == 0 && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && verify_parents(target, false) && rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    const int dir = open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const bool synced = fsync(dir) == 0;
    close(dir);
    return synced;
}

}  // namespace trophy::files
