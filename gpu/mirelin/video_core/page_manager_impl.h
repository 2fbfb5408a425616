// The page manager's implementation, visible to its tests.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "common/spin_lock.h"
#include "video_core/page_manager.h"

namespace VideoCore {

class PageManager::Impl {
public:
    explicit Impl(RasterizerAccess* rasterizer);
    virtual ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    virtual void OnMap(VAddr address, u64 size) {}
    virtual void OnUnmap(VAddr address, u64 size) {}
    virtual void Protect(VAddr address, u64 size, Core::MemoryPermission perms) = 0;

    template <bool track, bool is_read>
    void UpdatePageWatchers(VAddr addr, u64 size);
    template <bool track, bool is_read>
    void UpdatePageWatchersForRegion(VAddr base_addr, const RegionBits& mask);

    PageState GetPageState(VAddr addr);

    // The access-violation handler at priority 0 of Core::SignalDispatch.
    static bool GuestFaultSignalHandler(void* context, void* fault_address);

    // How long one thread may keep faulting on one page while nothing changes the watchers of
    // its region before the fault is passed on.
    static constexpr auto kLivelockTime = std::chrono::seconds{2};

protected:
    static bool RangeIsTracked(VAddr addr, u64 size);

    PageState* cached_pages;
    std::unique_ptr<Common::SpinLock[]> locks;
    // Bumped under a region's lock whenever watchers of its pages change.
    std::unique_ptr<u32[]> generations;

    // Tells this manager from earlier ones in the process (a new one may reuse the address).
    const u64 serial;

    static std::atomic<RasterizerAccess*> rasterizer;
    static std::atomic<Impl*> instance;
    static std::atomic<u64> next_serial;
};

class SignalImpl final : public PageManager::Impl {
public:
    explicit SignalImpl(RasterizerAccess* rasterizer);
    ~SignalImpl() override;

    // Write alone is refused ("Attempted to protect region as write-only which is not a valid
    // permission"); a change the host refuses stops the run.
    void Protect(VAddr address, u64 size, Core::MemoryPermission perms) override;
};

} // namespace VideoCore
