/*
 * Turns save paths into an opened root folder plus a path relative to it and lets UserFiles do the
 * work on that pair. Where a path must be split, rooted() does it first; open_file and read_file
 * hand the whole path to OpenNamed, while replace_file and list_dir open the folder they are
 * given. UserFiles calls report through std::error_code, which is true when an error is set, so
 * conditions built from them take the failure branch. Nothing is kept between calls.
 */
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
    // The slash test keeps the match to whole folder names: with the folder "user", "user/a/b"
    // gives the relative path "a/b", while "username/a" and plain "user" go to OpenWalkStart
    // instead.
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/') {
        rel->assign(path, folder.size() + 1);
        return UserFiles::Folder::Open(folder, root);
    }
    return UserFiles::OpenWalkStart(path, root, rel);
}

}  // namespace

std::error_code open_place(const std::string& path, bool folder, bool make, UserFiles::Place* out, std::string* line) {
    line->clear();
    UserFiles::Folder root;
    std::string rel;
    if (const std::error_code error = rooted(path, &root, &rel)) return error;
    return UserFiles::OpenPlace(root, rel, folder, UserFiles::Stray::RefuseLinks, make, out, line);
}

bool data_folders(const std::string& path, bool make, std::string* line) {
    line->clear();
    UserFiles::Folder root;
    std::string rel;
    std::error_code error = rooted(path, &root, &rel);
    // MakeDataFolders is not reached when the root cannot be opened, so the reason has to be put
    // in `line` here.
    if (error) *line = path + ": " + UserFiles::Reason(error);
    if (!error) error = UserFiles::MakeDataFolders(root, rel, make, line);
    return !error;
}

namespace {

// What stands at `rel` in the folder: a link that leads to a folder, wherever it is, is that
// folder (the player's own link, which the saves follow); any other link is looked through only
// when it leads to something inside the folder other than the folder itself.
Kind kind_in(const UserFiles::Folder& folder, const std::string& rel) {
    const UserFiles::EntryKind kind = UserFiles::Inspect(folder, rel);
    UserFiles::Folder through;
    // Tried before the switch, because a link out of the folder would otherwise be reported as
    // LinkOutside even when it leads to a folder.
    if ((kind == UserFiles::EntryKind::LinkOut || kind == UserFiles::EntryKind::LinkInside) &&
        !folder.OpenFolder(rel, &through, UserFiles::Links::AtEnd))
        return Kind::Folder;
    switch (kind) {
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
    // LeadsTo gives the target relative to the folder, so "." is the folder itself; that and a
    // target that cannot be worked out both count as outside.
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
    // With the root "user", "user/" is too short and "other/a" does not match, so both fall back
    // to kind_of, as does a root that cannot be opened; "user/a" is looked up as "a".
    if (path.size() <= root.size() + 1 || path.compare(0, root.size() + 1, root + "/") != 0 ||
        UserFiles::Folder::Open(root, &folder))
        return kind_of(path);
    return kind_in(folder, path.substr(root.size() + 1));
}

bool replace_file(const std::string& folder, const char* name, const void* data, size_t size, std::string* why) {
    UserFiles::Folder root;
    std::error_code error = UserFiles::Folder::Open(folder, &root);
    // The view carries an explicit size, so zero bytes in the data do not end it early.
    if (!error) error = UserFiles::ReplaceDurably(root, name, std::string_view(static_cast<const char*>(data), size));
    if (error) *why = UserFiles::Reason(error);
    return !error;
}

std::error_code open_file(const std::string& path, bool create, UserFiles::File* out) {
    UserFiles::File file;
    std::error_code error = UserFiles::OpenNamed(
        path, create ? UserFiles::Access::ReadWriteCreate : UserFiles::Access::ReadWrite, &file, 0666);
    // Checks the file that was opened, not the path again; `out` is assigned only once this
    // passes, so a failure leaves the caller's file as it was.
    if (!error) error = file.StatRegular();
    if (!error) *out = std::move(file);
    return error;
}

long read_file(const std::string& path, void* data, size_t size, long long* mtime) {
    UserFiles::File file;
    UserFiles::Info info;
    if (UserFiles::OpenNamed(path, UserFiles::Access::Read, &file) || file.StatRegular(&info)) return -1;
    // Scaled down to whole seconds, dropping the fraction; `mtime` is left alone when the open or
    // the check fails.
    if (mtime) *mtime = info.modified / 1000000000;
    size_t done = 0;
    while (done < size) {
        size_t got = 0;
        // A read may give less than asked, hence the loop. An error here ends it like the end of
        // the file does, so the caller gets the bytes read so far, not -1.
        if (file.Read(static_cast<char*>(data) + done, size - done, &got) || got == 0) break;
        done += got;
    }
    return static_cast<long>(done);
}

bool list_dir(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    UserFiles::Folder folder;
    std::vector<UserFiles::Entry> entries;
    if (UserFiles::Folder::Open(path, &folder) || folder.List(".", &entries)) return false;
    for (UserFiles::Entry& entry : entries) names.push_back(std::move(entry.name));
    return true;
}

}  // namespace savedata::host
