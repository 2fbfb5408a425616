// Locking a run of one-byte spin locks without deadlocking against other threads that lock
// overlapping runs.
#pragma once

#include "common/spin_lock.h"

namespace Common {

// Try-locks first, first + 1, ... up to end. At the first lock that is taken it releases the
// locks this call took and returns that lock; returns end when it holds them all.
SpinLock* TryLockRange(SpinLock* first, SpinLock* end);

// Acquires every lock of [first, end). It only ever waits for a lock while it holds none, so
// range lockers cannot deadlock among themselves.
void LockRange(SpinLock* first, SpinLock* end);

void UnlockRange(SpinLock* first, SpinLock* end);

// Owns a locked run; unlocks it when destroyed unless released.
struct RangeLockGuard {
    SpinLock* begin;
    SpinLock* end;

    RangeLockGuard(SpinLock* begin_, SpinLock* end_) : begin{begin_}, end{end_} {}
    ~RangeLockGuard() {
        UnlockRange(begin, end);
    }
    RangeLockGuard(const RangeLockGuard&) = delete;
    RangeLockGuard& operator=(const RangeLockGuard&) = delete;

    // Gives the locks up without unlocking them.
    void release() {
        begin = end;
    }
};

} // namespace Common
