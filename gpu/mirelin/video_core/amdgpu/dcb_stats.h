// Command-buffer statistics: with VARDENNE_DCB_STATS on, every DCB is scanned before it runs, and
// every 5 seconds two summary lines ("submitted" and "indirect" buffers) go to standard output.
#pragma once

#include <array>
#include <chrono>
#include <span>

#include "common/types.h"

namespace AmdGpu::DcbStats {

using Clock = std::chrono::steady_clock;

struct Counters {
    u64 buffers;
    u64 with_draws;
    u64 draws;
    u64 dispatches;
    u64 max_draws;
    u64 clear_first;
    u64 ctx_before;
    u64 sh_before;
    u64 ibs;
    u64 dwords;
    std::array<u64, 6> hist;
};

struct Record {
    std::array<Counters, 2> classes; // 0 submitted, 1 indirect
    Clock::time_point window;
};

// VARDENNE_DCB_STATS, read once.
[[nodiscard]] bool Enabled();

// Scans a DCB at a nesting depth into the record; at depth 0, prints and restarts the counts
// once 5 seconds have passed since the window began.
void ScanDcb(std::span<const u32> dcb, u32 depth);

// For tests: the record, and the clock the window reads (null: the steady clock).
Record& Stats();
void SetClock(Clock::time_point (*now)());

} // namespace AmdGpu::DcbStats
