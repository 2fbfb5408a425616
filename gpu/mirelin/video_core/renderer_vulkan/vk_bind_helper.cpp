/*
 * Hands one task at a time to a worker thread and lets other threads wait for it by comparing two
 * counters. Fork stores the task and its context and then raises the count, which publishes both
 * to Run; Run calls the task and stores the count it saw as finished, the value Join spins for.
 * There is a single task slot, so a Fork has to be joined before the next one.
 */
#include "video_core/renderer_vulkan/vk_bind_helper.h"

#include <chrono>
#include <utility>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

#include "common/thread.h"

namespace Vulkan {
namespace {

// A cycle count for the statistics only.
u64 Cycles() {
#if defined(__x86_64__) || defined(_M_X64)
    return __rdtsc();
#else
    return static_cast<u64>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

void Pause() {
#if defined(__x86_64__) || defined(_M_X64)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

} // Anonymous namespace

thread_local bool BindHelper::on_helper = false;

BindHelper::BindHelper(bool enabled) {
    if (!enabled) {
        return;
    }
    thread = std::jthread{[this](std::stop_token stop) { Run(stop); }};
    running = true;
}

BindHelper::~BindHelper() {
    if (!thread.joinable()) {
        return;
    }
    thread.request_stop();
    // Raises the count without a new task: a helper blocked in wait wakes only for a changed
    // value, and Run looks at the stop request before it would call the task.
    posted.fetch_add(1, std::memory_order_seq_cst);
    posted.notify_one();
    thread.join();
}

void BindHelper::Fork(Task task_, void* context_) {
    task = task_;
    context = context_;
    active.store(true, std::memory_order_release);
    // Sequentially consistent on both sides: either the helper sees the new count before it
    // blocks, or this thread sees it sleeping and wakes it.
    posted.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_seq_cst)) {
        posted.notify_one();
    }
}

void BindHelper::Join() {
    // On the helper itself the wait would never end, since `done` advances only after the running
    // task returns.
    if (on_helper || !active.load(std::memory_order_acquire)) {
        return;
    }
    const u64 start = Cycles();
    const u64 target = posted.load(std::memory_order_acquire);
    while (done.load(std::memory_order_acquire) != target) {
        Pause();
    }
    wait_cycles.fetch_add(Cycles() - start, std::memory_order_relaxed);
    active.store(false, std::memory_order_release);
}

std::pair<u64, u64> BindHelper::TakeCycles() {
    return {task_cycles.exchange(0, std::memory_order_relaxed),
            wait_cycles.exchange(0, std::memory_order_relaxed)};
}

void BindHelper::Run(std::stop_token stop) {
    Common::SetCurrentThreadName("ps4:TexBind");
    on_helper = true;
    u64 seen = 0;
    while (!stop.stop_requested()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds{100};
        u32 spins = 0;
        u64 current = posted.load(std::memory_order_acquire);
        while (current == seen) {
            Pause();
            if (++spins % 256 == 0 && std::chrono::steady_clock::now() >= deadline) {
                sleeping.store(true, std::memory_order_seq_cst);
                // Returns at once if the count has already left `seen`, so a Fork between the last
                // load and this call is not lost.
                posted.wait(seen, std::memory_order_seq_cst);
                sleeping.store(false, std::memory_order_seq_cst);
            }
            current = posted.load(std::memory_order_acquire);
        }
        if (stop.stop_requested()) {
            break;
        }
        const u64 start = Cycles();
        task(context);
        task_cycles.fetch_add(Cycles() - start, std::memory_order_relaxed);
        done.store(current, std::memory_order_release);
        seen = current;
    }
}

} // namespace Vulkan
