// The pipeline cache's worker pools: bounded queues with an urgent queue served first, draining
// on destruction, jobs and their failures, IR pools recycling and the worker count.
#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread.h"
#include "shader_recompiler/ir/program.h"
#include "video_core/renderer_vulkan/vk_async_compiler.h"

namespace Vulkan {
namespace async_compiler_test {
namespace {

// Holds a pool's only worker until opened.
struct Gate {
    std::promise<void> open_promise;
    // Initialised from open_promise, so it has to stay declared after it.
    std::shared_future<void> opened{open_promise.get_future().share()};
    std::atomic<bool> entered{false};

    // Submits a task that waits on the gate and returns once a worker has taken it, so the held
    // task no longer counts towards the queue. The task keeps a pointer to this gate, which must
    // live until the task ends.
    void Block(AsyncCompiler& pool) {
        ASSERT_TRUE(pool.Submit(
            [this] {
                entered = true;
                opened.wait();
            },
            false));
        // Without this wait the task could still sit in the queue, and the depth and capacity
        // checks of the callers would depend on timing.
        while (!entered) {
            std::this_thread::yield();
        }
    }
    // Lets go of whatever waits on opened. A promise takes one value, so a second call on the same
    // gate would throw.
    void Open() {
        open_promise.set_value();
    }
};

TEST(AsyncCompiler, AFullQueueRefusesUntilAWorkerTakesATask) {
    Gate gate; // outlives the pool's worker
    AsyncCompiler pool{1, 2};
    gate.Block(pool);
    // The queue holds two tasks and the one in the worker's hands is not counted, so there is
    // still room while no worker is idle.
    EXPECT_TRUE(pool.HasCapacity());
    EXPECT_FALSE(pool.HasIdleWorker());
    std::atomic<int> ran{0};
    EXPECT_TRUE(pool.Submit([&] { ++ran; }, false));
    // Urgent and normal tasks share the one bound: one of each fills the queue of two, and the
    // next of either kind is refused.
    EXPECT_TRUE(pool.Submit([&] { ++ran; }, true));
    EXPECT_EQ(pool.Depth(), 2u);
    EXPECT_FALSE(pool.HasCapacity());
    std::atomic<bool> refused_ran{false};
    EXPECT_FALSE(pool.Submit([&] { refused_ran = true; }, false));
    EXPECT_FALSE(pool.Submit([&] { refused_ran = true; }, true));
    gate.Open();
    // The opened worker takes a queued task, the depth drops below 2 and a place is free for the
    // submission that follows.
    while (pool.Depth() == 2) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(pool.Submit([&] { ++ran; }, false));
    // Two tasks from the full queue and the late one make 3. The counter is destroyed before the
    // pool, so the test may not leave until the last task has counted.
    while (ran != 3) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(refused_ran);
}

TEST(AsyncCompiler, UrgentTasksOvertakeEarlierNormalOnes) {
    std::vector<std::string> order;
    std::mutex order_mutex;
    auto record = [&](std::string what) {
        // The text is captured by copy because the parameter is gone by the time the task runs;
        // the list and its mutex outlive the pool.
        return [&, what] {
            std::lock_guard lock{order_mutex};
            order.push_back(what);
        };
    };
    {
        Gate gate;
        // With a single worker the order of running is the order of taking. The closing brace
        // destroys the pool, which runs what is queued, so the list is complete when it is
        // compared.
        AsyncCompiler pool{1, 8};
        gate.Block(pool);
        pool.Submit(record("normal 1"), false);
        pool.Submit(record("normal 2"), false);
        pool.Submit(record("urgent 1"), true);
        pool.Submit(record("urgent 2"), true);
        gate.Open();
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"urgent 1", "urgent 2", "normal 1", "normal 2"}));
}

TEST(AsyncCompiler, DestructionRunsEverythingQueuedAndStopRefuses) {
    std::atomic<int> ran{0};
    {
        Gate gate;
        AsyncCompiler pool{2, 64};
        // Holds one of the two workers; the other may already be running tasks while the loop
        // submits. All 40 fit in the queue of 64 even if it takes none.
        gate.Block(pool);
        for (int i = 0; i < 40; ++i) {
            ASSERT_TRUE(pool.Submit([&] { ++ran; }, i % 3 == 0));
        }
        // Has to come before the closing brace: the pool's destructor waits for the held task, and
        // nothing else would open the gate.
        gate.Open();
    }
    EXPECT_EQ(ran, 40);

    AsyncCompiler pool{1, 4};
    pool.Stop();
    EXPECT_FALSE(pool.Submit([&] { ++ran; }, false));
    // A stopped pool reports neither room nor an idle worker, although its queue is empty and its
    // worker has nothing to do.
    EXPECT_FALSE(pool.HasCapacity());
    EXPECT_FALSE(pool.HasIdleWorker());
}

// A job's result is ready before its worker is free again; waiting for the pool covers the
// rest of the task and everything queued behind it.
TEST(AsyncCompiler, WaitUntilIdleCoversTheWholeTaskAndTheQueue) {
    Gate gate;
    AsyncCompiler pool{1, 4};
    std::promise<void> result;
    std::future<void> result_ready = result.get_future();
    std::atomic<bool> tail_done{false};
    std::atomic<int> queued_ran{0};
    ASSERT_TRUE(pool.Submit(
        [&] {
            // The result is published in the middle of the task, and the gate then keeps the
            // worker busy with the remainder.
            result.set_value();
            gate.opened.wait();
            tail_done = true;
        },
        false));
    ASSERT_TRUE(pool.Submit([&] { ++queued_ran; }, false));
    ASSERT_TRUE(pool.Submit([&] { ++queued_ran; }, true));
    // Proves that the worker has taken the first task, so the check for an idle worker cannot run
    // too early.
    result_ready.wait();
    EXPECT_FALSE(pool.HasIdleWorker());
    gate.Open();
    pool.WaitUntilIdle();
    EXPECT_TRUE(tail_done);
    EXPECT_EQ(queued_ran, 2);
    EXPECT_TRUE(pool.HasIdleWorker());
    pool.WaitUntilIdle(); // an idle pool returns at once
}

TEST(AsyncCompiler, WorkersAreNumberedAndInitialized) {
    std::mutex mutex;
    std::vector<unsigned> initialized;
    std::vector<unsigned> seen;
    {
        std::promise<void> all_busy;
        std::shared_future<void> go = all_busy.get_future().share();
        std::atomic<int> arrived{0};
        // The third argument is called with each worker's number. It writes to the list under the
        // mutex because the workers start concurrently.
        AsyncCompiler pool{3, 16, [&](unsigned worker) {
                               std::lock_guard lock{mutex};
                               initialized.push_back(worker);
                           }};
        for (int i = 0; i < 3; ++i) {
            pool.Submit(
                [&] {
                    {
                        std::lock_guard lock{mutex};
                        seen.push_back(AsyncCompiler::WorkerIndex());
                    }
                    // Each task stays on its worker until three have arrived, so no worker can
                    // take two and the three indices must differ. The atomic increment yields 3
                    // once, so the promise is set once.
                    if (++arrived == 3) {
                        all_busy.set_value();
                    }
                    go.wait();
                },
                false);
        }
        go.wait();
        // The three tasks have left the queue by now, so nothing adds waiting time between the two
        // calls and the second one reads zero.
        EXPECT_GE(pool.QueueWaitNs(), 0u);
        EXPECT_EQ(pool.QueueWaitNs(), 0u); // taken and reset
    }
    // The workers start and take tasks in no fixed order, so the lists are compared sorted.
    std::sort(initialized.begin(), initialized.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(initialized, (std::vector<unsigned>{0, 1, 2}));
    EXPECT_EQ(seen, (std::vector<unsigned>{0, 1, 2}));
    // A thread outside the pool also gets 0, so the index alone does not tell it from the first
    // worker.
    EXPECT_EQ(AsyncCompiler::WorkerIndex(), 0u);
}

TEST(AsyncJob, StartPollAndFailures) {
    Gate gate;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    AsyncCompiler pool{1, 1};
    gate.Block(pool);

    AsyncJob<int> filler;
    // Takes the single place in the queue while the gate holds the worker.
    ASSERT_TRUE(filler.Start(pool, [] { return 1; }, false));
    // The queue is full: refused, and the job can be started again later.
    AsyncJob<int> job;
    EXPECT_FALSE(job.Start(pool, [] { return 42; }, false));
    EXPECT_FALSE(job.Started());
    EXPECT_FALSE(job.Poll());
    gate.Open();
    // Once the filler has finished, the queue of one is empty again and the next start has room.
    // The later waits in this test serve the same purpose.
    filler.Wait();
    EXPECT_EQ(filler.Poll(), 1);
    EXPECT_FALSE(filler.Poll()); // taken

    ASSERT_TRUE(job.Start(pool, [released] {
        released.wait();
        return 42;
    }, false));
    // A job in flight cannot be started again; the 42 polled below shows that the first function
    // was kept.
    EXPECT_FALSE(job.Start(pool, [] { return 0; }, false));
    EXPECT_FALSE(job.Poll()); // still pending
    release.set_value();
    job.Wait();
    EXPECT_EQ(job.Poll(), 42);
    EXPECT_FALSE(job.Failed());

    AsyncJob<int> standard;
    ASSERT_TRUE(standard.Start(pool, []() -> int { throw std::runtime_error("bad shader"); }, true));
    standard.Wait();
    // The exception does not leave the worker: polling yields no value, and the job keeps the
    // exception's message.
    EXPECT_FALSE(standard.Poll());
    EXPECT_TRUE(standard.Failed());
    EXPECT_EQ(standard.Error(), "bad shader");
    EXPECT_FALSE(standard.Poll());

    AsyncJob<int> other;
    // An int carries no message, so the job reports a fixed text instead.
    ASSERT_TRUE(other.Start(pool, []() -> int { throw 7; }, false));
    other.Wait();
    EXPECT_FALSE(other.Poll());
    EXPECT_TRUE(other.Failed());
    EXPECT_EQ(other.Error(), "Unknown compiler error");
}

TEST(CompilerPool, AcquireReuseAndTheRetainedBound) {
    CompilerPool<Shader::Pools> pools{8};
    auto [first, reused] = pools.Acquire();
    EXPECT_FALSE(reused);
    ASSERT_NE(first, nullptr);
    // Kept as a raw pointer for comparison, since recycling moves the owner away.
    Shader::Pools* const address = first.get();
    pools.Recycle(std::move(first));
    EXPECT_EQ(pools.Retained(), 1u);
    auto [again, reused_again] = pools.Acquire();
    EXPECT_TRUE(reused_again);
    EXPECT_EQ(again.get(), address);
    EXPECT_EQ(pools.Retained(), 0u);

    std::vector<std::unique_ptr<Shader::Pools>> many;
    // Nine are held at once, so none can be a reuse of another. Returning them goes one past the
    // bound of eight, and the ninth is not retained.
    for (int i = 0; i < 9; ++i) {
        many.push_back(pools.Acquire().first);
    }
    for (auto& p : many) {
        pools.Recycle(std::move(p));
    }
    EXPECT_EQ(pools.Retained(), 8u);
    // A null pointer is accepted and takes no place among the retained ones.
    pools.Recycle(nullptr);
    EXPECT_EQ(pools.Retained(), 8u);
}

TEST(AsyncCompiler, TheCacheSPoolsNameTheirWorkersAndBoundTheirQueues) {
    for (const bool capture : {true, false}) {
        auto pool = capture ? MakeCapturePool(2) : MakeCompilePool(2);
        std::mutex mutex;
        std::vector<std::string> names;
        Gate gate;
        std::atomic<int> arrived{0};
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(pool->Submit(
                [&] {
                    {
                        std::lock_guard lock{mutex};
                        names.push_back(Common::GetCurrentThreadName());
                    }
                    ++arrived;
                    gate.opened.wait();
                },
                capture));
        }
        // Both workers must hold a task before the queue is filled; a task still queued would use
        // up a place and make the count below wrong.
        while (arrived != 2) {
            std::this_thread::yield();
        }
        // Capture: one queued task per worker; compile: 64.
        const std::size_t room = capture ? 2 : 64;
        for (std::size_t i = 0; i < room; ++i) {
            EXPECT_TRUE(pool->Submit([] {}, capture));
        }
        EXPECT_FALSE(pool->Submit([] {}, capture));
        gate.Open();
        // Destroyed by hand because the tasks refer to locals declared after the pool, which would
        // otherwise die first. It also ends the workers, so the names can be read without the
        // lock.
        pool.reset();
        std::sort(names.begin(), names.end());
        const std::string base = capture ? "ps4:ShaderCapture" : "ps4:ShaderCompile";
        EXPECT_EQ(names, (std::vector<std::string>{base + "0", base + "1"}));
    }
}

// Which pool's worker runs the calling thread: 1 or 2 in SubmitAcross's pools, else 0.
thread_local int pool_tag = 0;

// The first pool's tasks (as many as it has workers) run there, the rest on the second pool,
// handed over by a task of the first rather than by the caller: while the first pool's only
// worker is held, nothing has reached the second. A missing or refusing first pool leaves them
// all to the caller.
TEST(SubmitAcross, TheFirstPoolTakesItsShareAndHandsTheRestOver) {
    struct Case {
        const char* what;
        bool first_exists;
        bool first_stopped;
        bool second_exists;
        std::size_t count;
        // Expected runs on each pool. With 4 tasks and one worker in the first pool, 1 runs there
        // and 3 on the second; without a second pool those 3 run nowhere.
        int on_first;
        int on_second;
    };
    const std::vector<Case> table{
        {"both pools", true, false, true, 4, 1, 3},
        {"one task", true, false, true, 1, 1, 0},
        {"no task", true, false, true, 0, 0, 0},
        {"no first pool", false, false, true, 4, 0, 4},
        {"first pool refuses", true, true, true, 4, 0, 4},
        {"no second pool", true, false, false, 4, 1, 0},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<AsyncCompiler> first;
        std::unique_ptr<AsyncCompiler> second;
        if (c.first_exists) {
            // The callback runs on the worker's own thread, which is what lets it set that
            // thread's tag.
            first = std::make_unique<AsyncCompiler>(1, 8, [](unsigned) { pool_tag = 1; });
        }
        if (c.second_exists) {
            second = std::make_unique<AsyncCompiler>(3, 8, [](unsigned) { pool_tag = 2; });
        }
        Gate gate;
        if (first) {
            // Comes before the stop because a stopped pool would refuse the gate's task. The stop
            // itself returns while the worker is still held.
            gate.Block(*first);
            if (c.first_stopped) {
                first->Stop();
            }
        }
        // Indexed by the tag of the running thread; slot 0 would show a task run outside both
        // pools.
        std::array<std::atomic<int>, 3> ran{};
        SubmitAcross(first.get(), second.get(), [&ran] { ++ran[pool_tag]; }, c.count);
        // Applies when the first pool takes a share. Waiting for the second pool first makes the
        // zero certain, as a task wrongly submitted there would have finished. In the other cases
        // the caller submits to the second pool directly.
        if (second && c.on_first != 0) {
            second->WaitUntilIdle();
            EXPECT_EQ(ran[2].load(), 0) << "submitted to the second pool by the caller";
        }
        if (first) {
            gate.Open();
            // The first pool is waited for before the second, since its task does the handing
            // over; in the reverse order the second could look idle before its tasks arrive.
            first->WaitUntilIdle();
        }
        if (second) {
            second->WaitUntilIdle();
        }
        EXPECT_EQ(ran[0].load(), 0);
        EXPECT_EQ(ran[1].load(), c.on_first);
        EXPECT_EQ(ran[2].load(), c.on_second);
    }
}

TEST(CompilerPool, WorkerCountFollowsTheProcessors) {
    // The rows fit half the processors, rounded down and kept between 1 and 6: 11 gives 5, 1 is
    // raised from 0 to 1, and 64 is cut from 32 to 6.
    const std::vector<std::pair<std::size_t, std::size_t>> table{
        {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 4}, {11, 5}, {12, 6}, {64, 6}};
    for (const auto& [processors, workers] : table) {
        EXPECT_EQ(Detail::CompilerWorkerCount(processors), workers) << processors;
    }
    // The real count depends on the machine, so just the lower limit is checked.
    EXPECT_GE(CompilerWorkerCount(), 1u);
}

} // namespace
} // namespace async_compiler_test
} // namespace Vulkan
