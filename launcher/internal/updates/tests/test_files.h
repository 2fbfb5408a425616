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

// A new folder, removed with everything in it at the end. Its path is resolved: the updater
// refuses folders reached through links.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/vardenne-update-test-XXXXXX";
        if (!::mkdtemp(pattern)) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = fs::canonical(pattern);
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void writeFile(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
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
