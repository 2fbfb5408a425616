// Test helper: a virtual X server (Xvfb) of the test's own, on a display number it found free,
// which the test can stop, resume and end under a run.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace shim_test {

class OwnDisplay {
public:
    // `screen`: the screen's size, "640x360".
    explicit OwnDisplay(const char* screen) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        // Xvfb writes the number of the display it found free to the descriptor it is given.
        const std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args{"Xvfb",    "-displayfd", fd, "-screen", "0",
                                      std::string{screen} + "x24", "-nolisten", "tcp", "-noreset"};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        char c = 0;
        while (pid != -1 && poll(&ready, 1, 30'000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        close(fds[0]);
        if (!number.empty()) {
            name = ":" + number;
        }
    }
    ~OwnDisplay() { End(); }
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;

    // The display's name, empty when the server did not start.
    const std::string& Name() const { return name; }
    // Stops the server (SIGSTOP) until Resume: it answers nothing meanwhile, but the system still
    // takes connections to its socket.
    void Stop() {
        if (pid != -1) {
            kill(pid, SIGSTOP);
        }
    }
    void Resume() {
        if (pid != -1) {
            kill(pid, SIGCONT);
        }
    }
    // Ends the server, stopped or not: every connection to it breaks.
    void End() {
        if (pid != -1) {
            kill(pid, SIGTERM);
            kill(pid, SIGCONT);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

private:
    pid_t pid = -1;
    std::string name;
};

} // namespace shim_test
