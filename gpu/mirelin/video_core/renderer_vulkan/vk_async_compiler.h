// Worker pools for shader translation and pipeline creation: bounded queues (an urgent one
// served first), jobs whose result or failure the submitting side polls, and the retained IR
// object pools of finished compilations.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/types.h"
#include "common/unique_function.h"

namespace Vulkan {

class AsyncCompiler {
public:
    // Called on each worker with its number before it takes work; may be empty.
    using Initializer = std::function<void(u32)>;

    AsyncCompiler(u32 num_workers, size_t capacity, Initializer initializer);
    ~AsyncCompiler();

    AsyncCompiler(const AsyncCompiler&) = delete;
    AsyncCompiler& operator=(const AsyncCompiler&) = delete;

    // Queues the callable; false (it never runs) when stopping or when `capacity` tasks wait.
    // The callable must not let an exception escape.
    bool Submit(Common::UniqueFunction<void> function, bool urgent);
    bool HasCapacity();
    bool HasIdleWorker();
    size_t Depth();
    // Nanoseconds tasks spent queued since the last call, taken and reset at once.
    u64 TakeQueueWaitNs() {
        return queue_wait_ns.exchange(0);
    }
    // The calling worker's number (0 on other threads).
    static u32 WorkerIndex();
    // Accepts nothing more; workers finish what is queued and end.
    void Stop();

private:
    struct Task {
        Common::UniqueFunction<void> function;
        std::chrono::steady_clock::time_point enqueued;
    };

    void WorkerLoop(u32 index, Initializer initializer);

    size_t capacity;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Task> tasks;
    std::deque<Task> urgent;
    std::atomic<u64> queue_wait_ns{0};
    bool stopping = false;
    size_t running = 0;
    std::vector<std::thread> workers;
};

// One piece of work on a pool; its result (or the reason it failed) is polled.
template <typename T>
class AsyncJob {
public:
    // False when already started or when the pool refuses (the job can then start later).
    template <typename F>
    bool Start(AsyncCompiler& pool, F&& work, bool urgent) {
        if (started) {
            return false;
        }
        auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(work));
        std::future<T> result = task->get_future();
        if (!pool.Submit([task] { (*task)(); }, urgent)) {
            return false;
        }
        future = std::move(result);
        started = true;
        return true;
    }

    // The result once it is ready (taken out of the job); nothing before, and nothing after a
    // failure, which sets Failed and Error.
    std::optional<T> Poll() {
        if (!future.valid() ||
            future.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
            return std::nullopt;
        }
        try {
            return future.get();
        } catch (const std::exception& e) {
            failed = true;
            error = e.what();
        } catch (...) {
            failed = true;
            error = "Unknown compiler error";
        }
        return std::nullopt;
    }

    void Wait() {
        if (future.valid()) {
            future.wait();
        }
    }
    bool Started() const {
        return started;
    }
    bool Failed() const {
        return failed;
    }
    const std::string& Error() const {
        return error;
    }

private:
    std::future<T> future;
    bool started = false;
    bool failed = false;
    std::string error;
};

// Object pools of finished compilations, kept for the next ones (at most `capacity`).
template <typename Pools>
class CompilerPool {
public:
    explicit CompilerPool(size_t capacity_) : capacity{capacity_} {}

    // (pools, reused): the most recently recycled pools, or new ones.
    std::pair<std::unique_ptr<Pools>, bool> Acquire() {
        {
            std::scoped_lock lock{mutex};
            if (!available.empty()) {
                std::unique_ptr<Pools> pools = std::move(available.back());
                available.pop_back();
                return {std::move(pools), true};
            }
        }
        return {std::make_unique<Pools>(), false};
    }

    // Empties the pools (keeping their storage) and retains them unless `capacity` are kept.
    void Recycle(std::unique_ptr<Pools> pools) {
        try {
            pools->ReleaseContents();
        } catch (...) {
            return;
        }
        std::scoped_lock lock{mutex};
        if (available.size() < capacity) {
            available.push_back(std::move(pools));
        }
    }

    size_t Retained() {
        std::scoped_lock lock{mutex};
        return available.size();
    }

private:
    size_t capacity;
    std::mutex mutex;
    std::vector<std::unique_ptr<Pools>> available;
};

} // namespace Vulkan
