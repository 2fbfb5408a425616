#pragma once

// Guest memory: the console's virtual address range on the host, its physical memory
// (direct and flexible) as one shared section, the guest mapping table, the GPU half's
// unprotected view (the backing), range queries, the GPU access watch and the map, unmap
// and invalidate notifications.

#include <cstddef>
#include <cstdint>

#include "common/abi.h"

// Guest address range [start, end) reserved at start-up. A ThreadSanitizer build (a test tree
// of its own) keeps to the part below 512 GiB, where the race detector lets programs map memory.
inline constexpr uint64_t kGuestRangeStart = 0x1000000000ull;
#if defined(__SANITIZE_THREAD__)
inline constexpr uint64_t kGuestRangeEnd = 0x8000000000ull;
#else
inline constexpr uint64_t kGuestRangeEnd = 0xFC00000000ull;
#endif
// Guest page: alignment and size granule of every mapping.
inline constexpr uint64_t kGuestPage = 0x4000ull;
// Default direct memory size (5056 MiB) and the bounds accepted from VARDENNE_DMEM_MB.
inline constexpr uint64_t kDirectMemoryDefaultMb = 5056;
inline constexpr uint64_t kDirectMemoryMaxMb = 16384;
// Flexible memory: 1 GiB of section behind direct memory; at most this much in use at once.
inline constexpr uint64_t kFlexibleSectionSize = 1ull << 30;
inline constexpr uint64_t kFlexiblePages = kFlexibleSectionSize / kGuestPage;
inline constexpr uint64_t kFlexibleBudget = 0x1C000000ull;
// Host allocations of runtime_low_map lie in [start, end).
inline constexpr uint64_t kLowRangeStart = 0x800000000ull;
inline constexpr uint64_t kLowRangeEnd = 0x1000000000ull;

// Guest protection bits.
inline constexpr uint32_t kProtCpuRead = 0x01;
inline constexpr uint32_t kProtCpuWrite = 0x02;
inline constexpr uint32_t kProtCpuExec = 0x04;
inline constexpr uint32_t kProtGpuRead = 0x10;
inline constexpr uint32_t kProtGpuWrite = 0x20;
inline constexpr uint32_t kProtValidMask = 0x37;

// GPU half callback: a guest address and a size in bytes.
using GpuRange = void (*)(uint64_t address, uint64_t size);

extern "C" {

// Reserves the guest range once as one inaccessible placeholder. Called first by main.
void runtime_memory_reserve();

// Committed host memory in the low host range, size rounded up to 16 KiB, host protection
// from the guest bits. nullptr when the range is exhausted.
void* runtime_low_map(uint64_t size, uint32_t prot);

// Installs the GPU half's callbacks and notifies a map for every existing direct or flexible
// mapping, in address sequence.
void runtime_memory_set_gpu_hooks(GpuRange map, GpuRange unmap, GpuRange invalidate);

// Copies guest memory through the backing view; gaps and reserved ranges read as zeros.
void runtime_memory_read_backing(uint64_t address, void* buffer, uint64_t size);

// Copies into guest memory through the backing view, stopping at the first gap or reserved
// range. 1 when every byte was written (also for size 0), else 0.
int runtime_memory_write_backing(uint64_t address, const void* data, uint64_t size);

// Bytes of [address, address + size) that lie in consecutive direct or flexible mappings.
uint64_t runtime_memory_clamp(uint64_t address, uint64_t size);

// The GPU half's access watch on top of the guest protection of every mapping in the range.
// false when the host refused a change (each refusal is reported on standard error).
bool runtime_memory_gpu_protect(uint64_t address, uint64_t size, bool read, bool write);

// The guest memory handler bound to an import name ("NID#library"), or nullptr.
void* runtime_memory_resolve(const char* import_name);

// Prints the counters of the guest memory model.
void runtime_memory_report();

}  // extern "C"
