// The spin lock and the per-thread tracking of recursive entries into a mutex.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/recursive_lock.h"
#include "common/spin_lock.h"

namespace locks_test {
namespace {

using Common::Detail::DecrementRecursiveLock;
using Common::Detail::IncrementRecursiveLock;
using Common::Detail::RecursiveLockType;

TEST(SpinLock, TryLockOnAHeldLockFailsAndLeavesItHeld) {
    Common::SpinLock lock;
    EXPECT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    // The second refusal shows that the first failed try did not release the lock.
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(SpinLock, ExcludesOtherThreads) {
    Common::SpinLock lock;
    // A plain long, so that updates lost through a broken lock show up as a sum below 4 * 20000 =
    // 80000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard guard{lock};
                ++counter;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 80000);
}

// Increment answers true on the first entry of a thread and Decrement on its last exit; those are
// the moments to take and release the real mutex. The two ints serve only as addresses that stand
// for mutexes.
TEST(RecursiveLock, OuterEntryAndExitTakeTheRealLock) {
    int a = 0;
    int b = 0;
    for (const auto type : {RecursiveLockType::Shared, RecursiveLockType::Exclusive}) {
        EXPECT_TRUE(IncrementRecursiveLock(&a, type));
        EXPECT_FALSE(IncrementRecursiveLock(&a, type));
        EXPECT_TRUE(IncrementRecursiveLock(&b, RecursiveLockType::Exclusive)); // another mutex
        // Two entries need two exits: the inner one answers false and the outer one true.
        EXPECT_FALSE(DecrementRecursiveLock(&a, type));
        EXPECT_TRUE(DecrementRecursiveLock(&a, type));
        EXPECT_TRUE(DecrementRecursiveLock(&b, RecursiveLockType::Exclusive));
    }
    // Tracking is per thread: another thread enters afresh while this one holds the mutex.
    EXPECT_TRUE(IncrementRecursiveLock(&a, RecursiveLockType::Shared));
    bool other = false;
    std::thread([&] {
        // An exclusive entry succeeds beside the other thread's shared one, because these calls
        // only keep count and do not block.
        other = IncrementRecursiveLock(&a, RecursiveLockType::Exclusive);
        DecrementRecursiveLock(&a, RecursiveLockType::Exclusive);
    }).join();
    // The join above makes the other thread's write visible here.
    EXPECT_TRUE(other);
    EXPECT_TRUE(DecrementRecursiveLock(&a, RecursiveLockType::Shared));
}

// Covers a change of type in either direction, an exit without an entry and an exit of the wrong
// type. The statements run in child processes, so the entries they leave open do not reach this
// one.
TEST(RecursiveLockDeathTest, MisuseIsAnAssertionFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int m = 0;
    EXPECT_EXIT(
        {
            IncrementRecursiveLock(&m, RecursiveLockType::Exclusive);
            IncrementRecursiveLock(&m, RecursiveLockType::Shared);
        },
        testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(
        {
            IncrementRecursiveLock(&m, RecursiveLockType::Shared);
            IncrementRecursiveLock(&m, RecursiveLockType::Exclusive);
        },
        testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(DecrementRecursiveLock(&m, RecursiveLockType::Shared), testing::ExitedWithCode(23),
                "Assertion Failed!");
    EXPECT_EXIT(
        {
            IncrementRecursiveLock(&m, RecursiveLockType::Shared);
            DecrementRecursiveLock(&m, RecursiveLockType::Exclusive);
        },
        testing::ExitedWithCode(23), "Assertion Failed!");
}

} // namespace
} // namespace locks_test
