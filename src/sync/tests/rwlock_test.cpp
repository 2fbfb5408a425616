/*
 * Checks the guest read-write lock calls through their return codes, the value left in the lock's
 * slot and the numbers in the report. A slot starts at zero, gets its lock from an explicit init
 * or from the first acquisition, and ends at a destroyed marker that only another init removes.
 * Because holds belong to threads, many tests keep a lock on the test thread and probe it from a
 * second one. Where a thread must already be blocked, the tests poll the in-flight count of the
 * slot before they go on, and they destroy the lock last to show that no hold is left.
 */
#include "sync/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "result/result.h"
#include "sync/tests/support.h"

namespace rwlock_test {
namespace {

using namespace guest;
using sync_test::Counter;
using sync_test::Eventually;

using sync_test::Address;

// Runs `body` on another host thread and waits for it.
template <typename Body>
void OnOtherThread(Body body) {
    // The join ends before the call returns, so a body may capture the caller's locals by
    // reference, and its checks run strictly between the caller's statements.
    std::thread(body).join();
}

TEST(RwlockFamily, ResolvesEveryImportNameToItsHandler) {
    const struct {
        const char* import_name;
        const void* handler;
    } rows[] = {
        {"6ULAa0fq4jA#libkernel", Address(scePthreadRwlockInit)},
        {"BB+kb08Tl9A#libkernel", Address(scePthreadRwlockDestroy)},
        {"Ox9i0c7L5w0#libkernel", Address(scePthreadRwlockRdlock)},
        {"mqdNorrB+gI#libkernel", Address(scePthreadRwlockWrlock)},
        {"XD3mDeybCnk#libkernel", Address(scePthreadRwlockTryrdlock)},
        {"bIHoZCTomsI#libkernel", Address(scePthreadRwlockTrywrlock)},
        {"+L98PIbGttk#libkernel", Address(scePthreadRwlockUnlock)},
        {"iPtZRWICjrM#libkernel", Address(scePthreadRwlockTimedrdlock)},
        {"adh--6nIqTk#libkernel", Address(scePthreadRwlockTimedwrlock)},
    };
    for (const auto& row : rows) EXPECT_EQ(runtime_rwlock_resolve(row.import_name), row.handler) << row.import_name;
    // The library suffix is part of the key: the same identifier under another library resolves to
    // null.
    EXPECT_EQ(runtime_rwlock_resolve("6ULAa0fq4jA#libc"), nullptr);
    EXPECT_EQ(runtime_rwlock_resolve(nullptr), nullptr);
}

TEST(Rwlock, AReaderMayNotUpgradeAndKeepsItsReadLock) {
    // Left at zero on purpose, with no init call, so that the read lock below has to create the
    // lock itself.
    alignas(8) uint64_t slot = 0;
    ASSERT_EQ(scePthreadRwlockRdlock(&slot), ORBIS_OK) << "a static slot gets its lock on first use";
    EXPECT_GT(slot, kRwlockSlotDestroyed);
    // Refused before the time is looked at; a lock that let the upgrade through to the host
    // would time out here instead of deadlocking in the calls below.
    const GuestTime past{0, 0};
    ASSERT_EQ(scePthreadRwlockTimedwrlock(&slot, &past), ORBIS_KERNEL_ERROR_EDEADLK);
    // Guest times are absolute wall-clock seconds, so this deadline lies years ahead. An error
    // that comes back at once must then stem from who holds the lock, not from the time.
    const GuestTime far{INT32_MAX, 0};
    // The same refusal has two codes: a call that could block reports a deadlock, while a try call
    // only reports that the lock is busy.
    const struct {
        int32_t (*call)(uint64_t*);
        int32_t expected;
    } upgrades[] = {
        {scePthreadRwlockWrlock, ORBIS_KERNEL_ERROR_EDEADLK},
        {scePthreadRwlockTrywrlock, ORBIS_KERNEL_ERROR_EBUSY},
    };
    for (const auto& row : upgrades) EXPECT_EQ(row.call(&slot), row.expected);
    EXPECT_EQ(scePthreadRwlockTimedwrlock(&slot, &far), ORBIS_KERNEL_ERROR_EDEADLK);
    // Still read-held: another thread can read but not write.
    OnOtherThread([&] {
        EXPECT_EQ(scePthreadRwlockTrywrlock(&slot), ORBIS_KERNEL_ERROR_EBUSY);
        EXPECT_EQ(scePthreadRwlockTryrdlock(&slot), ORBIS_OK);
        EXPECT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_OK);
    });
    // One read was taken and the upgrades were refused, so exactly one unlock may succeed. A
    // second success would mean that a refused upgrade had left a hold behind.
    EXPECT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_OK);
    EXPECT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_KERNEL_ERROR_EPERM);
    EXPECT_EQ(scePthreadRwlockDestroy(&slot), ORBIS_OK);
}

TEST(Rwlock, AWriterMayNotReacquireInAnyWay) {
    alignas(8) uint64_t slot = 0;
    ASSERT_EQ(scePthreadRwlockInit(&slot, nullptr, "w"), ORBIS_OK);
    ASSERT_EQ(scePthreadRwlockWrlock(&slot), ORBIS_OK);
    const GuestTime past{0, 0};
    // The expired deadline goes first, and with ASSERT: if the ownership check were missing, these
    // calls would time out and end the test before the untimed calls below could hang it.
    ASSERT_EQ(scePthreadRwlockTimedrdlock(&slot, &past), ORBIS_KERNEL_ERROR_EDEADLK);
    ASSERT_EQ(scePthreadRwlockTimedwrlock(&slot, &past), ORBIS_KERNEL_ERROR_EDEADLK);
    const GuestTime far{INT32_MAX, 0};
    EXPECT_EQ(scePthreadRwlockRdlock(&slot), ORBIS_KERNEL_ERROR_EDEADLK);
    EXPECT_EQ(scePthreadRwlockWrlock(&slot), ORBIS_KERNEL_ERROR_EDEADLK);
    // Try calls answer busy even to the owner, for reading as well as for writing.
    EXPECT_EQ(scePthreadRwlockTryrdlock(&slot), ORBIS_KERNEL_ERROR_EBUSY);
    EXPECT_EQ(scePthreadRwlockTrywrlock(&slot), ORBIS_KERNEL_ERROR_EBUSY);
    EXPECT_EQ(scePthreadRwlockTimedrdlock(&slot, &far), ORBIS_KERNEL_ERROR_EDEADLK);
    EXPECT_EQ(scePthreadRwlockTimedwrlock(&slot, &far), ORBIS_KERNEL_ERROR_EDEADLK);
    EXPECT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_OK);
    EXPECT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_KERNEL_ERROR_EPERM);
    EXPECT_EQ(scePthreadRwlockDestroy(&slot), ORBIS_OK);
}

TEST(Rwlock, ReadHoldsCountPerThreadAndOnlyHoldersUnlock) {
    alignas(8) uint64_t slot = 0;
    ASSERT_EQ(scePthreadRwlockRdlock(&slot), ORBIS_OK);
    // The holds of this thread now stand at two. The first unlock leaves one, which still keeps
    // writers out, the second leaves none, and a third is refused with EPERM.
    ASSERT_EQ(scePthreadRwlockTryrdlock(&slot), ORBIS_OK);
    OnOtherThread([&] { EXPECT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_KERNEL_ERROR_EPERM) << "holds nothing"; });
    EXPECT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_OK);
    OnOtherThread([&] { EXPECT_EQ(scePthreadRwlockTrywrlock(&slot), ORBIS_KERNEL_ERROR_EBUSY) << "one read left"; });
    EXPECT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_OK);
    EXPECT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_KERNEL_ERROR_EPERM);
    // Only a fully released lock lets another thread write, so this proves that both reads are
    // gone.
    OnOtherThread([&] {
        EXPECT_EQ(scePthreadRwlockTrywrlock(&slot), ORBIS_OK);
        EXPECT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_OK);
    });
    EXPECT_EQ(scePthreadRwlockDestroy(&slot), ORBIS_OK);
}

TEST(Rwlock, TimedAcquisitionLooksAtTheTimeOnlyWhenBusy) {
    alignas(8) uint64_t slot = 0;
    // One above the largest valid nanosecond value, 999999999.
    const GuestTime bad_ns{0, 1000000000};
    EXPECT_EQ(scePthreadRwlockTimedrdlock(&slot, nullptr), ORBIS_OK) << "free lock: the time is not read";
    EXPECT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_OK);
    // The invalid time goes unnoticed because the lock is free and the call never has to wait.
    EXPECT_EQ(scePthreadRwlockTimedwrlock(&slot, &bad_ns), ORBIS_OK);
    EXPECT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_OK);

    ASSERT_EQ(scePthreadRwlockWrlock(&slot), ORBIS_OK);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const GuestTime past{now.tv_sec - 1, 0};
    // The attempts need a second thread: the writer itself would be refused with EDEADLK before
    // its time argument mattered.
    OnOtherThread([&] {
        // On a busy lock a null or malformed time gives EINVAL, and a valid time that has passed
        // gives ETIMEDOUT.
        const struct {
            int32_t (*call)(uint64_t*, const GuestTime*);
            const GuestTime* time;
            int32_t expected;
        } rows[] = {
            {scePthreadRwlockTimedrdlock, nullptr, ORBIS_KERNEL_ERROR_EINVAL},
            {scePthreadRwlockTimedwrlock, nullptr, ORBIS_KERNEL_ERROR_EINVAL},
            {scePthreadRwlockTimedrdlock, &bad_ns, ORBIS_KERNEL_ERROR_EINVAL},
            {scePthreadRwlockTimedrdlock, &past, ORBIS_KERNEL_ERROR_ETIMEDOUT},
            {scePthreadRwlockTimedwrlock, &past, ORBIS_KERNEL_ERROR_ETIMEDOUT},
        };
        for (const auto& row : rows) EXPECT_EQ(row.call(&slot, row.time), row.expected);
        // The deadline is taken on this thread, however late it started.
        const auto start = std::chrono::steady_clock::now();
        timespec at{};
        clock_gettime(CLOCK_REALTIME, &at);
        // Adds 30 ms and carries into the seconds, since the nanoseconds must stay below
        // 1000000000. From 980000000 the sum is 1010000000, which becomes one more second and
        // 10000000 ns.
        const GuestTime soon{at.tv_sec + (at.tv_nsec + 30000000) / 1000000000, (at.tv_nsec + 30000000) % 1000000000};
        EXPECT_EQ(scePthreadRwlockTimedwrlock(&slot, &soon), ORBIS_KERNEL_ERROR_ETIMEDOUT);
        // The deadline follows the wall clock but the elapsed time comes from the steady clock, so
        // the check asks for 20 ms of the 30 and leaves room for differences between them.
        EXPECT_GE(sync_test::ElapsedMs(start), 20);
        // Every failure left the bookkeeping as it was: this thread holds nothing.
        EXPECT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_KERNEL_ERROR_EPERM);
    });
    EXPECT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_OK);
    EXPECT_EQ(scePthreadRwlockDestroy(&slot), ORBIS_OK) << "no holder was left behind";
}

TEST(Rwlock, DestroyRefusesHoldersAndWaitersAndEndsTheSlot) {
    // Destroying a slot that never got a lock succeeds and leaves it at zero, not at the destroyed
    // marker.
    alignas(8) uint64_t never_used = 0;
    EXPECT_EQ(scePthreadRwlockDestroy(&never_used), ORBIS_OK);
    EXPECT_EQ(never_used, kRwlockSlotStatic);

    alignas(8) uint64_t slot = 0;
    ASSERT_EQ(scePthreadRwlockWrlock(&slot), ORBIS_OK);
    EXPECT_EQ(scePthreadRwlockDestroy(&slot), ORBIS_KERNEL_ERROR_EBUSY) << "a holder";
    std::atomic<int> reader_done{0};
    std::thread reader([&] {
        EXPECT_EQ(scePthreadRwlockRdlock(&slot), ORBIS_OK);
        EXPECT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_OK);
        reader_done = 1;
    });
    // Release the lock only once the reader is queued on it.
    ASSERT_TRUE(Eventually([&] { return sync_detail::RwlockInflight(&slot) == 1; }));
    EXPECT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_OK);
    // The reader may still be queued in the host lock or already through; either way destroy
    // never frees the lock under it: it succeeds only once the reader has unlocked.
    const int32_t rc = scePthreadRwlockDestroy(&slot);
    // EBUSY means that the reader was still waiting or still held the lock, so destroy is repeated
    // after the join. Success means that the reader has unlocked, but it may not have set its flag
    // yet, hence the join before the flag is read.
    if (rc == ORBIS_KERNEL_ERROR_EBUSY) {
        reader.join();
        EXPECT_EQ(scePthreadRwlockDestroy(&slot), ORBIS_OK);
    } else {
        EXPECT_EQ(rc, ORBIS_OK);
        reader.join();
        EXPECT_EQ(reader_done.load(), 1);
    }
    // The marker differs from zero, so the calls below are refused where a zero slot would quietly
    // get a new lock.
    EXPECT_EQ(slot, kRwlockSlotDestroyed);

    const GuestTime far{INT32_MAX, 0};
    // The six calls that take nothing but a slot share one signature, so a single loop can test
    // both the destroyed slot and a null pointer.
    for (int32_t (*call)(uint64_t*) : {scePthreadRwlockRdlock, scePthreadRwlockWrlock, scePthreadRwlockTryrdlock,
                                       scePthreadRwlockTrywrlock, scePthreadRwlockUnlock, scePthreadRwlockDestroy}) {
        EXPECT_EQ(call(&slot), ORBIS_KERNEL_ERROR_EINVAL);
        EXPECT_EQ(call(nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    }
    EXPECT_EQ(scePthreadRwlockTimedrdlock(&slot, &far), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(scePthreadRwlockTimedwrlock(&slot, &far), ORBIS_KERNEL_ERROR_EINVAL);
    alignas(8) uint64_t stranger = 0x12345678;
    EXPECT_EQ(scePthreadRwlockRdlock(&stranger), ORBIS_KERNEL_ERROR_EINVAL) << "names no registered lock";

    ASSERT_EQ(scePthreadRwlockInit(&slot, nullptr, nullptr), ORBIS_OK) << "init brings a destroyed slot back";
    EXPECT_EQ(scePthreadRwlockRdlock(&slot), ORBIS_OK);
    EXPECT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_OK);
    EXPECT_EQ(scePthreadRwlockDestroy(&slot), ORBIS_OK);
}

TEST(Rwlock, DestroyWhileAWriterWaitsIsRefused) {
    alignas(8) uint64_t slot = 0;
    ASSERT_EQ(scePthreadRwlockRdlock(&slot), ORBIS_OK);
    // Stage 1 means that the writer has started and stage 2 that it holds the lock.
    std::atomic<int> stage{0};
    std::thread writer([&] {
        stage = 1;
        EXPECT_EQ(scePthreadRwlockWrlock(&slot), ORBIS_OK);
        stage = 2;
        EXPECT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_OK);
    });
    ASSERT_TRUE(Eventually([&] { return sync_detail::RwlockInflight(&slot) == 1; }));
    // The in-flight count shows that the writer is inside the lock call, so stage 1 is already
    // stored, and stage 2 cannot follow while this thread keeps its read lock.
    EXPECT_EQ(stage.load(), 1) << "the writer waits for the reader";
    EXPECT_EQ(scePthreadRwlockDestroy(&slot), ORBIS_KERNEL_ERROR_EBUSY);
    // The unlock has to come before the join, because the writer can finish only after this read
    // lock is gone.
    ASSERT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_OK);
    writer.join();
    EXPECT_EQ(stage.load(), 2);
    EXPECT_EQ(scePthreadRwlockDestroy(&slot), ORBIS_OK);
}

TEST(Rwlock, InitRefusesNullSlotsAndEmptyAttributeSlots) {
    // A null attribute pointer asks for the defaults, as other tests here do, but a pointer to an
    // empty attribute slot is an error. Neither refusal may touch the lock slot.
    alignas(8) uint64_t slot = 0;
    void* null_attr = nullptr;
    EXPECT_EQ(scePthreadRwlockInit(&slot, &null_attr, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(scePthreadRwlockInit(nullptr, nullptr, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(slot, 0u);
}

TEST(RwlockDeathTest, RealAttributesStopTheRun) {
    alignas(8) uint64_t slot = 0;
    // In this style the child process runs the test binary afresh up to the death test, so it does
    // not inherit a fork taken in the middle of other threads' work.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int attr_object = 0;
    void* attr = &attr_object;
    // The pattern is anchored at both ends, so the stop message has to be all that the child
    // writes to stderr.
    EXPECT_EXIT(scePthreadRwlockInit(&slot, &attr, nullptr), testing::ExitedWithCode(21),
                "^STOP: non-default PS4 rwlock attributes are not implemented\n$");
}

// Writers move a value from one counter to the other; readers must never see the pair torn.
TEST(Rwlock, ReadersNeverSeeAHalfWrittenState) {
    alignas(8) uint64_t slot = 0;
    constexpr int kWriters = 2;
    constexpr int kReaders = 4;
    constexpr int kRounds = 3000;
    // Plain variables, not atomics: the lock under test is their only protection while the threads
    // run.
    long left = 0;
    long right = 0;
    std::atomic<int> torn{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                // Writer 0 spins on the try call in even rounds and blocks in odd ones, while
                // writer 1 always blocks. Both ways of taking the write lock thus compete with
                // each other and with the readers.
                const int32_t rc = (i & 1) != 0 || w != 0 ? scePthreadRwlockWrlock(&slot) : [&] {
                    int32_t r;
                    while ((r = scePthreadRwlockTrywrlock(&slot)) == ORBIS_KERNEL_ERROR_EBUSY) std::this_thread::yield();
                    return r;
                }();
                // Without the lock the round must not touch the pair or unlock, so it only counts
                // the failure. The totals checked at the end then fall short as well.
                if (rc != ORBIS_OK) {
                    ++failures;
                    continue;
                }
                ++left;
                // Yielding between the two increments widens the window in which left is one ahead
                // of right, so a reader wrongly let in is likely to notice.
                std::this_thread::yield();
                ++right;
                if (scePthreadRwlockUnlock(&slot) != ORBIS_OK) ++failures;
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (scePthreadRwlockRdlock(&slot) != ORBIS_OK) {
                    ++failures;
                    continue;
                }
                // This second read must be granted even if a writer has queued up since the first.
                // Otherwise the reader would wait for the writer and the writer for the reader,
                // and the test would never end.
                if (scePthreadRwlockRdlock(&slot) != ORBIS_OK) ++failures;  // a reader may read again
                if (left != right) ++torn;
                if (scePthreadRwlockUnlock(&slot) != ORBIS_OK) ++failures;
                if (scePthreadRwlockUnlock(&slot) != ORBIS_OK) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    // Two writers of 3000 rounds give 6000 on each side. A smaller number would show that two
    // writers were inside together and lost an increment.
    EXPECT_EQ(left, kWriters * kRounds);
    EXPECT_EQ(right, kWriters * kRounds);
    EXPECT_EQ(scePthreadRwlockDestroy(&slot), ORBIS_OK) << "every holder record is gone";
}

// The starting values are parsed out of the report text itself, which fixes the wording of the
// line as well as the numbers.
TEST(RwlockFamily, ReportCountsReadsWritesAndUnlocks) {
    const std::string report = sync_test::Report(runtime_rwlock_report);
    unsigned long long created, reads, writes, unlocks;
    ASSERT_EQ(sscanf(report.c_str(), "Runtime: rwlocks created=%llu, reads=%llu, writes=%llu, unlocks=%llu\n",
                     &created, &reads, &writes, &unlocks),
              4)
        << report;
    // The result of sscanf counts only converted numbers and says nothing about text after the
    // last one, so the line end needs its own check.
    EXPECT_EQ(report.back(), '\n');
    alignas(8) uint64_t slot = 0;
    // The expected growth follows from these calls: one lock created by first use, two reads, one
    // write and three unlocks. The refused try call in between must not count as a write.
    ASSERT_EQ(scePthreadRwlockRdlock(&slot), ORBIS_OK);
    ASSERT_EQ(scePthreadRwlockRdlock(&slot), ORBIS_OK);
    EXPECT_EQ(scePthreadRwlockTrywrlock(&slot), ORBIS_KERNEL_ERROR_EBUSY);
    ASSERT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_OK);
    ASSERT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_OK);
    ASSERT_EQ(scePthreadRwlockWrlock(&slot), ORBIS_OK);
    ASSERT_EQ(scePthreadRwlockUnlock(&slot), ORBIS_OK);
    EXPECT_EQ(Counter(runtime_rwlock_report, "rwlocks created"), created + 1);
    EXPECT_EQ(Counter(runtime_rwlock_report, "reads"), reads + 2);
    EXPECT_EQ(Counter(runtime_rwlock_report, "writes"), writes + 1);
    EXPECT_EQ(Counter(runtime_rwlock_report, "unlocks"), unlocks + 3);
    EXPECT_EQ(scePthreadRwlockDestroy(&slot), ORBIS_OK);
}

}  // namespace
} // namespace rwlock_test
