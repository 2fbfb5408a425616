// Which copy of each 4 KiB guest page is newer, the guest's or the GPU's, per 4 MiB region, and the
// page protection that follows from it (applied through the page manager's region updates).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/spin_lock.h"
#include "common/types.h"
#include "toggle/toggle.h"
#include "video_core/page_manager.h"

namespace VideoCore {

// Which bit set a state change addresses.
enum class Type : u32 {
    CPU = 0,
    GPU = 1,
};

// How CPU reads of GPU-written pages are caught (VARDENNE_READBACKS, read once).
enum class GpuReadbacksMode : u32 {
    Disabled = 0,
    Relaxed = 1,
    Precise = 2,
    Selective = 3,
};

// The mode a VARDENNE_READBACKS value gives: unset or a number outside 0 to 3 gives Relaxed, text
// that does not begin with a number gives Disabled.
GpuReadbacksMode ParseReadbacksMode(const char* value);
// The process's mode, read once.
GpuReadbacksMode ReadbacksMode();

namespace Detail {
using HotClock = std::chrono::steady_clock::time_point (*)();
// Replaces the clock of the hot-page period (nullptr restores the steady clock).
void SetHotPageClock(HotClock clock);
std::chrono::steady_clock::time_point HotPageNow();
} // namespace Detail

class RegionManager {
public:
    static constexpr u64 PAGE_BITS = 12;
    static constexpr u64 PAGE_SIZE = u64{1} << PAGE_BITS;
    static constexpr u64 NUM_PAGES = 1024;
    static constexpr u64 REGION_SIZE = NUM_PAGES * PAGE_SIZE;
    static constexpr u8 HotFaults = 2;
    static constexpr auto HotPeriod = std::chrono::seconds{20};

    RegionManager() = default;

    // Every page CPU-modified, writable and readable; nothing read-watched or hot.
    void Initialize(PageManager* tracker_);
    void SetCpuAddress(VAddr address) {
        cpu_addr = address;
    }
    VAddr GetCpuAddr() const {
        return cpu_addr;
    }

    // The page span [start, end) of a byte range inside the region; empty when outside it.
    struct Span {
        u64 start;
        u64 end;
        bool Empty() const {
            return start >= end;
        }
    };
    Span SanitizeAddress(VAddr address, u64 size) const;

    // The state changes below are called with `lock` held.
    template <Type type, bool enable>
    void ChangeRegionState(VAddr address, u64 size);
    void WatchReads(VAddr address, u64 size, bool enable);
    void ExtendWriteFault(VAddr address, u64 size);
    void CountWriteFaults(u64 start_page, u64 end_page);
    void KeepHotPagesModified(u64 start_page, u64 end_page);
    template <bool track, bool is_read>
    void UpdateProtection();
    static bool HotPagesEnabled();

    // Whether some page of the range has the bit; reads without the lock.
    template <Type type>
    bool IsRegionModified(VAddr address, u64 size) const;

    // f (address, size) for every run of pages of the range with the bit; with clear the bits
    // are cleared (and write protection follows for CPU). Called with `lock` held.
    template <Type type, bool clear, typename F>
    void ForEachModifiedRange(VAddr address, u64 size, F&& f) {
        const Span span = SanitizeAddress(address, size);
        if (span.Empty()) {
            return;
        }
        RegionBits& bits = GetRegionBits<type>();
        const RegionBits runs = bits & RegionBits::Span(span.start, span.end);
        for (const auto& [start, end] : runs) {
            f(cpu_addr + start * PAGE_SIZE, (end - start) * PAGE_SIZE);
        }
        if constexpr (clear) {
            StoreBits(bits, bits & ~RegionBits::Span(span.start, span.end));
            if constexpr (type == Type::CPU) {
                UpdateProtection<true, false>();
            } else {
                UpdateProtection<false, true>();
            }
        }
    }

    // The upload step for a piece of the range: takes the CPU-modified pages (cleared, write
    // watched again unless hot) and returns them. Called with `lock` held.
    RegionBits TakeCpuModified(const Span& span);
    // The CPU bits of the span, read without the lock.
    bool AnyCpuModifiedRelaxed(const Span& span) const {
        return cpu.AnyInRelaxed(span.start, span.end);
    }

    template <Type type>
    const RegionBits& GetRegionBits() const {
        return type == Type::CPU ? cpu : gpu;
    }
    template <Type type>
    RegionBits& GetRegionBits() {
        return type == Type::CPU ? cpu : gpu;
    }
    const RegionBits& Writeable() const {
        return writeable;
    }
    const RegionBits& Readable() const {
        return readable;
    }
    const RegionBits& ReadWatch() const {
        return read_watch;
    }
    const RegionBits& Hot() const {
        return hot;
    }

    Common::SpinLock lock;

private:
    // Stores every word with a relaxed atomic store: lock-free readers look at cpu and gpu.
    static void StoreBits(RegionBits& bits, const RegionBits& value) {
        for (size_t w = 0; w < RegionBits::kWords; ++w) {
            bits.StoreWordRelaxed(w, value.Word(w));
        }
    }
    RegionBits ReadProtected() const;

    std::array<u8, NUM_PAGES> write_faults{};
    RegionBits hot;
    u32 num_hot = 0;
    std::chrono::steady_clock::time_point hot_since{};
    PageManager* tracker = nullptr;
    VAddr cpu_addr = 0;
    RegionBits cpu;
    RegionBits gpu;
    RegionBits writeable;
    RegionBits readable;
    RegionBits read_watch;
};

class MemoryTracker {
public:
    static constexpr u64 MAX_CPU_PAGE_BITS = 40;
    static constexpr u64 REGION_BITS = 22;
    static constexpr u64 NUM_HIGH_PAGES = u64{1} << (MAX_CPU_PAGE_BITS - REGION_BITS);
    static constexpr u64 MANAGER_POOL_SIZE = 32;
    static constexpr u64 ADDRESS_END = u64{1} << MAX_CPU_PAGE_BITS;

    explicit MemoryTracker(PageManager* tracker);
    ~MemoryTracker();

    MemoryTracker(const MemoryTracker&) = delete;
    MemoryTracker& operator=(const MemoryTracker&) = delete;

    // True when some page of the range is CPU-modified; creates missing regions first (a new
    // region answers true).
    bool IsRegionCpuModified(VAddr address, u64 size);
    // True when some page of the range is GPU-modified; missing regions are not.
    bool IsRegionGpuModified(VAddr address, u64 size);
    // The CPU wrote the range: counts write faults, marks it CPU-modified, lifts write watches.
    void MarkRegionAsCpuModified(VAddr address, u64 size);
    // The range was read back: clears the GPU bits, lifts read watches.
    void UnmarkRegionAsGpuModified(VAddr address, u64 size);
    // After a write fault: the clean pages of the window that hold no GPU-only data become
    // CPU-modified and writable.
    void ExtendWriteFault(VAddr address, u64 size);
    // Sets or clears the read watch of the range.
    void WatchReads(VAddr address, u64 size, bool enable);

    // f (region, address, size) for each existing region piece of the range, under its lock.
    template <typename F>
    void InvalidateRegion(VAddr address, u64 size, F&& f) {
        IterateRegions<false>(address, size, [&](RegionManager* region, VAddr piece, u64 length) {
            std::scoped_lock guard{region->lock};
            f(region, piece, length);
            return false;
        });
    }

    // Takes the CPU-modified pages of the range for upload: f (address, size) for each run, under
    // its region's lock; then on_upload (); then, when is_written, marks the whole range
    // GPU-modified. The regions of a written range stay locked from the check to the marking.
    template <typename F, typename OnUpload>
    void ForEachUploadRange(VAddr address, u64 size, bool is_written, F&& f, OnUpload&& on_upload);
    template <typename F>
    void ForEachUploadRange(VAddr address, u64 size, bool is_written, F&& f) {
        ForEachUploadRange(address, size, is_written, std::forward<F>(f), [] {});
    }

    // f (address, size) for each run of GPU-modified pages of existing regions, bits unchanged.
    template <typename F>
    void ForEachDownloadRange(VAddr address, u64 size, F&& f) {
        IterateRegions<false>(address, size, [&](RegionManager* region, VAddr piece, u64 length) {
            std::scoped_lock guard{region->lock};
            region->ForEachModifiedRange<Type::GPU, false>(piece, length, f);
            return false;
        });
    }

    // The region at index (address >> 22), made on first need.
    RegionManager* CreateRegion(u64 index);
    // The region holding the address, or null.
    RegionManager* FindRegion(VAddr address) const {
        if (address >= ADDRESS_END) {
            return nullptr;
        }
        return top_tier[address >> REGION_BITS].load(std::memory_order_acquire);
    }

private:
    // Calls f (region, piece address, piece size) for each 4 MiB piece of the range clipped to
    // [0, 2^40), lowest first, until f returns true. With create, missing regions are made.
    template <bool create, typename F>
    bool IterateRegions(VAddr address, u64 size, F&& f) {
        if (size == 0 || address >= ADDRESS_END) {
            return false;
        }
        const VAddr end = (address + size < address || address + size > ADDRESS_END)
                              ? ADDRESS_END
                              : address + size;
        for (VAddr piece = address; piece < end;) {
            const u64 index = piece >> REGION_BITS;
            const VAddr region_end = (index + 1) << REGION_BITS;
            const u64 length = (end < region_end ? end : region_end) - piece;
            RegionManager* region = top_tier[index].load(std::memory_order_acquire);
            if (region == nullptr && create) {
                region = CreateRegion(index);
            }
            if (region != nullptr && f(region, piece, length)) {
                return true;
            }
            piece += length;
        }
        return false;
    }

    PageManager* tracker;
    std::mutex create_mutex;
    std::deque<std::array<RegionManager, MANAGER_POOL_SIZE>> manager_pool;
    std::vector<RegionManager*> free_managers;
    std::unique_ptr<std::atomic<RegionManager*>[]> top_tier;
};

template <typename F, typename OnUpload>
void MemoryTracker::ForEachUploadRange(VAddr address, u64 size, bool is_written, F&& f,
                                       OnUpload&& on_upload) {
    IterateRegions<true>(address, size, [&](RegionManager* region, VAddr piece, u64 length) {
        const RegionManager::Span span = region->SanitizeAddress(piece, length);
        if (!is_written && !Ps4Toggle::Disabled(Ps4Toggle::LockFreeUploadCheck) &&
            !region->AnyCpuModifiedRelaxed(span)) {
            return false;
        }
        region->lock.lock();
        const RegionBits taken = region->TakeCpuModified(span);
        for (const auto& [start, end] : taken) {
            f(region->GetCpuAddr() + start * RegionManager::PAGE_SIZE,
              (end - start) * RegionManager::PAGE_SIZE);
        }
        if (!is_written) {
            region->lock.unlock();
        }
        return false;
    });
    on_upload();
    if (is_written) {
        IterateRegions<false>(address, size, [&](RegionManager* region, VAddr piece, u64 length) {
            region->ChangeRegionState<Type::GPU, true>(piece, length);
            region->lock.unlock();
            return false;
        });
    }
}

} // namespace VideoCore
