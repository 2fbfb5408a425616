// The copy pool: worker threads "ps4:Copy<n>" that take copying between guest memory and host
// buffers off the threads that record GPU work. Fire-and-forget tasks, batches of small copies,
// completion callbacks in sequence, a blocking drain and a parallel loop.
#pragma once

#include <cstddef>
#include <utility>

#include "common/types.h"
#include "common/unique_function.h"

namespace Ps4Copy {

// One queued copy. The pool only calls `run` with the item; the other fields are the caller's.
struct Item {
    void (*run)(Item* item);
    void* context;
    u64 source;
    u64 destination;
    u64 size; // bytes; counts towards the batch limit
    u64 extra;
};

// The pool has workers and the ParallelCopies optimisation is not switched off.
bool Enabled();
// Workers of the pool (0 when VARDENNE_COPY_THREADS disables it).
u32 WorkerCount();

// Runs the task on a worker, or at once on the caller when the pool is not enabled.
void Async(Common::UniqueFunction<void> task);
// Adds a copy to the calling thread's batch; the batch becomes one task at 256 items or once it
// holds more than 512 KiB - 1 bytes.
void QueueCopy(const Item& item);
// Hands the calling thread's batch to the pool as one task.
void FlushBatch();
// Runs the callback once every task submitted before (by any thread) has finished, after the
// callbacks registered earlier; at once when nothing is pending.
void AfterCopies(Common::UniqueFunction<void> callback);
// Runs the calling thread's batch, then helps and waits until no task or callback is left.
// Must not be called from pool work (a task, a loop body or a callback): it would wait for
// itself.
void WaitAsync();

// Runs task(0) .. task(count - 1), spread over the workers and the caller; returns when all ran.
// From inside pool work the loop runs on the calling thread.
template <typename Task>
void ParallelFor(std::size_t count, const Task& task);

namespace Detail {

// Workers for a VARDENNE_COPY_THREADS value (null when unset) and the processors the process
// may use.
u32 WorkerCountFor(const char* variable, u32 processors);

using LoopBody = void (*)(const void* task, u64 index);
void ParallelFor(std::size_t count, LoopBody body, const void* task);

} // namespace Detail

template <typename Task>
void ParallelFor(std::size_t count, const Task& task) {
    Detail::ParallelFor(
        count, [](const void* object, u64 index) { (*static_cast<const Task*>(object))(index); },
        &task);
}

} // namespace Ps4Copy
