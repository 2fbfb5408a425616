/*
 * Exercises event flags, 64-bit sets of bits that threads wait on, through the same guest calls a
 * console program makes. Tests that need a blocked thread start it, wait until FlagQueued sees it
 * in the queue, and only then set, cancel or delete, so the outcome does not depend on how fast
 * the thread starts. A waiter's results are read after its Join, because the thread stores them
 * once its wait has returned. The tests share one process: the next identifier is put back after
 * it is changed, and report counters are compared as differences.
 */
#include "sync/event_flag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "result/result.h"
#include "sync/tests/event_flag_support.h"
#include "sync/tests/support.h"

namespace event_flag_test {
namespace {

using namespace guest;
using sync_test::Counter;
using sync_test::FlagQueued;
using sync_test::FlagWaiterThread;
using sync_test::NewFlag;

// A valid mode is exactly one of kAnd and kOr plus at most one of the two clears;
// ModesMatchAndClearAsAsked checks that other combinations are refused.
constexpr uint32_t kAnd = kEventFlagWaitAnd;
constexpr uint32_t kOr = kEventFlagWaitOr;
constexpr uint32_t kClearAll = kEventFlagClearAll;
constexpr uint32_t kClearPattern = kEventFlagClearPattern;

using sync_test::Address;

// The library after the '#' is part of the key: the wait call's identifier under libc finds
// nothing, although the same identifier under libkernel does. A null name must give null as well.
TEST(EventFlagFamily, ResolvesEveryImportNameToItsHandler) {
    const struct {
        const char* import_name;
        const void* handler;
    } rows[] = {
        {"BpFoboUJoZU#libkernel", Address(sceKernelCreateEventFlag)},
        {"8mql9OcQnd4#libkernel", Address(sceKernelDeleteEventFlag)},
        {"IOnSvHzqu6A#libkernel", Address(sceKernelSetEventFlag)},
        {"7uhBFWRAS60#libkernel", Address(sceKernelClearEventFlag)},
        {"JTvBflhYazQ#libkernel", Address(sceKernelWaitEventFlag)},
        {"9lvj5DjHZiA#libkernel", Address(sceKernelPollEventFlag)},
        {"PZku4ZrXJqg#libkernel", Address(sceKernelCancelEventFlag)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(runtime_event_flag_resolve(row.import_name), row.handler) << row.import_name;
    }
    EXPECT_EQ(runtime_event_flag_resolve("JTvBflhYazQ#libc"), nullptr);
    EXPECT_EQ(runtime_event_flag_resolve(nullptr), nullptr);
}

// Each half of the attribute byte may hold 0, 1 or 2. So 0x03 and 0x30 fail for setting both
// choices of one half, 0x04 and 0x100 for unknown bits, while the nine valid pairs are created
// further down (0x22 first, the other eight in the loop).
TEST(EventFlag, CreateChecksAttributesNamesAndOptions) {
    // A value no call here should write: it must still be 5 after the failed creations, which
    // shows that an error leaves the caller's identifier alone.
    uint64_t id = 5;
    int options = 0;
    const struct {
        uint64_t* id;
        const char* name;
        uint32_t attr;
        const void* options;
    } bad[] = {
        {&id, "f", 0x03, nullptr}, {&id, "f", 0x30, nullptr}, {&id, "f", 0x04, nullptr}, {&id, "f", 0x100, nullptr},
        {&id, "f", 0x33, nullptr}, {nullptr, "f", 0, nullptr}, {&id, nullptr, 0, nullptr}, {&id, "f", 0, &options},
    };
    for (const auto& row : bad) {
        EXPECT_EQ(sceKernelCreateEventFlag(row.id, row.name, row.attr, 0, row.options), ORBIS_KERNEL_ERROR_EINVAL)
            << std::hex << row.attr;
    }
    // 31 characters is the longest accepted name. One more gives its own code, ENAMETOOLONG, not
    // the EINVAL of the other bad arguments.
    const std::string name31(31, 'n');
    const std::string name32(32, 'n');
    EXPECT_EQ(sceKernelCreateEventFlag(&id, name32.c_str(), 0, 0, nullptr), ORBIS_KERNEL_ERROR_ENAMETOOLONG);
    EXPECT_EQ(id, 5u) << "nothing written on failure";

    testing::internal::CaptureStdout();
    // The highest and the lowest bit are both set, so cutting the initial bits to 32 would show in
    // the printed line.
    ASSERT_EQ(sceKernelCreateEventFlag(&id, name31.c_str(), 0x22, 0x8000000000000001ull, nullptr), ORBIS_OK);
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(line, "Runtime: event flag '" + name31 + "' handle=" + std::to_string(id) +
                        " attr=0x22 bits=0x8000000000000001\n");
    for (uint32_t attr : {0x00u, 0x01u, 0x02u, 0x10u, 0x20u, 0x11u, 0x12u, 0x21u}) {
        const uint64_t other = NewFlag(attr, 0);
        // The flag under `id` is still alive here, so each new flag must get a larger identifier
        // than it.
        EXPECT_GT(other, id) << "identifiers count up";
        EXPECT_EQ(sceKernelDeleteEventFlag(other), ORBIS_OK);
    }
    EXPECT_EQ(sceKernelDeleteEventFlag(id), ORBIS_OK);
    EXPECT_EQ(sceKernelDeleteEventFlag(id), ORBIS_KERNEL_ERROR_ESRCH);
}

// The last identifier handed out is 0xFFFFFFFFFFFFFFFE; when the counter stands at all ones,
// creation fails with ENOSPC.
TEST(EventFlag, IdentifiersRunOutAtTheLastValue) {
    const uint64_t saved = sync_testing::event_flag_exchange_next_id(0xFFFFFFFFFFFFFFFEull);
    const uint64_t last = NewFlag(0, 0);
    EXPECT_EQ(last, 0xFFFFFFFFFFFFFFFEull);
    uint64_t id = 0;
    EXPECT_EQ(sceKernelCreateEventFlag(&id, "f", 0, 0, nullptr), ORBIS_KERNEL_ERROR_ENOSPC);
    EXPECT_EQ(sceKernelDeleteEventFlag(last), ORBIS_OK);
    // Without this, later tests in the same process could not create a flag, since the counter
    // would stay at its end.
    sync_testing::event_flag_exchange_next_id(saved);
}

// Matching and clearing without blocking: poll and wait answer alike when the pattern matches.
TEST(EventFlag, ModesMatchAndClearAsAsked) {
    // A match looks at the bits first and clears afterwards: 0b0111 with pattern 0b0101 and
    // kClearPattern leaves 0b0111 & ~0b0101 = 0b0010. kClearPattern clears the whole pattern and
    // kClearAll also the bits outside it, so 0b1100 becomes 0. A miss clears nothing, and the rows
    // with EINVAL leave the bits as they were.
    const struct {
        uint64_t bits;
        uint64_t pattern;
        uint32_t mode;
        int32_t poll_result;
        uint64_t bits_after;
    } cases[] = {
        {0b0101, 0b0110, kAnd, ORBIS_KERNEL_ERROR_EBUSY, 0b0101},
        {0b0101, 0b0110, kOr, ORBIS_OK, 0b0101},
        {0b0101, 0b0101, kAnd, ORBIS_OK, 0b0101},
        {0b0101, 0b0101, kAnd | kClearAll, ORBIS_OK, 0},
        {0b0111, 0b0101, kAnd | kClearPattern, ORBIS_OK, 0b0010},
        {0b0100, 0b0110, kOr | kClearPattern, ORBIS_OK, 0b0000},
        {0b1100, 0b0110, kOr | kClearAll, ORBIS_OK, 0},
        {0b1000, 0b0110, kOr | kClearAll, ORBIS_KERNEL_ERROR_EBUSY, 0b1000},
        {0b0101, 0, kAnd, ORBIS_KERNEL_ERROR_EINVAL, 0b0101},
        {0b0101, 1, 0, ORBIS_KERNEL_ERROR_EINVAL, 0b0101},
        {0b0101, 1, kAnd | kOr, ORBIS_KERNEL_ERROR_EINVAL, 0b0101},
        {0b0101, 1, kAnd | kClearAll | kClearPattern, ORBIS_KERNEL_ERROR_EINVAL, 0b0101},
        {0b0101, 1, 0x11 | 0x22, ORBIS_KERNEL_ERROR_EINVAL, 0b0101},
        {0b0101, 1, kClearAll, ORBIS_KERNEL_ERROR_EINVAL, 0b0101},
        {0b0101, 1, kAnd | 0x40, ORBIS_KERNEL_ERROR_EINVAL, 0b0101},
    };
    // Runs each row once as a poll and once as a wait with a time-out of 0, which returns at once
    // on a miss. The two differ only in the code for a miss: EBUSY from the poll, ETIMEDOUT from
    // the wait.
    for (bool poll : {true, false}) {
        for (const auto& c : cases) {
            const uint64_t id = NewFlag(0, c.bits);
            // Marks "not written": invalid arguments must leave it at 0xDEAD, while a hit or a
            // miss replaces it with the flag's bits.
            uint64_t observed = 0xDEAD;
            uint32_t timeout = 0;
            const int32_t rc = poll ? sceKernelPollEventFlag(id, c.pattern, c.mode, &observed)
                                    : sceKernelWaitEventFlag(id, c.pattern, c.mode, &observed, &timeout);
            const int32_t expected = !poll && c.poll_result == ORBIS_KERNEL_ERROR_EBUSY ? ORBIS_KERNEL_ERROR_ETIMEDOUT
                                                                                         : c.poll_result;
            EXPECT_EQ(rc, expected) << std::hex << c.bits << " " << c.pattern << " " << c.mode << " poll " << poll;
            EXPECT_EQ(observed, c.poll_result == ORBIS_KERNEL_ERROR_EINVAL ? 0xDEAD : c.bits)
                << "bits before clearing, also on a miss";
            uint64_t after = 0;
            // Reads the bits back without changing them: kOr over all 64 bits with no clear
            // matches whenever one bit is set. With no bits left it misses with EBUSY, and still
            // reports 0.
            ASSERT_EQ(sceKernelPollEventFlag(id, ~0ull, kOr, &after),
                      c.bits_after != 0 ? ORBIS_OK : ORBIS_KERNEL_ERROR_EBUSY);
            EXPECT_EQ(after, c.bits_after);
            EXPECT_EQ(sceKernelDeleteEventFlag(id), ORBIS_OK);
        }
    }
    uint64_t observed = 0;
    // An identifier no test creates, so each of the five calls must answer ESRCH. The null result
    // pointers also show that these are optional on this path.
    EXPECT_EQ(sceKernelPollEventFlag(0xFFFFFFFFFFFFFFF0ull, 1, kAnd, &observed), ORBIS_KERNEL_ERROR_ESRCH);
    EXPECT_EQ(sceKernelWaitEventFlag(0xFFFFFFFFFFFFFFF0ull, 1, kAnd, nullptr, nullptr), ORBIS_KERNEL_ERROR_ESRCH);
    EXPECT_EQ(sceKernelSetEventFlag(0xFFFFFFFFFFFFFFF0ull, 1), ORBIS_KERNEL_ERROR_ESRCH);
    EXPECT_EQ(sceKernelClearEventFlag(0xFFFFFFFFFFFFFFF0ull, 1), ORBIS_KERNEL_ERROR_ESRCH);
    EXPECT_EQ(sceKernelCancelEventFlag(0xFFFFFFFFFFFFFFF0ull, 1, nullptr), ORBIS_KERNEL_ERROR_ESRCH);
}

// The waiter needs bits 1 and 2 and the flag starts with only bit 2. Setting 0b1000 gives 0b1101,
// still without bit 1.
TEST(EventFlag, ABlockedWaiterIsReleasedWhenItsPatternIsComplete) {
    const uint64_t id = NewFlag(kEventFlagMulti, 0b0101);
    FlagWaiterThread waiter(id, 0b0110, kAnd);
    ASSERT_TRUE(FlagQueued(id, 1)) << runtime_event_flag_waiters(id);
    ASSERT_EQ(sceKernelSetEventFlag(id, 0b1000), ORBIS_OK);
    // The argument is the mask of bits to keep: 0b1101 & ~0b0100 = 0b1001. Setting 0b0110 then
    // gives the 0b1111 the waiter observes; had the call removed the named bits instead, the
    // waiter would see 0b0110.
    ASSERT_EQ(sceKernelClearEventFlag(id, ~0b0100ull), ORBIS_OK) << "clear releases nobody";
    EXPECT_EQ(runtime_event_flag_waiters(id), 1u);
    ASSERT_EQ(sceKernelSetEventFlag(id, 0b0110), ORBIS_OK);
    EXPECT_EQ(waiter.Join(), ORBIS_OK);
    EXPECT_EQ(waiter.observed.load(), 0b1111u);
    EXPECT_EQ(sceKernelDeleteEventFlag(id), ORBIS_OK);
}

// One set call walks the queue with changing bits. From 0b11 `first` takes bit 0 and leaves 0b10,
// so `second` no longer matches and stays, while `keeps`, behind it, is released and observes
// 0b10. Each thread starts only after the one before is queued, which fixes that order.
TEST(EventFlag, AClearingWaiterHidesTheBitFromThoseBehindIt) {
    const uint64_t id = NewFlag(kEventFlagMulti, 0);
    FlagWaiterThread first(id, 0b1, kAnd | kClearPattern);
    ASSERT_TRUE(FlagQueued(id, 1)) << runtime_event_flag_waiters(id);
    FlagWaiterThread second(id, 0b1, kAnd | kClearPattern);
    ASSERT_TRUE(FlagQueued(id, 2)) << runtime_event_flag_waiters(id);
    FlagWaiterThread keeps(id, 0b10, kOr);
    ASSERT_TRUE(FlagQueued(id, 3)) << runtime_event_flag_waiters(id);
    ASSERT_EQ(sceKernelSetEventFlag(id, 0b11), ORBIS_OK);
    EXPECT_EQ(first.Join(), ORBIS_OK);
    EXPECT_EQ(first.observed.load(), 0b11u);
    EXPECT_EQ(keeps.Join(), ORBIS_OK) << "the walk goes on past the waiter that no longer matches";
    EXPECT_EQ(keeps.observed.load(), 0b10u);
    ASSERT_TRUE(FlagQueued(id, 1)) << runtime_event_flag_waiters(id);
    ASSERT_EQ(sceKernelSetEventFlag(id, 0b1), ORBIS_OK);
    EXPECT_EQ(second.Join(), ORBIS_OK);
    EXPECT_EQ(sceKernelDeleteEventFlag(id), ORBIS_OK);
}

// Attribute 0 must behave like an explicit kEventFlagSingle. While one thread is queued, waits and
// polls of others get EPERM before their pattern counts: the flag already holds 0b10, yet polling
// for 0b10 is refused.
TEST(EventFlag, ASingleWaiterFlagRefusesASecondWaiter) {
    for (uint32_t attr : {0x00u, kEventFlagSingle, kEventFlagSingle | kEventFlagPriority}) {
        const uint64_t id = NewFlag(attr, 0b10);
        FlagWaiterThread waiter(id, 0b1, kAnd);
        ASSERT_TRUE(FlagQueued(id, 1)) << runtime_event_flag_waiters(id);
        // The refused calls come from another thread than the queued one, joined at once so that
        // the flag is only set after both have answered.
        std::thread([&] {
            uint64_t observed = 0;
            uint32_t timeout = 2000000;  // only a broken rule would let this wait block
            EXPECT_EQ(sceKernelWaitEventFlag(id, 0b1, kAnd, &observed, &timeout), ORBIS_KERNEL_ERROR_EPERM);
            EXPECT_EQ(sceKernelPollEventFlag(id, 0b10, kAnd, &observed), ORBIS_KERNEL_ERROR_EPERM)
                << "even when the pattern would match";
        }).join();
        ASSERT_EQ(sceKernelSetEventFlag(id, 0b1), ORBIS_OK);
        EXPECT_EQ(waiter.Join(), ORBIS_OK);
        uint64_t observed = 0;
        EXPECT_EQ(sceKernelPollEventFlag(id, 0b10, kAnd, &observed), ORBIS_OK) << "free again";
        EXPECT_EQ(sceKernelDeleteEventFlag(id), ORBIS_OK);
    }
}

TEST(EventFlag, TimeoutsReportTheBitsAndTheTimeLeft) {
    const uint64_t id = NewFlag(kEventFlagMulti, 0b100);
    uint32_t timeout = 30000;
    uint64_t observed = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sceKernelWaitEventFlag(id, 0b1, kAnd, &observed, &timeout), ORBIS_KERNEL_ERROR_ETIMEDOUT);
    // The limit is 30000 microseconds, 30 ms; 29 leaves room for rounding in the measured time.
    EXPECT_GE(sync_test::ElapsedMs(start), 29);
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(observed, 0b100u);
    EXPECT_EQ(runtime_event_flag_waiters(id), 0u);

    // A wait released early writes back what remains of its 60 seconds. The lower bound of 30
    // seconds tolerates a slow machine, and the upper one shows that the value was updated.
    FlagWaiterThread waiter(id, 0b1, kAnd, 60000000);
    ASSERT_TRUE(FlagQueued(id, 1)) << runtime_event_flag_waiters(id);
    ASSERT_EQ(sceKernelSetEventFlag(id, 0b1), ORBIS_OK);
    EXPECT_EQ(waiter.Join(), ORBIS_OK);
    EXPECT_GT(waiter.timeout_left.load(), 30000000u);
    EXPECT_LT(waiter.timeout_left.load(), 60000000u);
    EXPECT_EQ(sceKernelDeleteEventFlag(id), ORBIS_OK);
}

TEST(EventFlag, CancelReleasesEveryWaiterWithTheNewBits) {
    const uint64_t id = NewFlag(kEventFlagMulti, 0);
    std::vector<std::unique_ptr<FlagWaiterThread>> waiters;
    for (uint64_t pattern : {0b1ull, 0b10ull, 0b11ull}) {
        // Only the second waiter, at index 1, has a time-out, so that the check of its time left
        // below means something; 0 stands for no limit.
        waiters.push_back(std::make_unique<FlagWaiterThread>(id, pattern, kAnd, pattern == 0b10 ? 60000000u : 0u));
        ASSERT_TRUE(FlagQueued(id, static_cast<uint32_t>(waiters.size()))) << runtime_event_flag_waiters(id);
    }
    int32_t woken = -1;
    // None of the three patterns matches 0x80, so the waiters leave because of the cancel itself.
    // Its count covers them all, and they observe the new bits, not the old ones.
    ASSERT_EQ(sceKernelCancelEventFlag(id, 0x80, &woken), ORBIS_OK);
    EXPECT_EQ(woken, 3);
    for (auto& waiter : waiters) {
        EXPECT_EQ(waiter->Join(), ORBIS_KERNEL_ERROR_ECANCELED);
        EXPECT_EQ(waiter->observed.load(), 0x80u);
    }
    // A cancelled wait reports no time left, although nearly all of its 60 seconds remained.
    EXPECT_EQ(waiters[1]->timeout_left.load(), 0u);
    uint64_t observed = 0;
    EXPECT_EQ(sceKernelPollEventFlag(id, 0x80, kAnd, &observed), ORBIS_OK) << "the flag holds the new bits";
    EXPECT_EQ(sceKernelCancelEventFlag(id, 0, nullptr), ORBIS_OK);
    EXPECT_EQ(sceKernelDeleteEventFlag(id), ORBIS_OK);
}

// Neither pattern matches 0b1000, so both threads are queued when the flag goes. They get EACCES
// along with the bits it held at the end, while calls made afterwards find no flag and get ESRCH.
TEST(EventFlag, DeleteReleasesWaitersWithAccessDenied) {
    const uint64_t id = NewFlag(kEventFlagMulti, 0b1000);
    FlagWaiterThread a(id, 0b1, kAnd);
    FlagWaiterThread b(id, 0b110, kOr, 60000000);
    ASSERT_TRUE(FlagQueued(id, 2)) << runtime_event_flag_waiters(id);
    ASSERT_EQ(sceKernelDeleteEventFlag(id), ORBIS_OK);
    EXPECT_EQ(a.Join(), ORBIS_KERNEL_ERROR_EACCES);
    EXPECT_EQ(b.Join(), ORBIS_KERNEL_ERROR_EACCES);
    EXPECT_EQ(a.observed.load(), 0b1000u);
    EXPECT_EQ(sceKernelSetEventFlag(id, 1), ORBIS_KERNEL_ERROR_ESRCH);
    EXPECT_EQ(sceKernelWaitEventFlag(id, 1, kAnd, nullptr, nullptr), ORBIS_KERNEL_ERROR_ESRCH);
}

TEST(EventFlag, FifoQueueReleasesInArrivalOrder) {
    const uint64_t id = NewFlag(kEventFlagMulti | kEventFlagFifo, 0);
    std::mutex order_lock;
    std::vector<int> order;
    std::vector<std::unique_ptr<std::thread>> threads;
    for (int tag = 0; tag < 4; ++tag) {
        threads.push_back(std::make_unique<std::thread>([&, tag] {
            // kClearPattern consumes the bit, so one set call releases one thread.
            EXPECT_EQ(sceKernelWaitEventFlag(id, 1, kAnd | kClearPattern, nullptr, nullptr), ORBIS_OK);
            std::lock_guard guard(order_lock);
            order.push_back(tag);
        }));
        ASSERT_TRUE(FlagQueued(id, static_cast<uint32_t>(tag + 1))) << runtime_event_flag_waiters(id);
    }
    for (size_t released = 1; released <= 4; ++released) {
        ASSERT_EQ(sceKernelSetEventFlag(id, 1), ORBIS_OK);
        // Each released thread must record its tag before the next set: two threads awake together
        // could append in either order, whatever order the queue released them in.
        ASSERT_TRUE(sync_test::Eventually([&] {
            std::lock_guard guard(order_lock);
            return order.size() == released;
        }));
    }
    for (auto& thread : threads) thread->join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(sceKernelDeleteEventFlag(id), ORBIS_OK);
}

// Pairs of threads hand a bit to and fro on one shared flag: each waiter's own bit, then an
// acknowledgement bit. Every wait has a limit far beyond any delay, so a lost release shows as
// a time-out; the many waiters whose patterns do not match keep the queue walk busy.
TEST(EventFlag, HandshakesOnASharedFlagLoseNoRelease) {
    constexpr int kPairs = 6;
    constexpr int kRounds = 1500;
    const uint64_t id = NewFlag(kEventFlagMulti | kEventFlagFifo, 0);
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int pair = 0; pair < kPairs; ++pair) {
        // Requests use bits 0 to 5 and acknowledgements bits 32 to 37, so pairs never touch each
        // other's bits: pair 2 uses bits 2 and 34. The acknowledgements lie in the upper half of
        // the word, which tests that too.
        const uint64_t request = 1ull << pair;
        const uint64_t ack = 1ull << (pair + 32);
        threads.emplace_back([&, request, ack] {
            for (int i = 0; i < kRounds; ++i) {
                // Set again in each round, because the wait writes the time left back into it.
                uint32_t timeout = 20000000;
                uint64_t observed = 0;
                if (sceKernelWaitEventFlag(id, request, kAnd | kClearPattern, &observed, &timeout) != ORBIS_OK) ++errors;
                if ((observed & request) == 0) ++errors;
                if (sceKernelSetEventFlag(id, ack) != ORBIS_OK) ++errors;
            }
        });
        threads.emplace_back([&, request, ack] {
            for (int i = 0; i < kRounds; ++i) {
                // The next request is sent only after the acknowledgement of the last one was
                // consumed. A bit is therefore never set twice before its waiter takes it, which
                // would merge two signals into one.
                if (sceKernelSetEventFlag(id, request) != ORBIS_OK) ++errors;
                uint32_t timeout = 20000000;
                if (sceKernelWaitEventFlag(id, ack, kOr | kClearPattern, nullptr, &timeout) != ORBIS_OK) ++errors;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(errors.load(), 0);
    uint64_t observed = 0;
    EXPECT_EQ(sceKernelPollEventFlag(id, ~0ull, kOr, &observed), ORBIS_KERNEL_ERROR_EBUSY);
    EXPECT_EQ(observed, 0u) << "every bit was consumed by its waiter";
    EXPECT_EQ(sceKernelDeleteEventFlag(id), ORBIS_OK);
}

TEST(EventFlagFamily, ReportCountsEveryOutcome) {
    // Counters run for the whole process and other tests add to them, so the starting values are
    // read first and only the increases are compared.
    const std::string report = sync_test::Report(runtime_event_flag_report);
    unsigned long long created, deleted, waits, sets, timeouts;
    ASSERT_EQ(sscanf(report.c_str(),
                     "Runtime: event flags created=%llu, deleted=%llu, waits=%llu, sets=%llu, timeouts=%llu\n",
                     &created, &deleted, &waits, &sets, &timeouts),
              5)
        << report;
    const uint64_t id = NewFlag(0, 1);
    uint32_t timeout = 0;
    // Waits rise by 2: this wait and the successful poll below. The wait for bit 1 adds to the
    // time-outs instead, and the poll that misses with EBUSY adds to neither. The bit given at
    // creation is not counted as a set.
    ASSERT_EQ(sceKernelWaitEventFlag(id, 1, kAnd, nullptr, nullptr), ORBIS_OK);
    ASSERT_EQ(sceKernelWaitEventFlag(id, 2, kAnd, nullptr, &timeout), ORBIS_KERNEL_ERROR_ETIMEDOUT);
    ASSERT_EQ(sceKernelPollEventFlag(id, 2, kAnd, nullptr), ORBIS_KERNEL_ERROR_EBUSY);
    ASSERT_EQ(sceKernelPollEventFlag(id, 1, kAnd, nullptr), ORBIS_OK);
    ASSERT_EQ(sceKernelSetEventFlag(id, 2), ORBIS_OK);
    ASSERT_EQ(sceKernelDeleteEventFlag(id), ORBIS_OK);
    EXPECT_EQ(Counter(runtime_event_flag_report, "event flags created"), created + 1);
    EXPECT_EQ(Counter(runtime_event_flag_report, "deleted"), deleted + 1);
    EXPECT_EQ(Counter(runtime_event_flag_report, "waits"), waits + 2);
    EXPECT_EQ(Counter(runtime_event_flag_report, "sets"), sets + 1);
    EXPECT_EQ(Counter(runtime_event_flag_report, "timeouts"), timeouts + 1);
}

}  // namespace
} // namespace event_flag_test
