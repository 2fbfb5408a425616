// The texture bind helper's hand-over on its own: tasks run on the helper thread, joins from the
// forking thread and from any other thread (the copy layer's hook) wait for them, a join on the
// helper itself does nothing, and a helper that went to sleep is woken by the next fork. Also
// built with ThreadSanitizer.
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_bind_helper.h"

namespace Vulkan {
namespace bind_helper_test {
namespace {

// Polls until `done` holds; the deadline only turns a hang into a failure.
template <typename F>
bool Eventually(F&& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

struct Work {
    BindHelper* helper = nullptr;
    std::atomic<int> runs{0};
    std::atomic<bool> ran_on_helper{false};
    std::atomic<bool> started{false};
    std::atomic<bool> release{true};
    std::atomic<int> clock{0};
    int finished_at = -1; // written by the task, read after a join

    static void Run(void* context) {
        Work& work = *static_cast<Work*>(context);
        work.ran_on_helper = BindHelper::OnHelper();
        // The copy layer's hook reached from the helper itself returns at once.
        work.helper->Join();
        work.started = true;
        while (!work.release.load()) {
            std::this_thread::yield();
        }
        work.finished_at = work.clock.fetch_add(1);
        work.runs.fetch_add(1);
    }
};

TEST(BindHelper, WithoutTheThreadNothingIsOutstanding) {
    BindHelper helper{false};
    EXPECT_FALSE(helper.Available());
    EXPECT_FALSE(helper.Active());
    helper.Join(); // returns: nothing was handed over
    EXPECT_FALSE(BindHelper::OnHelper());
}

TEST(BindHelper, ForkedTasksRunOnTheHelperAndJoinWaitsForThem) {
    BindHelper helper{true};
    ASSERT_TRUE(helper.Available());
    Work work;
    work.helper = &helper;
    for (int i = 1; i <= 100; ++i) {
        helper.Fork(&Work::Run, &work);
        EXPECT_TRUE(helper.Active());
        helper.Join();
        EXPECT_FALSE(helper.Active());
        ASSERT_EQ(work.runs.load(), i);
        EXPECT_EQ(helper.Done(), static_cast<u64>(i));
    }
    EXPECT_TRUE(work.ran_on_helper.load());
    EXPECT_FALSE(BindHelper::OnHelper());
}

// Another thread's join (the copy layer's hook) waits for the task and ends the hand-over; the
// forking thread's own join then returns at once.
TEST(BindHelper, AJoinFromAnotherThreadWaitsForTheTask) {
    BindHelper helper{true};
    Work work;
    work.helper = &helper;
    work.release = false;
    helper.Fork(&Work::Run, &work);
    ASSERT_TRUE(Eventually([&] { return work.started.load(); }));

    std::atomic<bool> entering{false};
    int joined_at = -1;
    std::thread other{[&] {
        entering = true;
        helper.Join();
        joined_at = work.clock.fetch_add(1);
    }};
    ASSERT_TRUE(Eventually([&] { return entering.load(); }));
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::yield(); // gives a join that does not wait the chance to finish
    }
    work.release = true;
    other.join();
    EXPECT_EQ(work.finished_at, 0);
    EXPECT_EQ(joined_at, 1) << "the other thread finished its join before the task";
    EXPECT_FALSE(helper.Active());
    helper.Join();
    EXPECT_EQ(work.runs.load(), 1);
}

// The shape of a draw's fork: the helper fills its half of one list (the texture side) while the
// forking thread fills the other half (the buffer side); whichever thread joins then reads the
// helper's half, and the next fork's task reads what the forking thread wrote before it. Under
// ThreadSanitizer this shows that the hand-over orders every access.
TEST(BindHelper, BothHalvesOfAForkAreSeenByTheThreadThatJoins) {
    BindHelper helper{true};
    struct Halves {
        std::array<int, 64> slots{};
        int round = 0; // written by the forking thread before each fork

        static void Run(void* context) {
            Halves& halves = *static_cast<Halves*>(context);
            for (int i = 32; i < 64; ++i) {
                halves.slots[i] = halves.round * 100 + i;
            }
        }
    } halves;
    const auto expect_half = [&](int round, int from) {
        for (int i = from; i < from + 32; ++i) {
            ASSERT_EQ(halves.slots[i], round * 100 + i) << "round " << round;
        }
    };
    for (int round = 1; round <= 200; ++round) {
        halves.round = round;
        helper.Fork(&Halves::Run, &halves);
        for (int i = 0; i < 32; ++i) {
            halves.slots[i] = round * 100 + i;
        }
        if (round % 2 == 0) {
            helper.Join();
        } else {
            // The copy layer's hook on another thread ends the hand-over.
            std::thread other{[&] {
                helper.Join();
                expect_half(round, 32);
            }};
            other.join();
            EXPECT_FALSE(helper.Active());
            helper.Join();
        }
        expect_half(round, 0);
        expect_half(round, 32);
    }
}

// A helper blocked after its spin is woken by the next fork.
TEST(BindHelper, ASleepingHelperIsWokenByAFork) {
    BindHelper helper{true};
    Work work;
    work.helper = &helper;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(Eventually([&] { return helper.Sleeping(); }));
        helper.Fork(&Work::Run, &work);
        helper.Join();
        EXPECT_EQ(work.runs.load(), i);
    }
}

} // namespace
} // namespace bind_helper_test
} // namespace Vulkan
