// Host protection of guest pages on behalf of the GPU caches: per-page write and read watchers,
// protection changes only when a page's count crosses between 0 and 1, and the access-violation
// handler that reports CPU accesses to watched pages to the rasterizer.
#pragma once

#include <memory>

#include "common/bit_array.h"
#include "common/types.h"
#include "shim/memory_manager.h"

namespace VideoCore {

// One bit per 4 KiB page of a 4 MiB region.
using RegionBits = Common::BitArray<1024>;

// The watchers of one page.
struct PageState {
    u16 num_write_watchers;
    u16 num_read_watchers;

    Core::MemoryPermission WritePerm() const {
        return num_write_watchers == 0 ? Core::MemoryPermission::Write
                                       : Core::MemoryPermission::None;
    }
    Core::MemoryPermission ReadPerm() const {
        return num_read_watchers == 0 ? Core::MemoryPermission::Read
                                      : Core::MemoryPermission::None;
    }
    // The host permission the page must have: None while read-watched, Read while
    // write-watched, ReadWrite otherwise.
    Core::MemoryPermission Perms() const {
        if (num_read_watchers != 0) {
            return Core::MemoryPermission::None;
        }
        return num_write_watchers != 0 ? Core::MemoryPermission::Read
                                       : Core::MemoryPermission::ReadWrite;
    }

    // Adds +1 or -1 to the chosen count and returns the new count. Taking one from 0 stops with
    // "Not enough watchers", adding one to 65535 with "Too many watchers".
    template <s32 delta, bool is_read>
    u16 AddDelta();
};
static_assert(sizeof(PageState) == 4);

// What the page manager needs of the rasterizer (Vulkan::Rasterizer implements it).
class RasterizerAccess {
public:
    virtual ~RasterizerAccess() = default;
    // The command-processor and draw-recording threads, which may already hold GPU-side locks.
    virtual bool IsGpuSideThread() const = 0;
    // Whether the whole range is mapped for the GPU.
    virtual bool IsMapped(VAddr address, u64 size) = 0;
    // A CPU write faulted on a watched page; true when handled (the write is then retried).
    virtual bool OnWriteFault(VAddr address, bool assume_locks) = 0;
    // A CPU read faulted on a read-watched page; true when handled.
    virtual bool ReadMemory(VAddr address, u64 size, bool assume_locks) = 0;
};

// A thread that reads guest memory behind its own recovery point while holding locks the GPU
// thread may need marks itself: the page manager's handler then declines its faults at once
// instead of asking the rasterizer, which could wait for that GPU thread.
void SetThreadDeclinesPageFaults(bool declines);
bool ThreadDeclinesPageFaults();

class PageManager {
public:
    static constexpr u64 PM_PAGE_BITS = 12;
    static constexpr u64 PM_PAGE_SIZE = u64{1} << PM_PAGE_BITS;
    static constexpr u64 PAGES_PER_LOCK = 1024;
    static constexpr u64 ADDRESS_BITS = 40;
    static constexpr u64 NUM_ADDRESS_PAGES = u64{1} << (ADDRESS_BITS - PM_PAGE_BITS);
    static constexpr u64 NUM_ADDRESS_LOCKS = NUM_ADDRESS_PAGES / PAGES_PER_LOCK;

    explicit PageManager(RasterizerAccess* rasterizer);
    ~PageManager();

    PageManager(const PageManager&) = delete;
    PageManager& operator=(const PageManager&) = delete;

    void OnGpuMap(VAddr address, u64 size);
    void OnGpuUnmap(VAddr address, u64 size);

    // Adds (track) or removes one watcher of the chosen kind on every page the byte range
    // touches. A range that ends past 2^40 or wraps is refused with a warning.
    template <bool track, bool is_read>
    void UpdatePageWatchers(VAddr addr, u64 size) const;

    // The same for the pages of the 4 MiB region at base_addr whose bits are set in mask.
    template <bool track, bool is_read>
    void UpdatePageWatchersForRegion(VAddr base_addr, const RegionBits& mask) const;

    // The watchers of the page holding addr (read under its lock).
    PageState GetPageState(VAddr addr) const;

    static constexpr VAddr GetNextPageAddr(VAddr addr) {
        return (addr + PM_PAGE_SIZE) & ~(PM_PAGE_SIZE - 1);
    }
    // The size assumed for a faulting access: at most 8 bytes, never past the page.
    static constexpr u64 FaultAccessSize(VAddr addr) {
        const u64 to_page_end = GetNextPageAddr(addr) - addr;
        return to_page_end < 8 ? to_page_end : 8;
    }

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace VideoCore
