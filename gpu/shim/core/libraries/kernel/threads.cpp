/*
 * Implements how a background thread is stopped, joined and replaced. Handles are moved out of the
 * object under its lock and joined after the lock is released, so the running body can still call
 * into the same object. The finished flag is shared with the body, so it outlives either side.
 */
#include "shim/core/libraries/kernel/threads.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "thread/thread.h"

namespace Libraries::Kernel {

namespace {

constexpr int kFinishPolls = 5000;
constexpr auto kFinishPoll = std::chrono::milliseconds(1);

// Joins a thread taken out of its object; a thread that cannot be joined is given a bounded
// time to finish on its own and then left to run detached.
void JoinTaken(std::jthread& taken, const std::shared_ptr<std::atomic<bool>>& done) {
    try {
        taken.join();
        return;
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "HLE thread: join failed (%s); waiting for it to finish\n", error.what());
    }
    // Waits about 5 seconds at least (5000 polls of 1 ms) unless the flag is set sooner; without a
    // flag there is no wait.
    for (int poll = 0; done != nullptr && poll < kFinishPolls && !done->load(); ++poll) {
        std::this_thread::sleep_for(kFinishPoll);
    }
    // A handle still joinable here would be joined again by the jthread destructor.
    if (taken.joinable()) {
        taken.detach();
    }
}

} // namespace

Thread::~Thread() {
    Stop();
    std::lock_guard guard{lock};
    finished.reset();
}

void Thread::AttachToGuest() {
    runtime_thread_attach_host("ps4:hle");
}

void Thread::Replace(std::jthread next, std::shared_ptr<std::atomic<bool>> done) {
    std::jthread earlier;
    std::shared_ptr<std::atomic<bool>> earlier_done;
    {
        std::lock_guard guard{lock};
        earlier = std::exchange(thread, std::move(next));
        earlier_done = std::exchange(finished, std::move(done));
    }
    if (earlier.joinable()) {
        earlier.request_stop();
        JoinTaken(earlier, earlier_done);
    }
}

void Thread::Join() {
    std::jthread taken;
    std::shared_ptr<std::atomic<bool>> done;
    {
        std::lock_guard guard{lock};
        if (!thread.joinable()) {
            return;
        }
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
            return;
        }
        taken = std::move(thread);
        // Copied, not moved, so Finished still answers after the join.
        done = finished;
    }
    JoinTaken(taken, done);
}

bool Thread::Joinable() const {
    std::lock_guard guard{lock};
    return thread.joinable();
}

bool Thread::Finished() const {
    std::lock_guard guard{lock};
    return finished != nullptr && finished->load();
}

void Thread::Stop() {
    {
        std::lock_guard guard{lock};
        if (!thread.joinable()) {
            return;
        }
        thread.request_stop();
    }
    // Join takes the same non-recursive mutex, so the guard above must be gone by now.
    Join();
}

} // namespace Libraries::Kernel
