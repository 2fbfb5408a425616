// The queue of deferred image readbacks (GPU copies into staging space that reach guest memory
// once the GPU has finished them) and the per-source readback statistics.
#pragma once

#include <array>
#include <atomic>
#include <cstdio>
#include <deque>

#include "common/types.h"

namespace VideoCore {

template <typename Payload>
struct ReadbackQueue {
    static constexpr std::size_t MaxEntries = 64;
    static constexpr u64 MaxBytes = u64{64} << 20;

    struct Entry {
        u64 address = 0;
        u64 size = 0;
        u64 tick = 0; // the data is in the payload once the GPU has passed this tick
        Payload payload{};
        bool valid = true;    // false once cancelled
        bool watched = false; // its pages carry read watchers
    };

    // Whether the entry, rounded out to 4 KiB pages, meets [address, address + size).
    static bool Covers(const Entry& entry, u64 address, u64 size) {
        if (size == 0 || !entry.valid) {
            return false;
        }
        const u64 begin = entry.address & ~u64{4095};
        const u64 end = (entry.address + entry.size + 4095) & ~u64{4095};
        return begin < address + size && address < end;
    }

    // Whether one more entry of `size` bytes stays within the limits.
    bool Fits(u64 size) const {
        return entries.size() < MaxEntries && size <= MaxBytes && bytes + size <= MaxBytes;
    }

    std::deque<Entry> entries;
    u64 bytes = 0;
};

// Readback counts and waits per requesting path (`ReadbackSource`).
struct ReadbackSourceStats {
    static constexpr std::size_t NumSources = 11;

    struct Entry {
        std::atomic<u64> hits{0};
        std::atomic<u64> waits{0};
        std::atomic<u64> wait_ns{0};
        std::atomic<u64> max_wait_ns{0};
        std::atomic<u64> bytes{0};
    };
    struct Totals {
        u64 hits = 0;
        u64 waits = 0;
        u64 wait_ns = 0;
        u64 max_wait_ns = 0;
        u64 bytes = 0;
    };

    // Counts one resolve of `size` bytes, and its wait when it really waited.
    void Add(std::size_t source, u64 size, bool waited, u64 waited_ns) {
        Entry& entry = entries[source < NumSources ? source : 0];
        entry.hits.fetch_add(1, std::memory_order_relaxed);
        entry.bytes.fetch_add(size, std::memory_order_relaxed);
        if (!waited) {
            return;
        }
        entry.waits.fetch_add(1, std::memory_order_relaxed);
        entry.wait_ns.fetch_add(waited_ns, std::memory_order_relaxed);
        u64 max = entry.max_wait_ns.load(std::memory_order_relaxed);
        while (waited_ns > max && !entry.max_wait_ns.compare_exchange_weak(
                                      max, waited_ns, std::memory_order_relaxed)) {
        }
    }
    Totals Get(std::size_t source) const {
        const Entry& entry = entries[source];
        return {entry.hits.load(), entry.waits.load(), entry.wait_ns.load(),
                entry.max_wait_ns.load(), entry.bytes.load()};
    }
    // Prints the sources with hits, then starts over.
    void Report(std::FILE* out);

    std::array<Entry, NumSources> entries{};
};

} // namespace VideoCore
