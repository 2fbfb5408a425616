// Optional profile of where the host waits for the GPU (VARDENNE_PERF_DIAG): every scheduler
// wait adds its submit and semaphore-wait time to a record keyed by the waiting call site.
#pragma once

#include <array>
#include <mutex>
#include <source_location>
#include <string_view>

#include "common/types.h"

namespace Vulkan {

// The source location of code that waits for the GPU. An empty site is recorded as such.
struct WaitSite {
    std::string_view file;
    u32 line = 0;

    static WaitSite Here(std::source_location location = std::source_location::current()) {
        return {location.file_name(), static_cast<u32>(location.line())};
    }
};

class WaitDiagnostics {
public:
    static constexpr std::size_t NumEntries = 64;
    static constexpr std::string_view OtherSites = "other wait sites";

    struct Entry {
        // Not copied: call-site texts live as long as the program.
        std::string_view file;
        u32 line = 0;
        // 0 marks a free entry.
        u32 calls = 0;
        u64 submit_ns = 0;
        u64 wait_ns = 0;
        u64 max_wait_ns = 0;
    };
    using Entries = std::array<Entry, NumEntries>;

    static WaitDiagnostics& Get();

    // VARDENNE_PERF_DIAG begins with '1' (read once per process).
    static bool Enabled();

    void Add(std::string_view file, u32 line, u64 submit_ns, u64 wait_ns);
    // A copy of every entry; the entries start over.
    Entries Take();
    // Prints the records taken since the last report, busiest first; nothing when disabled.
    void Report();

    // The printed line of one record.
    static std::string FormatEntry(const Entry& entry);

private:
    std::mutex mutex;
    Entries entries{};
};

} // namespace Vulkan
