// Per-thread tracking of a thread's entries into a non-recursive mutex, so that code paths that
// may nest take the real lock only on the outermost entry.
#pragma once

namespace Common::Detail {

enum class RecursiveLockType : int {
    None = 0,
    Shared = 1,
    Exclusive = 2,
};

// The calling thread enters `mutex` once more; true when it did not hold it before and must now
// lock it. Entering in the other mode than the one held is an assertion failure.
bool IncrementRecursiveLock(void* mutex, RecursiveLockType type);
// The calling thread leaves `mutex` once; true when it no longer holds it and must now unlock it.
// Leaving in another mode, or leaving a mutex not held, is an assertion failure.
bool DecrementRecursiveLock(void* mutex, RecursiveLockType type);

} // namespace Common::Detail
