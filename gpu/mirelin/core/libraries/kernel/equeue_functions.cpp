// The guest functions of the kernel event queues: argument checks, building entries, choosing
// the timer path and the guest's result conventions. Every guest record is checked to be
// reachable before it is read or written.

#include <algorithm>
#include <climits>
#include <cstdio>
#include <limits>
#include <cstring>
#include <string>
#include <unordered_map>

#include "common/log.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/guest_pointer.h"
#include "equeue_table.h"
#include "shim/hle_symbols.h"
#include "shim/kernel_service.h"

namespace Libraries::Kernel {

namespace {

// Each value here is 0x80020000 plus an errno number, for example 0x80020016 is 22 (0x16). The
// sceKernel functions return these directly, while posix_kevent reports the plain numbers below
// through errno.
constexpr s32 ErrorNoEntry = static_cast<s32>(0x80020002);
constexpr s32 ErrorBadQueue = static_cast<s32>(0x80020009);
constexpr s32 ErrorNoMemory = static_cast<s32>(0x8002000C);
constexpr s32 ErrorFault = static_cast<s32>(0x8002000E);
constexpr s32 ErrorInvalid = static_cast<s32>(0x80020016);
constexpr s32 ErrorTimedOut = static_cast<s32>(0x8002003C);
constexpr s32 ErrorNameTooLong = static_cast<s32>(0x8002003F);

constexpr int ErrnoNoEntry = 2;
constexpr int ErrnoBadQueue = 9;
constexpr int ErrnoNoMemory = 12;
constexpr int ErrnoFault = 14;
constexpr int ErrnoInvalid = 22;

// Compared with the whole fflags word in posix_kevent, so a User change counts as a trigger only
// when fflags holds exactly this value.
constexpr u32 UserTriggerNote = 0x01000000;
// Counts characters without the terminator: a name of 32 characters is accepted, one of 33 is
// refused.
constexpr std::size_t MaxEventQueueNameSize = 32;
// The integer part of 2^64 / 10^9: nanoseconds to a binary fraction of a second.
constexpr u64 NsToFrac = 18'446'744'073ull;

bool InGuestMemory(const void* pointer, u64 size) {
    return GuestRangeReadable(pointer, size);
}

// How many of the first `limit` bytes of a text can be read (the text may end before a page
// that is not mapped).
u64 ReadablePrefix(const char* text, u64 limit) {
    constexpr u64 PageSize = 4096;
    // Readability is tested in two steps, first up to the end of the page the text starts in. With
    // a limit of 33 and a text 6 bytes before a page end, first is 6; if the next page can't be
    // read the answer is 6, otherwise 33. The rest is taken whole or not at all.
    const u64 first = std::min(limit, PageSize - reinterpret_cast<u64>(text) % PageSize);
    if (!GuestRangeReadable(text, first)) {
        return 0;
    }
    if (first < limit && GuestRangeReadable(text + first, limit - first)) {
        return limit;
    }
    return first;
}

// An array of count records of size bytes in guest memory.
bool ArrayInGuestMemory(const void* pointer, u64 count, u64 size) {
    // Dividing first keeps the product from wrapping. With 32-byte records a count of 2^59 would
    // multiply to 2^64, which is 0 in 64 bits, and the check would then cover no bytes. The size
    // must not be zero.
    if (count > std::numeric_limits<u64>::max() / size) {
        return false;
    }
    return InGuestMemory(pointer, count * size);
}

// Returns -1 so that a caller can set errno and leave with the guest's failure value in one
// statement.
s32 SetErrno(int value) {
    *__Error() = value;
    return -1;
}

// Turns a timespec into nanoseconds, clamping to the s64 limits where the sum can't be held. Ten
// billion seconds would be 10^19 ns, above the s64 maximum of about 9.22 * 10^18, so the result is
// that maximum and the delay still compares as long.
s64 SaturatingDelayNs(const OrbisKernelTimespec& ts) {
    s64 ns;
    if (__builtin_mul_overflow(ts.tv_sec, s64{1'000'000'000}, &ns)) {
        return ts.tv_sec < 0 ? std::numeric_limits<s64>::min() : std::numeric_limits<s64>::max();
    }
    s64 total;
    // An addition can overflow only when both parts have the same sign, so the sign of tv_nsec
    // alone tells which limit was passed.
    if (__builtin_add_overflow(ns, ts.tv_nsec, &total)) {
        return ts.tv_nsec < 0 ? std::numeric_limits<s64>::min() : std::numeric_limits<s64>::max();
    }
    return total;
}

// Sign-extends the id, so -1 becomes 0xFFFFFFFFFFFFFFFF. Entries are matched on all 64 bits of
// ident, so adding, triggering and deleting must all convert the id this way.
u64 Ident(int id) {
    return static_cast<u64>(static_cast<s64>(id));
}

s32 AddUserEvent(OrbisKernelEqueue eq, int id, u16 flags) {
    // The reference keeps the queue object alive for the whole call, even if another thread
    // deletes the queue meanwhile. AddEvent then returns false, which is answered as
    // ErrorNoMemory.
    const EqueueRef queue = GetEqueue(eq);
    if (!queue) {
        return ErrorBadQueue;
    }
    EqueueEvent event{};
    event.event.ident = Ident(id);
    event.event.filter = OrbisKernelEvent::User;
    event.event.flags = flags;
    return queue->AddEvent(event) ? 0 : ErrorNoMemory;
}

s32 RemoveEntry(OrbisKernelEqueue eq, int id, s16 filter) {
    const EqueueRef queue = GetEqueue(eq);
    if (!queue) {
        return ErrorBadQueue;
    }
    return queue->RemoveEvent(Ident(id), filter) ? 0 : ErrorNoEntry;
}

} // namespace

// posix_kevent logs and skips a change whose filter is not accepted here, without failing the
// call.
bool SupportedEqueueFilter(s16 filter) {
    return filter == OrbisKernelEvent::HrTimer || filter == OrbisKernelEvent::GraphicsCore ||
           filter == OrbisKernelEvent::VideoOut || filter == OrbisKernelEvent::User ||
           filter == OrbisKernelEvent::Timer;
}

s32 PS4_SYSV_ABI posix_kqueue() {
    const OrbisKernelEqueue handle = NextEqueueHandle();
    // Large enough for the prefix, any int and the terminator. The first handle, 0x40000, gives
    // "kqueue262144".
    char name[32];
    std::snprintf(name, sizeof(name), "kqueue%i", static_cast<int>(handle));
    CreateEqueue(handle, name);
    LOG_INFO(Kernel_Event, "kqueue created with name {}", name);
    // Narrowing to 32 bits loses nothing a lookup needs, since GetEqueue uses only the low 32 bits
    // of a handle.
    return static_cast<s32>(handle);
}

// Applies the changes in list order and then waits for events. The lists and the time-out are
// checked before the first change is applied, but an error inside the loop returns at once, and
// changes already made stay in force.
s32 PS4_SYSV_ABI posix_kevent(s32 handle, const OrbisKernelEvent* changelist, u64 nchanges,
                              OrbisKernelEvent* eventlist, u64 nevents,
                              const OrbisKernelTimespec* timeout) {
    LOG_INFO(Kernel_Event, "called, eq = {}, nchanges = {}, nevents = {}", handle, nchanges,
             nevents);
    const EqueueRef queue = GetEqueue(handle);
    if (!queue) {
        return SetErrno(ErrnoBadQueue);
    }
    // Taken as an int the count would be negative and the list written past its end.
    if (nevents > static_cast<u64>(INT_MAX)) {
        return SetErrno(ErrnoInvalid);
    }
    // A list with a count of zero is not checked, so its pointer may be null. A null time-out is
    // also valid and means waiting without limit.
    if ((nchanges != 0 && !ArrayInGuestMemory(changelist, nchanges, sizeof(OrbisKernelEvent))) ||
        (nevents != 0 && !ArrayInGuestMemory(eventlist, nevents, sizeof(OrbisKernelEvent))) ||
        (timeout != nullptr && !InGuestMemory(timeout, sizeof(*timeout)))) {
        return SetErrno(ErrnoFault);
    }
    for (u64 i = 0; i < nchanges; ++i) {
        const OrbisKernelEvent& change = changelist[i];
        if (!SupportedEqueueFilter(change.filter)) {
            LOG_ERROR(Kernel_Event, "Unsupported event filter {}", FilterName(change.filter));
            continue;
        }
        // Add, delete and trigger are separate tests made in this order, not alternatives. One
        // User change can therefore add an entry and trigger it at once, which would fail with
        // ErrnoNoEntry if the trigger came first.
        if ((change.flags & OrbisKernelEvent::Add) != 0) {
            // For an HR timer, data holds the guest address of a bintime rather than a value, so
            // that address needs its own check before the queue gets the entry.
            if (change.filter == OrbisKernelEvent::HrTimer &&
                !InGuestMemory(reinterpret_cast<const void*>(change.data),
                               sizeof(OrbisKernelBintime))) {
                return SetErrno(ErrnoFault);
            }
            EqueueEvent event{};
            event.event = change;
            if (!queue->AddEvent(event)) {
                return SetErrno(ErrnoNoMemory);
            }
        }
        if ((change.flags & OrbisKernelEvent::Delete) != 0) {
            if (!queue->RemoveEvent(change.ident, change.filter)) {
                return SetErrno(ErrnoNoEntry);
            }
        }
        if (change.filter == OrbisKernelEvent::User && change.fflags == UserTriggerNote) {
            if (!queue->TriggerEvent(change.ident, OrbisKernelEvent::User,
                                     reinterpret_cast<void*>(change.udata))) {
                return SetErrno(ErrnoNoEntry);
            }
        } else if (change.fflags != 0) {
            LOG_ERROR(Kernel_Event, "Unhandled fflags {:#x} for event filter {}", change.fflags,
                      FilterName(change.filter));
        }
    }
    // With no room for results the call only applies changes. It returns here without waiting,
    // even when the time-out is null.
    if (nevents == 0) {
        return 0;
    }
    OrbisKernelUseconds micros = 0;
    // One second and 500,000,000 ns give 1,500,000 microseconds. A time-out of 4295 seconds wraps
    // to 32,704, and less than 1000 ns becomes 0. For a null time-out micros is not used, as null
    // is passed on instead.
    if (timeout != nullptr) {
        // The guest's arithmetic: 32 bits, wrapping.
        micros = static_cast<u32>(static_cast<u32>(timeout->tv_sec) * 1'000'000u +
                                  static_cast<u32>(timeout->tv_nsec / 1000));
    }
    // The cast keeps the value because counts above INT_MAX were refused earlier.
    const int count = queue->WaitForEvents(eventlist, static_cast<int>(nevents),
                                           timeout != nullptr ? &micros : nullptr);
    // Closed is itself -1, but returning it directly would leave errno unset.
    if (count == EqueueInternal::Closed) {
        return SetErrno(ErrnoBadQueue);
    }
    // A time-out gives 0 here and is not an error, unlike in sceKernelWaitEqueue.
    return count;
}

s32 PS4_SYSV_ABI sceKernelCreateEqueue(OrbisKernelEqueue* eq, const char* name) {
    if (eq == nullptr) {
        LOG_ERROR(Kernel_Event, "Event queue is null!");
        return ErrorInvalid;
    }
    if (name == nullptr) {
        LOG_ERROR(Kernel_Event, "Event queue name is null!");
        return ErrorInvalid;
    }
    if (!InGuestMemory(eq, sizeof(*eq))) {
        return ErrorFault;
    }
    // The name is read up to one byte past the limit, and only where it is mapped.
    const u64 readable = ReadablePrefix(name, MaxEventQueueNameSize + 1);
    const std::size_t length = strnlen(name, readable);
    // This test has to come before the next one. A name with 33 readable bytes and no terminator
    // has length 33, equal to readable, and would otherwise be reported as a fault. With only 6
    // readable bytes and no terminator, length is 6 and the next test answers ErrorFault; an
    // unreadable name gives 0 for both and ends there too.
    if (length > MaxEventQueueNameSize) {
        LOG_ERROR(Kernel_Event, "Event queue name exceeds 32 bytes!");
        return ErrorNameTooLong;
    }
    if (length == readable) {
        return ErrorFault; // no terminator before unmapped memory
    }
    const std::string_view queue_name{name, length};
    LOG_INFO(Kernel_Event, "name = {}", queue_name);
    const OrbisKernelEqueue handle = NextEqueueHandle();
    // The queue is in the table before its handle is written to the guest, so the guest can't see
    // a handle that has no queue yet.
    CreateEqueue(handle, queue_name);
    *eq = handle;
    return 0;
}

// Handles are not reused, so deleting the same one a second time finds nothing and gives
// ErrorBadQueue.
s32 PS4_SYSV_ABI sceKernelDeleteEqueue(OrbisKernelEqueue eq) {
    return DeleteEqueue(eq) ? 0 : ErrorBadQueue;
}

s32 PS4_SYSV_ABI sceKernelWaitEqueue(OrbisKernelEqueue eq, OrbisKernelEvent* ev, int num,
                                     int* out, const OrbisKernelUseconds* timo) {
    // Held during the wait, so a deletion by another thread closes the queue but doesn't destroy
    // it under the waiter, which then gets Closed.
    const EqueueRef queue = GetEqueue(eq);
    if (!queue) {
        return ErrorBadQueue;
    }
    LOG_TRACE(Kernel_Event, "equeue = {} num = {}", queue->GetName(), num);
    // Only null is ruled out for ev here, because its range depends on num, which is not yet known
    // to be positive. The out pointer is checked first since the later error paths write a count
    // of 0 through it.
    if (ev == nullptr || !InGuestMemory(out, sizeof(*out))) {
        return ErrorFault;
    }
    if (num < 1) {
        *out = 0;
        return ErrorInvalid;
    }
    // Reached only with num of at least 1, so the conversion to u64 can't turn a negative count
    // into a huge one.
    if (!ArrayInGuestMemory(ev, static_cast<u64>(num), sizeof(OrbisKernelEvent)) ||
        (timo != nullptr && !InGuestMemory(timo, sizeof(*timo)))) {
        return ErrorFault;
    }
    const int count = queue->WaitForEvents(ev, num, timo);
    if (count == EqueueInternal::Closed) {
        *out = 0;
        return ErrorBadQueue;
    }
    *out = count;
    // Zero events can only mean that the time passed, since a closed queue was handled above. The
    // guest gets both a count of 0 and ErrorTimedOut.
    return count == 0 ? ErrorTimedOut : 0;
}

s32 PS4_SYSV_ABI sceKernelAddHRTimerEvent(OrbisKernelEqueue eq, int id,
                                          const OrbisKernelTimespec* ts, void* udata) {
    const EqueueRef queue = GetEqueue(eq);
    if (!queue) {
        return ErrorBadQueue;
    }
    if (!InGuestMemory(ts, sizeof(*ts))) {
        return ErrorFault;
    }
    // The nanoseconds are scaled to 2^64ths of a second: 500,000 ns become 9,223,372,036,500,000,
    // just under 0.0005 of 2^64 because NsToFrac is rounded down.
    const OrbisKernelBintime time{ts->tv_sec, static_cast<u64>(ts->tv_nsec) * NsToFrac};
    EqueueEvent event{};
    event.event.ident = Ident(id);
    event.event.filter = OrbisKernelEvent::HrTimer;
    event.event.flags = OrbisKernelEvent::Add | OrbisKernelEvent::OneShot;
    // The entry carries the address of a local variable, valid only until this function returns.
    // The queue has to take the interval out of it during the add call and must not keep the
    // pointer.
    event.event.data = reinterpret_cast<u64>(&time);
    event.event.udata = reinterpret_cast<u64>(udata);
    // A delay of 1,000,000 ns goes to the polled small timers, while exactly 1,200,000 ns takes
    // the ordinary path. Negative delays also count as small, and an overflowing one is clamped to
    // the maximum and so counts as long.
    if (SaturatingDelayNs(*ts) < HrTimerSpinlockThresholdNs) {
        queue->AddSmallTimer(event);
        return 0;
    }
    return queue->AddEvent(event) ? 0 : ErrorNoMemory;
}

s32 PS4_SYSV_ABI sceKernelDeleteHRTimerEvent(OrbisKernelEqueue eq, int id) {
    const EqueueRef queue = GetEqueue(eq);
    if (!queue) {
        return ErrorBadQueue;
    }
    // The id doesn't tell which path the timer was added by, so the small timers are tried first
    // and the ordinary entries only if none matched.
    if (queue->RemoveSmallTimer(Ident(id))) {
        return 0;
    }
    return queue->RemoveEvent(Ident(id), OrbisKernelEvent::HrTimer) ? 0 : ErrorNoEntry;
}

s32 PS4_SYSV_ABI sceKernelAddTimerEvent(OrbisKernelEqueue eq, int id, OrbisKernelUseconds usec,
                                        void* udata) {
    const EqueueRef queue = GetEqueue(eq);
    if (!queue) {
        return ErrorBadQueue;
    }
    EqueueEvent event{};
    event.event.ident = Ident(id);
    event.event.filter = OrbisKernelEvent::Timer;
    event.event.flags = OrbisKernelEvent::Add;
    // The interval is handed over in whole milliseconds, rounded down: 2500 microseconds become 2,
    // and anything below 1000 becomes 0.
    event.event.data = usec / 1000;
    event.event.udata = reinterpret_cast<u64>(udata);
    return queue->AddEvent(event) ? 0 : ErrorNoMemory;
}

s32 PS4_SYSV_ABI sceKernelDeleteTimerEvent(OrbisKernelEqueue eq, int id) {
    return RemoveEntry(eq, id, OrbisKernelEvent::Timer);
}

s32 PS4_SYSV_ABI sceKernelAddUserEvent(OrbisKernelEqueue eq, int id) {
    return AddUserEvent(eq, id, OrbisKernelEvent::Add);
}

// Differs from sceKernelAddUserEvent only in the Clear flag stored with the entry.
s32 PS4_SYSV_ABI sceKernelAddUserEventEdge(OrbisKernelEqueue eq, int id) {
    return AddUserEvent(eq, id, OrbisKernelEvent::Add | OrbisKernelEvent::Clear);
}

s32 PS4_SYSV_ABI sceKernelTriggerUserEvent(OrbisKernelEqueue eq, int id, void* udata) {
    const EqueueRef queue = GetEqueue(eq);
    if (!queue) {
        return ErrorBadQueue;
    }
    // The udata value is passed on as the trigger value and is not dereferenced here. ErrorNoEntry
    // means that no User entry has this id.
    return queue->TriggerEvent(Ident(id), OrbisKernelEvent::User, udata) ? 0 : ErrorNoEntry;
}

s32 PS4_SYSV_ABI sceKernelDeleteUserEvent(OrbisKernelEqueue eq, int id) {
    return RemoveEntry(eq, id, OrbisKernelEvent::User);
}

// The accessors answer 0 for a null record rather than stopping the run.
void* PS4_SYSV_ABI sceKernelGetEventUserData(const OrbisKernelEvent* ev) {
    return ev != nullptr ? reinterpret_cast<void*>(ev->udata) : nullptr;
}

u64 PS4_SYSV_ABI sceKernelGetEventId(const OrbisKernelEvent* ev) {
    return ev != nullptr ? ev->ident : 0;
}

int PS4_SYSV_ABI sceKernelGetEventFilter(const OrbisKernelEvent* ev) {
    // The signed 16-bit filter is widened with its sign, so a User event gives -11. The 0 for a
    // null record equals the None filter.
    return ev != nullptr ? ev->filter : 0;
}

u64 PS4_SYSV_ABI sceKernelGetEventData(const OrbisKernelEvent* ev) {
    return ev != nullptr ? ev->data : 0;
}

void RegisterEventQueue(Core::Loader::SymbolsResolver* sym) {
#define EQUEUE_HANDLER(symbol, function) {symbol, reinterpret_cast<u64>(&function)}
    // Built once, on the first call. The keys are views of string literals, which live as long as
    // the program.
    static const std::unordered_map<std::string_view, u64> handlers{
        EQUEUE_HANDLER("kqueue", posix_kqueue),
        EQUEUE_HANDLER("kevent", posix_kevent),
        EQUEUE_HANDLER("sceKernelCreateEqueue", sceKernelCreateEqueue),
        EQUEUE_HANDLER("sceKernelDeleteEqueue", sceKernelDeleteEqueue),
        EQUEUE_HANDLER("sceKernelWaitEqueue", sceKernelWaitEqueue),
        EQUEUE_HANDLER("sceKernelGetEventUserData", sceKernelGetEventUserData),
        EQUEUE_HANDLER("sceKernelAddUserEvent", sceKernelAddUserEvent),
        EQUEUE_HANDLER("sceKernelAddUserEventEdge", sceKernelAddUserEventEdge),
        EQUEUE_HANDLER("sceKernelAddHRTimerEvent", sceKernelAddHRTimerEvent),
        EQUEUE_HANDLER("sceKernelDeleteHRTimerEvent", sceKernelDeleteHRTimerEvent),
        EQUEUE_HANDLER("sceKernelAddTimerEvent", sceKernelAddTimerEvent),
        EQUEUE_HANDLER("sceKernelDeleteTimerEvent", sceKernelDeleteTimerEvent),
        EQUEUE_HANDLER("sceKernelTriggerUserEvent", sceKernelTriggerUserEvent),
        EQUEUE_HANDLER("sceKernelDeleteUserEvent", sceKernelDeleteUserEvent),
        EQUEUE_HANDLER("sceKernelGetEventId", sceKernelGetEventId),
        EQUEUE_HANDLER("sceKernelGetEventFilter", sceKernelGetEventFilter),
        EQUEUE_HANDLER("sceKernelGetEventData", sceKernelGetEventData),
    };
#undef EQUEUE_HANDLER
    // The generated-style table decides what is registered, and the map only supplies addresses.
    // Every symbol in the table needs a handler above, because at() throws for a missing key; a
    // handler that no row names is simply not registered.
    for (const auto& row : vardenne::nid::equeue_table::rows) {
        sym->AddSymbol(row.nid.data(), row.library.data(), "libkernel",
                       Core::Loader::SymbolType::Function, handlers.at(row.symbol));
    }
}

} // namespace Libraries::Kernel
