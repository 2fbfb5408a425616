// Kernel event queues: the guest-visible event record, the queue with its entries, timers and
// waiters, and the process-wide table of queues by handle. The game, the graphics driver (end-of-
// pipe events) and video output (flip and vblank events) all go through the operations here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/types.h"

#ifndef PS4_SYSV_ABI
#define PS4_SYSV_ABI __attribute__((sysv_abi))
#endif

namespace Libraries::Kernel {

using OrbisKernelEqueue = s64;
using OrbisKernelUseconds = u32;

// The record a queue delivers to the game (32 bytes, little-endian, read and written by the game).
struct OrbisKernelEvent {
    enum Filter : s16 {
        None = 0,
        Read = -1,
        Write = -2,
        Aio = -3,
        Vnode = -4,
        Proc = -5,
        Signal = -6,
        Timer = -7,
        Fs = -9,
        Lio = -10,
        User = -11,
        Polling = -12,
        VideoOut = -13,
        GraphicsCore = -14,
        HrTimer = -15,
    };
    enum Flags : u16 {
        Add = 0x1,
        Delete = 0x2,
        Enable = 0x4,
        Disable = 0x8,
        OneShot = 0x10,
        Clear = 0x20,
        Receipt = 0x40,
        Dispatch = 0x80,
        Flag1 = 0x2000,
        System = 0xF000,
    };

    u64 ident;
    s16 filter;
    u16 flags;
    u32 fflags;
    u64 data;
    u64 udata; // the caller's value (a guest pointer)
};
static_assert(sizeof(OrbisKernelEvent) == 32);
static_assert(offsetof(OrbisKernelEvent, ident) == 0);
static_assert(offsetof(OrbisKernelEvent, filter) == 8);
static_assert(offsetof(OrbisKernelEvent, flags) == 10);
static_assert(offsetof(OrbisKernelEvent, fflags) == 12);
static_assert(offsetof(OrbisKernelEvent, data) == 16);
static_assert(offsetof(OrbisKernelEvent, udata) == 24);

// The enumerator's name of a filter, or empty text for a value that has none.
std::string_view FilterName(s16 filter);

// A point in time as seconds and a binary fraction of a second (2^64 is one second).
struct OrbisKernelBintime {
    s64 sec;
    u64 frac;
};
static_assert(sizeof(OrbisKernelBintime) == 16);

struct OrbisKernelTimespec {
    s64 tv_sec;
    s64 tv_nsec;
};
static_assert(sizeof(OrbisKernelTimespec) == 16);

// The value video output triggers its events with: event id, video id, flip argument.
struct OrbisVideoOutEventHint {
    static constexpr u64 Make(u8 event_id, u8 video_id, u64 flip_arg) {
        return u64{event_id} | (u64{video_id} << 8) | (flip_arg << 16);
    }
};
// The data of a delivered video-out event: bits 0-11 time, 12-15 count, 16-63 flip argument.
struct OrbisVideoOutEventData {
    static constexpr u64 Count(u64 data) { return (data >> 12) & 0xF; }
    static constexpr u64 FlipArg(u64 data) { return data >> 16; }
};

// Timers shorter than this are served by the waiting thread itself, not by the service thread.
inline constexpr s64 HrTimerSpinlockThresholdNs = 1'200'000;

// The interval of a bintime in nanoseconds, saturating (may fall 1 ns short of exact).
s64 BintimeToNs(const OrbisKernelBintime& time);

// Owns a steady-clock timer on the kernel service's I/O context; its destruction cancels a
// pending wait.
struct EqueueTimer;
struct EqueueTimerDeleter {
    void operator()(EqueueTimer* timer) const;
};

// One entry of a queue.
struct EqueueEvent {
    OrbisKernelEvent event{};
    void* data{}; // the adder's own pointer; never read by the queue
    std::chrono::steady_clock::time_point time_added{};
    std::chrono::nanoseconds timer_interval{};
    std::unique_ptr<EqueueTimer, EqueueTimerDeleter> timer;
    bool is_triggered{};

    EqueueEvent() = default;
    EqueueEvent(EqueueEvent&&) noexcept = default;
    EqueueEvent& operator=(EqueueEvent&&) noexcept = default;
    EqueueEvent(const EqueueEvent&) = delete;
    EqueueEvent& operator=(const EqueueEvent&) = delete;

    bool IsTriggered() const { return is_triggered; }
    void Clear() {
        is_triggered = false;
        event.fflags = 0;
        event.data = 0;
    }
    void Trigger(void* value) {
        is_triggered = true;
        event.data = reinterpret_cast<u64>(value);
    }
    void TriggerUser(void* value) {
        is_triggered = true;
        event.udata = reinterpret_cast<u64>(value);
    }
    void TriggerTimer() {
        is_triggered = true;
        ++event.data;
    }
    void TriggerDisplay(void* value);

    bool Matches(u64 ident, s16 filter) const {
        return event.ident == ident && event.filter == filter;
    }
};

class EqueueInternal {
public:
    // What a wait returns when the queue was deleted under it.
    static constexpr int Closed = -1;

    struct SmallTimer {
        OrbisKernelEvent event;
        std::chrono::steady_clock::time_point added;
        std::chrono::nanoseconds interval;
    };

    using Callback = void (*)(OrbisKernelEqueue handle, const OrbisKernelEvent& event);

    EqueueInternal(OrbisKernelEqueue handle, std::string_view name);
    ~EqueueInternal();
    EqueueInternal(const EqueueInternal&) = delete;
    EqueueInternal& operator=(const EqueueInternal&) = delete;

    OrbisKernelEqueue Handle() const { return m_handle; }
    const std::string& GetName() const { return m_name; }

    // Adds the entry (its timer is moved out), or updates the interval and udata of the entry
    // with the same ident and filter. Timer entries start their timer. False when the entry went
    // away before its timer could start, or the queue was deleted.
    bool AddEvent(EqueueEvent& event);
    bool ScheduleEvent(u64 ident, s16 filter, Callback callback);
    bool RemoveEvent(u64 ident, s16 filter);
    // Marks every matching entry triggered and wakes the waiters; whether any matched.
    bool TriggerEvent(u64 ident, s16 filter, void* trigger_value);
    bool EventExists(u64 ident, s16 filter);

    // Waits for triggered entries and writes up to num of them; null time-out: no limit. The
    // number written (0 after a time-out), or Closed.
    int WaitForEvents(OrbisKernelEvent* ev, int num, const OrbisKernelUseconds* timo);
    // Collects triggered entries; the caller holds m_mutex.
    int GetTriggeredEvents(OrbisKernelEvent* ev, int num);

    // An HR timer shorter than the threshold (its data addresses a bintime), served by polling.
    bool AddSmallTimer(EqueueEvent& event);
    bool HasSmallTimer();
    bool RemoveSmallTimer(u64 ident);
    // Polls the small timers until one is due (micros 0: no limit); the number written, 0 when
    // the time passed or no small timer is left, or Closed.
    int WaitForSmallTimer(OrbisKernelEvent* ev, int num, u32 micros);

    // Deletes every entry and small timer (cancelling pending timers) and releases every waiter
    // with Closed. Later adds fail.
    void Close();

    static void TimerCallback(OrbisKernelEqueue handle, const OrbisKernelEvent& event);
    static void HrTimerCallback(OrbisKernelEqueue handle, const OrbisKernelEvent& event);

private:
    using Clock = std::chrono::steady_clock;
    int PollSmallTimers(OrbisKernelEvent* ev, int num, Clock::time_point deadline,
                        bool has_deadline);

    OrbisKernelEqueue m_handle;
    std::string m_name;
    std::mutex m_mutex;
    std::vector<EqueueEvent> m_events;
    std::condition_variable m_cond;
    std::unordered_map<u64, SmallTimer> m_small_timers;
    bool m_closed = false;
};

// A queue found by handle; holding it keeps the queue alive after its deletion.
using EqueueRef = std::shared_ptr<EqueueInternal>;

// The queue the low 32 bits of the handle name, or null.
EqueueRef GetEqueue(OrbisKernelEqueue handle);
// The next queue handle (first 0x40000; never reused).
OrbisKernelEqueue NextEqueueHandle();
// Creates a queue under the handle and stores it in the table.
EqueueRef CreateEqueue(OrbisKernelEqueue handle, std::string_view name);
// Takes the queue out of the table, runs the deletion hooks, closes it; false for an unknown
// handle.
bool DeleteEqueue(OrbisKernelEqueue handle);
// Registers a function run (with no lock held) for every queue being deleted; a function is
// registered once however often this is called.
void AddEqueueDeletionHook(void (*hook)(EqueueInternal* queue));

// The guest functions.
s32 PS4_SYSV_ABI posix_kqueue();
s32 PS4_SYSV_ABI posix_kevent(s32 handle, const OrbisKernelEvent* changelist, u64 nchanges,
                              OrbisKernelEvent* eventlist, u64 nevents,
                              const OrbisKernelTimespec* timeout);
s32 PS4_SYSV_ABI sceKernelCreateEqueue(OrbisKernelEqueue* eq, const char* name);
s32 PS4_SYSV_ABI sceKernelDeleteEqueue(OrbisKernelEqueue eq);
s32 PS4_SYSV_ABI sceKernelWaitEqueue(OrbisKernelEqueue eq, OrbisKernelEvent* ev, int num,
                                     int* out, const OrbisKernelUseconds* timo);
s32 PS4_SYSV_ABI sceKernelAddHRTimerEvent(OrbisKernelEqueue eq, int id,
                                          const OrbisKernelTimespec* ts, void* udata);
s32 PS4_SYSV_ABI sceKernelDeleteHRTimerEvent(OrbisKernelEqueue eq, int id);
s32 PS4_SYSV_ABI sceKernelAddTimerEvent(OrbisKernelEqueue eq, int id, OrbisKernelUseconds usec,
                                        void* udata);
s32 PS4_SYSV_ABI sceKernelDeleteTimerEvent(OrbisKernelEqueue eq, int id);
s32 PS4_SYSV_ABI sceKernelAddUserEvent(OrbisKernelEqueue eq, int id);
s32 PS4_SYSV_ABI sceKernelAddUserEventEdge(OrbisKernelEqueue eq, int id);
s32 PS4_SYSV_ABI sceKernelTriggerUserEvent(OrbisKernelEqueue eq, int id, void* udata);
s32 PS4_SYSV_ABI sceKernelDeleteUserEvent(OrbisKernelEqueue eq, int id);
void* PS4_SYSV_ABI sceKernelGetEventUserData(const OrbisKernelEvent* ev);
u64 PS4_SYSV_ABI sceKernelGetEventId(const OrbisKernelEvent* ev);
int PS4_SYSV_ABI sceKernelGetEventFilter(const OrbisKernelEvent* ev);
u64 PS4_SYSV_ABI sceKernelGetEventData(const OrbisKernelEvent* ev);
bool SupportedEqueueFilter(s16 filter);

} // namespace Libraries::Kernel

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Kernel {
// Adds the event-queue functions to the GPU half's symbol table.
void RegisterEventQueue(Core::Loader::SymbolsResolver* sym);
} // namespace Libraries::Kernel
