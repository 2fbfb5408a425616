// The report lines of every synchronisation family count exactly what many threads did, also
// after those threads have ended and others took over their counters.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "result/result.h"
#include "sync/event_flag.h"
#include "sync/mutex.h"
#include "sync/rwlock.h"
#include "sync/sema.h"
#include "sync/tests/support.h"

namespace report_test {
namespace {

using namespace guest;
using sync_test::Counter;

// Eight threads of 2000 rounds make 16000 operations of a kind in one wave, and the two waves
// below make 32000.
constexpr int kThreads = 8;
constexpr size_t kRounds = 2000;

// A snapshot of the counters. Now() fills it by position, so the order of the fields must match
// the order of the Counter calls; since each field is a size_t, a swapped pair would still compile
// and compare the wrong numbers.
struct Totals {
    size_t locks, unlocks, waits, wakeups;
    size_t reads, writes, rw_unlocks;
    size_t acquired, signals;
    size_t flag_waits, flag_sets;

    // Fetches each number with its own Counter call, so the values belong together only while no
    // thread is working. The test therefore calls it before the first thread starts and after the
    // last one is joined.
    static Totals Now() {
        return {Counter(runtime_mutex_report, "locks"),     Counter(runtime_mutex_report, "unlocks"),
                Counter(runtime_mutex_report, "waits"),     Counter(runtime_mutex_report, "wakeups"),
                Counter(runtime_rwlock_report, "reads"),    Counter(runtime_rwlock_report, "writes"),
                Counter(runtime_rwlock_report, "unlocks"),  Counter(runtime_sema_report, "acquired"),
                Counter(runtime_sema_report, "signals"),    Counter(runtime_event_flag_report, "waits"),
                Counter(runtime_event_flag_report, "sets")};
    }
};

// Each thread works on a mutex and a condition variable shared by all, and on its own rwlock,
// semaphore and event flag.
void Work(uint64_t* mutex, uint64_t* cond, uint32_t sema, uint64_t flag) {
    // Zero marks a lock that is set up on first use, so each run of Work makes its own and has to
    // destroy it before this variable goes away.
    uint64_t rwlock = 0;
    uint64_t observed = 0;
    for (size_t i = 0; i < kRounds; ++i) {
        ASSERT_EQ(scePthreadMutexLock(mutex), ORBIS_OK);
        // Nobody waits on the condition variable, yet each signal is expected to add one to
        // "wakeups" while "waits" stays put.
        ASSERT_EQ(scePthreadCondSignal(cond), ORBIS_OK);
        ASSERT_EQ(scePthreadMutexUnlock(mutex), ORBIS_OK);
        ASSERT_EQ(scePthreadRwlockRdlock(&rwlock), ORBIS_OK);
        ASSERT_EQ(scePthreadRwlockUnlock(&rwlock), ORBIS_OK);
        ASSERT_EQ(scePthreadRwlockWrlock(&rwlock), ORBIS_OK);
        ASSERT_EQ(scePthreadRwlockUnlock(&rwlock), ORBIS_OK);
        // Signalling first lifts the count from 0 to 1, so the wait takes it at once and the next
        // round may signal again without passing the maximum of 1.
        ASSERT_EQ(sceKernelSignalSema(sema, 1), ORBIS_OK);
        ASSERT_EQ(sceKernelWaitSema(sema, 1, nullptr), ORBIS_OK);
        ASSERT_EQ(sceKernelSetEventFlag(flag, 1), ORBIS_OK);
        // A poll counts under "waits" in the event flag report. Clearing all bits makes the next
        // round depend on its own set.
        ASSERT_EQ(sceKernelPollEventFlag(flag, 1, kEventFlagWaitOr | kEventFlagClearAll, &observed), ORBIS_OK);
    }
    ASSERT_EQ(scePthreadRwlockDestroy(&rwlock), ORBIS_OK);
}

TEST(SyncReport, CountsEqualTheOperationsOfManyThreads) {
    uint64_t mutex = 0;
    uint64_t cond = 0;
    uint32_t semas[kThreads];
    uint64_t flags[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(sceKernelCreateSema(&semas[t], "report", 0, 0, 1, nullptr), ORBIS_OK);
        ASSERT_EQ(sceKernelCreateEventFlag(&flags[t], "report", kEventFlagMulti, 0, nullptr), ORBIS_OK);
    }
    // Comparing differences keeps out whatever earlier tests in the same process have counted.
    const Totals before = Totals::Now();
    // Two waves: the second wave's threads take over the counters of the first, which ended.
    for (int wave = 0; wave < 2; ++wave) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(Work, &mutex, &cond, semas[t], flags[t]);
        for (auto& thread : threads) thread.join();
    }
    const Totals after = Totals::Now();
    const size_t ops = 2 * kThreads * kRounds;
    EXPECT_EQ(after.locks - before.locks, ops);
    EXPECT_EQ(after.unlocks - before.unlocks, ops);
    EXPECT_EQ(after.wakeups - before.wakeups, ops);
    EXPECT_EQ(after.waits - before.waits, 0u);
    EXPECT_EQ(after.reads - before.reads, ops);
    EXPECT_EQ(after.writes - before.writes, ops);
    // A round unlocks twice, once after the read and once after the write, which gives 64000.
    EXPECT_EQ(after.rw_unlocks - before.rw_unlocks, 2 * ops);
    EXPECT_EQ(after.acquired - before.acquired, ops);
    EXPECT_EQ(after.signals - before.signals, ops);
    EXPECT_EQ(after.flag_waits - before.flag_waits, ops);
    EXPECT_EQ(after.flag_sets - before.flag_sets, ops);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(sceKernelDeleteSema(semas[t]), ORBIS_OK);
        EXPECT_EQ(sceKernelDeleteEventFlag(flags[t]), ORBIS_OK);
    }
    EXPECT_EQ(scePthreadCondDestroy(&cond), ORBIS_OK);
    EXPECT_EQ(scePthreadMutexDestroy(&mutex), ORBIS_OK);
}

}  // namespace
} // namespace report_test
