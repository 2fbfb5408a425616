// Linux form of the file wrapper: opened through the player's files (no link at the name, no wait
// on a named pipe, a regular file only), share modes as locks on the open file description taken
// before anything is truncated, the descriptor as the mapping handle, fsync as the commit.
#include "common/io_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/path_util.h"
#include "common/string_util.h"
#include "user_files.h"

namespace Common::FS {

namespace {

struct OpenForm {
    UserFiles::Access access;
    bool truncate;
};

// The player's files' access of a stdio mode text; the truncation of "w" waits until the share
// lock is held.
OpenForm FormOf(std::string_view mode) {
    const bool update = mode.find('+') != std::string_view::npos;
    switch (mode.front()) {
    case 'r':
        return {update ? UserFiles::Access::ReadWrite : UserFiles::Access::Read, false};
    case 'w':
        return {update ? UserFiles::Access::ReadWriteCreate : UserFiles::Access::Truncate, true};
    default: // 'a'
        return {update ? UserFiles::Access::ReadAppend : UserFiles::Access::Append, false};
    }
}

// Opens the file through the player's files: no link at its name is followed and nothing waits
// on what stands there; only a regular file is taken. The descriptor, or -1 with `error` set.
int OpenRegular(const std::filesystem::path& path, UserFiles::Access access, int& error) {
    UserFiles::Folder folder;
    UserFiles::File file;
    std::string name;
    std::error_code failed = UserFiles::Folder::OpenParentOf(path, &folder, &name);
    if (!failed) {
        failed = folder.OpenFile(name, access, &file, 0644);
    }
    if (!failed) {
        failed = file.StatRegular();
    }
    if (failed) {
        error = failed.value();
        return -1;
    }
    return static_cast<int>(file.Release());
}

// A lock on the whole file for as long as this open file description lives: 0, or EACCES when
// another open holds it in a mode that excludes this one (a sharing violation). flock locks belong
// to the open file description, like OFD locks, and unlike them take no account of the access
// mode, so a read-only open can hold the file exclusively. A drive that keeps no locks (a network
// share without its lock service) cannot hold a share mode: the file is used unshared there, as
// the run's other files are, after one line in the log for the run.
int TakeShareLock(int fd, FileShareFlag flag, const std::filesystem::path& path) {
    const int kind = flag == FileShareFlag::ShareNone ? LOCK_EX : LOCK_SH;
    if (flock(fd, kind | LOCK_NB) == 0) {
        return 0;
    }
    const std::error_code error(errno, std::generic_category());
    if (UserFiles::HeldElsewhere(error)) {
        return EACCES;
    }
    static std::atomic_flag said;
    if (!said.test_and_set()) {
        LOG_WARNING(Common_Filesystem, "{}", UserFiles::UnlockedLine("the file", PathToUTF8String(path), error));
    }
    return 0;
}

int OriginOf(SeekOrigin origin) {
    switch (origin) {
    case SeekOrigin::SetOrigin:
        return SEEK_SET;
    case SeekOrigin::CurrentPosition:
        return SEEK_CUR;
    case SeekOrigin::End:
        return SEEK_END;
    }
    UNREACHABLE_MSG("Impossible SeekOrigin {}", static_cast<u32>(origin));
}

} // namespace

const char* AccessModeText(FileAccessMode mode, FileType type) {
    const bool binary = type == FileType::BinaryFile;
    if (type != FileType::BinaryFile && type != FileType::TextFile) {
        return "";
    }
    switch (mode) {
    case FileAccessMode::Read:
        return binary ? "rb" : "r";
    case FileAccessMode::Write:
    case FileAccessMode::ReadWrite:
        return binary ? "r+b" : "r+";
    case FileAccessMode::Append:
        return binary ? "ab" : "a";
    case FileAccessMode::ReadAppend:
        return binary ? "a+b" : "a+";
    case FileAccessMode::Create:
        return binary ? "wb" : "w";
    }
    return "";
}

IOFile::IOFile(const std::filesystem::path& path, FileAccessMode mode, FileType type,
               FileShareFlag flag) {
    Open(path, mode, type, flag);
}

IOFile::IOFile(const std::string& path, FileAccessMode mode, FileType type, FileShareFlag flag)
    : IOFile(std::filesystem::path{std::u8string{path.begin(), path.end()}}, mode, type, flag) {}

IOFile::IOFile(std::string_view path, FileAccessMode mode, FileType type, FileShareFlag flag)
    : IOFile(std::filesystem::path{std::u8string{path.begin(), path.end()}}, mode, type, flag) {}

IOFile::~IOFile() {
    Close();
}

IOFile::IOFile(IOFile&& other) noexcept {
    *this = std::move(other);
}

IOFile& IOFile::operator=(IOFile&& other) noexcept {
    if (this != &other) {
        Close();
        file = std::exchange(other.file, nullptr);
        file_path = std::exchange(other.file_path, {});
        file_access_mode = std::exchange(other.file_access_mode, {});
        file_type = std::exchange(other.file_type, {});
        file_mapping = std::exchange(other.file_mapping, 0);
    }
    return *this;
}

int IOFile::Open(const std::filesystem::path& path, FileAccessMode mode, FileType type,
                 FileShareFlag flag) {
    Close();
    file_path = path;
    file_access_mode = mode;
    file_type = type;
    errno = 0;
    const std::string_view mode_text = AccessModeText(mode, type);
    int error = EINVAL;
    if (!mode_text.empty()) {
        const OpenForm form = FormOf(mode_text);
        const int fd = OpenRegular(path, form.access, error);
        if (fd < 0) {
            // `error` says why
        } else if ((error = TakeShareLock(fd, flag, path)) != 0) {
            ::close(fd);
        } else if (form.truncate && ftruncate(fd, 0) != 0) {
            error = errno;
            ::close(fd);
        } else if ((file = fdopen(fd, mode_text.data())) == nullptr) {
            error = errno;
            ::close(fd);
        } else {
            error = 0;
        }
    }
    if (error != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to open the file at path={}, error_message={}",
                  PathToUTF8String(file_path), std::strerror(error));
    }
    return error;
}

void IOFile::Close() {
    if (file == nullptr) {
        return;
    }
    errno = 0;
    if (std::fclose(file) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to close the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), std::strerror(errno));
    }
    file = nullptr;
    // The mapping handle is the descriptor, which closed with the stream.
    file_mapping = 0;
}

std::size_t IOFile::ReadBytes(void* data, std::size_t size, std::size_t count) const {
    if (!IsOpen()) {
        return 0;
    }
    errno = 0;
    const std::size_t read = std::fread(data, size, count, file);
    ASSERT_MSG(!std::ferror(file), "Failed to read file, error = {}", std::strerror(errno));
    return read;
}

std::size_t IOFile::WriteBytes(const void* data, std::size_t size, std::size_t count) const {
    if (!IsOpen()) {
        return 0;
    }
    errno = 0;
    const std::size_t written = std::fwrite(data, size, count, file);
    ASSERT_MSG(!std::ferror(file), "Failed to write to file, error = {}", std::strerror(errno));
    std::fflush(file);
    return written;
}

std::string IOFile::ReadString(std::size_t length) const {
    std::string text(length, '\0');
    text.resize(ReadRaw<char>(text.data(), length));
    return text;
}

u64 IOFile::GetSize() const {
    if (!IsOpen()) {
        return 0;
    }
    std::fflush(file);
    struct stat info {};
    if (fstat(fileno(file), &info) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to retrieve the file size of path={}, ec_message={}",
                  PathToUTF8String(file_path), std::strerror(errno));
        return 0;
    }
    return static_cast<u64>(info.st_size);
}

bool IOFile::Seek(s64 offset, SeekOrigin origin) const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    if (fseeko(file, offset, OriginOf(origin)) != 0) {
        LOG_ERROR(Common_Filesystem,
                  "Failed to seek the file at path={}, offset={}, origin={}, ec_message={}",
                  PathToUTF8String(file_path), offset, static_cast<u32>(origin),
                  std::strerror(errno));
        return false;
    }
    return true;
}

s64 IOFile::Tell() const {
    if (!IsOpen()) {
        return 0;
    }
    return static_cast<s64>(ftello(file));
}

bool IOFile::Flush() const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    if (std::fflush(file) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to flush the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), std::strerror(errno));
        return false;
    }
    return true;
}

bool IOFile::Commit() const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to commit the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), std::strerror(errno));
        return false;
    }
    return true;
}

bool IOFile::SetSize(u64 size) const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    std::fflush(file);
    if (ftruncate(fileno(file), static_cast<off_t>(size)) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to resize the file at path={}, size={}, ec_message={}",
                  PathToUTF8String(file_path), size, std::strerror(errno));
        return false;
    }
    return true;
}

bool RemoveName(const std::filesystem::path& path) {
    return ::unlink(path.c_str()) == 0;
}

void IOFile::Unlink() {
    if (!IsOpen()) {
        return;
    }
    if (::unlink(file_path.c_str()) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to unlink the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), std::strerror(errno));
    }
}

uptr IOFile::GetFileMapping() {
    if (file_mapping != 0) {
        return file_mapping;
    }
    ASSERT_MSG(IsOpen(), "{}", "no file to map");
    // mmap takes the descriptor itself, whatever the access mode.
    file_mapping = static_cast<uptr>(fileno(file));
    return file_mapping;
}

} // namespace Common::FS
