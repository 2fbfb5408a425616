// One command stream to the GPU: an always-open command buffer that every part of the GPU half
// records into, submitted on demand with the stream's tick, and host work deferred until a tick
// has passed.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"
#include "common/unique_function.h"

namespace Vulkan {

class Instance;

// Extra semaphores and a fence for one submission.
struct SubmitInfo {
    static constexpr u32 MaxWaits = 4;
    // The submission adds the master semaphore as one more signal.
    static constexpr u32 MaxSignals = 3;

    std::array<vk::Semaphore, 4> wait_semas{};
    std::array<u64, 4> wait_ticks{};
    std::array<vk::Semaphore, 4> signal_semas{};
    std::array<u64, 4> signal_ticks{};
    vk::Fence fence{};
    u32 num_wait_semas = 0;
    u32 num_signal_semas = 0;

    // Binary semaphores take any value; callers pass 1.
    void AddWait(vk::Semaphore semaphore, u64 tick = 1);
    void AddSignal(vk::Semaphore semaphore, u64 tick = 1);
    void AddSignal(vk::Fence signal_fence);
};

class Scheduler {
public:
    using SubmitFunc = Common::UniqueFunction<void, SubmitInfo&>;

    explicit Scheduler(const Instance& instance);
    ~Scheduler();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The current command buffer, after the draw pipe has recorded what it holds.
    vk::CommandBuffer CommandBuffer();

    // Records at once on the calling thread.
    template <typename Func>
    void Record(Func&& func) {
        func(current_cmdbuf);
    }

    // Data that commands refer to is used while the recording call runs; nothing is copied.
    template <typename T>
    std::span<T> RecordData(std::span<T> data) {
        return data;
    }
    void ReserveRecordData(std::size_t) {}

    void Flush(SubmitInfo info);
    void Flush();

    // Submits what has been recorded and waits until the GPU has finished it.
    void Finish(std::string_view caller = {});

    // Returns once `tick` has passed, submitting first when it is still being recorded.
    void Wait(u64 tick, std::string_view caller = {}, u64 submit_ns = 0);

    // Waits for the last submitted tick.
    void WaitSubmitted(std::string_view caller = {});

    u64 CurrentTick() const {
        return work_semaphore.CurrentTick();
    }
    bool IsFree(u64 tick) {
        return work_semaphore.IsFree(tick);
    }
    Semaphore* GetWorkSemaphore() {
        return &work_semaphore;
    }

    void SetSubmitCallback(SubmitFunc callback) {
        on_submit = std::move(callback);
    }
    void SetDrawPipeDrain(Common::UniqueFunction<void> drain) {
        draw_pipe_drain = std::move(drain);
    }
    // Runs the draw-pipe hook unless this thread is already inside it.
    void DrainDrawPipe();

    // Runs `operation` once the work recorded so far has finished on the GPU: at a later
    // submission or PopPendingOperations of this scheduler.
    void DeferOperation(Common::UniqueFunction<void> operation);
    // The same, run by the scheduler's own thread as soon as the tick has passed.
    void DeferPriorityOperation(Common::UniqueFunction<void> operation);
    // Runs the deferred operations whose tick has passed, in order.
    void PopPendingOperations();

    // VARDENNE_FULL_BARRIERS begins with '1' (read once; announced once).
    static bool FullBarriers();
    static void RecordFullBarrier(vk::CommandBuffer cmdbuf);

    // The one lock around every queue submission and presentation of the process.
    static std::mutex& SubmitMutex();

private:
    struct PendingOp {
        Common::UniqueFunction<void> callback;
        u64 gpu_tick = 0;
    };

    void SubmitExecution(SubmitInfo& info);
    void BeginCurrent();
    void PriorityPendingOpsThread(std::stop_token stop);

    const Instance& instance;
    Semaphore work_semaphore;
    CommandPool command_pool;
    SubmitFunc on_submit;
    Common::UniqueFunction<void> draw_pipe_drain;
    vk::CommandBuffer current_cmdbuf;

    std::deque<PendingOp> pending_ops;
    std::recursive_mutex pending_ops_mutex;
    std::atomic<u32> num_pending_ops{0};
    u32 pending_polls = 0;

    std::deque<PendingOp> priority_pending_ops;
    std::mutex priority_pending_ops_mutex;
    std::condition_variable_any priority_pending_ops_cv;
    std::jthread priority_pending_ops_thread;
};

} // namespace Vulkan
