// The handling of what stands where a file or folder of the player belongs: moved aside with a
// line, refused with a line, or followed where it is a link the player put there. Written over
// the rooted folder's calls and the path text only, the same on every platform.
#include <mutex>
#include <set>

#include "path_text.h"
#include "user_files.h"

namespace UserFiles {

using detail::CleanPath;
using detail::JoinParts;

namespace {

// The layer's own errors, in the portable numbering.
std::error_code Code(std::errc error) {
    return std::make_error_code(error);
}
std::error_code Code(int error) {
    return Code(static_cast<std::errc>(error));
}

} // namespace

EntryKind Inspect(const Folder& root, std::string_view rel) {
    Info info;
    if (root.Lstat(rel, &info)) {
        return EntryKind::Missing;
    }
    switch (info.type) {
    case Type::Regular:
        return EntryKind::File;
    case Type::Folder:
        return EntryKind::Folder;
    case Type::Special:
        return EntryKind::Special;
    case Type::Link:
        break;
    }
    std::string real;
    if (const std::error_code error = LeadsTo(root, rel, &real)) {
        return error == std::errc::cross_device_link              ? EntryKind::LinkOut
               : error == std::errc::too_many_symbolic_link_levels ? EntryKind::LinkLoop
                                                                   : EntryKind::DanglingLink;
    }
    // A link whose target is missing resolves to the target's path; it leads nowhere.
    return root.Lstat(real, &info) ? EntryKind::DanglingLink : EntryKind::LinkInside;
}

std::string Describe(EntryKind kind, const Folder& root) {
    switch (kind) {
    case EntryKind::Missing:
        return "missing";
    case EntryKind::File:
        return "a file";
    case EntryKind::Folder:
        return "a folder";
    case EntryKind::Special:
        return "a named pipe, socket or device";
    case EntryKind::LinkInside:
        return "a link";
    case EntryKind::LinkOut:
        return "a link that leads out of " + root.Path().string();
    case EntryKind::LinkLoop:
        return "a link that leads round in a loop";
    case EntryKind::DanglingLink:
        return "a link that leads nowhere";
    }
    return "something else";
}

bool FirstTime(std::string_view line) {
    static std::mutex lock;
    static std::set<std::string, std::less<>> said;
    std::lock_guard held(lock);
    if (said.contains(line)) {
        return false;
    }
    said.emplace(line);
    return true;
}

std::error_code MoveAside(const Folder& root, std::string_view rel, std::string* moved_to) {
    std::vector<std::string_view> parts;
    if (const int error = CleanPath(rel, parts)) {
        return Code(error);
    }
    if (parts.empty()) {
        return Code(std::errc::invalid_argument);
    }
    const std::string folder = JoinParts(parts, parts.size() - 1);
    const std::string base = (folder.empty() ? "" : folder + "/") + "." + std::string(parts.back()) + ".moved-aside";
    const std::string from = JoinParts(parts, parts.size());
    std::error_code error;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        error = root.Rename(from, target, false);
        if (!error) {
            *moved_to = target;
            return {};
        }
        if (error != std::errc::file_exists) {
            return error;
        }
    }
    return error;
}

namespace {

// Adds one line to the lines of a call.
void Say(std::string* line, const std::string& text) {
    if (line != nullptr) {
        if (!line->empty()) {
            *line += '\n';
        }
        *line += text;
    }
}

// Moves the entry `name` of `at` aside, saying what it was; `what` describes it.
std::error_code MoveAsideSaying(const Folder& at, const std::string& name, const std::string& what,
                                std::string* line) {
    std::string moved_to;
    const std::error_code error = MoveAside(at, name, &moved_to);
    Say(line, error ? at.Display(name) + " is " + what + " and cannot be moved aside (" + Reason(error) + ")"
                    : at.Display(name) + " was " + what + "; moved it to " + at.Display(moved_to));
    return error;
}

std::string LinkText(const Folder& at, const std::string& name) {
    std::string target;
    return at.ReadLink(name, &target) ? std::string("(unreadable)") : target;
}

// Refuses the link `name` of `at`, saying where it leads and what to do.
std::error_code RefuseLink(const Folder& at, const std::string& name, const std::string& why, std::string* line) {
    Say(line, at.Display(name) + " is a link to " + LinkText(at, name) + why);
    return Code(kRefused);
}

// What the link `name` of `at` leads to, when that is no folder (opened without waiting to see).
std::string WhatIsAtTheEnd(const Folder& at, const std::string& name) {
    File file;
    Info info;
    if (at.OpenFile(name, Access::Read, &file, 0, Links::AtEnd) || file.Stat(&info)) {
        return "something that is not a folder";
    }
    return info.type == Type::Regular ? "a file, not a folder" : "a named pipe, socket or device, not a folder";
}

// Reaches the folder `name` of `at` for a place of the player's: a real folder is opened, a
// link is followed when it leads to a folder and refused otherwise, a missing folder is made
// (with `make`), and anything else is moved aside (or left, for Stray::Refuse) first.
std::error_code EnterFolder(const Folder& at, const std::string& name, Stray stray, bool make, Folder* next,
                            std::string* line) {
    Info info;
    std::error_code error = at.Lstat(name, &info);
    if (!error && info.type == Type::Folder) {
        return at.OpenFolder(name, next);
    }
    if (!error && info.type == Type::Link) {
        if (stray == Stray::RealFolders) {
            return RefuseLink(at, name, "; the store is kept only in real folders: put the folder back in the link's place",
                              line);
        }
        error = at.OpenFolder(name, next, Links::AtEnd);
        if (!error) {
            return {};
        }
        // What to do depends on what is at its end: a drive to connect, or a link to point at a
        // folder (one that is round in a loop, or at something that is there and is no folder).
        constexpr const char* kNothingMade = "; nothing was made in its place: ";
        constexpr const char* kPutBack = "put the folder back in the link's place";
        std::string why;
        if (error == std::errc::no_such_file_or_directory) {
            why = ", which leads nowhere" + std::string(kNothingMade) + "connect what it leads to, or " + kPutBack;
        } else if (error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory) {
            why = error == std::errc::not_a_directory ? ", which leads to " + WhatIsAtTheEnd(at, name)
                                                      : std::string(", which leads round in a loop");
            why += std::string(kNothingMade) + "point the link at a folder, or " + kPutBack;
        } else {
            why = ", which cannot be followed (" + Reason(error) + ")" + kNothingMade + kPutBack;
        }
        return RefuseLink(at, name, why, line);
    }
    if (!error) {
        const std::string what = Describe(Inspect(at, name), at) + ", not a folder";
        if (stray == Stray::Refuse) {
            Say(line, at.Display(name) + " is " + what + "; it is left as it is");
            return Code(kRefused);
        }
        if (const std::error_code moved = MoveAsideSaying(at, name, what, line)) {
            return moved;
        }
        error = Code(std::errc::no_such_file_or_directory);
    }
    if (error != std::errc::no_such_file_or_directory || !make) {
        return error;
    }
    error = at.MakeFolder(name, 0777);
    if (error && error != std::errc::file_exists) {
        return error;
    }
    // Made here or meanwhile: a link put there since fails.
    return at.OpenFolder(name, next);
}

// Handles what stands at the file `name` of `at` as `stray` says; no error when the place is
// free or holds a regular file.
std::error_code ClearFile(const Folder& at, const std::string& name, Stray stray, std::string* line) {
    Info info;
    const std::error_code error = at.Lstat(name, &info);
    if (error == std::errc::no_such_file_or_directory) {
        return {};
    }
    if (error || info.type == Type::Regular) {
        return error;
    }
    const EntryKind kind = Inspect(at, name);
    const bool link = info.type == Type::Link;
    const std::string what = Describe(kind, at) + (link ? "" : ", not a file");
    if (stray == Stray::Refuse) {
        Say(line, at.Display(name) + " is " + what + "; it is left as it is");
        return Code(kRefused);
    }
    if (link && stray != Stray::MoveAside) {
        return RefuseLink(at, name,
                          "; the player's data is never written through a link: put the file back in the link's place",
                          line);
    }
    return MoveAsideSaying(at, name, what, line);
}

} // namespace

std::error_code OpenPlace(const Folder& root, std::string_view rel, bool folder, Stray stray, bool make, Place* out,
                          std::string* line) {
    if (line != nullptr) {
        line->clear();
    }
    std::vector<std::string_view> parts;
    if (const int error = CleanPath(rel, parts)) {
        return Code(error);
    }
    Folder at;
    if (const std::error_code error = root.OpenFolder(".", &at)) {
        return error;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string name(parts[i]);
        if (i + 1 == parts.size() && !folder) {
            if (const std::error_code error = ClearFile(at, name, stray, line)) {
                return error;
            }
            out->folder = std::move(at);
            out->name = name;
            return {};
        }
        Folder next;
        if (const std::error_code error = EnterFolder(at, name, stray, make, &next, line)) {
            return error;
        }
        at = std::move(next);
    }
    out->folder = std::move(at);
    out->name.assign(1, '.');
    return {};
}

std::error_code ClearPlace(const Folder& root, std::string_view rel, bool folder, Stray stray, std::string* line) {
    Place place;
    return OpenPlace(root, rel, folder, stray, true, &place, line);
}

std::error_code MakeDataFolders(const Folder& root, std::string_view rel, bool make, std::string* line, Stray stray) {
    Place place;
    const std::error_code error = OpenPlace(root, rel, true, stray, make, &place, line);
    if (!make && error == std::errc::no_such_file_or_directory) {
        return {};
    }
    if (error && line != nullptr && line->empty()) {
        *line = root.Display(rel) + " cannot be made (" + Reason(error) + ")";
    }
    return error;
}

std::error_code OpenPlayerFile(const Folder& root, std::string_view rel, Access access, Stray stray, File* out,
                               std::string* line, std::uint32_t permissions) {
    // Nothing is made for a file that is only read or changed: a stray in its place is what a
    // missing file would be, once it is out of the way.
    const bool make = access != Access::Read && access != Access::ReadWrite;
    Place place;
    if (const std::error_code error = OpenPlace(root, rel, false, stray, make, &place, line)) {
        return error;
    }
    File file;
    if (const std::error_code error = place.folder.OpenFile(place.name, access, &file, permissions)) {
        return error;
    }
    // What was put in its place since it was looked at is refused too.
    if (const std::error_code error = file.StatRegular()) {
        return error;
    }
    if (access == Access::Truncate) {
        if (const std::error_code error = file.SetSize(0)) {
            return error;
        }
    }
    *out = std::move(file);
    return {};
}

bool HeldElsewhere(std::error_code error) {
    return error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block ||
           error == std::errc::permission_denied;
}

std::string UnlockedLine(std::string_view what, std::string_view path, std::error_code error) {
    const bool keeps_none = error == std::errc::no_lock_available || error == std::errc::operation_not_supported ||
                            error == std::errc::function_not_supported;
    return std::string(what) + " " + std::string(path) + " cannot be locked (" + Reason(error) +
           (keeps_none ? "): its drive keeps no such locks, and" : "), and") +
           " nothing keeps another run off it; this run goes on";
}

namespace {

// The lock file `rel`, a regular file that is there, opened to read and write without a line; the
// open's error, ENOENT for what is no regular file.
std::error_code OpenExistingLock(const Folder& root, std::string_view rel, File* out) {
    File file;
    if (const std::error_code error = root.OpenFile(rel, Access::ReadWrite, &file)) {
        return error == std::errc::too_many_symbolic_link_levels ? Code(ENOENT) : error;
    }
    if (file.StatRegular()) {
        return Code(ENOENT);
    }
    *out = std::move(file);
    return {};
}

// Lets everyone read the lock file, as another user's run must to ask about its lock: a file made
// under a umask that keeps others out (077) would leave them unable to tell.
void LetEveryoneAsk(const File& file) {
    Info info;
    constexpr std::uint32_t kReadable = 0444;
    if (!file.Stat(&info) && (info.permissions & kReadable) != kReadable) {
        (void)file.SetPermissions(info.permissions | kReadable);
    }
}

} // namespace

std::error_code OpenLockFile(const Folder& root, std::string_view rel, File* out, std::string* line, bool make) {
    std::error_code error = make ? OpenPlayerFile(root, rel, Access::ReadWriteCreate, Stray::MoveAside, out, line)
                                 : OpenExistingLock(root, rel, out);
    if (!error) {
        LetEveryoneAsk(*out);
        return {};
    }
    if (error != std::errc::permission_denied && error != std::errc::operation_not_permitted) {
        return error;
    }
    // There, but not to be opened by this user. Its lock is asked after where it can be read;
    // where it cannot, whether it is held cannot be told, and it stays.
    File reader;
    const std::error_code readable = root.OpenFile(rel, Access::Read, &reader);
    if (readable == std::errc::no_such_file_or_directory) {
        return error; // none there: the folder takes no new file
    }
    if (readable == std::errc::permission_denied || readable == std::errc::operation_not_permitted) {
        return Code(kLockUnknown);
    }
    bool held = false;
    if (!readable && !reader.StatRegular() && !reader.LockedElsewhere(&held) && held) {
        return Code(std::errc::resource_unavailable_try_again);
    }
    (void)reader.Close();
    Place place;
    std::string lines;
    if (!make || OpenPlace(root, rel, false, Stray::MoveAside, false, &place, &lines)) {
        return error;
    }
    const std::string what = "a file this user cannot open (" + Reason(error) + ")";
    const std::error_code moved = MoveAsideSaying(place.folder, place.name, what, &lines);
    if (!moved) {
        std::string more;
        error = OpenPlayerFile(root, rel, Access::ReadWriteCreate, Stray::MoveAside, out, &more);
        if (!more.empty()) {
            Say(&lines, more);
        }
        if (!error) {
            LetEveryoneAsk(*out);
        }
    }
    if (line != nullptr) {
        Say(line, lines);
    }
    return error;
}

std::error_code OpenLog(const Folder& root, std::string_view rel, bool fresh, File* out, std::string* line) {
    return OpenPlayerFile(root, rel, fresh ? Access::Truncate : Access::Append, Stray::MoveAside, out, line);
}

std::error_code ReadFile(const Folder& root, std::string_view rel, std::size_t limit, std::string* out) {
    out->clear();
    File file;
    if (const std::error_code error = root.OpenFile(rel, Access::Read, &file, 0, Links::Inside)) {
        return error;
    }
    Info info;
    if (const std::error_code error = file.StatRegular(&info)) {
        return error;
    }
    if (static_cast<std::uint64_t>(info.size) > limit) {
        return Code(std::errc::file_too_large);
    }
    return file.ReadAll(out, limit);
}
} // namespace UserFiles
