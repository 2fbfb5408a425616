// GPU ticks, the command pool and the scheduler on the software device with validation on.
// Host-signalled timeline semaphores hold the GPU back or move ticks on, so that every
// "not yet" and "now" below is decided by the test, not by timing.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "validation_watch.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace Vulkan {
namespace vk_scheduler_test {
namespace {

using namespace std::chrono_literals;

class SchedulerOnLlvmpipe : public testing::Test {
protected:
    static void SetUpTestSuite() {
        StderrValidationWatch watch;
        testing::internal::CaptureStdout();
        instance = new Instance(Frontend::WindowSystemInfo{}, -1, true);
        testing::internal::GetCapturedStdout();
    }
    static void TearDownTestSuite() {
        delete instance;
        instance = nullptr;
    }

    vk::Device Device() const {
        return instance->GetDevice();
    }

    vk::UniqueSemaphore Timeline() {
        const vk::StructureChain<vk::SemaphoreCreateInfo, vk::SemaphoreTypeCreateInfo> info{
            {}, {.semaphoreType = vk::SemaphoreType::eTimeline, .initialValue = 0}};
        auto [result, semaphore] = Device().createSemaphoreUnique(info.get<vk::SemaphoreCreateInfo>());
        EXPECT_EQ(result, vk::Result::eSuccess);
        return std::move(semaphore);
    }
    void HostSignal(vk::Semaphore semaphore, u64 value) {
        ASSERT_EQ(Device().signalSemaphore({.semaphore = semaphore, .value = value}),
                  vk::Result::eSuccess);
    }
    u64 Counter(vk::Semaphore semaphore) {
        auto [result, value] = Device().getSemaphoreCounterValue(semaphore);
        EXPECT_EQ(result, vk::Result::eSuccess);
        return value;
    }
    // Waits on the driver directly, leaving the master semaphore's cached tick alone.
    void DriverWait(vk::Semaphore semaphore, u64 value) {
        const vk::SemaphoreWaitInfo info{.semaphoreCount = 1, .pSemaphores = &semaphore,
                                         .pValues = &value};
        ASSERT_EQ(Device().waitSemaphores(info, 60'000'000'000ULL), vk::Result::eSuccess);
    }

    StderrValidationWatch watch;
    static Instance* instance;
};

Instance* SchedulerOnLlvmpipe::instance = nullptr;

TEST_F(SchedulerOnLlvmpipe, MasterSemaphoreTicks) {
    Semaphore semaphore{*instance};
    EXPECT_EQ(semaphore.CurrentTick(), 1u);
    EXPECT_EQ(semaphore.KnownGpuTick(), 0u);
    EXPECT_TRUE(semaphore.IsFree(0));
    EXPECT_FALSE(semaphore.IsFree(1));

    EXPECT_EQ(semaphore.NextTick(), 1u);
    EXPECT_EQ(semaphore.CurrentTick(), 2u);
    HostSignal(semaphore.Handle(), 1);
    EXPECT_EQ(semaphore.KnownGpuTick(), 0u) << "the cached tick moves only when asked";
    EXPECT_TRUE(semaphore.IsFree(1));
    EXPECT_EQ(semaphore.KnownGpuTick(), 1u);

    // Wait blocks until the value is reached, then knows it.
    std::atomic<bool> returned{false};
    std::thread waiter{[&] {
        semaphore.Wait(3);
        returned = true;
    }};
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());
    HostSignal(semaphore.Handle(), 4);
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_GE(semaphore.KnownGpuTick(), 3u);

    // Concurrent refreshes settle on the driver's value.
    Semaphore other{*instance};
    HostSignal(other.Handle(), 9);
    std::vector<std::thread> refreshers;
    for (int i = 0; i < 4; ++i) {
        refreshers.emplace_back([&] { other.Refresh(); });
    }
    for (auto& t : refreshers) {
        t.join();
    }
    EXPECT_EQ(other.KnownGpuTick(), 9u);
    EXPECT_FALSE(other.WaitFor(10, 1'000'000));
}

// A pool whose resources are just the allocation calls it receives.
class RecordingPool final : public ResourcePool {
public:
    explicit RecordingPool(Semaphore* semaphore) : ResourcePool{semaphore, 4} {}
    std::size_t Commit() {
        return CommitResource();
    }
    using ResourcePool::HintIterator;
    using ResourcePool::SlotCount;
    std::vector<std::pair<std::size_t, std::size_t>> allocations;

protected:
    void Allocate(std::size_t begin, std::size_t end) override {
        allocations.emplace_back(begin, end);
    }
};

TEST_F(SchedulerOnLlvmpipe, ResourcePoolReusesSlotsByTickAndGrows) {
    Semaphore semaphore{*instance};
    RecordingPool pool{&semaphore};
    using Range = std::pair<std::size_t, std::size_t>;

    // The first commit creates four slots and takes slot 0.
    EXPECT_EQ(pool.Commit(), 0u);
    EXPECT_EQ(pool.allocations, (std::vector<Range>{{0, 4}}));
    EXPECT_EQ(pool.HintIterator(), 1u);
    // Stamp slots 1..3 with ticks 2..4, as one commit per submission would.
    for (std::size_t slot = 1; slot < 4; ++slot) {
        semaphore.NextTick();
        EXPECT_EQ(pool.Commit(), slot);
    }
    EXPECT_EQ(pool.HintIterator(), 0u) << "wraps after the last slot";

    // The GPU has passed no tick: every slot is busy and the pool grows.
    semaphore.NextTick(); // recording tick 5
    EXPECT_EQ(pool.Commit(), 4u);
    EXPECT_EQ(pool.allocations, (std::vector<Range>{{0, 4}, {4, 8}}));
    EXPECT_EQ(pool.SlotCount(), 8u);
    // Slots 5..7 were never used and are taken in rotation.
    EXPECT_EQ(pool.Commit(), 5u);
    EXPECT_EQ(pool.Commit(), 6u);
    EXPECT_EQ(pool.Commit(), 7u);

    // The driver has passed tick 1 but the cached tick is stale: the commit refreshes and
    // reuses slot 0 (stamp 1 equals the GPU tick) instead of growing.
    HostSignal(semaphore.Handle(), 1);
    EXPECT_EQ(semaphore.KnownGpuTick(), 0u);
    EXPECT_EQ(pool.Commit(), 0u);
    EXPECT_EQ(semaphore.KnownGpuTick(), 1u);
    // Slot 1 is stamped 2, one above the GPU tick: not free, nothing else is, so it grows.
    EXPECT_EQ(pool.Commit(), 8u);
    EXPECT_EQ(pool.allocations.size(), 3u);
}

TEST_F(SchedulerOnLlvmpipe, TicksAdvancePerSubmissionAndWaitsReturnAfterTheGpu) {
    Scheduler scheduler{*instance};
    EXPECT_EQ(scheduler.CurrentTick(), 1u);
    scheduler.WaitSubmitted(); // nothing submitted: returns at once
    EXPECT_EQ(scheduler.CurrentTick(), 1u);

    scheduler.Flush();
    scheduler.Flush();
    EXPECT_EQ(scheduler.CurrentTick(), 3u);
    scheduler.WaitSubmitted();
    EXPECT_TRUE(scheduler.IsFree(2));
    EXPECT_EQ(scheduler.CurrentTick(), 3u);

    // Waiting for the tick being recorded submits it first.
    const u64 recording = scheduler.CurrentTick();
    scheduler.Wait(recording);
    EXPECT_EQ(scheduler.CurrentTick(), recording + 1);
    EXPECT_GE(scheduler.GetWorkSemaphore()->KnownGpuTick(), recording);
    // A tick that has passed: no submission.
    scheduler.Wait(recording);
    EXPECT_EQ(scheduler.CurrentTick(), recording + 1);

    // Finish with nothing recorded still submits and waits.
    scheduler.Finish();
    EXPECT_EQ(scheduler.CurrentTick(), recording + 2);
    EXPECT_GE(Counter(scheduler.GetWorkSemaphore()->Handle()), recording + 1);
}

TEST_F(SchedulerOnLlvmpipe, RecordedCommandsRunUnderTheirTick) {
    Scheduler scheduler{*instance};
    MemoryAllocator& allocator = *instance->GetAllocator();
    AllocationInfo info{};
    auto [result, buffer, allocation] = allocator.CreateBuffer(
        {.size = 256, .usage = vk::BufferUsageFlagBits::eTransferDst},
        {.flags = AllocationFlags::Mapped | AllocationFlags::HostAccessRandom,
         .usage = MemoryUsage::AutoPreferHost},
        &info);
    ASSERT_EQ(result, vk::Result::eSuccess);
    std::memset(info.mapped_data, 0, 256);

    // The recording is made at once, and counted as such for the frame statistics.
    const u64 direct = Scheduler::direct_recordings.load();
    scheduler.Record([buffer](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(buffer, 0, 128, 0xA5A5A5A5u);
        Scheduler::RecordFullBarrier(cmdbuf);
    });
    EXPECT_EQ(Scheduler::direct_recordings.load(), direct + 1);
    scheduler.CommandBuffer().fillBuffer(buffer, 128, 128, 0x5A5A5A5Au);
    const u64 tick = scheduler.CurrentTick();
    scheduler.Finish();
    EXPECT_TRUE(scheduler.IsFree(tick));
    ASSERT_EQ(allocator.Invalidate(allocation, 0, VK_WHOLE_SIZE), vk::Result::eSuccess);
    const auto* bytes = static_cast<const u8*>(info.mapped_data);
    EXPECT_EQ(bytes[0], 0xA5);
    EXPECT_EQ(bytes[127], 0xA5);
    EXPECT_EQ(bytes[128], 0x5A);
    EXPECT_EQ(bytes[255], 0x5A);
    allocator.DestroyBuffer(buffer, allocation);
}

TEST_F(SchedulerOnLlvmpipe, DeferredWorkRunsAfterItsTickAndNotBefore) {
    Scheduler scheduler{*instance};
    vk::UniqueSemaphore gate = Timeline();
    std::vector<int> ran;

    const u64 first_tick = scheduler.CurrentTick();
    scheduler.DeferOperation([&ran] { ran.push_back(1); });
    SubmitInfo info{};
    info.AddWait(*gate, 1); // the GPU cannot finish this submission before the host says so
    scheduler.Flush(info);
    // Deferred right after a submission: stamped with the new tick.
    scheduler.DeferOperation([&ran] { ran.push_back(2); });

    scheduler.PopPendingOperations();
    EXPECT_TRUE(ran.empty());

    HostSignal(*gate, 1);
    scheduler.Wait(first_tick);
    scheduler.PopPendingOperations();
    EXPECT_EQ(ran, (std::vector<int>{1}));

    // An operation that defers another during a pass: no deadlock, the new one waits for a
    // later tick.
    scheduler.Finish();
    scheduler.DeferOperation([&] {
        ran.push_back(3);
        scheduler.DeferOperation([&ran] { ran.push_back(4); });
    });
    scheduler.PopPendingOperations();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    scheduler.Finish();
    scheduler.PopPendingOperations();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    scheduler.Finish();
    scheduler.PopPendingOperations();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(SchedulerOnLlvmpipe, OnlyEveryThirtySecondIdlePassAsksTheDriver) {
    Scheduler scheduler{*instance};
    vk::UniqueSemaphore gate = Timeline();
    bool ran = false;
    scheduler.DeferOperation([&ran] { ran = true; });
    SubmitInfo info{};
    info.AddWait(*gate, 1);
    scheduler.Flush(info); // its own pass finds the operation not due: pass 1
    HostSignal(*gate, 1);
    DriverWait(scheduler.GetWorkSemaphore()->Handle(), 1);

    for (int pass = 2; pass < 32; ++pass) {
        scheduler.PopPendingOperations();
        ASSERT_FALSE(ran) << "pass " << pass;
        ASSERT_EQ(scheduler.GetWorkSemaphore()->KnownGpuTick(), 0u) << "pass " << pass;
    }
    scheduler.PopPendingOperations(); // pass 32 refreshes
    EXPECT_TRUE(ran);
    EXPECT_EQ(scheduler.GetWorkSemaphore()->KnownGpuTick(), 1u);
}

TEST_F(SchedulerOnLlvmpipe, PriorityWorkRunsOnItsOwnThreadOnceTheTickPasses) {
    Scheduler scheduler{*instance};
    vk::UniqueSemaphore gate = Timeline();
    std::promise<std::thread::id> ran_on;
    std::future<std::thread::id> ran = ran_on.get_future();
    scheduler.DeferPriorityOperation([&ran_on] { ran_on.set_value(std::this_thread::get_id()); });
    SubmitInfo info{};
    info.AddWait(*gate, 1);
    scheduler.Flush(info);
    EXPECT_EQ(ran.wait_for(100ms), std::future_status::timeout);
    HostSignal(*gate, 1);
    ASSERT_EQ(ran.wait_for(60s), std::future_status::ready);
    EXPECT_NE(ran.get(), std::this_thread::get_id());
}

TEST_F(SchedulerOnLlvmpipe, DestroyingASchedulerRunsNoQueuedWork) {
    std::atomic<int> ran{0};
    {
        Scheduler scheduler{*instance};
        // Stamped with tick 1, which is never submitted.
        scheduler.DeferOperation([&ran] { ++ran; });
        scheduler.DeferPriorityOperation([&ran] { ++ran; });
        std::this_thread::sleep_for(20ms); // let the priority thread start waiting for it
    }
    EXPECT_EQ(ran.load(), 0);
}

TEST_F(SchedulerOnLlvmpipe, SubmitInfoSignalsAndHooks) {
    Scheduler scheduler{*instance};
    std::vector<vk::UniqueSemaphore> semaphores;
    for (int i = 0; i < 4; ++i) {
        semaphores.push_back(Timeline());
    }
    // The on-submit hook sees each submission's SubmitInfo and may add to it.
    int hook_calls = 0;
    scheduler.SetSubmitCallback([&](SubmitInfo& info) {
        ++hook_calls;
        EXPECT_EQ(info.num_signal_semas, 2u);
        info.AddSignal(*semaphores[3], 40);
    });
    SubmitInfo info{};
    info.AddSignal(*semaphores[0], 10);
    info.AddSignal(*semaphores[1], 20);
    auto [fence_result, fence] = Device().createFenceUnique({});
    ASSERT_EQ(fence_result, vk::Result::eSuccess);
    info.AddSignal(*fence);
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush(info);
    EXPECT_EQ(hook_calls, 1);
    ASSERT_EQ(Device().waitForFences(*fence, VK_TRUE, 60'000'000'000ULL), vk::Result::eSuccess);
    // A signalled fence does not prove that the submission's timeline values are visible yet:
    // wait for each value, then check that none went past it.
    DriverWait(*semaphores[0], 10);
    DriverWait(*semaphores[1], 20);
    DriverWait(*semaphores[3], 40);
    DriverWait(scheduler.GetWorkSemaphore()->Handle(), tick);
    EXPECT_EQ(Counter(*semaphores[0]), 10u);
    EXPECT_EQ(Counter(*semaphores[1]), 20u);
    EXPECT_EQ(Counter(*semaphores[2]), 0u) << "not signalled by anyone";
    EXPECT_EQ(Counter(*semaphores[3]), 40u);
    EXPECT_EQ(Counter(scheduler.GetWorkSemaphore()->Handle()), tick);
    scheduler.SetSubmitCallback({});

    // The draw-pipe hook runs before the command buffer is handed out and before every
    // submission, and a hook that reaches those calls itself does not drain again.
    int drains = 0;
    scheduler.SetDrawPipeDrain([&] {
        ++drains;
        scheduler.CommandBuffer();
    });
    scheduler.CommandBuffer();
    EXPECT_EQ(drains, 1);
    scheduler.Finish();
    EXPECT_EQ(drains, 3) << "once at the start of the submission, once as it closes the scope";
}

} // namespace
} // namespace vk_scheduler_test
} // namespace Vulkan
