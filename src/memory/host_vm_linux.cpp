// Linux implementation of the host virtual memory services: the section is a memfd, a view is
// a shared fixed mapping of it, and a placeholder is an inaccessible anonymous mapping. Nothing
// inside the reservation is ever unmapped: mapping a placeholder over a view replaces it
// atomically, so the range can never be taken by another allocation.

#include "memory/host_vm.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace {

int prot_from_mask(unsigned mask) {
    int prot = PROT_NONE;
    if (mask & 1) prot |= PROT_READ;
    if (mask & 2) prot |= PROT_READ | PROT_WRITE;
    if (mask & 4) prot |= PROT_EXEC;
    return prot;
}

// mmap at a fixed address without replacing anything. Kernels before 4.17 ignore
// MAP_FIXED_NOREPLACE and treat the address as a hint, so the result is checked.
bool map_noreplace(uint64_t address, uint64_t size, int prot, int flags, unsigned long* error) {
    void* want = reinterpret_cast<void*>(address);
    void* got = mmap(want, size, prot, flags | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) {
        *error = static_cast<unsigned long>(errno);
        return false;
    }
    if (got != want) {
        munmap(got, size);  // a hint placement elsewhere: not ours to keep
        *error = EEXIST;
        return false;
    }
    return true;
}

}  // namespace

bool host_vm_reserve(uint64_t address, uint64_t size, unsigned long* error) {
    return map_noreplace(address, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, error);
}

bool host_vm_placeholder(uint64_t address, uint64_t size, unsigned long* error) {
    void* want = reinterpret_cast<void*>(address);
    void* got = mmap(want, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (got != want) {
        *error = static_cast<unsigned long>(errno);
        return false;
    }
    return true;
}

bool host_vm_section_create(uint64_t size, HostSection* section, unsigned long* error) {
    int fd = memfd_create("vardenne-guest-memory", MFD_CLOEXEC);
    if (fd < 0) {
        *error = static_cast<unsigned long>(errno);
        return false;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        *error = static_cast<unsigned long>(errno);
        close(fd);
        return false;
    }
    section->handle = fd;
    section->size = size;
    return true;
}

void host_vm_section_close(HostSection* section) {
    if (section->handle >= 0) close(section->handle);
    section->handle = -1;
    section->size = 0;
}

void* host_vm_map_backing(const HostSection& section, unsigned long* error) {
    void* p = mmap(nullptr, section.size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, section.handle, 0);
    if (p == MAP_FAILED) {
        *error = static_cast<unsigned long>(errno);
        return nullptr;
    }
    return p;
}

bool host_vm_map_view(const HostSection& section, uint64_t address, uint64_t size, uint64_t phys,
                      unsigned mask, unsigned long* error) {
    void* want = reinterpret_cast<void*>(address);
    void* got = mmap(want, size, prot_from_mask(mask), MAP_SHARED | MAP_FIXED | MAP_NORESERVE, section.handle,
                     static_cast<off_t>(phys));
    if (got != want) {
        *error = static_cast<unsigned long>(errno);
        return false;
    }
    return true;
}

bool host_vm_protect(uint64_t address, uint64_t size, unsigned mask, unsigned long* error) {
    if (mprotect(reinterpret_cast<void*>(address), size, prot_from_mask(mask)) != 0) {
        *error = static_cast<unsigned long>(errno);
        return false;
    }
    return true;
}

void host_vm_zero(const HostSection& section, void* backing, uint64_t phys, uint64_t size) {
    if (size == 0) return;
    if (fallocate(section.handle, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(phys),
                  static_cast<off_t>(size)) == 0)
        return;
    std::memset(static_cast<char*>(backing) + phys, 0, size);
}

bool host_vm_alloc_at(uint64_t address, uint64_t size, unsigned mask, unsigned long* error) {
    return map_noreplace(address, size, prot_from_mask(mask), MAP_PRIVATE | MAP_ANONYMOUS, error);
}

bool host_vm_error_is_out_of_memory(unsigned long error) { return error == ENOMEM; }

namespace {

// The kernel copies between two address spaces with the protections of the pages in force;
// both spaces are this process. It may stop short at a page boundary: go on from there.
template <bool kWrite>
bool copy_own(uint64_t address, void* local, uint64_t size) {
    const pid_t self = getpid();
    auto* bytes = static_cast<uint8_t*>(local);
    while (size != 0) {
        struct iovec here{bytes, size};
        struct iovec there{reinterpret_cast<void*>(address), size};
        const ssize_t done = kWrite ? process_vm_writev(self, &here, 1, &there, 1, 0)
                                    : process_vm_readv(self, &here, 1, &there, 1, 0);
        if (done <= 0) return false;
        bytes += done, address += static_cast<uint64_t>(done), size -= static_cast<uint64_t>(done);
    }
    return true;
}

}  // namespace

bool host_vm_read(uint64_t address, void* out, uint64_t size) { return copy_own<false>(address, out, size); }

bool host_vm_write(uint64_t address, const void* data, uint64_t size) {
    return copy_own<true>(address, const_cast<void*>(data), size);
}
