// Priority queues read the waiting thread's guest priority, which attaches the host thread as a
// guest thread (and sets its thread pointer): kept apart from the sanitized tests.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sync/event_flag.h"
#include "sync/tests/event_flag_support.h"
#include "thread/thread.h"

namespace event_flag_priority_test {
namespace {

using sync_test::FlagQueued;
using sync_test::NewFlag;

// Priorities are the console's: a lower number is more urgent, and a priority queue serves the
// more urgent first, in arrival order among equals.
TEST(EventFlagPriority, MoreUrgentWaitersAreReleasedFirst) {
    const struct {
        std::vector<int32_t> arrivals;
        std::vector<int> expected_tags;  // arrival indices in release order
    } cases[] = {
        {{700, 256, 700}, {1, 0, 2}},
        {{300, 200, 100, 200}, {2, 1, 3, 0}},
        {{500, 500, 500}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        const uint64_t id = NewFlag(kEventFlagMulti | kEventFlagPriority, 0);
        std::mutex order_lock;
        std::vector<int> order;
        std::vector<std::unique_ptr<std::thread>> threads;
        for (size_t tag = 0; tag < c.arrivals.size(); ++tag) {
            const int32_t priority = c.arrivals[tag];
            threads.push_back(std::make_unique<std::thread>([&, tag, priority] {
                runtime_thread_current()->attr.prio = priority;
                EXPECT_EQ(guest::sceKernelWaitEventFlag(id, 1, kEventFlagWaitAnd | kEventFlagClearPattern, nullptr,
                                                        nullptr),
                          ORBIS_OK);
                std::lock_guard guard(order_lock);
                order.push_back(static_cast<int>(tag));
            }));
            ASSERT_TRUE(FlagQueued(id, static_cast<uint32_t>(tag + 1))) << runtime_event_flag_waiters(id);
        }
        for (size_t released = 1; released <= c.arrivals.size(); ++released) {
            ASSERT_EQ(guest::sceKernelSetEventFlag(id, 1), ORBIS_OK);
            ASSERT_TRUE(sync_test::Eventually([&] {
                std::lock_guard guard(order_lock);
                return order.size() == released;
            }));
        }
        for (auto& thread : threads) thread->join();
        EXPECT_EQ(order, c.expected_tags);
        EXPECT_EQ(guest::sceKernelDeleteEventFlag(id), ORBIS_OK);
    }
}

}  // namespace
} // namespace event_flag_priority_test
