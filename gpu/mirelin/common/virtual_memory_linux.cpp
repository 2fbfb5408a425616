/*
 * Serves large tables from private anonymous mappings, which read as zero and take up memory page
 * by page.
 */
#include "common/virtual_memory.h"

#include <sys/mman.h>

namespace Common {

void* ReserveZeroedMemory(u64 size) {
    void* pointer = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return pointer == MAP_FAILED ? nullptr : pointer;
}

void ReleaseZeroedMemory(void* pointer, u64 size) {
    if (pointer != nullptr) {
        // Pass the size that was reserved; a smaller one leaves the tail mapped.
        munmap(pointer, size);
    }
}

} // namespace Common
