/*
 * Checks thread naming, priorities, sleeping, interval pacing and spin backoff against the Linux
 * host. Work that changes a thread's name or priority runs on short-lived threads, so the test
 * runner's own thread stays as it was. Real sleeps are measured with the steady clock or cut short
 * by signals. The pacing timer instead gets a clock whose shared static time only the tests and
 * their sleepers advance, which makes its sums exact.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/ps4_threads.h"
#include "common/thread.h"

namespace thread_test {
namespace {

using namespace std::chrono_literals;
using Common::ThreadPriority;

template <typename F>
void OnNewThread(F&& body) {
    std::thread thread{std::forward<F>(body)};
    thread.join();
}

TEST(ThreadName, FullNameIsKeptWhileTheHostShowsAShortOne) {
    OnNewThread([] {
        EXPECT_EQ(Common::GetCurrentThreadName(), "<unknown name>");
        Common::SetCurrentThreadName("Mirelin:GpuCommandProcessor");
        EXPECT_EQ(Common::GetCurrentThreadName(), "Mirelin:GpuCommandProcessor");
        // Linux thread names hold 15 characters and a terminator, so the host shows only the first
        // 15 of the full name.
        char shown[16]{};
        ASSERT_EQ(pthread_getname_np(pthread_self(), shown, sizeof(shown)), 0);
        EXPECT_STREQ(shown, "Mirelin:GpuComm");
    });
}

TEST(ThreadName, AnotherThreadCanBeNamed) {
    // Handshake: 1 means the worker has named itself, 2 means the rename is done. Without it the
    // worker could overwrite the outside name or read too early.
    std::atomic<int> step{0};
    std::string first;
    std::string second;
    std::thread worker{[&] {
        Common::SetCurrentThreadName("ps4:Copy0");
        step = 1;
        while (step.load() != 2) {
            std::this_thread::yield();
        }
        first = Common::GetCurrentThreadName();
        second = Common::GetCurrentThreadName();
    }};
    while (step.load() != 1) {
        std::this_thread::yield();
    }
    // Renaming from outside replaces the name the thread gave itself.
    Common::SetThreadName(worker.native_handle(), "Mirelin:PipelineCacheIO");
    step = 2;
    worker.join();
    EXPECT_EQ(first, "Mirelin:PipelineCacheIO");
    EXPECT_EQ(second, "Mirelin:PipelineCacheIO");
}

TEST(ThreadPriority, LevelsAndHostEffect) {
    // Levels do not follow the number evenly: 0 to 3 give -1 to 2, 4 jumps to 15, and the
    // out-of-range 7 and -1 fall back to 0.
    const struct {
        int priority;
        int level;
    } cases[] = {{0, -1}, {1, 0}, {2, 1}, {3, 2}, {4, 15}, {7, 0}, {-1, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(Common::ThreadPriorityLevel(static_cast<ThreadPriority>(c.priority)), c.level)
            << c.priority;
    }
    OnNewThread([] {
        // On Linux the nice value belongs to a single thread, so PRIO_PROCESS is asked with the
        // thread id; the process id would report the main thread.
        const auto tid = static_cast<id_t>(gettid());
        Common::SetCurrentThreadPriority(ThreadPriority::Low);
        const int low = getpriority(PRIO_PROCESS, tid);
        EXPECT_GT(low, 0);
        // Out-of-range values give normal priority; lowering the nice value needs privileges.
        Common::SetCurrentThreadPriority(static_cast<ThreadPriority>(7));
        if (geteuid() == 0) {
            EXPECT_EQ(getpriority(PRIO_PROCESS, tid), 0);
        }
    });
}

TEST(AccurateSleep, SleepsAtLeastTheDurationAndReportsNothingLeft) {
    s64 remaining = -1;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(Common::AccurateSleep(2'000'000, &remaining, false));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 2ms);
    EXPECT_EQ(remaining, 0);
    EXPECT_TRUE(Common::AccurateSleep(0, &remaining, true));
    EXPECT_EQ(remaining, 0);
}

// A handler has to be installed even though it does nothing: SIG_IGN would discard the signal
// without interrupting the sleep, and the default action of SIGUSR1 ends the process.
void IgnoreSignal(int) {}

// Sleeps on a new thread while signals hit it until the sleep returns.
bool SleepUnderSignals(s64 duration_ns, bool interruptible, s64* remaining) {
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    std::atomic<bool> done{false};
    bool fired = false;
    std::thread sleeper{[&] {
        fired = Common::AccurateSleep(duration_ns, remaining, interruptible);
        done = true;
    }};
    // Repeats because a single signal could land before the sleep has begun. The handle stays
    // valid throughout, as the join comes after the loop.
    while (!done.load()) {
        pthread_kill(sleeper.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(2ms);
    }
    sleeper.join();
    return fired;
}

TEST(AccurateSleep, SignalsEndOnlyInterruptibleWaits) {
    s64 remaining = -1;
    EXPECT_FALSE(SleepUnderSignals(10'000'000'000, true, &remaining));
    EXPECT_GT(remaining, 0);
    EXPECT_LT(remaining, 10'000'000'000);

    remaining = -1;
    EXPECT_TRUE(SleepUnderSignals(30'000'000, false, &remaining));
    EXPECT_EQ(remaining, 0);
}

// A clock that only moves when the test or the timer's sleep moves it.
struct FakeClock {
    using rep = s64;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<FakeClock>;
    static constexpr bool is_steady = true;
    static inline duration now_offset{0};
    static inline duration slept{0};
    static time_point now() {
        return time_point{now_offset};
    }
};

struct FakeSleeper {
    void operator()(std::chrono::nanoseconds d) const {
        FakeClock::slept += d;
        FakeClock::now_offset += d;
    }
};

TEST(AccurateTimer, SleepsTheRestOfTheIntervalAndPaysBackLongPeriods) {
    FakeClock::now_offset = 1s;
    FakeClock::slept = 0ns;
    Common::BasicAccurateTimer<FakeClock, FakeSleeper> timer{16'666'667ns};

    timer.Start();
    EXPECT_EQ(FakeClock::slept, 0ns);
    FakeClock::now_offset += 10ms;
    timer.End();
    timer.Start();
    EXPECT_EQ(FakeClock::slept, 6'666'667ns);
    EXPECT_EQ(timer.total_wait, 0ns);

    FakeClock::now_offset += 30ms; // a long period
    timer.End();
    FakeClock::slept = 0ns;
    timer.Start();
    EXPECT_EQ(FakeClock::slept, 0ns);
    // Start does not sleep on a negative balance but carries it over: 16.67 - 30 is about -13.33
    // ms.
    EXPECT_EQ(timer.total_wait, 16'666'667ns - 30ms);

    // The debt of 13.33 ms shortens later sleeps: a 5 ms period pays back 11.67 ms of it.
    FakeClock::now_offset += 5ms;
    timer.End();
    timer.Start();
    EXPECT_EQ(FakeClock::slept, 0ns);
    FakeClock::now_offset += 5ms;
    timer.End();
    timer.Start();
    // -13'333'333 + 2 * 11'666'667 = 10'000'001 ns. The first short period only brings the balance
    // to -1'666'666, so the whole sleep falls in the second.
    EXPECT_EQ(FakeClock::slept, (16'666'667ns - 30ms) + 2 * (16'666'667ns - 5ms));
}

TEST(AccurateTimer, OversleepingIsCountedAgainstThePace) {
    // Overshoots each sleep by 1 ms: after 4 ms of a 10 ms interval the timer asks for 6, 7 pass,
    // and the balance is -1 ms.
    struct SlowSleeper {
        void operator()(std::chrono::nanoseconds d) const {
            FakeClock::now_offset += d + 1ms;
        }
    };
    FakeClock::now_offset = 0ns;
    Common::BasicAccurateTimer<FakeClock, SlowSleeper> timer{10ms};
    timer.Start();
    FakeClock::now_offset += 4ms;
    timer.End();
    timer.Start();
    EXPECT_EQ(timer.total_wait, -1ms);
}

TEST(Backoff, PausesThenYieldsThenSleepsForever) {
    using Ps4Threads::Detail::BackoffStep;
    using Ps4Threads::Detail::BackoffStepFor;
    // The n-th call from 0 sees spins == n - 1.
    EXPECT_EQ(BackoffStepFor(63), BackoffStep::Pause);  // 64th call
    EXPECT_EQ(BackoffStepFor(64), BackoffStep::Yield);  // 65th call
    EXPECT_EQ(BackoffStepFor(319), BackoffStep::Yield); // 320th call
    EXPECT_EQ(BackoffStepFor(320), BackoffStep::Sleep); // 321st call

    // Calls 1 to 64 pause, 65 to 320 yield, and the counter then stops at 320, so it cannot
    // overflow in a long wait.
    u32 spins = 0;
    for (int call = 1; call <= 320; ++call) {
        Ps4Threads::Backoff(spins);
    }
    EXPECT_EQ(spins, 320u);
    for (int call = 0; call < 3; ++call) {
        const auto begin = std::chrono::steady_clock::now();
        Ps4Threads::Backoff(spins);
        EXPECT_GE(std::chrono::steady_clock::now() - begin, 100us);
        EXPECT_EQ(spins, 320u);
    }
}

TEST(Ps4Threads, AvailableMatchesTheAffinityMask) {
    // The mask can hold fewer CPUs than the machine has, so the expected count comes from it and
    // not from the hardware.
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    EXPECT_EQ(Ps4Threads::Available(), static_cast<u32>(CPU_COUNT(&set)));
    EXPECT_GE(Ps4Threads::Available(), 1u);
}

} // namespace
} // namespace thread_test
