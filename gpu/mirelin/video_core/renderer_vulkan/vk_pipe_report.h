// The draw pipe's throughput report: draws and waiting drains per second, the share of time the
// producer waited and the consumer was busy, drains per reason and the sites that waited most.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"

namespace Vulkan {

// Drain reasons: PM4 opcodes below 256, the pipe's own reasons from 256 on.
inline constexpr u32 NumDrainReasons = 262;

// "ConstRam", "commands", ... for the pipe's own reasons, the opcode's name below 128, else the
// number in decimal.
std::string DrainReasonName(u32 reason);

struct DrainSite {
    const char* function = nullptr;
    u32 line = 0;
    u64 cycles = 0;
};

struct DrawPipeCounters {
    u64 packets = 0;
    u64 drains = 0;
    u64 drain_cycles = 0;
    u64 busy_cycles = 0;
    std::array<u64, NumDrainReasons> drains_by_reason{};
    std::array<u64, NumDrainReasons> cycles_by_reason{};
    std::vector<DrainSite> drain_sites;
};

class PipeStatsReport {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds Window{5};

    // Called after every packet: at each 1024th packet once the window is 5 seconds old, returns
    // the report text and starts a new window, clearing the per-reason counts and cycles and the
    // site table. `tsc` is the time-stamp counter at `now`.
    std::optional<std::string> Take(DrawPipeCounters& counters, Clock::time_point now, u64 tsc);

private:
    bool started = false;
    Clock::time_point start_time{};
    u64 start_tsc = 0;
    u64 start_packets = 0;
    u64 start_drains = 0;
    u64 start_drain_cycles = 0;
    u64 start_busy_cycles = 0;
};

} // namespace Vulkan
