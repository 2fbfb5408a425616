// Linux form of the files the player names by their paths: opened wherever they are, links
// followed, never waiting at the open.
#include "platform_linux.h"

#include "kept.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace UserFiles {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Where a path the player named is opened from: beneath the folder the run keeps (see
// KeepFolder) for a path that one of its names leads into, else from the working folder.
struct NamedAt {
    explicit NamedAt(const fs::path& path) {
        if (!OpenKept(path, &kept, &rest)) {
            rest = path.string();
        }
    }
    int Dir() const {
        return kept.IsOpen() ? Fd(kept.Native()) : AT_FDCWD;
    }
    const char* Name() const {
        return rest.c_str();
    }
    Folder kept;
    std::string rest;
};

} // namespace

std::error_code OpenNamed(const fs::path& path, Access access, File* out, std::uint32_t permissions) {
    const Mode mode = ModeOf(access);
    const NamedAt at(path);
    const int fd = OpenNoWait(at.Dir(), at.Name(), OpenFlags(mode), permissions);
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
    const NamedAt at(path);
    const int fd = OpenNoWait(at.Dir(), at.Name(), O_RDONLY, 0);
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
    // The nearest folder there is, reached as the player named it: its ".." and links are the
    // system's to resolve, in that order ("link/.." is the folder that holds what the link leads
    // to), so the path is never cleaned by its text. The rest is made beneath it.
    // The folder the run keeps as its own is there for it under its names, whatever stands at
    // them now (Folder::Open reaches it, and what is beneath it): what is missing beneath it is
    // made in it, and it is never made itself.
    fs::path base = path;
    std::vector<fs::path> missing;
    Folder root;
    while (base.has_relative_path() && Folder::Open(base, &root)) {
        if (!base.filename().empty()) {
            missing.push_back(base.filename());
        }
        base = base.parent_path();
    }
    if (base.empty()) {
        base = ".";
    }
    // A ".." in the missing part climbs out of a folder that is made first: the part before it
    // is made, and then the path is taken again from the start.
    fs::path rest;
    bool again = false;
    for (auto part = missing.rbegin(); part != missing.rend() && !again; ++part) {
        again = *part == "..";
        if (!again) {
            rest /= *part;
        }
    }
    std::error_code error = root.IsOpen() ? std::error_code() : Folder::Open(base, &root);
    std::string failed_rel;
    if (!error && !rest.empty()) {
        error = root.MakeFolders(rest.generic_string(), permissions, nullptr, &failed_rel);
    }
    if (error && failed != nullptr) {
        *failed = failed_rel.empty() ? base.string() : (base / failed_rel).string();
    }
    if (!error && again && rest.empty()) {
        error = Code(ENOENT);
        if (failed != nullptr) {
            *failed = path.string();
        }
    } else if (!error && again) {
        return MakeNamedFolders(path, permissions, failed);
    }
    return error;
}

} // namespace UserFiles
