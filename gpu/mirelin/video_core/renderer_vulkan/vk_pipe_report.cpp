/*
 * Turns the running counters of the draw pipe into a text report about every five seconds. `Take`
 * remembers the packet, drain and cycle totals at the start of a window and reports the
 * differences, so those totals are never reset here. The per-reason counts and the site table work
 * the other way: they are printed as they stand and then cleared. Cycle shares are taken against
 * the time-stamp counter, rates against the steady clock.
 */
#include <fmt/format.h>

#include "video_core/amdgpu/pm4_opcodes.h"
#include "video_core/renderer_vulkan/vk_pipe_report.h"

namespace Vulkan {

std::string DrainReasonName(u32 reason) {
    static constexpr std::array<const char*, 6> own{"ConstRam", "commands",       "compute",
                                                    "submission end", "draw",     "rasterizer"};
    // The own names cover 256 to 261, so 258 gives own[2], "compute". Numbers from 128 to 255 and
    // from 262 on fall through to the decimal form.
    if (reason >= 256 && reason < 256 + own.size()) {
        return own[reason - 256];
    }
    if (reason < 128) {
        const std::string_view name = AmdGpu::NameOf(static_cast<AmdGpu::PM4ItOpcode>(reason));
        if (!name.empty()) {
            return std::string{name};
        }
    }
    return fmt::to_string(reason);
}

std::optional<std::string> PipeStatsReport::Take(DrawPipeCounters& c, Clock::time_point now,
                                                 u64 tsc) {
    if (c.packets % 1024 != 0) {
        return std::nullopt;
    }
    // The first call that gets this far only sets the baseline: the window's age is then zero, so
    // the next check returns without a report.
    if (!started) {
        started = true;
        start_time = now;
        start_tsc = tsc;
        start_packets = c.packets;
        start_drains = c.drains;
        start_drain_cycles = c.drain_cycles;
        start_busy_cycles = c.busy_cycles;
    }
    if (now - start_time < Window) {
        return std::nullopt;
    }
    const f64 s = std::chrono::duration<f64>(now - start_time).count();
    const u64 cycles = tsc - start_tsc;
    // An unchanged time-stamp counter would make every share a division by zero, so 1 stands in
    // for it.
    const f64 cyc = cycles != 0 ? static_cast<f64>(cycles) : 1.0;
    std::string text = fmt::format(
        "Draw pipe: {:.0f} draws/s pipelined, {:.0f} drains/s that waited, stage A waited "
        "{:.1f}%, stage B busy {:.1f}%\n",
        static_cast<f64>(c.packets - start_packets) / s, static_cast<f64>(c.drains - start_drains) / s,
        100.0 * static_cast<f64>(c.drain_cycles - start_drain_cycles) / cyc,
        100.0 * static_cast<f64>(c.busy_cycles - start_busy_cycles) / cyc);
    text += "  drains by reason/s:";
    for (u32 reason = 0; reason < NumDrainReasons; ++reason) {
        if (c.drains_by_reason[reason] == 0) {
            continue;
        }
        text += fmt::format(" {}={:.0f} ({:.1f}%)", DrainReasonName(reason),
                            static_cast<f64>(c.drains_by_reason[reason]) / s,
                            100.0 * static_cast<f64>(c.cycles_by_reason[reason]) / cyc);
        c.cycles_by_reason[reason] = 0;
    }
    text += "\n  stage A waits over 0.5%:";
    for (const DrainSite& site : c.drain_sites) {
        // Integer form of "more than 0.5%": with 1,000,000,000 cycles in the window, a site is
        // listed from 5,000,001 cycles on.
        if (site.cycles * 200 > cycles) {
            text += fmt::format(" {}:{} {:.1f}%", site.function != nullptr ? site.function : "?",
                                site.line, 100.0 * static_cast<f64>(site.cycles) / cyc);
        }
    }
    text += '\n';
    c.drain_sites.clear();
    c.drains_by_reason.fill(0);
    start_time = now;
    start_tsc = tsc;
    start_packets = c.packets;
    start_drains = c.drains;
    start_drain_cycles = c.drain_cycles;
    start_busy_cycles = c.busy_cycles;
    return text;
}

} // namespace Vulkan
