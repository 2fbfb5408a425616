// Linux form of the files the player names by their paths: opened wherever they are, links
// followed, never waiting at the open.
#include "platform_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace UserFiles {

namespace fs = std::filesystem;
using namespace detail;

std::error_code OpenNamed(const fs::path& path, Access access, File* out, std::uint32_t permissions) {
    const Mode mode = ModeOf(access);
    const int fd = OpenNoWait(AT_FDCWD, path.c_str(), OpenFlags(mode), permissions);
    if (fd < 0) {
        return LastError();
    }
    MakeBlocking(fd);
    File file(fd);
    struct stat st {};
    if (access == Access::Truncate && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (const std::error_code error = file.SetSize(0)) {
            return error;
        }
    }
    *out = std::move(file);
    return {};
}

std::error_code OpenNamedRegular(const fs::path& path, File* out) {
    const int fd = OpenNoWait(AT_FDCWD, path.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        return LastError();
    }
    File file(fd);
    if (const std::error_code error = file.StatRegular()) {
        return error;
    }
    MakeBlocking(fd);
    *out = std::move(file);
    return {};
}

std::error_code ReadNamed(const fs::path& path, std::size_t limit, std::string* out) {
    File file;
    if (const std::error_code error = OpenNamedRegular(path, &file)) {
        return error;
    }
    return file.ReadAll(out, limit);
}

std::string NamedProblem(const fs::path& path, std::error_code error) {
    struct stat st {};
    const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    switch (error.value()) {
    case ENOENT:
        return link ? "a link that leads nowhere" : std::string(kNoSuchFile);
    case ELOOP:
        return link ? "a link that leads round in a loop" : Reason(error);
    case EISDIR:
        return "it is a folder, not a file";
    case EINVAL:
    case ENXIO: // a socket
        return "it is a named pipe, socket or device, not a file";
    default:
        return Reason(error);
    }
}

std::error_code MakeNamedFolders(const fs::path& path, std::uint32_t permissions, std::string* failed) {
    if (path.empty()) {
        return Code(ENOENT);
    }
    // The nearest folder there is, reached as the player named it; the rest is made beneath it.
    fs::path base = path.lexically_normal();
    std::error_code ignored;
    while (base.has_relative_path() && !fs::is_directory(base, ignored)) {
        base = base.parent_path();
    }
    if (base.empty()) {
        base = ".";
    }
    const fs::path rest = path.lexically_normal().lexically_relative(base);
    Folder root;
    std::error_code error = Folder::Open(base, &root);
    std::string failed_rel;
    if (!error && !rest.empty() && rest != ".") {
        error = root.MakeFolders(rest.generic_string(), permissions, nullptr, &failed_rel);
    }
    if (error && failed != nullptr) {
        *failed = failed_rel.empty() ? base.string() : (base / failed_rel).string();
    }
    return error;
}

} // namespace UserFiles
