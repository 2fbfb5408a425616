// For benchmarks whose subject reads an environment setting once per process: the program runs
// itself once per value of the setting, with "--child" as its argument, and the child measures.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// With "--child" as the first argument, returns child(). Otherwise runs this program once for
// each value with `variable` set to it (the rest of the environment passed on), one after the other.
template <typename Child>
int RunPerSetting(int argc, char** argv, const char* variable,
                  std::initializer_list<const char*> values, Child&& child) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
        return child();
    }
    const std::string prefix = std::string{variable} + "=";
    for (const char* value : values) {
        std::vector<std::string> env_text{prefix + value};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) {
                env_text.emplace_back(*e);
            }
        }
        std::vector<char*> envp;
        for (auto& e : env_text) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        char child_flag[] = "--child";
        char* child_argv[] = {argv[0], child_flag, nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, child_argv, envp.data()) != 0) {
            std::perror("posix_spawn");
            return 1;
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    return 0;
}

} // namespace bench
