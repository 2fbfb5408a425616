// Event flags of the console kernel: a 64-bit pattern that threads set and clear and on which
// threads wait until all or any bits of a pattern are present, optionally clearing bits when the
// wait succeeds. Identifiers are 64-bit, count up from 1 and are never reused. A flag is found
// without a family lock; its bits and wait queue are kept under its own lock, and each blocked
// waiter waits on its own host condition variable.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "common/abi.h"

// Attribute bits.
inline constexpr uint32_t kEventFlagFifo = 0x01;
inline constexpr uint32_t kEventFlagPriority = 0x02;
inline constexpr uint32_t kEventFlagSingle = 0x10;
inline constexpr uint32_t kEventFlagMulti = 0x20;

// Wait mode bits.
inline constexpr uint32_t kEventFlagWaitAnd = 0x01;
inline constexpr uint32_t kEventFlagWaitOr = 0x02;
inline constexpr uint32_t kEventFlagClearAll = 0x10;
inline constexpr uint32_t kEventFlagClearPattern = 0x20;

struct FlagWaiter {
    uint64_t bits;      // the pattern waited for
    uint64_t observed;  // the flag's bits when the wait ended
    uint32_t mode;
    int32_t priority;  // the waiting thread's guest priority (priority queues only)
    int32_t done;
    int32_t result;
    pthread_cond_t event;
    FlagWaiter* next;
};

// Every field under `lock`; the record goes back to the family's pool (never to the host) once
// the flag is deleted and the last waiter has left, so a call that found it just before the
// deletion locks a live lock and learns from `id` (0 once deleted) that the flag is gone.
struct alignas(64) EventFlag {
    pthread_mutex_t lock;
    uint64_t id;
    uint64_t bits;
    uint32_t attr;
    uint32_t active;  // waiters inside a wait
    int32_t deleted;
    int32_t lock_made;
    FlagWaiter* first;
};

extern "C" {
void* runtime_event_flag_resolve(const char* import_name);
void runtime_event_flag_report(void);
// Queued waiters of an event flag; 0 when no flag has the identifier.
uint32_t runtime_event_flag_waiters(uint64_t id);
}

namespace guest {

PS4_SYSV_ABI int32_t sceKernelCreateEventFlag(uint64_t* id, const char* name, uint32_t attr, uint64_t bits,
                                              const void* options) noexcept;
PS4_SYSV_ABI int32_t sceKernelDeleteEventFlag(uint64_t id) noexcept;
PS4_SYSV_ABI int32_t sceKernelSetEventFlag(uint64_t id, uint64_t bits) noexcept;
PS4_SYSV_ABI int32_t sceKernelClearEventFlag(uint64_t id, uint64_t keep) noexcept;
PS4_SYSV_ABI int32_t sceKernelWaitEventFlag(uint64_t id, uint64_t pattern, uint32_t mode, uint64_t* observed,
                                            uint32_t* timeout) noexcept;
PS4_SYSV_ABI int32_t sceKernelPollEventFlag(uint64_t id, uint64_t pattern, uint32_t mode, uint64_t* observed) noexcept;
PS4_SYSV_ABI int32_t sceKernelCancelEventFlag(uint64_t id, uint64_t bits, int32_t* woken) noexcept;

}  // namespace guest

namespace sync_testing {
// Sets the next identifier the family hands out and returns the previous one.
uint64_t event_flag_exchange_next_id(uint64_t next);
}
