// The host thread behind each of a movie player's background loops. It attaches itself to the
// guest runtime before its body runs, so that the body may call the game's callbacks, hands the
// body a stop request, tells whether the body has returned, and can be joined from its own body
// (which detaches it instead).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace Libraries::Kernel {

class Thread {
public:
    Thread() = default;
    // When joinable: asks the body to stop and joins it (from the thread itself: detaches it).
    ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts `body` (called with the thread's stop token) on a new host thread. A thread this
    // object still holds is asked to stop and joined once the new one runs.
    template <typename Body>
    void Run(Body&& body) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::jthread next([done, body = std::forward<Body>(body)](std::stop_token stop) mutable {
            AttachToGuest();
            body(stop);
            done->store(true);
        });
        Replace(std::move(next), std::move(done));
    }

    // Waits for the thread. Called on the thread itself it detaches the thread instead.
    void Join();
    // True while the object holds a thread that was neither joined nor detached.
    bool Joinable() const;
    // True once the body of the latest Run has returned (the thread may still be joinable).
    bool Finished() const;
    // When joinable: requests stop, then joins.
    void Stop();

private:
    static void AttachToGuest();
    void Replace(std::jthread next, std::shared_ptr<std::atomic<bool>> done);

    // The owner and the thread itself (joining its own object) may both reach the handle: it is
    // taken out under the lock, and only then joined or detached.
    mutable std::mutex lock;
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

} // namespace Libraries::Kernel
