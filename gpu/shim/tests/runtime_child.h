// Test fixture: the runtime program as a child process whose output is read while it runs.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace shim_test {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
    std::ifstream file{path, std::ios::binary};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct Child {
    pid_t pid = -1;
    fs::path out;
    fs::path err;
};

// Starts the runtime with `args`; the environment is ours without any VARDENNE_ variable, plus
// `extra_env`.
inline Child Start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    static int counter = 0;
    const fs::path dir = fs::temp_directory_path() / ("vardenne-window-run-" + std::to_string(getpid()));
    fs::create_directories(dir);
    Child child;
    child.out = dir / ("run" + std::to_string(counter) + ".out");
    child.err = dir / ("run" + std::to_string(counter++) + ".err");

    std::vector<std::string> argv_text{VARDENNE_RUNTIME_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "VARDENNE_", 9) != 0) {
            env_text.emplace_back(*e);
        }
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    // The start-up gamepad check waits up to 200 ms for a gamepad; runs that do not test it skip it.
    bool pad_diag = false;
    for (const auto& e : extra_env) pad_diag |= e.rfind("VARDENNE_PAD_DIAG=", 0) == 0;
    if (!pad_diag) env_text.emplace_back("VARDENNE_PAD_DIAG=0");
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&child.pid, VARDENNE_RUNTIME_PATH, &actions, nullptr, argv.data(), envp.data()) != 0) {
        child.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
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
