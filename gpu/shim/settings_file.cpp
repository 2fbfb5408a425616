#include "shim/settings_file.h"

#include <filesystem>

#include "user_files.h"

namespace Shim {

namespace {

// The settings file's folder, in which the file and the links it passes are kept.
bool OpenFolderOf(const std::string& path, UserFiles::Folder* folder, std::string* name) {
    return !UserFiles::Folder::OpenParentOf(path, folder, name);
}

} // namespace

ReadResult ReadSettingsFile(const std::string& path, std::string& contents, unsigned long long* size,
                            std::string* why) {
    contents.clear();
    UserFiles::Folder folder;
    std::string name;
    if (!OpenFolderOf(path, &folder, &name)) {
        return ReadResult::Missing;
    }
    // A link is followed while it stays in the file's folder. Anything else in the file's place
    // (a folder, a named pipe that would hold the start, a link out) is no settings file.
    const UserFiles::EntryKind kind = UserFiles::Inspect(folder, name);
    switch (kind) {
    case UserFiles::EntryKind::Missing:
    case UserFiles::EntryKind::DanglingLink:
        return ReadResult::Missing;
    case UserFiles::EntryKind::File:
    case UserFiles::EntryKind::LinkInside:
        break;
    default:
        if (why != nullptr) {
            *why = UserFiles::Describe(kind, folder);
        }
        return ReadResult::NotAFile;
    }
    const std::error_code error = UserFiles::ReadFile(folder, name, kMaxSettingsBytes, &contents);
    if (error == std::errc::file_too_large) {
        UserFiles::File file;
        UserFiles::Info info;
        if (size != nullptr &&
            !folder.OpenFile(name, UserFiles::Access::Read, &file, 0, UserFiles::Links::Inside) &&
            !file.Stat(&info)) {
            *size = static_cast<unsigned long long>(info.size);
        }
        return ReadResult::TooLarge;
    }
    if (error == std::errc::is_a_directory || error == std::errc::invalid_argument) {
        return ReadResult::NotAFile;
    }
    if (error) {
        if (why != nullptr) {
            *why = UserFiles::Reason(error);
        }
        return error == std::errc::no_such_file_or_directory ? ReadResult::Missing : ReadResult::Failed;
    }
    return ReadResult::Read;
}

bool ReplaceSettingsFile(const std::string& path, std::string_view contents) {
    UserFiles::Folder folder;
    std::string name;
    if (!OpenFolderOf(path, &folder, &name)) {
        return false;
    }
    // The target of a link in the folder is replaced, and the link stays.
    std::string target;
    if (UserFiles::LeadsTo(folder, name, &target)) {
        return false;
    }
    const UserFiles::EntryKind kind = UserFiles::Inspect(folder, target);
    if (kind != UserFiles::EntryKind::File && kind != UserFiles::EntryKind::Missing) {
        return false;
    }
    return !UserFiles::ReplaceDurably(folder, target, contents);
}

} // namespace Shim
