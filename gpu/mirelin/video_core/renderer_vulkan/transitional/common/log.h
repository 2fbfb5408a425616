// Transitional stand-in for the GPU half's log until the common library is merged: same macros,
// same line format, no threshold configuration beyond VARDENNE_GPU_LOG.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace spdlog::level {
// The values are used as numbers: ShouldLog compares them, and Write uses them as an index into
// its six names, so 0 to 5 must keep this order. off is 6, past the end of that table, and is not
// a level to write with.
enum level_enum : int { trace = 0, debug = 1, info = 2, warn = 3, err = 4, critical = 5, off = 6 };
}

namespace Common::Log {
namespace Class {
// The LOG macros paste their first argument behind Class::, so a new log class needs a constant
// here with exactly that identifier.
inline constexpr std::string_view Render_Vulkan = "Render.Vulkan";
inline constexpr std::string_view Debug = "Debug";
} // namespace Class

// The environment is read once, on the first call, and later changes to it have no effect. The
// match is exact and lower case: "error" gives 4, while "Error", an unknown word or no value gives
// 3, the warning level.
inline int Threshold() noexcept {
    static const int threshold = [] {
        const char* v = std::getenv("VARDENNE_GPU_LOG");
        if (!v) return 3;
        const char* names[] = {"trace", "debug", "info", "warning", "error", "critical"};
        for (int i = 0; i < 6; ++i)
            if (std::strcmp(v, names[i]) == 0) return i;
        return 3;
    }();
    return threshold;
}
inline bool ShouldLog(int level) noexcept { return level >= Threshold(); }
inline void Write(std::string_view log_class, int level, const char* file, int line,
                  const char* function, std::string&& message) {
    static std::mutex mutex;
    static const char* names[] = {"Trace", "Debug", "Info", "Warning", "Error", "Critical"};
    const char* slash = std::strrchr(file, '/');
    // The lock covers building and writing the line, so lines from different threads come out
    // whole and one after the other.
    std::lock_guard lock{mutex};
    const std::string text = fmt::format("GPU [{}] <{}> {}:{} {}: {}\n", log_class, names[level],
                                         slash ? slash + 1 : file, line, function, message);
    std::fwrite(text.data(), 1, text.size(), stderr);
}
} // namespace Common::Log

// The level is tested before the arguments are formatted. A suppressed message therefore costs no
// formatting, and its argument expressions are not evaluated, so they must not carry needed side
// effects.
#define GPU_LOG_AT(level, log_class, ...)                                                          \
    do {                                                                                           \
        if (::Common::Log::ShouldLog(level)) {                                                     \
            ::Common::Log::Write(::Common::Log::Class::log_class, level, __FILE__, __LINE__,       \
                                 __func__, ::fmt::format(__VA_ARGS__));                            \
        }                                                                                          \
    } while (0)

#define LOG_TRACE(log_class, ...) GPU_LOG_AT(::spdlog::level::trace, log_class, __VA_ARGS__)
#define LOG_DEBUG(log_class, ...) GPU_LOG_AT(::spdlog::level::debug, log_class, __VA_ARGS__)
#define LOG_INFO(log_class, ...) GPU_LOG_AT(::spdlog::level::info, log_class, __VA_ARGS__)
#define LOG_WARNING(log_class, ...) GPU_LOG_AT(::spdlog::level::warn, log_class, __VA_ARGS__)
#define LOG_ERROR(log_class, ...) GPU_LOG_AT(::spdlog::level::err, log_class, __VA_ARGS__)
#define LOG_CRITICAL(log_class, ...) GPU_LOG_AT(::spdlog::level::critical, log_class, __VA_ARGS__)
