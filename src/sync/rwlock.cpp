#include "sync/rwlock.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_set>

#include "common/import_table.h"
#include "compat/compat.h"
#include "result/result.h"
#include "sync_imports.h"

namespace {

using sync_detail::LoadSlot;
using sync_detail::StoreSlot;

// Guards the registry, every lock's holders and inflight count, and the counters.
std::mutex registry_lock;
// Live locks. A set rather than a list: every acquisition asks whether its slot names one.
std::unordered_set<Rwlock*>* registry = new std::unordered_set<Rwlock*>;
size_t created = 0;
size_t reads = 0;
size_t writes = 0;
size_t unlocks = 0;

int32_t Mapped(int host_error) {
    return runtime_kernel_code_from_pthread(host_error, PthreadErrorFamily::RwLock);
}

bool IsWrite(RwlockOperation kind) {
    return kind == RwlockOperation::Write || kind == RwlockOperation::TryWrite || kind == RwlockOperation::TimedWrite;
}

bool IsTry(RwlockOperation kind) {
    return kind == RwlockOperation::TryRead || kind == RwlockOperation::TryWrite;
}

// Under registry_lock: a new registered lock, stored in the slot.
int32_t CreateLocked(uint64_t* slot) {
    auto* lock = new (std::nothrow) Rwlock{};
    if (lock == nullptr) return ORBIS_KERNEL_ERROR_ENOMEM;
    const int rc = pthread_rwlock_init(&lock->native, nullptr);
    if (rc != 0) {
        delete lock;
        return Mapped(rc);
    }
    try {
        registry->insert(lock);
    } catch (const std::bad_alloc&) {
        pthread_rwlock_destroy(&lock->native);
        delete lock;
        return ORBIS_KERNEL_ERROR_ENOMEM;
    }
    StoreSlot(slot, reinterpret_cast<uint64_t>(lock));
    ++created;
    return ORBIS_OK;
}

// Under registry_lock: the registered lock the slot names, or null.
Rwlock* FindLocked(const uint64_t* slot) {
    auto* lock = reinterpret_cast<Rwlock*>(LoadSlot(slot));
    return registry->count(lock) != 0 ? lock : nullptr;
}

RwlockHolder* FindHolder(Rwlock* lock, pthread_t self) {
    for (RwlockHolder* holder = lock->holders; holder != nullptr; holder = holder->next) {
        if (pthread_equal(holder->thread, self)) return holder;
    }
    return nullptr;
}

void DropIfEmpty(Rwlock* lock, RwlockHolder* holder) {
    if (holder->readers != 0 || holder->writer != 0 || holder->pending != 0) return;
    for (RwlockHolder** link = &lock->holders; *link != nullptr; link = &(*link)->next) {
        if (*link == holder) {
            *link = holder->next;
            delete holder;
            return;
        }
    }
}

int HostAcquire(Rwlock* lock, RwlockOperation kind, const GuestTime* abstime) {
    switch (kind) {
    case RwlockOperation::Read: return pthread_rwlock_rdlock(&lock->native);
    case RwlockOperation::Write: return pthread_rwlock_wrlock(&lock->native);
    case RwlockOperation::TryRead: return pthread_rwlock_tryrdlock(&lock->native);
    case RwlockOperation::TryWrite: return pthread_rwlock_trywrlock(&lock->native);
    case RwlockOperation::TimedRead:
    case RwlockOperation::TimedWrite: {
        const bool write = kind == RwlockOperation::TimedWrite;
        const int rc = write ? pthread_rwlock_trywrlock(&lock->native) : pthread_rwlock_tryrdlock(&lock->native);
        if (rc != EBUSY) return rc;
        // The time is looked at only when the lock is busy.
        if (abstime == nullptr || static_cast<uint64_t>(abstime->nsec) > 999999999u) return EINVAL;
        const timespec deadline{static_cast<time_t>(abstime->sec), static_cast<long>(static_cast<uint32_t>(abstime->nsec))};
        return write ? pthread_rwlock_timedwrlock(&lock->native, &deadline)
                     : pthread_rwlock_timedrdlock(&lock->native, &deadline);
    }
    }
    return EINVAL;
}

int32_t Acquire(uint64_t* slot, RwlockOperation kind, const GuestTime* abstime) {
    if (slot == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    const pthread_t self = pthread_self();
    Rwlock* lock = nullptr;
    RwlockHolder* holder = nullptr;
    {
        std::lock_guard guard(registry_lock);
        if (LoadSlot(slot) == kRwlockSlotStatic) {
            const int32_t rc = CreateLocked(slot);
            if (rc != ORBIS_OK) return rc;
        }
        lock = FindLocked(slot);
        if (lock == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
        holder = FindHolder(lock, self);
        if (holder != nullptr && (holder->writer != 0 || (holder->readers != 0 && IsWrite(kind)))) {
            return IsTry(kind) ? ORBIS_KERNEL_ERROR_EBUSY : ORBIS_KERNEL_ERROR_EDEADLK;
        }
        if (holder != nullptr && holder->readers == 0xFFFFFFFFu) return ORBIS_KERNEL_ERROR_EAGAIN;
        if (holder == nullptr) {
            holder = new (std::nothrow) RwlockHolder{self, 0, 0, 0, lock->holders};
            if (holder == nullptr) return ORBIS_KERNEL_ERROR_ENOMEM;
            lock->holders = holder;
        }
        ++lock->inflight;
        ++holder->pending;
    }
    const int rc = HostAcquire(lock, kind, abstime);
    std::lock_guard guard(registry_lock);
    --lock->inflight;
    --holder->pending;
    if (rc == 0) {
        if (IsWrite(kind)) {
            holder->writer = 1;
            ++writes;
        } else {
            ++holder->readers;
            ++reads;
        }
    }
    DropIfEmpty(lock, holder);
    return Mapped(rc);
}

int32_t Init(uint64_t* slot, void* const* attr) {
    if (slot == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    if (attr != nullptr) {
        if (*attr == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
        fputs("STOP: non-default PS4 rwlock attributes are not implemented\n", stderr);
        compat_exit(21);
    }
    std::lock_guard guard(registry_lock);
    return CreateLocked(slot);
}

int32_t Unlock(uint64_t* slot) {
    if (slot == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    std::lock_guard guard(registry_lock);
    Rwlock* lock = FindLocked(slot);
    if (lock == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    RwlockHolder* holder = FindHolder(lock, pthread_self());
    if (holder == nullptr || (holder->readers == 0 && holder->writer == 0)) return ORBIS_KERNEL_ERROR_EPERM;
    const int rc = pthread_rwlock_unlock(&lock->native);
    if (rc == 0) {
        if (holder->writer != 0) {
            holder->writer = 0;
        } else {
            --holder->readers;
        }
        ++unlocks;
    }
    DropIfEmpty(lock, holder);
    return Mapped(rc);
}

int32_t Destroy(uint64_t* slot) {
    if (slot == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    std::lock_guard guard(registry_lock);
    if (LoadSlot(slot) == kRwlockSlotStatic) return ORBIS_OK;
    Rwlock* lock = FindLocked(slot);
    if (lock == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    if (lock->inflight != 0 || lock->holders != nullptr) return ORBIS_KERNEL_ERROR_EBUSY;
    const int rc = pthread_rwlock_destroy(&lock->native);
    if (rc != 0) return Mapped(rc);
    registry->erase(lock);
    delete lock;
    StoreSlot(slot, kRwlockSlotDestroyed);
    return ORBIS_OK;
}

}  // namespace

uint32_t sync_detail::RwlockInflight(const uint64_t* slot) {
    std::lock_guard guard(registry_lock);
    const Rwlock* lock = slot != nullptr ? FindLocked(slot) : nullptr;
    return lock != nullptr ? lock->inflight : 0;
}

namespace guest {

PS4_SYSV_ABI int32_t scePthreadRwlockInit(uint64_t* slot, void* const* attr, const char*) noexcept { return Init(slot, attr); }
PS4_SYSV_ABI int32_t scePthreadRwlockDestroy(uint64_t* slot) noexcept { return Destroy(slot); }
PS4_SYSV_ABI int32_t scePthreadRwlockRdlock(uint64_t* slot) noexcept { return Acquire(slot, RwlockOperation::Read, nullptr); }
PS4_SYSV_ABI int32_t scePthreadRwlockWrlock(uint64_t* slot) noexcept { return Acquire(slot, RwlockOperation::Write, nullptr); }
PS4_SYSV_ABI int32_t scePthreadRwlockTryrdlock(uint64_t* slot) noexcept {
    return Acquire(slot, RwlockOperation::TryRead, nullptr);
}
PS4_SYSV_ABI int32_t scePthreadRwlockTrywrlock(uint64_t* slot) noexcept {
    return Acquire(slot, RwlockOperation::TryWrite, nullptr);
}
PS4_SYSV_ABI int32_t scePthreadRwlockUnlock(uint64_t* slot) noexcept { return Unlock(slot); }
PS4_SYSV_ABI int32_t scePthreadRwlockTimedrdlock(uint64_t* slot, const GuestTime* abstime) noexcept {
    return Acquire(slot, RwlockOperation::TimedRead, abstime);
}
PS4_SYSV_ABI int32_t scePthreadRwlockTimedwrlock(uint64_t* slot, const GuestTime* abstime) noexcept {
    return Acquire(slot, RwlockOperation::TimedWrite, abstime);
}

}  // namespace guest

namespace {

namespace nids = vardenne::nid::sync_imports;

#define ROW(symbol) {nids::import_name(#symbol), HandlerAddress(&guest::symbol)}
const ImportRow kRwlockTable[] = {
    ROW(scePthreadRwlockInit),      ROW(scePthreadRwlockDestroy),     ROW(scePthreadRwlockRdlock),
    ROW(scePthreadRwlockWrlock),    ROW(scePthreadRwlockTryrdlock),   ROW(scePthreadRwlockTrywrlock),
    ROW(scePthreadRwlockUnlock),    ROW(scePthreadRwlockTimedrdlock), ROW(scePthreadRwlockTimedwrlock),
};
#undef ROW

}  // namespace

extern "C" void* runtime_rwlock_resolve(const char* import_name) {
    return FindImport(kRwlockTable, import_name);
}

extern "C" void runtime_rwlock_report(void) {
    std::lock_guard guard(registry_lock);
    printf("Runtime: rwlocks created=%zu, reads=%zu, writes=%zu, unlocks=%zu\n", created, reads, writes, unlocks);
}
