// The guest memory model: reservation, section, mapping table, host placeholders, placement,
// unmapping, protection changes, backing access, clamp with its caches, the GPU watch and the
// notification queue.

#include "memory/memory_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>

#include "compat/compat.h"
#include "toggle/toggle.h"

// Keeps three layers in step: a sorted table of guest mappings, a table of host regions covering
// the reservation, and host views of one shared section that stands for physical memory. Placing
// or unmapping reserves table room, notifies the GPU callbacks, carves host placeholders and then
// updates the mapping table, while a protection change reaches the host before the table. Map and
// invalidate notifications are queued and delivered later with the table lock released. A
// generation counter, moved by the table lock, lets per-thread caches answer clamp queries without
// locking. The reservation must exist before the section, and the section before a view.
MemoryState memory_state;
// Taken before the table lock, never after it, as the GPU hook setup and the test reset do. It
// keeps the mappings stable over the moments when the table lock is let go for a callback.
std::mutex mapping_lock;
// Odd while a thread holds the table exclusively, even otherwise: one lock and unlock takes it
// from 0 to 1 to 2. Equal even values therefore mean that the table has not changed in between.
std::atomic<uint64_t> table_generation{0};

namespace {

std::shared_mutex table_lock;
// How many times this thread has entered the exclusive lock. std::shared_mutex is not recursive,
// so only the step from 0 to 1 locks it and only the step back to 0 unlocks it.
thread_local int exclusive_depth = 0;
thread_local int read_depth = 0;
// Whether this thread's outermost shared entry really locked the mutex. It did not if the thread
// already held the lock exclusively, and then the matching unlock must not release it.
thread_local bool read_locked = false;

constexpr size_t kFirstTableCapacity = 256;
constexpr size_t kFirstPendingCapacity = 64;

// The mask works only for a power-of-two alignment. With 0x4000, 0x4001 becomes 0x8000 and 0x8000
// stays. A value too close to 2^64 wraps to 0, so callers test for that.
uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }
uint64_t page_up(uint64_t value) { return align_up(value, kGuestPage); }
bool page_aligned(uint64_t value) { return (value & (kGuestPage - 1)) == 0; }

// Invariant stop: the host refused an operation the model cannot go on without.
[[noreturn]] void invariant_stop(const char* what, uint64_t address, uint64_t size, unsigned long error) {
    compat_stop(21, "STOP: %s failed at %p (+0x%llx), error %lu\n%s", what, reinterpret_cast<void*>(address),
                static_cast<unsigned long long>(size), error,
                host_vm_error_is_out_of_memory(error)
                    ? "Runtime: the host refused another memory mapping; every protection split uses one "
                      "(raise vm.max_map_count)\n"
                    : "");
}

// Grows a record table so that extra more records fit. False when the host has no memory.
template <typename T>
bool table_reserve(RecordTable<T>& table, size_t extra) {
    size_t need = table.count + extra;
    if (need <= table.capacity) return true;
    size_t capacity = table.capacity ? table.capacity : kFirstTableCapacity;
    while (capacity < need) capacity *= 2;
    void* grown = std::realloc(table.data, capacity * sizeof(T));
    if (!grown) return false;
    table.data = static_cast<T*>(grown);
    table.capacity = capacity;
    return true;
}

// Replaces records [first, first + remove) with the given ones. Capacity must be reserved.
template <typename T>
void table_splice(RecordTable<T>& table, size_t first, size_t remove, const T* insert, size_t insert_count) {
    T* d = table.data;
    std::memmove(d + first + insert_count, d + first + remove, (table.count - first - remove) * sizeof(T));
    if (insert_count) std::memcpy(d + first, insert, insert_count * sizeof(T));
    table.count = table.count - remove + insert_count;
}

void regions_reserve(size_t extra) {
    if (!table_reserve(memory_state.regions, extra)) {
        compat_stop(1, "Out of memory (host regions)\n");
    }
}

// Index of the first entry of a sorted, non-overlapping table that ends above address.
template <typename Entry>
size_t first_ending_above(const Entry* entries, size_t count, uint64_t address) {
    size_t lo = 0, hi = count;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (entries[mid].end <= address)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Index of the host region holding address (the regions cover the whole reservation).
size_t find_region(uint64_t address) {
    return first_ending_above(memory_state.regions.data, memory_state.regions.count, address);
}

// Makes [a, b) exactly one unmapped placeholder region. Views inside are replaced by the
// placeholder; views of the neighbouring parts stay in place and keep their protections.
void carve(uint64_t a, uint64_t b) {
    if (a < kGuestRangeStart || b > kGuestRangeEnd || a >= b || memory_state.regions.count == 0)
        invariant_stop("guest range outside the reservation", a, b - a, 0);
    size_t i = find_region(a);
    // Looks up the last byte, b - 1, because b itself may belong to the next region or lie at the
    // very end of the reservation.
    size_t j = find_region(b - 1);
    // Both edge regions are copied, since growing the table below may move the records.
    HostRegion first = memory_state.regions.data[i];
    HostRegion last = memory_state.regions.data[j];
    // The range is already one placeholder of exactly this extent, as after an earlier reserve, so
    // neither the host nor the table needs a change.
    if (i == j && first.start == a && first.end == b && !first.mapped) return;
    bool any_mapped = false;
    for (size_t k = i; k <= j; ++k) any_mapped |= memory_state.regions.data[k].mapped;
    // Without a view inside, the host range is inaccessible already and only the records need
    // joining or splitting, which saves a system call.
    if (any_mapped) {
        unsigned long error = 0;
        if (!host_vm_placeholder(a, b - a, &error)) invariant_stop("UnmapViewOfFile2", a, b - a, error);
    }
    // At most three records replace regions i to j: what is left before a, the carved range, and
    // what is left after b. The remainders keep their mapped state, and the one after b advances
    // its phys by the distance cut off in front of it.
    HostRegion parts[3];
    size_t n = 0;
    if (first.start < a) parts[n++] = {first.start, a, first.phys, first.mapped};
    parts[n++] = {a, b, 0, false};
    if (last.end > b) parts[n++] = {b, last.end, last.mapped ? last.phys + (b - last.start) : 0, last.mapped};
    regions_reserve(n);
    table_splice(memory_state.regions, i, j - i + 1, parts, n);
}

// Marks the (carved) placeholder [a, b) as holding a view at phys.
void mark_region_mapped(uint64_t a, uint64_t phys) {
    HostRegion& r = memory_state.regions.data[find_region(a)];
    r.mapped = true;
    r.phys = phys;
}

// Queues a notification when its callback is installed. Exclusive lock held.
void queue_hook(int kind, uint64_t address, uint64_t size) {
    GpuRange hook = kind == 0 ? memory_state.hook_map : kind == 1 ? memory_state.hook_unmap : memory_state.hook_invalidate;
    if (!hook) return;
    if (memory_state.pending_count == memory_state.pending_capacity) {
        size_t capacity = memory_state.pending_capacity ? memory_state.pending_capacity * 2 : kFirstPendingCapacity;
        auto* grown = static_cast<PendingHook*>(std::malloc(capacity * sizeof(PendingHook)));
        if (!grown) {
            compat_stop(21, "STOP: cannot allocate GPU hook queue\n");
        }
        // Unrolls the ring into delivery order, so the head can restart at 0. With capacity 64 and
        // head 60, entries 60 to 63 come first, then 0 to 59. On the first growth the count is 0
        // and the modulo by a zero capacity is not reached.
        for (size_t k = 0; k < memory_state.pending_count; ++k)
            grown[k] = memory_state.pending[(memory_state.pending_head + k) % memory_state.pending_capacity];
        std::free(memory_state.pending);
        memory_state.pending = grown;
        memory_state.pending_head = 0;
        memory_state.pending_capacity = capacity;
    }
    memory_state.pending[(memory_state.pending_head + memory_state.pending_count) % memory_state.pending_capacity] = {kind, address, size};
    ++memory_state.pending_count;
}

// Runs fn with the table lock fully released when this thread holds it exclusively.
template <typename Fn>
void with_table_lock_released(Fn&& fn) {
    int depth = exclusive_depth;
    if (depth == 0) {
        fn();
        return;
    }
    // Nested entries collapse to one so that a single unlock really frees the mutex; at depth 3,
    // one ordinary unlock would only bring it to 2. The saved depth is put back once the lock is
    // held again.
    exclusive_depth = 1;
    memory_unlock_exclusive();
    fn();
    memory_lock_exclusive();
    exclusive_depth = depth;
}

// Unmap notifications for [start, end): queued ones first, then each non-reserved mapping's
// overlapping part at once, with the table lock released around the call.
void retire(uint64_t start, uint64_t end) {
    if (!memory_state.hook_unmap) return;
    // Delivers queued map notifications first, so that the GPU side does not hear of an unmap
    // before the map it belongs to.
    memory_deliver_pending();
    // The mapping lock keeps the table unchanged while the lock is released around the calls.
    size_t k = memory_first_vma_ending_above(start);
    for (; k < memory_state.vmas.count && memory_state.vmas.data[k].start < end; ++k) {
        // The record is copied, and the callback pointer below is read while the lock is held, so
        // the call does not depend on table storage that is read unlocked.
        const Vma v = memory_state.vmas.data[k];
        if (v.kind == kVmaReserved) continue;
        uint64_t a = std::max(v.start, start), b = std::min(v.end, end);
        GpuRange hook = memory_state.hook_unmap;
        with_table_lock_released([&] { hook(a, b - a); });
    }
}

// Returns [a, b) of a flexible mapping to the pool. Flexible memory lies behind direct memory in
// the section, so the bitmap index is the phys offset less the direct size, in pages. The pages
// are zeroed here so that their next mapping starts out zero-filled.
void free_flexible_part(const Vma& v, uint64_t a, uint64_t b) {
    if (v.kind != kVmaFlexible) return;
    uint64_t phys = v.phys + (a - v.start);
    uint64_t dmem = memory_direct_size();
    memory_flex_mark((phys - dmem) / kGuestPage, (b - a) / kGuestPage, false);
    host_vm_zero(memory_state.section, memory_state.backing_base, phys, b - a);
    memory_state.counters.flexible_in_use -= b - a;
}

// Drops the mappings in [a, b), splitting those that reach past its edges. Needs room for one
// more record.
void drop_range(uint64_t a, uint64_t b) {
    size_t k = memory_first_vma_ending_above(a);
    while (k < memory_state.vmas.count && memory_state.vmas.data[k].start < b) {
        Vma v = memory_state.vmas.data[k];
        uint64_t lo = std::max(v.start, a), hi = std::min(v.end, b);
        free_flexible_part(v, lo, hi);
        Vma parts[2];
        size_t n = 0;
        if (v.start < a) {
            parts[n] = v;
            parts[n].end = a;
            ++n;
        }
        if (v.end > b) {
            parts[n] = v;
            parts[n].start = b;
            // The right-hand part starts further into the same physical run, so phys moves by the
            // same distance. Reserved mappings have no physical memory behind them and keep their
            // 0.
            if (v.kind != kVmaReserved) parts[n].phys = v.phys + (b - v.start);
            ++n;
        }
        table_splice(memory_state.vmas, k, 1, parts, n);
        // Steps over the remainders just written, or stays at k when the whole record was removed
        // and the next one has moved into its place.
        k += n;
        if (n && parts[n - 1].start >= b) break;
    }
}

// Splits the mapping holding address so that a mapping starts there. Needs room.
void split_at(uint64_t address) {
    long k = memory_find_vma(address);
    if (k < 0) return;
    Vma v = memory_state.vmas.data[k];
    if (v.start == address) return;
    Vma parts[2] = {v, v};
    parts[0].end = address;
    parts[1].start = address;
    if (v.kind != kVmaReserved) parts[1].phys = v.phys + (address - v.start);
    table_splice(memory_state.vmas, static_cast<size_t>(k), 1, parts, 2);
}

void report_protect_failure(uint64_t address, uint64_t size, unsigned long error) {
    if (host_vm_error_is_out_of_memory(error))
        std::fprintf(stderr,
                     "Runtime: changing the protection of %p (+0x%llx) failed: the host is out of memory "
                     "mappings (raise vm.max_map_count)\n",
                     reinterpret_cast<void*>(address), static_cast<unsigned long long>(size));
    else
        std::fprintf(stderr, "Runtime: changing the protection of %p (+0x%llx) failed (error %lu)\n",
                     reinterpret_cast<void*>(address), static_cast<unsigned long long>(size), error);
}

// Per-thread caches of clamp answers.
struct CachedRegion {
    uint64_t generation;
    uint64_t start;
    uint64_t end;
    int kind;
};
struct CachedPoint {
    uint64_t generation;
    uint64_t address;
    // The offset of one lets an answer of 0 bytes, meaning nothing is mapped there, be cached too:
    // it is stored as 1 and does not look like an empty slot.
    uint64_t result;  // answer + 1; 0 = empty
};
thread_local CachedRegion region_cache[8];
thread_local unsigned region_cache_next = 0;
thread_local CachedPoint point_cache[128];

// The shift by 57 leaves the top 7 bits of the product, so the slot is 0 to 127 and fits the 128
// entries. Addresses in the same 256-byte block share a slot and replace each other.
size_t point_slot(uint64_t address) { return static_cast<size_t>(((address / 256) * 0x9E3779B97F4A7C15ull) >> 57); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Locks

void memory_lock_exclusive() {
    // The generation turns odd after the mutex is taken and before any change is made, so
    // lock-free readers stop using their caches while the table is in motion.
    if (exclusive_depth++ == 0) {
        table_lock.lock();
        table_generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

void memory_unlock_exclusive() {
    if (--exclusive_depth == 0) {
        // The generation turns even again before the mutex is released; the next reader therefore
        // sees a new value, and answers cached under the old one no longer match.
        table_generation.fetch_add(1, std::memory_order_acq_rel);
        table_lock.unlock();
    }
}

void memory_lock_shared() {
    // A thread that already holds the table exclusively must not lock it shared as well, since
    // that would deadlock on its own mutex. Its exclusive hold covers the read, so only the depth
    // is counted.
    if (read_depth++ == 0 && exclusive_depth == 0) {
        table_lock.lock_shared();
        read_locked = true;
    }
}

void memory_unlock_shared() {
    if (--read_depth == 0 && read_locked) {
        read_locked = false;
        table_lock.unlock_shared();
    }
}

// ---------------------------------------------------------------------------------------------
// Sizes and small helpers

uint64_t memory_direct_size_from(const char* value) {
    constexpr uint64_t fallback = kDirectMemoryDefaultMb << 20;
    if (!value || !*value) return fallback;
    uint64_t mb = 0;
    for (const char* p = value; *p; ++p) {
        if (*p < '0' || *p > '9') return fallback;
        mb = mb * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after each digit, so a long string of digits is rejected before the
        // multiplication can overflow.
        if (mb > kDirectMemoryMaxMb) return fallback;
    }
    if (mb < kDirectMemoryDefaultMb) return fallback;
    return mb << 20;
}

uint64_t memory_direct_size() {
    // Read once and then fixed for the process. The flexible part of the section starts at this
    // offset, so a later change would shift every flexible page index.
    static const uint64_t size = memory_direct_size_from(std::getenv("VARDENNE_DMEM_MB"));
    return size;
}

// CPU and GPU rights are merged into one host mask. Write and execute each bring read with them:
// write alone gives 3, execute alone 5, both together 7.
unsigned memory_host_mask(uint32_t prot) {
    unsigned mask = 0;
    if (prot & kProtCpuExec) mask |= 5;
    if (prot & (kProtCpuRead | kProtGpuRead)) mask |= 1;
    if (prot & (kProtCpuWrite | kProtGpuWrite)) mask |= 3;
    return mask;
}

// The first mapping ending above address is the only one that can hold it; if it starts later,
// address lies in a gap and the result is -1.
long memory_find_vma(uint64_t address) {
    size_t k = memory_first_vma_ending_above(address);
    if (k < memory_state.vmas.count && memory_state.vmas.data[k].start <= address) return static_cast<long>(k);
    return -1;
}

size_t memory_first_vma_ending_above(uint64_t address) {
    return first_ending_above(memory_state.vmas.data, memory_state.vmas.count, address);
}

// Pages are numbered from the start of the flexible part, 64 to a word: page 70 is bit 6 of word
// 1. The range is not checked against the size of the bitmap.
void memory_flex_mark(uint64_t first, uint64_t count, bool used) {
    for (uint64_t p = first; p < first + count; ++p) {
        uint64_t bit = 1ull << (p % 64);
        if (used)
            memory_state.flex_bitmap[p / 64] |= bit;
        else
            memory_state.flex_bitmap[p / 64] &= ~bit;
    }
}

// First-fit search for count free pages in a row. Returns the first page of the run, or -1. If
// pages 3, 4 and 5 are free and count is 3, the run completes at p = 5 and the result is 5 + 1 - 3
// = 3.
long memory_flex_find(uint64_t count) {
    uint64_t run = 0;
    for (uint64_t p = 0; p < kFlexiblePages; ++p) {
        // A full word is skipped in one step: p moves on by 63 and the loop adds the last one.
        // This is tried only at a word boundary, where p is bit 0.
        if (memory_state.flex_bitmap[p / 64] == ~0ull && p % 64 == 0) {
            run = 0;
            p += 63;
            continue;
        }
        if (memory_state.flex_bitmap[p / 64] & (1ull << (p % 64))) {
            run = 0;
            continue;
        }
        if (++run == count) return static_cast<long>(p + 1 - count);
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Reservation, section and low host range

void runtime_memory_reserve() {
    ExclusiveTableLock lock;
    // Later calls return here: once the range is reserved, the region table always has at least
    // one record.
    if (memory_state.regions.count != 0) return;
    unsigned long error = 0;
    if (!host_vm_reserve(kGuestRangeStart, kGuestRangeEnd - kGuestRangeStart, &error))
        invariant_stop("reserving the PS4 address range (link with --disable-high-entropy-va)", kGuestRangeStart,
                       kGuestRangeEnd - kGuestRangeStart, error);
    regions_reserve(1);
    // The whole reservation begins as one unmapped region. Carving only splits and joins from here
    // on, so each address in the range keeps having a region.
    memory_state.regions.data[0] = {kGuestRangeStart, kGuestRangeEnd, 0, false};
    memory_state.regions.count = 1;
}

bool memory_section_setup() {
    if (memory_state.backing_base) return true;
    runtime_memory_reserve();
    // Direct memory comes first and flexible memory follows it in the same section, so one backing
    // view reaches both.
    uint64_t size = memory_direct_size() + kFlexibleSectionSize;
    unsigned long error = 0;
    HostSection section;
    void* backing = nullptr;
    if (host_vm_section_create(size, &section, &error)) {
        backing = host_vm_map_backing(section, &error);
        // The section can be closed here because the failed call left no view of it. The state is
        // written only after both steps succeed, so a failed setup can be tried again.
        if (!backing) host_vm_section_close(&section);
    }
    if (!backing) {
        std::fprintf(stderr, "Runtime: cannot create %llu MiB of guest memory (error %lu); is the page file large enough?\n",
                     static_cast<unsigned long long>(size >> 20), error);
        return false;
    }
    memory_state.section = section;
    memory_state.backing_base = static_cast<char*>(backing);
    return true;
}

void* runtime_low_map(uint64_t size, uint32_t prot) {
    ExclusiveTableLock lock;
    size = page_up(size);
    // Rounding a huge size up wraps to 0, which this check refuses along with a real 0.
    if (size == 0 || size > kLowRangeEnd - kLowRangeStart) return nullptr;
    unsigned mask;
    bool exec = prot & kProtCpuExec;
    bool write = prot & (kProtCpuWrite | kProtGpuWrite);
    bool read = prot & (kProtCpuRead | kProtGpuRead);
    if (exec)
        mask = write ? 7 : read ? 5 : 4;
    else
        mask = write ? 3 : read ? 1 : 0;
    // The cursor can step past the end of the range because of the gap added below, so it is
    // compared first; the unsigned subtraction would wrap otherwise.
    while (memory_state.low_cursor <= kLowRangeEnd && kLowRangeEnd - memory_state.low_cursor >= size) {
        uint64_t at = memory_state.low_cursor;
        // The cursor advances whether or not the host grants the address, so each address is tried
        // once and a taken spot is passed over. The extra 0x10000 keeps a gap between neighbouring
        // blocks.
        memory_state.low_cursor += size + 0x10000;
        unsigned long error = 0;
        if (host_vm_alloc_at(at, size, mask, &error)) return reinterpret_cast<void*>(at);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Placement, unmapping, protection

int32_t memory_place(uint64_t* address, uint64_t size, uint32_t prot, uint32_t flags, uint64_t alignment, int kind,
                     int type, uint64_t phys) {
    if (alignment < kGuestPage) alignment = kGuestPage;
    if (size == 0 || size > kGuestRangeEnd - kGuestRangeStart) return kErrInvalid;
    uint64_t start;
    if (flags & kMapFixed) {
        start = *address;
        if (start == 0 || !page_aligned(start)) return kErrInvalid;
        // A fixed range must lie inside the guest range: outside it there is nothing to map into.
        if (start < kGuestRangeStart || start > kGuestRangeEnd || kGuestRangeEnd - start < size) return kErrInvalid;
        // Reserved mappings do not count as occupied here, so a fixed request may be placed inside
        // a range that was reserved earlier.
        if (flags & kMapNoOverwrite) {
            size_t k = memory_first_vma_ending_above(start);
            for (; k < memory_state.vmas.count && memory_state.vmas.data[k].start < start + size; ++k)
                if (memory_state.vmas.data[k].kind != kVmaReserved) return kErrNoMemory;
        }
    } else {
        // First fit from the caller's hint, or from the start of the range if the hint is lower.
        // Unlike the fixed case, reserved mappings block a candidate too.
        uint64_t candidate = *address > kGuestRangeStart ? *address : kGuestRangeStart;
        if (candidate >= kGuestRangeEnd) return kErrNoMemory;
        candidate = align_up(candidate, alignment);
        size_t k = memory_first_vma_ending_above(candidate);
        for (;;) {
            // A candidate of 0 means that aligning wrapped past the top. The end is tested before
            // the subtraction, so the remaining space cannot underflow.
            if (candidate == 0 || candidate >= kGuestRangeEnd || kGuestRangeEnd - candidate < size) return kErrNoMemory;
            while (k < memory_state.vmas.count && memory_state.vmas.data[k].end <= candidate) ++k;
            if (k == memory_state.vmas.count || memory_state.vmas.data[k].start >= candidate + size) break;
            // Moves to the first aligned address behind the mapping in the way. If [0x8000,
            // 0xC000) blocks a candidate with alignment 0x10000, the next one tried is 0x10000.
            // Candidates only grow, so k never has to go back.
            candidate = align_up(memory_state.vmas.data[k].end, alignment);
        }
        start = candidate;
    }
    uint64_t end = start + size;
    // Two records: one for a mapping split in the middle and one for the new mapping. This is the
    // last step that returns an error; after it the host is changed, and a refusal there stops the
    // program.
    if (!table_reserve(memory_state.vmas, 2)) return kErrNoMemory;

    // Unmap callbacks run before the carve, while the old views are still in place.
    retire(start, end);
    carve(start, end);
    if (kind != kVmaReserved) {
        unsigned long error = 0;
        if (!host_vm_map_view(memory_state.section, start, size, phys, memory_host_mask(prot), &error))
            invariant_stop("MapViewOfFile3", start, size, error);
        mark_region_mapped(start, phys);
    }
    drop_range(start, end);
    Vma v{start, end, kind, prot, kind == kVmaDirect ? type : 0, kind == kVmaReserved ? 0 : phys};
    // The index is looked up afresh because dropping the old mappings has moved the records. The
    // range is empty by now, so inserting there keeps the table sorted.
    table_splice(memory_state.vmas, memory_first_vma_ending_above(start), 0, &v, 1);
    if (kind != kVmaReserved) queue_hook(0, start, size);
    if (kind == kVmaFlexible) memory_state.counters.flexible_in_use += size;
    *address = start;
    return kOk;
}

// Holes are allowed: only the parts that are mapped get carved, and a range without mappings
// succeeds with no change. The start must be page-aligned, while the size is rounded up to whole
// pages.
int32_t memory_unmap_locked(uint64_t address, uint64_t size) {
    if (!page_aligned(address) || size == 0) return kErrInvalid;
    uint64_t length = page_up(size);
    // The first test catches a size that wrapped while being rounded up, the second a range that
    // runs past the top of the address space.
    if (length < size || address + length < address) return kErrInvalid;
    uint64_t end = address + length;
    if (!table_reserve(memory_state.vmas, 1)) return kErrNoMemory;
    retire(address, end);
    size_t k = memory_first_vma_ending_above(address);
    for (; k < memory_state.vmas.count && memory_state.vmas.data[k].start < end; ++k) {
        const Vma& v = memory_state.vmas.data[k];
        carve(std::max(v.start, address), std::min(v.end, end));
    }
    drop_range(address, end);
    return kOk;
}

int32_t memory_protect_locked(uint64_t address, uint64_t size, uint32_t prot, int type) {
    if (prot & ~kProtValidMask) return kErrInvalid;
    uint64_t start = address & ~(kGuestPage - 1);
    // The second test keeps the rounding of the end below from wrapping to 0.
    if (address + size < address || address + size > ~(kGuestPage - 1)) return kErrInvalid;
    uint64_t end = page_up(address + size);
    if (start == end) return kOk;
    // The range must be covered by direct or flexible mappings without gaps.
    uint64_t covered = start;
    size_t first = memory_first_vma_ending_above(start);
    for (size_t k = first; k < memory_state.vmas.count && covered < end; ++k) {
        const Vma& v = memory_state.vmas.data[k];
        // Only the first mapping may begin before the range; each later one must start exactly
        // where the one before it ended, or there is a gap.
        if (v.start != covered && !(k == first && v.start <= covered)) return kErrInvalid;
        if (v.kind == kVmaReserved) return kErrInvalid;
        covered = v.end;
    }
    if (covered < end) return kErrInvalid;
    // Splitting at both edges can add two records. Room is made before the host call, so the table
    // update after it cannot fail.
    if (!table_reserve(memory_state.vmas, 2)) return kErrNoMemory;

    unsigned long error = 0;
    if (!host_vm_protect(start, end - start, memory_host_mask(prot), &error)) {
        report_protect_failure(start, end - start, error);
        // Put back what the mappings say, so the host protection matches the table again.
        for (size_t k = first; k < memory_state.vmas.count && memory_state.vmas.data[k].start < end; ++k) {
            const Vma& v = memory_state.vmas.data[k];
            uint64_t a = std::max(v.start, start), b = std::min(v.end, end);
            unsigned long ignored = 0;
            host_vm_protect(a, b - a, memory_host_mask(v.prot), &ignored);
        }
        return kErrInvalid;
    }
    // Splitting waits until the host has accepted the change, so a refused request leaves the
    // mapping table as it was.
    split_at(start);
    split_at(end);
    for (size_t k = memory_first_vma_ending_above(start); k < memory_state.vmas.count && memory_state.vmas.data[k].start < end;
         ++k) {
        memory_state.vmas.data[k].prot = prot;
        // A negative type means that only the protection changes and the types stay.
        if (type >= 0) memory_state.vmas.data[k].type = type;
    }
    queue_hook(2, start, end - start);
    ++memory_state.counters.protects;
    return kOk;
}

void memory_deliver_pending() {
    for (;;) {
        memory_lock_exclusive();
        if (memory_state.pending_count == 0) {
            memory_unlock_exclusive();
            return;
        }
        PendingHook h = memory_state.pending[memory_state.pending_head];
        // The entry leaves the queue before its callback runs, so a nested delivery does not
        // repeat it. The queue is looked at again on each turn, and entries added meanwhile go out
        // as well.
        memory_state.pending_head = (memory_state.pending_head + 1) % memory_state.pending_capacity;
        --memory_state.pending_count;
        GpuRange hook = h.kind == 0 ? memory_state.hook_map : h.kind == 1 ? memory_state.hook_unmap : memory_state.hook_invalidate;
        if (hook) with_table_lock_released([&] { hook(h.address, h.size); });
        memory_unlock_exclusive();
    }
}

// ---------------------------------------------------------------------------------------------
// GPU half services

void runtime_memory_set_gpu_hooks(GpuRange map, GpuRange unmap, GpuRange invalidate) {
    std::lock_guard<std::mutex> guard(mapping_lock);
    {
        ExclusiveTableLock lock;
        memory_state.hook_map = map;
        memory_state.hook_unmap = unmap;
        memory_state.hook_invalidate = invalidate;
        // Mappings made before the callbacks were installed are announced as if new, so the GPU
        // side learns of the whole current layout.
        for (size_t k = 0; k < memory_state.vmas.count; ++k) {
            const Vma& v = memory_state.vmas.data[k];
            if (v.kind != kVmaReserved) queue_hook(0, v.start, v.end - v.start);
        }
    }
    // Runs after the table lock's scope has ended but with the mapping lock still held, so these
    // callbacks must not take that lock themselves.
    memory_deliver_pending();
    // The GPU half is up: the disabled-optimisation mask can now be switched from its file.
    runtime_toggle_start_watcher();
}

void runtime_memory_read_backing(uint64_t address, void* buffer, uint64_t size) {
    if (size == 0) return;
    auto* out = static_cast<char*>(buffer);
    // Zeroing first means that gaps and reserved parts read as 0. Copying goes through the backing
    // view, so a guest or watch protection on the pages does not matter.
    std::memset(out, 0, size);
    if (address + size < address) return;  // wraps past the top: all zeros
    uint64_t end = address + size;
    SharedTableLock lock;
    for (size_t k = memory_first_vma_ending_above(address); k < memory_state.vmas.count && memory_state.vmas.data[k].start < end;
         ++k) {
        const Vma& v = memory_state.vmas.data[k];
        if (v.kind == kVmaReserved) continue;
        uint64_t a = std::max(v.start, address), b = std::min(v.end, end);
        std::memcpy(out + (a - address), memory_state.backing_base + v.phys + (a - v.start), b - a);
    }
}

// Writes through the backing view, mapping by mapping, whatever protection the pages have. Returns
// 0 at the first gap or reserved part; bytes before that point have been written already.
int runtime_memory_write_backing(uint64_t address, const void* data, uint64_t size) {
    auto* in = static_cast<const char*>(data);
    SharedTableLock lock;
    uint64_t done = 0;
    while (done < size) {
        uint64_t at = address + done;
        if (at < address) return 0;  // ran past the top of the address space
        long k = memory_find_vma(at);
        if (k < 0) return 0;
        const Vma& v = memory_state.vmas.data[k];
        if (v.kind == kVmaReserved) return 0;
        uint64_t n = std::min(v.end - at, size - done);
        std::memcpy(memory_state.backing_base + v.phys + (at - v.start), in + done, n);
        done += n;
    }
    return 1;
}

// Returns how many bytes from address on are mapped without a gap, at most size. With [0x10000,
// 0x14000) and [0x14000, 0x18000) mapped, address 0x13000 and size 0x6000 give 0x1000 + 0x4000 =
// 0x5000.
uint64_t runtime_memory_clamp(uint64_t address, uint64_t size) {
    bool caches = !Ps4Toggle::Disabled(Ps4Toggle::RegionCache);
    if (caches) {
        uint64_t generation = table_generation.load(std::memory_order_acquire);
        if ((generation & 1) == 0) {
            if (size == 1) {
                const CachedPoint& p = point_cache[point_slot(address)];
                if (p.result != 0 && p.generation == generation && p.address == address) return p.result - 1;
            }
            for (const CachedRegion& r : region_cache) {
                // A cached mapping answers only when it holds the whole request. If it ends
                // sooner, the mapping after it may carry on, and only the table can tell.
                if (r.generation == generation && r.kind != 0 && r.kind != kVmaReserved && r.start <= address &&
                    address < r.end && r.end - address >= size)
                    return size;
            }
        }
    }
    SharedTableLock lock;
    uint64_t generation = table_generation.load(std::memory_order_acquire);
    // With the shared lock held, the generation is odd only if this thread has the table
    // exclusively. An answer from the middle of a change is used but not cached.
    bool cacheable = caches && (generation & 1) == 0;
    long k = memory_find_vma(address);
    uint64_t length = 0;
    if (k >= 0) {
        const Vma& v = memory_state.vmas.data[k];
        if (cacheable) {
            region_cache[region_cache_next] = {generation, v.start, v.end, v.kind};
            region_cache_next = (region_cache_next + 1) % 8;
        }
        if (v.kind != kVmaReserved) {
            length = v.end - address;
            for (size_t n = static_cast<size_t>(k) + 1; length < size && n < memory_state.vmas.count; ++n) {
                const Vma& next = memory_state.vmas.data[n];
                if (next.start != memory_state.vmas.data[n - 1].end || next.kind == kVmaReserved) break;
                length += next.end - next.start;
            }
        }
    }
    uint64_t result = std::min(length, size);
    if (cacheable && size == 1) point_cache[point_slot(address)] = {generation, address, result + 1};
    return result;
}

// Narrows or restores host access in 4 KiB steps without touching the recorded protection. A
// mapping with host mask 3 under a read-only watch of 5 gets 3 & 5 = 1, so writes fault; allowing
// writes again gives 3 & 7 = 3.
bool runtime_memory_gpu_protect(uint64_t address, uint64_t size, bool read, bool write) {
    if (size == 0 || address + size < address) return true;
    uint64_t start = address & ~0xFFFull;
    uint64_t end = (address + size + 0xFFF) & ~0xFFFull;
    if (end == 0) end = ~0xFFFull;
    unsigned watch = write ? 7 : read ? 5 : 4;
    bool ok = true;
    SharedTableLock lock;
    for (size_t k = memory_first_vma_ending_above(start); k < memory_state.vmas.count && memory_state.vmas.data[k].start < end;
         ++k) {
        const Vma& v = memory_state.vmas.data[k];
        if (v.kind == kVmaReserved) continue;
        uint64_t a = std::max(v.start, start), b = std::min(v.end, end);
        unsigned mask = memory_host_mask(v.prot) & watch;
        if (mask == 4) mask = 0;  // execute implies read on this host: an execute-only watch is no access
        unsigned long error = 0;
        if (!host_vm_protect(a, b - a, mask, &error)) {
            report_protect_failure(a, b - a, error);
            // A refused part does not stop the loop; the remaining mappings are still set, and the
            // result tells that some part failed.
            ok = false;
        }
    }
    return ok;
}

void runtime_memory_report() {
    SharedTableLock lock;
    const MemoryCounters& c = memory_state.counters;
    // The count printed as regions is that of guest mappings, not of host regions.
    size_t regions = memory_state.vmas.count;
    std::printf("Runtime: direct memory allocations=%zu, maps=%zu, live=%llu, budget=%llu\n", c.allocations, c.maps,
                static_cast<unsigned long long>(c.live_direct), static_cast<unsigned long long>(memory_direct_size()));
    std::printf("Runtime: flexible maps=%zu, in use=%llu, protects=%zu, queries=%zu, regions=%zu\n", c.flexible_maps,
                static_cast<unsigned long long>(c.flexible_in_use), c.protects, c.queries.load(), regions);
}

// ---------------------------------------------------------------------------------------------

void memory_reset_for_tests() {
    std::lock_guard<std::mutex> guard(mapping_lock);
    ExclusiveTableLock lock;
    // With the callbacks cleared first, the teardown below notifies nobody.
    memory_state.hook_map = memory_state.hook_unmap = memory_state.hook_invalidate = nullptr;
    memory_state.pending_count = 0;
    memory_state.pending_head = 0;
    for (size_t k = 0; k < memory_state.vmas.count; ++k) {
        const Vma& v = memory_state.vmas.data[k];
        // Carving alters only host regions, so walking the mapping table at the same time is
        // sound. The reservation, section and table storage stay for the next test.
        if (v.kind != kVmaReserved) carve(v.start, v.end);
    }
    memory_state.vmas.count = 0;
    for (Block& b : memory_state.blocks) b = {};
    std::memset(memory_state.flex_bitmap, 0, sizeof(memory_state.flex_bitmap));
    if (memory_state.backing_base) host_vm_zero(memory_state.section, memory_state.backing_base, 0, memory_state.section.size);
    memory_state.counters.allocations = memory_state.counters.maps = memory_state.counters.flexible_maps = memory_state.counters.protects = 0;
    memory_state.counters.live_direct = memory_state.counters.flexible_in_use = 0;
    memory_state.counters.queries = 0;
}
