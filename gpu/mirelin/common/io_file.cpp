/*
 * Wraps one stdio stream with the path, mode and type it was opened with. Open turns mode and type
 * into a stdio mode text and keeps the stream, which Close, a further Open, a move assignment or
 * the destructor ends. A null `file` means closed, and moves hand the stream over so that one
 * object closes it. Failures to open or close are logged, while a failed write is an assertion.
 */
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/assert.h"
#include "common/io_file.h"
#include "common/log.h"

namespace Common::FS {
namespace {

// Write and ReadWrite share "r+", which needs an existing file and keeps its content. Values
// outside the enums give an empty text, which Open refuses.
const char* ModeText(FileAccessMode mode, FileType type) {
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

} // Anonymous namespace

IOFile::IOFile(const std::filesystem::path& path, FileAccessMode mode, FileType type,
               FileShareFlag flag) {
    // The error number is dropped here; IsOpen tells whether it worked.
    Open(path, mode, type, flag);
}

IOFile::~IOFile() {
    Close();
}

IOFile::IOFile(IOFile&& other) noexcept
        : file{std::exchange(other.file, nullptr)}, file_path{std::move(other.file_path)},
          file_access_mode{other.file_access_mode}, file_type{other.file_type} {
    // A moved-from path has an unspecified value, so it is cleared explicitly.
    other.file_path.clear();
}

IOFile& IOFile::operator=(IOFile&& other) noexcept {
    // Without this check a self-move would close the object's own stream.
    if (this != &other) {
        Close();
        file = std::exchange(other.file, nullptr);
        file_path = std::move(other.file_path);
        other.file_path.clear();
        file_access_mode = other.file_access_mode;
        file_type = other.file_type;
    }
    return *this;
}

int IOFile::Open(const std::filesystem::path& path, FileAccessMode mode, FileType type,
                 FileShareFlag /*flag*/) {
    Close();
    file_path = path;
    file_access_mode = mode;
    file_type = type;
    const char* const mode_text = ModeText(mode, type);
    // Cleared so that a stale number is not reported: when fopen is not called, errno stays 0 and
    // EINVAL is returned.
    errno = 0;
    file = mode_text[0] != '\0' ? std::fopen(path.c_str(), mode_text) : nullptr;
    if (file == nullptr) {
        const int error = errno != 0 ? errno : EINVAL;
        LOG_ERROR(Common_Filesystem, "Failed to open the file at path={}, error_message={}",
                  path.string(), std::strerror(error));
        return error;
    }
    return 0;
}

void IOFile::Close() {
    if (file == nullptr) {
        return;
    }
    // fclose writes out buffered data, so a failure can mean lost output. The stream is gone
    // either way, hence the reset below.
    if (std::fclose(file) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to close the file at path={}, ec_message={}",
                  file_path.string(), std::strerror(errno));
    }
    file = nullptr;
}

std::size_t IOFile::WriteBytes(const void* data, std::size_t size, std::size_t count) const {
    errno = 0;
    const std::size_t written = std::fwrite(data, size, count, file);
    // ferror stays set until cleared, so an earlier error on this stream also fails here. The
    // result counts elements, not bytes: ten of size 4 give 10.
    ASSERT_MSG(std::ferror(file) == 0, "Failed to write to file, error = {}", std::strerror(errno));
    std::fflush(file);
    return written;
}

} // namespace Common::FS
