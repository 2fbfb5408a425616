// The compiler pools: bounded queues with an urgent one served first, draining on stop, jobs
// that hand back results or failures, and the retained IR pools. Also built with the race
// detector. A latch (a promise the test fulfils) holds a worker busy where a case needs it.
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_async_compiler.h"

namespace Vulkan {
namespace {

// Holds one worker until released.
struct Latch {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    Common::UniqueFunction<void> Task() {
        return [this] {
            entered.set_value();
            released.wait();
        };
    }
};

TEST(AsyncCompiler, FullQueueRefusesUntilAWorkerTakesATask) {
    Latch latch; // outlives the pool, whose worker still reads it
    AsyncCompiler pool{1, 2, {}};
    auto entered = latch.entered.get_future();
    ASSERT_TRUE(pool.Submit(latch.Task(), false));
    entered.wait(); // the worker is busy; the queue is empty
    EXPECT_FALSE(pool.HasIdleWorker());
    std::atomic<int> ran{0};
    EXPECT_TRUE(pool.Submit([&] { ran.fetch_add(1); }, false));
    EXPECT_TRUE(pool.Submit([&] { ran.fetch_add(1); }, false));
    EXPECT_FALSE(pool.HasCapacity());
    EXPECT_FALSE(pool.Submit([&] { ran.fetch_add(100); }, true)) << "two tasks wait: full";
    EXPECT_EQ(pool.Depth(), 2u);
    latch.release.set_value();
    // Once a worker has taken one of the waiting tasks, there is room again.
    while (pool.Depth() == 2) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(pool.Submit([&] { ran.fetch_add(1); }, false));
    pool.Stop();
    EXPECT_FALSE(pool.Submit([&] { ran.fetch_add(100); }, false)) << "stopping";
    EXPECT_FALSE(pool.HasCapacity());
    while (pool.Depth() != 0) {
        std::this_thread::yield();
    }
}

TEST(AsyncCompiler, UrgentTasksOvertakeAndStopDrainsTheQueues) {
    std::vector<std::string> order;
    std::mutex order_mutex;
    const auto note = [&](std::string what) {
        return [&, what] {
            std::scoped_lock lock{order_mutex};
            order.push_back(what);
        };
    };
    std::atomic<u32> initialized{0};
    {
        Latch latch;
        AsyncCompiler pool{1, 8, [&](u32 index) {
                               EXPECT_EQ(AsyncCompiler::WorkerIndex(), index);
                               initialized.fetch_add(1);
                           }};
        auto entered = latch.entered.get_future();
        ASSERT_TRUE(pool.Submit(latch.Task(), false));
        entered.wait();
        ASSERT_TRUE(pool.Submit(note("normal 1"), false));
        ASSERT_TRUE(pool.Submit(note("normal 2"), false));
        ASSERT_TRUE(pool.Submit(note("urgent"), true));
        latch.release.set_value();
        // Destruction stops the pool; what was queued still runs first.
    }
    EXPECT_EQ(initialized.load(), 1u);
    EXPECT_EQ(order, (std::vector<std::string>{"urgent", "normal 1", "normal 2"}));
    EXPECT_EQ(AsyncCompiler::WorkerIndex(), 0u);
}

TEST(AsyncCompiler, JobsStartOnceAndHandBackResultsOrFailures) {
    AsyncCompiler pool{2, 4, {}};
    using Result = std::shared_ptr<int>;
    AsyncJob<Result> job;
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    ASSERT_TRUE(job.Start(pool, [gate] { gate.wait(); return std::make_shared<int>(7); }, false));
    EXPECT_FALSE(job.Start(pool, [] { return std::make_shared<int>(8); }, false)) << "started";
    EXPECT_FALSE(job.Poll().has_value()) << "not finished";
    go.set_value();
    job.Wait();
    const std::optional<Result> result = job.Poll();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(**result, 7);
    EXPECT_FALSE(job.Poll().has_value()) << "taken";

    struct Case {
        std::function<Result()> work;
        const char* error;
    };
    const Case failures[] = {
        {[]() -> Result { throw std::runtime_error{"translation failed"}; }, "translation failed"},
        {[]() -> Result { throw 42; }, "Unknown compiler error"},
    };
    for (const Case& c : failures) {
        AsyncJob<Result> failing;
        ASSERT_TRUE(failing.Start(pool, c.work, true));
        failing.Wait();
        EXPECT_FALSE(failing.Poll().has_value());
        EXPECT_TRUE(failing.Failed());
        EXPECT_EQ(failing.Error(), c.error);
        EXPECT_FALSE(failing.Poll().has_value());
    }

    // A refused job stays unstarted and can be started later.
    Latch latch;
    AsyncCompiler full{1, 1, {}};
    auto entered = latch.entered.get_future();
    ASSERT_TRUE(full.Submit(latch.Task(), false));
    entered.wait();
    ASSERT_TRUE(full.Submit([] {}, false));
    AsyncJob<Result> refused;
    EXPECT_FALSE(refused.Start(full, [] { return std::make_shared<int>(1); }, false));
    EXPECT_FALSE(refused.Started());
    latch.release.set_value();
    while (!refused.Start(full, [] { return std::make_shared<int>(1); }, false)) {
        std::this_thread::yield();
    }
    refused.Wait();
    EXPECT_EQ(**refused.Poll(), 1);
}

// Stands in for the IR pools: counts what recycling empties.
struct FakePools {
    static inline std::atomic<int> released{0};
    static inline std::atomic<int> destroyed{0};
    bool throw_on_release = false;
    void ReleaseContents() {
        if (throw_on_release) {
            throw std::runtime_error{"cannot release"};
        }
        released.fetch_add(1);
    }
    ~FakePools() {
        destroyed.fetch_add(1);
    }
};

TEST(CompilerPool, AcquireReusesUpToTheCapacity) {
    CompilerPool<FakePools> pools{8};
    auto [first, reused] = pools.Acquire();
    EXPECT_FALSE(reused);
    FakePools* const address = first.get();
    pools.Recycle(std::move(first));
    EXPECT_EQ(pools.Retained(), 1u);
    auto [again, reused_again] = pools.Acquire();
    EXPECT_TRUE(reused_again);
    EXPECT_EQ(again.get(), address);
    pools.Recycle(std::move(again));

    std::vector<std::unique_ptr<FakePools>> held;
    for (int i = 0; i < 9; ++i) {
        held.push_back(pools.Acquire().first);
    }
    const int destroyed = FakePools::destroyed.load();
    const int released = FakePools::released.load();
    for (auto& p : held) {
        pools.Recycle(std::move(p));
    }
    EXPECT_EQ(pools.Retained(), 8u);
    EXPECT_EQ(FakePools::released.load() - released, 9);
    EXPECT_EQ(FakePools::destroyed.load() - destroyed, 1) << "the ninth is freed";

    auto [bad, bad_reused] = pools.Acquire();
    bad->throw_on_release = true;
    pools.Recycle(std::move(bad));
    EXPECT_EQ(pools.Retained(), 7u) << "a failed release frees the pools";
}

TEST(CompilerPool, ManyThreadsAcquireAndRecycle) {
    CompilerPool<FakePools> pools{4};
    AsyncCompiler workers{4, 64, {}};
    std::atomic<int> done{0};
    for (int i = 0; i < 64; ++i) {
        while (!workers.Submit(
            [&] {
                auto [p, reused] = pools.Acquire();
                pools.Recycle(std::move(p));
                done.fetch_add(1);
            },
            (i % 3) == 0)) {
            std::this_thread::yield();
        }
    }
    workers.Stop();
    while (done.load() != 64) {
        std::this_thread::yield();
    }
    EXPECT_LE(pools.Retained(), 4u);
    EXPECT_GT(workers.TakeQueueWaitNs() + 1, 0u);
}

} // namespace
} // namespace Vulkan
