/*
 * Runs each guest thread on a host thread of its own and answers the guest's thread and attribute
 * calls. Create lists a record and starts HostBody, which attaches TLS, runs the entry, and cleans
 * up whether the entry returns or Exit jumps out. A host thread that calls in gets a record on
 * first use. Handles are record addresses, checked against the lists under one lock before use.
 * The handlers are thin layers over shared helpers and are reached by import name through a table;
 * a report sums up counts, CPU time and yields.
 */
#include "thread/thread.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <sched.h>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "common/import_table.h"
#include "compat/compat.h"
#include "result/result.h"
#include "thread_imports.h"

namespace {

// Values of a record made for a host thread, and the defaults of a new attribute record.
constexpr ThreadAttr kHostAttr{kThreadAttrMagic, 0, 1, 700, 0, 0x100000, 0, 0x7F, nullptr};
// Differs from the host values only in the fifth and seventh entries, 4 and 0x1000 in place of 0.
constexpr ThreadAttr kDefaultAttr{kThreadAttrMagic, 0, 1, 700, 4, 0x100000, 0x1000, 0x7F, nullptr};
// Create raises smaller requests to this size: a stack of 0x4000, which AttrSetStackSize accepts,
// becomes 0x10000.
constexpr uint64_t kMinStack = 0x10000;
constexpr uint64_t kStackReserve = 0x40000;  // room for the handlers below guest frames
// Limits how many threads a snapshot collects. The totals cover all those collected, while only
// the first kCpuReportShown are printed.
constexpr size_t kCpuReportMax = 1024;
constexpr size_t kCpuReportShown = 20;

// Thread-pointer block shared by every thread: a DTV of three zero words.
alignas(16) uint64_t shared_dtv[3] = {0, 0, 0};

// Describes the initial TLS image that Attach copies for each thread. The alignment must not be 0,
// as Attach divides by it.
struct TlsTemplate {
    uint64_t data = 0;
    uint64_t filesz = 0;
    uint64_t memsz = 0;
    uint64_t align = 16;
} tls_template;

std::mutex lock;  // guards both lists and the three counters
GuestThread* threads = nullptr;
ThreadAttr* attributes = nullptr;
size_t created = 0, exited = 0, joined_count = 0;

// Kept out of the lock so that a yield never waits for it. Relaxed order is enough, as these
// values only feed the report.
std::atomic<uint64_t> yields{0}, sleeping_yields{0}, slept_ns{0}, zero_sleeps{0};
std::atomic<bool> priority_noted{false};

// Set by Attach and null in a thread that has not attached. It gives a thread its own record
// without a lock or a list search.
thread_local GuestThread* current = nullptr;
thread_local YieldState yield_state;

// Gives back the record of a host thread that attached itself when that thread ends: its key
// destructors run first (still as a guest thread), then the record leaves the thread list and
// its TLS block is freed. Threads that attach and end again and again (a movie player's loops)
// so leave nothing behind. The guest main thread keeps its record for the life of the process.
void ReleaseHostRecord();
struct HostRecordRelease {
    bool armed = false;
    ~HostRecordRelease() {
        if (armed) ReleaseHostRecord();
    }
};
thread_local HostRecordRelease host_record_release;

uint64_t MonotonicNs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// The session starts when the process did: the CPU time the main thread used before this
// initialiser ran (loading, relocation) lies before now, so no thread can show more CPU time
// than the session lasted.
uint64_t SessionStart() {
    // If the clock reads 5000000000 ns and the main thread has used 300000000 ns, the session
    // starts at 4700000000. When the CPU time can't be read, or is not below the clock, the clock
    // value itself is used.
    const uint64_t now = MonotonicNs();
    uint64_t used = 0;
    return thread_host::ThreadCpuNs(0, &used) && used < now ? now - used : now;
}

const uint64_t session_start = SessionStart();

// Cuts at 31 characters. strncpy writes no terminator when it fills its limit, so the last byte is
// set by hand. The name must not be null.
void CopyName(char (&out)[32], const char* name) {
    strncpy(out, name, sizeof(out) - 1);
    out[sizeof(out) - 1] = '\0';
}

// Gives the calling thread its TLS block and TCB, and points its thread pointer there.
void Attach(GuestThread* record) {
    const uint64_t align = tls_template.align;
    // The TLS image lies directly below the TCB, so its size is rounded up to the alignment: 100
    // bytes at alignment 16 take 112. The total is then rounded to a multiple of 64, since
    // aligned_alloc expects a size that is a multiple of its alignment.
    const uint64_t tls_size = (tls_template.memsz + align - 1) / align * align;
    const uint64_t total = (tls_size + kTcbSize + 63) / 64 * 64;
    auto* block = static_cast<uint8_t*>(aligned_alloc(64, total));
    if (block == nullptr) {
        compat_stop(1, "Cannot allocate guest TLS\n");
    }
    // Clearing comes before the copy: the bytes from filesz up to memsz must start as zero, and
    // the copy fills only the first filesz bytes.
    memset(block, 0, tls_size + kTcbSize);
    if (tls_template.filesz != 0) {
        memcpy(block, reinterpret_cast<const void*>(tls_template.data), tls_template.filesz);
    }
    auto* tcb = reinterpret_cast<uint64_t*>(block + tls_size);
    // Guest code finds its TCB by loading word 0 through the thread pointer, so that word holds
    // the block's own address. Word 2 is the thread handle, the same address that scePthreadSelf
    // returns.
    tcb[0] = reinterpret_cast<uint64_t>(tcb);
    tcb[1] = reinterpret_cast<uint64_t>(shared_dtv);
    tcb[2] = reinterpret_cast<uint64_t>(record);
    record->tls_block = reinterpret_cast<uint64_t>(block);
    record->tcb = reinterpret_cast<uint64_t>(tcb);
    // SnapshotThreads matches this id with the kernel's task list to find the full name.
    record->host_tid = static_cast<int32_t>(gettid());
    thread_host::SetThreadPointer(record->tcb);
    current = record;
}

void ReleaseHostRecord() {
    GuestThread* record = current;
    if (record == nullptr || !record->host_owned) return;
    // Runs while current and the TLS block are still valid, because the destructors are guest code
    // that may use both. It also runs outside the lock, since they may call handlers that take it.
    runtime_thread_keys_cleanup();
    {
        std::lock_guard guard(lock);
        // Walking the links rather than the records removes the head in the same way as any other
        // entry.
        for (GuestThread** link = &threads; *link != nullptr; link = &(*link)->next) {
            if (*link == record) {
                *link = record->next;
                break;
            }
        }
    }
    // The thread pointer and current are cleared before the memory they refer to is freed.
    thread_host::SetThreadPointer(0);
    current = nullptr;
    free(reinterpret_cast<void*>(record->tls_block));
    delete record;
}

GuestThread* NewRecord() {
    auto* record = new (std::nothrow) GuestThread{};
    if (record == nullptr) return nullptr;
    record->attr = kHostAttr;
    return record;
}

// The handle is only compared with listed addresses and never read through, so an unknown or null
// one gives null. The function takes the lock itself, and callers must not hold it: std::mutex is
// not recursive.
GuestThread* FindThread(const void* handle) {
    std::lock_guard guard(lock);
    for (GuestThread* t = threads; t != nullptr; t = t->next) {
        if (t == handle) return t;
    }
    return nullptr;
}

// The slot must hold the address of a listed record. The magic is read only after the address has
// matched, so an uninitialised slot value is not followed.
ThreadAttr* FindAttr(ThreadAttr* const* slot) {
    if (slot == nullptr || *slot == nullptr) return nullptr;
    std::lock_guard guard(lock);
    for (ThreadAttr* a = attributes; a != nullptr; a = a->next) {
        if (a == *slot && a->magic == kThreadAttrMagic) return a;
    }
    return nullptr;
}

// Body of every host thread started by Create. Attach comes first, as the entry relies on its TLS
// and on current. Key destructors run after the entry but before the thread counts as exited, so
// they still see a complete guest thread.
void* HostBody(void* arg) {
    auto* record = static_cast<GuestThread*>(arg);
    Attach(record);
    runtime_fault_thread_init();
    thread_host::SetName(record->name);
    // Smaller numbers ask for more priority here: a value below kHighGuestPrio requests a raise. A
    // refusal is noted and the thread runs on.
    if (record->attr.prio < static_cast<int32_t>(kHighGuestPrio) && !thread_host::RaisePriority()) {
        // Raising a priority needs a privilege the host may not grant: say so once.
        if (!priority_noted.exchange(true)) {
            printf("Runtime: cannot change the priority of '%s' (%lu)\n", record->name,
                   static_cast<unsigned long>(errno));
        }
    }
    // The first pass returns 0 and runs the entry. Exit stores the result and jumps back here with
    // 1, which skips the entry, so both ways of ending share the cleanup below.
    if (ps4_setjmp(record->exit_jump) == 0) {
        record->result = record->entry(record->argument);
    }
    runtime_thread_keys_cleanup();
    {
        std::lock_guard guard(lock);
        record->finished.store(1, std::memory_order_relaxed);
        ++exited;
    }
    return record->result;
}

// Shared by the sce and POSIX handlers. Bad arguments and failed allocations return an error
// before anything is listed; a failing pthread_create stops the process, because by then the
// handle has been handed out.
int32_t Create(GuestThread** thread_out, ThreadAttr* const* attr_slot, GuestEntry entry, void* argument,
               const char* name) {
    if (thread_out == nullptr || entry == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    const ThreadAttr* attr = nullptr;
    // No slot at all means the default values, while a slot without a live attribute record is an
    // error.
    if (attr_slot != nullptr) {
        attr = FindAttr(attr_slot);
        if (attr == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // The host stack is the request plus the handlers' reserve: a request that wraps when the
    // reserve is added, or that the host refuses, creates no thread.
    const uint64_t stack = std::max<uint64_t>(attr != nullptr ? attr->stack : kHostAttr.stack, kMinStack);
    // The default of 0x100000 gives a host stack of 0x140000. The check comes before the sum,
    // which would otherwise wrap to a small size.
    if (stack > SIZE_MAX - kStackReserve) return ORBIS_KERNEL_ERROR_EINVAL;
    pthread_attr_t host_attr;
    if (pthread_attr_init(&host_attr) != 0) return ORBIS_KERNEL_ERROR_ENOMEM;
    if (pthread_attr_setstacksize(&host_attr, stack + kStackReserve) != 0) {
        pthread_attr_destroy(&host_attr);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    GuestThread* record = NewRecord();
    if (record == nullptr) {
        pthread_attr_destroy(&host_attr);
        return ORBIS_KERNEL_ERROR_ENOMEM;
    }
    if (attr != nullptr) {
        // The thread keeps its own copy, so the guest may change or destroy the attributes
        // afterwards. The copied link belongs to the attribute list and is cleared.
        record->attr = *attr;
        record->attr.next = nullptr;
    }
    // Set before the record is listed, so no join or detach can find it without a state.
    record->join_state.store(record->attr.detached ? kThreadDetached : kThreadJoinable, std::memory_order_relaxed);
    record->entry = entry;
    record->argument = argument;
    CopyName(record->name, name);

    {
        // Listing the record and storing the handle come before pthread_create: the new thread may
        // look itself up, or read the caller's handle variable, at once.
        std::lock_guard guard(lock);
        record->next = threads;
        threads = record;
    }
    *thread_out = record;

    const int error = pthread_create(&record->host, &host_attr, HostBody, record);
    pthread_attr_destroy(&host_attr);
    if (error != 0) {
        compat_stop(21, "STOP: host pthread_create failed: %d\n", error);
    }
    // The state was already set to detached above, so Join and Detach refuse the thread and the
    // host handle is detached just once.
    if (record->attr.detached) pthread_detach(record->host);
    {
        std::lock_guard guard(lock);
        ++created;
    }
    // Shows the guest's stack without the reserve, so the default prints as 1048576.
    printf("Runtime: guest thread '%s' created (stack=%llu, prio=%d)\n", record->name,
           static_cast<unsigned long long>(stack), record->attr.prio);
    fflush(stdout);
    return ORBIS_OK;
}

// Waits for a guest-created thread and hands over its result. Its record stays listed afterwards,
// so a second join gets EINVAL rather than ESRCH.
int32_t Join(GuestThread* handle, void** result_out) {
    GuestThread* thread = FindThread(handle);
    if (thread == nullptr || thread->host_owned) return ORBIS_KERNEL_ERROR_ESRCH;
    // Checked before the state changes, so a thread that tries to join itself stays joinable by
    // others.
    if (thread == current) return ORBIS_KERNEL_ERROR_EDEADLK;
    int32_t state = kThreadJoinable;
    // The exchange lets one caller through, so pthread_join runs at most once for a host thread
    // even when several threads join together.
    if (!thread->join_state.compare_exchange_strong(state, kThreadJoined, std::memory_order_acq_rel)) {
        return ORBIS_KERNEL_ERROR_EINVAL;  // detached, or another join already claimed it
    }
    const int error = pthread_join(thread->host, nullptr);
    if (error != 0) {
        compat_stop(21, "STOP: host pthread_join failed: %d\n", error);
    }
    // Read only after pthread_join has returned, when the ended thread can no longer write it.
    if (result_out != nullptr) *result_out = thread->result;
    std::lock_guard guard(lock);
    ++joined_count;
    return ORBIS_OK;
}

int32_t Detach(GuestThread* handle) {
    GuestThread* thread = FindThread(handle);
    if (thread == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    // A joined thread's host handle may already be freed and reused by the host: only a thread
    // still joinable is detached.
    int32_t state = kThreadJoinable;
    if (!thread->join_state.compare_exchange_strong(state, kThreadDetached, std::memory_order_acq_rel)) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // A host-owned thread was not started here, so only its recorded state changes.
    if (!thread->host_owned) pthread_detach(thread->host);
    return ORBIS_OK;
}

// Works only on threads started by HostBody, as no other record has a jump target. The value is
// stored before the jump because HostBody returns what the record holds.
[[noreturn]] void Exit(void* value) {
    GuestThread* self = current;
    if (self == nullptr || self->host_owned) {
        compat_stop(21, "STOP: pthread_exit on host-owned/main thread\n");
    }
    self->result = value;
    ps4_longjmp(self->exit_jump, 1);
}

// Puts a new record with the default values on the list, which is what makes FindAttr accept the
// slot from then on.
int32_t AttrInit(ThreadAttr** slot) {
    if (slot == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    auto* record = new (std::nothrow) ThreadAttr(kDefaultAttr);
    if (record == nullptr) return ORBIS_KERNEL_ERROR_ENOMEM;
    {
        std::lock_guard guard(lock);
        record->next = attributes;
        attributes = record;
    }
    *slot = record;
    return ORBIS_OK;
}

int32_t AttrDestroy(ThreadAttr** slot) {
    ThreadAttr* record = FindAttr(slot);
    if (record == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    {
        std::lock_guard guard(lock);
        for (ThreadAttr** link = &attributes; *link != nullptr; link = &(*link)->next) {
            if (*link == record) {
                *link = record->next;
                break;
            }
        }
    }
    record->magic = 0;
    delete record;
    *slot = nullptr;
    return ORBIS_OK;
}

// Runs `apply` on the live attribute record behind the slot; 0x80020016 when there is none.
template <typename Fn>
int32_t WithAttr(ThreadAttr** slot, Fn&& apply) {
    // FindAttr has released the lock before apply runs. h_scePthreadAttrGet needs that, as its
    // function calls FindThread, which takes the same lock.
    ThreadAttr* record = FindAttr(slot);
    if (record == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    return apply(*record);
}

int32_t AttrSetStackSize(ThreadAttr** slot, uint64_t size) {
    return WithAttr(slot, [&](ThreadAttr& a) {
        if (size < 0x4000) return ORBIS_KERNEL_ERROR_EINVAL;
        a.stack = size;
        return ORBIS_OK;
    });
}

int32_t AttrSetDetachState(ThreadAttr** slot, int32_t state) {
    return WithAttr(slot, [&](ThreadAttr& a) {
        if (state != 0 && state != 1) return ORBIS_KERNEL_ERROR_EINVAL;
        a.detached = state;
        return ORBIS_OK;
    });
}

int32_t AttrSetSchedParam(ThreadAttr** slot, const int32_t* param) {
    return WithAttr(slot, [&](ThreadAttr& a) {
        // The parameter is read as a single 32-bit priority and stored without a range check.
        if (param == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
        a.prio = *param;
        return ORBIS_OK;
    });
}

// Copies one field of the record out. T ties the output pointer to the field's type, so a 64-bit
// field can't be read into a 32-bit variable.
template <typename T>
int32_t AttrRead(ThreadAttr** slot, T* out, T ThreadAttr::*field) {
    return WithAttr(slot, [&](ThreadAttr& a) {
        if (out == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
        *out = a.*field;
        return ORBIS_OK;
    });
}

// A null handle gives EINVAL and an unknown one ESRCH; then the policy must be 1 to 3. Both values
// are only recorded, and the running host thread keeps its scheduling.
int32_t SetSchedParam(GuestThread* handle, int32_t policy, const int32_t* param) {
    if (handle == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    GuestThread* thread = FindThread(handle);
    if (thread == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    if (param == nullptr || policy < 1 || policy > 3) return ORBIS_KERNEL_ERROR_EINVAL;
    thread->attr.policy = policy;
    thread->attr.prio = *param;
    return ORBIS_OK;
}

// ---- guest handlers ----

PS4_SYSV_ABI GuestThread* h_scePthreadSelf() {
    // Attaches the calling host thread on its first call, so the result is never null.
    return runtime_thread_current();
}
PS4_SYSV_ABI int32_t* h___error() {
    return runtime_errno();
}
PS4_SYSV_ABI int32_t h_scePthreadAttrInit(ThreadAttr** slot) {
    return AttrInit(slot);
}
PS4_SYSV_ABI int32_t h_scePthreadAttrDestroy(ThreadAttr** slot) {
    return AttrDestroy(slot);
}
PS4_SYSV_ABI int32_t h_scePthreadAttrGet(GuestThread* handle, ThreadAttr** slot) {
    return WithAttr(slot, [&](ThreadAttr& a) {
        GuestThread* thread = FindThread(handle);
        if (thread == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
        // The assignment below overwrites the whole record, including its link. Without saving and
        // restoring it, the rest of the attribute list would be cut off.
        ThreadAttr* const next = a.next;
        a = thread->attr;
        a.next = next;
        // Taken from the join state because Detach changes only that and leaves the attribute copy
        // as it was at creation.
        a.detached = thread->join_state.load(std::memory_order_relaxed) == kThreadDetached ? 1 : 0;
        return ORBIS_OK;
    });
}
PS4_SYSV_ABI int32_t h_scePthreadAttrGetaffinity(ThreadAttr** slot, uint64_t* mask) {
    return AttrRead(slot, mask, &ThreadAttr::affinity);
}
PS4_SYSV_ABI int32_t h_scePthreadAttrSetstacksize(ThreadAttr** slot, uint64_t size) {
    return AttrSetStackSize(slot, size);
}
PS4_SYSV_ABI int32_t h_scePthreadAttrSetdetachstate(ThreadAttr** slot, int32_t state) {
    return AttrSetDetachState(slot, state);
}
PS4_SYSV_ABI int32_t h_scePthreadAttrSetschedpolicy(ThreadAttr** slot, int32_t policy) {
    return WithAttr(slot, [&](ThreadAttr& a) {
        if (policy < 1 || policy > 3) return ORBIS_KERNEL_ERROR_EINVAL;
        a.policy = policy;
        return ORBIS_OK;
    });
}
PS4_SYSV_ABI int32_t h_scePthreadAttrSetschedparam(ThreadAttr** slot, const int32_t* param) {
    return AttrSetSchedParam(slot, param);
}
PS4_SYSV_ABI int32_t h_scePthreadAttrSetaffinity(ThreadAttr** slot, uint64_t mask) {
    return WithAttr(slot, [&](ThreadAttr& a) {
        a.affinity = mask;
        return ORBIS_OK;
    });
}
PS4_SYSV_ABI int32_t h_scePthreadAttrSetinheritsched(ThreadAttr** slot, int32_t value) {
    return WithAttr(slot, [&](ThreadAttr& a) {
        // Accepts 0 and 4 only; a new attribute record starts with 4.
        if (value != 0 && value != 4) return ORBIS_KERNEL_ERROR_EINVAL;
        a.inherit = value;
        return ORBIS_OK;
    });
}
PS4_SYSV_ABI int32_t h_scePthreadAttrGetdetachstate(ThreadAttr** slot, int32_t* out) {
    return AttrRead(slot, out, &ThreadAttr::detached);
}
PS4_SYSV_ABI int32_t h_scePthreadAttrGetstacksize(ThreadAttr** slot, uint64_t* out) {
    return AttrRead(slot, out, &ThreadAttr::stack);
}
PS4_SYSV_ABI int32_t h_scePthreadAttrGetschedparam(ThreadAttr** slot, int32_t* out) {
    return AttrRead(slot, out, &ThreadAttr::prio);
}
PS4_SYSV_ABI int32_t h_scePthreadAttrSetguardsize(ThreadAttr** slot, uint64_t size) {
    return WithAttr(slot, [&](ThreadAttr& a) {
        a.guard = size;
        return ORBIS_OK;
    });
}
PS4_SYSV_ABI int32_t h_scePthreadCreate(GuestThread** out, ThreadAttr* const* attr, GuestEntry entry, void* arg,
                                        const char* name) {
    // CopyName can't take null, so an unnamed thread gets a fixed name.
    return Create(out, attr, entry, arg, name != nullptr ? name : "guest");
}
PS4_SYSV_ABI int32_t h_scePthreadJoin(GuestThread* thread, void** result) {
    return Join(thread, result);
}
PS4_SYSV_ABI int32_t h_scePthreadDetach(GuestThread* thread) {
    return Detach(thread);
}
PS4_SYSV_ABI void h_scePthreadExit(void* value) {
    Exit(value);
}
PS4_SYSV_ABI int32_t h_scePthreadYield() {
    runtime_thread_yield();
    return ORBIS_OK;
}
PS4_SYSV_ABI int32_t h_scePthreadGetprio(GuestThread* handle, int32_t* out) {
    GuestThread* thread = FindThread(handle);
    if (thread == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    if (out == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    *out = thread->attr.prio;
    return ORBIS_OK;
}
PS4_SYSV_ABI int32_t h_scePthreadSetprio(GuestThread* handle, int32_t prio) {
    GuestThread* thread = FindThread(handle);
    if (thread == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    thread->attr.prio = prio;  // recorded only: the host priority was fixed at the thread's start
    return ORBIS_OK;
}
PS4_SYSV_ABI int32_t h_scePthreadSetaffinity(GuestThread* handle, uint64_t mask) {
    GuestThread* thread = FindThread(handle);
    if (thread == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    thread->attr.affinity = mask;
    return ORBIS_OK;
}
PS4_SYSV_ABI int32_t h_scePthreadGetaffinity(GuestThread* handle, uint64_t* out) {
    GuestThread* thread = FindThread(handle);
    if (thread == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    if (out == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    *out = thread->attr.affinity;
    return ORBIS_OK;
}
PS4_SYSV_ABI int32_t h_scePthreadRename(GuestThread* handle, const char* name) {
    GuestThread* thread = FindThread(handle);
    if (thread == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    if (name == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    CopyName(thread->name, name);
    // The host name changes only when a thread renames itself. For another thread the new name
    // stays in the record, where the report picks it up.
    if (thread == current) thread_host::SetName(thread->name);
    return ORBIS_OK;
}
PS4_SYSV_ABI int32_t h_scePthreadEqual(GuestThread* a, GuestThread* b) {
    // Compares addresses without looking them up, so two equal handles match even if no such
    // thread exists.
    return a == b ? 1 : 0;
}
PS4_SYSV_ABI int32_t h_pthread_attr_init(ThreadAttr** slot) {
    return bare_errno(AttrInit(slot));
}
PS4_SYSV_ABI int32_t h_pthread_attr_destroy(ThreadAttr** slot) {
    return bare_errno(AttrDestroy(slot));
}
PS4_SYSV_ABI int32_t h_pthread_attr_setdetachstate(ThreadAttr** slot, int32_t state) {
    return bare_errno(AttrSetDetachState(slot, state));
}
PS4_SYSV_ABI int32_t h_pthread_attr_setstacksize(ThreadAttr** slot, uint64_t size) {
    return bare_errno(AttrSetStackSize(slot, size));
}
PS4_SYSV_ABI int32_t h_pthread_attr_setschedparam(ThreadAttr** slot, const int32_t* param) {
    return bare_errno(AttrSetSchedParam(slot, param));
}
PS4_SYSV_ABI int32_t h_pthread_create(GuestThread** out, ThreadAttr* const* attr, GuestEntry entry, void* arg) {
    // This call carries no name, so its threads all show as "posix" in the log and the report.
    return bare_errno(Create(out, attr, entry, arg, "posix"));
}
PS4_SYSV_ABI int32_t h_pthread_create_name_np(GuestThread** out, ThreadAttr* const* attr, GuestEntry entry,
                                              void* arg, const char* name) {
    return bare_errno(Create(out, attr, entry, arg, name != nullptr ? name : "guest"));
}
PS4_SYSV_ABI int32_t h_pthread_join(GuestThread* thread, void** result) {
    return bare_errno(Join(thread, result));
}
PS4_SYSV_ABI int32_t h_pthread_setschedparam(GuestThread* thread, int32_t policy, const int32_t* param) {
    return bare_errno(SetSchedParam(thread, policy, param));
}
PS4_SYSV_ABI int32_t h_scePthreadGetschedparam(GuestThread* handle, int32_t* policy, int32_t* param) {
    GuestThread* thread = FindThread(handle);
    if (thread == nullptr) return ORBIS_KERNEL_ERROR_ESRCH;
    if (policy == nullptr || param == nullptr) return ORBIS_KERNEL_ERROR_EINVAL;
    *policy = thread->attr.policy;
    *param = thread->attr.prio;
    return ORBIS_OK;
}
PS4_SYSV_ABI int32_t h_scePthreadSetschedparam(GuestThread* thread, int32_t policy, const int32_t* param) {
    return SetSchedParam(thread, policy, param);
}

namespace nids = vardenne::nid::thread_imports;

// The import name and the handler are given separately, so two imports can share one. pthread_self
// and pthread_exit use the sce handlers directly, as neither returns an error code to convert.
#define ROW(symbol, handler) {nids::import_name(#symbol), HandlerAddress(&(handler))}
const ImportRow kThreadTable[] = {
    ROW(scePthreadSelf, h_scePthreadSelf),
    ROW(pthread_self, h_scePthreadSelf),
    ROW(__error, h___error),
    ROW(scePthreadAttrInit, h_scePthreadAttrInit),
    ROW(scePthreadAttrDestroy, h_scePthreadAttrDestroy),
    ROW(scePthreadAttrGet, h_scePthreadAttrGet),
    ROW(scePthreadAttrGetaffinity, h_scePthreadAttrGetaffinity),
    ROW(scePthreadAttrSetstacksize, h_scePthreadAttrSetstacksize),
    ROW(scePthreadAttrSetdetachstate, h_scePthreadAttrSetdetachstate),
    ROW(scePthreadAttrSetschedpolicy, h_scePthreadAttrSetschedpolicy),
    ROW(scePthreadAttrSetschedparam, h_scePthreadAttrSetschedparam),
    ROW(scePthreadAttrSetaffinity, h_scePthreadAttrSetaffinity),
    ROW(scePthreadAttrSetinheritsched, h_scePthreadAttrSetinheritsched),
    ROW(scePthreadAttrGetdetachstate, h_scePthreadAttrGetdetachstate),
    ROW(scePthreadAttrGetstacksize, h_scePthreadAttrGetstacksize),
    ROW(scePthreadAttrGetschedparam, h_scePthreadAttrGetschedparam),
    ROW(scePthreadAttrSetguardsize, h_scePthreadAttrSetguardsize),
    ROW(scePthreadCreate, h_scePthreadCreate),
    ROW(scePthreadJoin, h_scePthreadJoin),
    ROW(scePthreadDetach, h_scePthreadDetach),
    ROW(scePthreadExit, h_scePthreadExit),
    ROW(scePthreadYield, h_scePthreadYield),
    ROW(scePthreadGetprio, h_scePthreadGetprio),
    ROW(scePthreadSetprio, h_scePthreadSetprio),
    ROW(scePthreadSetaffinity, h_scePthreadSetaffinity),
    ROW(scePthreadGetaffinity, h_scePthreadGetaffinity),
    ROW(scePthreadRename, h_scePthreadRename),
    ROW(scePthreadEqual, h_scePthreadEqual),
    ROW(pthread_attr_init, h_pthread_attr_init),
    ROW(pthread_attr_destroy, h_pthread_attr_destroy),
    ROW(pthread_attr_setdetachstate, h_pthread_attr_setdetachstate),
    ROW(pthread_attr_setstacksize, h_pthread_attr_setstacksize),
    ROW(pthread_attr_setschedparam, h_pthread_attr_setschedparam),
    ROW(pthread_create, h_pthread_create),
    ROW(pthread_create_name_np, h_pthread_create_name_np),
    ROW(pthread_join, h_pthread_join),
    ROW(pthread_exit, h_scePthreadExit),
    ROW(pthread_setschedparam, h_pthread_setschedparam),
    ROW(scePthreadGetschedparam, h_scePthreadGetschedparam),
    // The platform's import lists also carry this NID with a capital B in its last-but-one
    // character; both spellings reach the same handler.
    {"oIRFTjoILBg#libkernel", HandlerAddress(&h_scePthreadSetschedparam)},
    ROW(scePthreadSetschedparam, h_scePthreadSetschedparam),
};
#undef ROW

}  // namespace

// Must run before the first thread attaches, since Attach reads these values without a lock. Only
// the image's address is kept, so the image has to stay readable and unchanged while threads are
// still being created. An alignment of 0 becomes 16.
extern "C" void runtime_set_main_tls(void* image, uint64_t filesz, uint64_t memsz, uint64_t align) {
    tls_template.data = reinterpret_cast<uint64_t>(image);
    tls_template.filesz = filesz;
    tls_template.memsz = memsz;
    tls_template.align = align == 0 ? 16 : align;
}

extern "C" uint32_t runtime_thread_tcb_offset(void) {
    // The thread-pointer segment's base is the TCB itself, whose word 0 is its own address.
    return 0;
}

// Returns the caller's record and, for a host thread without one, makes it on the spot. Threads
// from Create already have current set by Attach and leave at the first line.
GuestThread* runtime_thread_current() {
    if (current != nullptr) return current;
    GuestThread* record = NewRecord();
    if (record == nullptr) {
        compat_stop(1, "Cannot allocate guest thread\n");
    }
    record->host = pthread_self();
    record->host_owned = 1;
    CopyName(record->name, "host");
    // Attached before it is listed, so whoever finds the record sees its TLS and thread id filled
    // in.
    Attach(record);
    // From here on the record is released when this thread ends. Writing the flag also brings the
    // thread-local object, and so its destructor, into use.
    host_record_release.armed = true;
    std::lock_guard guard(lock);
    record->next = threads;
    threads = record;
    return record;
}

extern "C" void runtime_thread_attach_main(void) {
    GuestThread* record = runtime_thread_current();
    // The main thread's record and TLS must outlast its thread-local destructors, so the release
    // armed by runtime_thread_current is switched off.
    host_record_release.armed = false;
    CopyName(record->name, "main");
    thread_host::SetName("main");
}

extern "C" void runtime_thread_attach_host(const char* name) {
    GuestThread* record = runtime_thread_current();
    // Changes the name in the record only; the host's own name for the thread stays as it is.
    CopyName(record->name, name != nullptr ? name : "host");
}

int32_t runtime_thread_priority() {
    return runtime_thread_current()->attr.prio;
}

// Counts yields that follow each other within 200000 ns. If the last one ended at 1000000, a call
// at 1150000 adds one to the streak, and a call at 1300000 sets it back to 0. The caller must
// update previous_end after each yield.
bool runtime_thread_yield_sleeps(YieldState& state, uint64_t now) {
    state.streak = now - state.previous_end < 200000 ? state.streak + 1 : 0;
    return state.streak >= kYieldStreak;
}

void runtime_thread_yield() {
    yields.fetch_add(1, std::memory_order_relaxed);
    const uint64_t now = MonotonicNs();
    if (!runtime_thread_yield_sleeps(yield_state, now)) {
        sched_yield();
    } else {
        // A thread that only spins on yields would keep a processor busy, so from kYieldStreak on
        // it sleeps 0.1 ms instead. The time really slept is measured, as the host may sleep
        // longer than asked.
        compat_sleep_ns(100000);
        sleeping_yields.fetch_add(1, std::memory_order_relaxed);
        slept_ns.fetch_add(MonotonicNs() - now, std::memory_order_relaxed);
    }
    // Taken after the yield or sleep, so its own length does not count as a gap. A spinning thread
    // keeps sleeping until it spends at least 0.2 ms between two yields.
    yield_state.previous_end = MonotonicNs();
}

void runtime_thread_count_zero_sleep() {
    zero_sleeps.fetch_add(1, std::memory_order_relaxed);
}

extern "C" void* runtime_thread_resolve(const char* import_name) {
    return FindImport(kThreadTable, import_name);
}

namespace {

struct ThreadTime {
    // A copy, not a pointer: the record it comes from may be freed once the lock is released.
    char name[32];
    double ms;
};

// CPU times of every thread of the process, from the kernel's per-task accounting.
std::vector<ThreadTime> SnapshotThreads() {
    std::vector<ThreadTime> taken;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return taken;
    const long ticks = sysconf(_SC_CLK_TCK);
    while (struct dirent* entry = readdir(dir)) {
        // Skips the "." and ".." entries, and ignores further threads once the list is full.
        if (entry->d_name[0] == '.' || taken.size() >= kCpuReportMax) continue;
        char path[300];
        snprintf(path, sizeof(path), "/proc/self/task/%s/stat", entry->d_name);
        FILE* file = fopen(path, "re");
        if (file == nullptr) continue;
        char line[1024];
        const bool read = fgets(line, sizeof(line), file) != nullptr;
        fclose(file);
        if (!read) continue;
        // The name sits in parentheses and may hold spaces: fields resume after the last ')'.
        const char* close = strrchr(line, ')');
        const char* open = strchr(line, '(');
        unsigned long long utime = 0, stime = 0;
        // After the name come the state and ten numbers, all skipped; the next two are user and
        // system time in ticks. A line that doesn't fit leaves the thread out.
        if (close == nullptr || open == nullptr ||
            sscanf(close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
            continue;
        }
        ThreadTime t{};
        // The tick counts of the task's statistics are far coarser than a short session: take
        // the thread's CPU clock, and the ticks only when the thread ended in between.
        const int tid = atoi(entry->d_name);
        uint64_t cpu_ns = 0;
        // With 100 ticks a second, the fallback turns 25 ticks into 250 ms.
        t.ms = thread_host::ThreadCpuNs(tid, &cpu_ns)
                   ? static_cast<double>(cpu_ns) / 1e6
                   : static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(ticks);
        // The host keeps 15 characters of a name: a guest thread's record has all of it.
        const GuestThread* record = nullptr;
        {
            std::lock_guard guard(lock);
            for (const GuestThread* g = threads; g != nullptr && record == nullptr; g = g->next) {
                if (g->host_tid == tid) record = g;
            }
        }
        if (record != nullptr) {
            CopyName(t.name, record->name);
        } else {
            // The length between the parentheses is 6 for "(worker)" and is cut to 31. The record
            // was zeroed, so the copied name is terminated. An empty name is replaced by the
            // thread id.
            const size_t len = std::min<size_t>(static_cast<size_t>(close - open - 1), sizeof(t.name) - 1);
            memcpy(t.name, open + 1, len);
            if (len == 0) snprintf(t.name, sizeof(t.name), "tid %d", tid);
        }
        taken.push_back(t);
    }
    closedir(dir);
    return taken;
}

}  // namespace

extern "C" void runtime_thread_report(void) {
    {
        // The lock covers only this line, because SnapshotThreads takes it again for each thread.
        std::lock_guard guard(lock);
        printf("Runtime: guest threads created=%zu, exited=%zu, joined=%zu\n", created, exited, joined_count);
    }
    std::vector<ThreadTime> taken = SnapshotThreads();
    const double elapsed = static_cast<double>(MonotonicNs() - session_start) / 1e9;
    double total_ms = 0;
    for (const auto& t : taken) total_ms += t.ms;
    cpu_set_t set;
    // Counts the processors this process may use, not those of the machine. It stays 0 when the
    // mask can't be read, and the percentage below is then 0 instead of a division by zero.
    long hardware = 0;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) hardware = CPU_COUNT(&set);
    // Dividing milliseconds by 10 and by seconds gives percent: 40000 ms in 10 s is 400% of one
    // thread, or 50% of 8.
    const double percent = elapsed > 0 && hardware > 0 ? total_ms / 10.0 / elapsed / static_cast<double>(hardware) : 0;
    printf("Runtime: CPU time by thread: session %.0f s, %zu live threads, %.0f s CPU (%.0f%% of %ld hardware threads)\n",
           elapsed, taken.size(), total_ms / 1000.0, percent, hardware);
    std::sort(taken.begin(), taken.end(), [](const ThreadTime& a, const ThreadTime& b) { return a.ms > b.ms; });
    for (size_t i = 0; i < taken.size() && i < kCpuReportShown; ++i) {
        printf("Runtime:   %-24s %9.0f ms (%5.1f%% of one thread)\n", taken[i].name, taken[i].ms,
               elapsed > 0 ? taken[i].ms / 10.0 / elapsed : 0.0);
    }
    // Also the divisor of the average below: 3 sleeps of 450000 ns in total print as 150 us each.
    // Without sleeps the average is 0.
    const uint64_t slept = sleeping_yields.load();
    printf("Runtime: yields guest=%llu (slept %llu, %.0f us each), zero sleeps=%llu\n",
           static_cast<unsigned long long>(yields.load()), static_cast<unsigned long long>(slept),
           slept != 0 ? static_cast<double>(slept_ns.load()) / 1000.0 / static_cast<double>(slept) : 0.0,
           static_cast<unsigned long long>(zero_sleeps.load()));
    fflush(stdout);
}
