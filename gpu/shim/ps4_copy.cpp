/*
 * Runs copies and parallel loops on one shared pool of worker threads, or on the calling thread
 * when the pool has no workers or is toggled off. Queued copies gather in a per-thread batch that
 * reaches the pool as a single task. Tasks are counted in epochs: AfterCopies closes the open
 * epoch, and its callback runs once that epoch and the ones before it have no task pending. In a
 * parallel loop the caller and the workers draw indices from a shared counter. WaitAsync runs
 * queued tasks itself while it waits.
 */
#include "shim/ps4_copy.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/assert.h"
#include "common/ps4_threads.h"
#include "common/thread.h"
#include "toggle/toggle.h"

namespace Ps4Copy {

namespace {

constexpr std::size_t kBatchItems = 256;
// The test is "greater than", so two copies of 262144 bytes (524288 together) already send the
// batch off.
constexpr u64 kBatchBytesLimit = 0x7FFFF;
constexpr long kMaxWorkers = 16;

// Shared ownership lets a late worker still read the counters after the caller has returned. It
// then draws an index past count and never touches body or task, which may be gone by then.
struct Job {
    Detail::LoopBody body;
    const void* task;
    u64 count;
    std::atomic<u64> next{0};
    std::atomic<u64> done{0};
};

struct Task {
    Common::UniqueFunction<void> run;
    u64 epoch;
};

// The last epoch in the queue is open and takes new tasks; each earlier one is closed and holds
// one callback.
struct Epoch {
    std::size_t pending = 0;
    std::vector<Common::UniqueFunction<void>> callbacks;
};

struct Batch {
    std::vector<Item> items;
    u64 bytes = 0;
};

// AfterCopies and WaitAsync see only the calling thread's batch; copies still batched on another
// thread are not covered.
thread_local Batch t_batch;
// The thread runs pool work: nested parallel loops run inline.
thread_local bool in_copy_thread = false;
// The thread runs a task, a loop body or a completion callback: it must not wait for the pool.
thread_local int in_pool_work = 0;

struct PoolWorkScope {
    // Callers of ParallelFor and WaitAsync do pool work only for a while, so the earlier value has
    // to come back afterwards.
    bool saved_copy_thread;
    PoolWorkScope() : saved_copy_thread{in_copy_thread} {
        in_copy_thread = true;
        ++in_pool_work;
    }
    ~PoolWorkScope() {
        --in_pool_work;
        in_copy_thread = saved_copy_thread;
    }
};

class Pool {
public:
    Pool() {
        // Async and AfterCopies use epochs.back(), so one open epoch must exist from the start.
        epochs.emplace_back();
        const u32 count = Detail::WorkerCountFor(std::getenv("VARDENNE_COPY_THREADS"),
                                                 Ps4Threads::Available());
        threads.reserve(count);
        for (u32 i = 0; i < count; ++i) {
            threads.emplace_back([this, i] { WorkerLoop(i); });
        }
    }

    ~Pool() {
        {
            std::lock_guard lock{mutex};
            stop = true;
        }
        cv.notify_all();
        for (auto& thread : threads) {
            thread.join();
        }
    }

    u32 Workers() const {
        return static_cast<u32>(threads.size());
    }

    bool Enabled() const {
        return !threads.empty() && !Ps4Toggle::Disabled(Ps4Toggle::ParallelCopies);
    }

    void Async(Common::UniqueFunction<void> task) {
        if (!Enabled()) {
            task();
            return;
        }
        {
            std::lock_guard lock{mutex};
            ++epochs.back().pending;
            ++pending;
            tasks.push_back(Task{std::move(task), CurrentEpoch()});
        }
        cv.notify_one();
    }

    void AfterCopies(Common::UniqueFunction<void> callback) {
        std::unique_lock lock{mutex};
        // While another thread is draining, earlier callbacks may still be running, so this one
        // has to queue behind them even with no task pending.
        if (epochs.size() == 1 && epochs.front().pending == 0 && !draining) {
            lock.unlock();
            callback();
            return;
        }
        epochs.back().callbacks.push_back(std::move(callback));
        epochs.emplace_back();
    }

    void WaitAsync() {
        u32 spins = 0;
        for (;;) {
            std::unique_lock lock{mutex};
            if (pending == 0 && epochs.size() == 1 && !draining) {
                return;
            }
            if (!tasks.empty()) {
                Task task = std::move(tasks.front());
                tasks.pop_front();
                lock.unlock();
                RunTask(task);
                spins = 0;
                continue;
            }
            lock.unlock();
            Ps4Threads::Backoff(spins);
        }
    }

    void ParallelFor(u64 count, Detail::LoopBody body, const void* task) {
        auto job = std::make_shared<Job>();
        job->body = body;
        job->task = task;
        job->count = count;
        {
            std::lock_guard lock{mutex};
            current = job;
            ++generation;
        }
        cv.notify_all();
        RunJob(*job);
        u32 spins = 0;
        // Indices may be handed out but still running on workers. The acquire load pairs with the
        // release in RunJob, making the bodies' writes visible here.
        while (job->done.load(std::memory_order_acquire) < count) {
            Ps4Threads::Backoff(spins);
        }
        std::lock_guard lock{mutex};
        // Another thread may have published a newer loop meanwhile; that one must stay.
        if (current == job) {
            current.reset();
        }
    }

private:
    u64 CurrentEpoch() const {
        return epoch_base + epochs.size() - 1;
    }

    static void RunJob(Job& job) {
        PoolWorkScope scope;
        for (;;) {
            const u64 index = job.next.fetch_add(1, std::memory_order_relaxed);
            if (index >= job.count) {
                return;
            }
            job.body(job.task, index);
            job.done.fetch_add(1, std::memory_order_release);
        }
    }

    // Runs a task taken from the queue, then retires it and runs the callbacks of every epoch
    // that is now complete.
    void RunTask(Task& task) {
        {
            PoolWorkScope scope;
            task.run();
        }
        std::unique_lock lock{mutex};
        // Epoch numbers keep growing while finished epochs leave the front: with epoch_base 3, a
        // task of epoch 4 is counted at index 1.
        --epochs[task.epoch - epoch_base].pending;
        --pending;
        // One thread at a time runs callbacks, which keeps them in order. It looks at the epochs
        // again after each round, so it picks up this decrement.
        if (draining) {
            return;
        }
        draining = true;
        for (;;) {
            std::vector<Common::UniqueFunction<void>> ready;
            while (epochs.size() >= 2 && epochs.front().pending == 0) {
                for (auto& callback : epochs.front().callbacks) {
                    ready.push_back(std::move(callback));
                }
                epochs.pop_front();
                ++epoch_base;
            }
            if (ready.empty()) {
                break;
            }
            // Callbacks may call back into the pool, which takes the same mutex.
            lock.unlock();
            {
                PoolWorkScope scope;
                for (auto& callback : ready) {
                    callback();
                }
            }
            lock.lock();
        }
        draining = false;
    }

    void WorkerLoop(u32 index) {
        Common::ClearInheritedThreadPointer();
        Common::SetCurrentThreadName(("ps4:Copy" + std::to_string(index)).c_str());
        u64 joined = 0;
        std::unique_lock lock{mutex};
        while (!stop) {
            if (!tasks.empty()) {
                Task task = std::move(tasks.front());
                tasks.pop_front();
                lock.unlock();
                RunTask(task);
                lock.lock();
                continue;
            }
            // The generation check keeps a worker from rejoining a loop whose indices it has
            // already exhausted, which would spin instead of sleeping.
            if (current && generation != joined) {
                const auto job = current;
                const u64 job_generation = generation;
                lock.unlock();
                RunJob(*job);
                lock.lock();
                joined = job_generation;
                continue;
            }
            cv.wait(lock);
        }
    }

    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<Job> current;
    u64 generation = 0;
    bool stop = false;
    std::deque<Task> tasks;
    std::deque<Epoch> epochs;
    u64 epoch_base = 0;
    std::size_t pending = 0;
    bool draining = false;
};

Pool& GetPool() {
    static Pool pool;
    return pool;
}

} // namespace

namespace Detail {

u32 WorkerCountFor(const char* variable, u32 processors) {
    if (variable != nullptr) {
        const long value = std::strtol(variable, nullptr, 10);
        // "64" gives 16 workers, while "-3" or text that is no number gives 0, which makes all
        // work run inline.
        return static_cast<u32>(std::clamp(value, 0L, kMaxWorkers));
    }
    // 2 processors give 1 worker, 8 give 2, and 32 give 4.
    return std::clamp<u32>(processors / 4, 1, 4);
}

void ParallelFor(std::size_t count, LoopBody body, const void* task) {
    auto& pool = GetPool();
    if (count > 1 && !in_copy_thread && pool.Enabled()) {
        pool.ParallelFor(count, body, task);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        body(task, i);
    }
}

} // namespace Detail

bool Enabled() {
    return GetPool().Enabled();
}

u32 WorkerCount() {
    return GetPool().Workers();
}

void Async(Common::UniqueFunction<void> task) {
    GetPool().Async(std::move(task));
}

void QueueCopy(const Item& item) {
    if (!GetPool().Enabled()) {
        Item copy = item;
        copy.run(&copy);
        return;
    }
    t_batch.items.push_back(item);
    t_batch.bytes += item.size;
    if (t_batch.bytes > kBatchBytesLimit || t_batch.items.size() >= kBatchItems) {
        FlushBatch();
    }
}

void FlushBatch() {
    if (t_batch.items.empty()) {
        return;
    }
    auto items = std::make_shared<std::vector<Item>>(std::move(t_batch.items));
    // The batch is reset before the hand-over because Async may run the items right here, and they
    // could queue further copies.
    t_batch.items = {};
    t_batch.items.reserve(kBatchItems);
    t_batch.bytes = 0;
    GetPool().Async([items] {
        for (Item& item : *items) {
            item.run(&item);
        }
    });
}

void AfterCopies(Common::UniqueFunction<void> callback) {
    FlushBatch();
    GetPool().AfterCopies(std::move(callback));
}

void WaitAsync() {
    // A running task still counts as pending and a running callback keeps draining set, so the
    // wait could never end.
    ASSERT_MSG(in_pool_work == 0,
               "Ps4Copy::WaitAsync called from pool work (a task, loop body or callback) would "
               "wait for itself");
    // The caller is about to block anyway, so it runs its own unsent copies directly.
    auto items = std::move(t_batch.items);
    t_batch.items = {};
    t_batch.bytes = 0;
    for (Item& item : items) {
        item.run(&item);
    }
    GetPool().WaitAsync();
}

} // namespace Ps4Copy
