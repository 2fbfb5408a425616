// The few operating-system services the loader and binding need, kept in one place so that
// another host can supply them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace runtime::host {

uint64_t page_size();
// Committed read-write memory anywhere, zero-filled; nullptr on failure.
void* map_anywhere(uint64_t size);
// Sets the protection of [address, address + size) from segment flags (bit 0 execute, bit 1
// write, bit 2 read) and flushes the instruction cache over the range; false on failure.
bool protect(void* address, uint64_t size, uint64_t segment_flags);

}  // namespace runtime::host
