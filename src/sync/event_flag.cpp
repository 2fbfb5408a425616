/*
 * Implements event flags: identifiers lead through a table to pooled records, and LockedFlag turns
 * a found record into a locked and verified one. A wait that isn't satisfied at once queues a
 * record on the waiting thread's stack; Set, Cancel and Delete take it off, record the outcome and
 * signal it, all under the flag's lock, and the woken thread leaves through that same lock. Where
 * both locks are needed, create_lock is taken before the flag's lock, so a waiter lets its flag go
 * before it returns a record to the pool.
 */
#include "sync/event_flag.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "common/import_table.h"
#include "result/result.h"
#include "sync/id_table.h"
#include "sync/wait.h"
#include "sync_imports.h"
#include "thread/thread.h"

namespace {

using sync_detail::Guard;
using sync_detail::HostFailure;

constexpr HostFailure kFailure{"STOP: event flag host error %d\n", "event flag clock_gettime", 21};
// Not handed out itself: Create stops here with ENOSPC, so next_id can't wrap to 0, the value that
// means no flag.
constexpr uint64_t kLastId = 0xFFFFFFFFFFFFFFFFull;
constexpr size_t kNameLimit = 32;

// Creation and deletion, the identifier counter and the record pool. Every other call finds its
// flag without it and works under the flag's own lock.
pthread_mutex_t create_lock = PTHREAD_MUTEX_INITIALIZER;
sync_detail::IdTable<EventFlag>* table = new sync_detail::IdTable<EventFlag>;
sync_detail::RecordPool<EventFlag> pool;
uint64_t next_id = 1;
sync_detail::Counter created;
sync_detail::Counter deleted;
sync_detail::Counter waits;
sync_detail::Counter signals;
sync_detail::Counter timeouts;

// The flag with the identifier, held under its own lock for the object's life; null (and
// nothing held) when there is none.
class LockedFlag {
public:
    explicit LockedFlag(uint64_t id) {
        EventFlag* flag = id != 0 ? table->Find(id) : nullptr;
        if (flag == nullptr) return;
        pthread_mutex_lock(&flag->lock);
        // The record may also have been reused for a newer flag since Find: a caller with id 5
        // that now locks the record of flag 9 sees 9 and lets go.
        if (flag->id != id) {
            pthread_mutex_unlock(&flag->lock);
            return;
        }
        flag_ = flag;
    }
    ~LockedFlag() {
        if (flag_ != nullptr) pthread_mutex_unlock(&flag_->lock);
    }
    LockedFlag(const LockedFlag&) = delete;
    LockedFlag& operator=(const LockedFlag&) = delete;
    EventFlag* get() const { return flag_; }
    EventFlag* operator->() const { return flag_; }
    // Lets the lock go early; the object then holds nothing.
    void Release() {
        pthread_mutex_unlock(&flag_->lock);
        flag_ = nullptr;
    }

private:
    EventFlag* flag_ = nullptr;
};

// Rejects unknown bits and both bits of a pair, but accepts a pair left empty: 0x21 and 0 pass,
// 0x03 and 0x30 don't. Without a queue bit Enqueue serves in arrival order, and without
// kEventFlagMulti a flag admits one blocked waiter at a time.
bool ValidAttr(uint32_t attr) {
    const uint32_t known = kEventFlagFifo | kEventFlagPriority | kEventFlagSingle | kEventFlagMulti;
    return (attr & ~known) == 0 && (attr & (kEventFlagFifo | kEventFlagPriority)) != (kEventFlagFifo | kEventFlagPriority) &&
           (attr & (kEventFlagSingle | kEventFlagMulti)) != (kEventFlagSingle | kEventFlagMulti);
}

// Exactly one wait kind and at most one clear kind: 0x01 and 0x12 pass, 0x10 lacks a wait kind and
// 0x31 names both clears.
bool ValidMode(uint32_t mode) {
    const uint32_t known = kEventFlagWaitAnd | kEventFlagWaitOr | kEventFlagClearAll | kEventFlagClearPattern;
    const uint32_t wait = mode & (kEventFlagWaitAnd | kEventFlagWaitOr);
    const uint32_t clear = mode & (kEventFlagClearAll | kEventFlagClearPattern);
    return (mode & ~known) == 0 && (wait == kEventFlagWaitAnd || wait == kEventFlagWaitOr) &&
           clear != (kEventFlagClearAll | kEventFlagClearPattern);
}

// With bits 0x5 and pattern 0x6, And fails (0x4 is not the whole pattern) while Or succeeds. Wait
// refuses a zero pattern, which And would match at once and Or at no time.
bool Matches(uint64_t bits, uint64_t pattern, uint32_t mode) {
    return (mode & kEventFlagWaitAnd) != 0 ? (bits & pattern) == pattern : (bits & pattern) != 0;
}

// The pattern clear drops the whole pattern, even where an Or wait matched just part of it: bits
// 0x5 with pattern 0x6 leave 0x1.
void ClearPerMode(EventFlag* flag, uint64_t pattern, uint32_t mode) {
    if ((mode & kEventFlagClearAll) != 0) {
        flag->bits = 0;
    } else if ((mode & kEventFlagClearPattern) != 0) {
        flag->bits &= ~pattern;
    }
}

void Unqueue(EventFlag* flag, FlagWaiter* waiter) {
    for (FlagWaiter** link = &flag->first; *link != nullptr; link = &(*link)->next) {
        if (*link == waiter) {
            *link = waiter->next;
            waiter->next = nullptr;
            return;
        }
    }
}

// Queues a waiter. A priority flag serves the more urgent first: a lower priority number is more
// urgent, so a waiter goes ahead of the first one with a larger number, behind its equals.
void Enqueue(EventFlag* flag, FlagWaiter* waiter) {
    FlagWaiter** link = &flag->first;
    if ((flag->attr & kEventFlagPriority) != 0) {
        while (*link != nullptr && (*link)->priority <= waiter->priority) link = &(*link)->next;
    } else {
        while (*link != nullptr) link = &(*link)->next;
    }
    waiter->next = *link;
    *link = waiter;
}

// Takes every queued waiter off the queue, head first, with the result and the bits observed.
int32_t ReleaseAll(EventFlag* flag, int32_t result) {
    int32_t released = 0;
    while (FlagWaiter* waiter = flag->first) {
        flag->first = waiter->next;
        waiter->next = nullptr;
        waiter->observed = flag->bits;
        waiter->result = result;
        // The waiter lives on its thread's stack. It stays valid through the signal because that
        // thread can't leave Wait until the caller lets the flag's lock go.
        waiter->done = 1;
        sync_detail::EventSignal(&waiter->event, kFailure);
        ++released;
    }
    return released;
}

int32_t Create(uint64_t* id, const char* name, uint32_t attr, uint64_t bits, const void* options) {
    if (!ValidAttr(attr) || id == nullptr || name == nullptr || options != nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    if (strnlen(name, kNameLimit) == kNameLimit) return ORBIS_KERNEL_ERROR_ENAMETOOLONG;
    Guard guard(&create_lock);
    if (next_id == kLastId) return ORBIS_KERNEL_ERROR_ENOSPC;
    EventFlag* flag = pool.Take();
    if (flag == nullptr) return ORBIS_KERNEL_ERROR_ENOMEM;
    if (!flag->lock_made) {  // a new record: its lock is made once and kept for its life
        const int rc = pthread_mutex_init(&flag->lock, nullptr);
        if (rc != 0) sync_detail::HostStop(kFailure, rc);
        flag->lock_made = 1;
    }
    const uint64_t new_id = next_id;
    {
        // Filled in under the record's own lock, since a thread with a stale identifier may be
        // locking a reused record at this moment. The table gets the flag after that, so a lookup
        // doesn't find a half-made one.
        Guard record(&flag->lock);
        flag->id = new_id;
        flag->bits = bits;
        flag->attr = attr;
        flag->active = 0;
        flag->deleted = 0;
        flag->first = nullptr;
    }
    if (!table->Set(new_id, flag)) {
        Guard record(&flag->lock);
        flag->id = 0;
        pool.Give(flag);
        return ORBIS_KERNEL_ERROR_ENOMEM;
    }
    ++next_id;
    *id = new_id;
    created.Add();
    printf("Runtime: event flag '%s' handle=%llu attr=0x%x bits=0x%llx\n", name,
           static_cast<unsigned long long>(new_id), attr, static_cast<unsigned long long>(bits));
    return ORBIS_OK;
}

// Gives a deleted flag's record back once nobody waits in it (called without its lock).
void Retire(EventFlag* flag) {
    // Delete holds create_lock while it takes a flag's lock; taking the two here in the opposite
    // order could deadlock.
    Guard guard(&create_lock);
    pool.Give(flag);
}

// Wait and poll; poll never blocks. A null timeout waits without a time limit.
int32_t Wait(uint64_t id, uint64_t pattern, uint32_t mode, uint64_t* observed, uint32_t* timeout, bool poll) {
    LockedFlag flag(id);
    if (flag.get() == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    if (pattern == 0 || !ValidMode(mode)) return ORBIS_KERNEL_ERROR_EINVAL;
    // Checked before the pattern, so even a poll that would succeed is refused while another
    // thread is inside a wait. active also counts a released waiter that hasn't left yet.
    if ((flag->attr & kEventFlagMulti) == 0 && flag->active != 0) return ORBIS_KERNEL_ERROR_EPERM;
    if (Matches(flag->bits, pattern, mode)) {
        if (observed != nullptr) *observed = flag->bits;
        ClearPerMode(flag.get(), pattern, mode);
        waits.Add();
        return ORBIS_OK;
    }
    if (poll) {
        if (observed != nullptr) *observed = flag->bits;
        return ORBIS_KERNEL_ERROR_EBUSY;
    }
    if (timeout != nullptr && *timeout == 0) {
        if (observed != nullptr) *observed = flag->bits;
        timeouts.Add();
        return ORBIS_KERNEL_ERROR_ETIMEDOUT;
    }
    // result starts at 0 and Set leaves it so; Cancel, Delete and the time limit are what store an
    // error.
    FlagWaiter waiter{pattern, 0, mode, 0, 0, 0, {}, nullptr};
    // Only a priority queue needs the thread's priority (reading it attaches a host thread
    // that has no guest record yet; the thread family never calls back into this one).
    if ((flag->attr & kEventFlagPriority) != 0) waiter.priority = runtime_thread_priority();
    sync_detail::EventInit(&waiter.event, kFailure);
    Enqueue(flag.get(), &waiter);
    ++flag->active;
    EventFlag* record = flag.get();
    // A deadline of 0 stands for no limit. The product is taken in 64 bits: 5,000,000 microseconds
    // become 5,000,000,000 ns, past what 32 bits hold.
    const uint64_t deadline = timeout != nullptr ? sync_detail::RealtimeNs(kFailure) + uint64_t{*timeout} * 1000u : 0;
    sync_detail::WaitUntilDone(&record->lock, &waiter.event, waiter.done, deadline, kFailure, [&] {
        // The waiter leaves the queue before its stack frame goes; otherwise a later Set would
        // write through a dangling pointer.
        Unqueue(record, &waiter);
        waiter.result = ORBIS_KERNEL_ERROR_ETIMEDOUT;
        waiter.observed = record->bits;
        waiter.done = 1;
        timeouts.Add();
    });
    // Taken from the waiter, not the flag: the releasing call may have cleared bits since, and
    // other calls may have changed them.
    if (observed != nullptr) *observed = waiter.observed;
    if (waiter.result == ORBIS_OK) waits.Add();
    if (timeout != nullptr) {
        *timeout = sync_detail::MicrosecondsLeft(waiter.result, deadline, sync_detail::RealtimeNs(kFailure));
    }
    sync_detail::EventDestroy(&waiter.event, kFailure);
    // Decided under the lock, so just one leaving waiter of a deleted flag sees the count reach 0.
    // After Release the record is touched only to hand it back.
    const bool retire = --record->active == 0 && record->deleted;
    flag.Release();
    if (retire) Retire(record);
    return waiter.result;
}

int32_t Set(uint64_t id, uint64_t bits) {
    LockedFlag flag(id);
    if (flag.get() == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    flag->bits |= bits;
    signals.Add();
    // From the head; each release clears per its mode before the next waiter is tested.
    for (FlagWaiter** link = &flag->first; *link != nullptr;) {
        // Bits only shrink during this walk, so a waiter passed over needs no second look. With
        // bits 0x3 and pattern clears, a waiter for 0x1 leaves 0x2: one that needs all of 0x3 then
        // stays, and one for 0x2 behind it goes.
        FlagWaiter* waiter = *link;
        if (!Matches(flag->bits, waiter->bits, waiter->mode)) {
            link = &waiter->next;
            continue;
        }
        waiter->observed = flag->bits;
        ClearPerMode(flag.get(), waiter->bits, waiter->mode);
        *link = waiter->next;
        waiter->next = nullptr;
        waiter->done = 1;
        sync_detail::EventSignal(&waiter->event, kFailure);
    }
    return ORBIS_OK;
}

// keep is a mask of the bits that stay: 0xF with keep 0x3 leaves 0x3. No waiter is tested, as
// removing bits can't satisfy one.
int32_t Clear(uint64_t id, uint64_t keep) {
    LockedFlag flag(id);
    if (flag.get() == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    flag->bits &= keep;
    return ORBIS_OK;
}

int32_t Cancel(uint64_t id, uint64_t bits, int32_t* woken) {
    LockedFlag flag(id);
    if (flag.get() == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    // Stored first, so the cancelled waiters observe the new bits. They get ECANCELED even where
    // the new bits would match their pattern.
    flag->bits = bits;
    const int32_t released = ReleaseAll(flag.get(), ORBIS_KERNEL_ERROR_ECANCELED);
    if (woken != nullptr) *woken = released;
    return ORBIS_OK;
}

int32_t Delete(uint64_t id) {
    Guard guard(&create_lock);
    EventFlag* record = nullptr;
    bool retire = false;
    {
        LockedFlag flag(id);
        if (flag.get() == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
        record = flag.get();
        table->Set(id, nullptr);
        flag->id = 0;
        flag->deleted = 1;
        deleted.Add();
        ReleaseAll(record, ORBIS_KERNEL_ERROR_EACCES);
        // With waiters still inside, the record stays out of the pool and the last of them returns
        // it through Retire; otherwise it goes back below, under the create_lock already held.
        retire = flag->active == 0;
    }
    if (retire) pool.Give(record);
    return ORBIS_OK;
}

}  // namespace

namespace guest {

PS4_SYSV_ABI int32_t sceKernelCreateEventFlag(uint64_t* id, const char* name, uint32_t attr, uint64_t bits,
                                              const void* options) noexcept {
    return Create(id, name, attr, bits, options);
}
PS4_SYSV_ABI int32_t sceKernelDeleteEventFlag(uint64_t id) noexcept { return Delete(id); }
PS4_SYSV_ABI int32_t sceKernelSetEventFlag(uint64_t id, uint64_t bits) noexcept { return Set(id, bits); }
PS4_SYSV_ABI int32_t sceKernelClearEventFlag(uint64_t id, uint64_t keep) noexcept { return Clear(id, keep); }
PS4_SYSV_ABI int32_t sceKernelWaitEventFlag(uint64_t id, uint64_t pattern, uint32_t mode, uint64_t* observed,
                                            uint32_t* timeout) noexcept {
    return Wait(id, pattern, mode, observed, timeout, false);
}
PS4_SYSV_ABI int32_t sceKernelPollEventFlag(uint64_t id, uint64_t pattern, uint32_t mode, uint64_t* observed) noexcept {
    return Wait(id, pattern, mode, observed, nullptr, true);
}
PS4_SYSV_ABI int32_t sceKernelCancelEventFlag(uint64_t id, uint64_t bits, int32_t* woken) noexcept {
    return Cancel(id, bits, woken);
}

}  // namespace guest

namespace {

namespace nids = vardenne::nid::sync_imports;

#define ROW(symbol) {nids::import_name(#symbol), HandlerAddress(&guest::symbol)}
const ImportRow kEventFlagTable[] = {
    ROW(sceKernelCreateEventFlag), ROW(sceKernelDeleteEventFlag), ROW(sceKernelSetEventFlag),
    ROW(sceKernelClearEventFlag),  ROW(sceKernelWaitEventFlag),   ROW(sceKernelPollEventFlag),
    ROW(sceKernelCancelEventFlag),
};
#undef ROW

}  // namespace

extern "C" void* runtime_event_flag_resolve(const char* import_name) {
    return FindImport(kEventFlagTable, import_name);
}

// waits counts satisfied waits and polls; timeouts are counted apart, and a poll that finds no
// match is in neither.
extern "C" void runtime_event_flag_report(void) {
    printf("Runtime: event flags created=%zu, deleted=%zu, waits=%zu, sets=%zu, timeouts=%zu\n", created.Get(),
           deleted.Get(), waits.Get(), signals.Get(), timeouts.Get());
}

// Counts the queue and not active, so a waiter already released but still on its way out isn't
// included.
extern "C" uint32_t runtime_event_flag_waiters(uint64_t id) {
    LockedFlag flag(id);
    uint32_t queued = 0;
    if (flag.get() != nullptr) {
        for (const FlagWaiter* waiter = flag->first; waiter != nullptr; waiter = waiter->next) ++queued;
    }
    return queued;
}

namespace sync_testing {
// Setting it to 0xFFFFFFFFFFFFFFFE leaves one more creation before Create answers ENOSPC.
uint64_t event_flag_exchange_next_id(uint64_t next) {
    Guard guard(&create_lock);
    const uint64_t previous = next_id;
    next_id = next;
    return previous;
}
}  // namespace sync_testing
