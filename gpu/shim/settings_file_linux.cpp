/*
 * Reads and replaces the settings file with plain POSIX calls. Reading checks type and size on the
 * open descriptor, then collects blocks under the size limit. Replacing follows links to the real
 * file, writes a temporary file beside it, syncs that and renames it over the old one, so the path
 * holds either the old contents or the new, not a mixture.
 */
#include "shim/settings_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Shim {

namespace {

// write may take fewer bytes than offered, so the loop goes on with the rest; an interrupted call
// is repeated.
bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // "/a" gives "/", "/etc/a" gives "/etc", and a bare name gives the current folder.
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path finally names: symbolic links are followed so that replacing the settings
// keeps the player's link in place.
std::string ResolveTarget(const std::string& path) {
    std::string current = path;
    // The limit ends a cycle of links. A path that does not exist ends the walk too, so the target
    // of a dangling link is returned and can be created.
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return current;
        }
        std::vector<char> buffer(PATH_MAX);
        const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size() - 1);
        if (n < 0) {
            return current;
        }
        // readlink adds no terminating zero, so the length comes from its result.
        std::string target{buffer.data(), static_cast<std::size_t>(n)};
        // A relative target counts from the link's own folder: /cfg/s pointing to real/s becomes
        // /cfg/real/s.
        current = target.starts_with('/') ? target : DirectoryOf(current) + "/" + target;
    }
    return current;
}

} // namespace

ReadResult ReadSettingsFile(const std::string& path, std::string& contents, unsigned long long* size) {
    contents.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    }
    struct stat st {};
    // Asked of the descriptor and not the path, so the answer concerns the very file that is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadResult::NotAFile;
    }
    if (static_cast<unsigned long long>(st.st_size) > kMaxSettingsBytes) {
        if (size != nullptr) {
            *size = static_cast<unsigned long long>(st.st_size);
        }
        ::close(fd);
        return ReadResult::TooLarge;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return ReadResult::Failed;
        }
        contents.append(buffer, static_cast<std::size_t>(n));
        if (contents.size() > kMaxSettingsBytes) {
            // Grown since the look at its size.
            ::close(fd);
            contents.clear();
            return ReadResult::TooLarge;
        }
    }
    ::close(fd);
    return ReadResult::Read;
}

bool ReplaceSettingsFile(const std::string& path, std::string_view contents) {
    const std::string target = ResolveTarget(path);
    mode_t mode = 0644;
    if (struct stat st {}; ::stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            return false;
        }
        // An existing file keeps its permission bits; 0644 is for a new one.
        mode = st.st_mode & 07777;
    }

    // In the target's folder, because rename replaces atomically only within one file system.
    std::string temp = target + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, mode) == 0;
    ok = ok && WriteAll(fd, contents);
    // Must precede the rename, or a crash could leave the new name on unwritten data.
    ok = ok && ::fsync(fd) == 0;
    // close stands on the left so that it runs even after an earlier step failed.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable.
    const int dir = ::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace Shim
