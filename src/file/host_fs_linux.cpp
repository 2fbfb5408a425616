/*
 * Carries out the guest file system's host calls on Linux and folds each outcome into the return
 * value, so that callers need not read errno. Status calls give 0 or a positive errno, while
 * transfers and seeks give a count or position, or a negated errno. Nothing is remembered between
 * calls, and descriptors belong to the caller. Of the path helpers, real_path asks the system and
 * follows links, while path_inside and absolute_path work on the text.
 */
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

// Times keep whole seconds only. A pipe, socket or device leaves both directory and regular false,
// which not_a_folder in mounts.cpp relies on.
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

// Reads errno only after a failure, since a successful call may leave an old value in it.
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

// Not retried when interrupted: Linux has released the number by then, and another thread may
// already have reopened it.
void close_fd(int fd) { ::close(fd); }

// Repeats only when a signal came before any byte was moved. A short count is returned as it is,
// and 0 means the end of the file.
int64_t read_fd(int fd, void* buffer, size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : n;
}

// May write less than asked; the caller has to continue from the returned count.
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
    // Any value other than 0 and 1 counts from the end, so callers must check the range
    // themselves.
    const int host_whence = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), host_whence);
    return at < 0 ? -errno : static_cast<int64_t>(at);
}

int truncate_fd(int fd, int64_t length) { return result(::ftruncate(fd, static_cast<off_t>(length))); }

int sync_fd(int fd) { return result(::fsync(fd)); }


int set_times_fd(int fd, const Time* times) {
    struct timespec ts[2];
    to_timespecs(times, ts);
    return result(::futimens(fd, ts));
}

int real_path(const char* path, std::string* out) {
    // With a null buffer realpath allocates the result, which is freed below once copied.
    char* resolved = ::realpath(path, nullptr);
    if (resolved == nullptr) return errno;
    out->assign(resolved);
    std::free(resolved);
    return 0;
}

bool path_inside(const std::string& path, const std::string& folder) {
    if (folder == "/") return !path.empty() && path[0] == '/';
    // The character after the prefix must end a component: "/a/game2" starts with "/a/game" but
    // has '2' at index 7, so it is outside.
    return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

// "/a/./b/../c" becomes "/a/c" without touching the disk, so a ".." after a link drops the link's
// name instead of entering its target's parent.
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
            // "/a/b" is cut to "/a"; at the root nothing is left to remove, so ".." stays there.
            normal.resize(cut == std::string::npos ? 0 : cut);
        } else if (!part.empty() && part != ".") {
            normal += "/" + part;
        }
        i = j + 1;
    }
    *out = normal.empty() ? "/" : normal;
    return 0;
}

int64_t process_id() { return static_cast<int64_t>(::getpid()); }

void sleep_us(uint64_t microseconds) {
    constexpr uint64_t kStep = 3600ull * 1000000;  // an hour at a time, so nanoseconds never overflow
    // 5,000,000,000 microseconds are slept as 3,600,000,000 and then 1,400,000,000; zero returns
    // at once.
    while (microseconds > 0) {
        const uint64_t now = microseconds < kStep ? microseconds : kStep;
        compat_sleep_ns(now * 1000);
        microseconds -= now;
    }
}

}  // namespace hostfs
