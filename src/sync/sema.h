// Counting semaphores of the console kernel, named by 32-bit identifiers that count up from 1
// and are never reused. A semaphore's identifier and count share one atomic word, so taking and
// adding count is one compare-and-swap on the semaphore's own cache line; the first-come-first-
// served wait queue is kept under the semaphore's own lock, and each blocked waiter waits on its
// own host condition variable.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "common/abi.h"

struct SemaWaiter {
    int32_t need;
    int32_t result;  // 0 until a cancel, delete or time-out sets it
    int32_t done;
    pthread_cond_t event;
    SemaWaiter* next;
};

struct alignas(64) Sema {
    // Identifier in the high 32 bits (0 once deleted), count in the low 32.
    std::atomic<uint64_t> state;
    // Waiters in the queue: a signal that adds count looks at the queue only when there are any.
    std::atomic<uint32_t> queued;
    uint32_t attr;  // 0, 1 or 2, kept only: every queue is first come first served
    int32_t initial;
    int32_t maximum;
    // Under `lock`: the queue, and the waiters inside a wait (a deleted semaphore's record goes
    // back to the family's pool when the last of them leaves).
    pthread_mutex_t lock;
    uint32_t active;
    int32_t deleted;
    SemaWaiter* first;
};

extern "C" {
void* runtime_sema_resolve(const char* import_name);
void runtime_sema_report(void);
// Queued waiters of a semaphore; 0 when no semaphore has the identifier.
uint32_t runtime_sema_waiters(uint32_t id);
}

namespace guest {

PS4_SYSV_ABI int32_t sceKernelCreateSema(uint32_t* id, const char* name, uint32_t attr, int32_t initial,
                                         int32_t maximum, const void* options) noexcept;
PS4_SYSV_ABI int32_t sceKernelWaitSema(uint32_t id, int32_t need, uint32_t* timeout) noexcept;
PS4_SYSV_ABI int32_t sceKernelSignalSema(uint32_t id, int32_t count) noexcept;
PS4_SYSV_ABI int32_t sceKernelPollSema(uint32_t id, int32_t need) noexcept;
PS4_SYSV_ABI int32_t sceKernelCancelSema(uint32_t id, int32_t count, int32_t* woken) noexcept;
PS4_SYSV_ABI int32_t sceKernelDeleteSema(uint32_t id) noexcept;

}  // namespace guest

namespace sync_testing {
// Sets the next identifier the family hands out and returns the previous one.
uint32_t sema_exchange_next_id(uint32_t next);
}
