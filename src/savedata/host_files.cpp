#include "savedata/host_files.h"

#include "file/file.h"
#include "user_files.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace savedata::host {
namespace {

// The folder that a save's path lies in, opened as a rooted folder, and the path beneath it: the
// user folder (a link given for it is followed, once), or else the root of the path or the
// working folder.
std::error_code rooted(const std::string& path, UserFiles::Folder* root, std::string* rel) {
    const char* user = runtime_file_user_dir();
    const std::string folder = user != nullptr ? user : "user";
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/') {
        rel->assign(path, folder.size() + 1);
        return UserFiles::Folder::Open(folder, root);
    }
    const bool absolute = !path.empty() && path[0] == '/';
    std::string beneath = path.substr(absolute ? 1 : 0);
    *rel = beneath.empty() ? std::string(".") : std::move(beneath);
    return UserFiles::Folder::Open(absolute ? "/" : ".", root);
}

}  // namespace

bool make_dirs(const std::string& path, std::string* why) {
    UserFiles::Folder root;
    std::string rel, failed;
    std::error_code error = rooted(path, &root, &rel);
    // No link is followed on the way: one in a folder's place is no folder of the save.
    if (!error) error = root.MakeFolders(rel, 0777, nullptr, &failed);
    if (error && why != nullptr) *why = UserFiles::Reason(error);
    return !error;
}

bool data_folders(const std::string& path, bool make, std::string* line) {
    line->clear();
    UserFiles::Folder root;
    std::string rel;
    std::error_code error = rooted(path, &root, &rel);
    if (error) *line = path + ": " + UserFiles::Reason(error);
    if (!error) error = UserFiles::MakeDataFolders(root, rel, make, line);
    return !error;
}

bool remove_file(const std::string& path) {
    UserFiles::Folder root;
    std::string rel;
    return !rooted(path, &root, &rel) && !root.Remove(rel, UserFiles::Type::Regular);
}

namespace {

// What stands at `rel` in the folder: a link is looked through only when it leads to something
// inside the folder other than the folder itself.
Kind kind_in(const UserFiles::Folder& folder, const std::string& rel) {
    switch (UserFiles::Inspect(folder, rel)) {
        case UserFiles::EntryKind::Missing: return Kind::Missing;
        case UserFiles::EntryKind::File: return Kind::File;
        case UserFiles::EntryKind::Folder: return Kind::Folder;
        case UserFiles::EntryKind::Special: return Kind::Other;
        case UserFiles::EntryKind::LinkOut: return Kind::LinkOutside;
        case UserFiles::EntryKind::LinkLoop:
        case UserFiles::EntryKind::DanglingLink: return Kind::DanglingLink;
        case UserFiles::EntryKind::LinkInside: break;
    }
    std::string target;
    UserFiles::Info info;
    if (UserFiles::LeadsTo(folder, rel, &target) || target == ".") return Kind::LinkOutside;
    if (folder.Lstat(target, &info)) return Kind::Missing;
    return info.type == UserFiles::Type::Folder    ? Kind::Folder
           : info.type == UserFiles::Type::Regular ? Kind::File
                                                   : Kind::Other;
}

}  // namespace

Kind kind_of(const std::string& path) {
    UserFiles::Folder root;
    std::string rel;
    return rooted(path, &root, &rel) ? Kind::Missing : kind_in(root, rel);
}

Kind entry_kind(const std::string& path, const std::string& root) {
    UserFiles::Folder folder;
    if (path.size() <= root.size() + 1 || path.compare(0, root.size() + 1, root + "/") != 0 ||
        UserFiles::Folder::Open(root, &folder))
        return kind_of(path);
    return kind_in(folder, path.substr(root.size() + 1));
}

bool move_aside(const std::string& path, std::string* moved_to, std::string* why) {
    UserFiles::Folder folder;
    std::string name, moved;
    std::error_code error = UserFiles::Folder::OpenParentOf(path, &folder, &name);
    if (!error) error = UserFiles::MoveAside(folder, name, &moved);
    if (error) {
        *why = error == std::errc::file_exists ? "every name beside it is taken" : UserFiles::Reason(error);
        return false;
    }
    *moved_to = folder.Display(moved);
    return true;
}

bool replace_file(const std::string& folder, const char* name, const void* data, size_t size) {
    UserFiles::Folder root;
    return !UserFiles::Folder::Open(folder, &root) &&
           !UserFiles::ReplaceDurably(root, name, std::string_view(static_cast<const char*>(data), size));
}

bool open_file(const std::string& path, bool create, UserFiles::File* out) {
    UserFiles::File file;
    if (UserFiles::OpenNamed(path, create ? UserFiles::Access::ReadWriteCreate : UserFiles::Access::ReadWrite,
                             &file, 0666) ||
        file.StatRegular())
        return false;
    *out = std::move(file);
    return true;
}

bool readable(const std::string& path, std::string* why) {
    UserFiles::File file;
    const std::error_code error = UserFiles::OpenNamed(path, UserFiles::Access::Read, &file);
    if (error) *why = UserFiles::Reason(error);
    return !error;
}

long read_file(const std::string& path, void* data, size_t size, long long* mtime) {
    UserFiles::File file;
    UserFiles::Info info;
    if (UserFiles::OpenNamed(path, UserFiles::Access::Read, &file) || file.StatRegular(&info)) return -1;
    if (mtime) *mtime = info.modified / 1000000000;
    size_t done = 0;
    while (done < size) {
        size_t got = 0;
        if (file.Read(static_cast<char*>(data) + done, size - done, &got) || got == 0) break;
        done += got;
    }
    return static_cast<long>(done);
}

bool list_dir(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    UserFiles::Folder root;
    std::string rel;
    std::vector<UserFiles::Entry> entries;
    if (rooted(path, &root, &rel) || root.List(rel, &entries)) return false;
    for (UserFiles::Entry& entry : entries) names.push_back(std::move(entry.name));
    return true;
}

}  // namespace savedata::host
