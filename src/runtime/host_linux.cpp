#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>

#include "runtime/host.h"

namespace runtime::host {

uint64_t page_size() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

void* map_anywhere(uint64_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool protect(void* address, uint64_t size, uint64_t flags) {
    // Execute with write: rwx; execute (with or without read): r-x; write: rw-; read: r--.
    int prot = PROT_NONE;
    if (flags & 1)
        prot = (flags & 2) ? PROT_READ | PROT_WRITE | PROT_EXEC : PROT_READ | PROT_EXEC;
    else if (flags & 2)
        prot = PROT_READ | PROT_WRITE;
    else if (flags & 4)
        prot = PROT_READ;
    if (size == 0) return true;
    if (mprotect(address, size, prot) != 0) return false;
    // x86-64 keeps instruction fetch coherent with stores; this orders them for the compiler.
    __builtin___clear_cache(static_cast<char*>(address), static_cast<char*>(address) + size);
    return true;
}

}  // namespace runtime::host
