/*
 * Takes a run of spin locks by trying them in order and backing out on the first failure.
 * LockRange is built on the other two: it blocks on a single lock, then try-locks the rest, and
 * every failed attempt releases what it had gathered before waiting again.
 */
#include "common/range_lock.h"

namespace Common {

SpinLock* TryLockRange(SpinLock* first, SpinLock* end) {
    for (SpinLock* lock = first; lock != end; ++lock) {
        if (!lock->try_lock()) {
            UnlockRange(first, lock);
            return lock;
        }
    }
    return end;
}

void UnlockRange(SpinLock* first, SpinLock* end) {
    for (SpinLock* lock = first; lock != end; ++lock) {
        lock->unlock();
    }
}

void LockRange(SpinLock* first, SpinLock* end) {
    if (first == end) {
        return;
    }
    bool block_on_first = true;
    // Index of the lock to wait on next; it is set before use, since the first pass blocks on
    // `first`.
    SpinLock* failed = first + 1;
    for (;;) {
        if (block_on_first) {
            first->lock();
            SpinLock* const taken_to = TryLockRange(first + 1, end);
            if (taken_to == end) {
                return;
            }
            first->unlock();
            failed = taken_to;
            block_on_first = false;
            // The lock that was busy becomes the one to block on, so the thread does not spin over
            // locks that are free.
            continue;
        }
        // Block on the lock that failed, holding nothing else while waiting.
        LockRange(failed, end);
        if (!first->try_lock()) {
            UnlockRange(failed, end);
            block_on_first = true;
            continue;
        }
        // The tail from `failed` is already held, so only the gap between it and `first` is left
        // to try.
        SpinLock* const taken_to = TryLockRange(first + 1, failed);
        if (taken_to == failed) {
            return;
        }
        UnlockRange(failed, end);
        first->unlock();
        failed = taken_to;
    }
}

} // namespace Common
