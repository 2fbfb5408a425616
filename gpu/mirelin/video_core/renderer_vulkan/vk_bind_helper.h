// The texture bind helper: an optional worker thread, "ps4:TexBind", that runs one handed-over
// task (binding the textures of a draw) while the recording thread binds the draw's buffers.
// Work is handed over with two counters: `posted` counts tasks handed over, `done` is the
// `posted` value whose task the helper finished. Waiting is by spinning; the helper itself spins
// for 100 microseconds and then blocks on `posted`.
#pragma once

#include <atomic>
#include <stop_token>
#include <thread>
#include <utility>

#include "common/types.h"

namespace Vulkan {

class BindHelper {
public:
    using Task = void (*)(void* context);

    // Starts the thread when `enabled`.
    explicit BindHelper(bool enabled);
    ~BindHelper();

    BindHelper(const BindHelper&) = delete;
    BindHelper& operator=(const BindHelper&) = delete;

    bool Available() const {
        return running;
    }
    // True on the helper thread only.
    static bool OnHelper() {
        return on_helper;
    }
    // A task was handed over and nobody has waited for it yet.
    bool Active() const {
        return active.load(std::memory_order_acquire);
    }

    // Hands the task over (the caller wrote everything the task reads before).
    void Fork(Task task, void* context);
    // Waits until the handed-over task is finished; nothing on the helper thread or when no task
    // is outstanding. Any thread may call it.
    void Join();

    // Statistics: cycles the joiners spent waiting and the helper spent in tasks.
    u64 WaitCycles() const {
        return wait_cycles.load(std::memory_order_relaxed);
    }
    u64 TaskCycles() const {
        return task_cycles.load(std::memory_order_relaxed);
    }
    // Both, restarted at 0.
    std::pair<u64, u64> TakeCycles();
    // The helper blocks waiting for work (after spinning for a while).
    bool Sleeping() const {
        return sleeping.load(std::memory_order_seq_cst);
    }
    // Tasks finished so far.
    u64 Done() const {
        return done.load(std::memory_order_acquire);
    }

private:
    void Run(std::stop_token stop);

    bool running = false;
    std::atomic<u64> wait_cycles{0};
    std::atomic<u64> task_cycles{0};
    static thread_local bool on_helper;
    Task task = nullptr;
    void* context = nullptr;
    std::atomic<bool> active{false};
    alignas(64) std::atomic<u64> posted{0};
    alignas(64) std::atomic<u64> done{0};
    alignas(64) std::atomic<bool> sleeping{false};
    std::jthread thread;
};

} // namespace Vulkan
