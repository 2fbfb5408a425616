// The file wrapper of the GPU half's caches and dump writers: a stdio stream with an access mode,
// a file type and a share mode held for as long as the file is open.
#pragma once

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/types.h"

namespace Common::FS {

enum class FileAccessMode : int {
    Read = 1,
    Write = 2, // an existing file, for update, not truncated
    ReadWrite = 3,
    Append = 4,
    ReadAppend = 5,
    Create = 8, // created or truncated
};

enum class FileType : int {
    BinaryFile = 0,
    TextFile = 1,
};

// What other openers of the same file may do while this one holds it. Here the modes are
// advisory locks on the open file: ShareNone holds it exclusively, every other mode shared, so
// an exclusive holder refuses every other open and is refused while anyone holds it.
enum class FileShareFlag : int {
    ShareNone = 0,
    ShareReadOnly = 1,
    ShareWriteOnly = 2,
    ShareReadWrite = 3,
};

enum class SeekOrigin : u32 {
    SetOrigin = 0,
    CurrentPosition = 1,
    End = 2,
};

// The stdio mode text of an access mode and type; empty for anything outside the table.
const char* AccessModeText(FileAccessMode mode, FileType type);

// Removes one name that is not a folder: a file, or a link itself (never what the link names).
// False when nothing was removed.
bool RemoveName(const std::filesystem::path& path);

class IOFile {
public:
    IOFile() = default;
    IOFile(const std::filesystem::path& path, FileAccessMode mode,
           FileType type = FileType::BinaryFile, FileShareFlag flag = FileShareFlag::ShareReadOnly);
    IOFile(const std::string& path, FileAccessMode mode, FileType type = FileType::BinaryFile,
           FileShareFlag flag = FileShareFlag::ShareReadOnly);
    IOFile(std::string_view path, FileAccessMode mode, FileType type = FileType::BinaryFile,
           FileShareFlag flag = FileShareFlag::ShareReadOnly);
    ~IOFile();

    IOFile(const IOFile&) = delete;
    IOFile& operator=(const IOFile&) = delete;
    IOFile(IOFile&& other) noexcept;
    IOFile& operator=(IOFile&& other) noexcept;

    // Closes any open file and opens this one; 0 on success, else the error number.
    int Open(const std::filesystem::path& path, FileAccessMode mode,
             FileType type = FileType::BinaryFile, FileShareFlag flag = FileShareFlag::ShareReadOnly);
    void Close();

    bool IsOpen() const {
        return file != nullptr;
    }
    const std::filesystem::path& GetPath() const {
        return file_path;
    }
    FileAccessMode GetAccessMode() const {
        return file_access_mode;
    }
    FileType GetType() const {
        return file_type;
    }

    // Element sizes 1 and 4. A read or write error is an assertion failure.
    template <typename T>
    std::size_t ReadRaw(void* data, std::size_t count) const {
        static_assert(sizeof(T) == 1 || sizeof(T) == 4);
        return ReadBytes(data, sizeof(T), count);
    }
    template <typename T>
    std::size_t WriteRaw(const void* data, std::size_t count) const {
        static_assert(sizeof(T) == 1 || sizeof(T) == 4);
        return WriteBytes(data, sizeof(T), count);
    }
    template <typename T>
    std::size_t WriteSpan(std::span<const T> data) const {
        static_assert(sizeof(T) == 1 || sizeof(T) == 4);
        if (!IsOpen()) {
            return 0;
        }
        return WriteBytes(data.data(), sizeof(T), data.size());
    }
    std::string ReadString(std::size_t length) const;

    u64 GetSize() const;
    bool Seek(s64 offset, SeekOrigin origin = SeekOrigin::SetOrigin) const;
    s64 Tell() const;
    bool Flush() const;
    // Flushes to the disk.
    bool Commit() const;
    bool SetSize(u64 size) const;
    // Removes the name; the open file stays usable until it is closed.
    void Unlink();
    // The mapping handle of the file: here its descriptor, for mmap.
    uptr GetFileMapping();

private:
    std::size_t ReadBytes(void* data, std::size_t size, std::size_t count) const;
    std::size_t WriteBytes(const void* data, std::size_t size, std::size_t count) const;

    std::FILE* file = nullptr;
    std::filesystem::path file_path;
    FileAccessMode file_access_mode{};
    FileType file_type{};
    uptr file_mapping = 0;
};

} // namespace Common::FS
