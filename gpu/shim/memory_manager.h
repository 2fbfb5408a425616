// The GPU half's access to guest memory, which belongs to the guest runtime: backing reads and
// writes, the rasterizer's memory hooks, invalidation after host writes, and page protection.
#pragma once

#include <atomic>

#include <boost/icl/interval_set.hpp>

#include "common/singleton.h"
#include "common/types.h"

namespace Core {

enum class MemoryPermission : u32 {
    None = 0,
    Read = 1,
    Write = 2,
    ReadWrite = 3,
    Execute = 4,
    ReadWriteExecute = 7,
};

// What the guest-memory bridge needs of the rasterizer: its mapped ranges, invalidation, and the
// texture cache's record of host writes into guest backing. Vulkan::Rasterizer implements it.
class RasterizerMemoryHooks {
public:
    virtual ~RasterizerMemoryHooks() = default;
    // The guest range became visible to the GPU (registered with the page manager, then mapped).
    virtual void MapMemory(VAddr address, u64 size) = 0;
    // The guest range is gone: the caches drop what overlaps it.
    virtual void UnmapMemory(VAddr address, u64 size) = 0;
    // The processor wrote the range; false when it is not mapped for the GPU.
    virtual bool InvalidateMemory(VAddr address, u64 size, bool assume_locks) = 0;
    // The host wrote more than 8 bytes into guest backing here.
    virtual void NoteBackingWrite(VAddr address, u64 size) = 0;
};

// Forwards page protection requests of the GPU half to the guest runtime.
class AddressSpace {
public:
    // Counts the call and its 4 KiB pages (and the revoke when `perms` lacks Write), then narrows
    // the host protection of every mapping in the range to read/write as asked. Execute is not
    // passed on. false when the host refused a change (for instance at its mapping limit).
    bool Protect(VAddr address, u64 size, MemoryPermission perms);
    // The guest range reserved at start: [0x1000000000, 0xFC00000000).
    boost::icl::interval_set<VAddr> GetUsableRegions() const;
};

// The guest runtime's backing functions; tests may stand in for them.
struct BackingAccess {
    void (*read)(u64 address, void* buffer, u64 size);
    int (*write)(u64 address, const void* data, u64 size);
};

class MemoryManager {
public:
    static MemoryManager* Instance() {
        return Common::Singleton<MemoryManager>::Instance();
    }

    // Stores the rasterizer and installs the memory hooks with the guest runtime, which replays
    // every existing mapping through the map hook before it returns.
    void SetRasterizer(RasterizerMemoryHooks* rasterizer);
    RasterizerMemoryHooks* GetRasterizer() const {
        return rasterizer.load(std::memory_order_acquire);
    }
    AddressSpace& GetAddressSpace() {
        return impl;
    }

    // Invalidates the range in the rasterizer's caches; nothing before a rasterizer is set.
    void InvalidateMemory(VAddr address, u64 size);
    // The part of the range that lies in consecutive mapped guest memory.
    u64 ClampRangeSize(VAddr address, u64 size);
    // Copies guest backing to a host buffer; from 2 MiB on in 512 KiB chunks over the copy pool.
    void CopySparseMemory(VAddr source, u8* destination, u64 size);
    // Writes host data into guest backing; false when the range is not wholly mapped. Successful
    // writes of more than 8 bytes are noted for the texture cache.
    bool TryWriteBacking(void* address, const void* data, u64 size);

    void SetBackingAccess(const BackingAccess& access);

private:
    AddressSpace impl;
    std::atomic<RasterizerMemoryHooks*> rasterizer{nullptr};
    std::atomic<void (*)(u64, void*, u64)> read_backing;
    std::atomic<int (*)(u64, const void*, u64)> write_backing;

    friend class Common::Singleton<MemoryManager>;
    MemoryManager();
};

} // namespace Core
