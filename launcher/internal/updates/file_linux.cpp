// Linux files and folders of the updater. A rooted folder and its files are the player's files'
// rooted folder (user_files.h), which confines a path beneath the folder and refuses every
// symbolic link on its way; this file gives their results the updater's errors.
#include <fcntl.h>
#include <locale.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstring>

#include "file.h"
#include "guard.h"
#include "user_files.h"

namespace launcher::updates {

namespace fs = std::filesystem;

namespace {

// Repeats the call while it fails with EINTR, so that a signal arriving in the middle does not
// surface as an error. Any other result, a failure included, is returned at once with errno as the
// call left it, which callers read next.
auto retryEINTR(auto call)
{
    decltype(call()) rc;
    do {
        rc = call();
    } while (rc < 0 && errno == EINTR);
    return rc;
}

FileInfo infoOf(const UserFiles::Info& in)
{
    FileInfo info;
    switch (in.type) {
    case UserFiles::Type::Regular: info.type = FileType::regular; break;
    case UserFiles::Type::Folder: info.type = FileType::directory; break;
    case UserFiles::Type::Link: info.type = FileType::symlink; break;
    case UserFiles::Type::Special: info.type = FileType::special; break;
    }
    info.size = in.size;
    info.permissions = in.permissions;
    info.modified = in.modified;
    return info;
}

// Translates by way of UserFiles::Info, so that the choice of a FileType stays in the overload
// above alone. It serves lstatPath, which calls the system directly instead of going through a
// rooted folder.
FileInfo infoOf(const struct stat& st)
{
    UserFiles::Info info;
    switch (st.st_mode & S_IFMT) {
    case S_IFREG: info.type = UserFiles::Type::Regular; break;
    case S_IFDIR: info.type = UserFiles::Type::Folder; break;
    case S_IFLNK: info.type = UserFiles::Type::Link; break;
    default: info.type = UserFiles::Type::Special; break;
    }
    info.size = st.st_size;
    // The mask drops the type bits and keeps the permissions with the set-user-ID, set-group-ID
    // and sticky bits: a mode of 0100644 gives 0644.
    info.permissions = st.st_mode & 07777;
    // Nanoseconds since the epoch: 2 seconds and 5 nanoseconds give 2000000005. The seconds are
    // made 64 bits wide before the multiplication, which would overflow a narrower type.
    info.modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    return infoOf(info);
}

// Turns a zero code into the empty Error that means success, so methods can return the outcome of
// a call in one line. Only the number of the code is kept and is read as an errno value.
Error failure(std::error_code code, const std::string& what)
{
    return code ? systemError(code.value(), what) : Error();
}

UserFiles::Access accessOf(Root::Access access)
{
    switch (access) {
    case Root::Access::read: return UserFiles::Access::Read;
    case Root::Access::createExclusive: return UserFiles::Access::CreateExclusive;
    case Root::Access::readWriteCreate: return UserFiles::Access::ReadWriteCreate;
    case Root::Access::readWrite: return UserFiles::Access::ReadWrite;
    }
    // Reached only by a value outside the enumeration. Reading is the fallback, being the one
    // access that neither creates nor writes.
    return UserFiles::Access::Read;
}

}  // namespace

void forceComponentWalk(bool walk)
{
    UserFiles::ForceComponentWalk(walk);
}

// ---- HostFile ----

Result<std::unique_ptr<HostFile>> HostFile::createExclusive(const fs::path& path)
{
    UserFiles::File file;
    if (const std::error_code err = UserFiles::OpenNamed(path, UserFiles::Access::CreateExclusive, &file, 0600)) {
        return {nullptr, systemError(err.value(), "open " + path.string())};
    }
    // Release takes the descriptor out of the local `file`, and the HostFile wraps it in a
    // UserFiles::File of its own. Exactly one owner must remain, or the descriptor would be closed
    // twice.
    return {std::make_unique<HostFile>(path.string(), static_cast<int>(file.Release())), {}};
}

Result<std::unique_ptr<HostFile>> HostFile::openRead(const fs::path& path)
{
    // Opened without waiting for a writer when a named pipe stands at the path: callers look at
    // the type of what they opened.
    UserFiles::File file;
    if (const std::error_code err = UserFiles::OpenNamed(path, UserFiles::Access::Read, &file)) {
        return {nullptr, systemError(err.value(), "open " + path.string())};
    }
    return {std::make_unique<HostFile>(path.string(), static_cast<int>(file.Release())), {}};
}

// Defined here, where user_files.h makes UserFiles::File a complete type, which destroying the
// unique_ptr to it needs.
HostFile::~HostFile() = default;

HostFile::HostFile(std::string name, int fd) : name_(std::move(name)), file_(std::make_unique<UserFiles::File>(fd)) {}

ReadResult HostFile::read(std::span<char> buf)
{
    // A closed file is reported as EBADF before the handle is used, here and in the other methods
    // of HostFile.
    if (!file_->IsOpen()) {
        return {0, systemError(EBADF, "read " + name_)};
    }
    // Reading into no space also gives zero bytes. It is answered before the read so that it is
    // not mistaken for the end of the file, which the last line makes of a count of zero.
    if (buf.empty()) {
        return {};
    }
    size_t got = 0;
    if (const std::error_code err = file_->Read(buf.data(), buf.size(), &got)) {
        return {0, systemError(err.value(), "read " + name_)};
    }
    return got == 0 ? ReadResult{0, ErrEOF} : ReadResult{got, {}};
}

// Unlike read, a count of zero comes back as it is and without ErrEOF, so callers have to look at
// the count to notice the end of the file.
Result<size_t> HostFile::readAt(std::span<char> buf, int64_t offset)
{
    if (!file_->IsOpen()) {
        return {0, systemError(EBADF, "read " + name_)};
    }
    size_t got = 0;
    if (const std::error_code err = file_->ReadAt(buf.data(), buf.size(), offset, &got)) {
        return {0, systemError(err.value(), "read " + name_)};
    }
    return {got, {}};
}

Error HostFile::write(std::span<const char> bytes)
{
    if (!file_->IsOpen()) {
        return systemError(EBADF, "write " + name_);
    }
    return failure(file_->Write(bytes.data(), bytes.size()), "write " + name_);
}

Result<FileInfo> HostFile::stat()
{
    UserFiles::Info info;
    const std::error_code err = file_->IsOpen() ? file_->Stat(&info) : std::error_code(EBADF, std::system_category());
    if (err) {
        return {{}, systemError(err.value(), "stat " + name_)};
    }
    return {infoOf(info), {}};
}

Error HostFile::sync()
{
    if (!file_->IsOpen()) {
        return systemError(EBADF, "sync " + name_);
    }
    return failure(file_->Sync(), "sync " + name_);
}

Error HostFile::close()
{
    // Closing a file that is already closed never reaches the descriptor, whose number the system
    // may have given to another file by then.
    if (!file_->IsOpen()) {
        return systemError(EBADF, "close " + name_);
    }
    return failure(file_->Close(), "close " + name_);
}

Error HostFile::lockFirstByte()
{
    if (!file_->IsOpen()) {
        return systemError(EBADF, "lock " + name_);
    }
    if (const std::error_code err = file_->TryLock()) {
        // Carries the system's code and message without the file's name, since lockState puts this
        // error behind its own text.
        return Error(std::make_shared<SystemError>(err.value(), err.message()));
    }
    return {};
}

// Has three outcomes: an error, held and free. On an error the value is false, so a caller that
// must tell "free" from "could not ask" has to check `err` first.
Result<bool> HostFile::firstByteLockedElsewhere() const
{
    if (!file_->IsOpen()) {
        return {false, systemError(EBADF, "ask the lock of " + name_)};
    }
    bool held = false;
    if (const std::error_code err = file_->LockedElsewhere(&held)) {
        return {false, Error(std::make_shared<SystemError>(err.value(), err.message()))};
    }
    return {held, {}};
}

// ---- Root ----

Result<std::unique_ptr<Root>> Root::open(const fs::path& dir)
{
    UserFiles::Folder folder;
    if (const std::error_code err = UserFiles::Folder::Open(dir, &folder)) {
        return {nullptr, systemError(err.value(), "open " + dir.string())};
    }
    return {std::make_unique<Root>(dir, static_cast<int>(folder.Release())), {}};
}

// Takes over `fd`, which must be an open descriptor of the folder at `path`. Root::open and
// unlinkedDirectory both give theirs up to it and do not close it afterwards.
Root::Root(fs::path path, int fd) : folder_(std::make_unique<UserFiles::Folder>(std::move(path), fd)) {}

Root::~Root() = default;

const fs::path& Root::path() const
{
    return folder_->Path();
}

Result<std::unique_ptr<HostFile>> Root::openFile(std::string_view rel, Access access, uint32_t permissions)
{
    // Built before the open because it serves twice: in the error here, and as the name the
    // HostFile keeps for its own later errors.
    const std::string name = folder_->Display(rel);
    UserFiles::File file;
    const std::error_code err = folder_->IsOpen() ? folder_->OpenFile(rel, accessOf(access), &file, permissions)
                                                 : std::error_code(EBADF, std::system_category());
    if (err) {
        return {nullptr, systemError(err.value(), "open " + name)};
    }
    return {std::make_unique<HostFile>(name, static_cast<int>(file.Release())), {}};
}

Result<FileInfo> Root::lstat(std::string_view rel)
{
    UserFiles::Info info;
    if (const std::error_code err = folder_->Lstat(rel, &info)) {
        return {{}, systemError(err.value(), "lstat " + folder_->Display(rel))};
    }
    return {infoOf(info), {}};
}

Error Root::mkdir(std::string_view rel, uint32_t permissions)
{
    return failure(folder_->MakeFolder(rel, permissions), "mkdir " + folder_->Display(rel));
}

Error Root::mkdirAll(std::string_view rel, uint32_t permissions, std::vector<std::string>* created)
{
    // Starts as the whole path and is handed to MakeFolders to be replaced, so that the error can
    // name the folder that failed and not just the one asked for.
    std::string failed(rel);
    const std::error_code err = folder_->MakeFolders(rel, permissions, created, &failed);
    return failure(err, "mkdir " + folder_->Display(failed));
}

Error Root::checkWritable(std::string_view rel)
{
    // "." stands for the rooted folder itself, which the message shows by its own path.
    return failure(folder_->CheckWritable(rel), "change " + (rel == "." ? path().string() : folder_->Display(rel)));
}

Error Root::remove(std::string_view rel)
{
    return failure(folder_->Remove(rel), "remove " + folder_->Display(rel));
}

Result<std::vector<DirEntry>> Root::readDir(std::string_view rel)
{
    std::vector<UserFiles::Entry> entries;
    // List can change this to the step it had reached, and the error text begins with it.
    const char* step = "open";
    if (const std::error_code err = folder_->List(rel, &entries, &step)) {
        return {{}, systemError(err.value(), std::string(step) + " " + folder_->Display(rel))};
    }
    std::vector<DirEntry> out;
    out.reserve(entries.size());
    for (UserFiles::Entry& entry : entries) {
        // An entry brings a name and a type but no size or times. The otherwise unset Info only
        // carries the type through infoOf, and nothing but the type is taken from the result.
        UserFiles::Info info;
        info.type = entry.type;
        out.push_back({std::move(entry.name), infoOf(info).type});
    }
    return {std::move(out), {}};
}

Error Root::removeAll(std::string_view rel)
{
    // As in mkdirAll, the error names the entry that RemoveAll reports, or the whole path if it
    // reports none.
    std::string failed(rel);
    const std::error_code err = folder_->RemoveAll(rel, &failed);
    return failure(err, "remove " + folder_->Display(failed));
}

Error Root::rename(std::string_view from, std::string_view to)
{
    return failure(folder_->Rename(from, to), "rename " + folder_->Display(from) + " " + folder_->Display(to));
}

Error Root::sync(std::string_view rel)
{
    return failure(folder_->Sync(rel), "sync " + folder_->Display(rel));
}

// Lets `write` fill a new file that UserFiles::ReplaceDurably then puts in place of `rel`. The
// callback can only answer with a std::error_code, so the writer's richer Error is kept aside in
// `written` and the callback's code merely says whether to go on.
Error Root::replaceDurably(std::string_view rel, std::string_view temp, uint32_t permissions,
                           const std::function<Error(HostFile& file)>& write, bool exclusive)
{
    const std::string name = folder_->Display(rel);
    Error written;
    const auto content = [&](const UserFiles::File& file) {
        // The writer's own handle on the new file; the replace flushes and closes its own.
        const int fd = ::fcntl(static_cast<int>(file.Native()), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            return std::error_code(errno, std::system_category());
        }
        // The duplicate shares the open file and its position with the original, so what the
        // writer puts here lands in the new file, and closing the duplicate leaves the original
        // open. F_DUPFD_CLOEXEC keeps it from programs started meanwhile.
        HostFile out(name, fd);
        written = write(out);
        // ECANCELED only stops the replace. The caller does not see it, because `written` is
        // returned in its place below.
        return written ? std::error_code(ECANCELED, std::system_category()) : std::error_code();
    };
    const char* step = "open";
    const std::error_code err = UserFiles::ReplaceDurably(
        *folder_, rel, content,
        {.permissions = permissions, .keep_permissions = false, .temp = temp, .exclusive = exclusive, .step = &step});
    // The writer's own error comes first. Otherwise the code of the replace is reported with the
    // step it had reached, or success when there is no code.
    return written ? written : failure(err, std::string(step) + " " + name);
}

Error Root::close()
{
    return failure(folder_->Close(), "close " + path().string());
}

// ---- Paths ----

Error makeDirectory(const fs::path& path, uint32_t permissions)
{
    // Creates the last folder only: a missing parent is an error, and so is an entry that already
    // stands at the path. The process's umask is taken off `permissions`.
    return ::mkdir(path.c_str(), permissions) < 0 ? systemError(errno, "mkdir " + path.string()) : Error();
}

Error removeFile(const fs::path& path)
{
    // unlink removes a symbolic link itself and not its target, and it fails on a folder.
    return ::unlink(path.c_str()) < 0 ? systemError(errno, "remove " + path.string()) : Error();
}

Result<fs::path> absolutePath(const fs::path& path)
{
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) {
        return {{}, systemError(ec.value(), "abs " + path.string())};
    }
    // Folds "." and ".." by the text alone, without looking at the disk: "/a/b/../c" becomes
    // "/a/c" even where "b" is a link.
    abs = abs.lexically_normal();
    // A trailing slash would leave an empty last component, which the walks in unlinkedDirectory
    // and firstUnplainEntry would take for an entry to examine. "/a/b/" therefore becomes "/a/b",
    // while "/" has no relative part and stays.
    if (abs.has_relative_path() && !abs.has_filename()) {
        abs = abs.parent_path();
    }
    return {std::move(abs), {}};
}

Result<FileInfo> lstatPath(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) < 0) {
        return {{}, systemError(errno, "lstat " + path.string())};
    }
    return {infoOf(st), {}};
}

bool completePath(std::string_view path)
{
    // The root is accepted by itself because plainComponents refuses the empty text left after its
    // slash. "/a/b" passes; "a/b", "/a/", "//a" and "/a/../b" do not.
    return path == "/" || (path.starts_with('/') && plainComponents(path.substr(1)));
}

Error randomBytes(std::span<unsigned char> out)
{
    // getrandom may give fewer bytes than asked, so the loop continues with the rest until the
    // span is used up. After an error `out` may be partly filled and must not be used.
    while (!out.empty()) {
        const ssize_t n = ::getrandom(out.data(), out.size(), 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemError(errno, "getrandom");
        }
        out = out.subspan(static_cast<size_t>(n));
    }
    return {};
}

// Only ENOENT counts as absent. ENOTDIR, met when a file stands where a folder should be, does
// not, so such a path is reported instead of being taken for missing.
bool notExist(const Error& err)
{
    const SystemError* sys = as<SystemError>(err);
    return sys && sys->code() == ENOENT;
}

std::string upperCase(std::string_view text)
{
    // Made once and kept for the life of the process. Naming the locale keeps the result
    // independent of the one the user has set.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t n = decodeUtf8(text, i, cp);
        if (n == 0) {
            // Not UTF-8: the byte stays as it is.
            out += text[i++];
            continue;
        }
        // Maps one code point to one code point. Where the locale could not be made, only a to z
        // are raised and other letters stay as they are.
        const uint32_t up = utf8 ? static_cast<uint32_t>(::towupper_l(static_cast<wint_t>(cp), utf8))
                                 : (cp >= 'a' && cp <= 'z' ? cp - 32 : cp);
        // Writes the code point back as UTF-8 in one to four bytes, by its size. For "é", U+00E9
        // is raised to U+00C9: the top bits give 0xC0 | 3 = 0xC3 and the low six give 0x80 | 9 =
        // 0x89. The result may differ in length from the input.
        if (up < 0x80) {
            out += static_cast<char>(up);
        } else if (up < 0x800) {
            out += static_cast<char>(0xC0 | up >> 6);
            out += static_cast<char>(0x80 | (up & 0x3F));
        } else if (up < 0x10000) {
            out += static_cast<char>(0xE0 | up >> 12);
            out += static_cast<char>(0x80 | (up >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (up & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | up >> 18);
            out += static_cast<char>(0x80 | (up >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (up >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (up & 0x3F));
        }
        // Advances by the bytes read, not by those written, which can differ in number.
        i += n;
    }
    return out;
}

// ---- The installation guard's platform half ----

Result<std::unique_ptr<Root>> unlinkedDirectory(const fs::path& path)
{
    Result<fs::path> abs = absolutePath(path);
    if (abs.err) {
        return {nullptr, abs.err};
    }
    // Walks down from the file system's root, examining each folder without following a link
    // before opening it without following one, so that what was examined is what is opened.
    int dir = retryEINTR([] { return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dir < 0) {
        return {nullptr, systemError(errno, "open /")};
    }
    fs::path reached = "/";
    // At the start of each round `dir` is the open descriptor of `reached`. Names are looked up
    // relative to it, so a folder already passed is not resolved again by path. For "/" the loop
    // does not run and the root itself is returned.
    for (const fs::path& part : abs.value.relative_path()) {
        reached /= part;
        struct stat st {};
        // Filled before the parent is closed below, since ::close may change errno. On each
        // failing way `next` stays negative, so closing the parent leaves no descriptor open.
        Error err;
        int next = -1;
        if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
            err = systemError(errno, "lstat " + reached.string());
        } else if (!S_ISDIR(st.st_mode)) {
            // The entry was examined without following it, so a link shows as a link and not as
            // its target. A file or other entry that is not a folder gets the same error.
            err = ErrLinkedInstallation;
        } else {
            next = retryEINTR(
                [&] { return ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
            if (next < 0) {
                // Replaced by something else since it was examined.
                err = errno == ELOOP || errno == ENOTDIR ? ErrLinkedInstallation
                                                         : systemError(errno, "open " + reached.string());
            }
        }
        ::close(dir);
        if (err) {
            return {nullptr, err};
        }
        dir = next;
    }
    // The last descriptor passes to the Root, which stays tied to the folder that was examined
    // even if the path is renamed later.
    return {std::make_unique<Root>(abs.value, dir), {}};
}

Error lockFile(HostFile& file)
{
    return file.lockFirstByte();
}

}  // namespace launcher::updates
