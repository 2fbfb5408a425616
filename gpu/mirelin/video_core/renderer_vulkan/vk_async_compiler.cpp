#include "video_core/renderer_vulkan/vk_async_compiler.h"

namespace Vulkan {

namespace {
thread_local u32 worker_index = 0;
} // namespace

AsyncCompiler::AsyncCompiler(u32 num_workers, size_t capacity_, Initializer initializer)
    : capacity{capacity_} {
    workers.reserve(num_workers);
    for (u32 i = 0; i < num_workers; ++i) {
        workers.emplace_back([this, i, initializer] { WorkerLoop(i, initializer); });
    }
}

AsyncCompiler::~AsyncCompiler() {
    Stop();
    for (std::thread& worker : workers) {
        worker.join();
    }
}

bool AsyncCompiler::Submit(Common::UniqueFunction<void> function, bool urgent_task) {
    {
        std::scoped_lock lock{mutex};
        if (stopping || tasks.size() + urgent.size() >= capacity) {
            return false;
        }
        (urgent_task ? urgent : tasks)
            .push_back(Task{std::move(function), std::chrono::steady_clock::now()});
    }
    cv.notify_one();
    return true;
}

bool AsyncCompiler::HasCapacity() {
    std::scoped_lock lock{mutex};
    return !stopping && tasks.size() + urgent.size() < capacity;
}

bool AsyncCompiler::HasIdleWorker() {
    std::scoped_lock lock{mutex};
    return !stopping && tasks.empty() && urgent.empty() && running < workers.size();
}

size_t AsyncCompiler::Depth() {
    std::scoped_lock lock{mutex};
    return tasks.size() + urgent.size();
}

u32 AsyncCompiler::WorkerIndex() {
    return worker_index;
}

void AsyncCompiler::Stop() {
    {
        std::scoped_lock lock{mutex};
        stopping = true;
    }
    cv.notify_all();
}

void AsyncCompiler::WorkerLoop(u32 index, Initializer initializer) {
    worker_index = index;
    if (initializer) {
        initializer(index);
    }
    for (;;) {
        Task task;
        {
            std::unique_lock lock{mutex};
            cv.wait(lock, [this] { return stopping || !tasks.empty() || !urgent.empty(); });
            if (tasks.empty() && urgent.empty()) {
                return; // stopping, and everything queued has run
            }
            std::deque<Task>& queue = urgent.empty() ? tasks : urgent;
            task = std::move(queue.front());
            queue.pop_front();
            queue_wait_ns.fetch_add(
                static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - task.enqueued)
                                     .count()),
                std::memory_order_relaxed);
            ++running;
        }
        task.function();
        std::scoped_lock lock{mutex};
        --running;
    }
}

} // namespace Vulkan
