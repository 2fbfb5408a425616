#pragma once

#include <string_view>

// Log lines and fatal stops of the shader front end, in the GPU half's common log format
// ("GPU [class] <level> file:line function: message" on standard error). Kept small and local
// until the GPU half's shared logging and assertion facilities are available to this library.
namespace Shader::Gcn::Diagnostics {

enum class Level { Trace, Debug, Info, Warning, Error, Critical };

void Write(std::string_view log_class, Level level, const char* file, int line, const char* function,
           std::string_view message);

// Ends the process through the assertion path: writes `headline` ("Assertion Failed!",
// "Unreachable code!", "Unimplemented code!") and the optional detail line as critical lines of
// class "Debug", then the stop line, and exits with code 23.
[[noreturn]] void Fail(const char* file, int line, const char* function, std::string_view headline,
                       std::string_view detail);

} // namespace Shader::Gcn::Diagnostics

#define GCN_LOG(level, ...)                                                                        \
    ::Shader::Gcn::Diagnostics::Write("Render.Recompiler", ::Shader::Gcn::Diagnostics::Level::level, \
                                      __FILE__, __LINE__, __func__, ::fmt::format(__VA_ARGS__))

#define GCN_UNREACHABLE_MSG(...)                                                                   \
    ::Shader::Gcn::Diagnostics::Fail(__FILE__, __LINE__, __func__, "Unreachable code!",           \
                                     ::fmt::format(__VA_ARGS__))

#define GCN_UNREACHABLE()                                                                          \
    ::Shader::Gcn::Diagnostics::Fail(__FILE__, __LINE__, __func__, "Unreachable code!", {})

#define GCN_UNIMPLEMENTED()                                                                        \
    ::Shader::Gcn::Diagnostics::Fail(__FILE__, __LINE__, __func__, "Unimplemented code!", {})
