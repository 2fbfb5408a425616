// Files the updater writes. The platform's file calls stay behind this interface.
#pragma once

#include <filesystem>
#include <memory>

#include "internal/base/errors.h"
#include "stream.h"

namespace launcher::updates {

// A new file open for writing.
class OutputFile : public Writer {
public:
    // Creates the file, failing when anything exists at the path; readable and writable by its
    // owner only.
    static Result<std::unique_ptr<OutputFile>> createExclusive(const std::filesystem::path& path);

    // Closes the file when `close` was not called.
    ~OutputFile() override;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    Error write(std::span<const char> bytes) override;
    // Flushes what was written to stable storage.
    Error sync();
    // Closes the file; later calls fail.
    Error close();

private:
    OutputFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::filesystem::path path_;
    int fd_;
};

// Removes a file.
Error removeFile(const std::filesystem::path& path);

}  // namespace launcher::updates
