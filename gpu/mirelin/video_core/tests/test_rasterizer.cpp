/*
 * Feeds guest memory faults into a recording rasterizer and lets tests choose the response. The
 * fixture resets the memory model around each test; a fault then reaches OnWriteFault or
 * ReadMemory, which logs the access, hands the decision to a replacement handler if one is set,
 * and otherwise acts by mode. In Unwatch mode a page manager must be attached before the first
 * fault, since its pointer is used unchecked.
 */
#include "test_rasterizer.h"

#include <sched.h>

#include "fault/fault.h"
#include "memory/handlers.h"
#include "memory/memory.h"
#include "memory/memory_internal.h"
#include "memory/tests/test_util.h"
#include "shim/signal_dispatch.h"

namespace VideoCore::Test {

// Per thread, so a test can mark one thread as GPU side while the others keep false.
thread_local bool TestRasterizer::gpu_side_thread = false;

std::string HostProtection(u64 address) {
    return host_protection(address);
}

void MapGuest(u64 address, u64 size) {
    map_direct_at(address, size, kProtCpuRead | kProtCpuWrite);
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
    // The atomic counter gives concurrent faults different indices; the log is a ring of 64, so
    // access 70 overwrites slot 6.
    write_log[n % kRecorded] = {address, 0, assume_locks};
    if (write_handler != nullptr) {
        return write_handler(write_context, address);
    }
    switch (mode) {
    case OnFault::Unwatch:
        // The mask rounds down to the page start: 0x2000001234 becomes 0x2000001000.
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
