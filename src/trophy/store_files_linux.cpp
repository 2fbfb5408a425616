#include "trophy/store_files.h"

#include "compat/compat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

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

bool say(std::string* why, const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool verify_parents(const std::string& path, bool create, std::string* why) {
    if (path.empty() || path.size() >= kPathLimit) return say(why, "the path is empty or longer than 2047 characters");
    if (!valid_utf8(path)) return say(why, "the path is not valid UTF-8");
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        struct stat st {};
        if (lstat(part.c_str(), &st) != 0) {
            if (!create || errno != ENOENT) return say(why, part + ": " + std::strerror(errno));
            if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
                return say(why, "cannot create " + part + ": " + std::strerror(errno));
            if (lstat(part.c_str(), &st) != 0) return say(why, part + ": " + std::strerror(errno));
        }
        if (S_ISLNK(st.st_mode)) return say(why, part + " is a link; the store is kept only in real folders");
        if (!S_ISDIR(st.st_mode)) return say(why, part + " is not a folder");
    }
    return true;
}

int take_lock(const std::string& path, std::string* why) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        say(why, "cannot open its lock file " + path + ": " + std::strerror(errno));
        return -1;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        say(why, "another runtime holds its lock file " + path);
        close(fd);
        return -1;
    }
    return fd;
}

void release_lock(int fd) {
    if (fd >= 0) close(fd);
}

Read read_small(const std::string& path, size_t limit, std::string* text, std::string* why) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Read::missing;
        say(why, errno == ELOOP ? std::string("it is a link") : std::string("cannot open it: ") + std::strerror(errno));
        return Read::failed;
    }
    text->clear();
    char buffer[4096];
    bool failed = false;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = !say(why, std::string("cannot read it: ") + std::strerror(errno));
        if (n <= 0) break;
        text->append(buffer, static_cast<size_t>(n));
        if (text->size() >= limit) {
            failed = !say(why, "it has " + std::to_string(limit) + " bytes or more; a store is smaller");
            break;
        }
    }
    close(fd);
    return failed ? Read::failed : Read::ok;
}

bool write_replace(const std::string& temp, const std::string& target, const void* data, size_t size,
                   std::string* why) {
    // The store's lock is held, so no other writer uses the temporary name: what is there was
    // left by a run that stopped mid-write. Only the name goes; a file it is a second name of,
    // or a link's target, keeps its contents.
    struct stat old {};
    if (lstat(temp.c_str(), &old) == 0) {
        if (S_ISDIR(old.st_mode)) return say(why, temp + " is a folder where the store's temporary file goes");
        if (unlink(temp.c_str()) != 0) return say(why, "cannot remove the leftover " + temp + ": " + std::strerror(errno));
    }
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return say(why, "cannot create " + temp + ": " + std::strerror(errno));
    bool ok = compat_write_all(fd, data, size) == 0 && fsync(fd) == 0;
    if (!ok) say(why, "cannot write " + temp + ": " + std::strerror(errno));
    if (close(fd) != 0 && ok) ok = say(why, "cannot write " + temp + ": " + std::strerror(errno));
    ok = ok && verify_parents(target, false, why);
    if (ok && rename(temp.c_str(), target.c_str()) != 0)
        ok = say(why, "cannot move " + temp + " over " + target + ": " + std::strerror(errno));
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    const int dir = open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return say(why, "cannot commit the folder of " + target + ": " + std::strerror(errno));
    const bool synced = fsync(dir) == 0;
    if (!synced) say(why, "cannot commit the folder of " + target + ": " + std::strerror(errno));
    close(dir);
    return synced;
}

}  // namespace trophy::files
