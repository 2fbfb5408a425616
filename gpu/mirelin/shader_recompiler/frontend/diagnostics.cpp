/*
 * Formats diagnostics into single lines for standard error and ends the process on a fatal one. A
 * message is built in full first and then written under one lock, so lines from several threads do
 * not mix. The fatal path sends its headline and detail through the same writer before it exits.
 */
#include "shader_recompiler/frontend/diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace Shader::Gcn::Diagnostics {
namespace {

std::mutex log_mutex;

const char* LevelName(Level level) {
    switch (level) {
    case Level::Trace:
        return "Trace";
    case Level::Debug:
        return "Debug";
    case Level::Info:
        return "Info";
    case Level::Warning:
        return "Warning";
    case Level::Error:
        return "Error";
    case Level::Critical:
        return "Critical";
    }
    return "Unknown";
}

std::string_view FileName(std::string_view path) {
    // Accepts both separators: "a\b/c.cpp" gives "c.cpp", and a path without one is returned
    // whole.
    const auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

void Write(std::string_view log_class, Level level, const char* file, int line, const char* function,
           std::string_view message) {
    const std::string text = fmt::format("GPU [{}] <{}> {}:{} {}: {}\n", log_class, LevelName(level),
                                         FileName(file), line, function, message);
    std::scoped_lock lock{log_mutex};
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void Fail(const char* file, int line, const char* function, std::string_view headline,
          std::string_view detail) {
    // Headline and detail take the lock separately, so another thread's line can fall between
    // them.
    Write("Debug", Level::Critical, file, line, function, headline);
    if (!detail.empty()) {
        Write("Debug", Level::Critical, file, line, function, detail);
    }
    std::fputs("STOP: GPU library assertion failed (see GPU log above)\n", stderr);
    std::fflush(stderr);
    // Skips destructors and exit handlers, and need not flush streams, hence the explicit flush
    // before it.
    std::_Exit(23);
}

} // namespace Shader::Gcn::Diagnostics
