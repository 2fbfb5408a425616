// Test fixture: runs the real runtime program and captures its two output streams and its
// end (exit code, or the signal that killed it).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/scratch_folder.h"

extern char** environ;

namespace runtime::test {

struct RunResult {
    int exit_code = -1;  // -1 when killed by a signal
    int signal = 0;
    std::string out, err;
};

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::string scratch_dir() {
    static const common::test::ScratchFolder folder{"vardenne-runtime-test-"};
    return folder.path().string();
}

// Starts `program` with `args`, its standard output and error going to the two files (standard
// output to the descriptor `out_fd` instead when one is given); the environment is ours without
// any VARDENNE_ variable, with `env` over it; the working folder is ours, or `cwd` when given.
// The child starts with SIGPIPE's default action, as the launcher starts its children, and with
// the signals of `blocked` blocked when a set is given. Returns the child's id, or -1 when it
// could not be started.
inline pid_t spawn_program(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& out_path,
                           const std::string& err_path, const std::string& cwd = {}, int out_fd = -1,
                           const sigset_t* blocked = nullptr) {
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    // A variable that `env` sets (also to an empty value) replaces ours of that name.
    const auto set_by_env = [&env](const char* entry) {
        const char* eq = std::strchr(entry, '=');
        const size_t length = eq != nullptr ? static_cast<size_t>(eq - entry) : std::strlen(entry);
        for (const auto& e : env)
            if (e.size() > length && e.compare(0, length, entry, length) == 0 && e[length] == '=') return true;
        return false;
    };
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VARDENNE_", 9) != 0 && !set_by_env(*e)) env_s.emplace_back(*e);
    env_s.insert(env_s.end(), env.begin(), env.end());
    // The start-up gamepad check waits up to 200 ms for a gamepad; runs that do not test it skip it.
    bool pad_diag = false;
    for (const auto& e : env) pad_diag |= e.rfind("VARDENNE_PAD_DIAG=", 0) == 0;
    if (!pad_diag) env_s.emplace_back("VARDENNE_PAD_DIAG=0");
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (blocked != nullptr) posix_spawnattr_setsigmask(&attributes, blocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | (blocked != nullptr ? POSIX_SPAWN_SETSIGMASK : 0));
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs `program` with `args` to its end, in the environment spawn_program gives it.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {}, const std::string& cwd = {}) {
    static int counter = 0;
    const std::string base = scratch_dir() + "/run" + std::to_string(counter++);
    const std::string out_path = base + ".out", err_path = base + ".err";

    RunResult result;
    const pid_t pid = spawn_program(program, args, env, out_path, err_path, cwd);
    if (pid != -1) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    }
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return result;
}

inline RunResult run_runtime(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                             const std::string& cwd = {}) {
    return run_program(VARDENNE_RUNTIME_PATH, args, env, cwd);
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace runtime::test
