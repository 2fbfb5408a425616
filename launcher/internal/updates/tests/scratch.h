// Scratch folders and files for the updater's tests and benchmarks (no test framework needed).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace launcher::updates::testing {

namespace fs = std::filesystem;

// A new folder, removed with everything in it at the end. Its path is resolved: the updater
// refuses folders reached through links.
class TempDir {
public:
    // A folder in `base`: "/tmp", or "/dev/shm" for work whose flushes cost nothing there.
    explicit TempDir(const fs::path& base = "/tmp")
    {
        std::string pattern = (base / "vardenne-update-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed in " + base.string());
        }
        path_ = fs::canonical(pattern);
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Writes a whole file, replacing what was there; throws when that fails.
inline void writeBytes(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.good()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace launcher::updates::testing
