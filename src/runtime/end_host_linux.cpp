// Linux side of the end of the run: requested ends travel through a pipe to a thread that runs
// them, the watch sleeps on a semaphore until it is armed, and SIGHUP, SIGINT, SIGQUIT and SIGTERM
// become quit requests, from the program's first instant on. Everything a signal handler calls
// here is async-signal-safe.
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

#include "compat/compat.h"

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
std::atomic<int64_t> watch_limit_ns{0};
void (*watch_expired)() = nullptr;

// The first quit request that came before start(), or 0.
std::atomic<int> early_request{0};
static_assert(std::atomic<int>::is_always_lock_free, "set in a signal handler");

// The watch counts the time the process runs in steps of this length.
constexpr int64_t WatchStepNs = 20'000'000;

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
    const int64_t limit = watch_limit_ns.load();
    int64_t ran = 0;
    while (ran < limit) {
        ran += sleep_running(limit - ran < WatchStepNs ? limit - ran : WatchStepNs);
    }
    watch_expired();
    return nullptr;
}

void OnQuitSignal(int number) {
    const int saved_errno = errno;
    request(quit_end.load(), number);
    errno = saved_errno;
}

// Before start(): the request is kept for it (the first one; the run ends once).
void OnEarlyQuitSignal(int number) {
    int none = 0;
    early_request.compare_exchange_strong(none, number);
}

// A SIGHUP ignored when the process began (as under nohup) stays ignored: whoever started the run
// asked for it to outlive its terminal.
bool StaysIgnored(int number) {
    struct sigaction current{};
    return number == SIGHUP && sigaction(number, nullptr, &current) == 0 &&
           (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

// Points every quit request that is not to stay ignored at `handler`.
void TakeQuitSignals(void (*handler)(int)) {
    for (const QuitSignal& signal : QuitSignals) {
        if (StaysIgnored(signal.number)) continue;
        struct sigaction action{};
        action.sa_handler = handler;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(signal.number, &action, nullptr);
    }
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

// Without the thread of requested ends, the quit signals get their default back: one taken early
// ends the process as it would have.
bool GiveQuitSignalsBack() {
    TakeQuitSignals(SIG_DFL);
    if (const int early = early_request.exchange(0); early != 0) raise(early);
    return false;
}

}  // namespace

void take_quit_requests_early() {
    TakeQuitSignals(OnEarlyQuitSignal);
    // One that was blocked when the process began (and may be pending already) comes through now.
    sigset_t quit_signals;
    sigemptyset(&quit_signals);
    for (const QuitSignal& signal : QuitSignals) sigaddset(&quit_signals, signal.number);
    sigprocmask(SIG_UNBLOCK, &quit_signals, nullptr);
}

bool start(void (*expired)(), End quit) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return GiveQuitSignalsBack();
    // A request never waits: with the pipe full, ends enough are asked for already.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    if (sem_init(&watch_armed, 0, 0) != 0) {
        close(fds[0]);
        close(fds[1]);
        return GiveQuitSignalsBack();
    }
    request_read = fds[0];
    watch_expired = expired;
    if (!StartThread(RunRequests) || !StartThread(Watch)) return GiveQuitSignalsBack();
    watching.store(true);
    request_write.store(fds[1]);
    quit_end.store(quit);
    TakeQuitSignals(OnQuitSignal);
    if (const int early = early_request.exchange(0); early != 0) request(quit, early);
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
    watch_limit_ns.store(static_cast<int64_t>(after_ns));
    sem_post(&watch_armed);
}

int64_t sleep_running(int64_t step_ns) {
    const int64_t before = MonotonicNs();
    timespec pause_for{0, static_cast<long>(step_ns)};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause_for, &pause_for) == EINTR) {
    }
    return ran_during(step_ns, MonotonicNs() - before);
}

int64_t ran_during(int64_t step_ns, int64_t took_ns) {
    // A step that took ten times what it asked for, and at least a fifth of a second more, was a
    // stop: the process did not run. A busy machine that wakes the watch late costs a little of a
    // limit, never the whole.
    return took_ns > 10 * step_ns && took_ns - step_ns > 200'000'000 ? step_ns : took_ns;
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
    compat_leave(code);
}

void park() {
    for (;;) pause();
}

}  // namespace runtime::end_host
