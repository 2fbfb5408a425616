/*
 * Sums wait times per call site in a fixed table and prints them on request. Add finds or claims a
 * slot, Take empties the table into a copy, and Report sorts and prints that copy. One mutex
 * guards the table, but printing happens outside it, so slow output does not hold up Add. Add
 * records whether or not Enabled is true.
 */
#include "video_core/renderer_vulkan/vk_wait_diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace Vulkan {

WaitDiagnostics& WaitDiagnostics::Get() {
    static WaitDiagnostics diagnostics;
    return diagnostics;
}

bool WaitDiagnostics::Enabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("VARDENNE_PERF_DIAG");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

void WaitDiagnostics::Add(std::string_view file, u32 line, u64 submit_ns, u64 wait_ns) {
    std::scoped_lock lock{mutex};
    Entry* entry = nullptr;
    for (std::size_t i = 0; i + 1 < NumEntries; ++i) {
        Entry& candidate = entries[i];
        if (candidate.calls == 0 || (candidate.file == file && candidate.line == line)) {
            entry = &candidate;
            entry->file = file;
            entry->line = line;
            break;
        }
    }
    if (entry == nullptr) {
        entry = &entries.back();
        entry->file = OtherSites;
    }
    ++entry->calls;
    entry->submit_ns += submit_ns;
    entry->wait_ns += wait_ns;
    entry->max_wait_ns = std::max(entry->max_wait_ns, wait_ns);
}

WaitDiagnostics::Entries WaitDiagnostics::Take() {
    std::scoped_lock lock{mutex};
    Entries taken = entries;
    entries = {};
    return taken;
}

std::string WaitDiagnostics::FormatEntry(const Entry& entry) {
    std::string_view name = entry.file;
    if (const std::size_t separator = name.find_last_of("/\\"); separator != name.npos) {
        name.remove_prefix(separator + 1);
    }
    return fmt::format("Wait profile: {}:{}; {} calls, CPU submit {:.3f} ms, semaphore wait {:.3f} "
                       "ms, max wait {:.3f} ms\n",
                       name, entry.line, entry.calls, entry.submit_ns / 1'000'000.0,
                       entry.wait_ns / 1'000'000.0, entry.max_wait_ns / 1'000'000.0);
}

void WaitDiagnostics::Report() {
    if (!Enabled()) {
        return;
    }
    Entries taken = Take();
    std::stable_sort(taken.begin(), taken.end(), [](const Entry& a, const Entry& b) {
        return a.submit_ns + a.wait_ns > b.submit_ns + b.wait_ns;
    });
    for (const Entry& entry : taken) {
        // A used record whose times are all zero ties with free ones in the sort, so free entries
        // are skipped rather than ending the loop.
        if (entry.calls != 0) {
            std::fputs(FormatEntry(entry).c_str(), stdout);
        }
    }
    std::fflush(stdout);
}

} // namespace Vulkan
