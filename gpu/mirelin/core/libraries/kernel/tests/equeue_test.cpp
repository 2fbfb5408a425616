// Kernel event queues and their guest functions, with timers on the real kernel service thread.
// Waits that must end are given a minute: a fault shows as a time-out, never as a hang, and no
// check depends on how fast this host is.

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/libraries/kernel/equeue.h"
#include "shim/hle_symbols.h"
#include "shim/kernel_io.h"
#include "shim/kernel_service.h"

namespace {

using namespace Libraries::Kernel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each error is 0x80020000 plus an errno number: 0x80020016 is 22 and 0x8002000E is 14. The
// posix_kevent checks below see the bare number in errno instead. The cast keeps comparisons with
// the signed s32 results signed.
constexpr s32 ErrorNoEntry = static_cast<s32>(0x80020002);
constexpr s32 ErrorBadQueue = static_cast<s32>(0x80020009);
constexpr s32 ErrorFault = static_cast<s32>(0x8002000E);
constexpr s32 ErrorInvalid = static_cast<s32>(0x80020016);
constexpr s32 ErrorTimedOut = static_cast<s32>(0x8002003C);
constexpr s32 ErrorNameTooLong = static_cast<s32>(0x8002003F);
// Time-outs are in microseconds, so this is 60 s. They are passed by address, and a null pointer
// is a different request: a wait without limit.
constexpr OrbisKernelUseconds Minute = 60'000'000;
constexpr OrbisKernelUseconds NoWait = 0;

// Gives each test a fresh queue in `eq`, while the service thread and the unreadable page are
// shared by a whole suite. Timers need that thread running, so it starts before the first queue
// exists and stops after the last one is deleted.
class EqueueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        StartKernelService();
        // A page that is never readable, for the pointer checks.
        unmapped = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure as MAP_FAILED, which is not null, so a null check would let a
        // failed mapping through and spoil the pointer tests.
        ASSERT_NE(unmapped, MAP_FAILED);
    }
    static void TearDownTestSuite() {
        munmap(unmapped, 4096);
        StopKernelService();
    }
    void SetUp() override { ASSERT_EQ(sceKernelCreateEqueue(&eq, "test"), 0); }
    void TearDown() override { sceKernelDeleteEqueue(eq); }

    // Returns a counted reference. Tests use it as a temporary, so it is dropped at the end of the
    // statement; one kept in a variable would hold the queue alive and break the expiry check in
    // the deletion test.
    EqueueRef Queue() const { return GetEqueue(eq); }
    // Waits with a time-out in microseconds; the events delivered.
    std::vector<OrbisKernelEvent> Wait(OrbisKernelUseconds timeout, int num = 8) {
        // One poll or wait on `eq` with room for `num` records. `timeout` is a by-value parameter,
        // so its address stays valid for the call.
        std::vector<OrbisKernelEvent> events(num);
        int out = -1;
        const s32 result = sceKernelWaitEqueue(eq, events.data(), num, &out, &timeout);
        // Ties the result to the count: no events must mean a time-out, anything else must mean
        // success. `out` starts at -1, so a call that fails without writing it is caught too,
        // because -1 demands a result of 0. This is an EXPECT because ASSERT cannot be used in a
        // function that returns a value.
        EXPECT_EQ(result, out == 0 ? ErrorTimedOut : 0);
        // Without the clamp, an untouched -1 would turn into a huge unsigned size and resize would
        // throw.
        events.resize(std::max(out, 0));
        return events;
    }

    OrbisKernelEqueue eq{};
    static inline void* unmapped = nullptr;
};

TEST_F(EqueueTest, HandlesAreConsecutiveAndNamedByTheirLow32Bits) {
    const s32 a = posix_kqueue();
    const s32 b = posix_kqueue();
    // Holds only while nothing else creates a queue between the two calls, so keep them adjacent.
    EXPECT_EQ(b, a + 1);
    EXPECT_GE(a, 0x40000);
    EXPECT_EQ(GetEqueue(a)->GetName(), "kqueue" + std::to_string(a));
    EXPECT_EQ(GetEqueue(b)->GetName(), "kqueue" + std::to_string(b));
    // Puts 7 in the upper half of the handle: 0x40000 becomes 0x700040000, whose low 32 bits are
    // still 0x40000. The lookup must ignore the upper half and find the same queue object.
    EXPECT_EQ(GetEqueue(s64{a} | (s64{7} << 32)), GetEqueue(a));
    EXPECT_EQ(sceKernelDeleteEqueue(a), 0);
    EXPECT_EQ(sceKernelDeleteEqueue(a), ErrorBadQueue);
    EXPECT_EQ(GetEqueue(a), nullptr);
    EXPECT_EQ(sceKernelDeleteEqueue(b), 0);
}

TEST_F(EqueueTest, CreateChecksItsArguments) {
    OrbisKernelEqueue q = 0;
    // The limit is 32 characters without the terminator: this name is accepted and must come back
    // whole, while the 33-character one below is refused.
    const std::string name32(32, 'n');
    ASSERT_EQ(sceKernelCreateEqueue(&q, name32.c_str()), 0);
    EXPECT_EQ(GetEqueue(q)->GetName(), name32);
    EXPECT_EQ(sceKernelDeleteEqueue(q), 0);

    const std::string name33(33, 'n');
    const OrbisKernelEqueue next = NextEqueueHandle();
    // `q` still holds the handle of the queue just deleted. Clearing it lets the check below tell
    // an untouched output from a written one.
    q = 0;
    EXPECT_EQ(sceKernelCreateEqueue(&q, name33.c_str()), ErrorNameTooLong);
    EXPECT_EQ(q, 0) << "nothing written";
    EXPECT_EQ(GetEqueue(next + 1), nullptr) << "nothing created";
    // A null argument and an unreadable one give different errors here: null is invalid, a
    // non-null pointer to the protected page is a fault.
    EXPECT_EQ(sceKernelCreateEqueue(nullptr, "x"), ErrorInvalid);
    EXPECT_EQ(sceKernelCreateEqueue(&q, nullptr), ErrorInvalid);
    EXPECT_EQ(sceKernelCreateEqueue(static_cast<OrbisKernelEqueue*>(unmapped), "x"), ErrorFault);
    EXPECT_EQ(sceKernelCreateEqueue(&q, static_cast<const char*>(unmapped)), ErrorFault);
}

TEST_F(EqueueTest, UserEventsLevelAndEdge) {
    ASSERT_EQ(sceKernelAddUserEvent(eq, 1), 0);     // level: delivered by every wait
    ASSERT_EQ(sceKernelAddUserEventEdge(eq, 2), 0); // edge: once per trigger
    // Triggering does not create an entry: id 3 was not added, so the call fails, and the poll
    // that follows still finds nothing.
    EXPECT_EQ(sceKernelTriggerUserEvent(eq, 3, nullptr), ErrorNoEntry);
    EXPECT_TRUE(Wait(NoWait).empty()) << "a zero time-out polls";

    int a = 0, b = 0;
    // Id 2 is triggered with `a` and then `b` before any wait. The two triggers merge into one
    // delivered event that carries `b`, so the poll returns two events, not three.
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 1, &a), 0);
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 2, &a), 0);
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 2, &b), 0) << "a second trigger replaces udata";
    auto events = Wait(NoWait);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].ident, 1u);
    EXPECT_EQ(events[0].flags, 0);
    EXPECT_EQ(sceKernelGetEventUserData(&events[0]), &a);
    EXPECT_EQ(events[1].ident, 2u);
    EXPECT_EQ(events[1].flags, OrbisKernelEvent::Clear);
    EXPECT_EQ(sceKernelGetEventUserData(&events[1]), &b);
    EXPECT_EQ(sceKernelGetEventFilter(&events[1]), OrbisKernelEvent::User);

    events = Wait(NoWait);
    ASSERT_EQ(events.size(), 1u) << "only the level event stays triggered";
    EXPECT_EQ(events[0].ident, 1u);
    // The level event is delivered a third time, now with room for a single record. Delivery does
    // not use it up; only the deletion below stops it.
    EXPECT_EQ(Wait(NoWait, 1).size(), 1u);

    EXPECT_EQ(sceKernelDeleteUserEvent(eq, 1), 0);
    EXPECT_EQ(sceKernelDeleteUserEvent(eq, 1), ErrorNoEntry);
    EXPECT_TRUE(Wait(NoWait).empty());
    // Ids are sign-extended.
    ASSERT_EQ(sceKernelAddUserEvent(eq, -1), 0);
    // The int -1 widens to 64 set bits. Zero extension would store 0xFFFFFFFF instead, and this
    // lookup would miss the entry.
    EXPECT_TRUE(Queue()->EventExists(~u64{0}, OrbisKernelEvent::User));
}

TEST_F(EqueueTest, VideoOutTriggersCountFlipsAndKeepTheirArgument) {
    // Adds the entry straight to the queue object, bypassing the guest functions. The ASSERT
    // returns from the lambda only, so after a failed add the calling test carries on.
    const auto add = [&](u64 ident) {
        EqueueEvent event{};
        event.event = {ident, OrbisKernelEvent::VideoOut, OrbisKernelEvent::Add, 0, 0, 0};
        ASSERT_TRUE(Queue()->AddEvent(event));
    };
    // `hint` is the value handed to each trigger. `data_changes` says whether the delivered data
    // should take the flip argument from it, and `count` is the number of flips the data should
    // report.
    struct Case {
        int triggers;
        u64 ident;
        u64 hint;
        bool data_changes;
        u64 count;
    };
    // The count saturates at 15: 10 triggers give 10, while 16 and 20 both give 15. In the last
    // three rows the event still fires but its data stays 0; for 0xFE that is so although the low
    // byte of 0x12FE equals the ident.
    const Case cases[] = {
        {10, 6, OrbisVideoOutEventHint::Make(6, 0, 0x1234), true, 10},
        {16, 6, OrbisVideoOutEventHint::Make(6, 0, 0x1234), true, 15},
        {20, 7, OrbisVideoOutEventHint::Make(7, 0, 99), true, 15},
        {1, 6, 0, false, 0},                                     // no hint
        {1, 6, OrbisVideoOutEventHint::Make(7, 0, 5), false, 0}, // another event's hint
        {1, 0xFE, 0x12FE, false, 0},                             // the ident that never counts
    };
    for (const Case& c : cases) {
        // Each case adds its entry and removes it at the end, so the rows that reuse ident 6 start
        // from a count of zero.
        add(c.ident);
        for (int i = 0; i < c.triggers; ++i) {
            EXPECT_TRUE(Queue()->TriggerEvent(c.ident, OrbisKernelEvent::VideoOut,
                                              reinterpret_cast<void*>(c.hint)));
        }
        const auto events = Wait(NoWait);
        ASSERT_EQ(events.size(), 1u) << "triggered in every case: ident " << c.ident;
        EXPECT_EQ(OrbisVideoOutEventData::Count(events[0].data), c.count) << c.triggers;
        // The argument sits above the low 16 bits of the hint, hence the shift. After 20 triggers
        // the count has stopped at 15 but the argument must still be intact.
        EXPECT_EQ(OrbisVideoOutEventData::FlipArg(events[0].data),
                  c.data_changes ? c.hint >> 16 : 0);
        EXPECT_TRUE(Wait(NoWait).empty()) << "cleared on delivery";
        EXPECT_TRUE(Queue()->RemoveEvent(c.ident, OrbisKernelEvent::VideoOut));
    }
}

TEST_F(EqueueTest, WaitReturnsOnATriggerAndWakesEveryWaiterOfALevelEvent) {
    ASSERT_EQ(sceKernelAddUserEvent(eq, 1), 0);
    // Both waiters add their own `out`, so a single trigger should bring this to 2. An edge event
    // would be cleared by the first delivery and leave the other thread waiting out its minute.
    std::atomic<int> delivered{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            OrbisKernelEvent ev{};
            int out = 0;
            const OrbisKernelUseconds timeout = Minute;
            if (sceKernelWaitEqueue(eq, &ev, 1, &out, &timeout) == 0 && ev.ident == 1) {
                delivered += out;
            }
        });
    }
    std::this_thread::sleep_for(20ms); // usually both are asleep by now; either way they return
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 1, nullptr), 0);
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(delivered.load(), 2);

    // Nothing triggered: a short time-out passes and returns nothing.
    ASSERT_EQ(sceKernelDeleteUserEvent(eq, 1), 0);
    // The level event had to be deleted first, or this wait would return at once. The clock is
    // read before the call, so a slow host can only lengthen the measured time, and the 2 ms lower
    // bound still holds.
    const auto start = Clock::now();
    EXPECT_TRUE(Wait(2000).empty());
    EXPECT_GE(Clock::now() - start, 2ms);
}

TEST_F(EqueueTest, WaitChecksItsArguments) {
    OrbisKernelEvent ev{};
    int out = -1;
    // Handles count up from 0x40000 or higher, so a value this large does not name a queue created
    // here.
    EXPECT_EQ(sceKernelWaitEqueue(0x7fffffff, &ev, 1, &out, &NoWait), ErrorBadQueue);
    EXPECT_EQ(sceKernelWaitEqueue(eq, nullptr, 1, &out, &NoWait), ErrorFault);
    EXPECT_EQ(sceKernelWaitEqueue(eq, &ev, 0, &out, &NoWait), ErrorInvalid);
    // `out` began at -1, so the 0 was written by a call that failed. Callers can read the count
    // after an error.
    EXPECT_EQ(out, 0);
    // Null and unreadable pointers both count as faults for a wait, whereas creating a queue
    // treats null as an invalid argument.
    EXPECT_EQ(sceKernelWaitEqueue(eq, &ev, 1, nullptr, &NoWait), ErrorFault);
    EXPECT_EQ(sceKernelWaitEqueue(eq, static_cast<OrbisKernelEvent*>(unmapped), 1, &out, &NoWait),
              ErrorFault);
    EXPECT_EQ(sceKernelWaitEqueue(eq, &ev, 1, static_cast<int*>(unmapped), &NoWait), ErrorFault);
    EXPECT_EQ(sceKernelWaitEqueue(eq, &ev, 1, &out,
                                  static_cast<const OrbisKernelUseconds*>(unmapped)),
              ErrorFault);
    // A valid 2 ms delay, so the call with the unknown handle below can fail only because of the
    // handle.
    const OrbisKernelTimespec ts{0, 2'000'000};
    EXPECT_EQ(sceKernelAddHRTimerEvent(eq, 1, static_cast<const OrbisKernelTimespec*>(unmapped),
                                       nullptr),
              ErrorFault);
    EXPECT_EQ(sceKernelAddHRTimerEvent(eq, 1, nullptr, nullptr), ErrorFault);
    EXPECT_EQ(sceKernelAddHRTimerEvent(0x7fffffff, 1, &ts, nullptr), ErrorBadQueue);
    // The two faulting adds on `eq` used id 1 and must not have left an entry behind.
    EXPECT_FALSE(Queue()->EventExists(1, OrbisKernelEvent::HrTimer));
    // The accessors answer 0 for no record.
    EXPECT_EQ(sceKernelGetEventId(nullptr), 0u);
    EXPECT_EQ(sceKernelGetEventFilter(nullptr), 0);
    EXPECT_EQ(sceKernelGetEventData(nullptr), 0u);
    EXPECT_EQ(sceKernelGetEventUserData(nullptr), nullptr);
}

TEST_F(EqueueTest, TimerExpiriesAddUpAndNeverOutrunTheClock) {
    // 999 µs truncates to a 0 ms period, which runs at 1 ms.
    const auto start = Clock::now();
    ASSERT_EQ(sceKernelAddTimerEvent(eq, 5, 999, nullptr), 0);
    u64 expiries = 0;
    // One entry gives one event per wait, however many periods have passed. The number of expiries
    // since the last delivery is in `data`, so the sum over the waits is the total.
    for (int wait = 0; wait < 3; ++wait) {
        const auto events = Wait(Minute);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].filter, OrbisKernelEvent::Timer);
        EXPECT_GE(events[0].data, 1u);
        expiries += events[0].data;
    }
    std::this_thread::sleep_for(5ms); // let several expiries add up before the next wait
    const auto events = Wait(Minute);
    ASSERT_EQ(events.size(), 1u);
    expiries += events[0].data;
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The clock was read before the timer was added, so expiries cannot exceed the elapsed periods
    // of 1 ms. The extra one allows for truncation: 8.9 ms counts as 8, and up to 9 expiries pass.
    EXPECT_LE(expiries, static_cast<u64>(elapsed_ms) + 1);
    EXPECT_EQ(sceKernelDeleteTimerEvent(eq, 5), 0);
    EXPECT_EQ(sceKernelDeleteTimerEvent(eq, 5), ErrorNoEntry);

    // A second add updates the entry instead of starting a second timer.
    ASSERT_EQ(sceKernelAddTimerEvent(eq, 6, 3'600'000'000u, nullptr), 0);
    int udata = 0;
    ASSERT_EQ(sceKernelAddTimerEvent(eq, 6, 2'000'000'000u, &udata), 0);
    EXPECT_TRUE(Wait(NoWait).empty());
    // Removing one entry must leave none. Had the second add created its own entry, the check
    // below would still find it.
    EXPECT_TRUE(Queue()->RemoveEvent(6, OrbisKernelEvent::Timer));
    EXPECT_FALSE(Queue()->EventExists(6, OrbisKernelEvent::Timer)) << "one entry only";
}

TEST_F(EqueueTest, HrTimersTakeTheSmallOrTheRegularPath) {
    int udata = 0;
    // 1.2 ms: a regular entry served by the service thread, delivered once with its count.
    const OrbisKernelTimespec regular{0, 1'200'000};
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 1, &regular, &udata), 0);
    EXPECT_TRUE(Queue()->EventExists(1, OrbisKernelEvent::HrTimer));
    auto events = Wait(Minute);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, 1u);
    EXPECT_EQ(events[0].udata, reinterpret_cast<u64>(&udata));
    // Delivery removed the entry, unlike the periodic timer above, which stays until it is
    // deleted.
    EXPECT_FALSE(Queue()->EventExists(1, OrbisKernelEvent::HrTimer)) << "one-shot";

    // 1 ms, 0 and negative delays: small timers, which a wait serves ahead of everything else.
    ASSERT_EQ(sceKernelAddUserEvent(eq, 9), 0);
    // User event 9 is level and already triggered, so it is ready during each of the waits below.
    // Each must still return the small timer alone, although there is room for eight records.
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 9, nullptr), 0);
    for (const OrbisKernelTimespec small : {OrbisKernelTimespec{0, 1'000'000},
                                            OrbisKernelTimespec{0, 0},
                                            OrbisKernelTimespec{-1, 0}}) {
        ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 2, &small, &udata), 0);
        EXPECT_TRUE(Queue()->HasSmallTimer());
        // Small timers are held apart from the ordinary entries, so EventExists does not see them
        // and HasSmallTimer has to be asked instead.
        EXPECT_FALSE(Queue()->EventExists(2, OrbisKernelEvent::HrTimer));
        events = Wait(Minute);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].ident, 2u);
        EXPECT_EQ(events[0].filter, OrbisKernelEvent::HrTimer);
        EXPECT_EQ(events[0].flags, OrbisKernelEvent::Add | OrbisKernelEvent::OneShot);
        EXPECT_EQ(events[0].data, 1u) << "the expiry, not the adder's temporary record";
    }
    events = Wait(NoWait);
    ASSERT_EQ(events.size(), 1u) << "the small timers are gone: the user event is seen";
    EXPECT_EQ(events[0].ident, 9u);

    // A regular HR timer is deleted while a small one is also held.
    const OrbisKernelTimespec two_seconds{2, 0};
    const OrbisKernelTimespec half_ms{0, 500'000};
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 3, &two_seconds, nullptr), 0);
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 4, &half_ms, nullptr), 0);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(eq, 3), 0);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(eq, 4), 0);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(eq, 4), ErrorNoEntry);
    EXPECT_FALSE(Queue()->HasSmallTimer());
}

TEST_F(EqueueTest, ASmallTimerAddedUnderASleepingWaiterIsServed) {
    // Written by the waiter thread and read only after join, which orders the accesses, so no lock
    // is needed.
    std::vector<OrbisKernelEvent> got;
    std::thread waiter{[&] { got = Wait(Minute); }};
    std::this_thread::sleep_for(20ms); // usually asleep by now; either way it must be served
    const OrbisKernelTimespec small{0, 100'000};
    // The waiter has a minute to spend and the timer needs 0.1 ms. Unless the add wakes it or is
    // noticed before it sleeps, the wait ends in a time-out with an empty list.
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 7, &small, nullptr), 0);
    waiter.join();
    ASSERT_EQ(got.size(), 1u) << "the waiter timed out instead";
    EXPECT_EQ(got[0].ident, 7u);

    // A small timer removed under a waiter without limit: the waiter goes back to the entries.
    ASSERT_EQ(sceKernelAddUserEventEdge(eq, 8), 0);
    const OrbisKernelTimespec one_ms{0, 1'000'000};
    std::thread second{[&] { got = Wait(Minute); }};
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 7, &one_ms, nullptr), 0);
    ASSERT_EQ(sceKernelDeleteHRTimerEvent(eq, 7), 0);
    ASSERT_EQ(sceKernelTriggerUserEvent(eq, 8, nullptr), 0);
    second.join();
    ASSERT_GE(got.size(), 1u);
}

TEST_F(EqueueTest, DeletionReleasesWaitersAndCancelsTimers) {
    // A blocked waiter, a periodic timer and an HR timer still pending.
    ASSERT_EQ(sceKernelAddTimerEvent(eq, 1, 3'600'000'000u, nullptr), 0);
    const OrbisKernelTimespec far{3600, 0};
    ASSERT_EQ(sceKernelAddHRTimerEvent(eq, 2, &far, nullptr), 0);
    // A weak reference does not keep the queue alive, so it shows whether something else does.
    // Once the waiter has finished, a pending timer handler that still owned the queue would make
    // the check below fail.
    std::weak_ptr<EqueueInternal> gone = Queue();
    s32 wait_result = 0;
    int out = -1;
    std::thread waiter{[&] {
        OrbisKernelEvent ev{};
        // The null time-out means no limit, and both timers are an hour away, so only the deletion
        // can end this wait.
        wait_result = sceKernelWaitEqueue(eq, &ev, 1, &out, nullptr);
    }};
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(sceKernelDeleteEqueue(eq), 0);
    // `wait_result` and `out` are plain variables written by the thread; they may be read only
    // after this join.
    waiter.join();
    EXPECT_EQ(wait_result, ErrorBadQueue);
    EXPECT_EQ(out, 0);
    EXPECT_TRUE(gone.expired()) << "no timer or waiter keeps the queue";

    // posix_kevent reports the same deletion as EBADF.
    const s32 kq = posix_kqueue();
    std::atomic<s32> kevent_result{0};
    std::atomic<int> kevent_errno{0};
    std::thread kwaiter{[&] {
        OrbisKernelEvent ev{};
        kevent_result = posix_kevent(kq, nullptr, 0, &ev, 1, nullptr);
        kevent_errno = *__Error(); // errno is the calling thread's
    }};
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(sceKernelDeleteEqueue(kq), 0);
    kwaiter.join();
    EXPECT_EQ(kevent_result.load(), -1);
    // The bare number behind ErrorBadQueue: 0x80020009 has 9 in its low byte. The sce call returns
    // the whole code, the posix call returns -1 and leaves the number in errno.
    EXPECT_EQ(kevent_errno.load(), 9);
    // A queue already deleted is no more found by the tear-down.
    ASSERT_EQ(sceKernelCreateEqueue(&eq, "again"), 0);
}

TEST_F(EqueueTest, KeventAppliesChangesThenWaits) {
    const s32 kq = posix_kqueue();
    const OrbisKernelTimespec poll{0, 999}; // 0 µs: polls
    // Add and trigger a user event in one change; a Signal change is skipped with its line.
    const OrbisKernelEvent changes[] = {
        {1, OrbisKernelEvent::Signal, OrbisKernelEvent::Add, 0, 0, 0},
        {3, OrbisKernelEvent::User, OrbisKernelEvent::Add | OrbisKernelEvent::Clear, 0x01000000, 0,
         0x77},
    };
    OrbisKernelEvent events[4]{};
    // The result counts delivered events, not applied changes: two changes go in and one event
    // comes out, which also shows that the skipped change does not stop the one after it.
    ASSERT_EQ(posix_kevent(kq, changes, 2, events, 4, &poll), 1);
    EXPECT_EQ(events[0].ident, 3u);
    EXPECT_EQ(events[0].udata, 0x77u);
    EXPECT_EQ(posix_kevent(kq, nullptr, 0, events, 4, &poll), 0) << "edge: delivered once";

    // `list` is untyped so that a row can name either the real array or the unreadable page.
    // `error` is the bare errno number.
    struct Case {
        const char* what;
        OrbisKernelEvent change;
        const void* list;
        u64 nevents;
        int error;
    };
    const OrbisKernelEvent no_such{42, OrbisKernelEvent::User, OrbisKernelEvent::Delete, 0, 0, 0};
    const OrbisKernelEvent no_trigger{42, OrbisKernelEvent::User, 0, 0x01000000, 0, 0};
    // For an HR timer the data field carries the address of the time record, here the protected
    // page, so applying the change must fail with a fault.
    const OrbisKernelEvent bad_hr{1, OrbisKernelEvent::HrTimer, OrbisKernelEvent::Add, 0,
                                  reinterpret_cast<u64>(unmapped), 0};
    // The last two rows use a change that would fail with 2 on its own. Expecting 14 and 22 shows
    // that a bad event list or count takes precedence over the change's own error. 0x80000000 is
    // one more than INT_MAX.
    const Case cases[] = {
        {"delete of nothing", no_such, events, 4, 2},
        {"trigger of nothing", no_trigger, events, 4, 2},
        {"HR timer without its record", bad_hr, events, 4, 14},
        {"unmapped event list", no_such, unmapped, 4, 14},
        {"event count past INT_MAX", no_such, events, 0x80000000ull, 22},
    };
    // errno is cleared for each row because neighbouring rows expect the same number; otherwise a
    // value left by the row before could pass for a fresh one.
    for (const Case& c : cases) {
        *__Error() = 0;
        EXPECT_EQ(posix_kevent(kq, &c.change, 1, static_cast<OrbisKernelEvent*>(
                                                        const_cast<void*>(c.list)),
                               c.nevents, &poll),
                  -1)
            << c.what;
        EXPECT_EQ(*__Error(), c.error) << c.what;
    }
    EXPECT_EQ(posix_kevent(kq, static_cast<const OrbisKernelEvent*>(unmapped), 1, events, 1, &poll),
              -1);
    EXPECT_EQ(*__Error(), 14);
    EXPECT_EQ(posix_kevent(0x7ffffff0, nullptr, 0, events, 1, &poll), -1);
    EXPECT_EQ(*__Error(), 9);
    // With no time-out given, a call that did wait would block without limit. Room for zero events
    // must therefore return at once.
    EXPECT_EQ(posix_kevent(kq, nullptr, 0, events, 0, nullptr), 0) << "no events: no wait";

    // An HR timer change always takes the regular path.
    const OrbisKernelBintime short_time{0, 1ull << 50}; // well under a millisecond
    const OrbisKernelEvent hr{5, OrbisKernelEvent::HrTimer, OrbisKernelEvent::Add, 0,
                              reinterpret_cast<u64>(&short_time), 0};
    const OrbisKernelTimespec minute{60, 0};
    ASSERT_EQ(posix_kevent(kq, &hr, 1, events, 4, &minute), 1);
    EXPECT_EQ(events[0].ident, 5u);
    EXPECT_EQ(events[0].data, 1u);
    EXPECT_EQ(sceKernelDeleteEqueue(kq), 0);
}

TEST_F(EqueueTest, TheTableHoldsTheSeventeenFunctionsUnderTheirNids) {
    // The symbol list is shared by the process and may already hold entries, so the test looks
    // only at what this registration appends.
    const std::size_t before = Core::Loader::RegisteredSymbols().size();
    Core::Loader::SymbolsResolver resolver;
    RegisterEventQueue(&resolver);
    const auto& symbols = Core::Loader::RegisteredSymbols();
    const struct {
        const char* nid;
        const char* library;
        const void* handler;
    } expected[] = {
        {"nh2IFMgKTv8", "libScePosix", reinterpret_cast<const void*>(&posix_kqueue)},
        {"RW-GEfpnsqg", "libScePosix", reinterpret_cast<const void*>(&posix_kevent)},
        {"D0OdFMjp46I", "libkernel", reinterpret_cast<const void*>(&sceKernelCreateEqueue)},
        {"jpFjmgAC5AE", "libkernel", reinterpret_cast<const void*>(&sceKernelDeleteEqueue)},
        {"fzyMKs9kim0", "libkernel", reinterpret_cast<const void*>(&sceKernelWaitEqueue)},
        {"vz+pg2zdopI", "libkernel", reinterpret_cast<const void*>(&sceKernelGetEventUserData)},
        {"4R6-OvI2cEA", "libkernel", reinterpret_cast<const void*>(&sceKernelAddUserEvent)},
        {"WDszmSbWuDk", "libkernel", reinterpret_cast<const void*>(&sceKernelAddUserEventEdge)},
        {"R74tt43xP6k", "libkernel", reinterpret_cast<const void*>(&sceKernelAddHRTimerEvent)},
        {"J+LF6LwObXU", "libkernel", reinterpret_cast<const void*>(&sceKernelDeleteHRTimerEvent)},
        {"57ZK+ODEXWY", "libkernel", reinterpret_cast<const void*>(&sceKernelAddTimerEvent)},
        {"YWQFUyXIVdU", "libkernel", reinterpret_cast<const void*>(&sceKernelDeleteTimerEvent)},
        {"F6e0kwo4cnk", "libkernel", reinterpret_cast<const void*>(&sceKernelTriggerUserEvent)},
        {"LJDwdSNTnDg", "libkernel", reinterpret_cast<const void*>(&sceKernelDeleteUserEvent)},
        {"mJ7aghmgvfc", "libkernel", reinterpret_cast<const void*>(&sceKernelGetEventId)},
        {"23CPPI1tyBY", "libkernel", reinterpret_cast<const void*>(&sceKernelGetEventFilter)},
        {"kwGyyjohI50", "libkernel", reinterpret_cast<const void*>(&sceKernelGetEventData)},
    };
    // Must stop the test on a mismatch, because the loop below indexes the list by the expected
    // count.
    ASSERT_EQ(symbols.size() - before, std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        // Rows are compared by position, so registering the functions in another order fails here
        // even when the set is the same. The posix functions have their own library name but share
        // the module libkernel.
        const auto& row = symbols[before + i];
        EXPECT_EQ(row.nid, expected[i].nid) << i;
        EXPECT_EQ(row.library, expected[i].library) << i;
        EXPECT_EQ(row.module, "libkernel") << i;
        EXPECT_EQ(row.address, reinterpret_cast<u64>(expected[i].handler)) << i;
    }
}

} // namespace

namespace {

// Runs with VARDENNE_GPU_LOG=debug (its own test entry).
using EqueueDebugLog = EqueueTest;

// The alias gives these tests a suite name of their own, so they can be run separately, with the
// same fixture and its set-up.
TEST_F(EqueueDebugLog, RemovingAPendingTimerCancelsItWithALine) {
    ASSERT_EQ(sceKernelAddTimerEvent(eq, 1, 3'600'000'000u, nullptr), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(sceKernelDeleteTimerEvent(eq, 1), 0);
    // The cancelled wait completes on the service thread before anything posted after it.
    std::promise<void> passed;
    // Deleting only requests the cancellation; its handler, which logs, runs later on the service
    // thread. A task posted now runs after that handler, so once the promise is set the line has
    // been written. Reading the captured output earlier could miss it.
    boost::asio::post(io_context, [&passed] { passed.set_value(); });
    KernelSignalRequest();
    // The limit turns a stuck service thread into a failed check instead of a hang.
    ASSERT_EQ(passed.get_future().wait_for(60s), std::future_status::ready);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("<Debug>"), std::string::npos) << log;
    EXPECT_NE(log.find("Timer cancelled"), std::string::npos) << log;
    EXPECT_TRUE(Wait(NoWait).empty()) << "nothing delivered";
}

} // namespace
