/*
 * Counts write and read watchers per guest page and keeps the pages' host protection in step with
 * the counts. A watcher update locks the regions it touches, changes the counts page by page,
 * gathers pages whose count crossed between 0 and 1 into runs of equal permission, and gives each
 * run to Protect while still locked. CPU accesses that then fault arrive in
 * GuestFaultSignalHandler, which finds the manager and the rasterizer through static atomics and
 * asks the rasterizer to resolve them. Each update also moves the region's generation on, so that
 * the handler can tell progress from a fault that repeats without end.
 */
#include "video_core/page_manager.h"

#include <chrono>
#include <mutex>

#include "common/assert.h"
#include "common/range_lock.h"
#include "common/virtual_memory.h"
#include "shim/fault_context.h"
#include "shim/ps4_stats.h"
#include "shim/signal_dispatch.h"
#include "video_core/page_manager_impl.h"

namespace VideoCore {

namespace {

constexpr u64 kPageBits = PageManager::PM_PAGE_BITS;
constexpr u64 kPageSize = PageManager::PM_PAGE_SIZE;
constexpr u64 kPagesPerLock = PageManager::PAGES_PER_LOCK;
// The first address past the table, 2^40: a range may end exactly here, but no tracked page starts
// here.
constexpr u64 kAddressEnd = u64{1} << PageManager::ADDRESS_BITS;
// 2^28 pages of 4 bytes each make a 1 GiB table. Zeroed memory means no watchers, so no entry
// needs setting up.
constexpr u64 kTableBytes = PageManager::NUM_ADDRESS_PAGES * sizeof(PageState);

// A plain flag, not a count: the latest call to the setter decides, so nested users must restore
// the earlier value themselves.
thread_local bool t_declines_page_faults = false;

const char* PermName(Core::MemoryPermission perms) {
    switch (perms) {
    case Core::MemoryPermission::None:
        return "none";
    case Core::MemoryPermission::Read:
        return "read";
    case Core::MemoryPermission::ReadWrite:
        return "read-write";
    default:
        return "other";
    }
}

// Reads both counts in one 32-bit load without taking the page's lock, as the fault handler must
// not wait for a lock its own thread may hold. On a little-endian host the write count is the low
// half: 0x00010002 is 2 write watchers and 1 read watcher.
u32 LoadState(const PageState& state) {
    return std::atomic_ref<u32>(*reinterpret_cast<u32*>(const_cast<PageState*>(&state)))
        .load(std::memory_order_relaxed);
}

// The thread's last fault, to notice a claimed fault that never stops repeating. A record only
// counts for the manager that made it (generations start again at zero in a new one) and while
// the faults keep coming: one that comes back after a long quiet spell starts a new record.
struct RepeatedFault {
    // Managers take their serials from 1 upwards, so 0 matches none and a cleared record is
    // replaced at the next fault.
    u64 manager = 0;
    u64 page = ~u64{0};
    u32 generation = 0;
    // `first` tells how long the run of faults has lasted, `latest` whether it was interrupted.
    std::chrono::steady_clock::time_point first{};
    std::chrono::steady_clock::time_point latest{};
};
thread_local RepeatedFault t_last_fault;

} // namespace

void SetThreadDeclinesPageFaults(bool declines) {
    t_declines_page_faults = declines;
}

bool ThreadDeclinesPageFaults() {
    return t_declines_page_faults;
}

// The limits are checked before the count changes, since a u16 would wrap: 65535 + 1 gives 0 and
// the page would look unwatched. Callers compare the returned count with 1 after adding and 0
// after removing to see whether the page crossed.
template <s32 delta, bool is_read>
u16 PageState::AddDelta() {
    u16& count = is_read ? num_read_watchers : num_write_watchers;
    if constexpr (delta > 0) {
        ASSERT_MSG(count != 0xFFFF, "Too many watchers");
        ++count;
    } else {
        ASSERT_MSG(count != 0, "Not enough watchers");
        --count;
    }
    return count;
}

template u16 PageState::AddDelta<1, false>();
template u16 PageState::AddDelta<1, true>();
template u16 PageState::AddDelta<-1, false>();
template u16 PageState::AddDelta<-1, true>();

// Static because the access-violation handler is a plain function with no object of its own to
// work on.
std::atomic<RasterizerAccess*> PageManager::Impl::rasterizer{nullptr};
std::atomic<PageManager::Impl*> PageManager::Impl::instance{nullptr};
std::atomic<u64> PageManager::Impl::next_serial{1};

PageManager::Impl::Impl(RasterizerAccess* rasterizer_)
    : cached_pages{static_cast<PageState*>(Common::ReserveZeroedMemory(kTableBytes))},
      locks{new Common::SpinLock[PageManager::NUM_ADDRESS_LOCKS]},
      generations{new u32[PageManager::NUM_ADDRESS_LOCKS]{}},
      serial{next_serial.fetch_add(1, std::memory_order_relaxed)} {
    ASSERT_MSG(cached_pages != nullptr, "Could not reserve the page table of {} bytes", kTableBytes);
    // Stored before the rasterizer, while the handler loads the rasterizer first: a handler that
    // sees this rasterizer therefore also sees the manager stored here.
    instance.store(this, std::memory_order_release);
    rasterizer.store(rasterizer_, std::memory_order_release);
}

PageManager::Impl::~Impl() {
    // The handler declines from here on.
    Impl* self = this;
    // Only the current manager clears the pointers. If a newer one has taken over, the exchange
    // fails and the newer one's pointers stay in place.
    if (instance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel)) {
        rasterizer.store(nullptr, std::memory_order_release);
    }
    Common::ReleaseZeroedMemory(cached_pages, kTableBytes);
}

bool PageManager::Impl::RangeIsTracked(VAddr addr, u64 size) {
    // A sum that wraps comes out below addr. For 0x1000 bytes at 0xFFFFFFF000 the end is exactly
    // 2^40 and passes; one byte more is refused.
    const VAddr end = addr + size;
    if (end < addr || end > kAddressEnd) {
        LOG_WARNING(Render,
                    "Refusing to change watchers of {:#x} + {:#x}: the range leaves the tracked "
                    "address space",
                    addr, size);
        return false;
    }
    return true;
}

// Changes the counts and the protection under the locks of all regions touched, so another update
// cannot come between a page's count and its host permission. An empty or refused range changes
// nothing.
template <bool track, bool is_read>
void PageManager::Impl::UpdatePageWatchers(VAddr addr, u64 size) {
    if (size == 0 || !RangeIsTracked(addr, size)) {
        return;
    }
    const u64 page = addr >> kPageBits;
    // Rounds up, so partly covered pages count: 0x1000 bytes at 0x1800 give page 1 and page_end 3,
    // that is pages 1 and 2, and the lock range 0 to 1, end excluded.
    const u64 page_end = (addr + size + kPageSize - 1) >> kPageBits;
    const u64 lock_begin = page / kPagesPerLock;
    const u64 lock_end = (page_end + kPagesPerLock - 1) / kPagesPerLock;
    Common::LockRange(&locks[lock_begin], &locks[lock_end]);
    Common::RangeLockGuard guard{&locks[lock_begin], &locks[lock_end]};

    // The first page's permission before the change. If the update alters it, the first step of
    // the loop finds nothing pending and just takes over the new value.
    Core::MemoryPermission perms = cached_pages[page].Perms();
    // Only a warning: the watchers change whether or not the range is mapped.
    if (RasterizerAccess* r = rasterizer.load(std::memory_order_acquire);
        r != nullptr && !r->IsMapped(page << kPageBits, (page_end - page) << kPageBits)) {
        LOG_WARNING(Render, "Tracking memory region {:#x} - {:#x} which is not fully GPU mapped.",
                    page << kPageBits, page_end << kPageBits);
    }

    u64 range_begin = 0;
    u64 range_bytes = 0;
    // Length from range_begin to the page last looked at, while range_bytes ends at the last page
    // that crossed. Say pages 0 and 2 gain their first write watcher, and pages 1 and 3 had one
    // already: all end as Read, and a single Protect covers pages 0 to 2. Page 3 only raises the
    // potential length, so it is left out.
    u64 potential_range_bytes = 0;
    const auto release_pending = [&] {
        if (range_bytes > 0) {
            Protect(range_begin << kPageBits, range_bytes, perms);
            range_bytes = 0;
            potential_range_bytes = 0;
        }
    };
    constexpr s32 delta = track ? 1 : -1;
    // A new count of 1 after adding, or 0 after removing, means the page has just crossed; further
    // watchers on a watched page ask for no protection change by themselves.
    constexpr u16 threshold = track ? 1 : 0;
    for (u64 p = page; p < page_end; ++p) {
        PageState& state = cached_pages[p];
        const u16 new_count = state.AddDelta<delta, is_read>();
        const Core::MemoryPermission new_perms = state.Perms();
        if (new_perms != perms) {
            // Must come before perms is replaced, because the pending run is protected with the
            // old value.
            release_pending();
            perms = new_perms;
        } else if (range_bytes != 0) {
            potential_range_bytes += kPageSize;
        }
        if (new_count == threshold) {
            if (range_bytes == 0) {
                range_begin = p;
                potential_range_bytes = kPageSize;
            }
            range_bytes = potential_range_bytes;
        }
    }
    // The last run has no later page with another permission to push it out.
    release_pending();
    for (u64 l = lock_begin; l < lock_end; ++l) {
        // Atomic because the handler reads the generation without the lock.
        std::atomic_ref<u32>(generations[l]).fetch_add(1, std::memory_order_relaxed);
    }
}

// Walks from the first set bit to the last, gaps included, under the region's single lock. A mask
// with one run goes through the range update instead, which also works without an aligned base.
template <bool track, bool is_read>
void PageManager::Impl::UpdatePageWatchersForRegion(VAddr base_addr, const RegionBits& mask) {
    const auto first = mask.FirstRange();
    const auto last = mask.LastRange();
    if (first.second == last.second) {
        // A single run (or none): a plain range update.
        UpdatePageWatchers<track, is_read>(base_addr + first.first * kPageSize,
                                           (first.second - first.first) * kPageSize);
        return;
    }
    // The mask covers 1024 pages, which share one lock and one generation only if the base is a
    // multiple of 4 MiB.
    ASSERT((base_addr & ((kPagesPerLock << kPageBits) - 1)) == 0);
    if (!RangeIsTracked(base_addr, kPagesPerLock << kPageBits)) {
        return;
    }
    // The 10 is log2 of kPagesPerLock and must change along with it. A base of 0x800000 gives lock
    // 2.
    const u64 lock_index = base_addr >> (kPageBits + 10);
    std::scoped_lock guard{locks[lock_index]};

    const u64 base_page = base_addr >> kPageBits;
    Core::MemoryPermission perms = cached_pages[base_page + first.first].Perms();
    u64 range_begin = 0;
    u64 range_bytes = 0;
    u64 potential_range_bytes = 0;
    const auto release_pending = [&] {
        if (range_bytes > 0) {
            Protect(range_begin << kPageBits, range_bytes, perms);
            range_bytes = 0;
            potential_range_bytes = 0;
        }
    };
    constexpr s32 delta = track ? 1 : -1;
    constexpr u16 threshold = track ? 1 : 0;
    // Gap pages are visited too. One that already has the run's permission is bridged into the
    // same Protect call, while one with another permission ends the run, so its protection stays
    // as it is.
    for (u64 i = first.first; i < last.second; ++i) {
        const u64 p = base_page + i;
        PageState& state = cached_pages[p];
        const bool masked = mask.Get(i);
        const u16 new_count = masked ? state.AddDelta<delta, is_read>()
                                     : (is_read ? state.num_read_watchers : state.num_write_watchers);
        const Core::MemoryPermission new_perms = state.Perms();
        if (new_perms != perms) {
            release_pending();
            perms = new_perms;
        } else if (range_bytes != 0) {
            potential_range_bytes += kPageSize;
        }
        // A gap page may hold exactly the threshold count without having changed, so the mask bit
        // has to be tested as well.
        if (masked && new_count == threshold) {
            if (range_bytes == 0) {
                range_begin = p;
                potential_range_bytes = kPageSize;
            }
            range_bytes = potential_range_bytes;
        }
    }
    release_pending();
    std::atomic_ref<u32>(generations[lock_index]).fetch_add(1, std::memory_order_relaxed);
}

PageState PageManager::Impl::GetPageState(VAddr addr) {
    // Beyond the table there is no entry or lock to index; zero counts are returned, as for an
    // unwatched page.
    if (addr >= kAddressEnd) {
        return {};
    }
    const u64 page = addr >> kPageBits;
    std::scoped_lock guard{locks[page / kPagesPerLock]};
    return cached_pages[page];
}

// Runs on the faulting thread. True means the rasterizer dealt with the fault and the access can
// be retried; false passes it on.
bool PageManager::Impl::GuestFaultSignalHandler(void* context, void* fault_address) {
    if (t_declines_page_faults) {
        return false;
    }
    RasterizerAccess* const r = rasterizer.load(std::memory_order_acquire);
    Impl* const self = instance.load(std::memory_order_acquire);
    if (r == nullptr || self == nullptr) {
        return false;
    }
    const VAddr addr = reinterpret_cast<VAddr>(fault_address);

    // A fault that keeps coming back on one page while nothing changes its region's watchers
    // would spin for ever: after a while it is passed on, so the runtime reports it.
    if (addr < kAddressEnd) {
        const u64 page = addr >> kPageBits;
        const u32 generation = std::atomic_ref<u32>(self->generations[page / kPagesPerLock])
                                   .load(std::memory_order_relaxed);
        const auto now = std::chrono::steady_clock::now();
        RepeatedFault& last = t_last_fault;
        // A run goes on only with the same manager, page and generation and with gaps below
        // kLivelockTime. Two faults one and a half such periods apart thus start a new record,
        // while faults every half period are passed on once a full period has gone by.
        if (last.manager != self->serial || last.page != page || last.generation != generation ||
            now - last.latest >= kLivelockTime) {
            last = {self->serial, page, generation, now, now};
        } else if (last.latest = now; now - last.first >= kLivelockTime) {
            const u32 raw = LoadState(self->cached_pages[page]);
            LOG_ERROR(Render,
                      "CPU access to {:#x} keeps faulting with no watcher change (write watchers "
                      "{}, read watchers {}); passing the fault on",
                      addr, raw & 0xFFFF, raw >> 16);
            // Cleared so that a later fault on this page gets the full time again.
            last = {};
            return false;
        }
    }

    // Tells the rasterizer that this thread may already hold the GPU-side locks it would otherwise
    // take.
    const bool assume_locks = r->IsGpuSideThread();
    if (assume_locks) {
        Ps4Stats::gpu_signal_faults.fetch_add(1, std::memory_order_relaxed);
    }
    if (Common::IsWriteError(context)) {
        if (Ps4Stats::enabled) {
            Ps4Stats::Timer timer{Ps4Stats::t_write_faults};
            return r->OnWriteFault(addr, assume_locks);
        }
        return r->OnWriteFault(addr, assume_locks);
    }
    Ps4Stats::read_faults.fetch_add(1, std::memory_order_relaxed);
    if (Ps4Stats::enabled) {
        Ps4Stats::Timer timer{Ps4Stats::t_read_faults};
        // The size is cut at the page end: a fault at 0x1FFD asks for 3 bytes, one at 0x1000 for
        // 8.
        return r->ReadMemory(addr, PageManager::FaultAccessSize(addr), assume_locks);
    }
    return r->ReadMemory(addr, PageManager::FaultAccessSize(addr), assume_locks);
}

// The base constructor has already stored both pointers when the handler is registered.
// Destruction does not unregister it; with the pointers cleared it declines.
SignalImpl::SignalImpl(RasterizerAccess* rasterizer_) : Impl{rasterizer_} {
    Core::SignalDispatch::Instance()->RegisterAccessViolationHandler(
        &PageManager::Impl::GuestFaultSignalHandler, 0);
}

SignalImpl::~SignalImpl() = default;

void SignalImpl::Protect(VAddr address, u64 size, Core::MemoryPermission perms) {
    ASSERT_MSG(perms != Core::MemoryPermission::Write,
               "Attempted to protect region as write-only which is not a valid permission");
    // Protecting part of a mapping can split it, so many scattered watches use up the kernel's
    // limit on mappings, hence the hint in the message.
    const bool ok =
        Core::MemoryManager::Instance()->GetAddressSpace().Protect(address, size, perms);
    ASSERT_MSG(ok,
               "The host refused to change the protection of guest pages {:#x} - {:#x} to {}; "
               "the process has probably reached vm.max_map_count (raise it)",
               address, address + size, PermName(perms));
}

template <bool track, bool is_read>
void PageManager::UpdatePageWatchers(VAddr addr, u64 size) const {
    impl->UpdatePageWatchers<track, is_read>(addr, size);
}

template <bool track, bool is_read>
void PageManager::UpdatePageWatchersForRegion(VAddr base_addr, const RegionBits& mask) const {
    impl->UpdatePageWatchersForRegion<track, is_read>(base_addr, mask);
}

#define PAGE_MANAGER_INSTANCES(track, is_read)                                                     \
    template void PageManager::Impl::UpdatePageWatchers<track, is_read>(VAddr, u64);               \
    template void PageManager::Impl::UpdatePageWatchersForRegion<track, is_read>(                  \
        VAddr, const RegionBits&);                                                                 \
    template void PageManager::UpdatePageWatchers<track, is_read>(VAddr, u64) const;               \
    template void PageManager::UpdatePageWatchersForRegion<track, is_read>(VAddr,                  \
                                                                           const RegionBits&)      \
        const;
// The templates are defined in this source file, so other sources can link only to the instances
// made here: add and remove a write watcher, then add and remove a read watcher.
PAGE_MANAGER_INSTANCES(true, false)
PAGE_MANAGER_INSTANCES(false, false)
PAGE_MANAGER_INSTANCES(true, true)
PAGE_MANAGER_INSTANCES(false, true)
#undef PAGE_MANAGER_INSTANCES

PageManager::PageManager(RasterizerAccess* rasterizer)
    : impl{std::make_unique<SignalImpl>(rasterizer)} {}

// Defined here because unique_ptr needs the complete Impl to delete it.
PageManager::~PageManager() = default;

void PageManager::OnGpuMap(VAddr address, u64 size) {
    impl->OnMap(address, size);
}

void PageManager::OnGpuUnmap(VAddr address, u64 size) {
    impl->OnUnmap(address, size);
}

PageState PageManager::GetPageState(VAddr addr) const {
    return impl->GetPageState(addr);
}

} // namespace VideoCore
