#pragma once

// The guest memory model's tables, locks and locked operations, shared by the model, its guest
// handlers and their tests. Not for use outside the memory component.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "memory/host_vm.h"
#include "memory/memory.h"
#include "result/result.h"

// Kernel result codes to the guest.
inline constexpr int32_t kOk = ORBIS_OK;
inline constexpr int32_t kErrInvalid = ORBIS_KERNEL_ERROR_EINVAL;
inline constexpr int32_t kErrNoMemory = ORBIS_KERNEL_ERROR_ENOMEM;
inline constexpr int32_t kErrAgain = ORBIS_KERNEL_ERROR_EAGAIN;
inline constexpr int32_t kErrAccess = ORBIS_KERNEL_ERROR_EACCES;
inline constexpr int32_t kErrFault = ORBIS_KERNEL_ERROR_EFAULT;

// Map flags.
inline constexpr uint32_t kMapFixed = 0x10;
inline constexpr uint32_t kMapNoOverwrite = 0x80;
inline constexpr uint32_t kMapAnonymous = 0x1000;

enum VmaKind : int { kVmaReserved = 1, kVmaDirect = 2, kVmaFlexible = 3 };

inline constexpr int kBlockSlots = 4096;
inline constexpr int kMaxDirectType = 10;

struct Vma {
    uint64_t start;
    uint64_t end;
    int kind;
    uint32_t prot;
    int type;
    uint64_t phys;
};

struct Block {
    uint64_t start;
    uint64_t size;
    int type;
    int used;
};

struct HostRegion {
    uint64_t start;
    uint64_t end;
    uint64_t phys;
    bool mapped;
};

struct PendingHook {
    int kind;  // 0 map, 1 unmap, 2 invalidate
    uint64_t address;
    uint64_t size;
};

// A growable array of plain records: doubling from its first capacity.
template <typename T>
struct RecordTable {
    T* data = nullptr;
    size_t count = 0;
    size_t capacity = 0;
};

struct MemoryCounters {
    size_t allocations = 0;
    size_t maps = 0;
    uint64_t live_direct = 0;
    size_t flexible_maps = 0;
    uint64_t flexible_in_use = 0;
    size_t protects = 0;
    std::atomic<size_t> queries{0};
};

struct MemoryState {
    RecordTable<Vma> vmas;
    Block blocks[kBlockSlots];
    uint64_t flex_bitmap[kFlexiblePages / 64];
    RecordTable<HostRegion> regions;
    HostSection section;
    char* backing_base = nullptr;
    // Pending notifications: a ring, growing by doubling.
    PendingHook* pending = nullptr;
    size_t pending_head = 0;
    size_t pending_count = 0;
    size_t pending_capacity = 0;
    GpuRange hook_map = nullptr;
    GpuRange hook_unmap = nullptr;
    GpuRange hook_invalidate = nullptr;
    MemoryCounters counters;
    uint64_t low_cursor = kLowRangeStart;
};

extern MemoryState memory_state;
extern std::mutex mapping_lock;
extern std::atomic<uint64_t> table_generation;

// The direct memory size, read once from VARDENNE_DMEM_MB.
uint64_t memory_direct_size();
// The direct memory size that a VARDENNE_DMEM_MB value stands for (nullptr: unset).
uint64_t memory_direct_size_from(const char* value);

// The table lock. Nested takes by the same thread are counted; a thread holding it exclusively
// takes no shared lock on top. The generation rises on the first exclusive take and the last
// exclusive release.
void memory_lock_exclusive();
void memory_unlock_exclusive();
void memory_lock_shared();
void memory_unlock_shared();

struct ExclusiveTableLock {
    ExclusiveTableLock() { memory_lock_exclusive(); }
    ~ExclusiveTableLock() { memory_unlock_exclusive(); }
    ExclusiveTableLock(const ExclusiveTableLock&) = delete;
    ExclusiveTableLock& operator=(const ExclusiveTableLock&) = delete;
};

struct SharedTableLock {
    SharedTableLock() { memory_lock_shared(); }
    ~SharedTableLock() { memory_unlock_shared(); }
    SharedTableLock(const SharedTableLock&) = delete;
    SharedTableLock& operator=(const SharedTableLock&) = delete;
};

// Host protection mask (1 read, 2 write, 4 execute) of guest protection bits.
unsigned memory_host_mask(uint32_t prot);

// Creates the section and its backing view on first use. Exclusive lock held. False on failure
// (already reported).
bool memory_section_setup();

// Index of the mapping holding address, or -1.
long memory_find_vma(uint64_t address);
// Index of the first mapping that ends above address (== count when none).
size_t memory_first_vma_ending_above(uint64_t address);

// Placement of a new mapping. Mapping lock and exclusive table lock held.
int32_t memory_place(uint64_t* address, uint64_t size, uint32_t prot, uint32_t flags, uint64_t alignment,
                     int kind, int type, uint64_t phys);
// Unmaps [address, address + size rounded up to a page). Both locks held.
int32_t memory_unmap_locked(uint64_t address, uint64_t size);
// Changes the protection (and, when type >= 0, the type) of a range. Both locks held.
int32_t memory_protect_locked(uint64_t address, uint64_t size, uint32_t prot, int type);
// Delivers the pending notifications, oldest first. Mapping lock held, table lock not held
// exclusively by an outer caller that relies on the tables staying unchanged.
void memory_deliver_pending();

// Marks or frees flexible pages [first, first + count).
void memory_flex_mark(uint64_t first, uint64_t count, bool used);
// First run of count free flexible pages, or -1.
long memory_flex_find(uint64_t count);

// Returns the model to its state right after the reservation: all mappings, blocks and
// flexible pages gone, callbacks removed, counters cleared. For tests.
void memory_reset_for_tests();
