// Worker pools of the pipeline cache: a small thread pool with a bounded normal queue and an
// urgent queue that is served first, the job handle that carries one piece of work's result (or
// the reason it failed) back to the polling thread, and the recycler of the shader IR's pools.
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
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/types.h"
#include "common/unique_function.h"

namespace Vulkan {

class AsyncCompiler {
public:
    using Initializer = std::function<void(unsigned worker)>;

    AsyncCompiler(std::size_t num_workers, std::size_t capacity, Initializer initializer = {});
    // Stops, then joins the workers: every task accepted before has run when this returns.
    ~AsyncCompiler();
    AsyncCompiler(const AsyncCompiler&) = delete;
    AsyncCompiler& operator=(const AsyncCompiler&) = delete;

    // False (the callable is dropped without running) when stopping or when `capacity` tasks are
    // already queued.
    bool Submit(Common::UniqueFunction<void> function, bool urgent);
    bool HasCapacity();
    bool HasIdleWorker();
    std::size_t Depth();
    std::size_t NumWorkers() const {
        return workers.size();
    }
    // Blocks until no task is queued and none is running (a job's result may be ready while its
    // worker still counts as busy).
    void WaitUntilIdle();
    // The time tasks spent queued since the last call, taken and reset at once.
    u64 QueueWaitNs();
    // The number of the worker running the calling thread; 0 on any other thread.
    static unsigned WorkerIndex();
    void Stop();

private:
    struct Task {
        Common::UniqueFunction<void> function;
        std::chrono::steady_clock::time_point enqueued;
    };

    void WorkerLoop(unsigned index, Initializer initializer);

    std::size_t capacity;
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable idle_cv;
    std::deque<Task> tasks;
    std::deque<Task> urgent;
    std::atomic<u64> queue_wait_ns{0};
    bool stopping = false;
    std::size_t running = 0;
    std::vector<std::thread> workers;
};

// One piece of work submitted to a pool, and its result.
template <typename T>
class AsyncJob {
public:
    // False when the job already started, or when the pool refused (the job then stays
    // unstarted and may be started again).
    template <typename F>
    bool Start(AsyncCompiler& pool, F&& function, bool urgent) {
        if (started) {
            return false;
        }
        // A failure reaches the job as its text: the worker's exception object stays on the
        // worker, so no thread frees an exception another thread is still reading.
        auto outcome = std::make_shared<std::promise<Outcome>>();
        std::future<Outcome> result = outcome->get_future();
        if (!pool.Submit(
                [outcome, function = std::forward<F>(function)]() mutable {
                    Outcome done;
                    try {
                        done.value.emplace(function());
                    } catch (const std::exception& e) {
                        done.error = e.what();
                    } catch (...) {
                        done.error = UnknownError;
                    }
                    outcome->set_value(std::move(done));
                },
                urgent)) {
            return false;
        }
        future = std::move(result);
        started = true;
        return true;
    }

    // The result once it is ready, taken out of the job; nothing while it is pending, after a
    // failure, or when it was taken already.
    std::optional<T> Poll() {
        if (!future.valid() ||
            future.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
            return std::nullopt;
        }
        try {
            Outcome done = future.get();
            if (done.value) {
                return std::move(done.value);
            }
            failed = true;
            error = std::move(done.error);
        } catch (const std::exception& e) {
            // A job the pool dropped unrun: its promise was broken.
            failed = true;
            error = e.what();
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
    static constexpr const char* UnknownError = "Unknown compiler error";
    // The function's result, or the text of what it threw.
    struct Outcome {
        std::optional<T> value;
        std::string error;
    };

    std::future<Outcome> future;
    bool started = false;
    bool failed = false;
    std::string error;
};

// Keeps up to `capacity` released pools objects for the next compilations. `PoolsT` is
// Shader::Pools (or a type with the same ReleaseContents).
template <typename PoolsT>
class CompilerPool {
public:
    explicit CompilerPool(std::size_t capacity_) : capacity{capacity_} {}

    // The most recently recycled pools (reused), or new ones.
    std::pair<std::unique_ptr<PoolsT>, bool> Acquire() {
        {
            std::lock_guard lock{mutex};
            if (!available.empty()) {
                auto pools = std::move(available.back());
                available.pop_back();
                return {std::move(pools), true};
            }
        }
        return {std::make_unique<PoolsT>(), false};
    }

    // Releases the contents outside the lock, then keeps the pools when there is room.
    void Recycle(std::unique_ptr<PoolsT> pools) {
        if (!pools) {
            return;
        }
        try {
            pools->ReleaseContents();
            std::lock_guard lock{mutex};
            if (available.size() < capacity) {
                available.push_back(std::move(pools));
            }
        } catch (...) {
            // The pools are freed with the pointer.
        }
    }

    std::size_t Retained() {
        std::lock_guard lock{mutex};
        return available.size();
    }

private:
    std::size_t capacity;
    std::mutex mutex;
    std::vector<std::unique_ptr<PoolsT>> available;
};

// Workers of the pipeline cache's two pools for this process: the processors the process may
// use (its affinity mask, else the hardware concurrency, at least 1), halved for 2 to 11, 6 from
// 12 on.
std::size_t CompilerWorkerCount();
namespace Detail {
std::size_t CompilerWorkerCount(std::size_t processors);
} // namespace Detail

// The pipeline cache's two pools: the capture pool (shader compilations, urgent, one queued task
// per worker, workers "ps4:ShaderCapture<n>" at normal priority) and the compile pool (graphics
// pipelines, 64 queued tasks, workers "ps4:ShaderCompile<n>" at low priority).
std::unique_ptr<AsyncCompiler> MakeCapturePool(std::size_t num_workers);
std::unique_ptr<AsyncCompiler> MakeCompilePool(std::size_t num_workers);

// Starts `count` tasks that each run `job`: as many as `first` has workers on it, the rest on
// `second` (either may be null). The rest are submitted by the first task that starts on
// `first`, not by the caller: a low-priority worker of `second` woken on a busy machine can be
// preempted while it holds its pool's lock, and the caller would wait for it there. When `first`
// takes none, the caller submits them, and those `first` refuses. Tasks `second` refuses are not
// run.
void SubmitAcross(AsyncCompiler* first, AsyncCompiler* second, std::function<void()> job,
                  std::size_t count);

} // namespace Vulkan
