// Linux form of the thread helpers: pthread names (with the full name kept by us), nice
// values for priorities, and sleeps on absolute CLOCK_MONOTONIC deadlines with 1 ns timer slack.
#include "common/thread.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include <pthread.h>
#include <sched.h>
#include <asm/prctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/ps4_threads.h"

namespace Common {

namespace {

// pthread_setname_np refuses a name longer than this and leaves the old one in place, so names are
// cut before they reach it.
constexpr std::size_t kHostNameLimit = 15;

thread_local std::string t_full_name;
// Kept apart from the name itself, so a thread that was given an empty name reports that and not
// the placeholder.
thread_local bool t_named = false;

// Full names given to other threads, adopted by each thread on its first name query.
std::mutex g_names_mutex;
// An entry waits here until the thread with that id asks for its name or names itself, so it can
// outlast the thread it was meant for.
std::unordered_map<pthread_t, std::string> g_pending_names;

// The setters and the check in GetCurrentThreadName cut names the same way; otherwise a long name
// would never match what the host shows.
std::string HostName(const char* name) {
    return std::string{name}.substr(0, kHostNameLimit);
}

// Default timer slack (50 us) would blur every short sleep of a pacing thread.
void TightenTimerSlack() {
    // Timer slack belongs to each thread, hence a flag per thread and one prctl call in each. The
    // value is 1 because 0 would restore the default slack.
    thread_local bool done = false;
    if (!done) {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        done = true;
    }
}

// Expects ns >= 0. Both nanosecond parts are below one second, so a single carry is enough: 1.9 s
// plus 1,250,000,000 ns gives 2 s and 1,150,000,000 ns, which becomes 3 s and 150,000,000 ns.
timespec AddNanoseconds(timespec t, s64 ns) {
    t.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    t.tv_nsec += static_cast<long>(ns % 1'000'000'000);
    if (t.tv_nsec >= 1'000'000'000) {
        t.tv_nsec -= 1'000'000'000;
        ++t.tv_sec;
    }
    return t;
}

// The nanosecond difference may be negative and the sum still comes out right: from 1.9 s to 3.1 s
// is 2,000,000,000 - 800,000,000 = 1,200,000,000.
s64 ElapsedSince(const timespec& start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<s64>(now.tv_sec - start.tv_sec) * 1'000'000'000 +
           (now.tv_nsec - start.tv_nsec);
}

} // namespace

void SetCurrentThreadName(const char* name) {
    if (name == nullptr) {
        return;
    }
    t_full_name = name;
    t_named = true;
    pthread_setname_np(pthread_self(), HostName(name).c_str());
    std::lock_guard lock{g_names_mutex};
    // A name set earlier from outside is now out of date. Left here, it would replace the new one
    // at the next query if both share their first 15 bytes.
    g_pending_names.erase(pthread_self());
}

void SetThreadName(ThreadHandle thread, const char* name) {
    if (name == nullptr) {
        return;
    }
    if (pthread_equal(thread, pthread_self())) {
        SetCurrentThreadName(name);
        return;
    }
    // The host name is set before the entry appears. In the other order the target thread could
    // query in between, find its old host name, and drop the entry unused.
    pthread_setname_np(thread, HostName(name).c_str());
    std::lock_guard lock{g_names_mutex};
    g_pending_names[thread] = name;
}

std::string GetCurrentThreadName() {
    std::string pending;
    {
        std::lock_guard lock{g_names_mutex};
        // The entry leaves the map whether or not it is accepted below, so a stale one is tested
        // only once.
        if (const auto it = g_pending_names.find(pthread_self()); it != g_pending_names.end()) {
            pending = std::move(it->second);
            g_pending_names.erase(it);
        }
    }
    // A thread id may be reused after its thread ended: take a name given from outside only
    // when the host still shows it for this thread.
    if (!pending.empty()) {
        // Example: a pending "GPU_CommandProcessor" is accepted when the host shows
        // "GPU_CommandProc".
        char shown[kHostNameLimit + 1]{};
        if (pthread_getname_np(pthread_self(), shown, sizeof(shown)) == 0 &&
            HostName(pending.c_str()) == shown) {
            t_full_name = std::move(pending);
            t_named = true;
        }
    }
    return t_named ? t_full_name : std::string{"<unknown name>"};
}

// glibc keeps its own thread pointer in FS; the guest's lives in GS.
void ClearInheritedThreadPointer() noexcept {
    syscall(SYS_arch_prctl, ARCH_SET_GS, 0UL);
}

u64 CurrentThreadPointer() noexcept {
    unsigned long base = 0;
    syscall(SYS_arch_prctl, ARCH_GET_GS, &base);
    return base;
}

int ThreadPriorityLevel(ThreadPriority priority) noexcept {
    switch (priority) {
    case ThreadPriority::Low:
        return -1;
    case ThreadPriority::Normal:
        return 0;
    case ThreadPriority::High:
        return 1;
    case ThreadPriority::VeryHigh:
        return 2;
    case ThreadPriority::Critical:
        return 15;
    }
    return 0;
}

// Maps Low to Critical onto nice values 5, 0, -5, -10 and -15; a lower value gets more processor
// time.
void SetCurrentThreadPriority(ThreadPriority priority) {
    int nice_value = 0;
    switch (ThreadPriorityLevel(priority)) {
    case -1:
        nice_value = 5;
        break;
    case 1:
        nice_value = -5;
        break;
    case 2:
        nice_value = -10;
        break;
    case 15:
        nice_value = -15;
        break;
    default:
        nice_value = 0;
        break;
    }
    // Linux keeps nice values per thread, so PRIO_PROCESS with a thread id changes this thread and
    // not the whole process.
    const auto tid = static_cast<id_t>(gettid());
    if (setpriority(PRIO_PROCESS, tid, nice_value) != 0 && (errno == EPERM || errno == EACCES)) {
        // Shared by all threads, so the message appears once per process however many threads are
        // refused.
        static std::atomic_flag noted = ATOMIC_FLAG_INIT;
        if (!noted.test_and_set()) {
            std::fprintf(stderr, "GPU: raising thread priorities needs CAP_SYS_NICE; threads keep "
                                 "the priority they have\n");
        }
    }
}

void SetCurrentThreadRealtime(s64) {}

bool AccurateSleep(s64 duration_ns, s64* remaining_ns, bool interruptible) {
    TightenTimerSlack();
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    // 1,234,567 ns becomes 1,234,500. Zero or a negative duration gives a deadline that has
    // already come, so the call returns true without waiting.
    const s64 wait_ns = duration_ns > 0 ? duration_ns / 100 * 100 : 0;
    const timespec deadline = AddNanoseconds(start, wait_ns);
    bool fired = true;
    for (;;) {
        const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        if (rc == 0) {
            break;
        }
        // The deadline is absolute, so going back to sleep after a signal adds no time to the
        // wait.
        if (rc == EINTR && !interruptible) {
            continue;
        }
        fired = false;
        break;
    }
    if (remaining_ns != nullptr) {
        const s64 left = duration_ns - ElapsedSince(start);
        *remaining_ns = left > 0 ? left : 0;
    }
    return fired;
}

} // namespace Common

namespace Ps4Threads {

// Counts the processors the calling thread may run on, so a process bound to 4 of 16 gets 4. The
// result is at least 1, even when both sources fail.
u32 Available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<u32>(count);
        }
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

// The caller keeps the counter across the turns of one wait loop; its value decides how strongly
// this step gives way.
void Backoff(u32& spins) {
    const u32 i = spins;
    switch (Detail::BackoffStepFor(i)) {
    case Detail::BackoffStep::Pause:
        spins = i + 1;
        __builtin_ia32_pause();
        return;
    case Detail::BackoffStep::Yield:
        spins = i + 1;
        sched_yield();
        return;
    case Detail::BackoffStep::Sleep: {
        // spins stays where it is: every later step sleeps as well.
        if (!Common::AccurateSleep(100'000)) {
            // Reached when the sleep itself failed; yielding keeps the caller's loop from spinning
            // at full speed.
            sched_yield();
        }
        return;
    }
    }
}

} // namespace Ps4Threads
