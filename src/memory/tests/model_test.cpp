// The guest memory model: placement, unmapping, protection, backing access, clamp and its
// caches, the GPU watch and the notifications.

#include <cstring>
#include <atomic>
#include <thread>

#include "tests/test_util.h"

namespace model_test {
namespace {

using namespace guest_memory;

// Base address of nearly all the tests. It is page aligned, so A + n * kPage names page n in the
// layouts below.
constexpr uint64_t A = 0x2000000000ull;

// Zeroes the result first and reports failure without stopping, so after a failed query the caller
// compares against zeros. With flags 0 the address must lie inside a mapping or reservation; the
// unmapping test passes 1 to get the next one when the address itself is free.
VirtualQueryInfo query(uint64_t address, int32_t flags = 0) {
    VirtualQueryInfo info{};
    EXPECT_EQ(virtual_query(reinterpret_cast<void*>(address), flags, &info, sizeof info), kOk) << std::hex << address;
    return info;
}

// Starts at -1, which no mapping uses as its protection, so a failed query cannot pass for
// protection 0.
int32_t protection_of(uint64_t address) {
    int32_t prot = -1;
    EXPECT_EQ(query_protection(reinterpret_cast<void*>(address), nullptr, nullptr, &prot), kOk);
    return prot;
}

using Placement = MemoryTest;

TEST_F(Placement, HintBelowTheGuestRangeLandsInsideIt) {
    // Without kMapFixed the address is only a hint, so one below the range moves the mapping
    // instead of failing the call.
    void* at = reinterpret_cast<void*>(0x4000);
    ASSERT_EQ(map_flexible(&at, kPage, kRW, 0), kOk);
    auto first = reinterpret_cast<uint64_t>(at);
    EXPECT_GE(first, kGuestRangeStart);
    EXPECT_EQ(first % kPage, 0u);
    host(first)[0] = 1;  // usable at once
    at = nullptr;
    ASSERT_EQ(map_flexible(&at, kPage, kRW, 0), kOk);
    EXPECT_GE(reinterpret_cast<uint64_t>(at), first + kPage) << "a second search skips the first mapping";
}

TEST_F(Placement, SearchSkipsEveryMappingIncludingReservedAndKeepsTheAlignment) {
    // Three reserved pages end at 0xC000 past the range start. That page is free but not a
    // multiple of 0x10000, so the search has to move on to 0x10000. A result of 0xC000 would mean
    // the alignment was ignored, and a lower one that the reservation was.
    reserve_at(kGuestRangeStart, 3 * kPage);
    uint64_t phys = alloc_direct(kPage);
    void* at = reinterpret_cast<void*>(kGuestRangeStart);
    ASSERT_EQ(direct_map(&at, kPage, kRW, 0, static_cast<int64_t>(phys), 0x10000), kOk);
    EXPECT_EQ(reinterpret_cast<uint64_t>(at), kGuestRangeStart + 0x10000);
}

TEST_F(Placement, FixedNoOverwriteReplacesOnlyReservedRanges) {
    reserve_at(A, 2 * kPage);
    uint64_t phys = alloc_direct(2 * kPage);
    void* at = reinterpret_cast<void*>(A);
    ASSERT_EQ(direct_map(&at, 2 * kPage, kRW, kMapFixed | kMapNoOverwrite, static_cast<int64_t>(phys), 0), kOk);
    EXPECT_EQ(query(A).flags, 0x12u) << "the reservation became a direct mapping";

    // A second physical block and a narrower protection make a partial replacement visible: either
    // the offset or the protection read back below would differ.
    uint64_t other = alloc_direct(kPage);
    at = reinterpret_cast<void*>(A + kPage);
    EXPECT_EQ(direct_map(&at, kPage, kProtCpuRead, kMapFixed | kMapNoOverwrite, static_cast<int64_t>(other), 0),
              kErrNoMemory);
    // The query describes the whole two-page mapping, which starts at A, so the offset is phys and
    // not phys + kPage. An offset of phys + kPage would mean that the refused call had split it.
    EXPECT_EQ(query(A + kPage).offset, phys) << "the direct mapping is untouched";
    EXPECT_EQ(protection_of(A + kPage), kRW);
}

TEST_F(Placement, FixedMappingReplacesTheMiddleOfAnotherAndKeepsItsEdges) {
    uint64_t phys = map_direct_at(A, 4 * kPage, kRW);
    // Each page gets its own mark, 0x40 to 0x43, so the checks below can tell a page that kept its
    // memory from one that was moved or cleared.
    for (int p = 0; p < 4; ++p) host(A + p * kPage)[7] = static_cast<uint8_t>(0x40 + p);
    // Here kMapNoOverwrite is not in play, so pages 1 and 2 are taken from the live direct
    // mapping, leaving page 0 as head and page 3 as tail.
    map_flexible_at(A + kPage, 2 * kPage, kProtCpuRead);

    VirtualQueryInfo head = query(A), middle = query(A + kPage), tail = query(A + 3 * kPage);
    EXPECT_EQ(head.end, A + kPage);
    EXPECT_EQ(std::string(middle.name), "flexible");
    EXPECT_EQ(middle.end, A + 3 * kPage);
    EXPECT_EQ(tail.start, A + 3 * kPage);
    EXPECT_EQ(tail.offset, phys + 3 * kPage) << "the tail keeps its own physical pages";
    EXPECT_EQ(host(A)[7], 0x40);
    EXPECT_EQ(host(A + 3 * kPage)[7], 0x43);
    EXPECT_EQ(host(A + kPage)[7], 0) << "fresh flexible memory reads as zeros";
    EXPECT_EQ(host_protection(A), "rw-");
    EXPECT_EQ(host_protection(A + kPage), "r--");
    EXPECT_EQ(host_protection(A + 3 * kPage), "rw-");
}

TEST_F(Placement, FixedRangeOutsideTheGuestRangeIsRejected) {
    // Covers a range below the guest range, one that starts exactly at its end, and a two-page
    // range whose first page is inside and second page outside. The last one catches a check that
    // looks only at the start address.
    for (uint64_t address : {uint64_t{0x10000}, kGuestRangeEnd, kGuestRangeEnd - kPage}) {
        void* at = reinterpret_cast<void*>(address);
        EXPECT_EQ(map_flexible(&at, 2 * kPage, kRW, kMapFixed), kErrInvalid) << std::hex << address;
    }
    // A rejected call must not leave a table entry behind.
    EXPECT_EQ(memory_state.vmas.count, 0u);
}

using Unmapping = MemoryTest;

TEST_F(Unmapping, LeavesAnInaccessiblePlaceholderAndKeepsTheRest) {
    map_direct_at(A, 3 * kPage, kRW);
    host(A)[0] = 1;
    host(A + 2 * kPage)[0] = 3;
    ASSERT_EQ(direct_unmap(host(A + kPage), kPage), kOk);
    EXPECT_EQ(host_protection(A + kPage), "---");
    EXPECT_EQ(host(A)[0], 1);
    EXPECT_EQ(host(A + 2 * kPage)[0], 3);
    // Page 1 is free now, so flag 1 moves the query on to the next mapping, the surviving third
    // page.
    VirtualQueryInfo next = query(A + kPage, 1);
    EXPECT_EQ(next.start, A + 2 * kPage);
    // Unmapping nothing succeeds; a size that is not a page multiple covers whole pages.
    EXPECT_EQ(direct_unmap(host(A + kPage), kPage), kOk);
    // One byte takes the whole first page with it, which is why the next mapping after A is then
    // page 2.
    EXPECT_EQ(direct_unmap(host(A), 1), kOk);
    EXPECT_EQ(host_protection(A), "---");
    EXPECT_EQ(query(A, 1).start, A + 2 * kPage);
}

using Protection = MemoryTest;

// The host side is coarser than the guest side: write access brings read with it, execute does
// too, and GPU bits open the page just as CPU bits do. The guest value must still be reported
// exactly as it was set, so kProtCpuWrite alone gives "rw-" on the host but reads back unchanged.
TEST_F(Protection, HostProtectionFollowsTheGuestBits) {
    struct Case {
        int32_t prot;
        const char* host;
    };
    const Case cases[] = {
        {0, "---"},    {kProtCpuRead, "r--"},   {kProtCpuWrite, "rw-"}, {kProtCpuExec, "r-x"},
        {0x05, "r-x"}, {0x07, "rwx"},           {kProtGpuRead, "r--"},  {kProtGpuWrite, "rw-"},
        {0x14, "r-x"}, {0x33, "rw-"},
    };
    map_direct_at(A, kPage, kRW);
    for (const Case& c : cases) {
        ASSERT_EQ(kernel_mprotect(host(A), kPage, c.prot), kOk) << c.prot;
        EXPECT_EQ(host_protection(A), c.host) << "prot 0x" << std::hex << c.prot;
        EXPECT_EQ(protection_of(A), c.prot);
    }
    // Neither bit occurs in an accepted value above. Unknown bits make the call fail instead of
    // being masked off.
    EXPECT_EQ(kernel_mprotect(host(A), kPage, 0x08), kErrInvalid);
    EXPECT_EQ(kernel_mprotect(host(A), kPage, 0x40), kErrInvalid);
}

// Pages 0 and 1 are direct, 2 is a gap, 3 is direct and 4 is reserved. The first call starts on
// valid pages and meets the gap, the second runs into the reservation, the third lies wholly in
// the gap. The range has to be checked to its end before the first page changes, or pages 0 and 3
// would be left read-only.
TEST_F(Protection, RangeWithAGapOrAReservationFailsAndChangesNothing) {
    map_direct_at(A, 2 * kPage, kRW);
    map_direct_at(A + 3 * kPage, kPage, kRW);
    reserve_at(A + 4 * kPage, kPage);
    EXPECT_EQ(kernel_mprotect(host(A), 4 * kPage, kProtCpuRead), kErrInvalid);
    EXPECT_EQ(kernel_mprotect(host(A + 3 * kPage), 2 * kPage, kProtCpuRead), kErrInvalid);
    EXPECT_EQ(kernel_mprotect(host(A + 2 * kPage), kPage, kProtCpuRead), kErrInvalid);
    for (uint64_t at : {A, A + kPage, A + 3 * kPage}) {
        EXPECT_EQ(host_protection(at), "rw-");
        EXPECT_EQ(protection_of(at), kRW);
    }
    // The two direct mappings and the reservation.
    EXPECT_EQ(memory_state.vmas.count, 3u) << "no mapping was split";
    EXPECT_EQ(memory_state.counters.protects, 0u);
}

TEST_F(Protection, UnalignedRangeCoversWholePagesAndSplitsAtTheEdges) {
    map_direct_at(A, 3 * kPage, kRW);
    map_flexible_at(A + 3 * kPage, kPage, kRW);
    // From inside page 1 to inside page 3: pages 1 to 3, crossing into the flexible mapping.
    ASSERT_EQ(kernel_mprotect(host(A + kPage + 5), 2 * kPage, kProtCpuRead), kOk);
    void *start = nullptr, *end = nullptr;
    int32_t prot = 0;
    // Page 0 kept its old protection, so its range ends where the change began, at page 1.
    ASSERT_EQ(query_protection(host(A), &start, &end, &prot), kOk);
    EXPECT_EQ(reinterpret_cast<uint64_t>(end), A + kPage);
    EXPECT_EQ(prot, kRW);
    // Adjacent mappings with the same protection answer as one range, across kinds.
    ASSERT_EQ(query_protection(host(A + 2 * kPage), &start, &end, &prot), kOk);
    EXPECT_EQ(reinterpret_cast<uint64_t>(start), A + kPage);
    EXPECT_EQ(reinterpret_cast<uint64_t>(end), A + 4 * kPage);
    EXPECT_EQ(prot, kProtCpuRead);
    EXPECT_EQ(host_protection(A), "rw-");
    EXPECT_EQ(host_protection(A + kPage), "r--");
    EXPECT_EQ(host_protection(A + 3 * kPage), "r--");
    // Unlike query_protection, this describes a single mapping: the direct mapping was cut at page
    // 1, so its second part begins there and its offset is one page further on.
    EXPECT_EQ(query(A + 2 * kPage).start, A + kPage);
    EXPECT_EQ(query(A + 2 * kPage).offset, query(A).offset + kPage) << "split parts keep their physical offsets";
}

using Backing = MemoryTest;

TEST_F(Backing, ReadsGapsAndReservationsAsZeros) {
    // direct | reserved | gap | flexible
    map_direct_at(A, kPage, kRW);
    reserve_at(A + kPage, kPage);
    map_flexible_at(A + 3 * kPage, kPage, kRW);
    std::memset(host(A), 0x11, kPage);
    std::memset(host(A + 3 * kPage), 0x33, kPage);
    // The 0xEE filling shows that zeros are really written for gaps and reservations, not that
    // those bytes are skipped.
    std::vector<uint8_t> buffer(4 * kPage, 0xEE);
    runtime_memory_read_backing(A, buffer.data(), buffer.size());
    // Samples four bytes per page, since a page is 0x4000 bytes.
    for (uint64_t i = 0; i < buffer.size(); i += 0x1000) {
        uint8_t want = i < kPage ? 0x11 : i >= 3 * kPage ? 0x33 : 0;
        ASSERT_EQ(buffer[i], want) << "offset 0x" << std::hex << i;
    }
    // Unaligned, from inside the first mapping into the gap.
    std::vector<uint8_t> small(16, 0xEE);
    runtime_memory_read_backing(A + kPage - 8, small.data(), small.size());
    EXPECT_EQ(small, (std::vector<uint8_t>{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Backing, ARangeThatWrapsReadsAsZeros) {
    map_direct_at(A, kPage, kRW);
    std::memset(host(A), 0x5A, kPage);
    uint8_t buffer[32];
    std::memset(buffer, 0xEE, sizeof buffer);
    // The start is 8 bytes below the top of the address space, so the 32-byte range would wrap to
    // address 0 after 8 bytes. The whole buffer must come back as zeros, including the part before
    // the wrap.
    runtime_memory_read_backing(~uint64_t{0} - 7, buffer, sizeof buffer);
    for (uint8_t b : buffer) EXPECT_EQ(b, 0);
}

TEST_F(Backing, WriteStopsAtTheFirstGapKeepingWhatItWrote) {
    map_direct_at(A, kPage, kProtCpuRead);  // the backing ignores guest protection
    map_direct_at(A + 2 * kPage, kPage, kRW);
    // Written from 16 bytes before the end of page 0, the data would cover those 16 bytes, all of
    // the missing page 1 and 16 bytes of page 2. A write that skipped the gap and went on would
    // therefore show up at the start of page 2.
    std::vector<uint8_t> data(kPage + 32, 0x77);
    // The result 0 does not mean that nothing changed: the 16 bytes before the gap stay written,
    // as the next two checks show.
    EXPECT_EQ(runtime_memory_write_backing(A + kPage - 16, data.data(), data.size()), 0);
    EXPECT_EQ(host(A + kPage - 16)[0], 0x77);
    EXPECT_EQ(host(A + kPage - 1)[0], 0x77);
    EXPECT_EQ(host(A + 2 * kPage)[0], 0) << "nothing is written behind the gap";
    EXPECT_EQ(runtime_memory_write_backing(A + 2 * kPage, data.data(), 64), 1);
    EXPECT_EQ(host(A + 2 * kPage + 63)[0], 0x77);
    EXPECT_EQ(runtime_memory_write_backing(A + 5 * kPage, data.data(), 0), 1) << "size 0 always succeeds";
    // Same unmapped address as above, so only the size decides between success and failure.
    EXPECT_EQ(runtime_memory_write_backing(A + 5 * kPage, data.data(), 1), 0);
    reserve_at(A + 3 * kPage, kPage);
    // Two bytes, the last of page 2 and the first of the reservation.
    EXPECT_EQ(runtime_memory_write_backing(A + 3 * kPage - 1, data.data(), 2), 0) << "reserved ranges stop it too";
}

using Clamp = MemoryTest;

// The count runs from the address to the first byte that is free or reserved, capped at the
// requested size. From A + 10 the mapped run ends at A + 3 * kPage, so asking for 3 * kPage gives
// 3 * kPage - 10. The change from direct to flexible memory does not end a run.
TEST_F(Clamp, CountsConsecutiveMappedBytes) {
    // direct [A, A+2p) | flexible [A+2p, A+3p) | reserved [A+3p, A+4p) | gap | direct [A+5p, A+6p)
    map_direct_at(A, 2 * kPage, kRW);
    map_flexible_at(A + 2 * kPage, kPage, kRW);
    reserve_at(A + 3 * kPage, kPage);
    map_direct_at(A + 5 * kPage, kPage, kRW);
    struct Case {
        uint64_t address, size, want;
    };
    const Case cases[] = {
        {A, 1, 1},
        {A + 10, 100, 100},
        {A + 10, 3 * kPage, 3 * kPage - 10},  // stops before the reservation
        {A + kPage, 2 * kPage, 2 * kPage},    // across the direct/flexible seam
        {A + 3 * kPage, 1, 0},                // inside the reservation
        {A + 3 * kPage + 5, kPage, 0},
        {A + 4 * kPage, 1, 0},                // in the gap
        {A + 5 * kPage, 2 * kPage, kPage},    // stops at the end of mapped memory
        {A, 0, 0},
    };
    // The same answers are required with the caches on and off, so a cache may change the speed
    // but not the result.
    for (bool caches : {true, false}) {
        runtime_disabled_optimizations.store(caches ? 0 : 1);
        for (int round = 0; round < 2; ++round)  // the second round can answer from the caches
            for (const Case& c : cases)
                EXPECT_EQ(runtime_memory_clamp(c.address, c.size), c.want)
                    << std::hex << c.address << " +" << c.size << (caches ? " cached" : " uncached");
    }
}

TEST_F(Clamp, CachedAnswersDieWithEveryTableChange) {
    map_direct_at(A, 2 * kPage, kRW);
    // The generation is even while no change is under way and odd during one, so a completed
    // change leaves it higher and even again.
    uint64_t before = table_generation.load();
    EXPECT_EQ(before % 2, 0u);
    // These two calls give this thread answers it could cache; without them the checks after the
    // unmap would prove nothing about stale entries.
    EXPECT_EQ(runtime_memory_clamp(A, 1), 1u);
    EXPECT_EQ(runtime_memory_clamp(A + 4, 64), 64u);
    // Another thread changes the tables; this thread's caches must not answer any more.
    std::thread([] { EXPECT_EQ(direct_unmap(host(A), kPage), kOk); }).join();
    uint64_t after = table_generation.load();
    EXPECT_GT(after, before);
    EXPECT_EQ(after % 2, 0u);
    EXPECT_EQ(runtime_memory_clamp(A, 1), 0u);
    EXPECT_EQ(runtime_memory_clamp(A + 4, 64), 0u);
    // Only page 0 was unmapped, so dropping the old answers must not lose the page that is still
    // there.
    EXPECT_EQ(runtime_memory_clamp(A + kPage, 1), 1u);
}

using GpuWatch = MemoryTest;

// The watch can only take access away from what the guest allows. Asking for read and write does
// not make the read and execute page writable, and taking away write turns "rwx" into "r-x".
TEST_F(GpuWatch, NarrowsTheGuestProtectionUntilTheNextGuestChange) {
    map_direct_at(A, kPage, kRW);
    map_direct_at(A + kPage, kPage, 0x07);
    map_direct_at(A + 2 * kPage, kPage, kProtCpuRead | kProtCpuExec);
    struct Case {
        bool read, write;
        const char* host[3];
    };
    const Case cases[] = {
        {true, true, {"rw-", "rwx", "r-x"}},
        {true, false, {"r--", "r-x", "r-x"}},
        {false, false, {"---", "---", "---"}},  // execute-only cannot be had here: no access
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(runtime_memory_gpu_protect(A, 3 * kPage, c.read, c.write));
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(host_protection(A + p * kPage), c.host[p]) << "page " << p << " read " << c.read << " write " << c.write;
    }
    // Installing the hooks announces the three existing mappings, so those calls are drained to
    // leave only the protection change for the comparison.
    install_recording_hooks();
    take_hook_calls();
    // The guest protection was kRW already. Setting the same value must still lift the watch from
    // the host page and send a notification, so the call cannot be skipped as a change to nothing.
    ASSERT_EQ(kernel_mprotect(host(A), kPage, kRW), kOk);
    EXPECT_EQ(host_protection(A), "rw-");
    EXPECT_EQ(take_hook_calls(), (std::vector<HookCall>{{2, A, kPage}}));
    EXPECT_EQ(host_protection(A + kPage), "---") << "other ranges keep the watch";
}

TEST_F(GpuWatch, LeavesGapsAndReservationsAlone) {
    reserve_at(A, kPage);
    map_direct_at(A + 2 * kPage, kPage, kRW);
    runtime_memory_gpu_protect(A, 3 * kPage, false, false);
    // The range begins with a reservation and a gap, and the watch must still reach the mapping
    // behind them.
    EXPECT_EQ(host_protection(A + 2 * kPage), "---");
    EXPECT_EQ(host_protection(A), "---");
    EXPECT_EQ(memory_state.vmas.count, 2u);
}

using Notifications = MemoryTest;

// Each recorded call is a kind, an address and a size, with kind 0 for a mapping, 1 for an
// unmapping and 2 for a protection change. Replacing pages 1 and 2 reports their unmapping before
// the new mapping. The final unmap of four pages gives three calls, one per mapping it meets,
// since the earlier steps had cut the range into page 0, the flexible pages 1 and 2, and page 3.
TEST_F(Notifications, ArriveInTheSequenceOfTheChanges) {
    install_recording_hooks();
    map_direct_at(A, 4 * kPage, kRW);
    ASSERT_EQ(kernel_mprotect(host(A), kPage, kProtCpuRead), kOk);
    map_flexible_at(A + kPage, 2 * kPage, kRW);  // replaces the middle of the direct mapping
    reserve_at(A + 8 * kPage, kPage);            // reservations are not the GPU's business
    ASSERT_EQ(direct_unmap(host(A), 4 * kPage), kOk);
    EXPECT_EQ(take_hook_calls(), (std::vector<HookCall>{
                                     {0, A, 4 * kPage},
                                     {2, A, kPage},
                                     {1, A + kPage, 2 * kPage},
                                     {0, A + kPage, 2 * kPage},
                                     {1, A, kPage},
                                     {1, A + kPage, 2 * kPage},
                                     {1, A + 3 * kPage, kPage},
                                 }));
}

// The announcements come in address order, not in the order of creation: the flexible mapping at A
// was made after the one at A + 4 * kPage but is reported first. Reservations are left out.
TEST_F(Notifications, InstallingTheHooksAnnouncesEveryExistingMapping) {
    map_direct_at(A + 4 * kPage, 2 * kPage, kRW);
    reserve_at(A + 8 * kPage, kPage);
    map_flexible_at(A, kPage, kRW);
    map_direct_at(A + kPage, kPage, kProtCpuRead);
    install_recording_hooks();
    EXPECT_EQ(take_hook_calls(), (std::vector<HookCall>{{0, A, kPage}, {0, A + kPage, kPage}, {0, A + 4 * kPage, 2 * kPage}}));
}

TEST_F(Notifications, QueuedOnesGoOutBeforeAnImmediateUnmap) {
    install_recording_hooks();
    uint64_t phys = alloc_direct(kPage);
    BatchEntry entries[2] = {};
    // The last field selects the operation: 0 maps direct memory at the given physical offset, 1
    // unmaps, and 3, used in the next test, maps flexible memory.
    entries[0] = {A, phys, kPage, kRW, 0, 0, 0};
    entries[1] = {A, 0, kPage, 0, 0, 0, 1};
    int32_t processed = -1;
    ASSERT_EQ(batch_map(entries, 2, &processed), kOk);
    EXPECT_EQ(processed, 2);
    // If the unmap overtook the queued map, the receiver would end up believing that the page is
    // still mapped.
    EXPECT_EQ(take_hook_calls(), (std::vector<HookCall>{{0, A, kPage}, {1, A, kPage}}));
}

TEST_F(Notifications, TheQueueGrowsAndKeepsItsOrder) {
    install_recording_hooks();
    map_flexible_at(A, kPage, kRW);  // the queue's read position is no longer at its start
    ASSERT_EQ(take_hook_calls().size(), 1u);
    // All 150 mappings are made in one batch, at pages 1 to 150, so page 0 from above stays out of
    // the way. With the read position moved, a queue that copied its entries from the wrong place
    // while growing would lose or reorder some of them.
    constexpr int kEntries = 150;
    std::vector<BatchEntry> entries(kEntries);
    for (int k = 0; k < kEntries; ++k) entries[k] = {A + (k + 1) * kPage, 0, kPage, kRW, 0, 0, 3};
    int32_t processed = 0;
    ASSERT_EQ(batch_map(entries.data(), kEntries, &processed), kOk);
    std::vector<HookCall> want;
    for (int k = 0; k < kEntries; ++k) want.push_back({0, A + (k + 1) * kPage, kPage});
    EXPECT_EQ(take_hook_calls(), want);
}

// Lives outside the test because the hook is a lambda without captures and has no other way to
// hand back what it saw.
uint64_t generation_in_hook;
TEST_F(Notifications, CallbacksRunWithoutTheTableLock) {
    auto seen = [](uint64_t, uint64_t) { generation_in_hook = table_generation.load(); };
    runtime_memory_set_gpu_hooks(seen, seen, seen);
    for (int step = 0; step < 3; ++step) {
        // Odd on purpose: if the hook is not called in this step, the check below fails instead of
        // passing on the value of an earlier step.
        generation_in_hook = 1;
        if (step == 0) {
            map_direct_at(A, kPage, kRW);
        } else if (step == 1) {
            ASSERT_EQ(kernel_mprotect(host(A), kPage, kProtCpuRead), kOk);
        } else {
            ASSERT_EQ(direct_unmap(host(A), kPage), kOk);
        }
        EXPECT_EQ(generation_in_hook % 2, 0u) << "step " << step << ": the generation is odd while the lock is held";
    }
}

TEST_F(Notifications, OnlyInstalledKindsAreQueued) {
    runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
    map_direct_at(A, kPage, kRW);
    ASSERT_EQ(kernel_mprotect(host(A), kPage, kProtCpuRead), kOk);
    // With no receiver installed, neither the mapping nor the protection change may stay behind in
    // the queue.
    EXPECT_EQ(memory_state.pending_count, 0u);
}

TEST_F(MemoryTest, ReportPrintsTheCounters) {
    map_direct_at(A, 2 * kPage, kRW);
    map_flexible_at(A + 2 * kPage, kPage, kRW);
    ASSERT_EQ(kernel_mprotect(host(A), kPage, kProtCpuRead), kOk);
    // Made only to bring the query counter to 1.
    query(A);
    testing::internal::CaptureStdout();
    runtime_memory_report();
    std::string out = testing::internal::GetCapturedStdout();
    // With pages of 16384 bytes, the two direct pages give live=32768 and the flexible page 16384.
    // There are three regions from two maps because the protection change cut the direct mapping
    // in two.
    EXPECT_EQ(out, "Runtime: direct memory allocations=1, maps=1, live=32768, budget=" +
                       std::to_string(memory_direct_size()) +
                       "\nRuntime: flexible maps=1, in use=16384, protects=1, queries=1, regions=3\n");
}

}  // namespace
} // namespace model_test

namespace model_test {
namespace {

using Concurrency = MemoryTest;

// Readers on one thread see a mapping either whole or not at all while another thread maps,
// changes and unmaps it.
TEST_F(Concurrency, ReadersSeeWholeMappingsWhileTheyChange) {
    constexpr uint64_t B = 0x4000000000ull;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(2 * kPage);
        while (!stop.load()) {
            // Both pages are mapped and released together, so a count of one page would mean the
            // reader saw a half-finished change.
            uint64_t n = runtime_memory_clamp(B, 2 * kPage);
            if (n != 0 && n != 2 * kPage) ++bad;
            runtime_memory_read_backing(B, buffer.data(), buffer.size());  // never touches a stale view
            // Zero is valid both while nothing is mapped and between the mapping and the write, as
            // fresh flexible memory reads as zeros. Otherwise only the written 0x3C may appear.
            if (buffer[0] != 0 && buffer[0] != 0x3C) ++bad;
            if (runtime_memory_clamp(B + kPage, 1) > 1) ++bad;
        }
    });
    for (int round = 0; round < 300; ++round) {
        void* at = reinterpret_cast<void*>(B);
        ASSERT_EQ(guest_memory::map_flexible(&at, 2 * kPage, kRW, kMapFixed), kOk);
        // Goes through the backing, so it fills both pages without touching the guest view that
        // the reader's calls race with.
        ASSERT_EQ(runtime_memory_write_backing(B, std::vector<uint8_t>(2 * kPage, 0x3C).data(), 2 * kPage), 1);
        ASSERT_EQ(guest_memory::kernel_mprotect(at, 2 * kPage, kProtCpuRead), kOk);
        ASSERT_EQ(guest_memory::release_flexible(at, 2 * kPage), kOk);
    }
    // Must come before the join, since the reader loops until it sees the flag. The error count is
    // read only after the reader has ended.
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
} // namespace model_test
