#include "test_rasterizer.h"

#include <sched.h>

#include <cinttypes>
#include <cstdio>

#include "fault/fault.h"
#include "memory/handlers.h"
#include "memory/memory.h"
#include "memory/memory_internal.h"
#include "shim/signal_dispatch.h"

namespace VideoCore::Test {

thread_local bool TestRasterizer::gpu_side_thread = false;

std::string HostProtection(u64 address) {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    std::string result;
    char line[512];
    while (maps != nullptr && std::fgets(line, sizeof(line), maps) != nullptr) {
        u64 low = 0;
        u64 high = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%" SCNx64 "-%" SCNx64 " %4s", &low, &high, perms) == 3 &&
            low <= address && address < high) {
            result.assign(perms, 3);
            break;
        }
    }
    if (maps != nullptr) {
        std::fclose(maps);
    }
    return result;
}

void MapGuest(u64 address, u64 size) {
    int64_t phys = -1;
    ASSERT_EQ(guest_memory::direct_allocate(0, static_cast<int64_t>(memory_direct_size()), size, 0, 0,
                                            &phys),
              kOk);
    void* at = reinterpret_cast<void*>(address);
    ASSERT_EQ(guest_memory::direct_map(&at, size, kProtCpuRead | kProtCpuWrite, kMapFixed, phys, 0),
              kOk);
    ASSERT_EQ(reinterpret_cast<u64>(at), address);
}

void PrepareFaultingThread() {
    runtime_fault_thread_init();
}

void GuestMemoryTest::SetUp() {
    static const bool installed = [] {
        runtime_memory_reserve();
        runtime_fault_install();
        runtime_fault_set_gpu(ps4gpu_handle_fault, nullptr);
        return true;
    }();
    (void)installed;
    memory_reset_for_tests();
}

void GuestMemoryTest::TearDown() {
    memory_reset_for_tests();
}

bool TestRasterizer::IsMapped(VAddr address, u64 size) {
    return runtime_memory_clamp(address, size) == size;
}

bool TestRasterizer::OnWriteFault(VAddr address, bool assume_locks) {
    const int n = writes.fetch_add(1);
    write_log[n % kRecorded] = {address, 0, assume_locks};
    if (write_handler != nullptr) {
        return write_handler(write_context, address);
    }
    switch (mode) {
    case OnFault::Unwatch:
        page_manager->UpdatePageWatchers<false, false>(address & ~(kPage - 1), kPage);
        return true;
    case OnFault::Retry:
        sched_yield();
        return true;
    case OnFault::Decline:
        return false;
    }
    return false;
}

bool TestRasterizer::ReadMemory(VAddr address, u64 size, bool assume_locks) {
    const int n = reads.fetch_add(1);
    read_log[n % kRecorded] = {address, size, assume_locks};
    if (read_handler != nullptr) {
        return read_handler(read_context, address, size);
    }
    switch (mode) {
    case OnFault::Unwatch:
        page_manager->UpdatePageWatchers<false, true>(address & ~(kPage - 1), kPage);
        return true;
    case OnFault::Retry:
        sched_yield();
        return true;
    case OnFault::Decline:
        return false;
    }
    return false;
}

} // namespace VideoCore::Test
