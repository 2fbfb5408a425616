/*
 * Runs queued callables on a fixed set of threads and spreads a job over two such pools. Submit
 * puts a task in one of two queues under the mutex, and WorkerLoop takes it out, urgent ones
 * first, and runs it unlocked. The queues, the stop flag and the running count are guarded by that
 * one mutex, so the idle and capacity answers are consistent at the moment they are taken. Stop
 * only closes the intake; the workers drain what was accepted before they leave.
 */
#include "video_core/renderer_vulkan/vk_async_compiler.h"

#include <algorithm>
#include <string>

#include <sched.h>

#include "common/thread.h"

namespace Vulkan {
namespace {
// Written once at the start of each worker thread. Worker 0 and threads outside a pool both read
// 0, so the value cannot tell them apart.
thread_local unsigned worker_index = 0;
} // namespace

AsyncCompiler::AsyncCompiler(std::size_t num_workers, std::size_t capacity_,
                             Initializer initializer)
    : capacity{capacity_} {
    workers.reserve(num_workers);
    for (std::size_t i = 0; i < num_workers; ++i) {
        // The thread may run before the constructor ends. That works because workers is the last
        // member declared, so the mutex, queues and flags it uses already exist.
        workers.emplace_back(
            [this, i, initializer] { WorkerLoop(static_cast<unsigned>(i), initializer); });
    }
}

AsyncCompiler::~AsyncCompiler() {
    Stop();
    for (auto& worker : workers) {
        worker.join();
    }
}

bool AsyncCompiler::Submit(Common::UniqueFunction<void> function, bool urgent_task) {
    {
        std::lock_guard lock{mutex};
        // Both queues share the one limit, and running tasks do not count. With a capacity of 4,
        // three normal and one urgent task waiting, a further urgent task is refused too.
        if (stopping || tasks.size() + urgent.size() >= capacity) {
            return false;
        }
        auto& queue = urgent_task ? urgent : tasks;
        queue.push_back(Task{std::move(function), std::chrono::steady_clock::now()});
    }
    cv.notify_one();
    return true;
}

// Only a snapshot: another thread may fill the queue before the caller submits, so the result of
// Submit still has to be checked.
bool AsyncCompiler::HasCapacity() {
    std::lock_guard lock{mutex};
    return !stopping && tasks.size() + urgent.size() < capacity;
}

bool AsyncCompiler::HasIdleWorker() {
    std::lock_guard lock{mutex};
    return !stopping && tasks.empty() && urgent.empty() && running < workers.size();
}

std::size_t AsyncCompiler::Depth() {
    std::lock_guard lock{mutex};
    return tasks.size() + urgent.size();
}

void AsyncCompiler::WaitUntilIdle() {
    std::unique_lock lock{mutex};
    idle_cv.wait(lock, [this] { return running == 0 && tasks.empty() && urgent.empty(); });
}

u64 AsyncCompiler::QueueWaitNs() {
    return queue_wait_ns.exchange(0, std::memory_order_acq_rel);
}

unsigned AsyncCompiler::WorkerIndex() {
    return worker_index;
}

void AsyncCompiler::Stop() {
    {
        std::lock_guard lock{mutex};
        // Set under the mutex so that a worker which has just found nothing to do cannot miss the
        // wakeup between its check and its sleep.
        stopping = true;
    }
    cv.notify_all();
}

void AsyncCompiler::WorkerLoop(unsigned index, Initializer initializer) {
    worker_index = index;
    if (initializer) {
        initializer(index);
    }
    for (;;) {
        // Declared inside the loop so the callable and its captures are destroyed after each pass
        // instead of being held while the worker sleeps.
        Task task;
        {
            std::unique_lock lock{mutex};
            cv.wait(lock, [this] { return stopping || !tasks.empty() || !urgent.empty(); });
            if (tasks.empty() && urgent.empty()) {
                return; // stopping, and everything accepted has run
            }
            auto& queue = urgent.empty() ? tasks : urgent;
            task = std::move(queue.front());
            queue.pop_front();
            const auto waited = std::chrono::steady_clock::now() - task.enqueued;
            queue_wait_ns.fetch_add(
                static_cast<u64>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()),
                std::memory_order_relaxed);
            // Counted in the same critical section that removes the task, so WaitUntilIdle cannot
            // see a moment when the task is neither queued nor running.
            ++running;
        }
        // Runs without the lock, so a task may itself call Submit. It must not let an exception
        // escape: that would end the process through std::terminate.
        task.function();
        {
            std::lock_guard lock{mutex};
            --running;
            if (running == 0 && tasks.empty() && urgent.empty()) {
                idle_cv.notify_all();
            }
        }
    }
}

namespace Detail {
// Zero processors also give one worker. The division rounds down: 3 gives 1, 11 gives 5.
std::size_t CompilerWorkerCount(std::size_t processors) {
    if (processors <= 1) {
        return 1;
    }
    if (processors >= 12) {
        return 6;
    }
    return processors / 2;
}
} // namespace Detail

namespace {
std::unique_ptr<AsyncCompiler> MakePool(std::size_t num_workers, std::size_t capacity,
                                        const char* name, Common::ThreadPriority priority) {
    return std::make_unique<AsyncCompiler>(
        num_workers, capacity, [name = std::string(name), priority](unsigned worker) {
            Common::ClearInheritedThreadPointer();
            Common::SetCurrentThreadName((name + std::to_string(worker)).c_str());
            Common::SetCurrentThreadPriority(priority);
        });
}
} // namespace

std::unique_ptr<AsyncCompiler> MakeCapturePool(std::size_t num_workers) {
    return MakePool(num_workers, num_workers, "ps4:ShaderCapture", Common::ThreadPriority::Normal);
}

std::unique_ptr<AsyncCompiler> MakeCompilePool(std::size_t num_workers) {
    return MakePool(num_workers, 64, "ps4:ShaderCompile", Common::ThreadPriority::Low);
}

// The relayed tasks use the raw pointer to the second pool, so that pool must stay alive until the
// tasks accepted by the first have run.
void SubmitAcross(AsyncCompiler* first, AsyncCompiler* second, std::function<void()> job,
                  std::size_t count) {
    const auto to_second = [second](const std::function<void()>& task, std::size_t tasks) {
        for (std::size_t i = 0; i < tasks && second != nullptr; ++i) {
            if (!second->Submit([task] { task(); }, false)) {
                return;
            }
        }
    };
    // With a count of 6 and 4 workers in the first pool, 4 tasks go there and 2 are left to relay.
    const std::size_t on_first = first != nullptr ? std::min(count, first->NumWorkers()) : 0;
    // What the first task to start on `first` hands over to `second`.
    auto relayed = std::make_shared<std::atomic<std::size_t>>(count - on_first);
    std::size_t accepted = 0;
    for (; accepted < on_first; ++accepted) {
        const bool taken = first->Submit(
            [relayed, job, to_second] {
                // The exchange gives the number to exactly one task; the others read 0 and hand
                // over nothing.
                to_second(job, relayed->exchange(0));
                job();
            },
            false);
        if (!taken) {
            break;
        }
    }
    // Refused by `first`: to `second` from here (a pool that stops or is full; rare).
    const std::size_t refused = on_first - accepted;
    // If the first pool took no task, nobody will relay, so the caller submits both shares: 2 + 4
    // in the example. If it took 3 of 4, the caller submits only the 1 refused.
    to_second(job, accepted == 0 ? relayed->exchange(0) + refused : refused);
}

std::size_t CompilerWorkerCount() {
    std::size_t processors = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        processors = static_cast<std::size_t>(CPU_COUNT(&set));
    }
    if (processors == 0) {
        processors = std::thread::hardware_concurrency();
    }
    return Detail::CompilerWorkerCount(processors);
}

} // namespace Vulkan
