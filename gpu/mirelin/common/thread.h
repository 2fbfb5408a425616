// Host thread helpers of the GPU half: names, priorities and precise sleeping and pacing.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "common/types.h"

namespace Common {

enum class ThreadPriority : int {
    Low = 0,
    Normal = 1,
    High = 2,
    VeryHigh = 3,
    Critical = 4,
};

using ThreadHandle = std::thread::native_handle_type;

// Names the calling thread. The host may shorten the name it shows (15 bytes on Linux); the
// full name is kept for GetCurrentThreadName, logs and reports.
void SetCurrentThreadName(const char* name);
// The same for another thread; that thread sees the full name from GetCurrentThreadName.
void SetThreadName(ThreadHandle thread, const char* name);
// Full name given to the calling thread, or "<unknown name>" when it was never named.
std::string GetCurrentThreadName();

// Every thread the GPU half starts calls this first: a host thread inherits the thread-pointer
// segment base of the thread that created it, which is a guest TCB when a guest thread started
// it. GPU-half threads run no guest code unless they attach themselves as guest threads.
void ClearInheritedThreadPointer() noexcept;
// The calling thread's thread-pointer segment base (0 when clear).
u64 CurrentThreadPointer() noexcept;

// Scheduling level of a priority: -1, 0, 1, 2 or 15 for Low to Critical; any other value gives 0.
int ThreadPriorityLevel(ThreadPriority priority) noexcept;
void SetCurrentThreadPriority(ThreadPriority priority);
// Kept for callers that ask for a real-time period; the host scheduler is left as it is.
void SetCurrentThreadRealtime(s64 period_ns);

// Sleeps `duration_ns` (truncated to 100 ns steps) on the monotonic clock. When `interruptible`,
// a signal delivered to the thread ends the wait early. Stores max(duration - elapsed, 0) in
// `remaining_ns`. Returns true when the wait ended because its deadline passed.
bool AccurateSleep(s64 duration_ns, s64* remaining_ns = nullptr, bool interruptible = false);

// Paces a loop to a fixed interval; a period that ran long is paid back by later ones.
//   timer.Start(); work(); timer.End();
template <typename Clock, typename Sleeper>
class BasicAccurateTimer {
public:
    explicit BasicAccurateTimer(std::chrono::nanoseconds target_interval_)
        : target_interval{target_interval_} {}

    void Start() {
        const auto begin = Clock::now();
        if (total_wait.count() > 0) {
            Sleeper{}(total_wait);
        }
        start_time = Clock::now();
        total_wait += std::chrono::duration_cast<std::chrono::nanoseconds>(begin - start_time);
    }

    void End() {
        total_wait += std::chrono::duration_cast<std::chrono::nanoseconds>(
            start_time + target_interval - Clock::now());
    }

    std::chrono::nanoseconds target_interval;
    // Time still owed to the pace; negative after a period that ran long.
    std::chrono::nanoseconds total_wait{0};
    typename Clock::time_point start_time{};
};

struct AccurateSleeper {
    void operator()(std::chrono::nanoseconds duration) const {
        AccurateSleep(duration.count());
    }
};

using AccurateTimer = BasicAccurateTimer<std::chrono::steady_clock, AccurateSleeper>;

} // namespace Common
