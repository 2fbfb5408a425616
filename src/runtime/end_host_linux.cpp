// Linux side of the end of the run: requested ends travel through a pipe to a thread that runs
// them, the watch sleeps on a semaphore until it is armed, and SIGHUP, SIGINT, SIGQUIT and SIGTERM
// become quit requests. Everything a signal handler calls here is async-signal-safe.
#include "runtime/end_host.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

namespace runtime::end_host {
namespace {

struct Request {
    End end;
    int argument;
};
static_assert(sizeof(Request) <= PIPE_BUF, "a request is written whole");

// The quit requests: the signals that ask a process to end, and what each stands for.
struct QuitSignal {
    int number;
    const char* name;
};
constexpr QuitSignal QuitSignals[] = {
    {SIGHUP, "SIGHUP (the terminal closed)"},
    {SIGINT, "SIGINT (Ctrl+C)"},
    {SIGQUIT, "SIGQUIT (Ctrl+\\)"},
    {SIGTERM, "SIGTERM (a quit request)"},
};

int request_read = -1;
std::atomic<int> request_write{-1};
std::atomic<End> quit_end{nullptr};

sem_t watch_armed;
std::atomic<bool> watching{false};
std::atomic<bool> armed{false};
std::atomic<int64_t> deadline_ns{0};
void (*watch_expired)() = nullptr;

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void* RunRequests(void*) {
    pthread_setname_np(pthread_self(), "ps4:end");
    for (;;) {
        Request request{};
        const ssize_t n = read(request_read, &request, sizeof(request));
        if (n == static_cast<ssize_t>(sizeof(request))) {
            request.end(request.argument);
        } else if (n == 0 || (n < 0 && errno != EINTR)) {
            return nullptr;
        }
    }
}

void* Watch(void*) {
    pthread_setname_np(pthread_self(), "ps4:end_watch");
    while (sem_wait(&watch_armed) != 0) {
    }
    const int64_t deadline = deadline_ns.load();
    timespec until{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    watch_expired();
    return nullptr;
}

void OnQuitSignal(int number) {
    const int saved_errno = errno;
    request(quit_end.load(), number);
    errno = saved_errno;
}

bool StartThread(void* (*body)(void*)) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, body, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

}  // namespace

bool start(void (*expired)(), End quit) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // A request never waits: with the pipe full, ends enough are asked for already.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    if (sem_init(&watch_armed, 0, 0) != 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    request_read = fds[0];
    watch_expired = expired;
    if (!StartThread(RunRequests) || !StartThread(Watch)) return false;
    watching.store(true);
    request_write.store(fds[1]);
    quit_end.store(quit);
    for (const QuitSignal& signal : QuitSignals) {
        struct sigaction action{};
        action.sa_handler = OnQuitSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(signal.number, &action, nullptr);
    }
    return true;
}

bool request(End end, int argument) {
    const int fd = request_write.load();
    if (fd < 0 || end == nullptr) return false;
    const Request record{end, argument};
    return write(fd, &record, sizeof(record)) == static_cast<ssize_t>(sizeof(record));
}

void arm(uint64_t after_ns) {
    if (!watching.load() || armed.exchange(true)) return;
    deadline_ns.store(MonotonicNs() + static_cast<int64_t>(after_ns));
    sem_post(&watch_armed);
}

const char* quit_name(int request) {
    for (const QuitSignal& signal : QuitSignals) {
        if (signal.number == request) return signal.name;
    }
    return "a quit request";
}

void exit_now(const char* text, int code) {
    // A pipe nobody reads takes nothing more: the line is dropped rather than waited for.
    pollfd err{STDERR_FILENO, POLLOUT, 0};
    if (poll(&err, 1, 100) == 1 && (err.revents & POLLOUT) != 0) {
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text, strlen(text));
    }
    _exit(code);
}

void park() {
    for (;;) pause();
}

}  // namespace runtime::end_host
