/*
 * Implements the kernel event queues: a global table maps handles to shared queue objects, each
 * holding registered entries that triggers mark and waits collect. A queue's m_mutex guards its
 * entries, its small timers and its closed flag, and m_cond wakes waiters after a change. Timer
 * entries own an asio timer whose callback carries the handle instead of a pointer and looks the
 * queue up again when it fires. Small timers bypass asio: they sit in their own map and the
 * waiting thread polls them. Deletion takes the queue out of the table first, then runs the hooks,
 * then closes it, so sleeping waiters return Closed.
 */
#include "core/libraries/kernel/equeue.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "common/assert.h"
#include "common/log.h"
#include "shim/kernel_io.h"
#include "shim/kernel_service.h"

namespace Libraries::Kernel {

// Wraps the asio timer in a type that is defined only in this source file. Entries own it through
// EqueueTimerDeleter.
struct EqueueTimer {
    explicit EqueueTimer(boost::asio::io_context& context) : timer{context} {}
    boost::asio::steady_timer timer;
};

// Must stay below the definition of EqueueTimer, since deleting an incomplete type would skip its
// destructor and with it the cancelling of the wait.
void EqueueTimerDeleter::operator()(EqueueTimer* timer) const {
    delete timer;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr s64 MaxNs = std::numeric_limits<s64>::max();
constexpr s64 MinNs = std::numeric_limits<s64>::min();

// On overflow the signs of the operands choose the limit: -10^10 times 10^9 is below the s64 range
// and gives MinNs. A zero operand cannot overflow, so it needs no case.
s64 SaturatingMul(s64 value, s64 factor) {
    s64 result;
    if (__builtin_mul_overflow(value, factor, &result)) {
        return (value < 0) != (factor < 0) ? MinNs : MaxNs;
    }
    return result;
}

// An addition overflows only when both operands have the same sign, so the sign of b alone tells
// which limit was passed.
s64 SaturatingAdd(s64 a, s64 b) {
    s64 result;
    if (__builtin_add_overflow(a, b, &result)) {
        return b < 0 ? MinNs : MaxNs;
    }
    return result;
}

// `base` moved by `interval`, held inside the clock's range.
Clock::time_point SaturatingAfter(Clock::time_point base, std::chrono::nanoseconds interval) {
    // The sum is made on plain nanosecond counts because adding a huge interval directly to the
    // time point could overflow a signed value.
    const s64 since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(base.time_since_epoch()).count();
    return Clock::time_point{std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds{SaturatingAdd(since_epoch, interval.count())})};
}

// The queue table. A lookup hands out a shared reference, so a queue deleted meanwhile stays
// alive for whoever still holds it.
struct QueueTable {
    std::mutex mutex;
    std::unordered_map<s32, EqueueRef> queues;
    // Called by DeleteEqueue with the queue being deleted. The mutex above guards this list as
    // well as the map.
    std::vector<void (*)(EqueueInternal*)> deletion_hooks;
    QueueTable() { queues.max_load_factor(1.0f); }
};

// The table is built on first use, so it is ready even for a caller that runs during static
// initialization.
QueueTable& Table() {
    static QueueTable table;
    return table;
}

// An atomic counter, so handles are unique without taking the table lock. The first one handed out
// is 0x40000.
std::atomic<OrbisKernelEqueue> next_handle{0x40000};

} // namespace

// The views refer to string literals and stay valid for the whole run. An unknown filter is not an
// error here.
std::string_view FilterName(s16 filter) {
    switch (filter) {
    case OrbisKernelEvent::None:
        return "None";
    case OrbisKernelEvent::Read:
        return "Read";
    case OrbisKernelEvent::Write:
        return "Write";
    case OrbisKernelEvent::Aio:
        return "Aio";
    case OrbisKernelEvent::Vnode:
        return "Vnode";
    case OrbisKernelEvent::Proc:
        return "Proc";
    case OrbisKernelEvent::Signal:
        return "Signal";
    case OrbisKernelEvent::Timer:
        return "Timer";
    case OrbisKernelEvent::Fs:
        return "Fs";
    case OrbisKernelEvent::Lio:
        return "Lio";
    case OrbisKernelEvent::User:
        return "User";
    case OrbisKernelEvent::Polling:
        return "Polling";
    case OrbisKernelEvent::VideoOut:
        return "VideoOut";
    case OrbisKernelEvent::GraphicsCore:
        return "GraphicsCore";
    case OrbisKernelEvent::HrTimer:
        return "HrTimer";
    default:
        return "";
    }
}

s64 BintimeToNs(const OrbisKernelBintime& time) {
    // frac counts 2^-64 parts of a second. Only its upper 32 bits are used, so the product with
    // 10^9 fits in a u64. A frac of 0x8000000000000000 gives 2^31 * 10^9 / 2^32 = 500,000,000 ns;
    // the result is rounded down.
    const u64 fraction_ns = ((time.frac >> 32) * 1'000'000'000ull) >> 32;
    return SaturatingAdd(SaturatingMul(time.sec, 1'000'000'000), static_cast<s64>(fraction_ns));
}

// The value is a packed number, not an address to read. The entry is marked triggered first, so a
// hint that is zero or names another ident still wakes waiters but leaves the data as it was.
void EqueueEvent::TriggerDisplay(void* value) {
    is_triggered = true;
    const u64 hint = reinterpret_cast<u64>(value);
    if (hint == 0 || (hint & 0xFF) != event.ident || event.ident == 0xFE) {
        return;
    }
    // The count has four bits, 12 to 15, so it stops at 15; a 16 would spill into the hint bits
    // above.
    const u64 count = std::min<u64>(OrbisVideoOutEventData::Count(event.data) + 1, 15);
    // Bits 0-11 take the time stamp counter, 12-15 the count and 16 upward the hint. With a new
    // count of 3 and a hint of 0x50006 for ident 6, the data is 0x53000 plus the counter bits.
    event.data = (sceKernelReadTsc() & 0xFFF) | (count << 12) | (hint & ~u64{0xFFFF});
}

EqueueInternal::EqueueInternal(OrbisKernelEqueue handle, std::string_view name)
    : m_handle{handle}, m_name{name} {}

EqueueInternal::~EqueueInternal() = default;

// Registers an entry, or updates the one with the same ident and filter. An update changes only
// the interval and udata: the trigger state and a running timer stay, and a periodic timer uses
// the new interval when it is next re-armed. Returns false on a closed queue. The passed event is
// moved from when it is added.
bool EqueueInternal::AddEvent(EqueueEvent& event) {
    const u64 ident = event.event.ident;
    const s16 filter = event.event.filter;
    {
        std::scoped_lock lock{m_mutex};
        if (m_closed) {
            return false;
        }
        event.time_added = Clock::now();
        if (filter == OrbisKernelEvent::HrTimer) {
            // For this filter, data holds the address of a bintime, which must be readable during
            // the call. The stored entry has its data reset to 0 below, so the address is not
            // kept.
            const auto* time = reinterpret_cast<const OrbisKernelBintime*>(event.event.data);
            event.timer_interval = std::chrono::nanoseconds{BintimeToNs(*time)};
        } else if (filter == OrbisKernelEvent::Timer) {
            // A period that truncated to 0 ms would re-arm without end: it runs at 1 ms.
            const s64 ms = static_cast<s64>(std::min<u64>(event.event.data, MaxNs));
            // 16 ms becomes 16,000,000 ns. The clamp before the cast keeps a huge unsigned period
            // from turning negative, and the multiplication then saturates.
            event.timer_interval = std::chrono::nanoseconds{SaturatingMul(std::max<s64>(ms, 1),
                                                                          1'000'000)};
        }
        const auto it = std::find_if(m_events.begin(), m_events.end(),
                                     [&](const EqueueEvent& e) { return e.Matches(ident, filter); });
        if (it != m_events.end()) {
            it->timer_interval = event.timer_interval;
            it->event.udata = event.event.udata;
            return true;
        }
        event.event.flags &= ~OrbisKernelEvent::Add;
        // Entries other than User ones are reset when delivered. A User entry stays triggered
        // after a wait unless its adder asked for Clear.
        if (filter != OrbisKernelEvent::User) {
            event.event.flags |= OrbisKernelEvent::Clear;
        }
        event.event.data = 0;
        m_events.push_back(std::move(event));
    }
    // Scheduling happens after the block above has released m_mutex, because ScheduleEvent locks
    // it again and looks the entry up anew.
    if (filter == OrbisKernelEvent::HrTimer) {
        return ScheduleEvent(ident, filter, &HrTimerCallback);
    }
    if (filter == OrbisKernelEvent::Timer) {
        return ScheduleEvent(ident, filter, &TimerCallback);
    }
    return true;
}

// Arms the timer of an entry, creating it on the first call. Returns false when the entry is gone,
// which can happen if it was removed between the caller's unlock and this lock.
bool EqueueInternal::ScheduleEvent(u64 ident, s16 filter, Callback callback) {
    std::scoped_lock lock{m_mutex};
    const auto it = std::find_if(m_events.begin(), m_events.end(),
                                 [&](const EqueueEvent& e) { return e.Matches(ident, filter); });
    if (it == m_events.end()) {
        return false;
    }
    ASSERT_MSG(filter == OrbisKernelEvent::Timer || filter == OrbisKernelEvent::HrTimer,
               "Scheduling an event of filter {} that has no timer", filter);
    if (!it->timer) {
        it->timer.reset(new EqueueTimer{io_context});
        it->timer->timer.expires_at(SaturatingAfter(Clock::now(), it->timer_interval));
    } else {
        // A fixed cadence: one interval after the previous expiry, whenever this runs.
        const auto previous = it->timer->timer.expiry();
        // With a 10 ms interval and an expiry at 10, a callback that runs at 13 still sets the
        // next expiry to 20, not 23. An expiry already in the past completes at once, so late
        // periods are caught up.
        it->timer->timer.expires_at(SaturatingAfter(previous, it->timer_interval));
    }
    const OrbisKernelEqueue handle = m_handle;
    const OrbisKernelEvent copy = it->event;
    // The handler captures the handle and a copy of the event, not this or the entry, since both
    // may be destroyed before it runs.
    it->timer->timer.async_wait([handle, copy, callback](const boost::system::error_code& error) {
        if (!error) {
            callback(handle, copy);
        } else if (error == boost::asio::error::operation_aborted) {
            // Destroying or re-setting a timer aborts its pending wait, so this is the normal
            // result of a removal and not an error.
            LOG_DEBUG(Kernel_Event, "Timer cancelled");
        } else {
            LOG_ERROR(Kernel_Event, "Timer callback error: {}", error.message());
        }
    });
    KernelSignalRequest();
    return true;
}

// Returns false when nothing matches. One erase is enough because AddEvent does not store a second
// entry for the same ident and filter. A timer callback already on its way finds no entry and does
// nothing.
bool EqueueInternal::RemoveEvent(u64 ident, s16 filter) {
    // The entry (and with it its timer) is destroyed after the lock is released.
    EqueueEvent removed;
    std::scoped_lock lock{m_mutex};
    const auto it = std::find_if(m_events.begin(), m_events.end(),
                                 [&](const EqueueEvent& e) { return e.Matches(ident, filter); });
    if (it == m_events.end()) {
        return false;
    }
    removed = std::move(*it);
    m_events.erase(it);
    return true;
}

// Marks matching entries in the way their filter needs and reports whether there was one. After
// Close the entry list is empty, so the result is false.
bool EqueueInternal::TriggerEvent(u64 ident, s16 filter, void* trigger_value) {
    bool matched = false;
    {
        std::scoped_lock lock{m_mutex};
        for (EqueueEvent& entry : m_events) {
            if (!entry.Matches(ident, filter)) {
                continue;
            }
            matched = true;
            switch (filter) {
            case OrbisKernelEvent::User:
                entry.TriggerUser(trigger_value);
                break;
            case OrbisKernelEvent::Timer:
            case OrbisKernelEvent::HrTimer:
                entry.TriggerTimer();
                break;
            case OrbisKernelEvent::VideoOut:
                entry.TriggerDisplay(trigger_value);
                break;
            default:
                entry.Trigger(trigger_value);
                break;
            }
        }
    }
    // Every waiter re-collects: a level-triggered entry is for all of them.
    m_cond.notify_all();
    return matched;
}

// The answer describes the moment of the call; another thread may add or remove the entry once the
// lock is released.
bool EqueueInternal::EventExists(u64 ident, s16 filter) {
    std::scoped_lock lock{m_mutex};
    return std::any_of(m_events.begin(), m_events.end(),
                       [&](const EqueueEvent& e) { return e.Matches(ident, filter); });
}

// The caller must hold m_mutex. Copies triggered entries in the order they were added, up to num;
// the rest stay triggered for the next call. With num 1 and two triggered entries, the second is
// left for later.
int EqueueInternal::GetTriggeredEvents(OrbisKernelEvent* ev, int num) {
    int count = 0;
    for (auto it = m_events.begin(); it != m_events.end() && count < num;) {
        if (!it->IsTriggered()) {
            ++it;
            continue;
        }
        // The copy is taken before Clear, so the caller receives the state as it was when
        // triggered.
        ev[count++] = it->event;
        if ((it->event.flags & OrbisKernelEvent::Clear) != 0) {
            it->Clear();
        }
        if ((it->event.flags & OrbisKernelEvent::OneShot) != 0) {
            // Erasing a one-shot entry also destroys its timer. The iterator returned is already
            // the next entry, so it is not advanced again.
            it = m_events.erase(it);
        } else {
            ++it;
        }
    }
    return count;
}

// Returns the number of events, 0 when the time runs out, or Closed. A null timo waits without
// limit, and a timo of 0 checks the entries once without sleeping.
int EqueueInternal::WaitForEvents(OrbisKernelEvent* ev, int num, const OrbisKernelUseconds* timo) {
    if (timo != nullptr && *timo == 0) {
        std::scoped_lock lock{m_mutex};
        return m_closed ? Closed : GetTriggeredEvents(ev, num);
    }
    const bool has_deadline = timo != nullptr;
    // The deadline is fixed once, so wakeups and switches between the two wait paths do not extend
    // the total time.
    const Clock::time_point deadline =
        has_deadline ? Clock::now() + std::chrono::microseconds{*timo} : Clock::time_point{};
    while (true) {
        if (HasSmallTimer()) {
            // While small timers exist, a wait considers only them.
            const int count = PollSmallTimers(ev, num, deadline, has_deadline);
            // A count of 0 can mean either that the deadline passed or that no small timers are
            // left, so the clock decides between returning and waiting on.
            if (count != 0 || (has_deadline && Clock::now() >= deadline)) {
                return count;
            }
            // The small timers were removed under the wait: wait for the entries instead.
            continue;
        }
        std::unique_lock lock{m_mutex};
        // The checks and the sleep share one lock, so a trigger cannot slip in between them
        // unnoticed. Looping also handles wakeups that bring nothing for this thread.
        while (true) {
            if (m_closed) {
                return Closed;
            }
            const int count = GetTriggeredEvents(ev, num);
            if (count > 0) {
                return count;
            }
            if (!m_small_timers.empty()) {
                break; // added while this thread slept: take the small-timer path
            }
            if (!has_deadline) {
                m_cond.wait(lock);
            } else if (m_cond.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (m_closed) {
                    return Closed;
                }
                // A trigger may have arrived just as the time ran out, so the entries are
                // collected once more; this may still return 0.
                return GetTriggeredEvents(ev, num);
            }
        }
    }
}

// Reads the bintime during the call and keeps only the interval. Adding an ident that is already
// present replaces its timer and restarts it from now.
bool EqueueInternal::AddSmallTimer(EqueueEvent& event) {
    const auto* time = reinterpret_cast<const OrbisKernelBintime*>(event.event.data);
    SmallTimer timer{event.event, Clock::now(), std::chrono::nanoseconds{BintimeToNs(*time)}};
    // The bintime was the adder's temporary record: the event counts its one expiry instead.
    timer.event.data = 1;
    {
        std::scoped_lock lock{m_mutex};
        m_small_timers.insert_or_assign(event.event.ident, timer);
    }
    // Wakes waiters sleeping on the entries, so that they notice the small timer and switch to
    // polling.
    m_cond.notify_all();
    return true;
}

bool EqueueInternal::HasSmallTimer() {
    std::scoped_lock lock{m_mutex};
    return !m_small_timers.empty();
}

bool EqueueInternal::RemoveSmallTimer(u64 ident) {
    std::scoped_lock lock{m_mutex};
    return m_small_timers.erase(ident) != 0;
}

// Here a micros of 0 means no deadline, unlike WaitForEvents, where a time of 0 means a single
// check. Returns 0 at once when there are no small timers.
int EqueueInternal::WaitForSmallTimer(OrbisKernelEvent* ev, int num, u32 micros) {
    const bool has_deadline = micros != 0;
    const Clock::time_point deadline =
        has_deadline ? Clock::now() + std::chrono::microseconds{micros} : Clock::time_point{};
    return PollSmallTimers(ev, num, deadline, has_deadline);
}

int EqueueInternal::PollSmallTimers(OrbisKernelEvent* ev, int num, Clock::time_point deadline,
                                    bool has_deadline) {
    // With num 0 the collecting loop could never deliver anything, and a wait without a deadline
    // would spin on.
    ASSERT_MSG(num >= 1, "Waiting for small timers into {} events", num);
    while (true) {
        // One reading serves the whole round. Timers are checked before the deadline, so one that
        // comes due in the last round is still delivered.
        const Clock::time_point now = Clock::now();
        int count = 0;
        {
            std::scoped_lock lock{m_mutex};
            if (m_closed) {
                return Closed;
            }
            if (m_small_timers.empty()) {
                return 0;
            }
            for (auto it = m_small_timers.begin(); it != m_small_timers.end() && count < num;) {
                if (now - it->second.added >= it->second.interval) {
                    // A small timer fires once and is erased on delivery. Expired ones beyond num
                    // stay in the map for the next call.
                    ev[count++] = it->second.event;
                    it = m_small_timers.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (count > 0) {
            return count;
        }
        if (has_deadline && now >= deadline) {
            return 0;
        }
        // The lock is already released here, so other threads can add, remove or close between
        // rounds.
        std::this_thread::yield();
    }
}

// Marks the queue closed and drops its timers. The entries are swapped out under the lock but
// destroyed outside it; the flag is set before the notify, so woken waiters see it and return
// Closed.
void EqueueInternal::Close() {
    std::vector<EqueueEvent> events;
    {
        std::scoped_lock lock{m_mutex};
        m_closed = true;
        events.swap(m_events);
        m_small_timers.clear();
    }
    events.clear(); // destroys the timers, which cancels their pending waits
    m_cond.notify_all();
}

void EqueueInternal::TimerCallback(OrbisKernelEqueue handle, const OrbisKernelEvent& event) {
    // The reference keeps the queue alive until this callback ends, even if it is deleted
    // meanwhile. A handle no longer in the table gives null.
    const EqueueRef queue = GetEqueue(handle);
    if (!queue) {
        return;
    }
    {
        std::scoped_lock lock{queue->m_mutex};
        bool found = false;
        for (EqueueEvent& entry : queue->m_events) {
            if (entry.Matches(event.ident, OrbisKernelEvent::Timer)) {
                entry.TriggerTimer();
                found = true;
            }
        }
        if (!found) {
            return; // removed meanwhile
        }
    }
    queue->m_cond.notify_all();
    // Re-arming needs the lock released above, since ScheduleEvent takes it. If the entry was
    // removed in between, ScheduleEvent finds nothing and the cadence ends.
    if ((event.flags & OrbisKernelEvent::OneShot) == 0) {
        queue->ScheduleEvent(event.ident, OrbisKernelEvent::Timer, &TimerCallback);
    }
}

// Unlike TimerCallback this does not arm the timer again, so one scheduling gives one expiry.
void EqueueInternal::HrTimerCallback(OrbisKernelEqueue handle, const OrbisKernelEvent& event) {
    const EqueueRef queue = GetEqueue(handle);
    if (!queue) {
        return;
    }
    {
        std::scoped_lock lock{queue->m_mutex};
        for (EqueueEvent& entry : queue->m_events) {
            if (entry.Matches(event.ident, OrbisKernelEvent::HrTimer)) {
                entry.TriggerTimer();
            }
        }
    }
    queue->m_cond.notify_all();
}

// Returns a shared reference, or null for an unknown handle. The table lock covers only the
// lookup, not the later use of the queue.
EqueueRef GetEqueue(OrbisKernelEqueue handle) {
    QueueTable& table = Table();
    std::scoped_lock lock{table.mutex};
    const auto it = table.queues.find(static_cast<s32>(handle));
    return it != table.queues.end() ? it->second : nullptr;
}

// Only reserves a number; the handle finds no queue until CreateEqueue has stored one under it.
OrbisKernelEqueue NextEqueueHandle() {
    return next_handle.fetch_add(1);
}

EqueueRef CreateEqueue(OrbisKernelEqueue handle, std::string_view name) {
    auto queue = std::make_shared<EqueueInternal>(handle, name);
    QueueTable& table = Table();
    std::scoped_lock lock{table.mutex};
    // A handle already in use gets the new queue. The old one is not closed here and lives on
    // while references to it remain.
    table.queues.insert_or_assign(static_cast<s32>(handle), queue);
    return queue;
}

bool DeleteEqueue(OrbisKernelEqueue handle) {
    QueueTable& table = Table();
    EqueueRef queue;
    std::vector<void (*)(EqueueInternal*)> hooks;
    {
        std::scoped_lock lock{table.mutex};
        const auto it = table.queues.find(static_cast<s32>(handle));
        if (it == table.queues.end()) {
            return false;
        }
        // Once the entry is erased, lookups of the handle fail, and of two threads deleting the
        // same queue only one gets past the check above.
        queue = std::move(it->second);
        table.queues.erase(it);
        // The hooks are copied so that they run without the table lock; a hook may then call
        // GetEqueue or other table functions without deadlock.
        hooks = table.deletion_hooks;
    }
    // Hooks run before Close, so they still see the queue's entries. The local reference keeps the
    // pointer valid during the calls.
    for (auto* hook : hooks) {
        hook(queue.get());
    }
    queue->Close();
    return true;
}

void AddEqueueDeletionHook(void (*hook)(EqueueInternal* queue)) {
    QueueTable& table = Table();
    std::scoped_lock lock{table.mutex};
    // A hook registered twice is stored once, so it runs once per deletion.
    if (std::find(table.deletion_hooks.begin(), table.deletion_hooks.end(), hook) ==
        table.deletion_hooks.end()) {
        table.deletion_hooks.push_back(hook);
    }
}

} // namespace Libraries::Kernel
