// Linux files and folders of the updater.
//
// A rooted folder resolves a path with openat2 confined beneath the folder and refusing every
// symbolic link (a link fails with ELOOP; the cleaned path never holds "..", whose escape fails
// with EXDEV before any call). Where openat2 is refused (an older kernel, or a sandbox that
// filters it), the path is walked one folder at a time with O_NOFOLLOW, which fails on a link
// with ELOOP as well. The last component is always handled by an *at call on its folder that
// does not follow a link there.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <locale.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "file.h"
#include "guard.h"

namespace launcher::updates {

namespace fs = std::filesystem;

namespace {

// Set once openat2 has been refused, or by tests.
std::atomic<bool> walkComponents{false};

auto retryEINTR(auto call)
{
    decltype(call()) rc;
    do {
        rc = call();
    } while (rc < 0 && errno == EINTR);
    return rc;
}

FileInfo infoOf(const struct stat& st)
{
    FileInfo info;
    switch (st.st_mode & S_IFMT) {
    case S_IFREG: info.type = FileType::regular; break;
    case S_IFDIR: info.type = FileType::directory; break;
    case S_IFLNK: info.type = FileType::symlink; break;
    default: info.type = FileType::special; break;
    }
    info.size = st.st_size;
    info.permissions = st.st_mode & 07777;
    info.modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    return info;
}

// The components of a relative path after cleaning it by its text, or the error number of a
// path that cannot name anything beneath the folder: EXDEV for an absolute path or one that
// climbs out with "..", ENOENT for an empty one. The folder itself has no components.
int cleanPath(std::string_view rel, std::vector<std::string_view>& parts)
{
    parts.clear();
    if (rel.empty()) {
        return ENOENT;
    }
    if (rel.front() == '/') {
        return EXDEV;
    }
    while (!rel.empty()) {
        const size_t slash = rel.find('/');
        const std::string_view part = rel.substr(0, slash);
        rel = slash == rel.npos ? std::string_view() : rel.substr(slash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (parts.empty()) {
                return EXDEV;
            }
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    return 0;
}

std::string joinParts(const std::vector<std::string_view>& parts, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out += '/';
        }
        out += parts[i];
    }
    return out;
}

// An entry reached inside a rooted folder: the folder that holds it and its name there ("."
// for the rooted folder itself).
struct Resolved {
    int dir = -1;
    bool owned = false;
    std::string name;

    Resolved() = default;
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;
    ~Resolved()
    {
        if (owned) {
            ::close(dir);
        }
    }
};

bool openat2Refused(int err)
{
    // ENOSYS: a kernel without it; EPERM: a sandbox's filter; EINVAL and E2BIG: a kernel that
    // does not know the resolution flags.
    return err == ENOSYS || err == EPERM || err == EINVAL || err == E2BIG;
}

// Opens the folder named by the first `count` components of a cleaned path beneath `rootFd`
// without following any link; the new descriptor, or -1 with errno set.
int openBeneath(int rootFd, const std::vector<std::string_view>& parts, size_t count)
{
    if (!walkComponents.load(std::memory_order_relaxed)) {
        const std::string parent = joinParts(parts, count);
        struct open_how how {};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const int fd = retryEINTR([&] {
            return static_cast<int>(::syscall(SYS_openat2, rootFd, parent.c_str(), &how, sizeof how));
        });
        if (fd >= 0 || !openat2Refused(errno)) {
            return fd;
        }
        walkComponents.store(true, std::memory_order_relaxed);
    }
    int dir = rootFd;
    for (size_t i = 0; i < count; ++i) {
        const std::string part(parts[i]);
        const int next = retryEINTR(
            [&] { return ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
        int err = errno;
        struct stat st {};
        if (next < 0 && err == ENOTDIR && ::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            // O_DIRECTORY answers a link with ENOTDIR; the kernel's confined lookup says ELOOP.
            err = ELOOP;
        }
        if (dir != rootFd) {
            ::close(dir);
        }
        if (next < 0) {
            errno = err;
            return -1;
        }
        dir = next;
    }
    return dir == rootFd ? ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0) : dir;
}

// Reaches the entry at `rel` beneath `rootFd`; 0 or an error number.
int resolve(int rootFd, std::string_view rel, Resolved& out)
{
    std::vector<std::string_view> parts;
    if (const int err = cleanPath(rel, parts)) {
        return err;
    }
    if (parts.empty()) {
        out.dir = rootFd;
        out.name = ".";
        return 0;
    }
    out.name = std::string(parts.back());
    if (parts.size() == 1) {
        out.dir = rootFd;
        return 0;
    }
    const int fd = openBeneath(rootFd, parts, parts.size() - 1);
    if (fd < 0) {
        return errno;
    }
    out.dir = fd;
    out.owned = true;
    return 0;
}

std::string display(const fs::path& root, std::string_view rel)
{
    return (root / fs::path(rel)).string();
}

// Opened without waiting for a writer when a named pipe stands at the path: callers look at the
// type of what they opened.
int openForReading(int dir, const char* path, int flags)
{
    const int fd = retryEINTR([&] { return ::openat(dir, path, flags | O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

// Opens the folder `name` of the open folder `dir` without following a link there; the new
// handle, or -1 with errno set.
int openFolder(int dir, const char* name)
{
    return retryEINTR([&] { return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

// The entries of the open folder `fd` (which stays open), sorted by name, with their types as
// they are, links not followed; 0 or an error number, with `failedStep` naming what failed.
int listFolder(int fd, std::vector<DirEntry>& entries, const char*& failedStep)
{
    failedStep = "open";
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = own < 0 ? nullptr : ::fdopendir(own);
    if (!dir) {
        const int err = errno;
        if (own >= 0) {
            ::close(own);
        }
        return err;
    }
    failedStep = "readdir";
    int err = 0;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            err = errno;
            break;
        }
        const std::string_view entry = e->d_name;
        if (entry == "." || entry == "..") {
            continue;
        }
        DirEntry d{std::string(entry)};
        struct stat st {};
        if (e->d_type != DT_UNKNOWN) {
            st.st_mode = DTTOIF(e->d_type);
        } else if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
            err = errno;
            break;
        }
        d.type = infoOf(st).type;
        entries.push_back(std::move(d));
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return err;
}

// Removes `name` in the open folder `dir` and, when it is a folder, everything in it, reaching
// each folder by its handle without following a link; 0 or an error number, with `path` (the
// entry's relative path) naming the entry that failed. However deep the tree, at most two
// folders are open at a time: a folder's parent is opened again through its ".." once the folder
// is empty, and must be the folder that was left (the same device and inode).
int removeTree(int dir, const std::string& name, std::string& path)
{
    if (::unlinkat(dir, name.c_str(), 0) == 0) {
        return 0;
    }
    if (errno != EISDIR && errno != EPERM) {
        return errno;
    }
    // A folder on the way down: its name in its parent, its identity and what is left of it.
    struct Level {
        std::string name;
        std::string path;
        dev_t dev = 0;
        ino_t ino = 0;
        std::vector<DirEntry> entries;
        size_t next = 0;
    };
    std::vector<Level> levels;
    int fd = -1;
    // Opens the folder `child` of the open folder `parent` as the next level.
    const auto enter = [&](int parent, const std::string& child, std::string childPath) {
        const int opened = openFolder(parent, child.c_str());
        if (opened < 0) {
            return errno;
        }
        struct stat st {};
        std::vector<DirEntry> entries;
        const char* step;
        int err = ::fstat(opened, &st) < 0 ? errno : listFolder(opened, entries, step);
        if (err) {
            ::close(opened);
            path = std::move(childPath);
            return err;
        }
        if (fd >= 0) {
            ::close(fd);
        }
        fd = opened;
        levels.push_back({child, std::move(childPath), st.st_dev, st.st_ino, std::move(entries)});
        return 0;
    };
    int err = enter(dir, name, path);
    while (!err && !levels.empty()) {
        Level& level = levels.back();
        if (level.next < level.entries.size()) {
            const std::string entry = level.entries[level.next++].name;
            std::string inner = level.path + "/" + entry;
            if (::unlinkat(fd, entry.c_str(), 0) < 0) {
                err = errno;
                if (err == EISDIR || err == EPERM) {
                    err = enter(fd, entry, inner);
                }
            }
            if (err == ENOENT) {
                err = 0;  // gone already
            } else if (err) {
                path = std::move(inner);
            }
            continue;
        }
        // The folder is empty: back to its parent, which removes it.
        const std::string done = level.name;
        levels.pop_back();
        int parent = dir;
        if (!levels.empty()) {
            parent = retryEINTR([&] { return ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
            struct stat st {};
            if (parent < 0 || ::fstat(parent, &st) < 0) {
                err = errno;
            } else if (st.st_dev != levels.back().dev || st.st_ino != levels.back().ino) {
                err = EXDEV;  // moved meanwhile: what is above it now is not what was left
            }
            if (err) {
                if (parent >= 0) {
                    ::close(parent);
                }
                path = levels.back().path;
                break;
            }
        }
        ::close(fd);
        fd = parent == dir ? -1 : parent;
        if (::unlinkat(parent, done.c_str(), AT_REMOVEDIR) < 0) {
            err = errno;
            path = levels.empty() ? path : levels.back().path + "/" + done;
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return err;
}

}  // namespace

void forceComponentWalk(bool walk)
{
    walkComponents.store(walk, std::memory_order_relaxed);
}

// ---- HostFile ----

Result<std::unique_ptr<HostFile>> HostFile::createExclusive(const fs::path& path)
{
    const int fd = retryEINTR([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
    if (fd < 0) {
        return {nullptr, systemError(errno, "open " + path.string())};
    }
    return {std::make_unique<HostFile>(path.string(), fd), {}};
}

Result<std::unique_ptr<HostFile>> HostFile::openRead(const fs::path& path)
{
    const int fd = openForReading(AT_FDCWD, path.c_str(), 0);
    if (fd < 0) {
        return {nullptr, systemError(errno, "open " + path.string())};
    }
    return {std::make_unique<HostFile>(path.string(), fd), {}};
}

HostFile::~HostFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

ReadResult HostFile::read(std::span<char> buf)
{
    if (fd_ < 0) {
        return {0, systemError(EBADF, "read " + name_)};
    }
    if (buf.empty()) {
        return {};
    }
    const ssize_t n = retryEINTR([&] { return ::read(fd_, buf.data(), buf.size()); });
    if (n < 0) {
        return {0, systemError(errno, "read " + name_)};
    }
    return n == 0 ? ReadResult{0, ErrEOF} : ReadResult{static_cast<size_t>(n), {}};
}

Result<size_t> HostFile::readAt(std::span<char> buf, int64_t offset)
{
    if (fd_ < 0) {
        return {0, systemError(EBADF, "read " + name_)};
    }
    const ssize_t n = retryEINTR([&] { return ::pread(fd_, buf.data(), buf.size(), offset); });
    if (n < 0) {
        return {0, systemError(errno, "read " + name_)};
    }
    return {static_cast<size_t>(n), {}};
}

Error HostFile::write(std::span<const char> bytes)
{
    if (fd_ < 0) {
        return systemError(EBADF, "write " + name_);
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemError(errno, "write " + name_);
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
}

Result<FileInfo> HostFile::stat()
{
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) < 0) {
        return {{}, systemError(fd_ < 0 ? EBADF : errno, "stat " + name_)};
    }
    return {infoOf(st), {}};
}

Error HostFile::sync()
{
    if (fd_ < 0) {
        return systemError(EBADF, "sync " + name_);
    }
    return retryEINTR([&] { return ::fsync(fd_); }) < 0 ? systemError(errno, "sync " + name_) : Error();
}

Error HostFile::close()
{
    if (fd_ < 0) {
        return systemError(EBADF, "close " + name_);
    }
    const int fd = fd_;
    fd_ = -1;
    // The descriptor is gone even when close reports an error; it is not retried.
    return ::close(fd) < 0 && errno != EINTR ? systemError(errno, "close " + name_) : Error();
}

Error HostFile::lockFirstByte()
{
    if (fd_ < 0) {
        return systemError(EBADF, "lock " + name_);
    }
    // An open-file-description lock: owned by this open of the file, so that a second open in
    // the same process conflicts with it too, and released when the file is closed.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    if (retryEINTR([&] { return ::fcntl(fd_, F_OFD_SETLK, &lock); }) < 0) {
        const int err = errno;
        char buf[256];
        return Error(std::make_shared<SystemError>(err, strerror_r(err, buf, sizeof buf)));
    }
    return {};
}

// ---- Root ----

Result<std::unique_ptr<Root>> Root::open(const fs::path& dir)
{
    const int fd = retryEINTR([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        return {nullptr, systemError(errno, "open " + dir.string())};
    }
    return {std::make_unique<Root>(dir, fd), {}};
}

Root::~Root()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Result<std::unique_ptr<HostFile>> Root::openFile(std::string_view rel, Access access, uint32_t permissions)
{
    const std::string name = display(path_, rel);
    if (fd_ < 0) {
        return {nullptr, systemError(EBADF, "open " + name)};
    }
    Resolved at;
    if (const int err = resolve(fd_, rel, at)) {
        return {nullptr, systemError(err, "open " + name)};
    }
    const int flags = access == Access::createExclusive ? O_WRONLY | O_CREAT | O_EXCL
                      : access == Access::readWrite     ? O_RDWR
                                                        : O_RDWR | O_CREAT;
    const int fd = access == Access::read
                       ? openForReading(at.dir, at.name.c_str(), O_NOFOLLOW)
                       : retryEINTR([&] {
                             return ::openat(at.dir, at.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, permissions);
                         });
    if (fd < 0) {
        return {nullptr, systemError(errno, "open " + name)};
    }
    return {std::make_unique<HostFile>(name, fd), {}};
}

Result<FileInfo> Root::lstat(std::string_view rel)
{
    Resolved at;
    int err = fd_ < 0 ? EBADF : resolve(fd_, rel, at);
    struct stat st {};
    if (!err && ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
        err = errno;
    }
    if (err) {
        return {{}, systemError(err, "lstat " + display(path_, rel))};
    }
    return {infoOf(st), {}};
}

Error Root::mkdir(std::string_view rel, uint32_t permissions)
{
    Resolved at;
    int err = fd_ < 0 ? EBADF : resolve(fd_, rel, at);
    if (!err && ::mkdirat(at.dir, at.name.c_str(), permissions) < 0) {
        err = errno;
    }
    return err ? systemError(err, "mkdir " + display(path_, rel)) : Error();
}

Error Root::mkdirAll(std::string_view rel, uint32_t permissions, std::vector<std::string>* created)
{
    std::vector<std::string_view> parts;
    if (const int err = cleanPath(rel, parts)) {
        return systemError(err, "mkdir " + display(path_, rel));
    }
    for (size_t i = 1; i <= parts.size(); ++i) {
        const std::string prefix = joinParts(parts, i);
        // Existing folders are looked at, not made again: only a missing one costs a creation.
        Result<FileInfo> info = lstat(prefix);
        if (info.err && notExist(info.err)) {
            Error err = mkdir(prefix, permissions);
            if (!err) {
                if (created) {
                    created->push_back(prefix);
                }
                continue;
            }
            const SystemError* sys = as<SystemError>(err);
            if (!sys || sys->code() != EEXIST) {
                return err;
            }
            info = lstat(prefix);
        }
        if (info.err) {
            return info.err;
        }
        if (info.value.type != FileType::directory) {
            return systemError(info.value.type == FileType::symlink ? ELOOP : ENOTDIR,
                               "mkdir " + display(path_, prefix));
        }
    }
    return {};
}

Error Root::checkWritable(std::string_view rel)
{
    Resolved at;
    int err = fd_ < 0 ? EBADF : resolve(fd_, rel, at);
    struct stat st {};
    if (!err && ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
        err = errno;
    }
    // A folder's entries are changed through it: that takes the right to enter it as well.
    const int mode = S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK;
    if (!err && ::faccessat(at.dir, at.name.c_str(), mode, AT_EACCESS) < 0) {
        err = errno;
    }
    return err ? systemError(err, "change " + (rel == "." ? path_.string() : display(path_, rel))) : Error();
}

Error Root::remove(std::string_view rel)
{
    Resolved at;
    int err = fd_ < 0 ? EBADF : resolve(fd_, rel, at);
    if (!err && ::unlinkat(at.dir, at.name.c_str(), 0) < 0) {
        err = errno;
        if ((err == EISDIR || err == EPERM) && ::unlinkat(at.dir, at.name.c_str(), AT_REMOVEDIR) == 0) {
            err = 0;
        }
    }
    return err ? systemError(err, "remove " + display(path_, rel)) : Error();
}

Result<std::vector<DirEntry>> Root::readDir(std::string_view rel)
{
    const std::string name = display(path_, rel);
    Resolved at;
    int err = fd_ < 0 ? EBADF : resolve(fd_, rel, at);
    const int fd = err ? -1 : openFolder(at.dir, at.name.c_str());
    if (!err && fd < 0) {
        err = errno;
    }
    if (err) {
        return {{}, systemError(err, "open " + name)};
    }
    std::vector<DirEntry> entries;
    const char* step;
    err = listFolder(fd, entries, step);
    ::close(fd);
    if (err) {
        return {{}, systemError(err, std::string(step) + " " + name)};
    }
    return {std::move(entries), {}};
}

Error Root::removeAll(std::string_view rel)
{
    Resolved at;
    int err = fd_ < 0 ? EBADF : resolve(fd_, rel, at);
    std::string failed = std::string(rel);
    if (!err) {
        err = removeTree(at.dir, at.name, failed);
    }
    return err && err != ENOENT ? systemError(err, "remove " + display(path_, failed)) : Error();
}

Error Root::rename(std::string_view from, std::string_view to)
{
    Resolved src;
    Resolved dst;
    int err = fd_ < 0 ? EBADF : resolve(fd_, from, src);
    if (!err) {
        err = resolve(fd_, to, dst);
    }
    if (!err && ::renameat(src.dir, src.name.c_str(), dst.dir, dst.name.c_str()) < 0) {
        err = errno;
    }
    return err ? systemError(err, "rename " + display(path_, from) + " " + display(path_, to)) : Error();
}

Error Root::sync(std::string_view rel)
{
    Resolved at;
    int err = fd_ < 0 ? EBADF : resolve(fd_, rel, at);
    const int fd = err ? -1 : openForReading(at.dir, at.name.c_str(), O_NOFOLLOW);
    if (!err && fd < 0) {
        err = errno;
    }
    if (fd >= 0) {
        if (retryEINTR([&] { return ::fsync(fd); }) < 0) {
            err = errno;
        }
        ::close(fd);
    }
    return err ? systemError(err, "sync " + display(path_, rel)) : Error();
}

Error Root::close()
{
    if (fd_ < 0) {
        return systemError(EBADF, "close " + path_.string());
    }
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) < 0 && errno != EINTR ? systemError(errno, "close " + path_.string()) : Error();
}

// ---- Paths ----

Error makeDirectory(const fs::path& path, uint32_t permissions)
{
    return ::mkdir(path.c_str(), permissions) < 0 ? systemError(errno, "mkdir " + path.string()) : Error();
}

Error removeFile(const fs::path& path)
{
    return ::unlink(path.c_str()) < 0 ? systemError(errno, "remove " + path.string()) : Error();
}

Result<fs::path> absolutePath(const fs::path& path)
{
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) {
        return {{}, systemError(ec.value(), "abs " + path.string())};
    }
    abs = abs.lexically_normal();
    if (abs.has_relative_path() && !abs.has_filename()) {
        abs = abs.parent_path();
    }
    return {std::move(abs), {}};
}

Result<FileInfo> lstatPath(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) < 0) {
        return {{}, systemError(errno, "lstat " + path.string())};
    }
    return {infoOf(st), {}};
}

bool completePath(std::string_view path)
{
    return path == "/" || (path.starts_with('/') && plainComponents(path.substr(1)));
}

Error randomBytes(std::span<unsigned char> out)
{
    while (!out.empty()) {
        const ssize_t n = ::getrandom(out.data(), out.size(), 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemError(errno, "getrandom");
        }
        out = out.subspan(static_cast<size_t>(n));
    }
    return {};
}

bool notExist(const Error& err)
{
    const SystemError* sys = as<SystemError>(err);
    return sys && sys->code() == ENOENT;
}

std::string upperCase(std::string_view text)
{
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t n = decodeUtf8(text, i, cp);
        if (n == 0) {
            // Not UTF-8: the byte stays as it is.
            out += text[i++];
            continue;
        }
        const uint32_t up = utf8 ? static_cast<uint32_t>(::towupper_l(static_cast<wint_t>(cp), utf8))
                                 : (cp >= 'a' && cp <= 'z' ? cp - 32 : cp);
        if (up < 0x80) {
            out += static_cast<char>(up);
        } else if (up < 0x800) {
            out += static_cast<char>(0xC0 | up >> 6);
            out += static_cast<char>(0x80 | (up & 0x3F));
        } else if (up < 0x10000) {
            out += static_cast<char>(0xE0 | up >> 12);
            out += static_cast<char>(0x80 | (up >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (up & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | up >> 18);
            out += static_cast<char>(0x80 | (up >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (up >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (up & 0x3F));
        }
        i += n;
    }
    return out;
}

// ---- The installation guard's platform half ----

Result<std::unique_ptr<Root>> unlinkedDirectory(const fs::path& path)
{
    Result<fs::path> abs = absolutePath(path);
    if (abs.err) {
        return {nullptr, abs.err};
    }
    // Walks down from the file system's root, examining each folder without following a link
    // before opening it without following one, so that what was examined is what is opened.
    int dir = retryEINTR([] { return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dir < 0) {
        return {nullptr, systemError(errno, "open /")};
    }
    fs::path reached = "/";
    for (const fs::path& part : abs.value.relative_path()) {
        reached /= part;
        struct stat st {};
        Error err;
        int next = -1;
        if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
            err = systemError(errno, "lstat " + reached.string());
        } else if (!S_ISDIR(st.st_mode)) {
            err = ErrLinkedInstallation;
        } else {
            next = retryEINTR(
                [&] { return ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
            if (next < 0) {
                // Replaced by something else since it was examined.
                err = errno == ELOOP || errno == ENOTDIR ? ErrLinkedInstallation
                                                         : systemError(errno, "open " + reached.string());
            }
        }
        ::close(dir);
        if (err) {
            return {nullptr, err};
        }
        dir = next;
    }
    return {std::make_unique<Root>(abs.value, dir), {}};
}

Error lockFile(HostFile& file)
{
    return file.lockFirstByte();
}

}  // namespace launcher::updates
