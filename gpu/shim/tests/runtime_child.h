// Test fixture: the runtime program as a child process whose output is read while it runs.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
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

// Starts the runtime with `args`, in the environment runtime::test::spawn_program gives it.
inline Child Start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    static int counter = 0;
    const fs::path dir = fs::temp_directory_path() / ("vardenne-window-run-" + std::to_string(getpid()));
    fs::create_directories(dir);
    Child child;
    child.out = dir / ("run" + std::to_string(counter) + ".out");
    child.err = dir / ("run" + std::to_string(counter++) + ".err");
    child.pid =
        runtime::test::spawn_program(VARDENNE_RUNTIME_PATH, args, extra_env, child.out, child.err);
    return child;
}

// The child's exit code; -1 when it did not exit normally.
inline int WaitExit(const Child& child) {
    int status = 0;
    if (waitpid(child.pid, &status, 0) != child.pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace shim_test
