#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "compat/compat.h"
#include "file/host_fs.h"

namespace hostfs {
namespace {

void fill(const struct stat& s, Stat* out) {
    out->dev = static_cast<uint64_t>(s.st_dev);
    out->ino = static_cast<uint64_t>(s.st_ino);
    out->nlink = static_cast<uint64_t>(s.st_nlink);
    out->size = static_cast<int64_t>(s.st_size);
    out->atime = static_cast<int64_t>(s.st_atim.tv_sec);
    out->mtime = static_cast<int64_t>(s.st_mtim.tv_sec);
    out->ctime = static_cast<int64_t>(s.st_ctim.tv_sec);
    out->directory = S_ISDIR(s.st_mode);
    out->regular = S_ISREG(s.st_mode);
    out->owner_write = (s.st_mode & S_IWUSR) != 0;
}

int result(int rc) { return rc == 0 ? 0 : errno; }

void to_timespecs(const Time* times, struct timespec ts[2]) {
    if (times == nullptr) {
        // Both times become one reading of the precise system clock.
        clock_gettime(CLOCK_REALTIME, &ts[0]);
        ts[1] = ts[0];
        return;
    }
    for (int i = 0; i < 2; ++i) {
        ts[i].tv_sec = static_cast<time_t>(times[i].seconds);
        ts[i].tv_nsec = static_cast<long>(times[i].nanoseconds);
    }
}

}  // namespace

int stat_path(const char* path, Stat* out) {
    struct stat s;
    if (::stat(path, &s) != 0) return errno;
    fill(s, out);
    return 0;
}

int stat_fd(int fd, Stat* out) {
    struct stat s;
    if (::fstat(fd, &s) != 0) return errno;
    fill(s, out);
    return 0;
}

int open_file(const char* path, int access, bool append, bool create, bool truncate, bool exclusive, int* fd) {
    int flags = access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
    if (append) flags |= O_APPEND;
    if (create) flags |= O_CREAT;
    if (truncate) flags |= O_TRUNC;
    if (exclusive) flags |= O_EXCL;
    // Never waits on what is opened: a named pipe in a file's place would hold the game's thread
    // until a writer came. Only a regular file is taken; truncation waits for that check.
    flags |= O_CLOEXEC | O_NONBLOCK;
    int opened;
    do {
        opened = ::open(path, flags & ~O_TRUNC, S_IRUSR | S_IWUSR);
    } while (opened < 0 && errno == EINTR);
    // A named pipe or socket without a reader answers a write-only open that does not wait so.
    if (opened < 0) return errno == ENXIO ? ENODEV : errno;
    struct stat s;
    int error = ::fstat(opened, &s) != 0 ? errno : S_ISDIR(s.st_mode) ? EISDIR : !S_ISREG(s.st_mode) ? ENODEV : 0;
    if (error == 0 && ::fcntl(opened, F_SETFL, ::fcntl(opened, F_GETFL) & ~O_NONBLOCK) != 0) error = errno;
    if (error == 0 && (flags & O_TRUNC) != 0 && ::ftruncate(opened, 0) != 0) error = errno;
    if (error != 0) {
        ::close(opened);
        return error;
    }
    *fd = opened;
    return 0;
}

void close_fd(int fd) { ::close(fd); }

int64_t read_fd(int fd, void* buffer, size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : n;
}

int64_t write_fd(int fd, const void* buffer, size_t size) {
    ssize_t n;
    do {
        n = ::write(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : n;
}

int64_t pread_fd(int fd, void* buffer, size_t size, int64_t offset) {
    const ssize_t n = compat_pread(fd, buffer, size, offset);
    return n < 0 ? -errno : n;
}

int64_t pwrite_fd(int fd, const void* buffer, size_t size, int64_t offset) {
    const ssize_t n = compat_pwrite(fd, buffer, size, offset);
    return n < 0 ? -errno : n;
}

int64_t seek_fd(int fd, int64_t offset, int whence) {
    const int host_whence = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), host_whence);
    return at < 0 ? -errno : static_cast<int64_t>(at);
}

int truncate_fd(int fd, int64_t length) { return result(::ftruncate(fd, static_cast<off_t>(length))); }

int sync_fd(int fd) { return result(::fsync(fd)); }

int truncate_path(const char* path, int64_t length) {
    int fd = -1;
    if (int e = open_file(path, 2, false, false, false, false, &fd)) return e;
    const int e = truncate_fd(fd, length);
    ::close(fd);
    return e;
}

int rename_path(const char* from, const char* to) { return result(::rename(from, to)); }
int make_dir(const char* path) { return result(::mkdir(path, 0777)); }

int make_dirs(const char* path) {
    if (path == nullptr || path[0] == '\0') return ENOENT;
    const std::string whole = path;
    for (size_t at = whole.find('/', 1); at != std::string::npos; at = whole.find('/', at + 1)) {
        if (whole[at - 1] == '/') continue;  // doubled separators
        if (::mkdir(whole.substr(0, at).c_str(), 0777) != 0 && errno != EEXIST) return errno;
    }
    if (::mkdir(path, 0777) != 0 && errno != EEXIST) return errno;
    struct stat s;
    if (::stat(path, &s) != 0) return errno;
    return S_ISDIR(s.st_mode) ? 0 : ENOTDIR;
}
int remove_dir(const char* path) { return result(::rmdir(path)); }
int remove_file(const char* path) { return result(::unlink(path)); }

int set_writable(const char* path, bool writable) {
    struct stat s;
    if (::stat(path, &s) != 0) return errno;
    const mode_t mode = writable ? (s.st_mode | S_IWUSR) : (s.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH));
    return result(::chmod(path, mode & 07777));
}

int access_path(const char* path, int mode) {
    int host_mode = F_OK;
    if (mode & 4) host_mode |= R_OK;
    if (mode & 2) host_mode |= W_OK;
    return result(::access(path, host_mode));
}

int set_times_path(const char* path, const Time* times) {
    struct timespec ts[2];
    to_timespecs(times, ts);
    return result(::utimensat(AT_FDCWD, path, ts, 0));
}

int set_times_fd(int fd, const Time* times) {
    struct timespec ts[2];
    to_timespecs(times, ts);
    return result(::futimens(fd, ts));
}

int enumerate(const char* folder, void (*entry)(void* context, const char* name), void* context) {
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int e = errno;
        ::close(fd);
        return e;
    }
    errno = 0;
    while (const struct dirent* d = ::readdir(dir)) {
        entry(context, d->d_name);
        errno = 0;
    }
    const int e = errno;
    ::closedir(dir);
    return e;
}

uint8_t entry_type(const char* folder, const char* name, const std::string& real_root) {
    std::string path = std::string(folder) + "/" + name;
    struct stat s;
    if (::lstat(path.c_str(), &s) != 0) return 0;
    if (S_ISLNK(s.st_mode)) {
        std::string target;
        if (real_path(path.c_str(), &target) != 0 || real_root.empty() || !path_inside(target, real_root)) return 0;
        if (::stat(target.c_str(), &s) != 0) return 0;
    }
    return S_ISDIR(s.st_mode) ? 4 : S_ISREG(s.st_mode) ? 8 : 0;
}

int real_path(const char* path, std::string* out) {
    char* resolved = ::realpath(path, nullptr);
    if (resolved == nullptr) return errno;
    out->assign(resolved);
    std::free(resolved);
    return 0;
}

bool path_inside(const std::string& path, const std::string& folder) {
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

int resolve_within(const std::string& root, const std::string& rest, std::string* real_root, std::string* real_target) {
    real_root->clear();
    real_target->clear();
    if (root.empty()) return EACCES;
    struct stat s;
    if (real_path(root.c_str(), real_root) != 0) {
        real_root->clear();
        // A missing root has nothing below it that could lead elsewhere; a root that exists but
        // cannot be resolved (a dangling link) is not trusted.
        return ::lstat(root.c_str(), &s) == 0 ? EACCES : 0;
    }
    // Walk up from the full path to its longest part that exists (a link counts as existing,
    // dangling or not), resolve that part and require it inside the root. The missing tail
    // below it is plain names: parent references were refused before.
    std::string existing = root + rest;
    std::string tail;
    for (;;) {
        if (::lstat(existing.c_str(), &s) == 0) {
            std::string resolved;
            if (real_path(existing.c_str(), &resolved) != 0 || !path_inside(resolved, *real_root)) return EACCES;
            *real_target = resolved + tail;
            return 0;
        }
        if (existing.size() <= root.size()) {
            *real_target = *real_root + rest;
            return 0;
        }
        size_t cut = existing.find_last_of('/');
        if (cut == std::string::npos || cut < root.size()) cut = root.size();
        tail = existing.substr(cut) + tail;
        existing.resize(cut);
    }
}

int absolute_path(const char* path, std::string* out) {
    if (path == nullptr || path[0] == '\0') return ENOENT;
    std::string full;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof(cwd)) == nullptr) return errno;
        full = std::string(cwd) + "/" + path;
    } else {
        full = path;
    }
    // Lexical normalisation: drop empty and "." components, let ".." remove the previous one.
    std::string normal;
    size_t i = 0;
    while (i < full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        const std::string part = full.substr(i, j - i);
        if (part == "..") {
            const size_t cut = normal.find_last_of('/');
            normal.resize(cut == std::string::npos ? 0 : cut);
        } else if (!part.empty() && part != ".") {
            normal += "/" + part;
        }
        i = j + 1;
    }
    *out = normal.empty() ? "/" : normal;
    return 0;
}

void sleep_us(uint64_t microseconds) {
    constexpr uint64_t kStep = 3600ull * 1000000;  // an hour at a time, so nanoseconds never overflow
    while (microseconds > 0) {
        const uint64_t now = microseconds < kStep ? microseconds : kStep;
        compat_sleep_ns(now * 1000);
        microseconds -= now;
    }
}

}  // namespace hostfs
