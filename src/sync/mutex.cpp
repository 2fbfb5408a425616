/*
 * Backs guest mutexes and condition variables with host pthread objects. A guest slot is one
 * 64-bit word that holds either a marker (statically initialised or destroyed) or the address of a
 * record made here; a static marker becomes a record on first use. Both guest call families end in
 * the same helpers, which return kernel-style codes, and the POSIX-named calls convert these with
 * bare_errno. For mutexes other than type 3 an owner token and a hold count are kept beside the
 * host mutex, so relocking and foreign unlocks are settled here, and a condition wait has to set
 * them aside and restore them.
 */
#include "sync/mutex.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string_view>

#include "common/import_table.h"
#include "result/result.h"
#include "sync_imports.h"

namespace {

using sync_detail::Counter;
using sync_detail::LoadSlot;
using sync_detail::StoreSlot;

// Serialises the creation of records for statically initialised slots of both kinds.
std::mutex static_init;

// Totals for runtime_mutex_report. locks includes the nested holds of recursive mutexes, and waits
// counts condition waits at entry, whatever their outcome.
Counter mutexes_created;
Counter locks;
Counter unlocks;
Counter conds_created;
Counter waits;
Counter wakeups;

// In the destroy, wait and wake paths a host result of 0 goes through here too, so 0 has to map to
// ORBIS_OK.
int32_t Mapped(int host_error) {
    return runtime_kernel_code_from_pthread(host_error, PthreadErrorFamily::Mutex);
}

bool IsStatic(uint64_t value) {
    return value == kMutexSlotStatic0 || value == kMutexSlotStatic1;
}

// Types outside 1 to 4 don't get here: MutexInit rejects them, and Materialise passes 1.
int HostType(int32_t guest_type) {
    switch (guest_type) {
    case 2: return PTHREAD_MUTEX_RECURSIVE;
    case 3: return PTHREAD_MUTEX_NORMAL;
    default: return PTHREAD_MUTEX_ERRORCHECK;  // 1 and 4
    }
}

// A new record of the guest type, or the kernel-style failure.
int32_t CreateMutex(int32_t guest_type, GuestMutex** out) {
    auto* mutex = new (std::nothrow) GuestMutex{};
    if (mutex == nullptr) return ORBIS_KERNEL_ERROR_ENOMEM;
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc == 0) {
        rc = pthread_mutexattr_settype(&attr, HostType(guest_type));
        if (rc == 0) rc = ::pthread_mutex_init(&mutex->native, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    // The host mutex isn't initialised on this path, so the record is freed without
    // pthread_mutex_destroy, and *out stays as it was.
    if (rc != 0) {
        delete mutex;
        return Mapped(rc);
    }
    mutex->type = guest_type;
    mutexes_created.Add();
    *out = mutex;
    return ORBIS_OK;
}

// The slot's record, creating it for a statically initialised slot (an error-checking mutex).
int32_t Materialise(uint64_t* slot, GuestMutex** out) {
    if (slot == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    uint64_t value = LoadSlot(slot);
    if (value == kMutexSlotDestroyed) return ORBIS_KERNEL_ERROR_EINVAL;
    if (IsStatic(value)) {
        std::lock_guard guard(static_init);
        // Read again under the lock: of two threads that both saw a static marker, the first
        // creates the record and the second finds it here. Without this the second would replace a
        // mutex the first may already hold.
        value = LoadSlot(slot);
        if (IsStatic(value)) {
            GuestMutex* mutex = nullptr;
            const int32_t rc = CreateMutex(1, &mutex);
            if (rc != ORBIS_OK) return rc;
            value = reinterpret_cast<uint64_t>(mutex);
            StoreSlot(slot, value);
        } else if (value == kMutexSlotDestroyed) {
            return ORBIS_KERNEL_ERROR_EINVAL;
        }
    }
    *out = reinterpret_cast<GuestMutex*>(value);
    return ORBIS_OK;
}

// A null attr gives type 1, while a given one must point to a record of type 1 to 4. The slot's
// former value isn't read, so it may hold anything beforehand, and a failed creation leaves it
// unchanged.
int32_t MutexInit(uint64_t* slot, GuestAttr* const* attr) {
    if (slot == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    int32_t type = 1;
    if (attr != nullptr) {
        if (*attr == nullptr || (*attr)->type < 1 || (*attr)->type > 4) return ORBIS_KERNEL_ERROR_EINVAL;
        type = (*attr)->type;
    }
    GuestMutex* mutex = nullptr;
    const int32_t rc = CreateMutex(type, &mutex);
    if (rc != ORBIS_OK) return rc;
    StoreSlot(slot, reinterpret_cast<uint64_t>(mutex));
    return ORBIS_OK;
}

constexpr int32_t kNormalType = 3;
constexpr int32_t kRecursiveType = 2;

// A token of the calling thread, different for every live thread.
thread_local char thread_token;
// The address of a thread_local object isn't null, so a token can't be confused with the owner
// value 0 that stands for no owner.
uintptr_t Self() { return reinterpret_cast<uintptr_t>(&thread_token); }

// The record of a slot that a lock call may use: the common case, a slot that already holds a
// record, costs one load and one compare.
inline int32_t LockTarget(uint64_t* slot, GuestMutex** out) {
    if (slot != nullptr) {
        const uint64_t value = LoadSlot(slot);
        // Holds only while the static markers lie below the destroyed one and record addresses
        // above it. Null, static and destroyed slots go on to Materialise, which tells them apart.
        if (value > kMutexSlotDestroyed) {
            *out = reinterpret_cast<GuestMutex*>(value);
            return ORBIS_OK;
        }
    }
    return Materialise(slot, out);
}

// A lock call of a thread that already holds the mutex (types other than normal). A recursive
// mutex only counts the hold: its host mutex is held once however deep the guest goes, so the
// nested calls never reach the host. An error-checking one answers as its host mutex would.
int32_t Relock(GuestMutex* mutex, bool may_wait) {
    // The thread would be waiting for itself, so a blocking or timed lock reports EDEADLK, and a
    // try lock reports EBUSY.
    if (mutex->type != kRecursiveType) return may_wait ? Mapped(EDEADLK) : Mapped(EBUSY);
    // Relaxed order is enough: the calling thread is the holder, and only the holder changes the
    // count.
    const uint32_t held = mutex->held.load(std::memory_order_relaxed);
    // A full count is refused rather than wrapped to 0, which would read as not held.
    if (held == UINT32_MAX) return Mapped(EAGAIN);
    mutex->held.store(held + 1, std::memory_order_relaxed);
    locks.Add();
    return ORBIS_OK;
}

// Lock, try lock and timed lock on a record. A normal mutex counts the call and, on success, the
// hold in users. The other types first try the host lock, which costs what a host lock costs when
// the mutex is free; only a thread that must wait counts itself in users while it waits.
template <typename HostLock>
inline int32_t LockRecord(GuestMutex* mutex, bool may_wait, HostLock host_lock) {
    if (mutex->type == kNormalType) {
        // Counted before the host lock, so a thread that is still waiting already makes
        // MutexDestroy answer EBUSY; a failed call takes its count back.
        mutex->users.fetch_add(1, std::memory_order_acq_rel);
        const int rc = host_lock(&mutex->native);
        if (rc != 0) {
            mutex->users.fetch_sub(1, std::memory_order_acq_rel);
            return Mapped(rc);
        }
        locks.Add();
        return ORBIS_OK;
    }
    // Only the holder stores itself as owner, so reading itself there means it holds the mutex.
    if (mutex->owner.load(std::memory_order_relaxed) == Self()) return Relock(mutex, may_wait);
    // For these types a try lock ends with this call: with may_wait false, EBUSY goes straight to
    // the caller and host_lock isn't used.
    int rc = ::pthread_mutex_trylock(&mutex->native);
    if (rc == EBUSY && may_wait) {
        mutex->users.fetch_add(1, std::memory_order_acq_rel);
        rc = host_lock(&mutex->native);
        mutex->users.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (rc != 0) return Mapped(rc);
    // Stored after the host lock is won, so no other thread is writing these two fields, and the
    // host mutex orders them from one holder to the next.
    mutex->owner.store(Self(), std::memory_order_relaxed);
    mutex->held.store(1, std::memory_order_relaxed);
    locks.Add();
    return ORBIS_OK;
}

inline int32_t MutexLock(uint64_t* slot) {
    GuestMutex* mutex = nullptr;
    const int32_t found = LockTarget(slot, &mutex);
    if (found != ORBIS_OK) return found;
    return LockRecord(mutex, true, [](pthread_mutex_t* m) { return ::pthread_mutex_lock(m); });
}

inline int32_t MutexTrylock(uint64_t* slot) {
    GuestMutex* mutex = nullptr;
    const int32_t found = LockTarget(slot, &mutex);
    if (found != ORBIS_OK) return found;
    return LockRecord(mutex, false, [](pthread_mutex_t* m) { return ::pthread_mutex_trylock(m); });
}

int32_t MutexTimedlock(uint64_t* slot, uint32_t microseconds) {
    GuestMutex* mutex = nullptr;
    const int32_t found = LockTarget(slot, &mutex);
    if (found != ORBIS_OK) return found;
    // The clock is read after the record is found, so making a record for a static slot doesn't
    // use up the time limit. The host call wants an absolute CLOCK_REALTIME time, hence the sum:
    // 10:00:00 plus 1,500,000 microseconds gives 10:00:01.5.
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return ORBIS_KERNEL_ERROR_EINVAL;
    const timespec deadline = sync_detail::AddMicroseconds(now, microseconds);
    return LockRecord(mutex, true, [&deadline](pthread_mutex_t* m) { return ::pthread_mutex_timedlock(m, &deadline); });
}

inline int32_t MutexUnlock(uint64_t* slot) {
    if (slot == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    const uint64_t value = LoadSlot(slot);
    if (value == kMutexSlotDestroyed) return ORBIS_KERNEL_ERROR_EINVAL;
    // A static slot has no record yet, so no thread can be holding it.
    if (IsStatic(value)) return ORBIS_KERNEL_ERROR_EPERM;
    auto* mutex = reinterpret_cast<GuestMutex*>(value);
    if (mutex->type == kNormalType) {
        // A normal host mutex isn't required to detect a wrong unlock, so the count is what
        // catches one on a mutex that nobody holds or waits for.
        if (mutex->users.load(std::memory_order_acquire) == 0) return ORBIS_KERNEL_ERROR_EPERM;
        const int rc = ::pthread_mutex_unlock(&mutex->native);
        if (rc != 0) return Mapped(rc);
        // Lowered after the host unlock, so that MutexDestroy sees the mutex as in use until it
        // has been let go.
        mutex->users.fetch_sub(1, std::memory_order_acq_rel);
    } else {
        // Only the holder may unlock (EPERM otherwise, as the host would say). A nested hold of a
        // recursive mutex is only counted down; the last one lets the host mutex go.
        const uint32_t held = mutex->held.load(std::memory_order_relaxed);
        if (held == 0 || mutex->owner.load(std::memory_order_relaxed) != Self()) return ORBIS_KERNEL_ERROR_EPERM;
        if (held > 1) {
            // With a hold of 3, two unlocks go from 3 to 2 to 1 here, and the third takes the
            // branch below.
            mutex->held.store(held - 1, std::memory_order_relaxed);
        } else {
            // Cleared while the host mutex is still held: after the unlock another thread may
            // already have stored itself, and clearing then would wipe out its ownership. A failed
            // unlock puts both values back, as the thread still holds the mutex.
            mutex->owner.store(0, std::memory_order_relaxed);
            mutex->held.store(0, std::memory_order_relaxed);
            const int rc = ::pthread_mutex_unlock(&mutex->native);
            if (rc != 0) {
                mutex->owner.store(Self(), std::memory_order_relaxed);
                mutex->held.store(1, std::memory_order_relaxed);
                return Mapped(rc);
            }
        }
    }
    unlocks.Add();
    return ORBIS_OK;
}

int32_t MutexDestroy(uint64_t* slot) {
    if (slot == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    const uint64_t value = LoadSlot(slot);
    if (value == kMutexSlotDestroyed) return ORBIS_KERNEL_ERROR_EINVAL;
    // Nothing was created for a static slot, so there is nothing to free, and the slot can still
    // be locked later.
    if (IsStatic(value)) return ORBIS_OK;
    auto* mutex = reinterpret_cast<GuestMutex*>(value);
    // users covers normal mutexes and the waiters of the other types, held covers the holder of
    // those; either one means the mutex is in use.
    if (mutex->users.load(std::memory_order_acquire) != 0 || mutex->held.load(std::memory_order_acquire) != 0) {
        return ORBIS_KERNEL_ERROR_EBUSY;
    }
    const int rc = ::pthread_mutex_destroy(&mutex->native);
    // On a host failure the record and the slot stay as they were, and the caller gets the mapped
    // error.
    if (rc == 0) {
        delete mutex;
        StoreSlot(slot, kMutexSlotDestroyed);
    }
    return Mapped(rc);
}

int32_t AttrInit(GuestAttr** attr) {
    if (attr == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    // A new attribute starts as type 1, the same type MutexInit picks without an attribute.
    auto* record = new (std::nothrow) GuestAttr{1};
    if (record == nullptr) return ORBIS_KERNEL_ERROR_ENOMEM;
    *attr = record;
    return ORBIS_OK;
}

int32_t AttrSettype(GuestAttr** attr, int32_t type) {
    if (attr == nullptr || *attr == nullptr || type < 1 || type > 4) return ORBIS_KERNEL_ERROR_EINVAL;
    (*attr)->type = type;
    return ORBIS_OK;
}

int32_t AttrDestroy(GuestAttr** attr) {
    if (attr == nullptr || *attr == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    // The guest's pointer is cleared as well, so a second destroy or a settype through it gets
    // EINVAL instead of reaching a freed record.
    delete *attr;
    *attr = nullptr;
    return ORBIS_OK;
}

// Condition variables.

int32_t CreateCond(GuestCond** out) {
    auto* cond = new (std::nothrow) GuestCond{};
    if (cond == nullptr) return ORBIS_KERNEL_ERROR_ENOMEM;
    // Default attributes leave the host condition variable on CLOCK_REALTIME, the clock from which
    // CondTimedwait builds its deadline.
    const int rc = ::pthread_cond_init(&cond->native, nullptr);
    if (rc != 0) {
        delete cond;
        return Mapped(rc);
    }
    conds_created.Add();
    *out = cond;
    return ORBIS_OK;
}

// Reads the slot twice as Materialise does, under the same static_init. There is no destroyed
// case, because CondDestroy puts a static marker back.
int32_t MaterialiseCond(uint64_t* slot, GuestCond** out) {
    if (slot == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    uint64_t value = LoadSlot(slot);
    if (IsStatic(value)) {
        std::lock_guard guard(static_init);
        value = LoadSlot(slot);
        if (IsStatic(value)) {
            GuestCond* cond = nullptr;
            const int32_t rc = CreateCond(&cond);
            if (rc != ORBIS_OK) return rc;
            value = reinterpret_cast<uint64_t>(cond);
            StoreSlot(slot, value);
        }
    }
    *out = reinterpret_cast<GuestCond*>(value);
    return ORBIS_OK;
}

int32_t CondInit(uint64_t* slot) {
    if (slot == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    GuestCond* cond = nullptr;
    const int32_t rc = CreateCond(&cond);
    if (rc != ORBIS_OK) return rc;
    StoreSlot(slot, reinterpret_cast<uint64_t>(cond));
    return ORBIS_OK;
}

int32_t CondDestroy(uint64_t* slot) {
    if (slot == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    const uint64_t value = LoadSlot(slot);
    if (IsStatic(value)) return ORBIS_OK;
    auto* cond = reinterpret_cast<GuestCond*>(value);
    // The host would wait for the waiters to leave; the guest is told the object is in use.
    if (cond->waiters.load(std::memory_order_acquire) != 0) return ORBIS_KERNEL_ERROR_EBUSY;
    const int rc = ::pthread_cond_destroy(&cond->native);
    if (rc == 0) {
        delete cond;
        // Unlike a destroyed mutex, a destroyed condition variable goes back to a static marker,
        // so a later wait or signal makes a new record for it.
        StoreSlot(slot, kMutexSlotStatic0);
    }
    return Mapped(rc);
}

// Resolves both slots of a wait: the condition variable (created on first use) and a mutex
// that has a record.
int32_t WaitObjects(uint64_t* cond_slot, uint64_t* mutex_slot, GuestCond** cond, GuestMutex** mutex) {
    const int32_t rc = MaterialiseCond(cond_slot, cond);
    if (rc != ORBIS_OK) return rc;
    if (mutex_slot == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    const uint64_t value = LoadSlot(mutex_slot);
    // A static mutex slot is refused as well: without a record it can't have been locked, and a
    // wait needs a mutex that is held.
    if (value <= kMutexSlotDestroyed) return ORBIS_KERNEL_ERROR_EINVAL;
    *mutex = reinterpret_cast<GuestMutex*>(value);
    return ORBIS_OK;
}

// The host wait itself; `deadline` null waits without a time limit. Returns the host result.
int HostCondWait(GuestCond* cond, GuestMutex* mutex, const timespec* deadline) {
    waits.Add();
    // Counted from before the host wait until it has returned, so CondDestroy answers EBUSY while
    // a thread is inside.
    cond->waiters.fetch_add(1, std::memory_order_acq_rel);
    // The wait lets the mutex go and takes it again: other threads may hold it meanwhile.
    const bool tracked = mutex->type != kNormalType && mutex->held.load(std::memory_order_relaxed) != 0 &&
                         mutex->owner.load(std::memory_order_relaxed) == Self();
    // Keeps the full depth: a recursive mutex held 3 times by the guest is held once on the host,
    // so the host wait frees it completely, and the 3 comes back afterwards.
    const uint32_t held = tracked ? mutex->held.load(std::memory_order_relaxed) : 0;
    if (tracked) {
        // Cleared before the wait, because a new holder writes its own token and count as soon as
        // the host lets the mutex go.
        mutex->owner.store(0, std::memory_order_relaxed);
        mutex->held.store(0, std::memory_order_relaxed);
    }
    const int rc = deadline != nullptr ? ::pthread_cond_timedwait(&cond->native, &mutex->native, deadline)
                                       : ::pthread_cond_wait(&cond->native, &mutex->native);
    // The host takes the mutex again before it returns, on a timeout too, so the two fields are
    // this thread's to write once more.
    if (tracked) {
        mutex->owner.store(Self(), std::memory_order_relaxed);
        mutex->held.store(held, std::memory_order_relaxed);
    }
    cond->waiters.fetch_sub(1, std::memory_order_acq_rel);
    return rc;
}

int32_t CondWait(uint64_t* cond_slot, uint64_t* mutex_slot) {
    GuestCond* cond = nullptr;
    GuestMutex* mutex = nullptr;
    const int32_t rc = WaitObjects(cond_slot, mutex_slot, &cond, &mutex);
    if (rc != ORBIS_OK) return rc;
    return Mapped(HostCondWait(cond, mutex, nullptr));
}

int32_t CondTimedwait(uint64_t* cond_slot, uint64_t* mutex_slot, uint32_t microseconds) {
    timespec now{};
    // Read before the slots are resolved, so creating the condition variable on first use counts
    // against the limit.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return ORBIS_KERNEL_ERROR_EINVAL;
    const timespec deadline = sync_detail::AddMicroseconds(now, microseconds);
    GuestCond* cond = nullptr;
    GuestMutex* mutex = nullptr;
    const int32_t rc = WaitObjects(cond_slot, mutex_slot, &cond, &mutex);
    if (rc != ORBIS_OK) return rc;
    return Mapped(HostCondWait(cond, mutex, &deadline));
}

// Shared by signal and broadcast, which differ in the host call they pass in. A static slot gets
// its record here even though nobody can be waiting on it yet, and the call then wakes no one.
// wakeups counts calls, not threads woken.
template <typename HostWake>
int32_t Wake(uint64_t* slot, HostWake host_wake) {
    GuestCond* cond = nullptr;
    const int32_t rc = MaterialiseCond(slot, &cond);
    if (rc != ORBIS_OK) return rc;
    wakeups.Add();
    return Mapped(host_wake(&cond->native));
}

}  // namespace

namespace guest {

PS4_SYSV_ABI int32_t scePthreadMutexattrInit(GuestAttr** attr) noexcept { return AttrInit(attr); }
PS4_SYSV_ABI int32_t scePthreadMutexattrSettype(GuestAttr** attr, int32_t type) noexcept { return AttrSettype(attr, type); }
PS4_SYSV_ABI int32_t scePthreadMutexattrDestroy(GuestAttr** attr) noexcept { return AttrDestroy(attr); }
// A negative protocol turns into a large unsigned number, so one comparison limits it to 0 to 2.
// attr itself is tested before *attr is read.
PS4_SYSV_ABI int32_t scePthreadMutexattrSetprotocol(GuestAttr** attr, int32_t protocol) noexcept {
    // Priority protocols are accepted and not kept: host mutexes have none of the console's.
    if (attr == nullptr || static_cast<uint32_t>(protocol) > 2 || *attr == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    return ORBIS_OK;
}
PS4_SYSV_ABI int32_t pthread_mutexattr_init(GuestAttr** attr) noexcept { return bare_errno(AttrInit(attr)); }
PS4_SYSV_ABI int32_t pthread_mutexattr_settype(GuestAttr** attr, int32_t type) noexcept {
    return bare_errno(AttrSettype(attr, type));
}
PS4_SYSV_ABI int32_t pthread_mutexattr_destroy(GuestAttr** attr) noexcept { return bare_errno(AttrDestroy(attr)); }

PS4_SYSV_ABI int32_t scePthreadMutexInit(uint64_t* slot, GuestAttr* const* attr, const char*) noexcept {
    return MutexInit(slot, attr);
}
PS4_SYSV_ABI int32_t scePthreadMutexLock(uint64_t* slot) noexcept { return MutexLock(slot); }
PS4_SYSV_ABI int32_t scePthreadMutexTrylock(uint64_t* slot) noexcept { return MutexTrylock(slot); }
PS4_SYSV_ABI int32_t scePthreadMutexTimedlock(uint64_t* slot, uint32_t microseconds) noexcept {
    return MutexTimedlock(slot, microseconds);
}
PS4_SYSV_ABI int32_t scePthreadMutexUnlock(uint64_t* slot) noexcept { return MutexUnlock(slot); }
PS4_SYSV_ABI int32_t scePthreadMutexDestroy(uint64_t* slot) noexcept { return MutexDestroy(slot); }
PS4_SYSV_ABI int32_t pthread_mutex_init(uint64_t* slot, GuestAttr* const* attr) noexcept {
    return bare_errno(MutexInit(slot, attr));
}
PS4_SYSV_ABI int32_t pthread_mutex_lock(uint64_t* slot) noexcept { return bare_errno(MutexLock(slot)); }
PS4_SYSV_ABI int32_t pthread_mutex_trylock(uint64_t* slot) noexcept { return bare_errno(MutexTrylock(slot)); }
PS4_SYSV_ABI int32_t pthread_mutex_unlock(uint64_t* slot) noexcept { return bare_errno(MutexUnlock(slot)); }
PS4_SYSV_ABI int32_t pthread_mutex_destroy(uint64_t* slot) noexcept { return bare_errno(MutexDestroy(slot)); }

PS4_SYSV_ABI int32_t scePthreadCondattrInit(void** attr) noexcept {
    if (attr == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    // A zeroed block that carries no settings: condition initialisation ignores its attribute
    // argument, so the block only has to exist until the matching destroy frees it.
    void* block = calloc(1, 16);
    if (block == nullptr) return ORBIS_KERNEL_ERROR_ENOMEM;
    *attr = block;
    return ORBIS_OK;
}
PS4_SYSV_ABI int32_t scePthreadCondattrDestroy(void** attr) noexcept {
    if (attr == nullptr || *attr == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    free(*attr);
    *attr = nullptr;
    return ORBIS_OK;
}

PS4_SYSV_ABI int32_t scePthreadCondInit(uint64_t* slot, const void*, const char*) noexcept { return CondInit(slot); }
PS4_SYSV_ABI int32_t scePthreadCondDestroy(uint64_t* slot) noexcept { return CondDestroy(slot); }
PS4_SYSV_ABI int32_t scePthreadCondWait(uint64_t* cond, uint64_t* mutex) noexcept { return CondWait(cond, mutex); }
PS4_SYSV_ABI int32_t scePthreadCondTimedwait(uint64_t* cond, uint64_t* mutex, uint32_t microseconds) noexcept {
    return CondTimedwait(cond, mutex, microseconds);
}
PS4_SYSV_ABI int32_t scePthreadCondSignal(uint64_t* slot) noexcept {
    return Wake(slot, [](pthread_cond_t* c) { return ::pthread_cond_signal(c); });
}
PS4_SYSV_ABI int32_t scePthreadCondBroadcast(uint64_t* slot) noexcept {
    return Wake(slot, [](pthread_cond_t* c) { return ::pthread_cond_broadcast(c); });
}
PS4_SYSV_ABI int32_t pthread_cond_init(uint64_t* slot, const void*) noexcept { return bare_errno(CondInit(slot)); }
PS4_SYSV_ABI int32_t pthread_cond_destroy(uint64_t* slot) noexcept { return bare_errno(CondDestroy(slot)); }
PS4_SYSV_ABI int32_t pthread_cond_wait(uint64_t* cond, uint64_t* mutex) noexcept { return bare_errno(CondWait(cond, mutex)); }
PS4_SYSV_ABI int32_t pthread_cond_timedwait(uint64_t* cond_slot, uint64_t* mutex_slot, const GuestTime* abstime) noexcept {
    // The cast makes a negative nsec huge, so one comparison rejects -1 as well as 1000000000. The
    // code returned is already a bare errno value and skips bare_errno.
    if (abstime == nullptr || static_cast<uint64_t>(abstime->nsec) > 999999999u) return guest_errno_value::kEINVAL;
    // The guest's time is already absolute, so no clock is read here, unlike in CondTimedwait.
    const timespec deadline{static_cast<time_t>(abstime->sec), static_cast<long>(static_cast<uint32_t>(abstime->nsec))};
    GuestCond* cond = nullptr;
    GuestMutex* mutex = nullptr;
    const int32_t rc = WaitObjects(cond_slot, mutex_slot, &cond, &mutex);
    if (rc != ORBIS_OK) return bare_errno(rc);
    return bare_errno(Mapped(HostCondWait(cond, mutex, &deadline)));
}
PS4_SYSV_ABI int32_t pthread_cond_signal(uint64_t* slot) noexcept { return bare_errno(scePthreadCondSignal(slot)); }
PS4_SYSV_ABI int32_t pthread_cond_broadcast(uint64_t* slot) noexcept { return bare_errno(scePthreadCondBroadcast(slot)); }

}  // namespace guest

namespace {

namespace nids = vardenne::nid::sync_imports;

// Takes the import name and the handler from one symbol, so a row can't pair a name with another
// call's handler.
#define ROW(symbol) {nids::import_name(#symbol), HandlerAddress(&guest::symbol)}
const ImportRow kMutexTable[] = {
    // The condition attribute's two calls have no symbol name in the platform's lists.
    {"m5-2bsNfv7s#libkernel", HandlerAddress(&guest::scePthreadCondattrInit)},
    {"waPcxYiR3WA#libkernel", HandlerAddress(&guest::scePthreadCondattrDestroy)},
    ROW(pthread_cond_init),
    ROW(pthread_cond_destroy),
    ROW(pthread_cond_wait),
    ROW(pthread_cond_timedwait),
    ROW(pthread_cond_signal),
    ROW(pthread_cond_broadcast),
    ROW(scePthreadCondInit),
    ROW(scePthreadCondDestroy),
    ROW(scePthreadCondWait),
    ROW(scePthreadCondTimedwait),
    ROW(scePthreadCondSignal),
    ROW(scePthreadCondBroadcast),
    ROW(scePthreadMutexTimedlock),
    ROW(pthread_mutexattr_init),
    ROW(pthread_mutexattr_settype),
    ROW(pthread_mutexattr_destroy),
    ROW(pthread_mutex_init),
    ROW(pthread_mutex_destroy),
    ROW(pthread_mutex_lock),
    ROW(pthread_mutex_trylock),
    ROW(pthread_mutex_unlock),
    ROW(scePthreadMutexattrInit),
    ROW(scePthreadMutexattrSettype),
    ROW(scePthreadMutexattrDestroy),
    ROW(scePthreadMutexattrSetprotocol),
    ROW(scePthreadMutexInit),
    ROW(scePthreadMutexLock),
    ROW(scePthreadMutexTrylock),
    ROW(scePthreadMutexUnlock),
    ROW(scePthreadMutexDestroy),
};
#undef ROW

}  // namespace

extern "C" void* runtime_mutex_resolve(const char* import_name) {
    return FindImport(kMutexTable, import_name);
}

extern "C" void runtime_mutex_report(void) {
    printf("Runtime: mutexes created=%zu, locks=%zu, unlocks=%zu\n", mutexes_created.Get(), locks.Get(), unlocks.Get());
    printf("Runtime: condition variables created=%zu, waits=%zu, wakeups=%zu\n", conds_created.Get(), waits.Get(),
           wakeups.Get());
}
