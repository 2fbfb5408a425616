/*
 * Implements thread-specific keys and one-time initialisation for guest threads. Keys are
 * process-wide slots guarded by one mutex, while values sit in thread-local arrays stamped with
 * the slot's generation. Setting stamps a value, getting compares the stamp, and the cleanup hands
 * the remaining values to their destructors when a thread ends. The pthread_ forms pass the same
 * results through bare_errno.
 */
#include "thread/keys.h"

#include <atomic>
#include <mutex>
#include <sched.h>

#include "result/result.h"
#include "thread/thread.h"

namespace {

struct KeySlot {
    int32_t used;
    uint64_t generation;  // rises on every creation of the slot
    KeyDestructor destructor;
};

std::mutex key_lock;  // guards `keys` and every access to a thread's values made here
KeySlot keys[kKeySlots];

// A value is visible only while its slot is used and was stored under the slot's generation,
// so a deleted key's values vanish without visiting other threads.
thread_local void* key_values[kKeySlots];
thread_local uint64_t key_generations[kKeySlots];

}  // namespace

namespace guest {

PS4_SYSV_ABI int32_t scePthreadKeyCreate(uint32_t* key, KeyDestructor destructor) {
    if (key == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    std::lock_guard guard(key_lock);
    for (uint32_t k = 0; k < kKeySlots; ++k) {
        if (keys[k].used) continue;
        keys[k].used = 1;
        // Counting starts at 0, so the first creation gives 1 and never matches a thread that has
        // stored nothing. Deleting and creating the key again gives 2, which hides values stamped
        // 1.
        keys[k].generation += 1;
        keys[k].destructor = destructor;
        *key = k;
        return ORBIS_OK;
    }
    return ORBIS_KERNEL_ERROR_EAGAIN;
}

PS4_SYSV_ABI int32_t pthread_key_create(uint32_t* key, KeyDestructor destructor) {
    return bare_errno(scePthreadKeyCreate(key, destructor));
}

PS4_SYSV_ABI int32_t scePthreadKeyDelete(uint32_t key) {
    if (key >= kKeySlots) return ORBIS_KERNEL_ERROR_EINVAL;
    std::lock_guard guard(key_lock);
    const bool was_used = keys[key].used != 0;
    keys[key].used = 0;
    keys[key].destructor = nullptr;
    return was_used ? ORBIS_OK : ORBIS_KERNEL_ERROR_EINVAL;
}

PS4_SYSV_ABI int32_t pthread_key_delete(uint32_t key) {
    return bare_errno(scePthreadKeyDelete(key));
}

PS4_SYSV_ABI int32_t scePthreadSetspecific(uint32_t key, void* value) {
    if (key >= kKeySlots) return ORBIS_KERNEL_ERROR_EINVAL;
    std::lock_guard guard(key_lock);
    if (!keys[key].used) return ORBIS_KERNEL_ERROR_EINVAL;
    key_values[key] = value;
    key_generations[key] = keys[key].generation;
    return ORBIS_OK;
}

PS4_SYSV_ABI int32_t pthread_setspecific(uint32_t key, void* value) {
    return bare_errno(scePthreadSetspecific(key, value));
}

PS4_SYSV_ABI void* scePthreadGetspecific(uint32_t key) {
    if (key >= kKeySlots) return nullptr;
    std::lock_guard guard(key_lock);
    if (!keys[key].used || key_generations[key] != keys[key].generation) return nullptr;
    return key_values[key];
}

}  // namespace guest

// Must run on the ending thread itself, since the values are thread-local. A destructor may store
// new values, so the passes repeat until one calls nothing, or kKeyCleanupPasses (4) are done.
void runtime_thread_keys_cleanup() {
    for (int pass = 0; pass < kKeyCleanupPasses; ++pass) {
        bool called = false;
        for (uint32_t k = 0; k < kKeySlots; ++k) {
            KeyDestructor destructor = nullptr;
            void* value = nullptr;
            {
                // The lock is dropped before the destructor runs, because the destructor may call
                // the key functions, which take it again.
                std::lock_guard guard(key_lock);
                // A value from an older generation is dropped without a destructor call.
                if (keys[k].used && key_generations[k] == keys[k].generation) destructor = keys[k].destructor;
                value = key_values[k];
                key_values[k] = nullptr;
            }
            if (value != nullptr && destructor != nullptr) {
                destructor(value);
                called = true;
            }
        }
        if (!called) break;
    }
}

namespace guest {

PS4_SYSV_ABI int32_t scePthreadOnce(int32_t* once, OnceRoutine routine) {
    if (once == nullptr || routine == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    std::atomic_ref<int32_t> state(*once);
    for (;;) {
        // 0 means not run, 2 running and 1 done. Only the thread that moves 0 to 2 runs the
        // routine; the others yield until they read 1, and the acquire then shows them what the
        // routine wrote.
        int32_t seen = state.load(std::memory_order_acquire);
        if (seen == 1) return ORBIS_OK;
        if (seen == 0 && state.compare_exchange_strong(seen, 2, std::memory_order_acq_rel)) {
            routine();
            state.store(1, std::memory_order_release);
            return ORBIS_OK;
        }
        sched_yield();
    }
}

PS4_SYSV_ABI int32_t pthread_once(int32_t* once, OnceRoutine routine) {
    return bare_errno(scePthreadOnce(once, routine));
}

}  // namespace guest
