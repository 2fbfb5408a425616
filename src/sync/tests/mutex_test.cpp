/*
 * Checks the guest mutex and condition-variable handlers from the outside, with host threads
 * standing in for guest ones. A mutex or condition variable is a 64-bit slot: low values are
 * markers for a static or destroyed object, while a larger value is the address of a record made
 * by init or by first use. Most operations come in two forms, one returning ORBIS codes and one
 * returning bare error numbers, and the tests often mix both on one slot. The report counters are
 * shared by the whole process, so tests compare them with a reading taken beforehand. Tests that
 * block use time limits or polling where a broken handler might otherwise hang.
 */
#include "sync/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "result/result.h"
#include "sync/tests/support.h"

namespace mutex_test {
namespace {

using namespace guest;
using sync_test::Counter;
using sync_test::Eventually;

using sync_test::Address;

// The import names as the platform's lists print them, so a misspelt symbol in our own name
// list fails here.
TEST(MutexFamily, ResolvesEveryImportNameToItsHandler) {
    // Each row pairs an import string, a symbol and its library joined by '#', with the address of
    // the handler that must come back. Mutex, condition-variable and attribute calls are all
    // resolved by the one function, so a handler added to this family needs its row here.
    const struct {
        const char* import_name;
        const void* handler;
    } rows[] = {
        {"m5-2bsNfv7s#libkernel", Address(scePthreadCondattrInit)},
        {"waPcxYiR3WA#libkernel", Address(scePthreadCondattrDestroy)},
        {"0TyVk4MSLt0#libkernel", Address(guest::pthread_cond_init)},
        {"RXXqi4CtF8w#libkernel", Address(guest::pthread_cond_destroy)},
        {"Op8TBGY5KHg#libkernel", Address(guest::pthread_cond_wait)},
        {"27bAgiJmOh0#libkernel", Address(guest::pthread_cond_timedwait)},
        {"2MOy+rUfuhQ#libkernel", Address(guest::pthread_cond_signal)},
        {"mkx2fVhNMsg#libkernel", Address(guest::pthread_cond_broadcast)},
        {"2Tb92quprl0#libkernel", Address(scePthreadCondInit)},
        {"g+PZd2hiacg#libkernel", Address(scePthreadCondDestroy)},
        {"WKAXJ4XBPQ4#libkernel", Address(scePthreadCondWait)},
        {"BmMjYxmew1w#libkernel", Address(scePthreadCondTimedwait)},
        {"kDh-NfxgMtE#libkernel", Address(scePthreadCondSignal)},
        {"JGgj7Uvrl+A#libkernel", Address(scePthreadCondBroadcast)},
        {"IafI2PxcPnQ#libkernel", Address(scePthreadMutexTimedlock)},
        {"dQHWEsJtoE4#libkernel", Address(guest::pthread_mutexattr_init)},
        {"mDmgMOGVUqg#libkernel", Address(guest::pthread_mutexattr_settype)},
        {"HF7lK46xzjY#libkernel", Address(guest::pthread_mutexattr_destroy)},
        {"ttHNfU+qDBU#libkernel", Address(guest::pthread_mutex_init)},
        {"ltCfaGr2JGE#libkernel", Address(guest::pthread_mutex_destroy)},
        {"7H0iTOciTLo#libkernel", Address(guest::pthread_mutex_lock)},
        {"K-jXhbt2gn4#libkernel", Address(guest::pthread_mutex_trylock)},
        {"2Z+PpY6CaJg#libkernel", Address(guest::pthread_mutex_unlock)},
        {"F8bUHwAG284#libkernel", Address(scePthreadMutexattrInit)},
        {"iMp8QpE+XO4#libkernel", Address(scePthreadMutexattrSettype)},
        {"smWEktiyyG0#libkernel", Address(scePthreadMutexattrDestroy)},
        {"1FGvU0i9saQ#libkernel", Address(scePthreadMutexattrSetprotocol)},
        {"cmo1RIYva9o#libkernel", Address(scePthreadMutexInit)},
        {"9UK1vLZQft4#libkernel", Address(scePthreadMutexLock)},
        {"upoVrzMHFeE#libkernel", Address(scePthreadMutexTrylock)},
        {"tn3VlD0hG60#libkernel", Address(scePthreadMutexUnlock)},
        {"2Of0f+3mhhE#libkernel", Address(scePthreadMutexDestroy)},
    };
    for (const auto& row : rows) EXPECT_EQ(runtime_mutex_resolve(row.import_name), row.handler) << row.import_name;
    // The symbol alone is not enough: the same one that resolves under libkernel is refused with
    // another library, with no library part, and for a null name.
    EXPECT_EQ(runtime_mutex_resolve("9UK1vLZQft4#libc"), nullptr);
    EXPECT_EQ(runtime_mutex_resolve("9UK1vLZQft4"), nullptr);
    EXPECT_EQ(runtime_mutex_resolve(nullptr), nullptr);
}

// Runs the race once for each static marker, since both must turn into a record on first use.
// Every thread may find the marker still in place, yet one record has to win and be used by all.
TEST(Mutex, StaticSlotRacedByManyThreadsGetsOneRecordAndExcludes) {
    for (uint64_t initial : {kMutexSlotStatic0, kMutexSlotStatic1}) {
        alignas(8) uint64_t slot = initial;
        // The counter runs on across tests and across both passes of this loop, so only the
        // difference from this reading means anything.
        const size_t created_before = Counter(runtime_mutex_report, "mutexes created");
        constexpr int kThreads = 8;
        constexpr int kRounds = 2000;
        // Holds the threads back until all are started, so that their first locks fall close
        // together and really compete to create the record.
        std::atomic<bool> go{false};
        long shared = 0;  // guarded only by the guest mutex
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < kRounds; ++i) {
                    // Timed, so that two records for one slot show as a failure, not a hang.
                    ASSERT_EQ(scePthreadMutexTimedlock(&slot, 20000000), ORBIS_OK);
                    // The read and the write are split on purpose, with a yield between them every
                    // 16th round. If two threads were ever inside together, both would store the
                    // same seen + 1 and the final sum would fall short.
                    const long seen = shared;
                    if ((i & 15) == 0) std::this_thread::yield();
                    shared = seen + 1;
                    ASSERT_EQ(scePthreadMutexUnlock(&slot), ORBIS_OK);
                }
            });
        }
        go = true;
        for (auto& thread : threads) thread.join();
        // With 8 threads of 2000 rounds the sum must be exactly 16000; one lost update gives less.
        EXPECT_EQ(shared, kThreads * kRounds);
        EXPECT_EQ(Counter(runtime_mutex_report, "mutexes created") - created_before, 1u);
        // A value above the destroyed marker shows that the slot now holds a record, not one of
        // the low markers.
        EXPECT_GT(slot, kMutexSlotDestroyed);
        EXPECT_EQ(scePthreadMutexDestroy(&slot), ORBIS_OK);
    }
}

// Follows a zero slot through its states: unused, held by this thread, tried from another thread,
// and released. The static kind reports misuse with an error instead of deadlocking or letting the
// wrong thread unlock.
TEST(Mutex, StaticSlotIsErrorCheckingAndUnlockNeedsAHolder) {
    alignas(8) uint64_t slot = 0;
    EXPECT_EQ(scePthreadMutexUnlock(&slot), ORBIS_KERNEL_ERROR_EPERM) << "never locked";
    EXPECT_EQ(guest::pthread_mutex_unlock(&slot), 1);
    EXPECT_EQ(slot, 0u) << "unlock does not create a record";

    // This first lock makes the record. The owner's relock then gives a deadlock error, but its
    // trylock gives EBUSY, the same answer another thread gets.
    ASSERT_EQ(scePthreadMutexLock(&slot), ORBIS_OK);
    EXPECT_EQ(scePthreadMutexLock(&slot), ORBIS_KERNEL_ERROR_EDEADLK);
    // The pthread forms return the guest's own numbering, which is FreeBSD's: 11 is EDEADLK here,
    // whereas Linux uses 11 for EAGAIN. Host error numbers therefore can't be passed through
    // unchanged.
    EXPECT_EQ(guest::pthread_mutex_lock(&slot), 11);
    EXPECT_EQ(scePthreadMutexTrylock(&slot), ORBIS_KERNEL_ERROR_EBUSY);
    std::thread([&] {
        EXPECT_EQ(scePthreadMutexUnlock(&slot), ORBIS_KERNEL_ERROR_EPERM) << "not the owner";
        EXPECT_EQ(scePthreadMutexTrylock(&slot), ORBIS_KERNEL_ERROR_EBUSY);
        EXPECT_EQ(guest::pthread_mutex_trylock(&slot), 16);
    }).join();
    EXPECT_EQ(scePthreadMutexUnlock(&slot), ORBIS_OK);
    EXPECT_EQ(scePthreadMutexUnlock(&slot), ORBIS_KERNEL_ERROR_EPERM) << "users back at 0";
    EXPECT_EQ(scePthreadMutexDestroy(&slot), ORBIS_OK);
}

// Covers the end of a mutex's life: destroy is refused while it is held, and then leaves a marker
// that is not the same as a static slot. A static slot makes its record on first lock, but a
// destroyed one stays unusable until init is called.
TEST(Mutex, DestroyRefusesAHeldMutexAndTheDestroyedSlotRejectsAllButInit) {
    alignas(8) uint64_t slot = 0;
    ASSERT_EQ(scePthreadMutexInit(&slot, nullptr, "m"), ORBIS_OK);
    ASSERT_EQ(scePthreadMutexLock(&slot), ORBIS_OK);
    // A refused destroy must leave both the record and the hold alone; the unlock below would fail
    // otherwise.
    EXPECT_EQ(scePthreadMutexDestroy(&slot), ORBIS_KERNEL_ERROR_EBUSY);
    EXPECT_EQ(guest::pthread_mutex_destroy(&slot), 16);
    EXPECT_EQ(scePthreadMutexUnlock(&slot), ORBIS_OK) << "still usable";
    EXPECT_EQ(scePthreadMutexDestroy(&slot), ORBIS_OK);
    EXPECT_EQ(slot, kMutexSlotDestroyed);

    // Timed lock is given a short limit, but the answer must be EINVAL and not a timeout: the slot
    // is judged before any waiting.
    EXPECT_EQ(scePthreadMutexLock(&slot), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(scePthreadMutexTrylock(&slot), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(scePthreadMutexTimedlock(&slot, 10), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(scePthreadMutexUnlock(&slot), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(scePthreadMutexDestroy(&slot), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(guest::pthread_mutex_lock(&slot), 22);

    ASSERT_EQ(guest::pthread_mutex_init(&slot, nullptr), 0) << "init brings a destroyed slot back";
    EXPECT_EQ(guest::pthread_mutex_lock(&slot), 0);
    EXPECT_EQ(guest::pthread_mutex_unlock(&slot), 0);
    EXPECT_EQ(guest::pthread_mutex_destroy(&slot), 0);

    EXPECT_EQ(scePthreadMutexLock(nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(scePthreadMutexUnlock(nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(scePthreadMutexDestroy(nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(scePthreadMutexInit(nullptr, nullptr, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    // 1 is the other static marker. Destroy succeeds on it without making a record, and the marker
    // stays, so the slot could still be locked later.
    alignas(8) uint64_t never_used = 1;
    EXPECT_EQ(scePthreadMutexDestroy(&never_used), ORBIS_OK) << "a static slot has nothing to destroy";
    EXPECT_EQ(never_used, 1u);
}

// Takes one attribute object through the accepted types, then through refused ones, and ends with
// its destruction. The order matters, because later checks rely on the type left behind by earlier
// steps.
TEST(Mutex, AttributeTypesChooseTheHostBehaviour) {
    GuestAttr* attr = nullptr;
    ASSERT_EQ(scePthreadMutexattrInit(&attr), ORBIS_OK);
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->type, 1);

    // Recursive: the owner may lock again and must unlock as often.
    ASSERT_EQ(scePthreadMutexattrSettype(&attr, 2), ORBIS_OK);
    // After two locks, one unlock still leaves a hold, so the other thread's trylock must fail.
    // The second unlock frees the mutex and a third has nothing left to release.
    alignas(8) uint64_t recursive = 0;
    ASSERT_EQ(scePthreadMutexInit(&recursive, &attr, nullptr), ORBIS_OK);
    EXPECT_EQ(scePthreadMutexLock(&recursive), ORBIS_OK);
    EXPECT_EQ(scePthreadMutexLock(&recursive), ORBIS_OK);
    EXPECT_EQ(scePthreadMutexDestroy(&recursive), ORBIS_KERNEL_ERROR_EBUSY);
    EXPECT_EQ(scePthreadMutexUnlock(&recursive), ORBIS_OK);
    std::thread([&] { EXPECT_EQ(scePthreadMutexTrylock(&recursive), ORBIS_KERNEL_ERROR_EBUSY); }).join();
    EXPECT_EQ(scePthreadMutexUnlock(&recursive), ORBIS_OK);
    EXPECT_EQ(scePthreadMutexUnlock(&recursive), ORBIS_KERNEL_ERROR_EPERM);
    EXPECT_EQ(scePthreadMutexDestroy(&recursive), ORBIS_OK);

    // Types 1 and 4 are error-checking.
    for (int32_t type : {1, 4}) {
        // The attribute is reused without a new init, so each settype replaces the previous type,
        // first the recursive 2 and then 1.
        ASSERT_EQ(guest::pthread_mutexattr_settype(&attr, type), 0);
        alignas(8) uint64_t slot = 0;
        ASSERT_EQ(guest::pthread_mutex_init(&slot, &attr), 0);
        EXPECT_EQ(guest::pthread_mutex_lock(&slot), 0);
        EXPECT_EQ(guest::pthread_mutex_lock(&slot), 11) << type;
        EXPECT_EQ(guest::pthread_mutex_unlock(&slot), 0);
        EXPECT_EQ(guest::pthread_mutex_destroy(&slot), 0);
    }

    // Values on both sides of the accepted range are refused. The last row has a valid type with a
    // null attribute, so there it is the pointer alone that causes the error.
    const struct {
        GuestAttr** attr;
        int32_t type;
    } bad_types[] = {{&attr, 0}, {&attr, 5}, {&attr, -1}, {nullptr, 1}};
    for (const auto& row : bad_types) {
        EXPECT_EQ(scePthreadMutexattrSettype(row.attr, row.type), ORBIS_KERNEL_ERROR_EINVAL) << row.type;
        EXPECT_EQ(guest::pthread_mutexattr_settype(row.attr, row.type), 22) << row.type;
    }
    // The type is 4 because that was the last value set by the loop over 1 and 4.
    EXPECT_EQ(attr->type, 4) << "a rejected type changes nothing";
    for (int32_t protocol : {0, 1, 2}) EXPECT_EQ(scePthreadMutexattrSetprotocol(&attr, protocol), ORBIS_OK);
    for (int32_t protocol : {3, -1}) {
        EXPECT_EQ(scePthreadMutexattrSetprotocol(&attr, protocol), ORBIS_KERNEL_ERROR_EINVAL) << protocol;
    }
    EXPECT_EQ(scePthreadMutexattrSetprotocol(nullptr, 0), ORBIS_KERNEL_ERROR_EINVAL);

    // An attribute slot that holds a bad record or none.
    attr->type = 9;
    // The 9 was written straight into the record, past the check in settype, so init has to check
    // the type again itself.
    alignas(8) uint64_t slot = 0;
    EXPECT_EQ(scePthreadMutexInit(&slot, &attr, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    // Puts a valid type back, so that the next refusal can't be blamed on the 9.
    attr->type = 1;
    // This is a valid pointer to an empty attribute slot, which init refuses. A null attribute
    // pointer is different: other tests pass one and get a usable mutex.
    GuestAttr* empty = nullptr;
    EXPECT_EQ(scePthreadMutexInit(&slot, &empty, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    // Neither failed init may leave a record or a marker in the slot.
    EXPECT_EQ(slot, 0u);

    // Destroy clears the caller's pointer, and that is how a second destroy or a later settype is
    // recognised and refused.
    EXPECT_EQ(scePthreadMutexattrDestroy(&attr), ORBIS_OK);
    EXPECT_EQ(attr, nullptr);
    EXPECT_EQ(scePthreadMutexattrDestroy(&attr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(scePthreadMutexattrSettype(&attr, 1), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(scePthreadMutexattrInit(nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(guest::pthread_mutexattr_init(nullptr), 22);
    EXPECT_EQ(guest::pthread_mutexattr_destroy(nullptr), 22);
    ASSERT_EQ(guest::pthread_mutexattr_init(&attr), 0);
    EXPECT_EQ(guest::pthread_mutexattr_destroy(&attr), 0);
}

// Nested holds of a recursive mutex are counted like any lock; a condition wait under three of
// them lets the mutex go to another thread and gives all three back; the hold count stops at its
// limit with EAGAIN, as the host's does.
TEST(Mutex, RecursiveHoldsAreCountedAndAWaitLetsAllOfThemGo) {
    GuestAttr* attr = nullptr;
    ASSERT_EQ(scePthreadMutexattrInit(&attr), ORBIS_OK);
    ASSERT_EQ(scePthreadMutexattrSettype(&attr, 2), ORBIS_OK);
    alignas(8) uint64_t mutex = 0;
    ASSERT_EQ(scePthreadMutexInit(&mutex, &attr, nullptr), ORBIS_OK);
    // The attribute goes away before the mutex is used, so the recursive kind has to live in the
    // mutex itself from init onwards.
    ASSERT_EQ(scePthreadMutexattrDestroy(&attr), ORBIS_OK);
    alignas(8) uint64_t cond = 0;
    const size_t locks = Counter(runtime_mutex_report, "locks");
    const size_t unlocks = Counter(runtime_mutex_report, "unlocks");

    // Three ways of locking build up three holds. The timed lock with limit 0 succeeds because an
    // owner's relock of a recursive mutex needs no waiting.
    ASSERT_EQ(scePthreadMutexLock(&mutex), ORBIS_OK);
    ASSERT_EQ(scePthreadMutexTrylock(&mutex), ORBIS_OK);
    ASSERT_EQ(scePthreadMutexTimedlock(&mutex, 0), ORBIS_OK);
    bool taken = false;  // guarded by the guest mutex
    // (Both sides give up in the end, so a wait that keeps the mutex fails instead of hanging.)
    std::thread other([&] {
        // Its 20 s limit is shorter than the 30 s of the wait below, so if the wait kept a hold,
        // this thread would be the first to give up.
        ASSERT_EQ(scePthreadMutexTimedlock(&mutex, 20000000), ORBIS_OK) << "the wait kept the mutex";
        taken = true;
        EXPECT_EQ(scePthreadCondSignal(&cond), ORBIS_OK);
        EXPECT_EQ(scePthreadMutexUnlock(&mutex), ORBIS_OK);
    });
    // Checks the flag again after each wake-up, as a condition wait may return early. Reading the
    // flag here is sound because the mutex is held whenever the wait has returned.
    int32_t waited = ORBIS_OK;
    while (!taken && waited == ORBIS_OK) waited = scePthreadCondTimedwait(&cond, &mutex, 30000000);
    EXPECT_EQ(waited, ORBIS_OK);
    other.join();
    // One failed trylock from outside shows the mutex is held again; the three unlocks that follow
    // show that the full depth was restored.
    std::thread([&] { EXPECT_EQ(scePthreadMutexTrylock(&mutex), ORBIS_KERNEL_ERROR_EBUSY); }).join();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(scePthreadMutexUnlock(&mutex), ORBIS_OK) << i;
    EXPECT_EQ(scePthreadMutexUnlock(&mutex), ORBIS_KERNEL_ERROR_EPERM);
    // Locks come to 3 here plus 1 in the other thread, and unlocks to 1 there plus 3 here. The
    // release and retaking inside the wait, the refused trylock and the refused fourth unlock add
    // nothing.
    EXPECT_EQ(Counter(runtime_mutex_report, "locks") - locks, 4u);
    EXPECT_EQ(Counter(runtime_mutex_report, "unlocks") - unlocks, 4u);

    ASSERT_EQ(scePthreadMutexLock(&mutex), ORBIS_OK);
    // The slot's value is the record's address, which lets the test set the hold count directly
    // instead of locking some four billion times.
    auto* record = reinterpret_cast<GuestMutex*>(mutex);
    record->held.store(UINT32_MAX);
    EXPECT_EQ(scePthreadMutexLock(&mutex), ORBIS_KERNEL_ERROR_EAGAIN);
    // 35 is EAGAIN in the guest's numbering, the number Linux gives to EDEADLK.
    EXPECT_EQ(guest::pthread_mutex_trylock(&mutex), 35);
    // Back to the one real hold, so that a single unlock frees the mutex and destroy is not
    // refused.
    record->held.store(1);
    EXPECT_EQ(scePthreadMutexUnlock(&mutex), ORBIS_OK);
    EXPECT_EQ(scePthreadCondDestroy(&cond), ORBIS_OK);
    EXPECT_EQ(scePthreadMutexDestroy(&mutex), ORBIS_OK);
}

// The main thread keeps the mutex while another thread runs out of time, first with no waiting
// allowed and then with a real limit. The last part has the unlock arrive while the limit is still
// running.
TEST(Mutex, TimedLockTimesOutOnAMutexHeldElsewhere) {
    alignas(8) uint64_t slot = 0;
    ASSERT_EQ(scePthreadMutexLock(&slot), ORBIS_OK);
    std::thread([&] {
        EXPECT_EQ(scePthreadMutexTimedlock(&slot, 0), ORBIS_KERNEL_ERROR_ETIMEDOUT);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(scePthreadMutexTimedlock(&slot, 30000), ORBIS_KERNEL_ERROR_ETIMEDOUT);
        // Limits are in microseconds, so 30000 is 30 ms; the bound of 29 leaves room for rounding.
        // The clock starts after the zero-limit call, so only this wait is measured.
        EXPECT_GE(sync_test::ElapsedMs(start), 29);
    }).join();
    // The owner gets the deadlock error even with limit 0: ownership is checked before the time
    // limit counts.
    EXPECT_EQ(scePthreadMutexTimedlock(&slot, 0), ORBIS_KERNEL_ERROR_EDEADLK) << "the owner's relock";

    // A timed lock that the holder's unlock lets through in time.
    std::atomic<bool> waiting{false};
    std::thread taker([&] {
        waiting = true;
        EXPECT_EQ(scePthreadMutexTimedlock(&slot, 30000000), ORBIS_OK);
        EXPECT_EQ(scePthreadMutexUnlock(&slot), ORBIS_OK);
    });
    // The flag goes up just before the lock call, so it can't prove the taker is blocked yet. The
    // short sleep makes that likely, and the result is the same if it isn't.
    ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(scePthreadMutexUnlock(&slot), ORBIS_OK);
    taker.join();
    EXPECT_EQ(scePthreadMutexDestroy(&slot), ORBIS_OK);
}

// A condition wait can't create its mutex as a lock does: with a static, destroyed or null mutex
// it is refused, since the caller can't be holding it.
TEST(CondVar, WaitNeedsAMaterialisedMutexAndValidTimes) {
    alignas(8) uint64_t cond = 0;
    alignas(8) uint64_t mutex = 0;
    EXPECT_EQ(scePthreadCondWait(&cond, &mutex), ORBIS_KERNEL_ERROR_EINVAL) << "mutex slot 0";
    EXPECT_EQ(guest::pthread_cond_wait(&cond, &mutex), 22);
    EXPECT_EQ(scePthreadCondWait(&cond, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(scePthreadCondTimedwait(&cond, &mutex, 10), ORBIS_KERNEL_ERROR_EINVAL);
    mutex = kMutexSlotDestroyed;
    EXPECT_EQ(scePthreadCondWait(&cond, &mutex), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(scePthreadCondWait(nullptr, &mutex), ORBIS_KERNEL_ERROR_EINVAL);
    mutex = 0;

    // A bad absolute time is refused before the condition variable is even looked at.
    alignas(8) uint64_t untouched = 0;
    // Nanoseconds must lie between 0 and 999999999, so these two values sit just outside either
    // end.
    const GuestTime too_many_ns{0, 1000000000};
    const GuestTime negative_ns{0, -1};
    EXPECT_EQ(guest::pthread_cond_timedwait(&untouched, &mutex, &too_many_ns), 22);
    EXPECT_EQ(guest::pthread_cond_timedwait(&untouched, &mutex, &negative_ns), 22);
    EXPECT_EQ(guest::pthread_cond_timedwait(&untouched, &mutex, nullptr), 22);
    EXPECT_EQ(untouched, 0u);

    // Locking turns the mutex slot into a record owned by this thread, which the timed waits below
    // need.
    ASSERT_EQ(scePthreadMutexLock(&mutex), ORBIS_OK);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(scePthreadCondTimedwait(&cond, &mutex, 20000), ORBIS_KERNEL_ERROR_ETIMEDOUT);
    EXPECT_GE(sync_test::ElapsedMs(start), 19);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The pthread form takes an absolute wall-clock time, unlike the relative microseconds of the
    // other form. One second ago has already passed, so the wait ends with 60, ETIMEDOUT in the
    // guest's numbering.
    const GuestTime past{now.tv_sec - 1, now.tv_nsec};
    EXPECT_EQ(guest::pthread_cond_timedwait(&cond, &mutex, &past), 60);
    EXPECT_EQ(scePthreadMutexUnlock(&mutex), ORBIS_OK) << "the wait gives the mutex back held";
    EXPECT_EQ(scePthreadCondDestroy(&cond), ORBIS_OK);
    EXPECT_EQ(scePthreadMutexDestroy(&mutex), ORBIS_OK);
}

// Shows where a condition variable differs from a mutex: its destroyed slot goes back to 0 and the
// next use makes a new record. The second half checks that destroy is refused while a thread
// waits.
TEST(CondVar, DestroyedSlotIsRecreatedAndWaitedOnDestroyIsRefused) {
    alignas(8) uint64_t cond = 1;
    EXPECT_EQ(scePthreadCondDestroy(&cond), ORBIS_OK) << "static: nothing to do";
    EXPECT_EQ(cond, 1u);
    ASSERT_EQ(scePthreadCondInit(&cond, nullptr, "c"), ORBIS_OK);
    EXPECT_GT(cond, 2u);
    EXPECT_EQ(guest::pthread_cond_destroy(&cond), 0);
    EXPECT_EQ(cond, 0u);
    const size_t created = Counter(runtime_mutex_report, "condition variables created");
    // Besides showing the re-creation, this signal guarantees a record before the waiter starts;
    // the polling further down reads the waiter count through the slot and would otherwise follow
    // a null address.
    EXPECT_EQ(scePthreadCondSignal(&cond), ORBIS_OK) << "the next use recreates it";
    EXPECT_EQ(Counter(runtime_mutex_report, "condition variables created") - created, 1u);

    alignas(8) uint64_t mutex = 0;
    bool go = false;  // guarded by the guest mutex
    std::thread waiter([&] {
        ASSERT_EQ(scePthreadMutexLock(&mutex), ORBIS_OK);
        while (!go) ASSERT_EQ(scePthreadCondWait(&cond, &mutex), ORBIS_OK);
        EXPECT_EQ(scePthreadMutexUnlock(&mutex), ORBIS_OK);
    });
    // Once the waiter is inside the wait, destroy must refuse instead of blocking on it. Taking
    // the mutex proves the waiter has given it up inside the host wait.
    ASSERT_TRUE(Eventually([&] { return reinterpret_cast<GuestCond*>(cond)->waiters.load() == 1; }));
    ASSERT_EQ(scePthreadMutexLock(&mutex), ORBIS_OK);
    EXPECT_EQ(scePthreadCondDestroy(&cond), ORBIS_KERNEL_ERROR_EBUSY);
    EXPECT_EQ(guest::pthread_cond_destroy(&cond), 16);
    // Changed while holding the mutex, so the waiter can't miss it between testing the flag and
    // going to sleep. The waiter can only return from its wait once the unlock below lets it
    // retake the mutex.
    go = true;
    EXPECT_EQ(scePthreadCondSignal(&cond), ORBIS_OK);
    EXPECT_EQ(scePthreadMutexUnlock(&mutex), ORBIS_OK);
    waiter.join();
    EXPECT_EQ(scePthreadCondDestroy(&cond), ORBIS_OK);
    EXPECT_EQ(scePthreadMutexDestroy(&mutex), ORBIS_OK);
    EXPECT_EQ(scePthreadCondInit(nullptr, nullptr, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(scePthreadCondDestroy(nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(scePthreadCondSignal(nullptr), ORBIS_KERNEL_ERROR_EINVAL);
}

// Producers hand items to consumers through a counter guarded by a static mutex and a static
// condition variable; a lost wake-up would leave a consumer asleep with items left.
TEST(CondVar, ProducersAndConsumersLoseNoWakeUp) {
    alignas(8) uint64_t mutex = 0;
    alignas(8) uint64_t cond = 0;
    constexpr int kProducers = 3;
    constexpr int kConsumers = 4;
    constexpr int kItemsEach = 4000;
    // 3 producers with 4000 items each give 12000, the number at which the consumers stop.
    constexpr int kTotal = kProducers * kItemsEach;
    int available = 0;
    int consumed = 0;
    std::atomic<int> timed_out{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            ASSERT_EQ(guest::pthread_mutex_lock(&mutex), 0);
            for (;;) {
                // Sleep only while there is nothing to take and more is still to come. The second
                // condition lets idle consumers leave once the last item has gone.
                while (available == 0 && consumed < kTotal) {
                    // Every second consumer waits with a (generous) time limit.
                    const int32_t rc = (c & 1) != 0 ? scePthreadCondTimedwait(&cond, &mutex, 20000000)
                                                    : guest::pthread_cond_wait(&cond, &mutex);
                    // A timeout is counted rather than treated as fatal, so the consumer carries
                    // on and the total at the end tells whether any wake-up came too late.
                    if (rc == ORBIS_KERNEL_ERROR_ETIMEDOUT) ++timed_out;
                    ASSERT_TRUE(rc == 0 || rc == ORBIS_KERNEL_ERROR_ETIMEDOUT) << rc;
                }
                // Leaves the loop with the mutex still held; the unlock after the loop releases it
                // for the next consumer.
                if (consumed == kTotal) break;
                --available;
                ++consumed;
                // Whoever takes item 12000 wakes everyone, because no producer will signal again
                // and the consumers without a time limit would sleep for good.
                if (consumed == kTotal) {
                    ASSERT_EQ(scePthreadCondBroadcast(&cond), ORBIS_OK);
                }
            }
            ASSERT_EQ(guest::pthread_mutex_unlock(&mutex), 0);
        });
    }
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kItemsEach; ++i) {
                ASSERT_EQ(scePthreadMutexLock(&mutex), ORBIS_OK);
                ++available;
                // Mixes both kinds of wake-up: producer 0 broadcasts at items 0, 3, 6 and so on,
                // producer 1 at 2, 5, 8, producer 2 at 1, 4, 7, and the rest are single signals.
                ASSERT_EQ((p + i) % 3 == 0 ? guest::pthread_cond_broadcast(&cond) : guest::pthread_cond_signal(&cond), 0);
                ASSERT_EQ(scePthreadMutexUnlock(&mutex), ORBIS_OK);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(consumed, kTotal);
    EXPECT_EQ(available, 0);
    EXPECT_EQ(timed_out.load(), 0) << "a consumer slept 20 s with work queued";
    EXPECT_EQ(scePthreadCondDestroy(&cond), ORBIS_OK);
    EXPECT_EQ(scePthreadMutexDestroy(&mutex), ORBIS_OK);
}

// Reads all six totals, makes a known set of calls, and checks how far each total moved. It also
// fixes the report's exact wording, which the counter lookups in other tests depend on.
TEST(MutexFamily, ReportCountsEachKindOfCall) {
    const std::string report = sync_test::Report(runtime_mutex_report);
    unsigned long long values[6];
    ASSERT_EQ(sscanf(report.c_str(),
                     "Runtime: mutexes created=%llu, locks=%llu, unlocks=%llu\n"
                     "Runtime: condition variables created=%llu, waits=%llu, wakeups=%llu\n",
                     &values[0], &values[1], &values[2], &values[3], &values[4], &values[5]),
              6)
        << report;
    // Two line breaks mean nothing follows the two lines parsed above, which sscanf alone would
    // not notice.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2);

    alignas(8) uint64_t mutex = 0;
    alignas(8) uint64_t cond = 0;
    ASSERT_EQ(scePthreadMutexLock(&mutex), ORBIS_OK);
    EXPECT_EQ(scePthreadMutexLock(&mutex), ORBIS_KERNEL_ERROR_EDEADLK) << "a failed lock is not counted";
    // One microsecond with nobody to signal it: the wait creates the condition variable and is
    // counted although it times out. Retaking the mutex afterwards does not count as another lock.
    ASSERT_EQ(scePthreadCondTimedwait(&cond, &mutex, 1), ORBIS_KERNEL_ERROR_ETIMEDOUT);
    ASSERT_EQ(scePthreadCondBroadcast(&cond), ORBIS_OK);
    ASSERT_EQ(scePthreadCondSignal(&cond), ORBIS_OK);
    ASSERT_EQ(scePthreadMutexUnlock(&mutex), ORBIS_OK);
    EXPECT_EQ(Counter(runtime_mutex_report, "mutexes created"), values[0] + 1);
    EXPECT_EQ(Counter(runtime_mutex_report, "locks"), values[1] + 1);
    EXPECT_EQ(Counter(runtime_mutex_report, "unlocks"), values[2] + 1);
    EXPECT_EQ(Counter(runtime_mutex_report, "condition variables created"), values[3] + 1);
    EXPECT_EQ(Counter(runtime_mutex_report, "waits"), values[4] + 1);
    // One broadcast and one signal give 2 even though nobody was waiting: the total counts calls,
    // not threads woken.
    EXPECT_EQ(Counter(runtime_mutex_report, "wakeups"), values[5] + 2);
    EXPECT_EQ(scePthreadCondDestroy(&cond), ORBIS_OK);
    EXPECT_EQ(scePthreadMutexDestroy(&mutex), ORBIS_OK);
}

// The attribute is an allocated block whose pointer is cleared on destroy, so a second destroy
// finds null and is refused.
TEST(CondAttr, BlockIsAllocatedAndFreed) {
    void* attr = nullptr;
    ASSERT_EQ(scePthreadCondattrInit(&attr), ORBIS_OK);
    ASSERT_NE(attr, nullptr);
    // Only the first 16 bytes are compared, so the block must be at least that long and start
    // zeroed.
    const unsigned char zero[16] = {};
    EXPECT_EQ(memcmp(attr, zero, 16), 0);
    EXPECT_EQ(scePthreadCondattrDestroy(&attr), ORBIS_OK);
    EXPECT_EQ(attr, nullptr);
    EXPECT_EQ(scePthreadCondattrDestroy(&attr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(scePthreadCondattrDestroy(nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(scePthreadCondattrInit(nullptr), ORBIS_KERNEL_ERROR_EINVAL);
}

}  // namespace
} // namespace mutex_test
