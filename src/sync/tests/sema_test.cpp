/*
 * Checks the guest semaphore calls: argument rules, identifiers, the order in which waiters are
 * served, time limits, cancelling, deleting and the report. Tests that need a blocked thread start
 * a Waiter and poll the queue length before the next step, so the outcome does not depend on how
 * fast threads start. After that a signal, cancel or delete releases the waiter, and its result is
 * read once it is joined. How many units a semaphore holds is tested by polling for exactly that
 * many and then for one more, which must be refused. Identifiers, counters and the trace variable
 * belong to the whole process, so tests compare differences or put the old state back.
 */
#include "sync/sema.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "result/result.h"
#include "sync/tests/support.h"

namespace sema_test {
namespace {

using namespace guest;
using sync_test::Counter;
using sync_test::Eventually;

using sync_test::Address;

// Creates a semaphore and swallows the line that creation prints. Google Test allows one stdout
// capture at a time, so a caller must end its own before calling this. The result is checked after
// the capture has ended, and on failure the returned id is 0.
uint32_t NewSema(int32_t initial, int32_t maximum) {
    uint32_t id = 0;
    testing::internal::CaptureStdout();
    const int32_t rc = sceKernelCreateSema(&id, "test", 0, initial, maximum, nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, ORBIS_OK);
    return id;
}

// A thread blocked in a wait; its result is there once joined. A test that fails while the
// thread still waits deletes the semaphore on the way out, so the failure does not hang.
struct Waiter {
    uint32_t id;
    // 1 stands for "still waiting". This works because the calls return ORBIS_OK or an error code,
    // and none of the results checked here is 1.
    std::atomic<int32_t> result{1};
    // Stored after result, so it is reliable only after Join, not as soon as Finished() turns
    // true.
    std::atomic<uint32_t> timeout_left{0};
    std::thread thread;

    // A timeout_us of 0 passes a null pointer, which waits without limit, so a zero time limit
    // cannot be tested through this type. The thread starts in the constructor body, when the
    // atomics it writes are ready. It keeps a pointer to this object, which must therefore stay
    // where it is.
    Waiter(uint32_t id, int32_t need, uint32_t timeout_us = 0) : id(id) {
        thread = std::thread([this, id, need, timeout_us] {
            // The call overwrites the limit with the time left, so the thread needs a variable of
            // its own to pass in.
            uint32_t timeout = timeout_us;
            result = sceKernelWaitSema(id, need, timeout_us != 0 ? &timeout : nullptr);
            timeout_left = timeout;
        });
    }
    // Destroying a std::thread that is still joinable ends the process, so an early return from a
    // test must join here. Deleting the semaphore first releases a thread that would otherwise
    // block the join forever.
    ~Waiter() {
        if (!thread.joinable()) return;
        if (!Finished()) sceKernelDeleteSema(id);
        thread.join();
    }
    bool Finished() const { return result.load() != 1; }
    // May be called once per waiter; afterwards the thread is no longer joinable and the
    // destructor has nothing to do.
    int32_t Join() {
        thread.join();
        return result.load();
    }
};

// Waits until the semaphore has `count` queued waiters; false after a generous limit.
bool Queued(uint32_t id, uint32_t count) {
    return Eventually([&] { return runtime_sema_waiters(id) == count; });
}

TEST(SemaFamily, ResolvesEveryImportNameToItsHandler) {
    const struct {
        const char* import_name;
        const void* handler;
    } rows[] = {
        {"188x57JYp0g#libkernel", Address(sceKernelCreateSema)},
        {"Zxa0VhQVTsk#libkernel", Address(sceKernelWaitSema)},
        {"4czppHBiriw#libkernel", Address(sceKernelSignalSema)},
        {"12wOHk8ywb0#libkernel", Address(sceKernelPollSema)},
        {"4DM06U2BNEY#libkernel", Address(sceKernelCancelSema)},
        {"R1Jvn8bSCW8#libkernel", Address(sceKernelDeleteSema)},
    };
    for (const auto& row : rows) EXPECT_EQ(runtime_sema_resolve(row.import_name), row.handler) << row.import_name;
    EXPECT_EQ(runtime_sema_resolve("188x57JYp0g#libc"), nullptr);
    EXPECT_EQ(runtime_sema_resolve(nullptr), nullptr);
}

TEST(Sema, CreateChecksItsArgumentsAndCountsIdentifiersUp) {
    // An arbitrary start value that shows whether a refused creation wrote to the output.
    uint32_t id = 77;
    const struct {
        uint32_t* id;
        const char* name;
        uint32_t attr;
        int32_t initial;
        int32_t maximum;
    } bad[] = {
        {&id, "s", 0, 2, 1},        {nullptr, "s", 0, 0, 1}, {&id, nullptr, 0, 0, 1},
        {&id, "s", 3, 0, 1},        {&id, "s", 0, -1, 1},    {&id, "s", 0, 0, 0},
        {&id, "s", 0, 0, -5},
    };
    // The rows break one rule each: initial count above the maximum, null output, null name,
    // attribute 3, negative initial count, and a maximum of zero or below.
    for (const auto& row : bad) {
        EXPECT_EQ(sceKernelCreateSema(row.id, row.name, row.attr, row.initial, row.maximum, nullptr),
                  ORBIS_KERNEL_ERROR_EINVAL)
            << row.attr << " " << row.initial << " " << row.maximum;
    }
    EXPECT_EQ(id, 77u) << "nothing written on failure";

    testing::internal::CaptureStdout();
    uint32_t first = 0, second = 0;
    ASSERT_EQ(sceKernelCreateSema(&first, "a", 2, 1, 1, nullptr), ORBIS_OK);
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(line, "Runtime: semaphore id=" + std::to_string(first) + ", attr=2, initial=1, max=1\n");
    ASSERT_EQ(sceKernelDeleteSema(first), ORBIS_OK);
    // Created after the first one was deleted, so a reused number would show up here.
    second = NewSema(0, 1);
    EXPECT_GT(first, 0u);
    EXPECT_EQ(second, first + 1) << "a deleted identifier is not handed out again";
    EXPECT_EQ(sceKernelPollSema(first, 1), ORBIS_KERNEL_ERROR_ESRCH);
    EXPECT_EQ(sceKernelDeleteSema(second), ORBIS_OK);
}

TEST(SemaDeathTest, OptionsStopTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint32_t id = 0;
    int options = 0;
    EXPECT_EXIT(sceKernelCreateSema(&id, "s", 0, 0, 1, &options), testing::ExitedWithCode(21),
                "^STOP: semaphore options are not implemented\n$");
}

TEST(Sema, IdentifiersRunOutAtTheLastValue) {
    // Moves the process-wide counter to its end. 0xFFFFFFFE is still handed out, and the next
    // creation fails. The checks here are EXPECT, not ASSERT, so a failure cannot return early and
    // skip the line that restores the counter for later tests.
    const uint32_t saved = sync_testing::sema_exchange_next_id(0xFFFFFFFEu);
    const uint32_t last = NewSema(0, 1);
    EXPECT_EQ(last, 0xFFFFFFFEu);
    uint32_t id = 0;
    EXPECT_EQ(sceKernelCreateSema(&id, "s", 0, 0, 1, nullptr), ORBIS_KERNEL_ERROR_ENOSPC);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(sceKernelDeleteSema(last), ORBIS_OK);
    EXPECT_EQ(sceKernelCreateSema(&id, "s", 0, 0, 1, nullptr), ORBIS_KERNEL_ERROR_ENOSPC) << "deletion frees none";
    sync_testing::sema_exchange_next_id(saved);
}

TEST(Sema, UnknownIdentifiersAndBadCounts) {
    const uint32_t id = NewSema(1, 4);
    // Far above the numbers that counting up has reached, so no semaphore has it.
    const uint32_t gone = 0xFFFFFFF0u;
    uint32_t timeout = 5;
    int32_t woken = -7;
    EXPECT_EQ(sceKernelWaitSema(gone, 1, &timeout), ORBIS_KERNEL_ERROR_ESRCH);
    EXPECT_EQ(sceKernelSignalSema(gone, 1), ORBIS_KERNEL_ERROR_ESRCH);
    EXPECT_EQ(sceKernelPollSema(gone, 1), ORBIS_KERNEL_ERROR_ESRCH);
    EXPECT_EQ(sceKernelCancelSema(gone, 0, &woken), ORBIS_KERNEL_ERROR_ESRCH);
    EXPECT_EQ(sceKernelDeleteSema(gone), ORBIS_KERNEL_ERROR_ESRCH);
    // Calls on an unknown identifier must leave both outputs as they were.
    EXPECT_EQ(timeout, 5u);
    EXPECT_EQ(woken, -7);
    // Zero and negative needs are invalid, and 5 can never be met with a maximum of 4, so the wait
    // is refused at once and does not block forever.
    for (int32_t need : {0, -1, 5}) {
        EXPECT_EQ(sceKernelWaitSema(id, need, nullptr), ORBIS_KERNEL_ERROR_EINVAL) << need;
        EXPECT_EQ(sceKernelPollSema(id, need), ORBIS_KERNEL_ERROR_EINVAL) << need;
    }
    EXPECT_EQ(sceKernelCancelSema(id, 5, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    // Signal up to the maximum exactly; one more is refused and changes nothing.
    EXPECT_EQ(sceKernelSignalSema(id, 0), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(sceKernelSignalSema(id, -1), ORBIS_KERNEL_ERROR_EINVAL);
    // The count is 1, so four more would make 5 and pass the maximum.
    EXPECT_EQ(sceKernelSignalSema(id, 4), ORBIS_KERNEL_ERROR_EINVAL);
    // Added to the count of 1 this would overflow 32 bits, so it also tests how the limit is
    // compared.
    EXPECT_EQ(sceKernelSignalSema(id, INT32_MAX), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(sceKernelSignalSema(id, 3), ORBIS_OK);
    EXPECT_EQ(sceKernelSignalSema(id, 1), ORBIS_KERNEL_ERROR_EINVAL);
    // Taking all four at once and finding nothing after it shows that the refused signals added
    // nothing.
    EXPECT_EQ(sceKernelPollSema(id, 4), ORBIS_OK);
    EXPECT_EQ(sceKernelPollSema(id, 1), ORBIS_KERNEL_ERROR_EBUSY);
    EXPECT_EQ(sceKernelDeleteSema(id), ORBIS_OK);
}

TEST(Sema, SignalWalksTheQueueFromTheHeadAndSkipsWhatDoesNotFit) {
    const struct {
        int32_t first_need;
        int32_t second_need;
        int32_t signal;
        bool first_granted;
        bool second_granted;
        int32_t count_after;
    } cases[] = {
        {3, 1, 3, true, false, 0},  // the head takes all three, the second keeps waiting
        {5, 1, 1, false, true, 0},  // the head does not fit, the one behind it does
        {2, 2, 4, true, true, 0},
        {2, 1, 5, true, true, 2},
    };
    for (const auto& c : cases) {
        const uint32_t id = NewSema(0, 8);
        // The second waiter starts only after the first is seen in the queue, which fixes their
        // order.
        Waiter first(id, c.first_need);
        ASSERT_TRUE(Queued(id, 1)) << runtime_sema_waiters(id);
        Waiter second(id, c.second_need);
        ASSERT_TRUE(Queued(id, 2)) << runtime_sema_waiters(id);
        ASSERT_EQ(sceKernelSignalSema(id, c.signal), ORBIS_OK);
        // A granted waiter leaves the queue. In the first case the head takes 3 of 3 and the
        // second stays, so one remains.
        const uint32_t still_queued = (c.first_granted ? 0 : 1) + (c.second_granted ? 0 : 1);
        ASSERT_TRUE(Queued(id, still_queued)) << runtime_sema_waiters(id);
        if (c.first_granted) {
            EXPECT_EQ(first.Join(), ORBIS_OK);
        }
        if (c.second_granted) {
            EXPECT_EQ(second.Join(), ORBIS_OK);
        }
        // Polling for zero units is an error, so the drain is skipped when nothing should be left.
        // In the last case 5 - 2 - 1 leaves 2, and the poll for one more must then fail.
        if (c.count_after > 0) {
            EXPECT_EQ(sceKernelPollSema(id, c.count_after), ORBIS_OK);
        }
        EXPECT_EQ(sceKernelPollSema(id, 1), ORBIS_KERNEL_ERROR_EBUSY);
        // Deleting is what ends the waits that were not granted, so those threads can be joined
        // only after it.
        EXPECT_EQ(sceKernelDeleteSema(id), ORBIS_OK);
        if (!c.first_granted) {
            EXPECT_EQ(first.Join(), ORBIS_KERNEL_ERROR_EACCES);
        }
        if (!c.second_granted) {
            EXPECT_EQ(second.Join(), ORBIS_KERNEL_ERROR_EACCES);
        }
    }
}

TEST(Sema, ANewCallerTakesTheCountAheadOfQueuedWaiters) {
    const uint32_t id = NewSema(0, 10);
    Waiter big(id, 5);
    ASSERT_TRUE(Queued(id, 1)) << runtime_sema_waiters(id);
    // Two units cannot satisfy a need of 5, so the count stays at 2 with a waiter in the queue.
    ASSERT_EQ(sceKernelSignalSema(id, 2), ORBIS_OK);
    EXPECT_EQ(sceKernelWaitSema(id, 2, nullptr), ORBIS_OK) << "takes what is there at once";
    EXPECT_EQ(runtime_sema_waiters(id), 1u);
    // The caller above took the two units, so it needs a full five to release the waiter.
    ASSERT_EQ(sceKernelSignalSema(id, 5), ORBIS_OK);
    EXPECT_EQ(big.Join(), ORBIS_OK);
    EXPECT_EQ(sceKernelDeleteSema(id), ORBIS_OK);
}

TEST(Sema, TimeoutsReportTheTimeLeftOrZero) {
    const uint32_t id = NewSema(0, 1);
    uint32_t timeout = 0;
    EXPECT_EQ(sceKernelWaitSema(id, 1, &timeout), ORBIS_KERNEL_ERROR_ETIMEDOUT) << "0 µs: no queueing";
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(runtime_sema_waiters(id), 0u);

    timeout = 30000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sceKernelWaitSema(id, 1, &timeout), ORBIS_KERNEL_ERROR_ETIMEDOUT);
    // One millisecond below the 30 ms limit, as slack for the time measurement.
    EXPECT_GE(sync_test::ElapsedMs(start), 29);
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(runtime_sema_waiters(id), 0u) << "an expired waiter leaves the queue";

    // A wait granted well before its limit keeps most of it.
    Waiter waiter(id, 1, 60000000);
    ASSERT_TRUE(Queued(id, 1)) << runtime_sema_waiters(id);
    ASSERT_EQ(sceKernelSignalSema(id, 1), ORBIS_OK);
    EXPECT_EQ(waiter.Join(), ORBIS_OK);
    // The limit is 60 seconds and the signal comes almost at once. The lower bound allows for 30
    // seconds of delay on a slow machine, and the upper one shows that the time left was really
    // written.
    EXPECT_GT(waiter.timeout_left.load(), 30000000u);
    EXPECT_LT(waiter.timeout_left.load(), 60000000u);
    EXPECT_EQ(sceKernelDeleteSema(id), ORBIS_OK);
}

TEST(Sema, CancelWakesEveryWaiterAndRestoresTheCount) {
    const uint32_t id = NewSema(2, 9);
    // Empties the semaphore so that even the waiter that needs one unit has to queue.
    ASSERT_EQ(sceKernelPollSema(id, 2), ORBIS_OK);
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int32_t need : {1, 3, 9}) {
        // Waiters are held by pointer because their threads keep the address of the object, which
        // has to survive growth of the vector. Only the second has a time limit.
        waiters.push_back(std::make_unique<Waiter>(id, need, need == 3 ? 60000000u : 0u));
        ASSERT_TRUE(Queued(id, static_cast<uint32_t>(waiters.size()))) << runtime_sema_waiters(id);
    }
    int32_t woken = -1;
    // A count of -1 asks for the initial count. The two restored units would cover the waiter that
    // needs one, yet it too must come back as cancelled.
    ASSERT_EQ(sceKernelCancelSema(id, -1, &woken), ORBIS_OK);
    EXPECT_EQ(woken, 3);
    for (auto& waiter : waiters) EXPECT_EQ(waiter->Join(), ORBIS_KERNEL_ERROR_ECANCELED);
    EXPECT_EQ(waiters[1]->timeout_left.load(), 0u) << "a cancelled wait has no time left";
    EXPECT_EQ(sceKernelPollSema(id, 2), ORBIS_OK) << "negative: back to the initial count";
    EXPECT_EQ(sceKernelPollSema(id, 1), ORBIS_KERNEL_ERROR_EBUSY);

    ASSERT_EQ(sceKernelCancelSema(id, 6, nullptr), ORBIS_OK) << "no waiters, no out pointer";
    EXPECT_EQ(sceKernelPollSema(id, 6), ORBIS_OK);
    EXPECT_EQ(sceKernelDeleteSema(id), ORBIS_OK);
}

TEST(Sema, DeleteReleasesWaitersWithAccessDenied) {
    const uint32_t id = NewSema(0, 4);
    Waiter a(id, 1);
    // One waiter has no limit and the other has 60 seconds, so both kinds of wait have to end by
    // the deletion.
    Waiter b(id, 4, 60000000);
    ASSERT_TRUE(Queued(id, 2)) << runtime_sema_waiters(id);
    ASSERT_EQ(sceKernelDeleteSema(id), ORBIS_OK);
    EXPECT_EQ(a.Join(), ORBIS_KERNEL_ERROR_EACCES);
    EXPECT_EQ(b.Join(), ORBIS_KERNEL_ERROR_EACCES);
    EXPECT_EQ(sceKernelWaitSema(id, 1, nullptr), ORBIS_KERNEL_ERROR_ESRCH);
    EXPECT_EQ(sceKernelSignalSema(id, 1), ORBIS_KERNEL_ERROR_ESRCH);
    // The queue length of an identifier that no longer exists reads as zero.
    EXPECT_EQ(runtime_sema_waiters(id), 0u);
}

// Producers signal one unit at a time, consumers take one or two. A unit is announced before it
// is signalled and counted after it is taken, so taken may never pass announced (a count below
// zero); with time limits far beyond any delay, a lost grant shows as a time-out.
TEST(Sema, ContendedSignalsAndWaitsBalance) {
    constexpr int kProducers = 3;
    constexpr int kUnitsEach = 3000;
    constexpr int kTotal = kProducers * kUnitsEach;
    constexpr int kNeeds[] = {1, 2, 1, 2};  // per consumer
    const uint32_t id = NewSema(0, 64);
    std::atomic<int> reserved{0};
    std::atomic<int> announced{0};
    std::atomic<int> taken{0};
    std::atomic<int> errors{0};
    std::atomic<bool> oversold{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < 4; ++c) {
        threads.emplace_back([&, c] {
            // Consumer 0 spins on poll, consumer 1 waits without limit, and the other two wait
            // with a limit of 20 seconds, so the three ways of taking units compete.
            const int need = kNeeds[c];
            for (;;) {
                // Claim units first so that together the consumers never wait for more than exists.
                int before = reserved.load();
                do {
                    // A failed exchange reloads `before`, so this bound is tested again on each
                    // try. With 8999 of 9000 units claimed, a consumer that takes two stops here,
                    // while one that takes a single unit can still claim the last.
                    if (before + need > kTotal) return;
                } while (!reserved.compare_exchange_weak(before, before + need));
                uint32_t timeout = 20000000;
                int32_t rc;
                if (c == 0) {
                    while ((rc = sceKernelPollSema(id, need)) == ORBIS_KERNEL_ERROR_EBUSY) std::this_thread::yield();
                } else {
                    rc = sceKernelWaitSema(id, need, c == 1 ? nullptr : &timeout);
                }
                if (rc != ORBIS_OK) {
                    ++errors;
                    continue;
                }
                // fetch_add returns the old value, so adding need gives the total including this
                // take. The announced count is read afterwards and can only have grown, so a slow
                // thread cannot raise a false alarm.
                if (taken.fetch_add(need) + need > announced.load()) oversold = true;
            }
        });
    }
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < kUnitsEach; ++i) {
                // Must come before the signal: a consumer may take the unit at once, and its
                // comparison would then find more taken than announced.
                ++announced;
                int32_t rc;
                // The count is capped at 64: a full semaphore refuses until consumers drain it.
                while ((rc = sceKernelSignalSema(id, 1)) == ORBIS_KERNEL_ERROR_EINVAL) std::this_thread::yield();
                if (rc != ORBIS_OK) ++errors;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_FALSE(oversold.load());
    // The consumers that take two may leave one unit when the total is odd for them.
    EXPECT_GE(taken.load(), kTotal - 1);
    // A leftover unit was signalled but never claimed, so it must still be in the semaphore. With
    // 8999 taken, the poll below has to find exactly one.
    const int left = kTotal - taken.load();
    if (left > 0) {
        EXPECT_EQ(sceKernelPollSema(id, left), ORBIS_OK);
    }
    EXPECT_EQ(sceKernelPollSema(id, 1), ORBIS_KERNEL_ERROR_EBUSY) << "nothing left over";
    EXPECT_EQ(runtime_sema_waiters(id), 0u);
    EXPECT_EQ(sceKernelDeleteSema(id), ORBIS_OK);
}

TEST(Sema, TraceLineForBlockingWaits) {
    const uint32_t id = NewSema(1, 4);
    // Set only around the waits below and removed again, so other tests print no trace lines.
    setenv("VARDENNE_TRACE_SEMA", "1", 1);
    testing::internal::CaptureStderr();
    uint32_t timeout = 0;
    EXPECT_EQ(sceKernelWaitSema(id, 3, &timeout), ORBIS_KERNEL_ERROR_ETIMEDOUT) << "0 µs never blocks";
    timeout = 1000;
    // Takes the only unit, which is why the expected line reads "count 0".
    EXPECT_EQ(sceKernelWaitSema(id, 1, &timeout), ORBIS_OK) << "no block, no line";
    timeout = 1000;
    EXPECT_EQ(sceKernelWaitSema(id, 3, &timeout), ORBIS_KERNEL_ERROR_ETIMEDOUT);
    const std::string traced = testing::internal::GetCapturedStderr();
    unsetenv("VARDENNE_TRACE_SEMA");
    // Comparing the whole output shows that the first two waits printed nothing and the third
    // printed one line.
    EXPECT_EQ(traced, "Runtime: blocking wait on semaphore " + std::to_string(id) + " (need 3, count 0)\n");
    EXPECT_EQ(sceKernelDeleteSema(id), ORBIS_OK);
}

TEST(SemaFamily, ReportCountsEveryOutcome) {
    // Read before the semaphore is created, so that the creation is part of the growth checked at
    // the end.
    const std::string report = sync_test::Report(runtime_sema_report);
    unsigned long long created, deleted, acquired, signals, timeouts;
    ASSERT_EQ(sscanf(report.c_str(),
                     "Runtime: semaphores created=%llu, deleted=%llu, acquired=%llu, signals=%llu, timeouts=%llu\n",
                     &created, &deleted, &acquired, &signals, &timeouts),
              5)
        << report;
    const uint32_t id = NewSema(1, 2);
    ASSERT_EQ(sceKernelWaitSema(id, 1, nullptr), ORBIS_OK);
    uint32_t timeout = 0;
    ASSERT_EQ(sceKernelWaitSema(id, 1, &timeout), ORBIS_KERNEL_ERROR_ETIMEDOUT);
    // The report counts successful calls, not units: this signal adds one although it brings two
    // units, and the wait and the poll together add two to "acquired" although they take three.
    ASSERT_EQ(sceKernelSignalSema(id, 2), ORBIS_OK);
    ASSERT_EQ(sceKernelPollSema(id, 2), ORBIS_OK);
    ASSERT_EQ(sceKernelDeleteSema(id), ORBIS_OK);
    EXPECT_EQ(Counter(runtime_sema_report, "semaphores created"), created + 1);
    EXPECT_EQ(Counter(runtime_sema_report, "deleted"), deleted + 1);
    EXPECT_EQ(Counter(runtime_sema_report, "acquired"), acquired + 2);
    EXPECT_EQ(Counter(runtime_sema_report, "signals"), signals + 1);
    EXPECT_EQ(Counter(runtime_sema_report, "timeouts"), timeouts + 1);
}

}  // namespace
} // namespace sema_test
