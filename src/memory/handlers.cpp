// The kernel's memory functions for guest code: argument checks and result codes over the
// guest memory model.

#include "memory/handlers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "memory/memory_internal.h"
#include "runtime/detail.h"
#include "memory_imports.h"

namespace guest_memory {

namespace {

constexpr int32_t kErrnoNoDevice = 19;  // ENODEV
constexpr int32_t kErrnoNoMemory = guest_errno_value::kENOMEM;

// The mask test needs a power-of-two page size. Zero counts as aligned, so sizes go through
// valid_page_size, which refuses it.
bool page_aligned(uint64_t value) { return (value & (kGuestPage - 1)) == 0; }
bool is_power_of_two(uint64_t value) { return value && (value & (value - 1)) == 0; }
// Works only for a power-of-two alignment: 0x5000 with 0x4000 gives 0x8000. Near the top of the
// 64-bit range the sum wraps to a small value, which callers must catch themselves.
uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }
bool valid_prot(int32_t prot) { return (static_cast<uint32_t>(prot) & ~kProtValidMask) == 0; }
bool valid_page_size(uint64_t size) { return size != 0 && page_aligned(size); }

// The mapping alignment rule: 0 means one page; at least a page, at most the direct memory
// size, a power of two.
bool valid_map_alignment(uint64_t& alignment) {
    // The parameter is a reference, so the caller goes on with the page size in place of 0.
    if (alignment == 0) alignment = kGuestPage;
    return alignment >= kGuestPage && alignment <= memory_direct_size() && is_power_of_two(alignment);
}

// Slot of the used block holding phys, or -1. Table lock held.
int block_holding(uint64_t phys) {
    for (int k = 0; k < kBlockSlots; ++k) {
        const Block& b = memory_state.blocks[k];
        // Subtracting after the lower bound is known avoids forming b.start + b.size, which could
        // wrap.
        if (b.used && b.start <= phys && phys - b.start < b.size) return k;
    }
    return -1;
}

// True when every byte of [phys, phys + size) lies in used blocks.
bool blocks_cover(uint64_t phys, uint64_t size) {
    // Hops from block end to block end, so a range may span several adjacent blocks. With blocks
    // [0, 4) and [4, 12), the range [2, 8) moves from 2 to 4 to 12 and passes. An empty range
    // passes without a lookup, and a range that wraps is refused.
    uint64_t at = phys, end = phys + size;
    if (end < phys) return false;
    while (at < end) {
        int k = block_holding(at);
        if (k < 0) return false;
        at = memory_state.blocks[k].start + memory_state.blocks[k].size;
    }
    return true;
}

// Whether every byte of [address, address + size) lies in direct or flexible mappings whose
// guest protection allows the access. Such memory can still refuse a faultless copy while the
// GPU half watches it; a plain access then faults into the handler that lifts the watch.
bool guest_allows(uint64_t address, uint64_t size, uint32_t access) {
    if (size == 0) return true;
    if (address + size < address) return false;
    // The function takes the table lock itself, so it is called with that lock free; batch_map2
    // does its guest copies before and after its locked part.
    SharedTableLock lock;
    uint64_t at = address;
    while (at < address + size) {
        const long k = memory_find_vma(at);
        if (k < 0) return false;
        const Vma& v = memory_state.vmas.data[k];
        // A reservation grants no access whatever its protection says, and a mapping must have all
        // the requested bits. One failing mapping, or a gap, refuses the whole range.
        if (v.kind == kVmaReserved || (v.prot & access) != access) return false;
        at = v.end;
    }
    return true;
}

// Copies guest bytes in, or out: faultless where the host allows it, else by plain access when
// the guest's own protection allows it. False when neither does (EFAULT to the guest).
bool copy_from_guest(void* out, const void* guest, uint64_t size) {
    const auto address = reinterpret_cast<uint64_t>(guest);
    // The host call comes first because it reports a bad guest pointer as a failure. The plain
    // memcpy would fault instead, so it is reached only after the guest's own protection has been
    // checked.
    if (host_vm_read(address, out, size)) return true;
    if (!guest_allows(address, size, kProtCpuRead)) return false;
    std::memcpy(out, guest, size);
    return true;
}
bool copy_to_guest(void* guest, const void* data, uint64_t size) {
    const auto address = reinterpret_cast<uint64_t>(guest);
    if (host_vm_write(address, data, size)) return true;
    if (!guest_allows(address, size, kProtCpuWrite)) return false;
    std::memcpy(guest, data, size);
    return true;
}

// Returns the lowest unused slot without claiming it: the caller must fill it before giving up the
// exclusive table lock, or another thread may get the same one.
int free_block_slot() {
    for (int k = 0; k < kBlockSlots; ++k)
        if (!memory_state.blocks[k].used) return k;
    return -1;
}

// Both locks held.
int32_t direct_map_locked(uint64_t* address, uint64_t size, int32_t prot, int32_t flags, int64_t phys,
                          uint64_t alignment) {
    // The sign test has to come before the cast, which would turn a negative offset into a huge
    // one. valid_map_alignment also replaces an alignment of 0 with one page here, so memory_place
    // never sees 0.
    if (phys < 0 || !page_aligned(static_cast<uint64_t>(phys)) || !valid_page_size(size) ||
        !valid_map_alignment(alignment) || !valid_prot(prot))
        return kErrInvalid;
    uint64_t offset = static_cast<uint64_t>(phys);
    if (!blocks_cover(offset, size)) return kErrInvalid;
    // The size is not zero and the range is covered, so the lookup finds a block. Where a range
    // spans blocks of different types, the whole mapping takes the type of the first.
    int type = memory_state.blocks[block_holding(offset)].type;
    int32_t result = memory_place(address, size, static_cast<uint32_t>(prot), static_cast<uint32_t>(flags), alignment,
                                  kVmaDirect, type, offset);
    if (result == kOk) ++memory_state.counters.maps;
    return result;
}

// Both locks held.
int32_t map_flexible_locked(uint64_t* address, uint64_t size, int32_t prot, int32_t flags) {
    if (!valid_page_size(size) || !valid_prot(prot)) return kErrInvalid;
    // Testing the size alone first keeps the sum in the second test from wrapping on a huge guest
    // value.
    if (size > kFlexibleBudget || memory_state.counters.flexible_in_use + size > kFlexibleBudget) return kErrNoMemory;
    if (!memory_section_setup()) return kErrNoMemory;
    uint64_t pages = size / kGuestPage;
    long first = memory_flex_find(pages);
    if (first < 0) return kErrNoMemory;
    // The pages are marked before placement and unmarked if it fails, so a failed call leaves none
    // of them taken.
    memory_flex_mark(static_cast<uint64_t>(first), pages, true);
    // Flexible pages sit behind direct memory in the same physical numbering: page index 3 lies
    // three pages past memory_direct_size(). Both kinds can thus share one backing section.
    uint64_t phys = memory_direct_size() + static_cast<uint64_t>(first) * kGuestPage;
    int32_t result = memory_place(address, size, static_cast<uint32_t>(prot), static_cast<uint32_t>(flags), kGuestPage,
                                  kVmaFlexible, 0, phys);
    if (result != kOk) {
        memory_flex_mark(static_cast<uint64_t>(first), pages, false);
        // The range is cleared as well as unmarked, before the lock is released and another
        // mapping can pick up the same pages.
        host_vm_zero(memory_state.section, memory_state.backing_base, phys, size);
        return result;
    }
    ++memory_state.counters.flexible_maps;
    return kOk;
}

// Unmaps, under both locks, then delivers the notifications.
int32_t unmap(uint64_t address, uint64_t size) {
    // Lock order throughout is mapping_lock, then the table lock. The inner scope drops the table
    // lock before the notifications go out, while mapping_lock is still held, so no other change
    // made under mapping_lock can slip in between a change and its notifications.
    std::lock_guard<std::mutex> guard(mapping_lock);
    int32_t result;
    {
        ExclusiveTableLock lock;
        result = memory_unmap_locked(address, size);
    }
    memory_deliver_pending();
    return result;
}

int32_t map_flexible_common(void** address, uint64_t size, int32_t prot, int32_t flags) {
    // These checks run again under the lock, because batch_map2 reaches map_flexible_locked
    // directly. Here they return before any lock is taken and before the null pointer could be
    // read.
    if (!valid_page_size(size) || !valid_prot(prot) || !address) return kErrInvalid;
    // The value is the requested address on the way in and the placed address on the way out. The
    // caller's pointer is updated only on success.
    uint64_t at = reinterpret_cast<uint64_t>(*address);
    int32_t result;
    {
        std::lock_guard<std::mutex> guard(mapping_lock);
        {
            ExclusiveTableLock lock;
            result = map_flexible_locked(&at, size, prot, flags);
        }
        memory_deliver_pending();
    }
    if (result == kOk) {
        *address = reinterpret_cast<void*>(at);
        std::printf("Runtime: mapped flexible memory %p, size=%llu, prot=0x%x\n", *address,
                    static_cast<unsigned long long>(size), static_cast<unsigned>(prot));
    } else {
        std::fprintf(stderr, "Runtime: flexible map of %llu bytes failed (0x%x), in use=%llu\n",
                     static_cast<unsigned long long>(size), static_cast<unsigned>(result),
                     static_cast<unsigned long long>(memory_state.counters.flexible_in_use));
    }
    return result;
}

}  // namespace

void* PS4_SYSV_ABI posix_mmap(void* address, uint64_t size, int32_t prot, int32_t flags, int32_t fd,
                              int64_t offset) noexcept {
    void* const failed = reinterpret_cast<void*>(~uintptr_t{0});
    // Only anonymous memory is supported: a real descriptor, a non-zero offset or a missing
    // anonymous flag gives ENODEV.
    if (!(static_cast<uint32_t>(flags) & kMapAnonymous) || fd != -1 || offset != 0) {
        *runtime_errno() = kErrnoNoDevice;
        return failed;
    }
    // Unlike the sceKernel calls, which refuse an unaligned size, this one rounds up to whole
    // pages.
    uint64_t length = align_up(size, kGuestPage);
    void* at = address;
    // A size close to 2^64 wraps to a smaller length when rounded, which the first test catches. A
    // size of 0 stays 0 and is refused by map_flexible_common. Every failure at this point, a bad
    // protection included, reaches the guest as ENOMEM, and of the flags only the fixed bit is
    // passed on.
    if (length < size || map_flexible_common(&at, length, prot, flags & static_cast<int32_t>(kMapFixed)) != kOk) {
        *runtime_errno() = kErrnoNoMemory;
        return failed;
    }
    return at;
}

// posix_mmap refuses files, so its mappings have nothing to write back, and the call succeeds
// without looking at its arguments.
int32_t PS4_SYSV_ABI posix_msync(void*, uint64_t, int32_t) noexcept { return 0; }

uint64_t PS4_SYSV_ABI direct_size() noexcept { return memory_direct_size(); }

int32_t PS4_SYSV_ABI direct_allocate(int64_t search_start, int64_t search_end, uint64_t size, uint64_t alignment,
                                     int32_t type, int64_t* out_offset) noexcept {
    // Bad arguments give kErrInvalid. A valid request that finds no room gives kErrAgain.
    if (alignment == 0) alignment = kGuestPage;
    if (alignment < kGuestPage) return kErrInvalid;
    if (!valid_page_size(size)) return kErrInvalid;
    if (search_start < 0 || search_end < 0) return kErrInvalid;
    if (!out_offset) return kErrInvalid;
    const uint64_t dmem = memory_direct_size();
    if (alignment > dmem) return kErrInvalid;
    if (type < 0 || type > kMaxDirectType) return kErrInvalid;
    if (!is_power_of_two(alignment)) return kErrInvalid;
    uint64_t start = static_cast<uint64_t>(search_start);
    // A search end beyond direct memory is allowed and cut back to its size. The next line tests
    // the order first, so that end - start cannot go below zero.
    uint64_t end = std::min(static_cast<uint64_t>(search_end), dmem);
    if (end <= start || size > end - start) return kErrAgain;

    uint64_t candidate;
    {
        // The table lock is enough here: only the block table changes, no mapping does, so there
        // are no notifications to deliver.
        ExclusiveTableLock lock;
        if (!memory_section_setup()) return kErrNoMemory;
        int slot = free_block_slot();
        // A full block table is reported like exhausted memory, even if a large enough gap exists.
        if (slot < 0) return kErrAgain;
        // First fit: every used block in the way moves the candidate behind it. Blocks never
        // overlap, so walking them by start finds the same place as rescanning after each move.
        static Block used[kBlockSlots];
        // The static array is shared by all calls, so it may be touched only while the exclusive
        // lock is held.
        size_t count = 0;
        for (const Block& b : memory_state.blocks)
            if (b.used) used[count++] = b;
        std::sort(used, used + count, [](const Block& x, const Block& y) { return x.start < y.start; });
        // Example in pages, for size 2, alignment 2, start 0 and used blocks [0, 1) and [3, 5):
        // candidate 0 hits the first block and moves to 2, [2, 4) hits the second and moves to 6.
        // The two free pages at 1 are passed over because 1 is not aligned.
        candidate = align_up(start, alignment);
        for (size_t k = 0; k < count; ++k) {
            // The first test catches an align_up that wrapped, the second keeps end - candidate
            // from wrapping. The same condition after the loop turns this early exit into
            // kErrAgain.
            if (candidate < start || candidate > end || end - candidate < size) break;
            const Block& b = used[k];
            if (b.start + b.size <= candidate) continue;
            // The blocks are sorted by start, so once one begins behind the candidate range, the
            // later ones do too and the gap is free.
            if (b.start >= candidate + size) break;
            candidate = align_up(b.start + b.size, alignment);
        }
        if (candidate < start || candidate > end || end - candidate < size) return kErrAgain;
        memory_state.blocks[slot] = {candidate, size, type, 1};
        ++memory_state.counters.allocations;
        memory_state.counters.live_direct += size;
    }
    *out_offset = static_cast<int64_t>(candidate);
    runtime_detail("Runtime: direct allocation offset=0x%llx, size=%llu bytes, type=%d\n",
                static_cast<unsigned long long>(candidate), static_cast<unsigned long long>(size), type);
    return kOk;
}

int32_t PS4_SYSV_ABI direct_map(void** address, uint64_t size, int32_t prot, int32_t flags, int64_t phys,
                                uint64_t alignment) noexcept {
    if (!address) return kErrInvalid;
    // As in map_flexible_common, the requested address goes in and the placed one comes out, and
    // on failure the caller's pointer keeps its value.
    uint64_t at = reinterpret_cast<uint64_t>(*address);
    int32_t result;
    {
        std::lock_guard<std::mutex> guard(mapping_lock);
        {
            ExclusiveTableLock lock;
            result = direct_map_locked(&at, size, prot, flags, phys, alignment);
        }
        memory_deliver_pending();
    }
    if (result != kOk) return result;
    *address = reinterpret_cast<void*>(at);
    runtime_detail("Runtime: mapped direct memory %p, size=%llu, prot=0x%x\n", *address,
                static_cast<unsigned long long>(size), static_cast<unsigned>(prot));
    return kOk;
}

// The name is dropped, so virtual_query reports such a mapping as plain "direct".
int32_t PS4_SYSV_ABI direct_map_named(void** address, uint64_t size, int32_t prot, int32_t flags, int64_t phys,
                                      uint64_t alignment, const char*) noexcept {
    return direct_map(address, size, prot, flags, phys, alignment);
}

int32_t PS4_SYSV_ABI direct_release(int64_t phys, uint64_t size) noexcept {
    if (phys < 0 || !page_aligned(static_cast<uint64_t>(phys)) || !page_aligned(size)) return kErrInvalid;
    // Releasing nothing succeeds, even at an offset that no block holds.
    if (size == 0) return kOk;
    const uint64_t start = static_cast<uint64_t>(phys), end = start + size;
    if (end < start) return kErrInvalid;
    std::lock_guard<std::mutex> guard(mapping_lock);
    int32_t result = kOk;
    {
        ExclusiveTableLock lock;
        // The whole range must be allocated. A single hole refuses the release before any mapping
        // or block is touched.
        if (!blocks_cover(start, size)) {
            result = kErrInvalid;
        } else {
            // Only the block holding the range's last byte can keep a part behind the range. That
            // part needs its own slot; without one the release would silently give away memory
            // the game still owns, so it is refused before anything changes.
            int tail = block_holding(end - 1);
            const Block& t = memory_state.blocks[tail];
            if (t.start + t.size > end && free_block_slot() < 0) result = kErrNoMemory;
        }
        if (result == kOk) {
            // Unmap every direct mapping of the released physical memory.
            for (bool again = true; again;) {
                again = false;
                for (size_t k = 0; k < memory_state.vmas.count; ++k) {
                    // A copy, because the table entry may move or vanish during the unmap below.
                    const Vma v = memory_state.vmas.data[k];
                    if (v.kind != kVmaDirect) continue;
                    uint64_t p_end = v.phys + (v.end - v.start);
                    if (v.phys >= end || p_end <= start) continue;
                    uint64_t lo = std::max(v.phys, start), hi = std::min(p_end, end);
                    // Translates the overlap back to virtual addresses. In pages, a mapping of
                    // physical [4, 8) against a release of [6, 10) overlaps in [6, 8), so two
                    // pages are unmapped, starting two pages into the mapping.
                    memory_unmap_locked(v.start + (lo - v.phys), hi - lo);
                    again = true;
                    break;
                }
            }
            // Cuts the range out of each block it touches. For block [0, 10) and a release of [4,
            // 6), live_direct falls by 2, a new slot takes [6, 10) and the old one shrinks to [0,
            // 4). If the loop later meets the new block, it skips it because it starts at the
            // range's end.
            for (Block& b : memory_state.blocks) {
                if (!b.used) continue;
                uint64_t b_end = b.start + b.size;
                if (b.start >= end || b_end <= start) continue;
                uint64_t lo = std::max(b.start, start), hi = std::min(b_end, end);
                memory_state.counters.live_direct -= hi - lo;
                if (b_end > end) {
                    // The slot was checked for before any change. The current block is still
                    // marked used, so the search cannot return its own slot, which is overwritten
                    // or cleared just below.
                    int slot = free_block_slot();
                    memory_state.blocks[slot] = {end, b_end - end, b.type, 1};
                }
                if (b.start < start)
                    b.size = start - b.start;
                else
                    b = {};
            }
            // Cleared after the last unmap and before the lock is released, so no new allocation
            // can receive the old contents.
            host_vm_zero(memory_state.section, memory_state.backing_base, start, size);
        }
    }
    memory_deliver_pending();
    return result;
}

// Shares its path with release_flexible: neither checks what kind of mapping lies at the address.
int32_t PS4_SYSV_ABI direct_unmap(void* address, uint64_t size) noexcept {
    return unmap(reinterpret_cast<uint64_t>(address), size);
}

int32_t PS4_SYSV_ABI map_flexible(void** address, uint64_t size, int32_t prot, int32_t flags) noexcept {
    return map_flexible_common(address, size, prot, flags);
}

int32_t PS4_SYSV_ABI map_flexible_named(void** address, uint64_t size, int32_t prot, int32_t flags,
                                        const char*) noexcept {
    return map_flexible_common(address, size, prot, flags);
}

int32_t PS4_SYSV_ABI release_flexible(void* address, uint64_t size) noexcept {
    return unmap(reinterpret_cast<uint64_t>(address), size);
}

int32_t PS4_SYSV_ABI reserve_range(void** address, uint64_t size, int32_t flags, uint64_t alignment) noexcept {
    if (!valid_map_alignment(alignment) || !valid_page_size(size) || !address) return kErrInvalid;
    uint64_t at = reinterpret_cast<uint64_t>(*address);
    int32_t result;
    {
        std::lock_guard<std::mutex> guard(mapping_lock);
        {
            ExclusiveTableLock lock;
            runtime_memory_reserve();
            result = kOk;
            // A fixed reservation must not displace anything. The first mapping that ends above
            // the address is the only one to test: in pages, [8, 12) against a mapping at [10, 14)
            // finds start 10 below 12 and gives kErrNoMemory.
            if (static_cast<uint32_t>(flags) & kMapFixed) {
                size_t k = memory_first_vma_ending_above(at);
                if (k < memory_state.vmas.count && memory_state.vmas.data[k].start < at + size) result = kErrNoMemory;
            }
            if (result == kOk)
                result = memory_place(&at, size, 0, static_cast<uint32_t>(flags), alignment, kVmaReserved, 0, 0);
        }
        memory_deliver_pending();
    }
    if (result != kOk) return result;
    *address = reinterpret_cast<void*>(at);
    std::printf("Runtime: reserved virtual range %p, size=%llu\n", *address, static_cast<unsigned long long>(size));
    return kOk;
}

int32_t PS4_SYSV_ABI kernel_mprotect(const void* address, uint64_t size, int32_t prot) noexcept {
    std::lock_guard<std::mutex> guard(mapping_lock);
    int32_t result;
    {
        ExclusiveTableLock lock;
        // The last argument is the memory type. Plain protection changes pass -1, and only
        // operation 4 of batch_map2 passes a type from the guest.
        result = valid_prot(prot)
                     ? memory_protect_locked(reinterpret_cast<uint64_t>(address), size, static_cast<uint32_t>(prot), -1)
                     : kErrInvalid;
    }
    memory_deliver_pending();
    return result;
}

int32_t PS4_SYSV_ABI query_protection(void* address, void** start, void** end, int32_t* prot) noexcept {
    SharedTableLock lock;
    ++memory_state.counters.queries;
    long k = memory_find_vma(reinterpret_cast<uint64_t>(address));
    if (k < 0 || memory_state.vmas.data[k].kind == kVmaReserved) return kErrAccess;
    const Vma* v = memory_state.vmas.data;
    size_t first = static_cast<size_t>(k), last = static_cast<size_t>(k);
    // Widens the answer over touching mappings with equal protection, direct and flexible alike.
    // With [0, 4) and [4, 8) read-write and [8, 12) read-only, a query at 5 reports 0 to 8. A gap
    // or a reservation stops the walk.
    while (first > 0 && v[first - 1].end == v[first].start && v[first - 1].kind != kVmaReserved &&
           v[first - 1].prot == v[k].prot)
        --first;
    while (last + 1 < memory_state.vmas.count && v[last + 1].start == v[last].end && v[last + 1].kind != kVmaReserved &&
           v[last + 1].prot == v[k].prot)
        ++last;
    if (start) *start = reinterpret_cast<void*>(v[first].start);
    if (end) *end = reinterpret_cast<void*>(v[last].end);
    if (prot) *prot = static_cast<int32_t>(v[k].prot);
    return kOk;
}

int32_t PS4_SYSV_ABI virtual_query(const void* address, int32_t flags, VirtualQueryInfo* info,
                                   uint64_t info_size) noexcept {
    // The size must match exactly; a smaller or larger structure is refused.
    if (info_size != sizeof(VirtualQueryInfo) || !info) return kErrInvalid;
    SharedTableLock lock;
    ++memory_state.counters.queries;
    uint64_t at = reinterpret_cast<uint64_t>(address);
    size_t k = memory_first_vma_ending_above(at);
    if (k == memory_state.vmas.count) return kErrAccess;
    const Vma& v = memory_state.vmas.data[k];
    // Bit 0 of the flags asks for the next mapping when the address itself is unmapped. With a
    // mapping at [0x8000, 0xC000), a query at 0x4000 fails without the bit and returns that
    // mapping with it. Unlike query_protection, this reports a single table entry, reservations
    // included.
    if (v.start > at && !(flags & 1)) return kErrAccess;
    VirtualQueryInfo out{};
    out.start = v.start;
    out.end = v.end;
    out.offset = v.kind == kVmaDirect ? v.phys : 0;
    out.protection = static_cast<int32_t>(v.prot);
    out.memory_type = v.type;
    // Gives 0x11 for flexible, 0x12 for direct and 0 for reserved ranges.
    out.flags = (v.kind == kVmaFlexible ? 1u : 0u) | (v.kind == kVmaDirect ? 2u : 0u) | (v.kind != kVmaReserved ? 0x10u : 0u);
    const char* name = v.kind == kVmaDirect ? "direct" : v.kind == kVmaFlexible ? "flexible" : "reserved";
    std::strncpy(out.name, name, sizeof(out.name));
    std::memcpy(info, &out, sizeof(out));
    return kOk;
}

int32_t PS4_SYSV_ABI direct_memory_type(int64_t phys, int32_t* type, int64_t* start, int64_t* end) noexcept {
    SharedTableLock lock;
    // A negative offset must not reach the lookup, where the cast would make it a huge one.
    int k = phys < 0 ? -1 : block_holding(static_cast<uint64_t>(phys));
    if (k < 0) return kErrAccess;
    const Block& b = memory_state.blocks[k];
    if (type) *type = b.type;
    if (start) *start = static_cast<int64_t>(b.start);
    if (end) *end = static_cast<int64_t>(b.start + b.size);
    return kOk;
}

// The older form has no flags argument and places its mappings at fixed addresses.
int32_t PS4_SYSV_ABI batch_map(BatchEntry* entries, int32_t count, int32_t* processed) noexcept {
    return batch_map2(entries, count, processed, static_cast<int32_t>(kMapFixed));
}

int32_t PS4_SYSV_ABI batch_map2(BatchEntry* entries, int32_t count, int32_t* processed, int32_t flags) noexcept {
    if (!entries || count < 0) return kErrInvalid;
    const size_t n = static_cast<size_t>(count);
    // The count comes from the guest: copy in bounded pieces, so an array shorter than the count
    // ends in EFAULT at its end instead of in a copy of the count's worth.
    constexpr size_t kPiece = 1024;
    // The extra byte keeps the request above zero: for a count of 0, malloc(0) may return null and
    // look like a lack of memory.
    auto* copy = static_cast<BatchEntry*>(std::malloc(std::min(n, kPiece) * sizeof(BatchEntry) + 1));
    if (!copy) return kErrNoMemory;
    for (size_t at = 0; at < n; at += kPiece) {
        const size_t piece = std::min(kPiece, n - at);
        if (at != 0) {
            // The first piece fits the initial buffer. A count of 2500 is read as 1024, 1024 and
            // 452 entries, growing the buffer twice. When realloc fails the old buffer is still
            // owned here and has to be freed.
            auto* grown = static_cast<BatchEntry*>(std::realloc(copy, (at + piece) * sizeof(BatchEntry)));
            if (!grown) {
                std::free(copy);
                return kErrNoMemory;
            }
            copy = grown;
        }
        if (!copy_from_guest(copy + at, entries + at, piece * sizeof(BatchEntry))) {
            std::free(copy);
            return kErrFault;
        }
    }
    int32_t result = kOk;
    size_t done = 0;
    {
        std::lock_guard<std::mutex> guard(mapping_lock);
        {
            ExclusiveTableLock lock;
            // The batch runs in order under one hold of both locks and works on the private copy.
            // It stops at the first failure; entries already carried out stay in effect.
            for (; done < n; ++done) {
                BatchEntry& e = copy[done];
                // The field is signed. Without the cast through uint8_t, a byte of 0x80 or more
                // would be sign-extended and set all the upper bits.
                int32_t prot = static_cast<uint8_t>(e.prot);
                switch (e.operation) {
                case 0:
                    result = direct_map_locked(&e.start, e.length, prot, flags, static_cast<int64_t>(e.offset), kGuestPage);
                    break;
                case 1: result = memory_unmap_locked(e.start, e.length); break;
                case 2:
                    result = valid_prot(prot) ? memory_protect_locked(e.start, e.length, static_cast<uint32_t>(prot), -1)
                                              : kErrInvalid;
                    break;
                case 3: result = map_flexible_locked(&e.start, e.length, prot, flags); break;
                case 4:
                    result = valid_prot(prot) ? memory_protect_locked(e.start, e.length, static_cast<uint32_t>(prot), e.type)
                                              : kErrInvalid;
                    break;
                default: result = kErrInvalid; break;
                }
                if (result != kOk) break;
            }
        }
        memory_deliver_pending();
    }
    // Only completed map operations have a new address to report. A failed write-back turns
    // success into kErrFault but does not hide an earlier error, and the mapping stays in place.
    for (size_t k = 0; k < done; ++k) {
        if (copy[k].operation != 0 && copy[k].operation != 3) continue;
        if (!copy_to_guest(&entries[k].start, &copy[k].start, sizeof(copy[k].start)) && result == kOk)
            result = kErrFault;
    }
    // Also the index of the entry that failed: if the third one fails, this is 2. The early
    // returns above leave it unwritten.
    if (processed) *processed = static_cast<int32_t>(done);
    std::free(copy);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Binding

namespace {

// Pairs a platform symbol with its handler. Different symbols may share one, as the two munmap
// names do.
struct RuntimeExport {
    const char* name;
    void* function;
};

// Erases the signature so that all handlers fit one table. Nothing checks it afterwards, so a
// handler's parameters must match what the guest passes.
template <typename F>
void* fn(F f) {
    return reinterpret_cast<void*>(f);
}

const RuntimeExport exports[] = {
    {"mmap", fn(posix_mmap)},
    {"msync", fn(posix_msync)},
    {"sceKernelGetDirectMemorySize", fn(direct_size)},
    {"sceKernelAllocateDirectMemory", fn(direct_allocate)},
    {"sceKernelMapDirectMemory", fn(direct_map)},
    {"sceKernelMapNamedDirectMemory", fn(direct_map_named)},
    {"sceKernelReleaseDirectMemory", fn(direct_release)},
    {"sceKernelMunmap", fn(direct_unmap)},
    {"munmap", fn(direct_unmap)},
    {"sceKernelMapFlexibleMemory", fn(map_flexible)},
    {"sceKernelMapNamedFlexibleMemory", fn(map_flexible_named)},
    {"sceKernelReleaseFlexibleMemory", fn(release_flexible)},
    {"sceKernelReserveVirtualRange", fn(reserve_range)},
    {"sceKernelMprotect", fn(kernel_mprotect)},
    {"sceKernelQueryMemoryProtection", fn(query_protection)},
    {"sceKernelVirtualQuery", fn(virtual_query)},
    {"sceKernelGetDirectMemoryType", fn(direct_memory_type)},
    {"sceKernelBatchMap", fn(batch_map)},
    {"sceKernelBatchMap2", fn(batch_map2)},
};
// Has to be raised along with the table when a handler is added.
static_assert(sizeof(exports) / sizeof(exports[0]) == 19);

}  // namespace

}  // namespace guest_memory

// Returns the handler for an import name, or null if the name is null, is not among the known
// imports, or belongs to a symbol without a handler here.
void* runtime_memory_resolve(const char* import_name) {
    using namespace guest_memory;
    if (!import_name) return nullptr;
    namespace nids = vardenne::nid::memory_imports;
    // These five are answered before the table.
    struct Direct {
        std::string_view name;
        void* function;
    };
    // Built on the first call. The same five handlers are also in the exports table, so a change
    // to one of them has to be made in both places.
    static const Direct direct[] = {
        {nids::import_name("sceKernelGetDirectMemorySize"), fn(direct_size)},
        {nids::import_name("sceKernelAllocateDirectMemory"), fn(direct_allocate)},
        {nids::import_name("sceKernelMapDirectMemory"), fn(direct_map)},
        {nids::import_name("sceKernelReleaseDirectMemory"), fn(direct_release)},
        {nids::import_name("sceKernelMunmap"), fn(direct_unmap)},
    };
    for (const Direct& d : direct)
        if (d.name == import_name) return d.function;
    // Import name -> platform symbol -> handler.
    const nids::Row* row = nids::find_import(import_name);
    if (!row) return nullptr;
    for (const RuntimeExport& e : exports)
        if (row->symbol == e.name) return e.function;
    return nullptr;
}
