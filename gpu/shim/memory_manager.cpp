/*
 * Connects the GPU half with the guest runtime's memory in both directions. Calls from the runtime
 * arrive through three hook functions, which look up the current rasterizer at call time and do
 * nothing while it is null. Calls towards the runtime go through page protection, the range clamp
 * and two replaceable backing functions held in atomics. No hook is installed before SetRasterizer
 * runs.
 */
#include "shim/memory_manager.h"

#include <algorithm>

#include "memory/memory.h"
#include "shim/ps4_copy.h"
#include "shim/ps4_stats.h"
#include "shim/ps4_write_log.h"

namespace Core {

namespace {

constexpr u64 kParallelCopyFrom = 0x200000; // 2 MiB
constexpr u64 kCopyChunk = 0x80000;         // 512 KiB
constexpr u64 kStatsPage = 4096;
constexpr u64 kNoticeAbove = 8;             // labels and fences do not reach the texture cache

RasterizerMemoryHooks* CurrentRasterizer() {
    return MemoryManager::Instance()->GetRasterizer();
}

void MapHook(u64 address, u64 size) {
    if (auto* rasterizer = CurrentRasterizer()) {
        rasterizer->MapMemory(address, size);
    }
}

void UnmapHook(u64 address, u64 size) {
    if (auto* rasterizer = CurrentRasterizer()) {
        rasterizer->UnmapMemory(address, size);
    }
}

void InvalidateHook(u64 address, u64 size) {
    if (auto* rasterizer = CurrentRasterizer()) {
        rasterizer->InvalidateMemory(address, size, false);
    }
}

bool Has(MemoryPermission perms, MemoryPermission bit) {
    return (static_cast<u32>(perms) & static_cast<u32>(bit)) != 0;
}

} // namespace

bool AddressSpace::Protect(VAddr address, u64 size, MemoryPermission perms) {
    // Rounds the size up, so 4097 bytes count as 2 pages; the start address plays no part.
    const u64 pages = (size + kStatsPage - 1) / kStatsPage;
    Ps4Stats::protect_calls.fetch_add(1, std::memory_order_relaxed);
    Ps4Stats::protect_pages.fetch_add(pages, std::memory_order_relaxed);
    if (!Has(perms, MemoryPermission::Write)) {
        Ps4Stats::protect_revoke_calls.fetch_add(1, std::memory_order_relaxed);
        Ps4Stats::protect_revoke_pages.fetch_add(pages, std::memory_order_relaxed);
    }
    if (Ps4Stats::enabled) {
        // The timer has to live across the call: it is destroyed after the return value has been
        // computed.
        Ps4Stats::Timer timer{Ps4Stats::t_protect};
        return runtime_memory_gpu_protect(address, size, Has(perms, MemoryPermission::Read),
                                          Has(perms, MemoryPermission::Write));
    }
    return runtime_memory_gpu_protect(address, size, Has(perms, MemoryPermission::Read),
                                      Has(perms, MemoryPermission::Write));
}

boost::icl::interval_set<VAddr> AddressSpace::GetUsableRegions() const {
    boost::icl::interval_set<VAddr> regions;
    regions.insert(boost::icl::interval<VAddr>::right_open(kGuestRangeStart, kGuestRangeEnd));
    return regions;
}

MemoryManager::MemoryManager()
    : read_backing{runtime_memory_read_backing}, write_backing{runtime_memory_write_backing} {}

void MemoryManager::SetBackingAccess(const BackingAccess& access) {
    read_backing.store(access.read);
    write_backing.store(access.write);
}

void MemoryManager::SetRasterizer(RasterizerMemoryHooks* rasterizer_) {
    // Published before the hooks go in: installing them replays the existing mappings through
    // MapHook, which would drop them if it still found a null rasterizer.
    rasterizer.store(rasterizer_, std::memory_order_release);
    runtime_memory_set_gpu_hooks(MapHook, UnmapHook, InvalidateHook);
}

void MemoryManager::InvalidateMemory(VAddr address, u64 size) {
    if (auto* current = GetRasterizer()) {
        current->InvalidateMemory(address, size, false);
    }
}

u64 MemoryManager::ClampRangeSize(VAddr address, u64 size) {
    return runtime_memory_clamp(address, size);
}

void MemoryManager::CopySparseMemory(VAddr source, u8* destination, u64 size) {
    // Loaded once, so that the chunks of one copy share the same function even if SetBackingAccess
    // runs meanwhile.
    const auto read = read_backing.load(std::memory_order_relaxed);
    if (size < kParallelCopyFrom || !Ps4Copy::Enabled()) {
        read(source, destination, size);
        return;
    }
    // 2 MiB + 64 KiB gives 5 chunks; the last starts at 2 MiB and std::min cuts it to 64 KiB. The
    // lambda refers to locals, so ParallelFor has to finish its work before it returns.
    const u64 chunks = (size + kCopyChunk - 1) / kCopyChunk;
    Ps4Copy::ParallelFor(chunks, [&](u64 index) {
        const u64 offset = index * kCopyChunk;
        read(source + offset, destination + offset, std::min(kCopyChunk, size - offset));
    });
}

bool MemoryManager::TryWriteBacking(void* address, const void* data, u64 size) {
    const auto write = write_backing.load(std::memory_order_relaxed);
    const VAddr guest = reinterpret_cast<VAddr>(address);
    // Noted before the write is tried, so a write that then fails is passed to the log as well.
    Ps4WriteLog::Note(guest, data, size, Ps4WriteLog::Source::Backing);
    const bool ok = write(guest, data, size) != 0;
    if (ok && size > kNoticeAbove) {
        if (auto* current = GetRasterizer()) {
            current->NoteBackingWrite(guest, size);
        }
    }
    return ok;
}

} // namespace Core
