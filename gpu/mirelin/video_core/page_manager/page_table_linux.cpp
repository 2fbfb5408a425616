// The page table's memory on this host: an anonymous mapping, zero until written, with no swap
// reserved for the pages never touched.
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "common/assert.h"
#include "video_core/page_manager/page_manager.h"

namespace VideoCore::Detail {

PageState* MapPageTable(u64 entries) {
    void* table = mmap(nullptr, entries * sizeof(PageState), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_MSG(table != MAP_FAILED, "Page table mapping failed: {}", std::strerror(errno));
    return static_cast<PageState*>(table);
}

void UnmapPageTable(PageState* table, u64 entries) {
    munmap(table, entries * sizeof(PageState));
}

} // namespace VideoCore::Detail
