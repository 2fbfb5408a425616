#include "common/log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Common::Log {

namespace {

struct LevelText {
    std::string_view key;  // VARDENNE_GPU_LOG value
    std::string_view name; // printed name
};

constexpr std::array<LevelText, 6> kLevels{{
    {"trace", "Trace"},
    {"debug", "Debug"},
    {"info", "Info"},
    {"warning", "Warning"},
    {"error", "Error"},
    {"critical", "Critical"},
}};

std::mutex& WriterMutex() {
    static std::mutex mutex;
    return mutex;
}

// The log file, under the writer mutex.
struct LogFile {
    std::FILE* stream = nullptr;
    std::string path;
    std::size_t written = 0;
};

LogFile& File() {
    static LogFile file;
    return file;
}

// The lowest level the log file takes; off while none is open.
std::atomic<int> g_file_threshold{spdlog::level::off};

// The size after which the log file keeps only warnings and worse.
constexpr std::size_t FileDetailLimit = std::size_t{32} << 20;

} // namespace

namespace Detail {

int ParseThreshold(const char* value) noexcept {
    if (value != nullptr) {
        for (std::size_t i = 0; i < kLevels.size(); ++i) {
            if (kLevels[i].key == value) {
                return static_cast<int>(i);
            }
        }
    }
    return spdlog::level::warn;
}

int Threshold() noexcept {
    // Function-local static: initialised exactly once, also with concurrent first callers.
    static const int threshold = ParseThreshold(std::getenv("VARDENNE_GPU_LOG"));
    return threshold;
}

int LowestThreshold() noexcept {
    return std::min(Threshold(), g_file_threshold.load(std::memory_order_relaxed));
}

std::string_view LevelName(int level) noexcept {
    if (level < 0 || level >= static_cast<int>(kLevels.size())) {
        return {};
    }
    return kLevels[static_cast<std::size_t>(level)].name;
}

std::string FormatLine(std::string_view log_class, int level, const char* file, int line,
                       const char* function, std::string_view message) {
    std::string_view file_name = file != nullptr ? file : "";
    if (const auto slash = file_name.rfind('/'); slash != std::string_view::npos) {
        file_name.remove_prefix(slash + 1);
    }
    return fmt::format("GPU [{}] <{}> {}:{} {}: {}\n", log_class, LevelName(level), file_name, line,
                       function != nullptr ? function : "", message);
}

} // namespace Detail

bool OpenFile(const std::string& path, std::string* error) {
    std::FILE* stream = std::fopen(path.c_str(), "w");
    if (stream == nullptr) {
        if (error != nullptr) {
            *error = std::strerror(errno);
        }
        return false;
    }
    std::lock_guard lock{WriterMutex()};
    LogFile& log_file = File();
    if (log_file.stream != nullptr) {
        std::fclose(log_file.stream);
    }
    log_file.stream = stream;
    log_file.path = path;
    log_file.written = 0;
    g_file_threshold.store(std::min(Detail::Threshold(), static_cast<int>(spdlog::level::info)),
                           std::memory_order_relaxed);
    return true;
}

std::string FilePath() {
    std::lock_guard lock{WriterMutex()};
    return File().path;
}

void Write(std::string_view log_class, int level, const char* file, int line, const char* function,
           std::string&& message) {
    if (level < spdlog::level::trace || level >= spdlog::level::off) {
        return; // "off" and out-of-range levels are never printed
    }
    const bool terminal = ShowsOnTerminal(level);
    std::lock_guard lock{WriterMutex()};
    LogFile& log_file = File();
    std::FILE* const stream = log_file.stream;
    const bool to_file =
        stream != nullptr && level >= g_file_threshold.load(std::memory_order_relaxed);
    if (!terminal && !to_file) {
        return;
    }
    try {
        const std::string text = Detail::FormatLine(log_class, level, file, line, function, message);
        // stderr is unbuffered: one fwrite is one write of the whole line. Failures are ignored.
        if (terminal) {
            [[maybe_unused]] const auto written = std::fwrite(text.data(), 1, text.size(), stderr);
        }
        // Flushed per line, so that the file holds everything up to a sudden end of the process.
        if (to_file) {
            [[maybe_unused]] const auto written = std::fwrite(text.data(), 1, text.size(), stream);
            log_file.written += text.size();
            // A chatty run must not fill the disk: past the limit the file keeps only warnings
            // and worse, which the terminal shows too.
            if (log_file.written >= FileDetailLimit &&
                g_file_threshold.load(std::memory_order_relaxed) < spdlog::level::warn) {
                g_file_threshold.store(spdlog::level::warn, std::memory_order_relaxed);
                const std::string note = fmt::format(
                    "GPU log: {} MiB written; lines below warning level are left out from here on\n",
                    FileDetailLimit >> 20);
                [[maybe_unused]] const auto noted =
                    std::fwrite(note.data(), 1, note.size(), stream);
            }
            std::fflush(stream);
        }
    } catch (...) {
        // Out of memory while formatting: the line is lost, the caller goes on.
    }
}

} // namespace Common::Log
