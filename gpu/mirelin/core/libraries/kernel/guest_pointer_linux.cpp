#include "core/libraries/kernel/guest_pointer.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <limits>

#include "shim/memory_manager.h"

namespace Libraries::Kernel {

namespace {

constexpr u64 PageSize = 4096;

// Asks the kernel to copy one byte of every page of the range: it answers for the pages'
// mappings and protections without touching them from this thread.
bool HostPagesReadable(u64 address, u64 size) {
    constexpr std::size_t Batch = 256;
    std::array<char, Batch> sink{};
    std::array<iovec, Batch> remote{};
    const u64 last = address + size - 1;
    u64 page = address;
    while (true) {
        std::size_t count = 0;
        for (; count < Batch; ++count) {
            remote[count] = {reinterpret_cast<void*>(page), 1};
            if (last - page < PageSize - page % PageSize) {
                page = last + 1; // this page holds the end of the range
                ++count;
                break;
            }
            page = page - page % PageSize + PageSize;
        }
        iovec local{sink.data(), count};
        if (process_vm_readv(getpid(), &local, 1, remote.data(), count, 0) !=
            static_cast<ssize_t>(count)) {
            return false;
        }
        if (page == last + 1) {
            return true;
        }
    }
}

} // namespace

bool GuestRangeReadable(const void* pointer, u64 size) {
    if (pointer == nullptr) {
        return false;
    }
    const auto address = reinterpret_cast<u64>(pointer);
    if (size == 0) {
        return true;
    }
    if (size - 1 > std::numeric_limits<u64>::max() - address) {
        return false; // wraps around the address space
    }
    if (Core::MemoryManager::Instance()->ClampRangeSize(address, size) == size) {
        return true;
    }
    return HostPagesReadable(address, size);
}

} // namespace Libraries::Kernel
