/*
 * Declares the guest-callable memory functions and the two structures they share with guest code.
 * Direct memory takes two steps: direct_allocate yields a physical offset, which direct_map then
 * places at a virtual address. Flexible memory is mapped in one step. The functions use the
 * guest's calling convention and report errors through their result, so none may throw.
 */
#pragma once

// The kernel's memory functions as guest code calls them.

#include <cstdint>

#include "common/abi.h"

// Filled by virtual_query for a single mapping; end is one past the last byte.
struct VirtualQueryInfo {
    uint64_t start;
    uint64_t end;
    uint64_t offset;       // physical offset for direct mappings, else 0
    int32_t protection;
    int32_t memory_type;
    uint32_t flags;        // bit 0 flexible, bit 1 direct, bit 4 committed
    char name[32];
};
// The fields add up to 68 bytes, and the 8-byte alignment pads them to 72. The guest must pass
// exactly this size.
static_assert(sizeof(VirtualQueryInfo) == 72);

// One step of a batch. The guest owns the array; batch_map2 works on a copy and writes back only
// start.
struct BatchEntry {
    uint64_t start;        // written back for map operations
    uint64_t offset;
    uint64_t length;
    int8_t prot;
    int8_t type;
    int16_t reserved;
    int32_t operation;     // 0 map direct, 1 unmap, 2 protect, 3 map flexible, 4 protect with type
};
static_assert(sizeof(BatchEntry) == 32);

namespace guest_memory {

// Reports failure as an all-ones pointer plus errno, unlike the functions below that return a
// result code.
void* PS4_SYSV_ABI posix_mmap(void* address, uint64_t size, int32_t prot, int32_t flags, int32_t fd, int64_t offset) noexcept;
int32_t PS4_SYSV_ABI posix_msync(void* address, uint64_t size, int32_t flags) noexcept;
uint64_t PS4_SYSV_ABI direct_size() noexcept;
int32_t PS4_SYSV_ABI direct_allocate(int64_t search_start, int64_t search_end, uint64_t size, uint64_t alignment,
                                     int32_t type, int64_t* out_offset) noexcept;
// *address carries the requested address in and the placed one out, and is written only on
// success. The flexible and reserve calls work the same way.
int32_t PS4_SYSV_ABI direct_map(void** address, uint64_t size, int32_t prot, int32_t flags, int64_t phys,
                                uint64_t alignment) noexcept;
int32_t PS4_SYSV_ABI direct_map_named(void** address, uint64_t size, int32_t prot, int32_t flags, int64_t phys,
                                      uint64_t alignment, const char* name) noexcept;
int32_t PS4_SYSV_ABI direct_release(int64_t phys, uint64_t size) noexcept;
int32_t PS4_SYSV_ABI direct_unmap(void* address, uint64_t size) noexcept;
int32_t PS4_SYSV_ABI map_flexible(void** address, uint64_t size, int32_t prot, int32_t flags) noexcept;
int32_t PS4_SYSV_ABI map_flexible_named(void** address, uint64_t size, int32_t prot, int32_t flags,
                                        const char* name) noexcept;
int32_t PS4_SYSV_ABI release_flexible(void* address, uint64_t size) noexcept;
int32_t PS4_SYSV_ABI reserve_range(void** address, uint64_t size, int32_t flags, uint64_t alignment) noexcept;
int32_t PS4_SYSV_ABI kernel_mprotect(const void* address, uint64_t size, int32_t prot) noexcept;
int32_t PS4_SYSV_ABI query_protection(void* address, void** start, void** end, int32_t* prot) noexcept;
int32_t PS4_SYSV_ABI virtual_query(const void* address, int32_t flags, VirtualQueryInfo* info, uint64_t info_size) noexcept;
int32_t PS4_SYSV_ABI direct_memory_type(int64_t phys, int32_t* type, int64_t* start, int64_t* end) noexcept;
int32_t PS4_SYSV_ABI batch_map(BatchEntry* entries, int32_t count, int32_t* processed) noexcept;
int32_t PS4_SYSV_ABI batch_map2(BatchEntry* entries, int32_t count, int32_t* processed, int32_t flags) noexcept;

}  // namespace guest_memory
