// Test fixture: the runtime program as a child process whose output is read while it runs.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tests/run_runtime.h"

namespace shim_test {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
    return runtime::test::read_file(path);
}

struct Child {
    pid_t pid = -1;
    fs::path out;
    fs::path err;
};

// Starts `program` (the runtime unless another is named, which then runs the runtime itself) with
// `args`, in the environment runtime::test::spawn_program gives it, in the working folder `cwd`
// when one is given, with the signals of `blocked` blocked when a set is given.
inline Child Start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                   const std::string& cwd = {}, const sigset_t* blocked = nullptr,
                   const std::string& program = VARDENNE_RUNTIME_PATH) {
    static int counter = 0;
    static const common::test::ScratchFolder folder{"vardenne-window-run-"};
    const fs::path& dir = folder.path();
    Child child;
    child.out = dir / ("run" + std::to_string(counter) + ".out");
    child.err = dir / ("run" + std::to_string(counter++) + ".err");
    child.pid = runtime::test::spawn_program(program, args, extra_env, child.out, child.err, cwd, -1, blocked);
    return child;
}

// Waits until the child's standard output holds `text` or the child ended; the limit only keeps
// a broken build from hanging the suite.
inline bool WaitForOutput(const Child& child, const std::string& text) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < limit) {
        if (ReadFile(child.out).find(text) != std::string::npos) {
            return true;
        }
        if (waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The child's exit code; -1 when it did not exit normally.
inline int WaitExit(const Child& child) {
    int status = 0;
    if (waitpid(child.pid, &status, 0) != child.pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

#ifdef XDOTOOL
// xdotool with its arguments, with a time limit, so that a window that never shows cannot hold
// up the suite; its exit code.
inline int Xdotool(const std::string& arguments) {
    return std::system(
        ("timeout 60 " + std::string(XDOTOOL) + " " + arguments + " >/dev/null 2>&1").c_str());
}
#endif

} // namespace shim_test
