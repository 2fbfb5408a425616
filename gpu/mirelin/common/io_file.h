// A file owned by one object: opened at construction, closed on destruction.
#pragma once

#include <cstdio>
#include <filesystem>
#include <span>
#include <type_traits>

#include "common/types.h"

namespace Common::FS {

enum class FileAccessMode : int {
    Read = 1,
    Write = 2,
    ReadWrite = 3,
    Append = 4,
    ReadAppend = 5,
    // Creates the file or empties an existing one.
    Create = 8,
};

enum class FileType : int {
    BinaryFile = 0,
    TextFile = 1,
};

enum class FileShareFlag : int {
    ShareNone = 0,
    ShareReadOnly = 1,
    ShareWriteOnly = 2,
    ShareReadWrite = 3,
};

class IOFile {
public:
    IOFile() = default;
    IOFile(const std::filesystem::path& path, FileAccessMode mode,
           FileType type = FileType::BinaryFile, FileShareFlag flag = FileShareFlag::ShareReadOnly);
    ~IOFile();

    IOFile(const IOFile&) = delete;
    IOFile& operator=(const IOFile&) = delete;
    IOFile(IOFile&& other) noexcept;
    IOFile& operator=(IOFile&& other) noexcept;

    // 0 on success, else the error number; a failure is logged.
    int Open(const std::filesystem::path& path, FileAccessMode mode,
             FileType type = FileType::BinaryFile,
             FileShareFlag flag = FileShareFlag::ShareReadOnly);
    void Close();

    [[nodiscard]] bool IsOpen() const noexcept {
        return file != nullptr;
    }

    // Elements written; 0 when no file is open. A write error is fatal.
    template <typename T>
    requires(sizeof(T) == 1 || sizeof(T) == 4) && std::is_trivially_copyable_v<T> std::size_t
        WriteSpan(std::span<const T> data) const {
        if (!IsOpen()) {
            return 0;
        }
        return WriteBytes(data.data(), sizeof(T), data.size());
    }

private:
    std::size_t WriteBytes(const void* data, std::size_t size, std::size_t count) const;

    std::FILE* file = nullptr;
    std::filesystem::path file_path;
    FileAccessMode file_access_mode{};
    FileType file_type{};
};

} // namespace Common::FS
