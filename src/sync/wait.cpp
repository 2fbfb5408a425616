/*
 * Supplies per-thread counters and thin wrappers over host clock and condition-variable calls. A
 * thread's first count claims a block from a lock-free list, and the block returns to the list for
 * reuse when the thread ends. Blocks are never unlinked or freed, so a sum can walk the list
 * without a lock. A failing host call ends in a stop with the caller's own message.
 */
#include "sync/wait.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "compat/compat.h"

namespace sync_detail {

namespace {

std::atomic<CounterBlock*> counter_blocks{nullptr};
std::atomic<uint32_t> counter_slots{0};

// Gives the thread's block back when the thread ends.
struct BlockRelease {
    CounterBlock* block = nullptr;
    ~BlockRelease() {
        if (block != nullptr) block->in_use.store(false, std::memory_order_release);
        // A count made later in this thread's teardown must not write to a block that another
        // thread may already own.
        counter_block = nullptr;
    }
};
thread_local BlockRelease block_release;

}  // namespace

// The slot is the counter's index in every block, so counters can number at most kSlots (48).
Counter::Counter() : slot_(counter_slots.fetch_add(1, std::memory_order_relaxed)) {
    if (slot_ >= CounterBlock::kSlots) {
        compat_stop(21, "STOP: more synchronisation counters than a counter block holds\n");
    }
}

size_t Counter::Get() const {
    size_t total = 0;
    for (const CounterBlock* b = counter_blocks.load(std::memory_order_acquire); b != nullptr; b = b->next) {
        total += b->values[slot_].load(std::memory_order_relaxed);
    }
    return total;
}

CounterBlock* ClaimCounterBlock() {
    CounterBlock* block = nullptr;
    for (CounterBlock* b = counter_blocks.load(std::memory_order_acquire); b != nullptr && block == nullptr; b = b->next) {
        bool free = false;
        // The plain load skips taken blocks without writing to them. The acquire pairs with the
        // release in ~BlockRelease: the new owner sees the old counts and adds to them.
        if (!b->in_use.load(std::memory_order_relaxed) &&
            b->in_use.compare_exchange_strong(free, true, std::memory_order_acquire)) {
            block = b;
        }
    }
    if (block == nullptr) {
        block = new CounterBlock{};
        block->in_use.store(true, std::memory_order_relaxed);
        CounterBlock* head = counter_blocks.load(std::memory_order_relaxed);
        // A failed exchange reloads head, so next is set again each round.
        do {
            block->next = head;
        } while (!counter_blocks.compare_exchange_weak(head, block, std::memory_order_release, std::memory_order_relaxed));
    }
    block_release.block = block;
    counter_block = block;
    return block;
}

timespec AddMicroseconds(timespec now, uint64_t microseconds) {
    now.tv_sec += static_cast<time_t>(microseconds / 1000000u);
    now.tv_nsec += static_cast<long>((microseconds % 1000000u) * 1000u);
    // Adding 1500000 microseconds to 10 s and 600000000 ns gives 11 s and 1100000000 ns, which is
    // carried to 12 s and 100000000 ns.
    if (now.tv_nsec >= 1000000000L) {
        now.tv_sec += now.tv_nsec / 1000000000L;
        now.tv_nsec %= 1000000000L;
    }
    return now;
}

void HostStop(const HostFailure& failure, int host_error) {
    compat_stop(21, failure.stop_format, host_error);
}

uint64_t RealtimeNs(const HostFailure& failure) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        compat_stop(failure.clock_exit_code, "%s: %s\n", failure.clock_prefix, strerror(errno));
    }
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void EventInit(pthread_cond_t* event, const HostFailure& failure) {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) HostStop(failure, rc);
    // Must be the clock RealtimeNs reads, or absolute deadlines would be measured against another
    // time.
    rc = pthread_condattr_setclock(&attr, CLOCK_REALTIME);
    if (rc == 0) rc = pthread_cond_init(event, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) HostStop(failure, rc);
}

void EventSignal(pthread_cond_t* event, const HostFailure& failure) {
    const int rc = pthread_cond_signal(event);
    if (rc != 0) HostStop(failure, rc);
}

void EventDestroy(pthread_cond_t* event, const HostFailure& failure) {
    const int rc = pthread_cond_destroy(event);
    if (rc != 0) HostStop(failure, rc);
}

}  // namespace sync_detail
