#include "trophy/store_files.h"

#include "common/printable.h"
#include "user_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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

}  // namespace

bool verify_parents(const std::string& path, bool create, std::string* why, bool from_root) {
    if (path.empty() || path.size() >= kPathLimit) return say(why, "the path is empty or longer than 2047 characters");
    if (!valid_utf8(path)) return say(why, "the path is not valid UTF-8");
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return true;
    // The folders are walked from the root of the path (or the working folder), none followed; a
    // path beneath the user folder that the run keeps, from that folder, wherever it is now.
    const std::string folder = path.substr(0, slash);
    UserFiles::Folder root;
    std::string parents;
    if (const std::error_code error = UserFiles::OpenWalkStart(folder, &root, &parents, !from_root))
        return say(why, folder + ": " + UserFiles::Reason(error));
    if (parents == ".") return true;
    std::string failed;
    const std::error_code error =
        create ? root.MakeFolders(parents, 0777, nullptr, &failed) : root.CheckFolders(parents, &failed);
    if (!error) return true;
    const std::string part = root.Display(failed);
    if (error.value() == ELOOP) {
        std::string target;
        (void)root.ReadLink(failed, &target);
        return say(why, part + " is a link to " + target +
                            "; the store is kept only in real folders: put the folder back in the link's place");
    }
    if (error.value() == ENOTDIR) return say(why, part + " is not a folder");
    UserFiles::Info info;
    if (create && root.Lstat(failed, &info) == std::errc::no_such_file_or_directory)
        return say(why, "cannot create " + part + ": " + UserFiles::Reason(error));
    return say(why, part + ": " + UserFiles::Reason(error));
}

bool make_store_folders(const std::string& user_dir, const std::string& rel, std::string* why) {
    UserFiles::Folder root;
    const std::error_code opened = UserFiles::Folder::Open(user_dir, &root);
    // A new user folder holds nothing in the way: verify_parents makes it with the rest.
    if (opened == std::errc::no_such_file_or_directory) return true;
    if (opened) return say(why, user_dir + ": " + UserFiles::Reason(opened));
    // The user folder and those above it are no link, as every folder of the store (looked at as
    // the run starts, when its path leads to the folder it keeps).
    if (!verify_parents(user_dir + "/.", false, why, true)) return false;
    std::string lines;
    const std::error_code error = UserFiles::MakeDataFolders(root, rel, true, &lines, UserFiles::Stray::RealFolders);
    if (error) return say(why, lines);
    UserFiles::EachLine(lines, [](std::string_view line) {
        std::fprintf(stderr, "Runtime: trophies: %s\n", printable(line).c_str());
    });
    return true;
}

namespace {

// The store's folder as a rooted folder, and the file's name in it.
bool open_folder(const std::string& path, UserFiles::Folder* folder, std::string* name, std::string* why) {
    if (const std::error_code error = UserFiles::Folder::OpenParentOf(path, folder, name))
        return say(why, "cannot open the folder of " + path + ": " + UserFiles::Reason(error));
    return true;
}

}  // namespace

int take_lock(const std::string& path, std::string* why) {
    UserFiles::Folder folder;
    std::string name, line;
    if (!open_folder(path, &folder, &name, why)) return -1;
    // A stray in the lock file's place holds nothing of the player's: it is moved aside.
    UserFiles::File file;
    const std::error_code error = UserFiles::OpenPlayerFile(folder, name, UserFiles::Access::ReadWriteCreate,
                                                            UserFiles::Stray::MoveAside, &file, &line);
    if (!line.empty()) std::fprintf(stderr, "Runtime: %s\n", printable(line).c_str());
    if (error) {
        say(why, "cannot open its lock file " + path + ": " + UserFiles::Reason(error));
        return -1;
    }
    if (const std::error_code locked = file.TryLock()) {
        if (UserFiles::HeldElsewhere(locked)) {
            say(why, "another runtime holds its lock file " + path);
            return -1;
        }
        // A drive that keeps no such locks: the store is used as on any other, after a line.
        const std::string line = UserFiles::UnlockedLine("the trophy store's lock file", printable(path), locked);
        if (UserFiles::FirstTime(line)) std::fprintf(stderr, "Runtime: %s\n", line.c_str());
    }
    return static_cast<int>(file.Release());
}

void release_lock(int fd) {
    UserFiles::File owned(fd < 0 ? UserFiles::kNoHandle : fd);
}

Read read_small(const std::string& path, size_t limit, std::string* text, std::string* why) {
    UserFiles::Folder folder;
    std::string name;
    if (!open_folder(path, &folder, &name, why)) return Read::failed;
    // The store is the player's history: whatever stands in its place is left where it is, and
    // nothing waits on it.
    UserFiles::File file;
    std::error_code error = folder.OpenFile(name, UserFiles::Access::Read, &file);
    if (error == std::errc::no_such_file_or_directory) return Read::missing;
    if (error == std::errc::too_many_symbolic_link_levels) {
        std::string target;
        (void)folder.ReadLink(name, &target);
        say(why, "it is a link to " + target + "; the store is kept only in a real file: put the file back in the "
                 "link's place");
        return Read::failed;
    }
    if (error) {
        say(why, "cannot open it: " + UserFiles::Reason(error));
        return Read::failed;
    }
    UserFiles::Info info;
    error = file.Stat(&info);
    if (!error && info.type == UserFiles::Type::Folder) error = std::make_error_code(std::errc::is_a_directory);
    if (!error && info.type != UserFiles::Type::Regular) {
        say(why, "it is " + UserFiles::Describe(UserFiles::EntryKind::Special, folder) + "; it is left as it is");
        return Read::failed;
    }
    if (error) {
        say(why, "cannot read it: " + UserFiles::Reason(error));
        return Read::failed;
    }
    error = file.ReadAll(text, limit - 1);
    if (error == std::errc::file_too_large) {
        say(why, "it has " + std::to_string(limit) + " bytes or more; a store is smaller");
        return Read::failed;
    }
    if (error) {
        say(why, "cannot read it: " + UserFiles::Reason(error));
        return Read::failed;
    }
    return Read::ok;
}

bool write_replace(const std::string& temp, const std::string& target, const void* data, size_t size,
                   std::string* why) {
    UserFiles::Folder folder;
    std::string name;
    if (!open_folder(target, &folder, &name, why)) return false;
    const std::string temp_name = temp.substr(temp.rfind('/') + 1);
    // The store's lock is held, so no other writer uses the temporary name: what is there was
    // left by a run that stopped mid-write, and loses that name only.
    if (UserFiles::Inspect(folder, temp_name) == UserFiles::EntryKind::Folder)
        return say(why, temp + " is a folder where the store's temporary file goes");
    if (!verify_parents(target, false, why)) return false;
    const std::error_code error = UserFiles::ReplaceDurably(
        folder, name, std::string_view(static_cast<const char*>(data), size), 0644, temp_name);
    if (error) return say(why, "cannot replace " + target + " by way of " + temp + ": " + UserFiles::Reason(error));
    return true;
}

}  // namespace trophy::files
