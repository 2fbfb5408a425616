/*
 * Gives the memory tests a clean starting state, short ways to place memory at fixed addresses,
 * and views of the host protections and GPU notifications. The placing helpers check their results
 * with EXPECT, so a failure is recorded but the calling test goes on. Notifications go from the
 * installed hooks through record into one list behind a mutex, and take_hook_calls empties it.
 * Tests therefore install the hooks first, act, and then take the calls.
 */
#include "tests/test_util.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <ostream>

std::string host_protection(uint64_t address) {
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (!f) return {};
    char line[512];
    std::string result;
    while (std::fgets(line, sizeof line, f)) {
        uint64_t lo = 0, hi = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%" SCNx64 "-%" SCNx64 " %4s", &lo, &hi, perms) != 3) continue;
        if (lo <= address && address < hi) {
            // Keeps only the three rights and drops the fourth character, which tells private from
            // shared mappings.
            result.assign(perms, 3);
            break;
        }
    }
    std::fclose(f);
    return result;
}

void MemoryTest::SetUp() {
    runtime_memory_reserve();
    memory_reset_for_tests();
    runtime_disabled_optimizations.store(0);
    // Drained after the reset, so that calls recorded before the test body starts do not count as
    // its own.
    take_hook_calls();
}

void MemoryTest::TearDown() {
    memory_reset_for_tests();
    runtime_disabled_optimizations.store(0);
}

uint64_t alloc_direct(uint64_t size, int32_t type) {
    // Starts at -1, so a failed allocation that leaves it untouched does not pass for offset 0.
    int64_t phys = -1;
    EXPECT_EQ(guest_memory::direct_allocate(0, static_cast<int64_t>(memory_direct_size()), size, 0, type, &phys), kOk);
    return static_cast<uint64_t>(phys);
}

uint64_t map_direct_at(uint64_t address, uint64_t size, int32_t prot) {
    uint64_t phys = alloc_direct(size);
    void* at = reinterpret_cast<void*>(address);
    EXPECT_EQ(guest_memory::direct_map(&at, size, prot, kMapFixed, static_cast<int64_t>(phys), 0), kOk);
    // The address goes in by pointer and may be rewritten; with a fixed mapping it must come back
    // unchanged.
    EXPECT_EQ(reinterpret_cast<uint64_t>(at), address);
    return phys;
}

void map_flexible_at(uint64_t address, uint64_t size, int32_t prot) {
    void* at = reinterpret_cast<void*>(address);
    EXPECT_EQ(guest_memory::map_flexible(&at, size, prot, kMapFixed), kOk);
    EXPECT_EQ(reinterpret_cast<uint64_t>(at), address);
}

void reserve_at(uint64_t address, uint64_t size) {
    void* at = reinterpret_cast<void*>(address);
    EXPECT_EQ(guest_memory::reserve_range(&at, size, kMapFixed, 0), kOk);
}

namespace {
std::mutex hook_mutex;
std::vector<HookCall> hook_calls;
void record(int kind, uint64_t address, uint64_t size) {
    std::lock_guard<std::mutex> guard(hook_mutex);
    hook_calls.push_back({kind, address, size});
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const HookCall& call) {
    static const char* names[] = {"map", "unmap", "invalidate"};
    // kind is used as an index and must be 0 to 2. The switch back to decimal keeps later output
    // on the stream from turning hexadecimal.
    return os << names[call.kind] << "(0x" << std::hex << call.address << ", 0x" << call.size << std::dec << ")";
}

std::vector<HookCall> take_hook_calls() {
    std::lock_guard<std::mutex> guard(hook_mutex);
    return std::exchange(hook_calls, {});
}

void install_recording_hooks() {
    runtime_memory_set_gpu_hooks([](uint64_t a, uint64_t s) { record(0, a, s); },
                                 [](uint64_t a, uint64_t s) { record(1, a, s); },
                                 [](uint64_t a, uint64_t s) { record(2, a, s); });
}
