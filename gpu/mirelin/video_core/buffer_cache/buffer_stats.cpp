/*
 * Counts buffer lookups per guest region and prints the totals as per-second rates. The three Note
 * entry points take the same mutex, and NoteCall goes on to NoteHotUse and Report, which do not
 * lock and rely on it being held. Stream and arena totals pile up in a map keyed by region until
 * Report prints and clears them, while the last-use frames of hot blocks outlive a report.
 */
#include "video_core/buffer_cache/buffer_stats.h"

#include <cstdio>
#include <cstdlib>

namespace VideoCore {

bool BufferStats::Enabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("VARDENNE_BUFFER_STATS");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

BufferStats& BufferStats::Global() {
    static BufferStats stats;
    return stats;
}

void BufferStats::NoteCall(VAddr address, u64 size, u64 frame, Clock::time_point now) {
    std::scoped_lock lock{mutex};
    const u64 previous = calls++;
    // The test uses the count before this lookup: 4095 % 4096 == 4095, so the 4096th lookup is the
    // first that can report. If the window is still too short then, the next chance is the 8192nd.
    if (previous % ReportEvery == ReportEvery - 1 && now - window >= ReportWindow) {
        Report(now);
    }
    if (address >= HotBegin && address < HotEnd) {
        NoteHotUse(address, size, frame);
    }
}

void BufferStats::NoteStream(VAddr address, u64 size) {
    std::scoped_lock lock{mutex};
    Region& region = regions[RegionKey(address)];
    region.stream_count += 1;
    region.stream_bytes += size;
}

void BufferStats::NoteArena(VAddr address, u64 size, u64 upload_bytes) {
    std::scoped_lock lock{mutex};
    Region& region = regions[RegionKey(address)];
    region.arena_count += 1;
    region.arena_bytes += size;
    region.upload_bytes += upload_bytes;
}

void BufferStats::NoteHotUse(VAddr address, u64 size, u64 frame) {
    constexpr u64 kBlockBits = 16;
    // The last byte picks the final block: address 0x104000FFFF with size 2 ends in 0x1040010000,
    // so blocks 0x104000 and 0x104001 are both noted. Size 0 counts as its first block and avoids
    // the wrap of size - 1.
    const u64 last = (address + (size == 0 ? 0 : size - 1)) >> kBlockBits;
    for (u64 block = address >> kBlockBits; block <= last; ++block) {
        const auto [it, inserted] = last_use.try_emplace(block, frame);
        // A first use has no distance yet, and repeated uses within one frame are not reuse.
        if (inserted || it->second == frame) {
            continue;
        }
        // Unsigned: a frame below the stored one wraps to a huge distance and falls into the last
        // bucket.
        const u64 distance = frame - it->second;
        size_t bucket = 6;
        if (distance >= 1 && distance <= 4) {
            bucket = distance - 1;
        } else if (distance >= 5 && distance <= 8) {
            bucket = 4;
        } else if (distance >= 9 && distance <= 16) {
            bucket = 5;
        }
        ++reuse[bucket];
        it->second = frame;
    }
}

void BufferStats::Report(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - window).count();
    std::printf("Buffer stats (%.1f s, per second): region, stream copies/bytes, arena bindings, "
                "re-uploaded bytes\n",
                seconds);
    std::printf("  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): %llu %llu %llu %llu "
                "%llu %llu %llu\n",
                static_cast<unsigned long long>(reuse[0]), static_cast<unsigned long long>(reuse[1]),
                static_cast<unsigned long long>(reuse[2]), static_cast<unsigned long long>(reuse[3]),
                static_cast<unsigned long long>(reuse[4]), static_cast<unsigned long long>(reuse[5]),
                static_cast<unsigned long long>(reuse[6]));
    for (const auto& [key, region] : regions) {
        // Quiet hot regions are left out: over 5 s, one needs 5,000,000 copied plus uploaded bytes
        // to be printed. Bound arena bytes do not help it.
        if ((key & HotKeyBit) != 0 &&
            static_cast<double>(region.stream_bytes + region.upload_bytes) < 1e6 * seconds) {
            continue;
        }
        std::printf("  %#012llx: %8.0f copies %8.2f MB, %8.0f arena %8.2f MB bound, %8.2f MB "
                    "uploads\n",
                    static_cast<unsigned long long>(RegionBase(key)),
                    static_cast<double>(region.stream_count) / seconds,
                    static_cast<double>(region.stream_bytes) / 1e6 / seconds,
                    static_cast<double>(region.arena_count) / seconds,
                    static_cast<double>(region.arena_bytes) / 1e6 / seconds,
                    static_cast<double>(region.upload_bytes) / 1e6 / seconds);
    }
    std::fflush(stdout);
    regions.clear();
    reuse.fill(0);
    window = now;
}

} // namespace VideoCore
