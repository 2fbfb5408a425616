#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "common/thread.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

// Set while this thread runs a draw-pipe drain hook, so the hook cannot drain again.
thread_local bool draining = false;

// How long the priority thread waits for a tick before looking for a stop request again.
constexpr u64 PriorityWaitSliceNs = 10'000'000;

} // namespace

void SubmitInfo::AddWait(vk::Semaphore semaphore, u64 tick) {
    ASSERT_MSG(num_wait_semas < MaxWaits, "A submission waits on at most {} semaphores", MaxWaits);
    wait_semas[num_wait_semas] = semaphore;
    wait_ticks[num_wait_semas] = tick;
    ++num_wait_semas;
}

void SubmitInfo::AddSignal(vk::Semaphore semaphore, u64 tick) {
    ASSERT_MSG(num_signal_semas < MaxSignals, "A submission signals at most {} extra semaphores",
               MaxSignals);
    signal_semas[num_signal_semas] = semaphore;
    signal_ticks[num_signal_semas] = tick;
    ++num_signal_semas;
}

void SubmitInfo::AddSignal(vk::Fence signal_fence) {
    fence = signal_fence;
}

Scheduler::Scheduler(const Instance& instance_)
    : instance{instance_}, work_semaphore{instance_}, command_pool{instance_, &work_semaphore} {
    BeginCurrent();
    priority_pending_ops_thread =
        std::jthread{[this](std::stop_token stop) { PriorityPendingOpsThread(stop); }};
}

Scheduler::~Scheduler() {
    priority_pending_ops_thread.request_stop();
    if (priority_pending_ops_thread.joinable()) {
        priority_pending_ops_thread.join();
    }
}

std::mutex& Scheduler::SubmitMutex() {
    static std::mutex submit_mutex;
    return submit_mutex;
}

vk::CommandBuffer Scheduler::CommandBuffer() {
    DrainDrawPipe();
    return current_cmdbuf;
}

void Scheduler::DrainDrawPipe() {
    if (!draw_pipe_drain || draining) {
        return;
    }
    draining = true;
    draw_pipe_drain();
    draining = false;
}

void Scheduler::Flush(SubmitInfo info) {
    SubmitExecution(info);
}

void Scheduler::Flush() {
    SubmitInfo info{};
    SubmitExecution(info);
}

void Scheduler::Finish(std::string_view caller) {
    const u64 tick = CurrentTick();
    Flush();
    Wait(tick, caller, 0);
}

void Scheduler::Wait(u64 tick, std::string_view caller, u64 submit_ns) {
    // A tick beyond the one being recorded would never be reached by this submission.
    ASSERT_MSG(tick <= CurrentTick(), "Waiting for GPU tick {} while tick {} is being recorded",
               tick, CurrentTick());
    if (tick >= CurrentTick()) {
        Flush();
    }
    work_semaphore.Wait(tick);
}

void Scheduler::WaitSubmitted(std::string_view caller) {
    const u64 last_submitted = CurrentTick() - 1;
    if (last_submitted == 0) {
        return;
    }
    Wait(last_submitted, caller, 0);
}

void Scheduler::BeginCurrent() {
    current_cmdbuf = command_pool.Commit();
    Check(current_cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
}

void Scheduler::SubmitExecution(SubmitInfo& info) {
    DrainDrawPipe();
    std::scoped_lock lock{SubmitMutex()};
    const u64 signal_tick = work_semaphore.NextTick();
    if (on_submit) {
        on_submit(info);
    }

    Check(current_cmdbuf.end());

    ASSERT_MSG(info.num_signal_semas <= SubmitInfo::MaxSignals,
               "A submission signals at most {} extra semaphores", SubmitInfo::MaxSignals);
    info.signal_semas[info.num_signal_semas] = work_semaphore.Handle();
    info.signal_ticks[info.num_signal_semas] = signal_tick;
    ++info.num_signal_semas;

    static constexpr std::array<vk::PipelineStageFlags, 4> wait_stages{
        vk::PipelineStageFlagBits::eAllCommands,
        vk::PipelineStageFlagBits::eColorAttachmentOutput,
        vk::PipelineStageFlagBits::eAllCommands,
        vk::PipelineStageFlagBits::eAllCommands,
    };
    const vk::TimelineSemaphoreSubmitInfo timeline_info{
        .waitSemaphoreValueCount = info.num_wait_semas,
        .pWaitSemaphoreValues = info.wait_ticks.data(),
        .signalSemaphoreValueCount = info.num_signal_semas,
        .pSignalSemaphoreValues = info.signal_ticks.data(),
    };
    const vk::SubmitInfo submit_info{
        .pNext = &timeline_info,
        .waitSemaphoreCount = info.num_wait_semas,
        .pWaitSemaphores = info.wait_semas.data(),
        .pWaitDstStageMask = wait_stages.data(),
        .commandBufferCount = 1,
        .pCommandBuffers = &current_cmdbuf,
        .signalSemaphoreCount = info.num_signal_semas,
        .pSignalSemaphores = info.signal_semas.data(),
    };
    const vk::Result result = instance.GetGraphicsQueue().submit(1, &submit_info, info.fence);
    ASSERT_MSG(result != vk::Result::eErrorDeviceLost, "Device lost during submit");
    // Nothing of a failed submission is signalled, so every later wait for this tick would
    // hang: stop here with the reason instead.
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to submit GPU tick {}: {}", signal_tick,
               vk::to_string(result));

    work_semaphore.Refresh();
    BeginCurrent();
    PopPendingOperations();
}

void Scheduler::DeferOperation(Common::UniqueFunction<void> operation) {
    std::scoped_lock lock{pending_ops_mutex};
    pending_ops.push_back({std::move(operation), CurrentTick()});
    num_pending_ops.fetch_add(1, std::memory_order_release);
}

void Scheduler::DeferPriorityOperation(Common::UniqueFunction<void> operation) {
    {
        std::scoped_lock lock{priority_pending_ops_mutex};
        priority_pending_ops.push_back({std::move(operation), CurrentTick()});
    }
    priority_pending_ops_cv.notify_one();
}

void Scheduler::PopPendingOperations() {
    if (num_pending_ops.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::scoped_lock lock{pending_ops_mutex};
    if (pending_ops.empty()) {
        return;
    }
    if (pending_ops.front().gpu_tick > work_semaphore.KnownGpuTick()) {
        // Ask the driver only on every 32nd pass that finds nothing due.
        ++pending_polls;
        if (pending_polls % 32 != 0) {
            return;
        }
        work_semaphore.Refresh();
    }
    while (!pending_ops.empty() && pending_ops.front().gpu_tick <= work_semaphore.KnownGpuTick()) {
        // The entry stays at the front while it runs; an operation it defers goes to the back.
        pending_ops.front().callback();
        pending_ops.pop_front();
        num_pending_ops.fetch_sub(1, std::memory_order_release);
    }
}

void Scheduler::PriorityPendingOpsThread(std::stop_token stop) {
    Common::ClearInheritedThreadPointer();
    Common::SetCurrentThreadName("Mirelin:GpuSchedPriorityPendingOpsRunner");
    while (true) {
        PendingOp operation;
        {
            std::unique_lock lock{priority_pending_ops_mutex};
            if (!priority_pending_ops_cv.wait(lock, stop,
                                              [this] { return !priority_pending_ops.empty(); })) {
                return;
            }
            operation = std::move(priority_pending_ops.front());
            priority_pending_ops.pop_front();
        }
        // Wait in slices: the tick may never be submitted once the scheduler is going away.
        while (!work_semaphore.WaitFor(operation.gpu_tick, PriorityWaitSliceNs)) {
            if (stop.stop_requested()) {
                return;
            }
        }
        if (stop.stop_requested()) {
            return;
        }
        operation.callback();
    }
}

bool Scheduler::FullBarriers() {
    static const bool enabled = [] {
        const char* value = std::getenv("VARDENNE_FULL_BARRIERS");
        const bool on = value && value[0] == '1';
        if (on) {
            std::printf("GPU: full barriers on (VARDENNE_FULL_BARRIERS=1)\n");
            std::fflush(stdout);
        }
        return on;
    }();
    return enabled;
}

void Scheduler::RecordFullBarrier(vk::CommandBuffer cmdbuf) {
    const vk::MemoryBarrier barrier{
        .srcAccessMask = vk::AccessFlagBits::eMemoryRead | vk::AccessFlagBits::eMemoryWrite,
        .dstAccessMask = vk::AccessFlagBits::eMemoryRead | vk::AccessFlagBits::eMemoryWrite,
    };
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                           vk::PipelineStageFlagBits::eAllCommands, {}, barrier, {}, {});
}

} // namespace Vulkan
