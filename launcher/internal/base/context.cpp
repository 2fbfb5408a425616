/*
 * Closes one-way latches, wakes or calls back whoever waits on them, and builds on that a tree of
 * contexts that end from parent to child. A derived state subscribes to its parent's signal and,
 * where its own deadline counts, registers with a timer thread. Ending a state stores error and
 * cause first and closes its signal second, which carries the end to the children. A child owns
 * its parent, while subscription and timer hold the child weakly, so an unused child is freed
 * while its parent lives on.
 */
#include "context.h"

#include <map>
#include <thread>

namespace launcher {

bool Signal::close()
{
    std::vector<std::pair<uint64_t, std::function<void()>>> subscribers;
    {
        // The flag changes under the mutex so that a waiter cannot find it open and fall asleep
        // just after the notification. The same lock decides which of several closers wins.
        std::lock_guard lock(mu_);
        if (closed_.load(std::memory_order_relaxed)) {
            return false;
        }
        closed_.store(true, std::memory_order_release);
        // With the list taken out, the callbacks run unlocked and may use this signal again
        // without deadlock. An unsubscribe arriving from now on no longer finds its token.
        subscribers.swap(subscribers_);
    }
    cv_.notify_all();
    for (auto& [token, fn] : subscribers) {
        fn();
    }
    return true;
}

void Signal::wait() const
{
    if (isClosed()) {
        return;
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_.load(std::memory_order_relaxed); });
}

bool Signal::waitUntil(Clock::time_point deadline) const
{
    if (isClosed()) {
        return true;
    }
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return closed_.load(std::memory_order_relaxed); });
}

uint64_t Signal::subscribe(std::function<void()> fn) const
{
    {
        std::lock_guard lock(mu_);
        // Tested under the lock that close() holds while taking the list, so a callback is either
        // in that list or run below, not lost in between.
        if (!closed_.load(std::memory_order_relaxed)) {
            const uint64_t token = nextToken_++;
            subscribers_.emplace_back(token, std::move(fn));
            return token;
        }
    }
    fn();
    return 0;
}

void Signal::unsubscribe(uint64_t token) const
{
    // subscribe() returns 0 for a callback it ran at once; real tokens start at 1.
    if (token == 0) {
        return;
    }
    std::function<void()> dropped;  // destroyed after the lock is released
    std::lock_guard lock(mu_);
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
        if (it->first == token) {
            dropped = std::move(it->second);
            subscribers_.erase(it);
            break;
        }
    }
}

// Subscribes a shared wake-up flag to each signal, sleeps until one sets it, then searches the
// list again. The list must not be empty, since nothing could then set the flag.
size_t waitAny(std::initializer_list<const Signal*> signals)
{
    const auto firstClosed = [&]() -> std::optional<size_t> {
        size_t i = 0;
        for (const Signal* s : signals) {
            if (s->isClosed()) {
                return i;
            }
            ++i;
        }
        return std::nullopt;
    };
    if (auto i = firstClosed()) {
        return *i;
    }
    struct Wake {
        std::mutex mu;
        std::condition_variable cv;
        bool woken = false;
    };
    // Shared with the subscriptions: one may still run after this function has returned.
    auto wake = std::make_shared<Wake>();
    std::vector<uint64_t> tokens;
    tokens.reserve(signals.size());
    // A signal that closed since the check above runs its callback inside subscribe(), so the flag
    // is already set when the wait begins.
    for (const Signal* s : signals) {
        tokens.push_back(s->subscribe([wake] {
            {
                std::lock_guard lock(wake->mu);
                wake->woken = true;
            }
            wake->cv.notify_all();
        }));
    }
    {
        std::unique_lock lock(wake->mu);
        wake->cv.wait(lock, [&] { return wake->woken; });
    }
    size_t i = 0;
    for (const Signal* s : signals) {
        s->unsubscribe(tokens[i++]);
    }
    // The flag does not tell which signal closed. If the one at index 2 woke us and the one at
    // index 0 has closed since, the result is 0.
    return firstClosed().value_or(0);
}

namespace detail {

// Runs deadline actions on one thread of its own, started with the first deadline. It is never
// stopped: contexts may be ended at any time of the process's life.
class DeadlineTimer {
public:
    using Key = std::pair<Clock::time_point, uint64_t>;

    static DeadlineTimer& instance()
    {
        static DeadlineTimer* timer = new DeadlineTimer();
        return *timer;
    }

    Key add(Clock::time_point when, std::function<void()> fn)
    {
        std::lock_guard lock(mu_);
        // The id keeps two actions with the same time apart as map keys.
        const Key key{when, nextId_++};
        const bool earliest = actions_.empty() || when < actions_.begin()->first.first;
        actions_.emplace(key, std::move(fn));
        // Only a new earliest time has to wake the thread: with an action due in 5 s, adding one
        // for 3 s must shorten its sleep, while one for 8 s is found when it next looks.
        if (earliest) {
            cv_.notify_one();
        }
        return key;
    }

    // Drops an action that has not been started. A key whose action was already taken out is
    // ignored, and the call does not wait for that action to finish.
    void remove(const Key& key)
    {
        std::function<void()> dropped;
        std::lock_guard lock(mu_);
        if (auto it = actions_.find(key); it != actions_.end()) {
            dropped = std::move(it->second);
            actions_.erase(it);
        }
    }

private:
    DeadlineTimer()
    {
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        std::unique_lock lock(mu_);
        for (;;) {
            if (actions_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto first = actions_.begin();
            if (Clock::now() < first->first.first) {
                cv_.wait_until(lock, first->first.first);
                continue;
            }
            // The action leaves the map and the lock is released before it runs: it may drop the
            // last reference to a ContextState, whose destructor comes back through remove() and
            // takes mu_.
            std::function<void()> fn = std::move(first->second);
            actions_.erase(first);
            lock.unlock();
            fn();
            fn = nullptr;
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t nextId_ = 1;
    std::map<Key, std::function<void()>> actions_;
};

struct ContextState {
    std::shared_ptr<ContextState> parent;
    std::optional<Clock::time_point> deadline;
    Signal done;
    // Guards err and cause, which are set together; done has a lock of its own.
    mutable std::mutex mu;
    Error err;
    Error cause;
    uint64_t parentToken = 0;
    std::optional<DeadlineTimer::Key> timerKey;

    // Withdraws the callbacks left with the parent and the timer, so that dropped children do not
    // pile up in a parent that lives long.
    ~ContextState()
    {
        if (parent) {
            parent->done.unsubscribe(parentToken);
        }
        if (timerKey) {
            DeadlineTimer::instance().remove(*timerKey);
        }
    }

    void end(Error why, Error because)
    {
        {
            std::lock_guard lock(mu);
            // The first end wins, be it a cancel, the deadline or the parent; later reasons are
            // discarded.
            if (err) {
                return;
            }
            err = std::move(why);
            cause = because ? std::move(because) : err;
        }
        // Closed after the error is stored, so whoever sees the signal closed finds err set.
        // Closed after mu is released, because the children's callbacks call ended() on this state
        // from this same thread.
        done.close();
    }

    std::pair<Error, Error> ended() const
    {
        std::lock_guard lock(mu);
        return {err, cause};
    }
};

namespace {

std::shared_ptr<ContextState> background()
{
    static auto* state = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
    return *state;
}

std::shared_ptr<ContextState> derive(const std::shared_ptr<ContextState>& parent,
                                     std::optional<Clock::time_point> deadline)
{
    auto state = std::make_shared<ContextState>();
    state->parent = parent;
    state->deadline = parent->deadline;
    // The earlier deadline counts: under a parent due in 10 s, asking for 30 s gives 10 s and
    // asking for 5 s gives 5 s.
    if (deadline && (!state->deadline || *deadline < *state->deadline)) {
        state->deadline = deadline;
    }
    // A strong pointer in the parent's subscriber list would form a cycle with state->parent and
    // keep both alive until the parent ends.
    std::weak_ptr<ContextState> weak = state;
    // The parent ends this context with its own error and cause; a parent that has ended
    // already does so at once.
    const uint64_t token = parent->done.subscribe([weak] {
        if (auto s = weak.lock()) {
            auto [err, cause] = s->parent->ended();
            s->end(err, cause);
        }
    });
    {
        std::lock_guard lock(state->mu);
        state->parentToken = token;
    }
    // A timer is needed when the requested deadline is the one in force; an earlier one of the
    // parent arrives through the subscription. A state the parent has already ended gets none.
    if (deadline && state->deadline == deadline && !state->done.isClosed()) {
        if (*deadline <= Clock::now()) {
            state->end(ErrDeadlineExceeded, ErrDeadlineExceeded);
        } else {
            state->timerKey = DeadlineTimer::instance().add(*deadline, [weak] {
                if (auto s = weak.lock()) {
                    s->end(ErrDeadlineExceeded, ErrDeadlineExceeded);
                }
            });
        }
    }
    return state;
}

}  // namespace
}  // namespace detail

Context::Context() : state_(detail::background()) {}

const Signal& Context::done() const
{
    return state_->done;
}

Error Context::err() const
{
    return state_->ended().first;
}

Error Context::cause() const
{
    return state_->ended().second;
}

std::optional<Clock::time_point> Context::deadline() const
{
    return state_->deadline;
}

Error Context::wait() const
{
    state_->done.wait();
    return err();
}

void CancelFunc::operator()(Error cause) const
{
    // A default-constructed CancelFunc has no state and does nothing.
    if (state_) {
        state_->end(ErrCanceled, std::move(cause));
    }
}

CancelContext withCancel(const Context& parent)
{
    return withDeadline(parent, Clock::time_point::max());
}

CancelContext withDeadline(const Context& parent, Clock::time_point deadline)
{
    std::optional<Clock::time_point> when;
    // The maximum time stands for no deadline of its own, which is what withCancel() passes; the
    // context can still take one over from its parent.
    if (deadline != Clock::time_point::max()) {
        when = deadline;
    }
    auto state = detail::derive(parent.state(), when);
    return {Context(state), CancelFunc(state)};
}

CancelContext withTimeout(const Context& parent, Clock::duration timeout)
{
    return withDeadline(parent, Clock::now() + timeout);
}

}  // namespace launcher

