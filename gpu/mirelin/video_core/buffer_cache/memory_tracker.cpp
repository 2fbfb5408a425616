/*
 * Keeps per-page bits for guest memory changed by the CPU or the GPU and turns changes of those
 * bits into page protection. MemoryTracker splits an address range into regions, creates their
 * managers from a pool and takes the region's lock around each change, while its modified queries
 * take no lock. Within a region, a change first updates the cpu, gpu or read_watch bits;
 * UpdateProtection then compares them with writeable or readable, which mirror the protection last
 * requested, and passes only the difference to the PageManager.
 */
#include "video_core/buffer_cache/memory_tracker.h"

#include <cstdlib>

#include "shim/ps4_stats.h"

namespace VideoCore {

namespace {

// Replacement time source for HotPageNow; null selects steady_clock.
std::atomic<Detail::HotClock> g_hot_clock{nullptr};

bool ReadHotPagesSwitch() {
    const char* value = std::getenv("VARDENNE_HOT_PAGES");
    return value != nullptr && value[0] == '1';
}

} // namespace

// Unset gives Relaxed, text without a leading number gives Disabled, and numbers outside 0 to 3
// give Relaxed, as do those strtol saturates. Trailing characters are ignored, so "2x" selects the
// mode with value 2.
GpuReadbacksMode ParseReadbacksMode(const char* value) {
    if (value == nullptr) {
        return GpuReadbacksMode::Relaxed;
    }
    char* end = nullptr;
    const long number = std::strtol(value, &end, 10);
    if (end == value) {
        return GpuReadbacksMode::Disabled;
    }
    if (number < 0 || number > 3) {
        return GpuReadbacksMode::Relaxed;
    }
    return static_cast<GpuReadbacksMode>(number);
}

GpuReadbacksMode ReadbacksMode() {
    // Parsed on the first call; later changes of the environment have no effect.
    static const GpuReadbacksMode mode = ParseReadbacksMode(std::getenv("VARDENNE_READBACKS"));
    return mode;
}

namespace Detail {

void SetHotPageClock(HotClock clock) {
    g_hot_clock.store(clock, std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point HotPageNow() {
    if (const HotClock clock = g_hot_clock.load(std::memory_order_relaxed)) {
        return clock();
    }
    return std::chrono::steady_clock::now();
}

} // namespace Detail

// ---- RegionManager ----------------------------------------------------------------------------

void RegionManager::Initialize(PageManager* tracker_) {
    tracker = tracker_;
    // A new region counts as wholly CPU-modified and unprotected, so the first take of any page
    // reports it as modified. As cpu equals writeable here, no protection changes until bits are
    // taken.
    cpu.Fill();
    writeable.Fill();
    readable.Fill();
    gpu.Clear();
    read_watch.Clear();
    hot.Clear();
    write_faults.fill(0);
    num_hot = 0;
    hot_since = {};
}

// Clips a range to this region and returns page indices, with the start rounded down and the end
// rounded up. Offset PAGE_SIZE - 1 with size 2 touches two pages and gives {0, 2}. A range that
// ends before the region or starts behind it gives {0, 0}.
RegionManager::Span RegionManager::SanitizeAddress(VAddr address, u64 size) const {
    const u64 offset = address > cpu_addr ? address - cpu_addr : 0;
    if (offset >= REGION_SIZE) {
        return {0, 0};
    }
    const u64 start = offset / PAGE_SIZE;
    const u64 end_offset = address + size > cpu_addr ? address + size - cpu_addr : 0;
    u64 end = (end_offset + PAGE_SIZE - 1) / PAGE_SIZE;
    end = end < NUM_PAGES ? end : NUM_PAGES;
    return {start, end};
}

bool RegionManager::HotPagesEnabled() {
    static const bool switched_on = ReadHotPagesSwitch();
    // The environment is read once, but the toggle is asked on every call, so hot pages can be
    // switched off while running.
    return switched_on && !Ps4Toggle::Disabled(Ps4Toggle::HotPages);
}

// The pages whose reads should fault. With GPU-modified pages 4 to 7 and watched pages 6 to 9,
// Precise gives 4 to 7, Relaxed and Selective give 6 and 7, and Disabled gives none.
RegionBits RegionManager::ReadProtected() const {
    switch (ReadbacksMode()) {
    case GpuReadbacksMode::Precise:
        return gpu;
    case GpuReadbacksMode::Relaxed:
    case GpuReadbacksMode::Selective:
        return gpu & read_watch;
    case GpuReadbacksMode::Disabled:
        break;
    }
    return {};
}

// The XOR finds pages whose wanted protection differs from the mirrored one: cpu 0110 against
// writeable 1110 yields 1000, so just that page is passed on. One track value applies to the whole
// mask, so since the last update the caller may only have added protection or only removed it, not
// both.
template <bool track, bool is_read>
void RegionManager::UpdateProtection() {
    if constexpr (!is_read) {
        const RegionBits mask = writeable ^ cpu;
        if (mask.None()) {
            return;
        }
        writeable = cpu;
        tracker->UpdatePageWatchersForRegion<track, false>(cpu_addr, mask);
    } else {
        const RegionBits unprotected = ~ReadProtected();
        const RegionBits mask = readable ^ unprotected;
        if (mask.None()) {
            return;
        }
        readable = unprotected;
        tracker->UpdatePageWatchersForRegion<track, true>(cpu_addr, mask);
    }
}

template void RegionManager::UpdateProtection<true, false>();
template void RegionManager::UpdateProtection<false, false>();
template void RegionManager::UpdateProtection<true, true>();
template void RegionManager::UpdateProtection<false, true>();

template <Type type, bool enable>
void RegionManager::ChangeRegionState(VAddr address, u64 size) {
    const Span span = SanitizeAddress(address, size);
    if (span.Empty()) {
        return;
    }
    const RegionBits range = RegionBits::Span(span.start, span.end);
    if constexpr (type == Type::CPU) {
        static_assert(enable, "CPU bits are cleared by uploads only");
        // Must run before the update below: it recognises faulting pages by their clear writeable
        // bits, which UpdateProtection is about to set.
        CountWriteFaults(span.start, span.end);
        StoreBits(cpu, cpu | range);
        UpdateProtection<false, false>();
    } else {
        StoreBits(gpu, enable ? (gpu | range) : (gpu & ~range));
        const GpuReadbacksMode mode = ReadbacksMode();
        // Without watched pages, Relaxed protects nothing, so a change of GPU bits cannot alter
        // the protection and the comparison is skipped.
        if (mode == GpuReadbacksMode::Disabled ||
            (mode == GpuReadbacksMode::Relaxed && read_watch.None())) {
            return;
        }
        UpdateProtection<enable, true>();
    }
}

template void RegionManager::ChangeRegionState<Type::CPU, true>(VAddr, u64);
template void RegionManager::ChangeRegionState<Type::GPU, true>(VAddr, u64);
template void RegionManager::ChangeRegionState<Type::GPU, false>(VAddr, u64);

void RegionManager::WatchReads(VAddr address, u64 size, bool enable) {
    const Span span = SanitizeAddress(address, size);
    if (span.Empty()) {
        return;
    }
    const RegionBits range = RegionBits::Span(span.start, span.end);
    if (enable) {
        read_watch |= range;
        // Only watched pages that are also GPU-modified (under Precise, every GPU-modified page)
        // become protected. For the others the watch takes effect when ChangeRegionState sets
        // their GPU bits.
        UpdateProtection<true, true>();
    } else {
        read_watch &= ~range;
        UpdateProtection<false, true>();
    }
}

void RegionManager::ExtendWriteFault(VAddr address, u64 size) {
    const Span span = SanitizeAddress(address, size);
    if (span.Empty()) {
        return;
    }
    // GPU-modified pages are left out so that they do not get marked as CPU-modified too. For
    // pages 0 to 3 with page 0 writeable and page 2 GPU-modified, pages 1 and 3 are opened. No
    // faults are counted for them, so they do not move towards hot.
    const RegionBits extend = RegionBits::Span(span.start, span.end) & ~(gpu | writeable);
    if (extend.None()) {
        return;
    }
    StoreBits(cpu, cpu | extend);
    UpdateProtection<false, false>();
}

void RegionManager::CountWriteFaults(u64 start_page, u64 end_page) {
    const bool hot_pages = HotPagesEnabled();
    for (u64 page = start_page; page < end_page && page < NUM_PAGES; ++page) {
        // A page that is already writeable cannot have caused a write fault, so marking it again
        // does not count.
        if (writeable.Get(page)) {
            continue;
        }
        Ps4Stats::tracker_faults.fetch_add(1, std::memory_order_relaxed);
        if (!hot_pages) {
            continue;
        }
        // The count stops at HotFaults and the next fault makes the page hot.
        if (write_faults[page] < HotFaults) {
            ++write_faults[page];
        } else if (!hot.Get(page)) {
            // The period starts with the first hot page and is shared by the region: pages that
            // turn hot later cool down together with it.
            if (num_hot == 0) {
                hot_since = Detail::HotPageNow();
            }
            hot.Set(page);
            ++num_hot;
            Ps4Stats::hot_pages.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void RegionManager::KeepHotPagesModified(u64 start_page, u64 end_page) {
    if (num_hot == 0) {
        return;
    }
    if (HotPagesEnabled() && Detail::HotPageNow() - hot_since <= HotPeriod) {
        if (start_page < end_page && end_page <= NUM_PAGES) {
            // Puts back the bits that TakeCpuModified has just cleared. Hot pages thus stay
            // writeable without new faults, at the price of being reported as modified on every
            // take.
            StoreBits(cpu, cpu | (hot & RegionBits::Span(start_page, end_page)));
        }
        return;
    }
    // The period is over or hot pages are switched off. The shared counter is lowered before
    // num_hot is reset, and with the fault counts cleared each page must earn its hot state again.
    Ps4Stats::hot_pages.fetch_sub(num_hot, std::memory_order_relaxed);
    write_faults.fill(0);
    hot.Clear();
    num_hot = 0;
}

RegionBits RegionManager::TakeCpuModified(const Span& span) {
    if (span.Empty()) {
        return {};
    }
    const RegionBits range = RegionBits::Span(span.start, span.end);
    const RegionBits taken = cpu & range;
    if (taken.None() && !Ps4Toggle::Disabled(Ps4Toggle::PageTrackingEarlyExit)) {
        return taken;
    }
    // Hot bits have to return before UpdateProtection compares, or hot pages would be protected
    // and fault again. The returned copy was made before the clearing, so it includes them.
    StoreBits(cpu, cpu & ~range);
    KeepHotPagesModified(span.start, span.end);
    UpdateProtection<true, false>();
    return taken;
}

template <Type type>
bool RegionManager::IsRegionModified(VAddr address, u64 size) const {
    const Span span = SanitizeAddress(address, size);
    if (span.Empty()) {
        return false;
    }
    // MemoryTracker calls this without the region's lock, so the answer is a snapshot that another
    // thread may outdate at once.
    return GetRegionBits<type>().AnyInRelaxed(span.start, span.end);
}

template bool RegionManager::IsRegionModified<Type::CPU>(VAddr, u64) const;
template bool RegionManager::IsRegionModified<Type::GPU>(VAddr, u64) const;

// ---- MemoryTracker ----------------------------------------------------------------------------

MemoryTracker::MemoryTracker(PageManager* tracker_)
    : tracker{tracker_}, top_tier{new std::atomic<RegionManager*>[NUM_HIGH_PAGES]} {
    for (u64 i = 0; i < NUM_HIGH_PAGES; ++i) {
        top_tier[i].store(nullptr, std::memory_order_relaxed);
    }
}

MemoryTracker::~MemoryTracker() = default;

RegionManager* MemoryTracker::CreateRegion(u64 index) {
    std::scoped_lock guard{create_mutex};
    // Another thread may have made it while this one waited.
    if (RegionManager* existing = top_tier[index].load(std::memory_order_acquire)) {
        return existing;
    }
    // Managers are made in batches and handed out one by one. The pool must not move a batch when
    // it grows, since free_managers and top_tier hold raw pointers into it.
    if (free_managers.empty()) {
        auto& managers = manager_pool.emplace_back();
        free_managers.reserve(MANAGER_POOL_SIZE);
        for (RegionManager& manager : managers) {
            manager.Initialize(tracker);
            free_managers.push_back(&manager);
        }
    }
    RegionManager* region = free_managers.back();
    free_managers.pop_back();
    region->SetCpuAddress(index << REGION_BITS);
    // Published last with release order, so a thread that loads the pointer with acquire also sees
    // the region's address and initial bits.
    top_tier[index].store(region, std::memory_order_release);
    return region;
}

bool MemoryTracker::IsRegionCpuModified(VAddr address, u64 size) {
    return IterateRegions<true>(address, size, [](RegionManager* region, VAddr piece, u64 length) {
        return region->IsRegionModified<Type::CPU>(piece, length);
    });
}

bool MemoryTracker::IsRegionGpuModified(VAddr address, u64 size) {
    return IterateRegions<false>(address, size, [](RegionManager* region, VAddr piece, u64 length) {
        return region->IsRegionModified<Type::GPU>(piece, length);
    });
}

void MemoryTracker::MarkRegionAsCpuModified(VAddr address, u64 size) {
    IterateRegions<false>(address, size, [](RegionManager* region, VAddr piece, u64 length) {
        // Each region is locked on its own, so a range across several regions does not change in
        // one step: another thread can see the first one marked and the next one not yet.
        std::scoped_lock guard{region->lock};
        region->ChangeRegionState<Type::CPU, true>(piece, length);
        return false;
    });
}

void MemoryTracker::UnmarkRegionAsGpuModified(VAddr address, u64 size) {
    IterateRegions<false>(address, size, [](RegionManager* region, VAddr piece, u64 length) {
        // Clearing GPU bits can also lift read protection; the lock keeps the bits, readable and
        // the request to the PageManager in step.
        std::scoped_lock guard{region->lock};
        region->ChangeRegionState<Type::GPU, false>(piece, length);
        return false;
    });
}

void MemoryTracker::ExtendWriteFault(VAddr address, u64 size) {
    IterateRegions<false>(address, size, [](RegionManager* region, VAddr piece, u64 length) {
        std::scoped_lock guard{region->lock};
        region->ExtendWriteFault(piece, length);
        return false;
    });
}

void MemoryTracker::WatchReads(VAddr address, u64 size, bool enable) {
    IterateRegions<false>(address, size, [&](RegionManager* region, VAddr piece, u64 length) {
        // Covers read_watch as well as the protection derived from it, so a concurrent GPU mark
        // cannot compute its mask from a half-made change.
        std::scoped_lock guard{region->lock};
        region->WatchReads(piece, length, enable);
        return false;
    });
}

} // namespace VideoCore
