// Host protection of the guest pages that the GPU caches watch. A write watcher asks to hear of
// the next CPU write to a page (the page becomes read-only), a read watcher keeps the CPU from
// reading a page until the GPU's result is back (the page becomes inaccessible). Protection
// changes only when a page's count crosses between zero and one; faults on watched pages reach
// the rasterizer.
#pragma once

#include <memory>
#include <utility>

#include "common/bit_array.h"
#include "common/spin_lock.h"
#include "common/types.h"

namespace Core {
enum class MemoryPermission : u32;
} // namespace Core

namespace VideoCore {

// One bit per page of a 4 MiB region.
using RegionBits = Common::BitArray<1024>;

// What the page manager asks of the rasterizer (Vulkan::Rasterizer implements it).
class PageFaultTarget {
public:
    virtual ~PageFaultTarget() = default;
    // The command-processor and draw-recording threads, which may hold the GPU-side locks.
    virtual bool IsGpuSideThread() const = 0;
    // Whether the whole range is mapped for the GPU.
    virtual bool IsMapped(VAddr address, u64 size) = 0;
    // A CPU write to a watched page; true when handled (the access is then retried).
    virtual bool OnWriteFault(VAddr address, bool assume_locks) = 0;
    // A CPU read of a read-watched page; true when handled.
    virtual bool ReadMemory(VAddr address, u64 size, bool assume_locks) = 0;
};

struct PageState {
    static constexpr u32 MaxWatchers = 0xFFFF;

    u16 num_write_watchers = 0;
    u16 num_read_watchers = 0;

    [[nodiscard]] Core::MemoryPermission Perms() const;

    // Adds +1 or -1 to a count and returns the new count; below zero or past MaxWatchers stops.
    template <s32 delta, bool is_read>
    u32 AddDelta();
};
static_assert(sizeof(PageState) == 4);

// Marks the calling thread as one whose faults the page manager declines at once (threads that
// read guest memory under a recovery point while holding locks the fault would wait for).
class FaultDeclineScope {
public:
    FaultDeclineScope();
    ~FaultDeclineScope();
    FaultDeclineScope(const FaultDeclineScope&) = delete;
    FaultDeclineScope& operator=(const FaultDeclineScope&) = delete;

    static bool Active();
};

class PageManager {
public:
    static constexpr u32 PM_PAGE_BITS = 12;
    static constexpr u64 PM_PAGE_SIZE = u64{1} << PM_PAGE_BITS;
    static constexpr u64 PAGES_PER_LOCK = 1024;
    static constexpr u32 ADDRESS_BITS = 40;
    static constexpr u64 NUM_ADDRESS_PAGES = u64{1} << (ADDRESS_BITS - PM_PAGE_BITS);
    static constexpr u64 NUM_ADDRESS_LOCKS = NUM_ADDRESS_PAGES / PAGES_PER_LOCK;

    explicit PageManager(PageFaultTarget* rasterizer);
    ~PageManager();

    PageManager(const PageManager&) = delete;
    PageManager& operator=(const PageManager&) = delete;

    void OnGpuMap(VAddr address, u64 size);
    void OnGpuUnmap(VAddr address, u64 size);

    // Adds (track) or removes one watcher of the kind on every page the range touches. A range
    // past the tracked addresses is refused with a warning.
    template <bool track, bool is_read = false>
    void UpdatePageWatchers(VAddr addr, u64 size) const;

    // The same for the pages of the 4 MiB region at base_addr whose bits are set.
    template <bool track, bool is_read = false>
    void UpdatePageWatchersForRegion(VAddr base_addr, const RegionBits& mask) const;

    // The size assumed for a faulting access: at most 8 bytes, never into the next page.
    static u64 FaultAccessSize(VAddr addr);

    // The watcher counts of a page, for diagnostics and tests.
    PageState StateOf(VAddr address) const;

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace VideoCore
