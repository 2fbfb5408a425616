/*
 * Maps guest read-write locks onto host pthread rwlocks, with one record per lock whose address
 * sits in the guest's slot. A slot value counts as a record only if it falls on a record inside a
 * published block; the record's guard is then taken, and the live flag and the slot are checked
 * again. Acquiring is done in two guarded steps with the host call between them, unguarded because
 * it may block. A per-thread holder list lets relocking and wrong unlocks be answered without
 * asking the host. Where both are needed, create_lock is taken before a guard.
 */
#include "sync/rwlock.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>
#include <string_view>
#include <atomic>

#include "common/import_table.h"
#include "compat/compat.h"
#include "result/result.h"
#include "sync_imports.h"

namespace {

using sync_detail::LoadSlot;
using sync_detail::StoreSlot;

// Creation and destroy: the record blocks and the free records. Every other call works under the
// guard of its own lock.
std::mutex create_lock;
// The array has a fixed size so that its entries never move while RecordAt scans it without
// create_lock.
constexpr size_t kMaxBlocks = 40;
struct Block {
    Rwlock* first;
    size_t count;
};
// Published blocks: a reader sees a block once `block_count` covers it.
Block blocks[kMaxBlocks];
std::atomic<size_t> block_count{0};
Rwlock* free_records = nullptr;
// These counters go up only after the operation has succeeded, so refused or timed-out calls do
// not show in them.
sync_detail::Counter created;
sync_detail::Counter reads;
sync_detail::Counter writes;
sync_detail::Counter unlocks;

// Holds a record's guard for a scope. Copying is deleted because a second copy would unlock the
// same mutex twice.
struct Held {
    explicit Held(pthread_mutex_t* m) : mutex(m) { pthread_mutex_lock(mutex); }
    ~Held() { pthread_mutex_unlock(mutex); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    pthread_mutex_t* mutex;
};

int32_t Mapped(int host_error) {
    return runtime_kernel_code_from_pthread(host_error, PthreadErrorFamily::RwLock);
}

bool IsWrite(RwlockOperation kind) {
    return kind == RwlockOperation::Write || kind == RwlockOperation::TryWrite || kind == RwlockOperation::TimedWrite;
}

// The timed kinds are left out on purpose: a timed call that would wait for its own thread gets
// EDEADLK, not EBUSY.
bool IsTry(RwlockOperation kind) {
    return kind == RwlockOperation::TryRead || kind == RwlockOperation::TryWrite;
}

// Whether the value is the address of a record of the family (live or not).
Rwlock* RecordAt(uint64_t value) {
    // Pairs with the release store in TakeRecordLocked, so the block entries and the zeroed
    // records below this count are visible here.
    const size_t count = block_count.load(std::memory_order_acquire);
    for (size_t b = 0; b < count; ++b) {
        const auto first = reinterpret_cast<uint64_t>(blocks[b].first);
        // Without this test the unsigned subtraction below would wrap for a smaller address.
        if (value < first) continue;
        const uint64_t offset = value - first;
        // The address must lie on a record boundary too. In the first block, which has 16 records,
        // offset 0 and 15 * sizeof(Rwlock) pass, while 16 * sizeof(Rwlock) or a pointer into the
        // middle of a record does not.
        if (offset < blocks[b].count * sizeof(Rwlock) && offset % sizeof(Rwlock) == 0) {
            return reinterpret_cast<Rwlock*>(value);
        }
    }
    return nullptr;
}

// Under create_lock: a free record, from a new block (each twice the size of the previous) when
// none is left; null when there is no memory.
Rwlock* TakeRecordLocked() {
    if (free_records == nullptr) {
        const size_t count = block_count.load(std::memory_order_relaxed);
        if (count == kMaxBlocks) return nullptr;
        // With no blocks yet this gives 16 records, then 32, then 64.
        const size_t records = size_t{16} << count;
        auto* block = new (std::nothrow) Rwlock[records]{};
        if (block == nullptr) return nullptr;
        // Pushed from last to first, so the free list hands out block[0] first.
        for (size_t i = records; i-- > 0;) {
            block[i].next_free = free_records;
            free_records = &block[i];
        }
        // The entry must be filled before the count is raised, since readers may use it as soon as
        // the count covers it.
        blocks[count] = Block{block, records};
        block_count.store(count + 1, std::memory_order_release);
    }
    Rwlock* record = free_records;
    free_records = record->next_free;
    record->next_free = nullptr;
    return record;
}

// Under create_lock: a new live lock, stored in the slot.
int32_t CreateLocked(uint64_t* slot) {
    Rwlock* lock = TakeRecordLocked();
    if (lock == nullptr) return ORBIS_KERNEL_ERROR_ENOMEM;
    // The guard is made once per record and outlives Destroy, because a thread with an old slot
    // value may still lock it to check the live flag.
    if (!lock->guard_made) {
        const int rc = pthread_mutex_init(&lock->guard, nullptr);
        if (rc != 0) {
            lock->next_free = free_records;
            free_records = lock;
            return Mapped(rc);
        }
        lock->guard_made = 1;
    }
    // A reused record can still be examined by a thread that read its address earlier, so the
    // fields change under the guard.
    Held guard(&lock->guard);
    const int rc = pthread_rwlock_init(&lock->native, nullptr);
    if (rc != 0) {
        lock->next_free = free_records;
        free_records = lock;
        return Mapped(rc);
    }
    lock->holders = nullptr;
    lock->inflight = 0;
    lock->live = 1;
    // Stored while the guard is held: a thread that picks up the address at once waits at the
    // guard until the record is complete.
    StoreSlot(slot, reinterpret_cast<uint64_t>(lock));
    created.Add();
    return ORBIS_OK;
}

// The live lock the slot names, with its guard held; null (nothing held) when there is none.
// A statically initialised slot gets its lock here.
int32_t FindGuarded(uint64_t* slot, Rwlock** out) {
    if (LoadSlot(slot) == kRwlockSlotStatic) {
        std::lock_guard create(create_lock);
        // Another thread may have created the lock while this one waited for create_lock; a second
        // record would replace the one already in use.
        if (LoadSlot(slot) == kRwlockSlotStatic) {
            const int32_t rc = CreateLocked(slot);
            if (rc != ORBIS_OK) return rc;
        }
    }
    Rwlock* lock = RecordAt(LoadSlot(slot));
    if (lock == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    pthread_mutex_lock(&lock->guard);
    // Between the lookup and the guard the lock may have been destroyed, and its record even
    // reused for another slot. The live flag catches the first case, the slot comparison the
    // second.
    if (!lock->live || LoadSlot(slot) != reinterpret_cast<uint64_t>(lock)) {
        pthread_mutex_unlock(&lock->guard);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    *out = lock;
    return ORBIS_OK;
}

// The caller holds the guard. A thread has at most one entry per lock, with its nested reads
// counted in it.
RwlockHolder* FindHolder(Rwlock* lock, pthread_t self) {
    for (RwlockHolder* holder = lock->holders; holder != nullptr; holder = holder->next) {
        if (pthread_equal(holder->thread, self)) return holder;
    }
    return nullptr;
}

// Called under the guard. Destroy takes a non-empty list as a lock in use, so an entry left behind
// with nothing held would keep the lock busy for good.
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

// Runs without the guard, since it may block and Unlock needs the guard to let the waiter through.
// The result is a host error number, 0 on success.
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

// Registers the thread under the guard, makes the host call without it, then takes the guard again
// to record the outcome.
int32_t Acquire(uint64_t* slot, RwlockOperation kind, const GuestTime* abstime) {
    if (slot == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    const pthread_t self = pthread_self();
    Rwlock* lock = nullptr;
    const int32_t found = FindGuarded(slot, &lock);
    if (found != ORBIS_OK) return found;
    RwlockHolder* holder = FindHolder(lock, self);
    // These requests would wait for the calling thread itself. A thread with one read gets EDEADLK
    // for Write and EBUSY for TryWrite, but another Read goes on and brings its count to 2.
    if (holder != nullptr && (holder->writer != 0 || (holder->readers != 0 && IsWrite(kind)))) {
        pthread_mutex_unlock(&lock->guard);
        return IsTry(kind) ? ORBIS_KERNEL_ERROR_EBUSY : ORBIS_KERNEL_ERROR_EDEADLK;
    }
    // One more read would wrap the count to 0 and make the thread look like a non-holder.
    if (holder != nullptr && holder->readers == 0xFFFFFFFFu) {
        pthread_mutex_unlock(&lock->guard);
        return ORBIS_KERNEL_ERROR_EAGAIN;
    }
    if (holder == nullptr) {
        holder = new (std::nothrow) RwlockHolder{self, 0, 0, 0, lock->holders};
        if (holder == nullptr) {
            pthread_mutex_unlock(&lock->guard);
            return ORBIS_KERNEL_ERROR_ENOMEM;
        }
        lock->holders = holder;
    }
    // From here until the second guarded step this count makes Destroy answer EBUSY, so the native
    // lock stays valid during the host call.
    ++lock->inflight;
    ++holder->pending;
    pthread_mutex_unlock(&lock->guard);
    const int rc = HostAcquire(lock, kind, abstime);
    Held guard(&lock->guard);
    --lock->inflight;
    --holder->pending;
    if (rc == 0) {
        if (IsWrite(kind)) {
            holder->writer = 1;
            writes.Add();
        } else {
            ++holder->readers;
            reads.Add();
        }
    }
    // If the host call failed and the thread holds nothing else, the entry added for it goes away
    // again.
    DropIfEmpty(lock, holder);
    return Mapped(rc);
}

// The slot's previous value is not read, so it may hold anything. A null attr selects the
// defaults.
int32_t Init(uint64_t* slot, void* const* attr) {
    if (slot == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    if (attr != nullptr) {
        if (*attr == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
        compat_stop(21, "STOP: non-default PS4 rwlock attributes are not implemented\n");
    }
    std::lock_guard guard(create_lock);
    return CreateLocked(slot);
}

// Looks the slot up itself instead of using FindGuarded, so that an unlock does not create a lock.
int32_t Unlock(uint64_t* slot) {
    if (slot == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    Rwlock* lock = RecordAt(LoadSlot(slot));
    if (lock == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    Held guard(&lock->guard);
    if (!lock->live || LoadSlot(slot) != reinterpret_cast<uint64_t>(lock)) return ORBIS_KERNEL_ERROR_EINVAL;
    RwlockHolder* holder = FindHolder(lock, pthread_self());
    // Checked here because POSIX leaves unlocking a rwlock the thread does not hold undefined.
    if (holder == nullptr || (holder->readers == 0 && holder->writer == 0)) return ORBIS_KERNEL_ERROR_EPERM;
    const int rc = pthread_rwlock_unlock(&lock->native);
    if (rc == 0) {
        // Acquire never lets one thread hold both kinds, so the writer flag alone tells which hold
        // ends. After three nested reads, the third unlock empties the entry.
        if (holder->writer != 0) {
            holder->writer = 0;
        } else {
            --holder->readers;
        }
        unlocks.Add();
    }
    DropIfEmpty(lock, holder);
    return Mapped(rc);
}

int32_t Destroy(uint64_t* slot) {
    if (slot == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    // Held to the end, so a static slot cannot gain a record midway and the free list can be
    // changed below.
    std::lock_guard create(create_lock);
    if (LoadSlot(slot) == kRwlockSlotStatic) return ORBIS_OK;
    Rwlock* lock = RecordAt(LoadSlot(slot));
    if (lock == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    {
        Held guard(&lock->guard);
        if (!lock->live || LoadSlot(slot) != reinterpret_cast<uint64_t>(lock)) return ORBIS_KERNEL_ERROR_EINVAL;
        // The first test covers threads inside a host call, the second those that hold the lock.
        if (lock->inflight != 0 || lock->holders != nullptr) return ORBIS_KERNEL_ERROR_EBUSY;
        const int rc = pthread_rwlock_destroy(&lock->native);
        if (rc != 0) return Mapped(rc);
        lock->live = 0;
        StoreSlot(slot, kRwlockSlotDestroyed);
    }
    // The record goes back to the free list, not to the heap, so old slot values still lead to
    // readable memory.
    lock->next_free = free_records;
    free_records = lock;
    return ORBIS_OK;
}

}  // namespace

// Counts threads between the two guarded steps of Acquire, whether blocked or not. The value can
// be out of date once the guard is released.
uint32_t sync_detail::RwlockInflight(const uint64_t* slot) {
    Rwlock* lock = slot != nullptr ? RecordAt(LoadSlot(slot)) : nullptr;
    if (lock == nullptr) return 0;
    Held guard(&lock->guard);
    return lock->live ? lock->inflight : 0;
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

// Builds the import name and the handler address from the same symbol, so the two cannot drift
// apart.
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
    printf("Runtime: rwlocks created=%zu, reads=%zu, writes=%zu, unlocks=%zu\n", created.Get(), reads.Get(), writes.Get(),
           unlocks.Get());
}
