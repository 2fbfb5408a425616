/*
 * Counts what command buffers contain by stepping over their PM4 packet headers, without executing
 * them. A scan tallies one buffer in local variables, then adds the tallies to a single
 * process-wide record whose two classes separate depth 0 from deeper buffers. A depth 0 scan also
 * looks at the clock and, once the window is old enough, prints rates for both classes and starts
 * over. The record has no lock, so scans must not overlap.
 */
#include "video_core/amdgpu/dcb_stats.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "shim/ps4_settings.h"

namespace AmdGpu::DcbStats {

namespace {

std::atomic<Clock::time_point (*)()> clock_source{nullptr};

Clock::time_point Now() {
    auto* now = clock_source.load();
    return now != nullptr ? now() : Clock::now();
}

Record& Global() {
    static Record record{{}, Clock::now()};
    return record;
}

// Counted at process start.
[[maybe_unused]] const Record& started = Global();

bool IsDrawOpcode(u32 opcode) {
    switch (opcode) {
    case 0x24: case 0x25: case 0x27: case 0x2C: case 0x2D: case 0x35: case 0x38: case 0x9C:
    case 0x9D:
        return true;
    default:
        return false;
    }
}

// Upper bounds are exclusive: 9 draws give slot 1, 10 give 2, 499 give 3, 500 give 4 and 2000 give
// 5, in step with the six labels in Print.
u32 Bucket(u64 draws) {
    if (draws == 0) {
        return 0;
    }
    if (draws < 10) {
        return 1;
    }
    if (draws < 100) {
        return 2;
    }
    if (draws < 500) {
        return 3;
    }
    return draws < 2000 ? 4 : 5;
}

void Print(const char* name, const Counters& c, double s) {
    // At least 1, so a window without draw buffers prints 0 instead of dividing by zero.
    const double w = static_cast<double>(std::max<u64>(c.with_draws, 1));
    std::printf("DCB stats %s: %.0f buffers/s (%.0f with draws), %.0f draws/s, %.0f dispatches/s, "
                "max %llu draws in one buffer, %.0f IBs/s, %.0f kdw/s; draw buffers: %.0f%% start "
                "with ClearState, %.0f ctx + %.0f sh reg writes before first draw; draws/buffer "
                "hist 0:%llu 1-9:%llu 10-99:%llu 100-499:%llu 500-1999:%llu 2000+:%llu\n",
                name, c.buffers / s, c.with_draws / s, c.draws / s, c.dispatches / s,
                static_cast<unsigned long long>(c.max_draws), c.ibs / s, c.dwords / s / 1000,
                100.0 * c.clear_first / w, c.ctx_before / w, c.sh_before / w,
                static_cast<unsigned long long>(c.hist[0]),
                static_cast<unsigned long long>(c.hist[1]),
                static_cast<unsigned long long>(c.hist[2]),
                static_cast<unsigned long long>(c.hist[3]),
                static_cast<unsigned long long>(c.hist[4]),
                static_cast<unsigned long long>(c.hist[5]));
}

} // namespace

bool Enabled() {
    static const bool enabled = EmulatorSettingsImpl::Flag("VARDENNE_DCB_STATS", false);
    return enabled;
}

Record& Stats() {
    return Global();
}

void SetClock(Clock::time_point (*now)()) {
    clock_source = now;
}

void ScanDcb(std::span<const u32> dcb, u32 depth) {
    Record& record = Global();
    Counters& c = record.classes[depth > 0 ? 1 : 0];
    c.dwords += dcb.size();
    u64 draws = 0, dispatches = 0, ibs = 0, ctx = 0, sh = 0;
    bool clear_state = false;
    for (std::size_t at = 0; at < dcb.size();) {
        const u32 header = dcb[at];
        const u32 type = header >> 30;
        if (type == 2) {
            ++at;
            continue;
        }
        // Any other type ends the walk, as its length is not worked out here; what was counted so
        // far is still recorded.
        if (type != 3) {
            break;
        }
        const u32 opcode = (header >> 8) & 0xFF;
        const u32 count = (header >> 16) & 0x3FFF;
        if (IsDrawOpcode(opcode)) {
            ++draws;
        } else if (opcode == 0x15 || opcode == 0x16) {
            ++dispatches;
        } else if (opcode == 0x3F) {
            ++ibs;
        } else if (draws == 0) {
            if (opcode == 0x12) {
                clear_state = true;
            } else if (opcode == 0x69) {
                // The payload begins with a register offset, so count equals the number of
                // registers written.
                ctx += count;
            } else if (opcode == 0x76) {
                sh += count;
            }
        }
        // The count field is the payload length minus one, so header and payload take count + 2
        // dwords: a count of 1 advances by three. A length that runs past the end just ends the
        // loop.
        at += std::size_t{count} + 2;
    }
    ++c.buffers;
    c.draws += draws;
    c.dispatches += dispatches;
    c.ibs += ibs;
    c.max_draws = std::max(c.max_draws, draws);
    // The prefix tallies count only for buffers that draw, because Print averages them over
    // with_draws.
    if (draws != 0) {
        ++c.with_draws;
        c.clear_first += clear_state ? 1 : 0;
        c.ctx_before += ctx;
        c.sh_before += sh;
    }
    ++c.hist[Bucket(draws)];

    if (depth != 0) {
        return;
    }
    const auto now = Now();
    // Checked only when a submission arrives, so the window can exceed 5 seconds; the rates divide
    // by its real length.
    const double s = std::chrono::duration<double>(now - record.window).count();
    if (s < 5.0) {
        return;
    }
    Print("submitted", record.classes[0], s);
    Print("indirect", record.classes[1], s);
    std::fflush(stdout);
    record.classes = {};
    record.window = now;
}

} // namespace AmdGpu::DcbStats
