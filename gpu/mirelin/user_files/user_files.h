// The player's files: one road for every file that the runtime, the GPU half and the launcher
// read or write in the user folder, the working folder and a game's mounts.
//
// A rooted folder (`Folder`) opens, creates, lists, renames and removes entries by relative paths
// with "/" separators, and never lets a path leave it: an absolute path or a ".." beyond the
// folder fails (EXDEV), and so does a symbolic link on the way (ELOOP), unless the call is told
// to follow the links that stay inside the folder (`Links::Inside`); one that leads out fails with
// EXDEV then. Paths are cleaned by their text first ("a/./b/../c" is "a/c"). Nothing waits on what
// it opens: a named pipe in a file's place is opened without waiting for a writer, and the
// player's calls below refuse it.
//
// Above the rooted folder sit the steps every writer of the player's files uses, and the rule
// they keep for links: the folder the player names is taken as it is (resolved once, at the
// start). Beneath it, a link that stands where a folder belongs is the player's own: one that
// leads to a folder is followed, wherever that is; one that leads nowhere, round in a loop or to
// no folder is refused in one line that names it, where it leads and what to do, and nothing is
// made in its place. Where a file belongs a link is never followed: it is refused in the place of
// the player's data and moved aside in the place of the runtime's own files. What is no link and
// cannot be what belongs there (a named pipe, socket or device, a file where a folder belongs, a
// folder where a file belongs) is moved aside with one line. Then one durable replace, and one
// way to open an appended log.
//
// Errors are std::error_code values: the system's own, or, for what this layer refuses itself,
// portable ones; compare them with std::errc values. No type or call of one platform shows here:
// a handle is the platform's integer handle.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace UserFiles {

// The platform's handle of an open file or folder.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

enum class Type {
    Regular,
    Folder,
    Link,    // a symbolic link or a junction
    Special, // a device, named pipe, socket or anything else
};

struct Info {
    Type type = Type::Regular;
    std::int64_t size = 0;
    std::uint32_t permissions = 0; // the permission bits, where the platform has them
    std::int64_t modified = 0;     // nanoseconds since 1970-01-01 UTC
    std::int64_t accessed = 0;     // the same, of the last access
    std::int64_t changed = 0;      // the same, of the last change of the entry itself
    std::uint64_t device = 0;      // the volume, and the file on it: the two name one file
    std::uint64_t inode = 0;
    std::uint64_t links = 1; // how many names the file has
};

// A point in time for SetTimes: seconds since 1970-01-01 UTC and nanoseconds (0 to 999999999).
struct Time {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
};

// An open file; closed with the object.
class File {
public:
    File() = default;
    explicit File(NativeHandle handle) : handle_(handle) {}
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool IsOpen() const {
        return handle_ != kNoHandle;
    }
    NativeHandle Native() const {
        return handle_;
    }
    // Gives the handle up: the caller closes it.
    NativeHandle Release();

    // Reads up to `size` bytes at the current position; `got` is 0 at the end.
    std::error_code Read(void* data, std::size_t size, std::size_t* got) const;
    // Reads up to `size` bytes at `offset` without moving the position.
    std::error_code ReadAt(void* data, std::size_t size, std::int64_t offset, std::size_t* got) const;
    // The whole file from the current position: EFBIG when it holds more than `limit` bytes.
    std::error_code ReadAll(std::string* out, std::size_t limit) const;
    // Writes all of the bytes (at the end, for a file opened to append).
    std::error_code Write(const void* data, std::size_t size) const;
    std::error_code WriteAt(const void* data, std::size_t size, std::int64_t offset) const;
    std::error_code Stat(Info* out) const;
    // Stat for a file that must be a regular one: EISDIR for a folder, EINVAL for anything else
    // (a named pipe, a socket, a device).
    std::error_code StatRegular(Info* out = nullptr) const;
    std::error_code SetSize(std::uint64_t size) const;
    // Sets the permission bits, where the platform has them.
    std::error_code SetPermissions(std::uint32_t permissions) const;
    // Flushes what was written to stable storage.
    std::error_code Sync() const;
    // Takes the exclusive lock of the file's byte `byte` (its first by default) without waiting,
    // held until the file is closed. It conflicts with every other open of the file, in this
    // process too.
    std::error_code TryLock(std::int64_t byte = 0) const;
    // Whether another open of the file holds that lock, asked without taking it (the file may
    // be open only to read).
    std::error_code LockedElsewhere(bool* held) const;
    // Closes the file; the handle is gone even when an error is returned.
    std::error_code Close();

private:
    NativeHandle handle_ = kNoHandle;
};

enum class Access {
    Read,            // an existing file, read-only
    CreateExclusive, // a new file, write-only; fails when anything exists at the path
    ReadWriteCreate, // read and write, created when missing
    ReadWrite,       // an existing file, read and write
    Append,          // write-only at the end, created when missing
    ReadAppend,      // read, and write at the end, created when missing
    Truncate,        // write-only, created when missing; emptied by the player's calls below
};

// An open's parts one by one, for a caller that takes them from another system's flags (the
// game's opens); each `Access` above is one such set (`Access::Truncate` without `truncate`:
// the calls that take it empty the file themselves).
struct Mode {
    bool read = true;
    bool write = false;
    bool append = false;    // writes go to the end
    bool create = false;    // made when missing
    bool exclusive = false; // with `create`: fails when anything exists at the path
    bool truncate = false;  // emptied at the open, once it is known to be a regular file
    // Reads leave the file's access time as it was, where the platform lets the file's owner
    // ask for that (a warm start reads thousands of files that would each cost a journal write).
    bool leave_access_time = false;
};
Mode ModeOf(Access access);

// Which symbolic links a path may pass through.
enum class Links {
    None,   // none, even one that leads inside
    Inside, // those whose target stays inside the rooted folder
    AtEnd,  // none on the way; one at the path itself is followed, wherever it leads
};

struct Entry {
    std::string name;
    Type type = Type::Regular;
};

// An open folder through which entries are reached by relative paths (see above).
class Folder {
public:
    Folder() = default;
    // Takes an open folder's handle; `path` is how it is named in messages.
    Folder(std::filesystem::path path, NativeHandle handle) : path_(std::move(path)), handle_(handle) {}
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // Opens a folder; links on the way to it are followed.
    static std::error_code Open(const std::filesystem::path& path, Folder* out);
    // Opens the folder that holds `path` ("." for a bare name); `name` receives the path's last
    // component, the file's name in it.
    static std::error_code OpenParentOf(const std::filesystem::path& path, Folder* out, std::string* name);

    bool IsOpen() const {
        return handle_ != kNoHandle;
    }
    const std::filesystem::path& Path() const {
        return path_;
    }
    NativeHandle Native() const {
        return handle_;
    }
    // The path of an entry as messages show it.
    std::string Display(std::string_view rel) const;
    // Gives the handle up: the caller closes it.
    NativeHandle Release();

    // Opens a file. A link at the path itself counts like one on its way. `permissions` apply to
    // a created file. What is opened may be no regular file (a folder, a named pipe): the caller
    // looks at its type; OpenPlayerFile below does. The open is one system call for a name of
    // this folder, and what it opened never waits: a named pipe's or socket's reads and writes
    // return at once (a regular file's are as ever), and a folder's reads fail (EISDIR).
    std::error_code OpenFile(std::string_view rel, Access access, File* out, std::uint32_t permissions = 0600,
                             Links links = Links::None) const;
    std::error_code OpenFile(std::string_view rel, const Mode& mode, File* out, std::uint32_t permissions = 0600,
                             Links links = Links::None) const;
    // Opens a folder beneath this one as a rooted folder of its own, named in messages by its
    // path beneath this one (also when a link at its end was followed).
    std::error_code OpenFolder(std::string_view rel, Folder* out, Links links = Links::None) const;
    // The text of the link at the path: where it leads, as written.
    std::error_code ReadLink(std::string_view rel, std::string* out) const;
    // Describes the entry at the path without following a link there.
    std::error_code Lstat(std::string_view rel, Info* out) const;
    // Creates one folder; its parent must exist.
    std::error_code MakeFolder(std::string_view rel, std::uint32_t permissions) const;
    // Creates the folder and every missing parent; existing folders are fine, anything else in a
    // folder's place fails (ELOOP for a link, ENOTDIR otherwise) with `failed` naming it.
    // `created`, when given, receives the folders this call made, outermost first.
    std::error_code MakeFolders(std::string_view rel, std::uint32_t permissions,
                                std::vector<std::string>* created = nullptr, std::string* failed = nullptr) const;
    // Whether the path is a folder and every folder on its way a real one, as MakeFolders would
    // find them, making none: ENOENT for a missing one, ELOOP for a link, ENOTDIR for anything
    // else, with `failed` naming it.
    std::error_code CheckFolders(std::string_view rel, std::string* failed = nullptr) const;
    // Whether this process may change the entry now: write a file, or create and remove the
    // entries of a folder.
    std::error_code CheckWritable(std::string_view rel) const;
    // Whether this process may read and (or) write the entry; with neither, whether it exists.
    // A link at the path is not followed.
    std::error_code CheckAccess(std::string_view rel, bool read, bool write) const;
    // Sets the access and modification times (`times` holds the two), or both to now when null.
    // A link at the path is changed itself, never what it leads to.
    std::error_code SetTimes(std::string_view rel, const Time* times) const;
    // Sets the permission bits; a link at the path fails (ELOOP), and what it leads to is kept.
    std::error_code SetPermissions(std::string_view rel, std::uint32_t permissions) const;
    // Removes a file or an empty folder; with `only`, only an entry of that type (a file or a
    // link for `Type::Regular`: EISDIR for a folder; `Type::Folder`: ENOTDIR for anything else).
    std::error_code Remove(std::string_view rel) const;
    std::error_code Remove(std::string_view rel, Type only) const;
    // Removes the entry and, for a folder, everything in it, walking each folder through its own
    // handle: links are removed, never followed. An absent entry is no error. `failed` names the
    // entry that could not be removed.
    std::error_code RemoveAll(std::string_view rel, std::string* failed = nullptr) const;
    // Moves the entry at `from` to `to`: a file there is replaced in one step, unless `replace`
    // is false (then EEXIST).
    std::error_code Rename(std::string_view from, std::string_view to, bool replace = true) const;
    // The same, to `to` beneath another rooted folder (on the same volume).
    std::error_code Rename(std::string_view from, const Folder& target, std::string_view to,
                           bool replace = true) const;
    // Flushes a file or a folder (its entries) to stable storage; "." is this folder.
    std::error_code Sync(std::string_view rel) const;
    // The entries of a folder, sorted by name, links not followed. `step`, when given, names
    // the step that failed ("open" or "readdir").
    std::error_code List(std::string_view rel, std::vector<Entry>* out, const char** step = nullptr) const;
    // Takes the exclusive lock of the folder itself without waiting, held until the folder is
    // closed; it conflicts with every other open of the folder, in this process too, and with
    // no lock of a file. Nothing is made for it.
    std::error_code TryLock() const;
    std::error_code Close();

private:
    std::filesystem::path path_;
    NativeHandle handle_ = kNoHandle;
};

// Opens a file the player named by its path, wherever it is: links are followed, and the open
// does not wait on what is there; its reads and writes then wait as a terminal's or a named
// pipe's do. What is opened may be no regular file: the caller looks at its type.
std::error_code OpenNamed(const std::filesystem::path& path, Access access, File* out,
                          std::uint32_t permissions = 0644);

// Makes the folder the player named by its path and every missing parent, beneath the nearest
// folder there is (reached through the links on the way, the player's): existing folders are
// fine; anything else in a folder's place fails as in Folder::MakeFolders, with `failed` naming
// its path. The one way folders are made by their paths.
std::error_code MakeNamedFolders(const std::filesystem::path& path, std::uint32_t permissions = 0777,
                                 std::string* failed = nullptr);

// Keeps `folder` as the run's own (the user folder that the program that started the run handed
// on, checked to be the one `path` names): from then on `path`, and the real path it had then,
// stand for that folder wherever they lead meanwhile (its drive taken out, the empty folder it
// was mounted on, another folder made in its place). Folder::Open of one of them opens the kept
// folder, and MakeNamedFolders makes what is missing beneath one of them in it, never the folder
// itself. A folder that is not open forgets the one kept before.
void KeepFolder(const std::filesystem::path& path, Folder&& folder);

// The folder from which a walk of the path the player named starts, and the path from it ("." for
// the folder itself): the kept folder (see KeepFolder) for a path that one of its names leads
// into (unless `kept` is false), else the root of an absolute path, or the working folder (named
// by the empty path, so that a folder beneath it is named as the path names it).
std::error_code OpenWalkStart(const std::filesystem::path& path, Folder* out, std::string* rest, bool kept = true);

// Opens a file the player named by its path (on the command line, in the game folder) to read
// it: links are followed, the open never waits, and only a regular file is taken: EISDIR for a
// folder, EINVAL for a named pipe, socket or device.
std::error_code OpenNamedRegular(const std::filesystem::path& path, File* out);
// Reads such a file whole: EFBIG when it holds more than `limit` bytes.
std::error_code ReadNamed(const std::filesystem::path& path, std::size_t limit, std::string* out);
// What a failed OpenNamedRegular or ReadNamed found at the path, for a line after it: "no such
// file", "a link that leads nowhere", "a link that leads round in a loop", "it is a folder, not a
// file", "it is a named pipe, socket or device, not a file", else the reason.
std::string NamedProblem(const std::filesystem::path& path, std::error_code error);
inline constexpr std::string_view kNoSuchFile = "no such file";

// Where the kernel confines a path's resolution to a folder itself, rooted folders let it;
// otherwise they walk the path one component at a time. `true` makes every rooted folder walk,
// so that tests cover both.
void ForceComponentWalk(bool walk);

// ---- The player's files ----

// What stands at a path beneath a folder.
enum class EntryKind {
    Missing,
    File,
    Folder,
    Special,      // a named pipe, socket or device
    LinkInside,   // a link to something inside the folder (looked through by Inspect)
    LinkOut,      // a link that leads out of the folder
    LinkLoop,     // a link that leads to itself, or through too many links
    DanglingLink, // a link that leads nowhere
};

// What stands at `rel`: a link is described by where it leads, and one that stays inside the
// folder as what it leads to.
EntryKind Inspect(const Folder& root, std::string_view rel);
// The path beneath the folder that `rel` leads to once the links on its way and at its end are
// followed, relative to the folder: EXDEV when it leads out, ELOOP round in a loop, ENOENT
// through a link that leads nowhere. A missing tail is kept as written.
std::error_code LeadsTo(const Folder& root, std::string_view rel, std::string* out);
// "a named pipe, socket or device", "a link that leads out of <folder>", ... for the lines.
std::string Describe(EntryKind kind, const Folder& root);

// What to do with an entry that stands where a file of the player belongs. Whatever the choice,
// a link in a folder's place on the way is followed when it leads to a folder and refused
// otherwise (but see `RealFolders`), and a missing folder is made.
enum class Stray {
    // The runtime's own file (a log, a lock, a cache entry): whatever stands in its place, a link
    // of any kind too, is renamed to ".<name>.moved-aside" beside it ("-2" and up when taken).
    MoveAside,
    // Left as it is; the open fails with EEXIST.
    Refuse,
    // A file of the player's data (a save's files, the trophy store, the settings): a link in its
    // place is refused, never followed nor moved; what is no link and cannot hold the file (a
    // named pipe, socket or device, a folder) is moved aside.
    RefuseLinks,
    // As RefuseLinks, and every link on the way is refused too, whatever it leads to: for a store
    // that is kept only in real folders (the trophies).
    RealFolders,
};

// A refused entry fails the call with this error, after its line.
inline constexpr std::errc kRefused = std::errc::file_exists;

// The folder that holds a place of the player's, reached through the links that the rule
// follows, and the entry's name in it ("." when the place is that folder itself).
struct Place {
    Folder folder;
    std::string name;
};

// Makes the way to `rel` and opens the folder that holds it: the folders on the way (and `rel`
// itself, with `folder`) are followed where a link leads to a folder, made where they are missing
// (unless `make` is false: ENOENT then, with no line), and what stands in their place is moved
// aside or refused; with `folder` false, what stands in the file's place is handled by `stray`.
// `line` says what stood where and what became of it, one line each ("<path> was a named pipe,
// socket or device, not a folder; moved it to <path>", "<path> is a link to <where>, which leads
// nowhere; connect ..."). An error when the place cannot be made: kRefused after a refusal.
std::error_code OpenPlace(const Folder& root, std::string_view rel, bool folder, Stray stray, bool make, Place* out,
                          std::string* line);

// OpenPlace without the folder: makes `rel` a place for a file (or, with `folder`, a folder).
std::error_code ClearPlace(const Folder& root, std::string_view rel, bool folder, Stray stray, std::string* line);

// Makes `rel` and the folders on its way folders for the player's data (saves with RefuseLinks,
// trophies with RealFolders); with `make` false only the folders that are there are looked at,
// and none is made. `line` says what stood where and what became of it, or why a folder cannot
// be made; an error when they cannot all be reached now.
std::error_code MakeDataFolders(const Folder& root, std::string_view rel, bool make, std::string* line,
                                Stray stray = Stray::RefuseLinks);

// Calls `say` with each line of the text OpenPlace and the calls above give back (none for an
// empty text), so that each caller writes them with its own prefix.
template <typename Say>
void EachLine(std::string_view lines, Say&& say) {
    for (std::size_t at = 0; at < lines.size();) {
        const std::size_t end = std::min(lines.find('\n', at), lines.size());
        say(lines.substr(at, end - at));
        at = end + 1;
    }
}

// Whether this process meets the line for the first time.
bool FirstTime(std::string_view line);

// EachLine for the lines of a call that failed with `error`, in which a refusal is said once a
// run: the entry it names stands in the player's way until the player acts, and every writer that
// meets it, in either half of the runtime, would say it again. A refusal is the last line of a
// call that failed with kRefused; the lines before it (what was moved aside) are said as ever.
template <typename Say>
void EachLineOnce(std::string_view lines, std::error_code error, Say&& say) {
    std::string_view refusal;
    if (error == kRefused) {
        const std::size_t end = lines.rfind('\n');
        refusal = end == std::string_view::npos ? lines : lines.substr(end + 1);
        lines = end == std::string_view::npos ? std::string_view() : lines.substr(0, end);
    }
    EachLine(lines, say);
    if (!refusal.empty() && FirstTime(refusal)) {
        say(refusal);
    }
}

// Renames the entry to ".<name>.moved-aside" in its folder (or "-2" and up when that is taken;
// nothing is replaced); `moved_to` receives its new relative path.
std::error_code MoveAside(const Folder& root, std::string_view rel, std::string* moved_to);

// Opens a file of the player after OpenPlace: a regular file, never through a link at its
// place, never a wait. A file that is only read or changed (Access::Read, Access::ReadWrite)
// makes no folder: a missing one fails with ENOENT. An entry that is still no regular file when
// opened fails with EISDIR for a folder, else with EINVAL.
std::error_code OpenPlayerFile(const Folder& root, std::string_view rel, Access access, Stray stray, File* out,
                               std::string* line, std::uint32_t permissions = 0644);

// Whether a lock that TryLock could not take is held by another open of the file or folder (a
// run, a launcher), rather than refused because the drive keeps no such locks (a network share
// without its lock service, say) or for another reason: only a held lock keeps anyone out.
bool HeldElsewhere(std::error_code error);

// The line for a lock that could not be taken, and not because it is held: "<what> <path> cannot
// be locked (<reason>): its drive keeps no such locks, ...; this run goes on" where the drive
// keeps none (ENOLCK, EOPNOTSUPP, ENOSYS), else the error as it is, with what follows from it.
std::string UnlockedLine(std::string_view what, std::string_view path, std::error_code error);

// Whether the handle, passed on by the program that started this one, is of a folder opened to
// read whose own open holds the folder's lock (Folder::TryLock): not merely a folder that another
// open holds. 0 when it is, and from then on it is not passed on to the programs this one starts;
// otherwise EBADF (not open, or open only to name the folder), ENOTDIR (no folder) or ENOLCK (its
// open holds no lock of the folder), and the handle is left as it was.
std::error_code CheckHandedLock(NativeHandle handle);

// What OpenLockFile answers for a lock file that this user can neither open to write nor read:
// whether another open holds its lock cannot be told.
inline constexpr std::errc kLockUnknown = std::errc::state_not_recoverable;

// Opens the runtime's own lock file `rel` to lock it, as OpenPlayerFile with Stray::MoveAside
// does, and also when it is there but this user cannot open it to write (a run made as another
// user left it): when another open of it holds its lock the error is EAGAIN; when this user
// cannot read it either, kLockUnknown; otherwise it is moved aside with a line and made again.
// A lock file it makes may be read by everyone, whatever the process's umask, so that a run of
// another user can ask about its lock. With `make` false, nothing is written: only a regular
// file that is there is opened (ENOENT otherwise), and one this user cannot open to write is
// only asked about.
std::error_code OpenLockFile(const Folder& root, std::string_view rel, File* out, std::string* line,
                             bool make = true);

// Opens a log file of the player to append to (emptied first when `fresh`).
std::error_code OpenLog(const Folder& root, std::string_view rel, bool fresh, File* out, std::string* line);

// Reads a whole regular file beneath the folder, following links that stay inside it; EFBIG
// when it holds more than `limit` bytes, EISDIR or EINVAL when it is no regular file.
std::error_code ReadFile(const Folder& root, std::string_view rel, std::size_t limit, std::string* out);

// Replaces `rel` with the bytes so that after a crash it is the old file or the new one whole:
// a temporary file of its own beside the target, written and flushed, is renamed over it, and
// the folder is flushed. A link at the target is replaced by the file, and what it leads to
// keeps its contents; a file there keeps its permissions (its owner may read and write it), a
// new one gets `permissions`. On failure the target is untouched and the temporary file gone;
// once the rename is made the replace has taken effect, and it is done even when the folder's
// flush that follows fails.
//
// The temporary file is ".<name>.<random>.tmp", or `temp` (a name in the target's folder) for a
// writer whose files name it: whatever a stopped run left under that name (a file, a link, a
// second name of another file) loses that name only, and a folder there fails (EISDIR).
std::error_code ReplaceDurably(const Folder& root, std::string_view rel, std::string_view data,
                               std::uint32_t permissions = 0644, std::string_view temp = {},
                               const char** step = nullptr);

// The general form, for a writer that streams its bytes (a copy from a reader) or sets the new
// file's permissions whatever the file there had.
struct Replace {
    std::uint32_t permissions = 0644; // of a new file, and of every file without `keep_permissions`
    bool keep_permissions = true;     // a file there keeps its permissions (its owner may read and write it)
    std::string_view temp;            // the temporary file's name, as above; empty for one of its own
    bool exclusive = false;           // a new file only: fails (EEXIST) when anything stands at the target
    // Receives the step that failed, for a message: "open" (the temporary file), "write",
    // "sync", "close" or "rename".
    const char** step = nullptr;
};
// Writes the new file's bytes into the open temporary file; an error abandons the replace.
using Content = std::function<std::error_code(const File& file)>;
std::error_code ReplaceDurably(const Folder& root, std::string_view rel, const Content& content,
                               const Replace& how);
// Whether `entry` is a name that a durable replace of the file `name` gives its temporary file,
// in the same folder: what a stopped write left.
bool IsTemporaryOf(std::string_view entry, std::string_view name);
// The same for a path: its folder is the rooted folder.
// `step`, when given, receives the step that failed (see `Replace`).
std::error_code ReplaceDurably(const std::filesystem::path& target, std::string_view data,
                               std::uint32_t permissions = 0644, const char** step = nullptr);

// The open file as a stdio stream of the mode ("w", "wb", ...), which owns it from then on; null
// (and the file closed) when none can be made.
std::FILE* Stream(File&& file, const char* mode);

// The text of an error for a line: "No space left on device".
std::string Reason(std::error_code error);

} // namespace UserFiles
