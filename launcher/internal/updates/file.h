// Files and folders the updater reads and writes. The platform's file calls stay behind this
// interface.
//
// A rooted folder (`Root`) is an open folder through which files are opened, created, removed
// and listed by relative paths with "/" separators. It never lets a path leave the folder: an
// absolute path or ".." beyond the folder fails, and so does a path through a symbolic link (or
// a junction) anywhere on its way, even one pointing inside. Paths are cleaned by their text
// first ("a/./b/../c" is "a/c"), which is where they would lead, since no link is followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "stream.h"

namespace UserFiles {
class File;
class Folder;
}  // namespace UserFiles

namespace launcher::updates {

enum class FileType {
    regular,
    directory,
    symlink,  // a symbolic link or a junction
    special,  // a device, named pipe, socket or anything else
};

struct FileInfo {
    FileType type = FileType::regular;
    int64_t size = 0;
    uint32_t permissions = 0;  // the permission bits, where the platform has them
    int64_t modified = 0;      // the last modification, in nanoseconds since 1970-01-01 UTC
};

// An open file.
class HostFile : public Reader, public Writer {
public:
    // Creates a file for writing, failing when anything exists at the path; readable and
    // writable by its owner only.
    static Result<std::unique_ptr<HostFile>> createExclusive(const std::filesystem::path& path);
    // Opens an existing file for reading; a link at the path is followed.
    static Result<std::unique_ptr<HostFile>> openRead(const std::filesystem::path& path);

    // Closes the file when `close` was not called.
    ~HostFile() override;
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;

    // Reads from the current position.
    ReadResult read(std::span<char> buf) override;
    // Reads up to buf.size() bytes at `offset`, without moving the position; 0 bytes at the end.
    Result<size_t> readAt(std::span<char> buf, int64_t offset);
    Error write(std::span<const char> bytes) override;
    Result<FileInfo> stat();
    // Flushes what was written to stable storage.
    Error sync();
    // Closes the file; later calls fail.
    Error close();

    // Takes the exclusive lock of the file's first byte without waiting. The lock is held until
    // the file is closed; it conflicts with every other open of the file, in this process too.
    // A lock held elsewhere fails with the platform's error as it reads.
    Error lockFirstByte();
    // Whether another open of the file holds the lock of its first byte, asked without taking
    // it (the file may be open only to read).
    Result<bool> firstByteLockedElsewhere() const;

    const std::string& name() const { return name_; }

    // An open file of the platform (used by `Root`).
    HostFile(std::string name, int fd);

private:
    std::string name_;
    std::unique_ptr<UserFiles::File> file_;  // the player's files' open file
};

// An entry of a listed folder.
struct DirEntry {
    std::string name;
    FileType type = FileType::regular;
};

class Root {
public:
    enum class Access {
        read,             // an existing file, read-only
        createExclusive,  // a new file, write-only; fails when anything exists at the path
        readWriteCreate,  // read and write, created when missing
        readWrite,        // an existing file, read and write
    };

    // Opens a folder as a rooted folder. Links on the way to the folder itself are followed;
    // `unlinkedDirectory` (guard.h) refuses them.
    static Result<std::unique_ptr<Root>> open(const std::filesystem::path& dir);

    ~Root();
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    // The folder's path as it was opened.
    const std::filesystem::path& path() const;

    // Opens a file. A link at the path itself fails like one on its way. `permissions` apply to
    // a created file.
    Result<std::unique_ptr<HostFile>> openFile(std::string_view rel, Access access, uint32_t permissions = 0600);
    // Describes the entry at the path without following a link there.
    Result<FileInfo> lstat(std::string_view rel);
    // Creates one folder; its parent must exist.
    Error mkdir(std::string_view rel, uint32_t permissions);
    // Creates the folder and every missing parent; existing folders are fine. `created`, when
    // given, receives the folders this call made, outermost first.
    Error mkdirAll(std::string_view rel, uint32_t permissions, std::vector<std::string>* created = nullptr);
    // Whether this process may change the entry now: write a file, or create and remove the
    // entries of a folder. The platform's error (permission denied, a read-only file system)
    // when not.
    Error checkWritable(std::string_view rel);
    // Removes a file or an empty folder.
    Error remove(std::string_view rel);
    // Removes the entry and, for a folder, everything in it, walking each folder through its
    // own open handle: links are removed, never followed. An absent entry is no error.
    Error removeAll(std::string_view rel);
    // Moves the entry at `from` to `to`, replacing a file there in one step.
    Error rename(std::string_view from, std::string_view to);
    // Flushes a file or a folder (its entries: what was created, renamed or removed in it) to
    // stable storage. "." is the rooted folder itself.
    Error sync(std::string_view rel);
    // Replaces the file at `rel` so that after a crash it is the old file or the new one whole:
    // `write` fills a new file named `temp` (a name in the file's folder), which is flushed and
    // renamed over it, and the folder is flushed. The new file has `permissions`. With
    // `exclusive`, anything at `rel` fails the replace (EEXIST) instead. On failure the file is
    // untouched and the new one gone.
    Error replaceDurably(std::string_view rel, std::string_view temp, uint32_t permissions,
                         const std::function<Error(HostFile& file)>& write, bool exclusive = false);
    // The entries of a folder, sorted by name.
    Result<std::vector<DirEntry>> readDir(std::string_view rel);
    // Closes the folder; later calls fail.
    Error close();

    Root(std::filesystem::path path, int fd);

private:
    std::unique_ptr<UserFiles::Folder> folder_;  // the player's files' rooted folder
};

// Where the kernel confines a path's resolution to a folder itself, rooted folders let it;
// otherwise they walk the path one component at a time. `true` makes every rooted folder walk,
// so that tests cover both.
void forceComponentWalk(bool walk);

// Creates one folder (its parent must exist and the folder must not).
Error makeDirectory(const std::filesystem::path& path, uint32_t permissions);

// Removes a file.
Error removeFile(const std::filesystem::path& path);

// The path made absolute against the working folder and cleaned by its text.
Result<std::filesystem::path> absolutePath(const std::filesystem::path& path);

// Describes the entry at the path without following a link there.
Result<FileInfo> lstatPath(const std::filesystem::path& path);

// Whether every "/"-separated component of `path` is a name: none empty, "." or "..".
bool plainComponents(std::string_view path);

// Whether `path`, in "/" form, names a file or folder completely, from the root of its volume
// and without a component that cleaning the path would change. On Linux: an absolute path of
// plain components, or "/".
bool completePath(std::string_view path);

// Fills `out` from the system's cryptographic random source.
Error randomBytes(std::span<unsigned char> out);

// Whether an error says that a file or folder does not exist.
bool notExist(const Error& err);

// The upper-case form under which the platform's file names compare equal (Unicode's simple
// upper-case mapping, character by character); `text` is UTF-8.
std::string upperCase(std::string_view text);

}  // namespace launcher::updates
