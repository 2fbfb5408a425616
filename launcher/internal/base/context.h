// Signals and cancellation contexts of the launcher.
//
// A Signal is a one-way latch that many threads can wait on or be told about: it starts open
// and is closed once. A Context carries the end of a piece of work: it ends when it is cancelled
// (with a cause), when its deadline passes, or when its parent ends; `done()` is the signal that
// closes then. Contexts are cheap handles; the cancel function that comes with a derived context
// ends it and everything derived from it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "errors.h"

namespace launcher {

using Clock = std::chrono::steady_clock;

class Signal {
public:
    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Closes the signal, wakes its waiters and runs its subscribers on this thread. True when
    // this call closed it, false when it was closed already.
    bool close();
    bool isClosed() const { return closed_.load(std::memory_order_acquire); }

    void wait() const;
    // False when the time passed first.
    bool waitUntil(Clock::time_point deadline) const;
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> timeout) const
    {
        return waitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
    }

    // Runs `fn` once when the signal closes, on the closing thread and with no lock of the
    // signal held. When the signal is closed already, runs it at once and returns 0; otherwise
    // returns a token for `unsubscribe`. After `unsubscribe` returns, `fn` is not started any
    // more, but may still be running on the closing thread.
    uint64_t subscribe(std::function<void()> fn) const;
    void unsubscribe(uint64_t token) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::atomic<bool> closed_{false};
    mutable uint64_t nextToken_ = 1;
    mutable std::vector<std::pair<uint64_t, std::function<void()>>> subscribers_;
};

// Waits until one of the signals is closed; returns the index of the first closed one in the
// list's order.
size_t waitAny(std::initializer_list<const Signal*> signals);

// The errors of an ended context.
inline const Error ErrCanceled = newError("context canceled");
inline const Error ErrDeadlineExceeded = newError("context deadline exceeded");

namespace detail {
struct ContextState;
}

class Context {
public:
    // A context that never ends.
    Context();

    const Signal& done() const;
    // Empty while the context lives; ErrCanceled or ErrDeadlineExceeded once it has ended.
    Error err() const;
    // Why it ended: the cause given to the cancel function, else the same as `err`.
    Error cause() const;
    std::optional<Clock::time_point> deadline() const;

    // Waits for the end; returns `err()`.
    Error wait() const;

    // Built by the functions below.
    explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
    const std::shared_ptr<detail::ContextState>& state() const { return state_; }

private:
    std::shared_ptr<detail::ContextState> state_;
};

// Ends its context with ErrCanceled and the given cause (ErrCanceled when empty). Calls after
// the context ended do nothing.
class CancelFunc {
public:
    CancelFunc() = default;
    void operator()(Error cause = {}) const;

    explicit CancelFunc(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<detail::ContextState> state_;
};

struct CancelContext {
    Context ctx;
    CancelFunc cancel;
};

// A context that ends with its parent or when cancelled.
CancelContext withCancel(const Context& parent);
// ... or, with ErrDeadlineExceeded, when the deadline passes (the parent's, when earlier).
CancelContext withDeadline(const Context& parent, Clock::time_point deadline);
CancelContext withTimeout(const Context& parent, Clock::duration timeout);

}  // namespace launcher
