// Helpers of the launcher's tests: a temporary folder, and a child process run to its end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "internal/base/process.h"

namespace launcher::test {

// A new empty folder under /tmp, removed with everything in it at the end.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix)
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a temporary folder";
        }
        path_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Puts the stand-in worker `script` at `to`, with the module of its own that it loads from
// beside it.
inline void installWorker(const std::filesystem::path& script, const std::filesystem::path& to)
{
    std::filesystem::copy_file(script, to);
    std::filesystem::copy_file(script.parent_path() / "player_files.py", to.parent_path() / "player_files.py");
}

// What a child wrote on its output and error streams, and how it ended.
struct Ran {
    std::string out;
    std::string err;
    Error exit;

    // The exit status; -1 after a signal.
    int status() const
    {
        const ExitError* e = as<ExitError>(exit);
        return !exit ? 0 : e ? e->status() : -1;
    }
};

// Runs a command to its end with its output and error streams captured.
inline Ran runToEnd(const Command& cmd)
{
    Ran r;
    ChildProcess::Streams streams;
    streams.pipeOutput = true;
    streams.errorSink = [&](std::string_view b) { r.err.append(b); };
    auto [child, err] = ChildProcess::start(cmd, std::move(streams));
    EXPECT_FALSE(err) << err.message();
    if (err) {
        r.exit = err;
        return r;
    }
    char buf[4096];
    for (;;) {
        auto [n, readErr] = child->readOutput(buf, sizeof buf);
        EXPECT_FALSE(readErr) << readErr.message();
        if (n == 0 || readErr) {
            break;
        }
        r.out.append(buf, n);
    }
    r.exit = child->wait();
    return r;
}

}  // namespace launcher::test
