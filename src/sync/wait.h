// Host pieces shared by the synchronisation families: guest slots read and written atomically,
// absolute deadlines on the real-time clock, and the wait of a queued waiter on its own host
// condition variable under its family's lock.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <string_view>

// An absolute time on the real-time clock, as the guest passes it.
struct GuestTime {
    int64_t sec;
    int64_t nsec;
};
static_assert(sizeof(GuestTime) == 16);

namespace sync_detail {

// Holds a family's host lock for a scope.
struct Guard {
    explicit Guard(pthread_mutex_t* m) : mutex(m) { pthread_mutex_lock(mutex); }
    ~Guard() { pthread_mutex_unlock(mutex); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    pthread_mutex_t* mutex;
};

// Guest slots are read by threads that race to initialise them: loads acquire what the
// storing thread built before it published the slot.
inline uint64_t LoadSlot(const uint64_t* slot) {
    return std::atomic_ref<uint64_t>(*const_cast<uint64_t*>(slot)).load(std::memory_order_acquire);
}
inline void StoreSlot(uint64_t* slot, uint64_t value) {
    std::atomic_ref<uint64_t>(*slot).store(value, std::memory_order_release);
}

// A counter for the reports, kept per thread: each thread adds to a block of its own (no
// read-modify-write, no cache line that another thread writes), and the sum over every block
// that ever counted is the exact total once the counting threads are done. A thread's block
// outlives it and is handed, counts and all, to a later thread.
struct alignas(64) CounterBlock {
    static constexpr uint32_t kSlots = 48;
    std::atomic<size_t> values[kSlots];
    std::atomic<bool> in_use;
    CounterBlock* next;
};

// The calling thread's block, claimed on its first count.
CounterBlock* ClaimCounterBlock();
inline thread_local CounterBlock* counter_block = nullptr;

class Counter {
public:
    Counter();
    void Add() { Add(1); }
    void Add(size_t n) {
        CounterBlock* block = counter_block != nullptr ? counter_block : ClaimCounterBlock();
        std::atomic<size_t>& value = block->values[slot_];
        value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    size_t Get() const;

private:
    uint32_t slot_;
};

// Now plus the microseconds, carrying whole seconds.
timespec AddMicroseconds(timespec now, uint64_t microseconds);

// How a family reports a failing host call: "STOP: ... %d\n" on standard error and exit 21; and
// a failing read of the real-time clock: the host's error text after the prefix, and the code.
struct HostFailure {
    const char* stop_format;
    const char* clock_prefix;
    int clock_exit_code;
};

// The real-time clock in nanoseconds; a failing read ends the process as the family says.
uint64_t RealtimeNs(const HostFailure& failure);
[[noreturn]] void HostStop(const HostFailure& failure, int host_error);

// A blocked waiter's own host condition variable, on the real-time clock.
void EventInit(pthread_cond_t* event, const HostFailure& failure);
void EventSignal(pthread_cond_t* event, const HostFailure& failure);
void EventDestroy(pthread_cond_t* event, const HostFailure& failure);

// Waits on the waiter's event with `lock` held until `done` is set. With a deadline (real-time
// nanoseconds; 0 means none), on expiry while still not done `expire` runs under `lock`; it must
// take the waiter out of its queue and set done.
template <typename Expire>
void WaitUntilDone(pthread_mutex_t* lock, pthread_cond_t* event, const int32_t& done, uint64_t deadline_ns,
                   const HostFailure& failure, Expire expire) {
    const timespec deadline{static_cast<time_t>(deadline_ns / 1000000000u), static_cast<long>(deadline_ns % 1000000000u)};
    while (!done) {
        const int rc = deadline_ns != 0 ? pthread_cond_timedwait(event, lock, &deadline) : pthread_cond_wait(event, lock);
        if (rc == ETIMEDOUT) {
            if (!done) expire();
        } else if (rc != 0) {
            HostStop(failure, rc);
        }
    }
}

// Microseconds left to write back into a guest timeout after a wait.
inline uint32_t MicrosecondsLeft(int32_t result, uint64_t deadline_ns, uint64_t now_ns) {
    if (result != 0 || deadline_ns <= now_ns) return 0;
    return static_cast<uint32_t>((deadline_ns - now_ns) / 1000u);
}

// A row of a family's compare list: a whole import name and its handler.
}  // namespace sync_detail
