// The bookkeeping of the constant ring, free of Vulkan: ring positions handed out by the
// command-processor thread, and the stamps by which the recording thread tells it which ring data
// the GPU reads in which tick, so that space is reused only once that tick has passed.
#pragma once

#include <array>
#include <atomic>
#include <optional>

#include "common/types.h"

namespace Vulkan {

class ConstantRingSpace {
public:
    static constexpr u32 MaxStamps = 1024;

    // `capacity`: ring bytes, a power of two.
    explicit ConstantRingSpace(u64 capacity_) : capacity{capacity_} {}

    u64 Capacity() const {
        return capacity;
    }
    u64 Position() const {
        return position;
    }
    u64 Retired() const {
        return retired;
    }
    u64 OutstandingStamps() const {
        return stamps_head.load(std::memory_order_acquire) -
               stamps_tail.load(std::memory_order_acquire);
    }

    // Command-processor thread: a ring position for `size` bytes at `alignment` (a power of two),
    // never crossing a lap end; nothing when the space is still read by the GPU.
    // `tick_passed(tick)` tells whether the GPU has finished the commands of `tick`.
    template <typename TickPassed>
    std::optional<u64> Allocate(u64 size, u64 alignment, TickPassed&& tick_passed) {
        if (size > capacity) {
            return std::nullopt;
        }
        u64 start = (position + alignment - 1) & ~(alignment - 1);
        if ((start & (capacity - 1)) + size > capacity) {
            start = (start | (capacity - 1)) + 1;
        }
        const u64 end = start + size;
        if (end > capacity && end - capacity > retired) {
            Retire(tick_passed);
            if (end - capacity > retired) {
                return std::nullopt;
            }
        }
        position = end;
        return start;
    }

    // Command-processor thread: moves `retired` past every stamp whose tick has passed.
    template <typename TickPassed>
    void Retire(TickPassed&& tick_passed) {
        u64 tail = stamps_tail.load(std::memory_order_relaxed);
        const u64 head = stamps_head.load(std::memory_order_acquire);
        while (tail < head && tick_passed(stamps[tail % MaxStamps].tick)) {
            retired = stamps[tail % MaxStamps].end;
            ++tail;
        }
        stamps_tail.store(tail, std::memory_order_release);
    }

    // Recording thread, after each replayed packet: ring data up to `end` is read by commands of
    // `tick`. The previous end is stamped once later data belongs to a newer tick; with all
    // stamps outstanding it is dropped, and a later stamp covers it.
    void Publish(u64 end, u64 tick) {
        if (end == pending_end) {
            return;
        }
        if (tick != pending_tick && pending_end != last_published) {
            const u64 head = stamps_head.load(std::memory_order_relaxed);
            if (head - stamps_tail.load(std::memory_order_acquire) < MaxStamps) {
                stamps[head % MaxStamps] = {pending_end, pending_tick};
                stamps_head.store(head + 1, std::memory_order_release);
                last_published = pending_end;
            }
        }
        pending_end = end;
        pending_tick = tick;
    }

private:
    struct StampEntry {
        u64 end;
        u64 tick;
    };

    const u64 capacity;
    u64 position = 0;
    u64 retired = 0;
    u64 pending_end = 0;
    u64 pending_tick = 0;
    u64 last_published = 0;
    std::array<StampEntry, MaxStamps> stamps{};
    alignas(64) std::atomic<u64> stamps_head{0};
    alignas(64) std::atomic<u64> stamps_tail{0};
};

} // namespace Vulkan
