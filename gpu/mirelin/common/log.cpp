#include "common/log.h"

#include <array>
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

void Write(std::string_view log_class, int level, const char* file, int line, const char* function,
           std::string&& message) {
    if (level < spdlog::level::trace || level >= spdlog::level::off) {
        return; // "off" and out-of-range levels are never printed
    }
    std::lock_guard lock{WriterMutex()};
    try {
        const std::string text = Detail::FormatLine(log_class, level, file, line, function, message);
        // stderr is unbuffered: one fwrite is one write of the whole line. Failures are ignored.
        [[maybe_unused]] const auto written = std::fwrite(text.data(), 1, text.size(), stderr);
    } catch (...) {
        // Out of memory while formatting: the line is lost, the caller goes on.
    }
}

} // namespace Common::Log
