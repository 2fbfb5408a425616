// Guest reader-writer locks: host reader-writer locks with a record of which host thread holds
// each lock how often, so that the console's rules (a writer may not re-acquire, a reader may
// read again, only a holder may unlock) answer with the console's codes instead of deadlocking
// in the host lock. A slot naming no live lock of the family is rejected.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "common/abi.h"
#include "sync/wait.h"

inline constexpr uint64_t kRwlockSlotStatic = 0;
inline constexpr uint64_t kRwlockSlotDestroyed = 1;

// One per host thread that holds or is acquiring a lock; dropped once all three counts are 0.
struct RwlockHolder {
    pthread_t thread;
    uint32_t readers;
    uint32_t writer;   // 0 or 1
    uint32_t pending;  // acquisitions of this thread in progress
    RwlockHolder* next;
};

// Records come from the family's own blocks and are never given back to the host, so a slot value
// can be checked to name one (an address inside a block, on a record boundary) without a lock,
// and a record found just before its destroy still has a live `guard`.
struct alignas(64) Rwlock {
    pthread_rwlock_t native;
    // Guards live, holders and inflight: each lock is looked after by its own guard, so
    // independent locks never wait for each other.
    pthread_mutex_t guard;
    int32_t live;  // the lock exists (between init and destroy)
    int32_t guard_made;
    RwlockHolder* holders;
    uint32_t inflight;  // acquisitions in progress: destroy may not end the lock under them
    Rwlock* next_free;
};

enum class RwlockOperation : int32_t { Read = 0, Write = 1, TryRead = 2, TryWrite = 3, TimedRead = 4, TimedWrite = 5 };

extern "C" {
void* runtime_rwlock_resolve(const char* import_name);
void runtime_rwlock_report(void);
}

namespace sync_detail {
// Acquisitions of the lock the slot names that have begun and not yet returned (0 when the slot
// names none): lets a caller wait until another thread is queued on the lock.
uint32_t RwlockInflight(const uint64_t* slot);
}  // namespace sync_detail

namespace guest {

// The attribute slot may be null or point to a null attribute; real attributes stop the run.
PS4_SYSV_ABI int32_t scePthreadRwlockInit(uint64_t* slot, void* const* attr, const char* name) noexcept;
PS4_SYSV_ABI int32_t scePthreadRwlockDestroy(uint64_t* slot) noexcept;
PS4_SYSV_ABI int32_t scePthreadRwlockRdlock(uint64_t* slot) noexcept;
PS4_SYSV_ABI int32_t scePthreadRwlockWrlock(uint64_t* slot) noexcept;
PS4_SYSV_ABI int32_t scePthreadRwlockTryrdlock(uint64_t* slot) noexcept;
PS4_SYSV_ABI int32_t scePthreadRwlockTrywrlock(uint64_t* slot) noexcept;
PS4_SYSV_ABI int32_t scePthreadRwlockUnlock(uint64_t* slot) noexcept;
PS4_SYSV_ABI int32_t scePthreadRwlockTimedrdlock(uint64_t* slot, const GuestTime* abstime) noexcept;
PS4_SYSV_ABI int32_t scePthreadRwlockTimedwrlock(uint64_t* slot, const GuestTime* abstime) noexcept;

}  // namespace guest
