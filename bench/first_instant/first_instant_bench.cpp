// From execve until the runtime's quit signals have handlers, and until `--help` has exited, in
// milliseconds: the built runtime, and another runtime given on the command line (a copy of an
// earlier build), started in turn so that both meet the same machine. Each run starts the
// program with `--help` (its output thrown away) and reads /proc/<pid>/status until SigCgt holds
// SIGHUP, SIGINT, SIGQUIT and SIGTERM; the clock starts just before posix_spawn, which returns
// once the child has called execve. Medians, with the fastest and slowest run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    double handlers_ms = -1;  // -1: the process ended before they were seen
    double exit_ms = 0;
};

// Whether the process catches every quit signal; false too once it is gone.
bool CatchesQuitSignals(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[4096];
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* line = std::strstr(text, "SigCgt:");
    if (line == nullptr) return false;
    const unsigned long long caught = std::strtoull(line + 7, nullptr, 16);
    unsigned long long wanted = 0;
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) wanted |= 1ull << (signal - 1);
    return (caught & wanted) == wanted;
}

Run Measure(const std::string& program) {
    std::string name = program;
    std::string help = "--help";
    char* argv[] = {name.data(), help.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    Run run;
    const Clock::time_point start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "bench_first_instant: cannot start %s\n", program.c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    for (;;) {
        if (CatchesQuitSignals(pid)) {
            run.handlers_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            run.exit_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            return run;
        }
    }
    waitpid(pid, &status, 0);
    run.exit_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return run;
}

struct Figures {
    double median, low, high;
    int seen;
};

Figures Summarise(std::vector<double> values) {
    const int seen = static_cast<int>(values.size());
    if (values.empty()) return {0, 0, 0, 0};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back(), seen};
}

void Print(const char* what, const std::vector<Run>& runs) {
    std::vector<double> handlers, exits;
    for (const Run& run : runs) {
        if (run.handlers_ms >= 0) handlers.push_back(run.handlers_ms);
        exits.push_back(run.exit_ms);
    }
    const Figures h = Summarise(handlers);
    const Figures e = Summarise(exits);
    std::printf("%-10s execve to quit handlers: median %7.2f ms (%.2f to %.2f, seen in %d of %zu runs)\n", what,
                h.median, h.low, h.high, h.seen, runs.size());
    std::printf("%-10s --help, execve to exit:   median %7.2f ms (%.2f to %.2f)\n", what, e.median, e.low, e.high);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::string other = argc > 2 ? argv[2] : "";
    std::vector<Run> built, earlier;
    // One of each first, not counted: the files are in the page cache for every counted run.
    Measure(VARDENNE_RUNTIME_PATH);
    if (!other.empty()) Measure(other);
    for (int i = 0; i < runs; ++i) {
        built.push_back(Measure(VARDENNE_RUNTIME_PATH));
        if (!other.empty()) earlier.push_back(Measure(other));
    }
    Print("this build", built);
    if (!other.empty()) {
        Print("other", earlier);
        std::vector<double> ratios;
        for (int i = 0; i < runs; ++i) {
            if (built[i].handlers_ms >= 0 && earlier[i].handlers_ms > 0)
                ratios.push_back(built[i].handlers_ms / earlier[i].handlers_ms);
        }
        const Figures r = Summarise(ratios);
        std::printf("ratio this/other, execve to quit handlers (pair by pair): median %.3f (%.3f to %.3f)\n", r.median,
                    r.low, r.high);
    }
    return 0;
}
