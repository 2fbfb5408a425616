// Runs with VARDENNE_DMEM_MB=16384 and VARDENNE_TOGGLE_FILE=memory_toggle_mask.txt.

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/test_util.h"

namespace {

TEST_F(MemoryTest, SixteenGibibytesOfDirectMemoryFromTheEnvironment) {
    EXPECT_EQ(guest_memory::direct_size(), 16ull << 30);
    // The last page of the 16 GiB is there, and flexible memory lies behind it.
    int64_t top = -1;
    const int64_t last = static_cast<int64_t>((16ull << 30) - kPage);
    ASSERT_EQ(guest_memory::direct_allocate(last, INT64_MAX, kPage, 0, 0, &top), kOk);
    ASSERT_EQ(top, last);
    void* at = reinterpret_cast<void*>(0x2000000000ull);
    ASSERT_EQ(guest_memory::direct_map(&at, kPage, kRW, kMapFixed, top, 0), kOk);
    static_cast<volatile uint8_t*>(at)[kPage - 1] = 0x42;
    map_flexible_at(0x2000004000ull, kPage, kRW);
    EXPECT_EQ(memory_state.vmas.data[1].phys, 16ull << 30);
    uint8_t byte = 0;
    runtime_memory_read_backing(0x2000000000ull + kPage - 1, &byte, 1);
    EXPECT_EQ(byte, 0x42);
}

// The mask file is watched once the GPU half installs its callbacks, not before.
TEST_F(MemoryTest, InstallingTheGpuHooksStartsTheMaskWatcher) {
    FILE* f = std::fopen("memory_toggle_mask.txt", "w");
    ASSERT_NE(f, nullptr);
    std::fputs("1\n", f);
    std::fclose(f);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(runtime_disabled_optimizations.load(), 0u);
    install_recording_hooks();
    // The watcher reads the file as it starts; a loaded host may take long to run it.
    for (int i = 0; i < 1200 && runtime_disabled_optimizations.load() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runtime_disabled_optimizations.load(), 1u);
    std::remove("memory_toggle_mask.txt");
}

}  // namespace
