#include "sync/sema.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/import_table.h"
#include "compat/compat.h"
#include "result/result.h"
#include "sync/id_table.h"
#include "sync/wait.h"
#include "sync_imports.h"

namespace {

using sync_detail::Guard;
using sync_detail::HostFailure;

constexpr HostFailure kFailure{"STOP: semaphore host error %d\n", "clock_gettime", 1};
constexpr uint32_t kLastId = 0xFFFFFFFFu;

// Creation and deletion, the identifier counter and the record pool. Every other call finds its
// semaphore without it.
pthread_mutex_t create_lock = PTHREAD_MUTEX_INITIALIZER;
sync_detail::IdTable<Sema>* table = new sync_detail::IdTable<Sema>;
sync_detail::RecordPool<Sema> pool;
uint32_t next_id = 1;
sync_detail::Counter created;
sync_detail::Counter deleted;
sync_detail::Counter acquired;
sync_detail::Counter signaled;
sync_detail::Counter timed_out;

constexpr uint64_t State(uint32_t id, int32_t count) {
    return uint64_t{id} << 32 | static_cast<uint32_t>(count);
}
constexpr uint32_t IdOf(uint64_t state) { return static_cast<uint32_t>(state >> 32); }
constexpr int32_t CountOf(uint64_t state) { return static_cast<int32_t>(static_cast<uint32_t>(state)); }

// The semaphore with the identifier and its current state word, or null. A record found here may
// be deleted (and even reused) at any moment: every change goes through its state word, whose
// identifier part says whether the record still is this semaphore.
Sema* Find(uint32_t id, uint64_t* state) {
    Sema* sema = id != 0 ? table->Find(id) : nullptr;
    if (sema == nullptr) return nullptr;
    *state = sema->state.load(std::memory_order_acquire);
    return IdOf(*state) == id ? sema : nullptr;
}

// Takes `need` from the count when there is that much. Returns 1 when taken, 0 when the count is
// short, -1 when the semaphore is gone.
int TryTake(Sema* sema, uint32_t id, int32_t need, uint64_t state) {
    while (true) {
        if (IdOf(state) != id) return -1;
        if (CountOf(state) < need) return 0;
        if (sema->state.compare_exchange_weak(state, state - static_cast<uint32_t>(need), std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
            return 1;
        }
    }
}

void Unqueue(Sema* sema, SemaWaiter* waiter) {
    for (SemaWaiter** link = &sema->first; *link != nullptr; link = &(*link)->next) {
        if (*link == waiter) {
            *link = waiter->next;
            waiter->next = nullptr;
            sema->queued.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
    }
}

// Under the semaphore's lock: takes every queued waiter off the queue, head first, with the
// result; returns how many.
int32_t ReleaseAll(Sema* sema, int32_t result) {
    int32_t released = 0;
    while (SemaWaiter* waiter = sema->first) {
        sema->first = waiter->next;
        waiter->next = nullptr;
        waiter->result = result;
        waiter->done = 1;
        sync_detail::EventSignal(&waiter->event, kFailure);
        ++released;
    }
    sema->queued.store(0, std::memory_order_relaxed);
    return released;
}

// Under the semaphore's lock: from the head, a waiter whose need fits the count is granted; one
// that does not fit stays queued and does not hold back those behind it.
void Grant(Sema* sema, uint32_t id) {
    for (SemaWaiter** link = &sema->first; *link != nullptr;) {
        SemaWaiter* waiter = *link;
        const int taken = TryTake(sema, id, waiter->need, sema->state.load(std::memory_order_acquire));
        if (taken < 0) return;
        if (taken == 0) {
            link = &waiter->next;
            continue;
        }
        *link = waiter->next;
        waiter->next = nullptr;
        sema->queued.fetch_sub(1, std::memory_order_relaxed);
        waiter->done = 1;
        sync_detail::EventSignal(&waiter->event, kFailure);
    }
}

int32_t Create(uint32_t* id, const char* name, uint32_t attr, int32_t initial, int32_t maximum, const void* options) {
    if (initial > maximum || id == nullptr || name == nullptr || attr > 2 || initial < 0 || maximum <= 0) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (options != nullptr) {
        compat_stop(21, "STOP: semaphore options are not implemented\n");
    }
    Guard guard(&create_lock);
    if (next_id == kLastId) return ORBIS_KERNEL_ERROR_ENOSPC;
    Sema* sema = pool.Take();
    if (sema == nullptr) return ORBIS_KERNEL_ERROR_ENOMEM;
    if (sema->maximum == 0) {  // a new record: its lock is made once and kept for its life
        const int rc = pthread_mutex_init(&sema->lock, nullptr);
        if (rc != 0) sync_detail::HostStop(kFailure, rc);
    }
    const uint32_t new_id = next_id;
    {
        // A reused record may still be looked at by a call that found it before its deletion:
        // such a call holds the record's lock while it touches the queue count.
        Guard record(&sema->lock);
        sema->attr = attr;
        sema->initial = initial;
        sema->maximum = maximum;
        sema->active = 0;
        sema->deleted = 0;
        sema->first = nullptr;
        sema->queued.store(0, std::memory_order_relaxed);
        sema->state.store(State(new_id, initial), std::memory_order_release);
    }
    if (!table->Set(new_id, sema)) {
        sema->state.store(0, std::memory_order_release);
        pool.Give(sema);
        return ORBIS_KERNEL_ERROR_ENOMEM;
    }
    ++next_id;
    *id = new_id;
    created.Add();
    printf("Runtime: semaphore id=%u, attr=%u, initial=%d, max=%d\n", new_id, attr, initial, maximum);
    return ORBIS_OK;
}

// Gives a deleted semaphore's record back once nobody waits in it (called without its lock).
void Retire(Sema* sema) {
    Guard guard(&create_lock);
    pool.Give(sema);
}

int32_t Wait(uint32_t id, int32_t need, uint32_t* timeout) {
    uint64_t state = 0;
    Sema* sema = Find(id, &state);
    if (sema == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    if (need <= 0 || need > sema->maximum) return ORBIS_KERNEL_ERROR_EINVAL;
    // A new caller takes what is there, whoever is queued.
    int taken = TryTake(sema, id, need, state);
    if (taken < 0) return ORBIS_KERNEL_ERROR_ESRCH;
    if (taken > 0) {
        acquired.Add();
        return ORBIS_OK;
    }
    if (timeout != nullptr && *timeout == 0) {
        timed_out.Add();
        return ORBIS_KERNEL_ERROR_ETIMEDOUT;
    }
    pthread_mutex_lock(&sema->lock);
    // Counted as queued before the count is looked at again: a signal that adds count after this
    // look sees the waiter and grants it under the lock.
    sema->queued.fetch_add(1, std::memory_order_seq_cst);
    taken = TryTake(sema, id, need, sema->state.load(std::memory_order_seq_cst));
    if (taken != 0) {
        sema->queued.fetch_sub(1, std::memory_order_relaxed);
        pthread_mutex_unlock(&sema->lock);
        if (taken < 0) return ORBIS_KERNEL_ERROR_ESRCH;
        acquired.Add();
        return ORBIS_OK;
    }
    if (getenv("VARDENNE_TRACE_SEMA") != nullptr) {
        fprintf(stderr, "Runtime: blocking wait on semaphore %u (need %d, count %d)\n", id, need,
                CountOf(sema->state.load(std::memory_order_relaxed)));
    }
    SemaWaiter waiter{need, 0, 0, {}, nullptr};
    sync_detail::EventInit(&waiter.event, kFailure);
    SemaWaiter** tail = &sema->first;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = &waiter;
    ++sema->active;
    const uint64_t deadline = timeout != nullptr ? sync_detail::RealtimeNs(kFailure) + uint64_t{*timeout} * 1000u : 0;
    sync_detail::WaitUntilDone(&sema->lock, &waiter.event, waiter.done, deadline, kFailure, [&] {
        Unqueue(sema, &waiter);
        waiter.result = ORBIS_KERNEL_ERROR_ETIMEDOUT;
        waiter.done = 1;
        timed_out.Add();
    });
    if (waiter.result == ORBIS_OK) acquired.Add();
    if (timeout != nullptr) {
        *timeout = sync_detail::MicrosecondsLeft(waiter.result, deadline, sync_detail::RealtimeNs(kFailure));
    }
    sync_detail::EventDestroy(&waiter.event, kFailure);
    const bool retire = --sema->active == 0 && sema->deleted;
    pthread_mutex_unlock(&sema->lock);
    if (retire) Retire(sema);
    return waiter.result;
}

int32_t Signal(uint32_t id, int32_t n) {
    uint64_t state = 0;
    Sema* sema = Find(id, &state);
    if (sema == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    while (true) {
        if (IdOf(state) != id) return ORBIS_KERNEL_ERROR_ESRCH;
        if (n <= 0 || int64_t{n} > int64_t{sema->maximum} - CountOf(state)) return ORBIS_KERNEL_ERROR_EINVAL;
        if (sema->state.compare_exchange_weak(state, state + static_cast<uint32_t>(n), std::memory_order_seq_cst,
                                              std::memory_order_acquire)) {
            break;
        }
    }
    signaled.Add();
    if (sema->queued.load(std::memory_order_seq_cst) != 0) {
        Guard guard(&sema->lock);
        Grant(sema, id);
    }
    return ORBIS_OK;
}

int32_t Poll(uint32_t id, int32_t need) {
    uint64_t state = 0;
    Sema* sema = Find(id, &state);
    if (sema == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    if (need <= 0 || need > sema->maximum) return ORBIS_KERNEL_ERROR_EINVAL;
    const int taken = TryTake(sema, id, need, state);
    if (taken < 0) return ORBIS_KERNEL_ERROR_ESRCH;
    if (taken == 0) return ORBIS_KERNEL_ERROR_EBUSY;
    acquired.Add();
    return ORBIS_OK;
}

int32_t Cancel(uint32_t id, int32_t count, int32_t* woken) {
    uint64_t state = 0;
    Sema* sema = Find(id, &state);
    if (sema == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    Guard guard(&sema->lock);
    if (IdOf(sema->state.load(std::memory_order_acquire)) != id) return ORBIS_KERNEL_ERROR_ESRCH;
    if (count > sema->maximum) return ORBIS_KERNEL_ERROR_EINVAL;
    const int32_t released = ReleaseAll(sema, ORBIS_KERNEL_ERROR_ECANCELED);
    if (woken != nullptr) *woken = released;
    sema->state.store(State(id, count < 0 ? sema->initial : count), std::memory_order_release);
    return ORBIS_OK;
}

int32_t Delete(uint32_t id) {
    Guard create_guard(&create_lock);
    uint64_t state = 0;
    Sema* sema = Find(id, &state);
    if (sema == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    bool retire = false;
    {
        Guard guard(&sema->lock);
        if (IdOf(sema->state.load(std::memory_order_acquire)) != id) return ORBIS_KERNEL_ERROR_ESRCH;
        sema->state.store(0, std::memory_order_release);
        table->Set(id, nullptr);
        sema->deleted = 1;
        deleted.Add();
        ReleaseAll(sema, ORBIS_KERNEL_ERROR_EACCES);
        retire = sema->active == 0;
    }
    if (retire) pool.Give(sema);
    return ORBIS_OK;
}

}  // namespace

namespace guest {

PS4_SYSV_ABI int32_t sceKernelCreateSema(uint32_t* id, const char* name, uint32_t attr, int32_t initial,
                                         int32_t maximum, const void* options) noexcept {
    return Create(id, name, attr, initial, maximum, options);
}
PS4_SYSV_ABI int32_t sceKernelWaitSema(uint32_t id, int32_t need, uint32_t* timeout) noexcept { return Wait(id, need, timeout); }
PS4_SYSV_ABI int32_t sceKernelSignalSema(uint32_t id, int32_t count) noexcept { return Signal(id, count); }
PS4_SYSV_ABI int32_t sceKernelPollSema(uint32_t id, int32_t need) noexcept { return Poll(id, need); }
PS4_SYSV_ABI int32_t sceKernelCancelSema(uint32_t id, int32_t count, int32_t* woken) noexcept {
    return Cancel(id, count, woken);
}
PS4_SYSV_ABI int32_t sceKernelDeleteSema(uint32_t id) noexcept { return Delete(id); }

}  // namespace guest

namespace {

namespace nids = vardenne::nid::sync_imports;

#define ROW(symbol) {nids::import_name(#symbol), HandlerAddress(&guest::symbol)}
const ImportRow kSemaTable[] = {
    ROW(sceKernelCreateSema),
    ROW(sceKernelWaitSema),
    ROW(sceKernelSignalSema),
    ROW(sceKernelPollSema),
    // The cancel call has no symbol name in the platform's lists.
    {"4DM06U2BNEY#libkernel", HandlerAddress(&guest::sceKernelCancelSema)},
    ROW(sceKernelDeleteSema),
};
#undef ROW

}  // namespace

extern "C" void* runtime_sema_resolve(const char* import_name) {
    return FindImport(kSemaTable, import_name);
}

extern "C" void runtime_sema_report(void) {
    printf("Runtime: semaphores created=%zu, deleted=%zu, acquired=%zu, signals=%zu, timeouts=%zu\n", created.Get(),
           deleted.Get(), acquired.Get(), signaled.Get(), timed_out.Get());
}

extern "C" uint32_t runtime_sema_waiters(uint32_t id) {
    uint64_t state = 0;
    Sema* sema = Find(id, &state);
    if (sema == nullptr) return 0;
    Guard guard(&sema->lock);
    if (IdOf(sema->state.load(std::memory_order_acquire)) != id) return 0;
    uint32_t queued = 0;
    for (const SemaWaiter* waiter = sema->first; waiter != nullptr; waiter = waiter->next) ++queued;
    return queued;
}

namespace sync_testing {
uint32_t sema_exchange_next_id(uint32_t next) {
    Guard guard(&create_lock);
    const uint32_t previous = next_id;
    next_id = next;
    return previous;
}
}  // namespace sync_testing
