// The reservation of the guest range and the low host range for the loader.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "memory/memory.h"
#include "tests/test_util.h"

namespace reserve_test {
namespace {

TEST(Reservation, HoldsTheWholeGuestRangeInaccessibleAndIsMadeOnce) {
    runtime_memory_reserve();
    runtime_memory_reserve();  // a second call changes nothing
    // Probes the first page, one in the middle and the last page of the range.
    for (uint64_t at : {kGuestRangeStart, kGuestRangeStart + UINT64_C(0x123456000), kGuestRangeEnd - UINT64_C(0x1000)})
        EXPECT_EQ(host_protection(at), "---") << std::hex << at;
    // The end is exclusive: the address right after the range must not belong to any host mapping.
    EXPECT_EQ(host_protection(kGuestRangeEnd), "");
    // Nothing else can be placed inside it.
    void* p = mmap(reinterpret_cast<void*>(kGuestRangeStart + 0x10000000), 0x1000, PROT_READ,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // MAP_FIXED_NOREPLACE fails on an overlap, where plain MAP_FIXED would silently replace part
    // of the reservation.
    EXPECT_EQ(p, MAP_FAILED);
}

// Run in a fresh process: something else already sits in the guest range.
void reserve_over_an_occupied_range() {
    mmap(reinterpret_cast<void*>(kGuestRangeStart + 0x40000000), 0x1000, PROT_READ,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // Expected to end the process; if it returns, the EXPECT_EXIT below fails.
    runtime_memory_reserve();
}

TEST(ReservationDeathTest, AnOccupiedRangeStopsTheRun) {
    // The threadsafe style runs the binary again for the child. A plain fork could inherit a
    // reservation made by an earlier test, and the second reservation call would then change
    // nothing.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Error 17 is EEXIST on Linux, the result of asking for a range that is already occupied. The
    // pattern is anchored at both ends, so any additional output fails the test too.
    EXPECT_EXIT(reserve_over_an_occupied_range(), testing::ExitedWithCode(21),
                "^STOP: reserving the PS4 address range \\(link with --disable-high-entropy-va\\) failed at "
                "0x1000000000 \\(\\+0xec00000000\\), error 17\n$");
}

TEST(LowMap, RoundsUpPlacesInTheLowRangeAndGivesTheAskedProtection) {
    struct Case {
        uint64_t size;
        uint32_t prot;
        const char* host;
    };
    const Case cases[] = {
        {1, kProtCpuRead | kProtCpuWrite, "rw-"},
        {0x4000, kProtCpuRead, "r--"},
        {0x4001, kProtCpuRead | kProtCpuExec, "r-x"},
        {0x8000, kProtCpuRead | kProtCpuWrite | kProtCpuExec, "rwx"},
        {0x100, kProtGpuWrite, "rw-"},
        {0x100, 0, "---"},
    };
    uint64_t previous_end = 0;
    for (const Case& c : cases) {
        auto at = reinterpret_cast<uint64_t>(runtime_low_map(c.size, c.prot));
        ASSERT_NE(at, 0u);
        // Rounds up to 16 KiB: 1 becomes 0x4000, 0x4000 stays, and 0x4001 becomes 0x8000.
        uint64_t rounded = (c.size + 0x3FFF) & ~0x3FFFull;
        EXPECT_GE(at, kLowRangeStart);
        EXPECT_LE(at + rounded, kLowRangeEnd);
        EXPECT_EQ(at % 0x4000, 0u);
        EXPECT_EQ(host_protection(at), c.host) << "size " << c.size;
        // The last byte of the rounded size must have the same protection, so the rounding has to
        // be really mapped and not just counted.
        EXPECT_EQ(host_protection(at + rounded - 1), c.host);
        // Zero marks the first case, which has no predecessor to keep a distance from.
        if (previous_end) {
            EXPECT_GE(at, previous_end + 0x10000) << "allocations keep a 64 KiB gap";
        }
        previous_end = at + rounded;
    }
}

TEST(LowMap, SkipsAnOccupiedCursorPosition) {
    auto first = reinterpret_cast<uint64_t>(runtime_low_map(0x4000, kProtCpuRead | kProtCpuWrite));
    ASSERT_NE(first, 0u);
    // The next attempt would be at first + size + 64 KiB; take that spot first.
    uint64_t next = first + 0x4000 + 0x10000;
    void* blocker = mmap(reinterpret_cast<void*>(next), 0x1000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                         -1, 0);
    // The test means nothing unless the blocker really landed on the predicted spot.
    ASSERT_EQ(blocker, reinterpret_cast<void*>(next));
    auto second = reinterpret_cast<uint64_t>(runtime_low_map(0x4000, kProtCpuRead | kProtCpuWrite));
    // The blocker covers just 0x1000 bytes, yet the whole attempt is skipped: the next one lies
    // another 0x14000 further, at first + 0x28000.
    EXPECT_EQ(second, next + 0x4000 + 0x10000);
    *reinterpret_cast<volatile int*>(second) = 7;  // committed and writable
    munmap(blocker, 0x1000);
}

TEST(LowMap, FailsWhenTheRangeCannotHoldTheSize) {
    // The size exceeds the entire range by 0x4000, so the result does not depend on how much
    // earlier tests have already taken.
    EXPECT_EQ(runtime_low_map(kLowRangeEnd - kLowRangeStart + 0x4000, kProtCpuRead), nullptr);
}

}  // namespace
} // namespace reserve_test
