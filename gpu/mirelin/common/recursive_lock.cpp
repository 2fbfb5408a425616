/*
 * Keeps, for each thread, a map from a mutex's address to the mode and depth in which that thread
 * holds it. The first entry and the last exit return true, which tells the caller to touch the
 * real mutex; nested ones just move the count.
 */
#include "common/recursive_lock.h"

#include <unordered_map>

#include "common/assert.h"

namespace Common::Detail {

namespace {

struct RecursiveLockState {
    RecursiveLockType type = RecursiveLockType::None;
    int count = 0;
};

thread_local std::unordered_map<void*, RecursiveLockState> g_recursive_locks;

} // namespace

bool IncrementRecursiveLock(void* mutex, RecursiveLockType type) {
    // A mutex without a record gets a fresh one here, with type None and count 0.
    auto& state = g_recursive_locks[mutex];
    if (state.count > 0) {
        ASSERT_MSG(state.type == type, "mutex {} entered as {} while held as {}", mutex,
                   static_cast<int>(type), static_cast<int>(state.type));
        ++state.count;
        return false;
    }
    ASSERT_MSG(state.type == RecursiveLockType::None, "mutex {} has a stale lock record", mutex);
    state.type = type;
    state.count = 1;
    return true;
}

bool DecrementRecursiveLock(void* mutex, RecursiveLockType type) {
    auto& state = g_recursive_locks[mutex];
    ASSERT_MSG(state.type == type && state.count > 0, "mutex {} left as {} while held {} times as {}",
               mutex, static_cast<int>(type), state.count, static_cast<int>(state.type));
    if (--state.count > 0) {
        return false;
    }
    // Dropping the record keeps the map small and lets another mutex at the same address start
    // from None.
    g_recursive_locks.erase(mutex);
    return true;
}

} // namespace Common::Detail
