/*
 * Works out where the running title's cache goes on disk, or that it gets no folder at all. Each
 * folder function builds on the one before: the serial is checked first, then joined to the user's
 * cache folder, then extended for the pipeline binaries. None of them creates a folder.
 */
#include "cache_folder.h"

#include <atomic>

#include "common/log.h"
#include "common/path_util.h"
#include "shim/elf_info.h"

namespace Storage {

bool IsUsableSerial(std::string_view serial) {
    if (serial.empty() || serial.size() > 15) {
        return false;
    }
    for (const char c : serial) {
        // Dots and slashes are refused, so a serial such as ".." cannot lead out of the cache
        // folder.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::optional<std::filesystem::path> TitleCacheFolder() {
    const std::string& serial = Common::ElfInfo::Instance().GameSerial();
    if (!IsUsableSerial(serial)) {
        static std::atomic<bool> warned{false};
        // exchange lets one thread through, even when several arrive together.
        if (!warned.exchange(true)) {
            LOG_WARNING(Render,
                        "The title identifier \"{}\" is not usable as a folder name (1 to 15 "
                        "letters, digits, '_' or '-'): the pipeline cache keeps nothing on disk",
                        serial);
        }
        return std::nullopt;
    }
    return Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / serial;
}

std::optional<std::filesystem::path> PipelineBinaryFolder() {
    auto folder = TitleCacheFolder();
    if (!folder) {
        return std::nullopt;
    }
    return *folder / "pipeline-binaries";
}

} // namespace Storage
