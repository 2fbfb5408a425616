#include "sync/sema.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <unordered_map>

#include "common/import_table.h"
#include "compat/compat.h"
#include "result/result.h"
#include "sync/wait.h"
#include "sync_imports.h"

namespace {

using sync_detail::HostFailure;

constexpr HostFailure kFailure{"STOP: semaphore host error %d\n", "clock_gettime", 1};
constexpr uint32_t kLastId = 0xFFFFFFFFu;

// One lock for the family: the registry, every semaphore's fields and queue, the counters.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
std::unordered_map<uint32_t, Sema*>* registry = new std::unordered_map<uint32_t, Sema*>;
uint32_t next_id = 1;
size_t created = 0;
size_t deleted = 0;
size_t acquired = 0;
size_t signaled = 0;
size_t timed_out = 0;

struct Guard {
    Guard() { pthread_mutex_lock(&lock); }
    ~Guard() { pthread_mutex_unlock(&lock); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

Sema* Find(uint32_t id) {
    const auto it = registry->find(id);
    return it != registry->end() ? it->second : nullptr;
}

void Unqueue(Sema* sema, SemaWaiter* waiter) {
    for (SemaWaiter** link = &sema->first; *link != nullptr; link = &(*link)->next) {
        if (*link == waiter) {
            *link = waiter->next;
            waiter->next = nullptr;
            return;
        }
    }
}

// Takes every queued waiter off the queue, head first, with the result; returns how many.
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
    return released;
}

int32_t Create(uint32_t* id, const char* name, uint32_t attr, int32_t initial, int32_t maximum, const void* options) {
    if (initial > maximum || id == nullptr || name == nullptr || attr > 2 || initial < 0 || maximum <= 0) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (options != nullptr) {
        fputs("STOP: semaphore options are not implemented\n", stderr);
        compat_exit(21);
    }
    auto* sema = new (std::nothrow) Sema{};
    if (sema == nullptr) return ORBIS_KERNEL_ERROR_ENOMEM;
    Guard guard;
    if (next_id == kLastId) {
        delete sema;
        return ORBIS_KERNEL_ERROR_ENOSPC;
    }
    sema->id = next_id;
    sema->attr = attr;
    sema->initial = initial;
    sema->count = initial;
    sema->maximum = maximum;
    try {
        registry->emplace(sema->id, sema);
    } catch (const std::bad_alloc&) {
        delete sema;
        return ORBIS_KERNEL_ERROR_ENOMEM;
    }
    ++next_id;
    *id = sema->id;
    ++created;
    printf("Runtime: semaphore id=%u, attr=%u, initial=%d, max=%d\n", sema->id, attr, initial, maximum);
    return ORBIS_OK;
}

int32_t Wait(uint32_t id, int32_t need, uint32_t* timeout) {
    Guard guard;
    Sema* sema = Find(id);
    if (sema == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    if (need <= 0 || need > sema->maximum) return ORBIS_KERNEL_ERROR_EINVAL;
    // A new caller takes what is there, whoever is queued.
    if (sema->count >= need) {
        sema->count -= need;
        ++acquired;
        return ORBIS_OK;
    }
    if (timeout != nullptr && *timeout == 0) {
        ++timed_out;
        return ORBIS_KERNEL_ERROR_ETIMEDOUT;
    }
    if (getenv("VARDENNE_TRACE_SEMA") != nullptr) {
        fprintf(stderr, "Runtime: blocking wait on semaphore %u (need %d, count %d)\n", id, need, sema->count);
    }
    SemaWaiter waiter{need, 0, 0, {}, nullptr};
    sync_detail::EventInit(&waiter.event, kFailure);
    SemaWaiter** tail = &sema->first;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = &waiter;
    ++sema->active;
    const uint64_t deadline = timeout != nullptr ? sync_detail::RealtimeNs(kFailure) + uint64_t{*timeout} * 1000u : 0;
    sync_detail::WaitUntilDone(&lock, &waiter.event, waiter.done, deadline, kFailure, [&] {
        Unqueue(sema, &waiter);
        waiter.result = ORBIS_KERNEL_ERROR_ETIMEDOUT;
        waiter.done = 1;
        ++timed_out;
    });
    if (waiter.result == ORBIS_OK) ++acquired;
    if (timeout != nullptr) {
        *timeout = sync_detail::MicrosecondsLeft(waiter.result, deadline, sync_detail::RealtimeNs(kFailure));
    }
    sync_detail::EventDestroy(&waiter.event, kFailure);
    if (--sema->active == 0 && sema->deleted) delete sema;
    return waiter.result;
}

int32_t Signal(uint32_t id, int32_t n) {
    Guard guard;
    Sema* sema = Find(id);
    if (sema == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    if (n <= 0 || int64_t{n} > int64_t{sema->maximum} - sema->count) return ORBIS_KERNEL_ERROR_EINVAL;
    sema->count += n;
    ++signaled;
    // From the head: a waiter whose need fits is granted; one that does not fit stays queued and
    // does not hold back those behind it.
    for (SemaWaiter** link = &sema->first; *link != nullptr;) {
        SemaWaiter* waiter = *link;
        if (waiter->need > sema->count) {
            link = &waiter->next;
            continue;
        }
        sema->count -= waiter->need;
        *link = waiter->next;
        waiter->next = nullptr;
        waiter->done = 1;
        sync_detail::EventSignal(&waiter->event, kFailure);
    }
    return ORBIS_OK;
}

int32_t Poll(uint32_t id, int32_t need) {
    Guard guard;
    Sema* sema = Find(id);
    if (sema == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    if (need <= 0 || need > sema->maximum) return ORBIS_KERNEL_ERROR_EINVAL;
    if (sema->count < need) return ORBIS_KERNEL_ERROR_EBUSY;
    sema->count -= need;
    ++acquired;
    return ORBIS_OK;
}

int32_t Cancel(uint32_t id, int32_t count, int32_t* woken) {
    Guard guard;
    Sema* sema = Find(id);
    if (sema == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    if (count > sema->maximum) return ORBIS_KERNEL_ERROR_EINVAL;
    const int32_t released = ReleaseAll(sema, ORBIS_KERNEL_ERROR_ECANCELED);
    if (woken != nullptr) *woken = released;
    sema->count = count < 0 ? sema->initial : count;
    return ORBIS_OK;
}

int32_t Delete(uint32_t id) {
    Guard guard;
    Sema* sema = Find(id);
    if (sema == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    registry->erase(id);
    sema->deleted = 1;
    ++deleted;
    ReleaseAll(sema, ORBIS_KERNEL_ERROR_EACCES);
    if (sema->active == 0) delete sema;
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
    Guard guard;
    printf("Runtime: semaphores created=%zu, deleted=%zu, acquired=%zu, signals=%zu, timeouts=%zu\n", created, deleted,
           acquired, signaled, timed_out);
}

extern "C" uint32_t runtime_sema_waiters(uint32_t id) {
    Guard guard;
    const Sema* sema = Find(id);
    uint32_t queued = 0;
    if (sema != nullptr) {
        for (const SemaWaiter* waiter = sema->first; waiter != nullptr; waiter = waiter->next) ++queued;
    }
    return queued;
}

namespace sync_testing {
uint32_t sema_exchange_next_id(uint32_t next) {
    Guard guard;
    const uint32_t previous = next_id;
    next_id = next;
    return previous;
}
}  // namespace sync_testing
