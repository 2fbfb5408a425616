// Linux form of the durable replace: a temporary file beside the target, written, flushed and
// renamed over it, and the folder flushed.
#include "platform_linux.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace UserFiles {

namespace fs = std::filesystem;
using namespace detail;

namespace {

std::string RandomSuffix() {
    unsigned char bytes[6] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; // a weaker name still works: the temporary file is created exclusively
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

} // namespace

std::error_code ReplaceDurably(const Folder& root, std::string_view rel, std::string_view data,
                               std::uint32_t permissions, std::string_view temp, const char** step) {
    return ReplaceDurably(
        root, rel, [&](const File& file) { return file.Write(data.data(), data.size()); },
        Replace{.permissions = permissions, .temp = temp, .step = step});
}

std::error_code ReplaceDurably(const Folder& root, std::string_view rel, const Content& content,
                               const Replace& how) {
    const char* unused_step = nullptr;
    const char*& step = how.step != nullptr ? *how.step : unused_step;
    step = "open";
    std::uint32_t permissions = how.permissions;
    const std::string_view temp_name = how.temp;
    std::vector<std::string_view> parts;
    if (const int error = CleanPath(rel, parts)) {
        return Code(error);
    }
    if (parts.empty()) {
        return Code(EISDIR);
    }
    Resolved at;
    if (const int error = ResolveParts(Fd(root.Native()), parts, at)) {
        return Code(error);
    }
    // A file there keeps its permissions, and its owner may read and write the new one.
    struct stat st {};
    if (how.exclusive && ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return Code(EEXIST); // looked at first, so that nothing is written for nothing
    }
    if (how.keep_permissions && ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
        permissions = (st.st_mode & 07777) | 0600;
    }
    std::string temp;
    int fd = -1;
    const bool named = !temp_name.empty();
    if (named && (temp_name.find('/') != std::string_view::npos || temp_name == "." || temp_name == "..")) {
        return Code(EINVAL);
    }
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = named ? std::string(temp_name) : "." + at.name + "." + RandomSuffix() + ".tmp";
        if (named && ::unlinkat(at.dir, temp.c_str(), 0) < 0 && errno != ENOENT) {
            return LastError(); // EISDIR for a folder
        }
        fd = RetryEintr([&] {
            return ::openat(at.dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
        });
        if (fd < 0 && errno != EEXIST) {
            return LastError();
        }
    }
    if (fd < 0) {
        return LastError();
    }
    File file(fd);
    std::error_code error;
    step = "write";
    if (::fchmod(fd, permissions) < 0 && !KeepsNoModes(errno)) { // past the process's file mode mask
        error = LastError();
    }
    if (!error) {
        error = content(file);
    }
    if (!error) {
        step = "sync";
        error = file.Sync();
    }
    if (const std::error_code closed = file.Close(); !error) {
        step = "close";
        error = closed;
    }
    if (!error) {
        step = "rename";
    }
    if (!error && (how.exclusive ? ::renameat2(at.dir, temp.c_str(), at.dir, at.name.c_str(), RENAME_NOREPLACE)
                                 : ::renameat(at.dir, temp.c_str(), at.dir, at.name.c_str())) < 0) {
        error = LastError();
    }
    if (error) {
        ::unlinkat(at.dir, temp.c_str(), 0);
        return error;
    }
    // The rename reaches the disk with the folder. The replace has taken effect already: a folder
    // that cannot be flushed (a file system that does not flush folders) does not undo it, and
    // it is not reported as a write that failed.
    (void)RetryEintr([&] { return ::fsync(at.dir); });
    return {};
}

bool IsTemporaryOf(std::string_view entry, std::string_view name) {
    constexpr std::size_t kRandom = 12;
    const std::size_t prefix = name.size() + 2;
    if (entry.size() != prefix + kRandom + 4 || entry[0] != '.' || entry.substr(1, name.size()) != name ||
        entry[prefix - 1] != '.' || !entry.ends_with(".tmp")) {
        return false;
    }
    return entry.substr(prefix, kRandom).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::error_code ReplaceDurably(const fs::path& target, std::string_view data, std::uint32_t permissions,
                               const char** step) {
    Folder root;
    std::string name;
    if (step != nullptr) {
        *step = "open";
    }
    if (const std::error_code error = Folder::OpenParentOf(target, &root, &name)) {
        return error;
    }
    return ReplaceDurably(root, name, data, permissions, {}, step);
}
} // namespace UserFiles
