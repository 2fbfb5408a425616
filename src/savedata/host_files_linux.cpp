/*
 * Carries out file steps of the save tree with direct POSIX calls and the hostfs helpers, on plain
 * paths and without state between calls. Looking at an entry starts with lstat and resolves links
 * only when there is one. Replacing a file goes through a temporary file beside the target, and
 * the order of write, sync, rename and folder sync is what makes it durable.
 */
#include "savedata/host_files.h"

#include "compat/compat.h"
#include "file/host_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace savedata::host {
namespace {

// A rename changes the folder's entries, not the file's data, so the folder needs an fsync of its
// own.
bool sync_folder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool make_dirs(const std::string& path, std::string* why) {
    const int error = hostfs::make_dirs(path.c_str());
    if (error != 0 && why != nullptr) *why = std::strerror(error);
    return error == 0;
}

bool remove_file(const std::string& path) { return hostfs::remove_file(path.c_str()) == 0; }

bool is_dir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Kind kind_of(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return Kind::Missing;
    if (S_ISDIR(st.st_mode)) return Kind::Folder;
    return S_ISREG(st.st_mode) ? Kind::File : Kind::Other;
}

Kind entry_kind(const std::string& path, const std::string& root) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return Kind::Missing;
    if (!S_ISLNK(st.st_mode)) return kind_of(path);
    std::string target, real_root;
    if (hostfs::real_path(path.c_str(), &target) != 0) return Kind::DanglingLink;
    // Both paths are resolved before they are compared, so links within `root` itself do not make
    // an inside target look outside.
    if (hostfs::real_path(root.c_str(), &real_root) != 0 || !hostfs::path_inside(target, real_root) ||
        target == real_root)
        return Kind::LinkOutside;
    return kind_of(target);
}

bool move_aside(const std::string& path, std::string* moved_to, std::string* why) {
    const size_t slash = path.rfind('/');
    const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    // "saves/A" becomes "saves/.A.moved-aside", and from the second attempt
    // "saves/.A.moved-aside-2" and so on; staying in the same folder keeps the rename on one file
    // system.
    std::string base = path;
    base.insert(name_at, 1, '.');
    base += ".moved-aside";
    for (int attempt = 1; attempt <= 100; ++attempt) {
        std::string target = base;
        if (attempt > 1) {
            target += '-';
            target += std::to_string(attempt);
        }
        // RENAME_NOREPLACE makes the check for a free name and the move one step, so an existing
        // entry is never overwritten.
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            *moved_to = target;
            return true;
        }
        // Only a taken name is worth another try; other errors would not change with the name.
        if (errno != EEXIST) break;
    }
    *why = errno == EEXIST ? "every name beside it is taken" : std::strerror(errno);
    return false;
}

bool replace_file(const std::string& folder, const char* name, const void* data, size_t size) {
    std::string temp = folder + "/." + name + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // mkostemp creates the file for its owner alone, so the mode is widened first. The data must
    // reach the disk before the rename, or a crash could leave the new name on incomplete
    // contents.
    bool ok = fchmod(fd, 0644) == 0 && compat_write_all(fd, data, size) == 0 && fsync(fd) == 0;
    // close comes first in the condition so that the descriptor is released even after a failed
    // write.
    ok = close(fd) == 0 && ok;
    const std::string target = folder + "/" + name;
    if (ok) ok = rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    return sync_folder(folder);
}

long read_file(const std::string& path, void* data, size_t size, long long* mtime) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (mtime && fstat(fd, &st) == 0) *mtime = static_cast<long long>(st.st_mtime);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, static_cast<char*>(data) + done, size - done);
        // A signal that interrupts the read before any data arrives is not the end of the file, so
        // the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return static_cast<long>(done);
}

bool list_dir(const std::string& path, std::vector<std::string>& names) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return false;
    while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
    closedir(dir);
    // readdir promises no order, so sorting gives callers a stable one.
    std::sort(names.begin(), names.end());
    return true;
}

}  // namespace savedata::host
