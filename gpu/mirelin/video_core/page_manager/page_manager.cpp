/*
 * Tracks write and read watchers per guest page, turns count changes into host protection changes,
 * and passes the resulting access faults to the rasterizer. Both update paths lock the regions
 * concerned, move a process-wide generation on, and feed consecutive pages to a PendingRange,
 * which merges them into as few Protect calls as their permissions allow. The fault handler is
 * static and reaches the live manager through two atomics set by the Impl constructor and cleared
 * by its destructor. It uses the generation to spot a fault that repeats although no watcher has
 * changed.
 */
#include "video_core/page_manager/page_manager.h"

#include <atomic>
#include <chrono>
#include <string>

#include "common/assert.h"
#include "common/range_lock.h"
#include "shim/fault_context.h"
#include "shim/memory_manager.h"
#include "shim/ps4_stats.h"
#include "shim/signal_dispatch.h"

namespace VideoCore {

using Core::MemoryPermission;

namespace Detail {
// The page table: one anonymous mapping that reads as zero until written.
PageState* MapPageTable(u64 entries);
void UnmapPageTable(PageState* table, u64 entries);
} // namespace Detail

namespace {

// The first address past the table; the bounds checks below keep each table and lock index under
// it.
constexpr u64 kTrackedEnd = u64{1} << PageManager::ADDRESS_BITS;
// A thread that keeps faulting on one page this long with no watcher change is stuck.
constexpr auto kLivelockTime = std::chrono::seconds{2};

// A depth rather than a flag, so scopes can nest: the thread takes faults again only when the
// outermost scope ends.
thread_local u32 fault_decline_depth = 0;

// Every watcher change moves this on; the livelock check compares it.
std::atomic<u64> watcher_generation{0};

struct FaultHistory {
    // No address shifted down to a page number reaches this value, so an empty history matches no
    // fault.
    u64 page = ~u64{0};
    // The process-wide generation at the first fault; a watcher change on any page, not just this
    // one, restarts the history.
    u64 generation = 0;
    // Faults after the first one of the run.
    u64 repeats = 0;
    std::chrono::steady_clock::time_point since{};
};
thread_local FaultHistory fault_history;

} // namespace

FaultDeclineScope::FaultDeclineScope() {
    ++fault_decline_depth;
}
FaultDeclineScope::~FaultDeclineScope() {
    --fault_decline_depth;
}
bool FaultDeclineScope::Active() {
    return fault_decline_depth != 0;
}

// Read watchers win over write watchers: a page with both must fault on reads, and no access at
// all stops writes too.
MemoryPermission PageState::Perms() const {
    if (num_read_watchers != 0) {
        return MemoryPermission::None;
    }
    return num_write_watchers != 0 ? MemoryPermission::Read : MemoryPermission::ReadWrite;
}

// The assertions run before the count changes, as the narrowing back to u16 would otherwise wrap
// silently. The new count is returned so that callers can see a crossing: 1 after adding, 0 after
// removing.
template <s32 delta, bool is_read>
u32 PageState::AddDelta() {
    u16& count = is_read ? num_read_watchers : num_write_watchers;
    if constexpr (delta < 0) {
        ASSERT_MSG(count != 0, "Not enough watchers");
    } else {
        ASSERT_MSG(count != MaxWatchers, "Too many watchers");
    }
    count = static_cast<u16>(count + delta);
    return count;
}

class PageManager::Impl {
public:
    // Publishes the pointers last, when the table and the locks exist. Handlers need the
    // rasterizer to act at all, but the manager only for the counts in the livelock message.
    explicit Impl(PageFaultTarget* rasterizer_)
        : cached_pages{Detail::MapPageTable(NUM_ADDRESS_PAGES)},
          locks{std::make_unique<Common::SpinLock[]>(NUM_ADDRESS_LOCKS)} {
        rasterizer.store(rasterizer_, std::memory_order_release);
        current.store(this, std::memory_order_release);
    }
    virtual ~Impl() {
        // The handler stays registered; without a rasterizer it declines.
        rasterizer.store(nullptr, std::memory_order_release);
        current.store(nullptr, std::memory_order_release);
        Detail::UnmapPageTable(cached_pages, NUM_ADDRESS_PAGES);
    }

    // Mapping changes need no work here, and SignalImpl does not override these, so OnGpuMap and
    // OnGpuUnmap have no effect on the watchers.
    virtual void OnMap(VAddr, u64) {}
    virtual void OnUnmap(VAddr, u64) {}
    // Called with the page locks held, so an implementation must not update watchers itself.
    virtual void Protect(VAddr address, u64 size, MemoryPermission perms) = 0;

    static bool GuestFaultSignalHandler(void* context, void* fault_address);

    template <bool track, bool is_read>
    void UpdatePageWatchers(VAddr addr, u64 size);
    template <bool track, bool is_read>
    void UpdatePageWatchersForRegion(VAddr base_addr, const RegionBits& mask);

    // Indexed by page number and owned by this object; each entry is changed under the lock of its
    // group of pages.
    PageState* cached_pages;
    std::unique_ptr<Common::SpinLock[]> locks;
    // One slot each for the whole process. They serve one manager at a time: a constructor
    // replaces both, a destructor clears both.
    static inline std::atomic<PageFaultTarget*> rasterizer{nullptr};
    static inline std::atomic<Impl*> current{nullptr};

private:
    // Pages whose counts crossed the threshold gather into one protection change per run of
    // pages that end with the same permission.
    struct PendingRange {
        Impl& impl;
        // The permission of the page last visited, and the one Release applies to the run.
        MemoryPermission perms;
        u64 range_begin = 0;
        u64 range_bytes = 0;
        // Length from range_begin through the page last visited; range_bytes stops at the last
        // page that crossed.
        u64 potential_range_bytes = 0;

        // Does nothing when no page is pending, so callers need not check before the final call.
        void Release() {
            if (range_bytes > 0) {
                impl.Protect(range_begin << PM_PAGE_BITS, range_bytes, perms);
                range_bytes = 0;
                potential_range_bytes = 0;
            }
        }
        // Pages must come one by one in rising order, since each call adds exactly one page to the
        // length. If pages 5 and 7 cross and page 6 already has the same permission, visiting 6
        // makes the potential length 2 and visiting 7 makes both lengths 3: one call protects
        // pages 5 to 7. If page 6 has another permission, page 5 is released there and page 7
        // starts a new run.
        void Visit(u64 page, MemoryPermission new_perms, bool crossed) {
            if (new_perms != perms) {
                // Before perms is replaced, because the pending pages need the old value.
                Release();
                perms = new_perms;
            } else if (range_bytes != 0) {
                potential_range_bytes += PM_PAGE_SIZE;
            }
            if (crossed) {
                if (range_bytes == 0) {
                    range_begin = page;
                    potential_range_bytes = PM_PAGE_SIZE;
                }
                range_bytes = potential_range_bytes;
            }
        }
    };
};

// Adds or removes one watcher on every page the bytes touch, with counts and protection changed
// under the same locks. Zero bytes change nothing.
template <bool track, bool is_read>
void PageManager::Impl::UpdatePageWatchers(VAddr addr, u64 size) {
    if (size == 0) {
        return;
    }
    // Comparing with the space left avoids computing addr + size, which could wrap. A range that
    // ends exactly at kTrackedEnd passes.
    if (addr >= kTrackedEnd || size > kTrackedEnd - addr) {
        LOG_WARNING(Render, "Watcher update past the tracked addresses refused: {:#x} + {:#x}",
                    addr, size);
        return;
    }
    const u64 page = addr >> PM_PAGE_BITS;
    const u64 page_end = (addr + size + PM_PAGE_SIZE - 1) >> PM_PAGE_BITS;
    Common::SpinLock* const first_lock = &locks[page / PAGES_PER_LOCK];
    // One past the last lock. With 1024 pages per lock, pages 1023 and 1024 give page 1023 and
    // page_end 1025, so locks 0 and 1 are taken.
    Common::SpinLock* const end_lock = &locks[(page_end + PAGES_PER_LOCK - 1) / PAGES_PER_LOCK];
    Common::LockRange(first_lock, end_lock);
    const Common::RangeLockGuard guard{first_lock, end_lock};
    watcher_generation.fetch_add(1, std::memory_order_relaxed);

    // Starts with the first page's permission before the change; if that page changes, Visit finds
    // nothing pending and simply moves to the new one.
    PendingRange pending{*this, cached_pages[page].Perms()};
    // A range that is not fully mapped is reported, but its watchers are still updated.
    if (PageFaultTarget* target = rasterizer.load(std::memory_order_acquire);
        target != nullptr &&
        !target->IsMapped(page << PM_PAGE_BITS, (page_end - page) << PM_PAGE_BITS)) {
        LOG_WARNING(Render, "Tracking memory region {:#x} - {:#x} which is not fully GPU mapped.",
                    page << PM_PAGE_BITS, page_end << PM_PAGE_BITS);
    }
    constexpr s32 delta = track ? 1 : -1;
    // The count reaches this value only by crossing between watched and unwatched; a second
    // watcher on a page requests no change.
    constexpr u32 threshold = track ? 1 : 0;
    for (u64 p = page; p < page_end; ++p) {
        PageState& state = cached_pages[p];
        const u32 new_count = state.AddDelta<delta, is_read>();
        pending.Visit(p, state.Perms(), new_count == threshold);
    }
    // The last run is still pending, as no page with another permission followed it.
    pending.Release();
}

// Handles a mask with several runs under a single lock. With one run or none both ranges end at
// the same bit, and the plain range update does the work without needing an aligned base.
template <bool track, bool is_read>
void PageManager::Impl::UpdatePageWatchersForRegion(VAddr base_addr, const RegionBits& mask) {
    const auto [first_start, first_end] = mask.FirstRange();
    const auto [last_start, last_end] = mask.LastRange();
    if (first_end == last_end) {
        UpdatePageWatchers<track, is_read>(base_addr + first_start * PM_PAGE_SIZE,
                                           (first_end - first_start) * PM_PAGE_SIZE);
        return;
    }
    // An aligned base puts all pages of the mask under one lock. It also makes the next check
    // sufficient: an aligned region that starts below the end lies wholly below it.
    ASSERT((base_addr & ((PAGES_PER_LOCK << PM_PAGE_BITS) - 1)) == 0);
    if (base_addr >= kTrackedEnd) {
        LOG_WARNING(Render, "Watcher update past the tracked addresses refused: {:#x}",
                    base_addr);
        return;
    }
    // The 10 stands for 1024 pages per lock and must follow PAGES_PER_LOCK.
    Common::SpinLock& lock = locks[base_addr >> (PM_PAGE_BITS + 10)];
    // Locked and unlocked by hand, so a return added in between would leave the region locked.
    lock.lock();
    watcher_generation.fetch_add(1, std::memory_order_relaxed);
    const u64 base_page = base_addr >> PM_PAGE_BITS;
    PendingRange pending{*this, cached_pages[base_page + first_start].Perms()};
    constexpr s32 delta = track ? 1 : -1;
    constexpr u32 threshold = track ? 1 : 0;
    for (std::size_t i = first_start; i < last_end; ++i) {
        PageState& state = cached_pages[base_page + i];
        bool crossed = false;
        if (mask.Get(i)) {
            crossed = state.AddDelta<delta, is_read>() == threshold;
        }
        // Pages outside the mask are visited too, with crossed false: they keep the length right,
        // bridge a gap of equal permission and end the run at a different one.
        pending.Visit(base_page + i, state.Perms(), crossed);
    }
    pending.Release();
    lock.unlock();
}

// Runs on the faulting thread. False leaves the fault to others; true comes from the rasterizer,
// after which the access is tried again.
bool PageManager::Impl::GuestFaultSignalHandler(void* context, void* fault_address) {
    // Checked before anything else, so a thread in such a scope never gets as far as the
    // rasterizer, where it could wait.
    if (FaultDeclineScope::Active()) {
        return false;
    }
    PageFaultTarget* const target = rasterizer.load(std::memory_order_acquire);
    if (target == nullptr) {
        return false;
    }
    const auto address = reinterpret_cast<VAddr>(fault_address);

    // A claimed fault whose page stays protected comes back at once: after kLivelockTime of that
    // on one page with no watcher change, pass it on instead of spinning for ever.
    FaultHistory& history = fault_history;
    const u64 page = address >> PM_PAGE_BITS;
    const u64 generation = watcher_generation.load(std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    // The first fault sets repeats to 0, the second makes it 1, and only from the third on is the
    // time compared. Two lone faults far apart are therefore not taken for a livelock, whereas a
    // third one 2 seconds or more after the first is.
    if (history.page != page || history.generation != generation) {
        history = {page, generation, 0, now};
    } else if (++history.repeats > 1 && now - history.since >= kLivelockTime) {
        // Counts under a try-lock: the faulting thread may hold it itself.
        std::string counts = "unknown";
        // Addresses past the table have no entry or lock, so their counts stay "unknown".
        if (Impl* const self = current.load(std::memory_order_acquire);
            self != nullptr && address < kTrackedEnd) {
            Common::SpinLock& lock = self->locks[page / PAGES_PER_LOCK];
            if (lock.try_lock()) {
                const PageState state = self->cached_pages[page];
                lock.unlock();
                counts = fmt::format("{} write, {} read", state.num_write_watchers,
                                     state.num_read_watchers);
            }
        }
        LOG_ERROR(Render,
                  "Fault at {:#x} keeps coming back with no watcher change ({} times in {} ms); "
                  "passing it on (watchers: {})",
                  address, history.repeats,
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - history.since)
                      .count(),
                  counts);
        // Starts the count afresh, so the next fault on this page is offered to the rasterizer
        // again.
        history = {};
        return false;
    }

    // A GPU-side thread may already hold locks that the rasterizer would take, so it is told to
    // assume them.
    const bool assume_locks = target->IsGpuSideThread();
    if (assume_locks) {
        Ps4Stats::gpu_signal_faults.fetch_add(1, std::memory_order_relaxed);
    }
    if (Common::IsWriteError(context)) {
        if (Ps4Stats::enabled) {
            // Lives until the rasterizer has returned, so its whole handling is timed.
            Ps4Stats::Timer timer{Ps4Stats::t_write_faults};
            return target->OnWriteFault(address, assume_locks);
        }
        return target->OnWriteFault(address, assume_locks);
    }
    Ps4Stats::read_faults.fetch_add(1, std::memory_order_relaxed);
    if (Ps4Stats::enabled) {
        Ps4Stats::Timer timer{Ps4Stats::t_read_faults};
        return target->ReadMemory(address, FaultAccessSize(address), assume_locks);
    }
    return target->ReadMemory(address, FaultAccessSize(address), assume_locks);
}

namespace {

class SignalImpl final : public PageManager::Impl {
public:
    // The base class has published the rasterizer by now, so the handler can act from its first
    // call.
    explicit SignalImpl(PageFaultTarget* rasterizer_) : Impl{rasterizer_} {
        Core::SignalDispatch::Instance()->RegisterAccessViolationHandler(
            &Impl::GuestFaultSignalHandler, 0);
    }
    ~SignalImpl() override = default;

    void Protect(VAddr address, u64 size, MemoryPermission perms) override {
        ASSERT_MSG(perms != MemoryPermission::Write,
                   "Attempted to protect region as write-only which is not a valid permission");
        // A refused return to ReadWrite is not fatal: the page stays stricter than its counts ask
        // for, so no access goes unseen.
        const bool done =
            Core::MemoryManager::Instance()->GetAddressSpace().Protect(address, size, perms);
        // A watch the host refused would leave a page believed watched but written unseen.
        if (!done && perms != MemoryPermission::ReadWrite) {
            // Each protection change inside a mapping can split it, which is how many small
            // watches reach the kernel's limit.
            UNREACHABLE_MSG("The host refused to protect guest memory at {:#x} (+{:#x}): too many "
                            "memory mappings, raise vm.max_map_count",
                            address, size);
        }
    }
};

} // namespace

PageManager::PageManager(PageFaultTarget* rasterizer)
    : impl{std::make_unique<SignalImpl>(rasterizer)} {}

// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
PageManager::~PageManager() = default;

void PageManager::OnGpuMap(VAddr address, u64 size) {
    impl->OnMap(address, size);
}

void PageManager::OnGpuUnmap(VAddr address, u64 size) {
    impl->OnUnmap(address, size);
}

template <bool track, bool is_read>
void PageManager::UpdatePageWatchers(VAddr addr, u64 size) const {
    impl->UpdatePageWatchers<track, is_read>(addr, size);
}

template <bool track, bool is_read>
void PageManager::UpdatePageWatchersForRegion(VAddr base_addr, const RegionBits& mask) const {
    impl->UpdatePageWatchersForRegion<track, is_read>(base_addr, mask);
}

u64 PageManager::FaultAccessSize(VAddr addr) {
    // For an address on a page boundary this is the next boundary, so the difference is never 0. A
    // fault 3 bytes before the page end gives 3, one at the page start 8.
    const u64 next_page = (addr + PM_PAGE_SIZE) & ~(PM_PAGE_SIZE - 1);
    return std::min<u64>(8, next_page - addr);
}

// Copies the entry under its lock, so both counts belong to the same moment. Past the tracked
// addresses it returns zero counts.
PageState PageManager::StateOf(VAddr address) const {
    if (address >= kTrackedEnd) {
        return {};
    }
    const u64 page = address >> PM_PAGE_BITS;
    Common::SpinLock& lock = impl->locks[page / PAGES_PER_LOCK];
    lock.lock();
    const PageState state = impl->cached_pages[page];
    lock.unlock();
    return state;
}

// The template bodies are in this source file, so callers elsewhere can link only to these
// instances.
template void PageManager::UpdatePageWatchers<true, false>(VAddr, u64) const;
template void PageManager::UpdatePageWatchers<false, false>(VAddr, u64) const;
template void PageManager::UpdatePageWatchers<true, true>(VAddr, u64) const;
template void PageManager::UpdatePageWatchers<false, true>(VAddr, u64) const;
template void PageManager::UpdatePageWatchersForRegion<true, false>(VAddr, const RegionBits&) const;
template void PageManager::UpdatePageWatchersForRegion<false, false>(VAddr, const RegionBits&) const;
template void PageManager::UpdatePageWatchersForRegion<true, true>(VAddr, const RegionBits&) const;
template void PageManager::UpdatePageWatchersForRegion<false, true>(VAddr, const RegionBits&) const;

} // namespace VideoCore
