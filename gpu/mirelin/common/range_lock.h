// Locking consecutive one-byte spin locks as a range, without deadlock between range lockers.
#pragma once

#include "common/spin_lock.h"

namespace Common {

// Try-locks from `first` upward. At the first lock that cannot be taken, releases what this call
// took and returns that lock; returns `end` when every lock is held.
inline SpinLock* TryLockRange(SpinLock* first, SpinLock* end) {
    for (SpinLock* lock = first; lock != end; ++lock) {
        if (!lock->try_lock()) {
            for (SpinLock* taken = first; taken != lock; ++taken) {
                taken->unlock();
            }
            return lock;
        }
    }
    return end;
}

inline void UnlockRange(SpinLock* first, SpinLock* end) {
    for (SpinLock* lock = first; lock != end; ++lock) {
        lock->unlock();
    }
}

// Acquires every lock of [first, end). It only ever waits for a lock while holding none.
inline void LockRange(SpinLock* first, SpinLock* end) {
    if (first == end) {
        return;
    }
    SpinLock* failed = first + 1;
    bool block_on_first = true;
    while (true) {
        if (block_on_first) {
            first->lock();
            SpinLock* const r = TryLockRange(first + 1, end);
            if (r == end) {
                return;
            }
            first->unlock();
            failed = r;
            block_on_first = false;
            continue;
        }
        LockRange(failed, end);
        if (!first->try_lock()) {
            UnlockRange(failed, end);
            block_on_first = true;
            continue;
        }
        SpinLock* const r = TryLockRange(first + 1, failed);
        if (r == failed) {
            return;
        }
        UnlockRange(failed, end);
        first->unlock();
        failed = r;
    }
}

// Owns a locked range; unlocks it on destruction unless released.
struct RangeLockGuard {
    SpinLock* begin;
    SpinLock* end;

    RangeLockGuard(SpinLock* begin_, SpinLock* end_) : begin{begin_}, end{end_} {}
    ~RangeLockGuard() {
        UnlockRange(begin, end);
    }
    RangeLockGuard(const RangeLockGuard&) = delete;
    RangeLockGuard& operator=(const RangeLockGuard&) = delete;

    void release() {
        begin = end;
    }
};

} // namespace Common
