// Walker code memory on Linux: one memfd mapped twice, so that no page is ever writable and
// executable at once.
#include <sys/mman.h>
#include <unistd.h>

#include "shader_recompiler/srt/walker_code.h"

namespace Shader::Detail {

bool MapWalkerMemory(std::size_t size, u8** writable, const u8** executable) {
    const int fd = memfd_create("srt-walkers", MFD_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    void* rw = MAP_FAILED;
    void* rx = MAP_FAILED;
    if (ok) {
        rw = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        rx = mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
        ok = rw != MAP_FAILED && rx != MAP_FAILED;
    }
    close(fd);
    if (!ok) {
        if (rw != MAP_FAILED) {
            munmap(rw, size);
        }
        if (rx != MAP_FAILED) {
            munmap(rx, size);
        }
        return false;
    }
    *writable = static_cast<u8*>(rw);
    *executable = static_cast<const u8*>(rx);
    return true;
}

} // namespace Shader::Detail
