// Diagnostic statistics of buffer lookups (VARDENNE_BUFFER_STATS begins with "1", read once):
// stream copies, arena bindings and re-uploaded bytes per guest region, and how many frames lie
// between uses of the same 64 KiB block inside the hot window. Every 4096 lookups, once at least
// five seconds have passed, a report goes to standard output and the counters restart.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <unordered_map>

#include "common/types.h"

namespace VideoCore {

class BufferStats {
public:
    using Clock = std::chrono::steady_clock;

    struct Region {
        u64 stream_count = 0;
        u64 stream_bytes = 0;
        u64 arena_count = 0;
        u64 arena_bytes = 0;
        u64 upload_bytes = 0;
    };

    // Inside [HotBegin, HotEnd) regions are 1 MiB instead of 256 MiB.
    static constexpr VAddr HotBegin = 0x10'4000'0000;
    static constexpr VAddr HotEnd = 0x10'5000'0000;
    static constexpr u64 HotKeyBit = u64{1} << 40;
    static constexpr u64 ReportEvery = 4096;
    static constexpr auto ReportWindow = std::chrono::seconds{5};

    explicit BufferStats(Clock::time_point start = Clock::now()) : window{start} {}

    // Whether the statistics are on for this process.
    static bool Enabled();
    // The process's statistics.
    static BufferStats& Global();

    static u64 RegionKey(VAddr address) {
        return (address >> 28) == (HotBegin >> 28) ? (address >> 20) | HotKeyBit : address >> 28;
    }
    static VAddr RegionBase(u64 key) {
        return (key & HotKeyBit) != 0 ? (key & ~HotKeyBit) << 20 : key << 28;
    }

    // One lookup of [address, address + size) at frame `frame`: counts it, prints the report when
    // due, and notes the reuse of hot-window blocks.
    void NoteCall(VAddr address, u64 size, u64 frame, Clock::time_point now);
    // The lookup was served from the stream ring / from an arena (uploading `upload_bytes`).
    void NoteStream(VAddr address, u64 size);
    void NoteArena(VAddr address, u64 size, u64 upload_bytes);

    // For tests.
    const std::map<u64, Region>& Regions() const {
        return regions;
    }
    const std::array<u64, 7>& Reuse() const {
        return reuse;
    }

private:
    void Report(Clock::time_point now);
    void NoteHotUse(VAddr address, u64 size, u64 frame);

    std::mutex mutex;
    std::map<u64, Region> regions;
    std::unordered_map<u64, u64> last_use;
    std::array<u64, 7> reuse{};
    Clock::time_point window;
    u64 calls = 0;
};

} // namespace VideoCore
