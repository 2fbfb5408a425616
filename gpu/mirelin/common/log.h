// One-line logging of the GPU half to standard error and to the GPU log file.
//
//   LOG_WARNING(Render_Vulkan, "image {} has no view", id);
//
// A line reads "GPU [class] <Level> file:line function: message". The terminal shows the lines at
// or above the threshold set by VARDENNE_GPU_LOG (default: warning); once the log file is open it
// also gets the info lines, so that details of the run are kept without filling the terminal.
// Nothing is formatted when neither wants the level.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace spdlog::level {
enum level_enum : int {
    trace = 0,
    debug = 1,
    info = 2,
    warn = 3,
    err = 4,
    critical = 5,
    off = 6,
};
} // namespace spdlog::level

namespace Common::Log {

// Component names printed in the first bracket of a line.
namespace Class {
inline constexpr std::string_view Core = "Core";
inline constexpr std::string_view Render = "Render";
inline constexpr std::string_view Render_Vulkan = "Render.Vulkan";
inline constexpr std::string_view Render_Recompiler = "Render.Recompiler";
inline constexpr std::string_view Frontend = "Frontend";
inline constexpr std::string_view Common_Filesystem = "Common.Filesystem";
inline constexpr std::string_view Lib_GnmDriver = "Lib.GnmDriver";
inline constexpr std::string_view Lib_VideoOut = "Lib.VideoOut";
inline constexpr std::string_view Lib_AvPlayer = "Lib.AvPlayer";
inline constexpr std::string_view Lib_SaveDataDialog = "Lib.SaveDataDialog";
inline constexpr std::string_view Kernel_Event = "Kernel.Event";
inline constexpr std::string_view Debug = "Debug";
inline constexpr std::string_view ImGui = "ImGui";
} // namespace Class

namespace Detail {
// Threshold named by a VARDENNE_GPU_LOG value; null, unknown or differently cased text gives warn.
int ParseThreshold(const char* value) noexcept;
// Threshold of this process, read from the environment once.
int Threshold() noexcept;
// The complete line Write emits, including its line feed.
std::string FormatLine(std::string_view log_class, int level, const char* file, int line,
                       const char* function, std::string_view message);
// Printed level name; empty for levels that are never printed.
std::string_view LevelName(int level) noexcept;
// The lowest level that the terminal or the log file takes.
int LowestThreshold() noexcept;
} // namespace Detail

// Whether lines of this level reach the terminal.
inline bool ShowsOnTerminal(int level) noexcept {
    return level >= Detail::Threshold();
}

inline bool ShouldLog(int level) noexcept {
    return level >= Detail::LowestThreshold();
}

// Starts the log file at `path`, replacing the file of an earlier run: from then on it takes every
// line at info level and above (and the lower ones the terminal shows), until it holds 32 MiB;
// after that only warnings and worse. False, with the reason in `error` when given, when the file
// cannot be made; the terminal is then the only log.
//
// The threads that log do not write the file: a line joins the pending ones, which a writer
// thread writes in their sequence a batch at a time (within about 2 ms). A warning or worse is
// written at once with every line before it, and the ends of the process (an assertion, the
// runtime's exit, a normal exit) write what is pending; only a kill from outside can lose the
// last few milliseconds of lines below warning level.
bool OpenFile(const std::string& path, std::string* error = nullptr);
// Writes the pending lines to the log file now. False when they could not be had within half a
// second (a thread stopped in the middle of a write).
bool Flush();
// Writes the pending lines and tells whether every line logged to the file so far is in it:
// false, with the reason, when a write failed (a full disk) or the lines could not be had within
// the flush's time.
bool Written(std::string* reason);
// The open log file's path, or an empty text.
std::string FilePath();
// Whether the log file is open and still takes lines of this level (past its 32 MiB it keeps only
// warnings and worse).
bool FileTakes(int level);

void Write(std::string_view log_class, int level, const char* file, int line, const char* function,
           std::string&& message);

} // namespace Common::Log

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
