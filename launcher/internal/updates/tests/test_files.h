// Files, folders, programs and bytes for the updater's tests.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "scratch.h"

namespace launcher {

// Errors print as their text in test failures.
inline void PrintTo(const Error& err, std::ostream* os)
{
    *os << quote(err.message());
}

}  // namespace launcher

namespace launcher::updates::testing {

using json = nlohmann::json;
namespace fs = std::filesystem;

inline void writeFile(const fs::path& path, std::string_view bytes)
{
    ASSERT_NO_THROW(writeBytes(path, bytes));
}

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string randomBytes(size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(rng());
    }
    return out;
}

// Runs a program and returns its standard output; a failure of the program fails the test.
inline std::string runProgram(const std::string& program, std::vector<std::string> args)
{
    Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    std::string errors;
    Result<std::unique_ptr<ChildProcess>> child =
        ChildProcess::start(cmd, {.pipeOutput = true, .errorSink = [&](std::string_view s) { errors += s; }});
    if (child.err) {
        ADD_FAILURE() << child.err.message();
        return {};
    }
    std::string out;
    char buf[4096];
    for (;;) {
        Result<size_t> n = child.value->readOutput(buf, sizeof buf);
        if (n.err || n.value == 0) {
            break;
        }
        out.append(buf, n.value);
    }
    if (Error err = child.value->wait()) {
        ADD_FAILURE() << program << ": " << err.message() << "\n" << errors;
    }
    return out;
}

}  // namespace launcher::updates::testing
