// Linux form of the rooted folder and of its open files.
//
// A rooted folder resolves a path with openat2 confined beneath the folder and refusing every
// symbolic link (a link fails with ELOOP; the cleaned path never holds "..", whose escape fails
// with EXDEV before any call). Where openat2 is refused (an older kernel, or a sandbox that
// filters it), the path is walked one folder at a time with O_NOFOLLOW, which fails on a link
// with ELOOP as well. The last component is always handled by an *at call on its folder that
// does not follow a link there. A path that may pass links inside the folder is first resolved
// to the real path it leads to, which must lie inside the folder's own real path, and that path
// is then opened as above, refusing any link: a link put in its way meanwhile fails.
#include "platform_linux.h"

#include "kept.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace UserFiles {

namespace fs = std::filesystem;

namespace detail {

Resolved::~Resolved() {
    if (owned) {
        ::close(dir);
    }
}

namespace {

// Set once openat2 has been refused, or by tests.
std::atomic<bool> walk_components{false};

bool Openat2Refused(int error) {
    // ENOSYS: a kernel without it; EPERM: a sandbox's filter; EINVAL and E2BIG: a kernel that
    // does not know the resolution flags.
    return error == ENOSYS || error == EPERM || error == EINVAL || error == E2BIG;
}

// Opens the folder named by the first `count` components of a cleaned path beneath `root`
// without following any link; the new descriptor, or -1 with errno set.
int OpenBeneath(int root, const std::vector<std::string_view>& parts, std::size_t count) {
    if (!walk_components.load(std::memory_order_relaxed)) {
        const std::string parent = JoinParts(parts, count);
        struct open_how how {};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const int fd = RetryEintr(
            [&] { return static_cast<int>(::syscall(SYS_openat2, root, parent.c_str(), &how, sizeof how)); });
        if (fd >= 0 || !Openat2Refused(errno)) {
            return fd;
        }
        walk_components.store(true, std::memory_order_relaxed);
    }
    int dir = root;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string part(parts[i]);
        const int next = RetryEintr(
            [&] { return ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
        int error = errno;
        struct stat st {};
        if (next < 0 && error == ENOTDIR && ::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            // O_DIRECTORY answers a link with ENOTDIR; the kernel's confined lookup says ELOOP.
            error = ELOOP;
        }
        if (dir != root) {
            ::close(dir);
        }
        if (next < 0) {
            errno = error;
            return -1;
        }
        dir = next;
    }
    return dir == root ? ::fcntl(root, F_DUPFD_CLOEXEC, 0) : dir;
}


} // namespace

// Reaches the entry at a cleaned path beneath `root`; 0 or an error number.
int ResolveParts(int root, const std::vector<std::string_view>& parts, Resolved& out) {
    if (parts.empty()) {
        out.dir = root;
        out.name = ".";
        return 0;
    }
    out.name = std::string(parts.back());
    if (parts.size() == 1) {
        out.dir = root;
        return 0;
    }
    const int fd = OpenBeneath(root, parts, parts.size() - 1);
    if (fd < 0) {
        return errno;
    }
    out.dir = fd;
    out.owned = true;
    return 0;
}

int Resolve(int root, std::string_view rel, Resolved& out) {
    if (root < 0) {
        return EBADF;
    }
    std::vector<std::string_view> parts;
    if (const int error = CleanPath(rel, parts)) {
        return error;
    }
    return ResolveParts(root, parts, out);
}

namespace {

bool Inside(const std::string& path, const std::string& folder) {
    if (folder == "/") {
        return !path.empty() && path[0] == '/';
    }
    return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

int RealPath(const std::string& path, std::string* out) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return errno;
    }
    out->assign(resolved);
    std::free(resolved);
    return 0;
}

} // namespace

int ResolveLinksInside(const Folder& root, std::string_view rel, std::string* out) {
    std::vector<std::string_view> parts;
    if (const int error = CleanPath(rel, parts)) {
        return error;
    }
    // The folder's real path as it is now, found through its open handle: the folder may have
    // been moved since it was opened by its path (an installation renamed while the game plays).
    std::string real_root;
    if (RealPath("/proc/self/fd/" + std::to_string(Fd(root.Native())), &real_root) != 0) {
        if (const int error = RealPath(root.Path().string(), &real_root)) {
            return error; // without /proc, by its path
        }
    }
    // The longest part that exists (a link counts as existing, whether it leads anywhere or not).
    std::size_t existing = parts.size();
    for (; existing > 0; --existing) {
        const std::string path = real_root + "/" + JoinParts(parts, existing);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            break;
        }
    }
    std::string tail;
    for (std::size_t i = existing; i < parts.size(); ++i) {
        tail += '/';
        tail += parts[i];
    }
    std::string real = real_root;
    if (existing > 0) {
        const std::string path = real_root + "/" + JoinParts(parts, existing);
        if (const int error = RealPath(path, &real)) {
            return error;
        }
    }
    if (!Inside(real, real_root)) {
        return EXDEV;
    }
    real += tail;
    *out = real.size() == real_root.size() ? "." : real.substr(real_root == "/" ? 1 : real_root.size() + 1);
    return 0;
}

// The open flags of a mode; its truncation waits for the check that the file is a regular one.
int OpenFlags(const Mode& mode) {
    int flags = mode.read ? (mode.write ? O_RDWR : O_RDONLY) : O_WRONLY;
    if (mode.append) {
        flags |= O_APPEND;
    }
    if (mode.create) {
        flags |= O_CREAT;
    }
    if (mode.create && mode.exclusive) {
        flags |= O_EXCL;
    }
    return flags;
}

// Opens without waiting: a named pipe with no writer (or no reader) in a file's place does not
// hold the caller, and neither do its reads and writes. With `leave_access_time`, reads do not
// update the file's access time where the caller owns it (elsewhere the open is made again
// without asking: one more call).
int OpenNoWait(int dir, const char* name, int flags, std::uint32_t permissions, bool leave_access_time) {
    const int fd = RetryEintr([&] {
        return ::openat(dir, name, flags | O_NONBLOCK | O_CLOEXEC | (leave_access_time ? O_NOATIME : 0), permissions);
    });
    if (fd < 0 && leave_access_time && errno == EPERM) {
        return OpenNoWait(dir, name, flags, permissions);
    }
    return fd;
}

// Makes the reads and writes of an open file wait again, as they do for a file the player named
// (a terminal, a named pipe given for a log).
void MakeBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

} // namespace detail

std::error_code LeadsTo(const Folder& root, std::string_view rel, std::string* out) {
    return detail::Code(detail::ResolveLinksInside(root, rel, out));
}

using namespace detail;

namespace {

// The permissions with which MakeFolders makes no folder: CheckFolders.
constexpr std::uint32_t kMakeNone = ~0u;

Info InfoOf(const struct stat& st) {
    Info info;
    switch (st.st_mode & S_IFMT) {
    case S_IFREG:
        info.type = Type::Regular;
        break;
    case S_IFDIR:
        info.type = Type::Folder;
        break;
    case S_IFLNK:
        info.type = Type::Link;
        break;
    default:
        info.type = Type::Special;
        break;
    }
    info.size = st.st_size;
    info.permissions = st.st_mode & 07777;
    const auto nanoseconds = [](const timespec& at) { return std::int64_t{at.tv_sec} * 1000000000 + at.tv_nsec; };
    info.modified = nanoseconds(st.st_mtim);
    info.accessed = nanoseconds(st.st_atim);
    info.changed = nanoseconds(st.st_ctim);
    info.device = st.st_dev;
    info.inode = st.st_ino;
    info.links = st.st_nlink;
    return info;
}

// Opens the folder `name` of the open folder `dir` without following a link there.
int OpenFolderAt(int dir, const char* name) {
    return RetryEintr([&] { return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

// The entries of the open folder `fd` (which stays open), sorted by name, with their types as
// they are, links not followed; 0 or an error number, with `step` naming what failed.
int ListFolder(int fd, std::vector<Entry>& entries, const char*& step) {
    step = "open";
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = own < 0 ? nullptr : ::fdopendir(own);
    if (!dir) {
        const int error = errno;
        if (own >= 0) {
            ::close(own);
        }
        return error;
    }
    step = "readdir";
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            error = errno;
            break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        Entry entry{std::string(name)};
        struct stat st {};
        if (e->d_type != DT_UNKNOWN) {
            st.st_mode = DTTOIF(e->d_type);
        } else if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
            error = errno;
            break;
        }
        entry.type = InfoOf(st).type;
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return error;
}

// Removes `name` in the open folder `dir` and, when it is a folder, everything in it, reaching
// each folder by its handle without following a link; 0 or an error number, with `path` (the
// entry's relative path) naming the entry that failed. However deep the tree, at most two
// folders are open at a time: a folder's parent is opened again through its ".." once the folder
// is empty, and must be the folder that was left (the same device and inode).
int RemoveTree(int dir, const std::string& name, std::string& path) {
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
        std::vector<Entry> entries;
        std::size_t next = 0;
    };
    std::vector<Level> levels;
    int fd = -1;
    // Opens the folder `child` of the open folder `parent` as the next level.
    const auto enter = [&](int parent, const std::string& child, std::string child_path) {
        const int opened = OpenFolderAt(parent, child.c_str());
        if (opened < 0) {
            return errno;
        }
        struct stat st {};
        std::vector<Entry> entries;
        const char* step;
        int error = ::fstat(opened, &st) < 0 ? errno : ListFolder(opened, entries, step);
        if (error) {
            ::close(opened);
            path = std::move(child_path);
            return error;
        }
        if (fd >= 0) {
            ::close(fd);
        }
        fd = opened;
        levels.push_back({child, std::move(child_path), st.st_dev, st.st_ino, std::move(entries)});
        return 0;
    };
    int error = enter(dir, name, path);
    while (!error && !levels.empty()) {
        Level& level = levels.back();
        if (level.next < level.entries.size()) {
            const std::string entry = level.entries[level.next++].name;
            std::string inner = level.path + "/" + entry;
            if (::unlinkat(fd, entry.c_str(), 0) < 0) {
                error = errno;
                if (error == EISDIR || error == EPERM) {
                    error = enter(fd, entry, inner);
                }
            }
            if (error == ENOENT) {
                error = 0; // gone already
            } else if (error) {
                path = std::move(inner);
            }
            continue;
        }
        // The folder is empty: back to its parent, which removes it.
        const std::string done = level.name;
        levels.pop_back();
        int parent = dir;
        if (!levels.empty()) {
            parent = RetryEintr([&] { return ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
            struct stat st {};
            if (parent < 0 || ::fstat(parent, &st) < 0) {
                error = errno;
            } else if (st.st_dev != levels.back().dev || st.st_ino != levels.back().ino) {
                error = EXDEV; // moved meanwhile: what is above it now is not what was left
            }
            if (error) {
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
            error = errno;
            path = levels.empty() ? path : levels.back().path + "/" + done;
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return error;
}

} // namespace

Mode ModeOf(Access access) {
    switch (access) {
    case Access::Read:
        return {};
    case Access::CreateExclusive:
        return {.read = false, .write = true, .create = true, .exclusive = true};
    case Access::ReadWriteCreate:
        return {.write = true, .create = true};
    case Access::ReadWrite:
        return {.write = true};
    case Access::Append:
        return {.read = false, .write = true, .append = true, .create = true};
    case Access::ReadAppend:
        return {.write = true, .append = true, .create = true};
    case Access::Truncate:
        // Emptied by the calls that say so, once the file is known and held (a share lock first).
        return {.read = false, .write = true, .create = true};
    }
    return {};
}

void ForceComponentWalk(bool walk) {
    walk_components.store(walk, std::memory_order_relaxed);
}

std::FILE* Stream(File&& file, const char* mode) {
    File owned = std::move(file);
    std::FILE* stream = ::fdopen(Fd(owned.Native()), mode);
    if (stream != nullptr) {
        owned.Release();
    }
    return stream;
}

std::string Reason(std::error_code error) {
    return error.message();
}

// ---- File ----

File::~File() {
    if (handle_ != kNoHandle) {
        ::close(Fd(handle_));
    }
}

File::File(File&& other) noexcept : handle_(other.Release()) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = other.Release();
    }
    return *this;
}

NativeHandle File::Release() {
    const NativeHandle handle = handle_;
    handle_ = kNoHandle;
    return handle;
}

std::error_code File::Read(void* data, std::size_t size, std::size_t* got) const {
    *got = 0;
    const ssize_t n = RetryEintr([&] { return ::read(Fd(handle_), data, size); });
    if (n < 0) {
        return LastError();
    }
    *got = static_cast<std::size_t>(n);
    return {};
}

std::error_code File::ReadAt(void* data, std::size_t size, std::int64_t offset, std::size_t* got) const {
    *got = 0;
    const ssize_t n = RetryEintr([&] { return ::pread(Fd(handle_), data, size, static_cast<off_t>(offset)); });
    if (n < 0) {
        return LastError();
    }
    *got = static_cast<std::size_t>(n);
    return {};
}

std::error_code File::ReadAll(std::string* out, std::size_t limit) const {
    out->clear();
    char buffer[16384];
    for (;;) {
        std::size_t got = 0;
        if (const std::error_code error = Read(buffer, sizeof buffer, &got)) {
            out->clear();
            return error;
        }
        if (got == 0) {
            return {};
        }
        if (got > limit - out->size()) {
            out->clear();
            return Code(EFBIG);
        }
        out->append(buffer, got);
    }
}

namespace {

// Writes all of the bytes through `write_some` (a write or a positioned write, given the bytes
// written so far); EIO when it takes none.
template <typename WriteSome>
std::error_code WriteWhole(const void* data, std::size_t size, WriteSome write_some) {
    const char* at = static_cast<const char*>(data);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = RetryEintr([&] { return write_some(at + done, size - done, done); });
        if (n < 0) {
            return LastError();
        }
        if (n == 0) {
            return Code(EIO);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace

std::error_code File::Write(const void* data, std::size_t size) const {
    return WriteWhole(data, size,
                      [&](const char* at, std::size_t left, std::size_t) { return ::write(Fd(handle_), at, left); });
}

std::error_code File::WriteAt(const void* data, std::size_t size, std::int64_t offset) const {
    return WriteWhole(data, size, [&](const char* at, std::size_t left, std::size_t done) {
        return ::pwrite(Fd(handle_), at, left, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    });
}

std::error_code File::Stat(Info* out) const {
    struct stat st {};
    if (::fstat(Fd(handle_), &st) < 0) {
        return LastError();
    }
    *out = InfoOf(st);
    return {};
}

std::error_code File::StatRegular(Info* out) const {
    Info info;
    if (const std::error_code error = Stat(&info)) {
        return error;
    }
    if (out != nullptr) {
        *out = info;
    }
    return info.type == Type::Regular  ? std::error_code{}
           : info.type == Type::Folder ? Code(EISDIR)
                                       : Code(EINVAL);
}

std::error_code File::SetSize(std::uint64_t size) const {
    return RetryEintr([&] { return ::ftruncate(Fd(handle_), static_cast<off_t>(size)); }) < 0 ? LastError()
                                                                                                : std::error_code{};
}

std::error_code File::SetPermissions(std::uint32_t permissions) const {
    return ::fchmod(Fd(handle_), permissions & 07777) < 0 ? LastError() : std::error_code{};
}

std::error_code File::Sync() const {
    return RetryEintr([&] { return ::fsync(Fd(handle_)); }) < 0 ? LastError() : std::error_code{};
}

std::error_code File::TryLock(std::int64_t byte) const {
    // An open-file-description lock: owned by this open of the file, so that a second open in
    // the same process conflicts with it too, and released when the file is closed.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(byte);
    lock.l_len = 1;
    return RetryEintr([&] { return ::fcntl(Fd(handle_), F_OFD_SETLK, &lock); }) < 0 ? LastError()
                                                                                      : std::error_code{};
}

std::error_code File::LockedElsewhere(bool* held) const {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    if (RetryEintr([&] { return ::fcntl(Fd(handle_), F_OFD_GETLK, &lock); }) < 0) {
        return LastError();
    }
    *held = lock.l_type != F_UNLCK;
    return {};
}

std::error_code File::Close() {
    if (handle_ == kNoHandle) {
        return Code(EBADF);
    }
    const int fd = Fd(Release());
    // The descriptor is gone even when close reports an error; it is not retried.
    return ::close(fd) < 0 && errno != EINTR ? LastError() : std::error_code{};
}

// ---- Folder ----

Folder::~Folder() {
    if (handle_ != kNoHandle) {
        ::close(Fd(handle_));
    }
}

Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, kNoHandle)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        Close();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
}

std::error_code Folder::Open(const fs::path& path, Folder* out) {
    Folder kept;
    std::string rest;
    if (OpenKept(path, &kept, &rest) && rest == ".") {
        *out = std::move(kept);
        return {};
    }
    const int fd = RetryEintr([&] {
        return kept.IsOpen() ? ::openat(Fd(kept.Native()), rest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                             : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    });
    if (fd < 0) {
        return LastError();
    }
    *out = Folder(path, fd);
    return {};
}

std::error_code Folder::OpenParentOf(const fs::path& path, Folder* out, std::string* name) {
    *name = path.filename().string();
    return Open(path.has_parent_path() ? path.parent_path() : fs::path("."), out);
}

NativeHandle Folder::Release() {
    return std::exchange(handle_, kNoHandle);
}

std::string Folder::Display(std::string_view rel) const {
    if (rel.empty() || rel == ".") {
        return path_.string();
    }
    return (path_ / fs::path(rel)).string();
}

namespace {

// Reaches the entry at `rel` beneath the folder, through the links that `links` allows; 0 or an
// error number.
int Reach(const Folder& folder, std::string_view rel, Links links, Resolved& at) {
    std::string real;
    if (links == Links::Inside) {
        if (const int error = ResolveLinksInside(folder, rel, &real)) {
            return error;
        }
        rel = real;
    }
    return Resolve(Fd(folder.Native()), rel, at);
}

} // namespace

std::error_code Folder::OpenFile(std::string_view rel, Access access, File* out, std::uint32_t permissions,
                                 Links links) const {
    return OpenFile(rel, ModeOf(access), out, permissions, links);
}

std::error_code Folder::OpenFile(std::string_view rel, const Mode& mode, File* out, std::uint32_t permissions,
                                 Links links) const {
    Resolved at;
    if (const int error = Reach(*this, rel, links, at)) {
        return Code(error);
    }
    const int fd = OpenNoWait(at.dir, at.name.c_str(), OpenFlags(mode) | (links == Links::AtEnd ? 0 : O_NOFOLLOW),
                              permissions, mode.leave_access_time);
    if (fd < 0) {
        return LastError();
    }
    File file(fd);
    struct stat st {};
    if (mode.truncate && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (const std::error_code error = file.SetSize(0)) {
            return error;
        }
    }
    *out = std::move(file);
    return {};
}

std::error_code Folder::OpenFolder(std::string_view rel, Folder* out, Links links) const {
    Resolved at;
    if (const int error = Reach(*this, rel, links, at)) {
        return Code(error);
    }
    const int fd = links == Links::AtEnd
                       ? RetryEintr([&] { return ::openat(at.dir, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); })
                       : OpenFolderAt(at.dir, at.name.c_str());
    if (fd < 0) {
        return LastError();
    }
    *out = Folder(fs::path(Display(rel)), fd);
    return {};
}

std::error_code Folder::ReadLink(std::string_view rel, std::string* out) const {
    Resolved at;
    if (const int error = Resolve(Fd(handle_), rel, at)) {
        return Code(error);
    }
    std::string text(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(at.dir, at.name.c_str(), text.data(), text.size());
        if (n < 0) {
            return LastError();
        }
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            *out = std::move(text);
            return {};
        }
        text.resize(text.size() * 2);
    }
}

std::error_code Folder::Lstat(std::string_view rel, Info* out) const {
    Resolved at;
    if (const int error = Resolve(Fd(handle_), rel, at)) {
        return Code(error);
    }
    struct stat st {};
    if (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
        return LastError();
    }
    *out = InfoOf(st);
    return {};
}

std::error_code Folder::MakeFolder(std::string_view rel, std::uint32_t permissions) const {
    Resolved at;
    if (const int error = Resolve(Fd(handle_), rel, at)) {
        return Code(error);
    }
    return ::mkdirat(at.dir, at.name.c_str(), permissions) < 0 ? LastError() : std::error_code{};
}

std::error_code Folder::MakeFolders(std::string_view rel, std::uint32_t permissions, std::vector<std::string>* created,
                                    std::string* failed) const {
    std::vector<std::string_view> parts;
    if (const int error = CleanPath(rel, parts)) {
        return Code(error);
    }
    for (std::size_t i = 1; i <= parts.size(); ++i) {
        const std::string prefix = JoinParts(parts, i);
        if (failed != nullptr) {
            *failed = prefix;
        }
        // Existing folders are looked at, not made again: only a missing one costs a creation.
        Info info;
        std::error_code error = Lstat(prefix, &info);
        if (error == std::errc::no_such_file_or_directory && permissions != kMakeNone) {
            error = MakeFolder(prefix, permissions);
            if (!error) {
                if (created != nullptr) {
                    created->push_back(prefix);
                }
                continue;
            }
            if (error != std::errc::file_exists) {
                return error;
            }
            error = Lstat(prefix, &info);
        }
        if (error) {
            return error;
        }
        if (info.type != Type::Folder) {
            return Code(info.type == Type::Link ? ELOOP : ENOTDIR);
        }
    }
    return {};
}

std::error_code Folder::CheckFolders(std::string_view rel, std::string* failed) const {
    return MakeFolders(rel, kMakeNone, nullptr, failed);
}

std::error_code Folder::CheckWritable(std::string_view rel) const {
    Info info;
    if (const std::error_code error = Lstat(rel, &info)) {
        return error;
    }
    // A folder's entries are changed through it: that takes the right to enter it as well.
    return CheckAccess(rel, info.type == Type::Folder, true);
}

std::error_code Folder::CheckAccess(std::string_view rel, bool read, bool write) const {
    Resolved at;
    if (const int error = Resolve(Fd(handle_), rel, at)) {
        return Code(error);
    }
    const int mode = (read ? R_OK : 0) | (write ? W_OK : 0);
    return ::faccessat(at.dir, at.name.c_str(), mode == 0 ? F_OK : mode, AT_EACCESS | AT_SYMLINK_NOFOLLOW) < 0
               ? LastError()
               : std::error_code{};
}

std::error_code Folder::SetTimes(std::string_view rel, const Time* times) const {
    Resolved at;
    if (const int error = Resolve(Fd(handle_), rel, at)) {
        return Code(error);
    }
    timespec ts[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    if (times != nullptr) {
        for (int i = 0; i < 2; ++i) {
            ts[i].tv_sec = static_cast<time_t>(times[i].seconds);
            ts[i].tv_nsec = static_cast<long>(times[i].nanoseconds);
        }
    }
    return ::utimensat(at.dir, at.name.c_str(), ts, AT_SYMLINK_NOFOLLOW) < 0 ? LastError() : std::error_code{};
}

std::error_code Folder::SetPermissions(std::string_view rel, std::uint32_t permissions) const {
    Resolved at;
    if (const int error = Resolve(Fd(handle_), rel, at)) {
        return Code(error);
    }
    // The C library changes the entry itself or refuses a link there (EOPNOTSUPP): never the
    // file a link put there meanwhile leads to.
    if (::fchmodat(at.dir, at.name.c_str(), permissions & 07777, AT_SYMLINK_NOFOLLOW) == 0) {
        return {};
    }
    return errno == EOPNOTSUPP ? Code(ELOOP) : LastError();
}

std::error_code Folder::Remove(std::string_view rel) const {
    Resolved at;
    if (const int error = Resolve(Fd(handle_), rel, at)) {
        return Code(error);
    }
    if (::unlinkat(at.dir, at.name.c_str(), 0) == 0) {
        return {};
    }
    const int error = errno;
    if ((error == EISDIR || error == EPERM) && ::unlinkat(at.dir, at.name.c_str(), AT_REMOVEDIR) == 0) {
        return {};
    }
    return Code(error);
}

std::error_code Folder::Remove(std::string_view rel, Type only) const {
    Resolved at;
    if (const int error = Resolve(Fd(handle_), rel, at)) {
        return Code(error);
    }
    if (::unlinkat(at.dir, at.name.c_str(), only == Type::Folder ? AT_REMOVEDIR : 0) == 0) {
        return {};
    }
    // A folder's removal as a file fails with EPERM here, where others say EISDIR.
    struct stat st {};
    const int error = errno;
    return Code(error == EPERM && only != Type::Folder && ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISDIR(st.st_mode)
                    ? EISDIR
                    : error);
}

std::error_code Folder::RemoveAll(std::string_view rel, std::string* failed) const {
    std::string path(rel);
    Resolved at;
    int error = Resolve(Fd(handle_), rel, at);
    if (!error) {
        error = RemoveTree(at.dir, at.name, path);
    }
    if (failed != nullptr) {
        *failed = path;
    }
    return error && error != ENOENT ? Code(error) : std::error_code{};
}

std::error_code Folder::Rename(std::string_view from, std::string_view to, bool replace) const {
    return Rename(from, *this, to, replace);
}

std::error_code Folder::Rename(std::string_view from, const Folder& target_root, std::string_view to,
                               bool replace) const {
    Resolved source;
    Resolved target;
    int error = Resolve(Fd(handle_), from, source);
    if (!error) {
        error = Resolve(Fd(target_root.handle_), to, target);
    }
    if (error) {
        return Code(error);
    }
    const int rc = replace ? ::renameat(source.dir, source.name.c_str(), target.dir, target.name.c_str())
                           : ::renameat2(source.dir, source.name.c_str(), target.dir, target.name.c_str(),
                                         RENAME_NOREPLACE);
    return rc < 0 ? LastError() : std::error_code{};
}

std::error_code Folder::Sync(std::string_view rel) const {
    Resolved at;
    if (const int error = Resolve(Fd(handle_), rel, at)) {
        return Code(error);
    }
    const int fd = OpenNoWait(at.dir, at.name.c_str(), O_RDONLY | O_NOFOLLOW, 0);
    if (fd < 0) {
        return LastError();
    }
    const int rc = RetryEintr([&] { return ::fsync(fd); });
    const int error = errno;
    ::close(fd);
    return rc < 0 ? Code(error) : std::error_code{};
}

std::error_code Folder::List(std::string_view rel, std::vector<Entry>* out, const char** step) const {
    const char* failed = "open";
    Resolved at;
    int error = Resolve(Fd(handle_), rel, at);
    const int fd = error ? -1 : OpenFolderAt(at.dir, at.name.c_str());
    if (!error && fd < 0) {
        error = errno;
    }
    if (!error) {
        out->clear();
        error = ListFolder(fd, *out, failed);
        ::close(fd);
    }
    if (step != nullptr) {
        *step = failed;
    }
    return Code(error);
}

std::error_code Folder::TryLock() const {
    // A lock of the open folder: owned by this open of it, released when it is closed.
    return RetryEintr([&] { return ::flock(Fd(handle_), LOCK_EX | LOCK_NB); }) < 0 ? LastError()
                                                                                     : std::error_code{};
}

std::error_code CheckHandedLock(NativeHandle handle) {
    const int fd = Fd(handle);
    const int flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_PATH) != 0) {
        return Code(EBADF);
    }
    struct stat st {};
    if (::fstat(fd, &st) < 0) {
        return LastError();
    }
    if (!S_ISDIR(st.st_mode)) {
        return Code(ENOTDIR);
    }
    // Its open holds the lock when another open of the folder cannot take it and this one can (a
    // lock an open holds is taken again by it at once, and nothing changes).
    const int other = RetryEintr([&] { return ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (other < 0) {
        return LastError();
    }
    const bool held = RetryEintr([&] { return ::flock(other, LOCK_EX | LOCK_NB); }) < 0 && errno == EWOULDBLOCK;
    ::close(other); // a lock it took goes with it
    if (!held || RetryEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) < 0) {
        return Code(ENOLCK);
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return {};
}

std::error_code Folder::Close() {
    if (handle_ == kNoHandle) {
        return Code(EBADF);
    }
    const int fd = Fd(std::exchange(handle_, kNoHandle));
    return ::close(fd) < 0 && errno != EINTR ? LastError() : std::error_code{};
}

} // namespace UserFiles
