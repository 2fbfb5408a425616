// The kernel memory functions as guest code calls them: argument checks, results and effects.

#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>

#include "result/result.h"
#include "tests/test_util.h"

namespace handlers_test {
namespace {

using namespace guest_memory;

// Where these tests map: apart from the other memory tests' ranges.
constexpr uint64_t kHandlers = 0x3000000000ull;
// The largest int64_t, used as a search end that sets no limit of its own; the allocator stops at
// the direct memory size.
constexpr int64_t kAnywhere = 0x7FFFFFFFFFFFFFFF;

using DirectAllocate = MemoryTest;

// Malformed arguments give the invalid code, while a well-formed request that finds no room in its
// window gives the try-again code. The last case succeeds with type 10, the highest type accepted,
// next to type 11, which is refused.
TEST_F(DirectAllocate, ChecksItsArguments) {
    const uint64_t dmem = memory_direct_size();
    struct Case {
        const char* what;
        int64_t start, end;
        uint64_t size, alignment;
        int32_t type;
        bool out;
        int32_t want;
    };
    const Case cases[] = {
        {"alignment below a page", 0, kAnywhere, kPage, 0x1000, 0, true, kErrInvalid},
        {"size 0", 0, kAnywhere, 0, 0, 0, true, kErrInvalid},
        {"size not a page multiple", 0, kAnywhere, kPage + 0x1000, 0, 0, true, kErrInvalid},
        {"negative start", -static_cast<int64_t>(kPage), kAnywhere, kPage, 0, 0, true, kErrInvalid},
        {"negative end", 0, -1, kPage, 0, 0, true, kErrInvalid},
        {"no out pointer", 0, kAnywhere, kPage, 0, 0, false, kErrInvalid},
        {"alignment above the direct size", 0, kAnywhere, kPage, dmem * 2, 0, true, kErrInvalid},
        {"type 11", 0, kAnywhere, kPage, 0, 11, true, kErrInvalid},
        {"negative type", 0, kAnywhere, kPage, 0, -1, true, kErrInvalid},
        {"alignment not a power of two", 0, kAnywhere, kPage, 3 * kPage, 0, true, kErrInvalid},
        {"end not above start", 2 * kPage, 2 * kPage, kPage, 0, 0, true, kErrAgain},
        {"size larger than the window", 0, static_cast<int64_t>(kPage), 2 * kPage, 0, 0, true, kErrAgain},
        {"start beyond the direct size", static_cast<int64_t>(dmem), kAnywhere, kPage, 0, 0, true, kErrAgain},
        {"type 10", 0, kAnywhere, kPage, 0, 10, true, kOk},
    };
    for (const Case& c : cases) {
        // A sentinel that is no valid offset, so a refused call that still wrote its result would
        // show.
        int64_t out = -7;
        EXPECT_EQ(direct_allocate(c.start, c.end, c.size, c.alignment, c.type, c.out ? &out : nullptr), c.want) << c.what;
        if (c.want != kOk) {
            EXPECT_EQ(out, -7) << c.what;
        }
    }
    // Refused requests must not be counted; the type 10 case is the one allocation.
    EXPECT_EQ(memory_state.counters.allocations, 1u);
}

// Blocks are placed at the lowest aligned offset where they fit. The sequence leaves holes on
// purpose, so each result depends on the blocks placed before it and the calls cannot be
// reordered.
TEST_F(DirectAllocate, PlacesFirstFitOnTheAlignment) {
    int64_t a = -1, b = -1, c = -1, d = -1, e = -1;
    // Start 1 is rounded up to 0x4000, which leaves page 0 free for the third allocation.
    ASSERT_EQ(direct_allocate(1, kAnywhere, kPage, 0, 0, &a), kOk);
    EXPECT_EQ(a, static_cast<int64_t>(kPage)) << "alignment 0 aligns the start to 16 KiB";
    ASSERT_EQ(direct_allocate(0, kAnywhere, 2 * kPage, 0x10000, 3, &b), kOk);
    EXPECT_EQ(b, 0x10000) << "0 would overlap the first block";
    ASSERT_EQ(direct_allocate(0, kAnywhere, kPage, 0, 0, &c), kOk);
    EXPECT_EQ(c, 0) << "the hole before the first block";
    // The only hole left below 0x18000 is [0x8000, 0x10000), two pages, so three pages go behind
    // the second block.
    ASSERT_EQ(direct_allocate(0, kAnywhere, 3 * kPage, 0, 0, &d), kOk);
    EXPECT_EQ(d, 0x18000) << "the holes between are too small";
    // The search window ends at the direct memory size.
    const int64_t dmem = static_cast<int64_t>(memory_direct_size());
    // The window from the last page to the direct memory size holds exactly one page, so the same
    // request fails the second time.
    ASSERT_EQ(direct_allocate(dmem - static_cast<int64_t>(kPage), kAnywhere, kPage, 0, 0, &e), kOk);
    EXPECT_EQ(e, dmem - static_cast<int64_t>(kPage));
    EXPECT_EQ(direct_allocate(dmem - static_cast<int64_t>(kPage), kAnywhere, kPage, 0, 0, &e), kErrAgain);

    int32_t type = -1;
    int64_t start = -1, end = -1;
    // An offset inside the block is enough: 5 bytes past its start still gives the bounds of the
    // whole block.
    ASSERT_EQ(direct_memory_type(b + 5, &type, &start, &end), kOk);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(start, b);
    EXPECT_EQ(end, b + 2 * static_cast<int64_t>(kPage));
    // 0x8000 lies in the remaining hole, which belongs to no block. The output pointers may be
    // null.
    EXPECT_EQ(direct_memory_type(0x8000, nullptr, nullptr, nullptr), kErrAccess);
    // The five blocks hold 1 + 2 + 1 + 3 + 1 pages.
    EXPECT_EQ(memory_state.counters.live_direct, 8 * kPage);
}

// The block table is the limit here, not the memory: 4096 blocks of 16 KiB take 64 MiB of at least
// 5056 MiB. Neighbouring blocks of the same type keep a slot each, otherwise the table would not
// fill. Standard output is captured to keep the allocation reports out of the test log.
TEST_F(DirectAllocate, RunsOutOfBlockSlots) {
    testing::internal::CaptureStdout();
    int64_t out = 0;
    for (int k = 0; k < kBlockSlots; ++k) ASSERT_EQ(direct_allocate(0, kAnywhere, kPage, 0, 0, &out), kOk) << k;
    EXPECT_EQ(direct_allocate(0, kAnywhere, kPage, 0, 0, &out), kErrAgain);
    testing::internal::GetCapturedStdout();
    // The refused call leaves the last good offset in place: 4095 * 0x4000 = 0x3FFC000.
    EXPECT_EQ(out, static_cast<int64_t>((kBlockSlots - 1) * kPage));
}

using DirectMap = MemoryTest;

// The block has two pages, so a three-page map runs past its end and an offset four pages on is
// unallocated. Both give the same code as a malformed argument.
TEST_F(DirectMap, ChecksItsArgumentsAndTheBlocks) {
    const uint64_t dmem = memory_direct_size();
    uint64_t phys = alloc_direct(2 * kPage, 5);
    struct Case {
        const char* what;
        bool out;
        uint64_t size;
        int32_t prot;
        int64_t phys;
        uint64_t alignment;
    };
    const int64_t p = static_cast<int64_t>(phys);
    const Case cases[] = {
        {"no address pointer", false, kPage, kRW, p, 0},
        {"negative offset", true, kPage, kRW, -static_cast<int64_t>(kPage), 0},
        {"unaligned offset", true, kPage, kRW, p + 0x1000, 0},
        {"size 0", true, 0, kRW, p, 0},
        {"size not a page multiple", true, 0x1000, kRW, p, 0},
        {"alignment below a page", true, kPage, kRW, p, 0x1000},
        {"alignment not a power of two", true, kPage, kRW, p, 3 * kPage},
        {"alignment above the direct size", true, kPage, kRW, p, dmem * 2},
        {"invalid protection", true, kPage, 0x08, p, 0},
        {"past the end of the block", true, 3 * kPage, kRW, p, 0},
        {"unallocated memory", true, kPage, kRW, p + 4 * static_cast<int64_t>(kPage), 0},
    };
    for (const Case& c : cases) {
        void* at = reinterpret_cast<void*>(kHandlers);
        EXPECT_EQ(direct_map(c.out ? &at : nullptr, c.size, c.prot, kMapFixed, c.phys, c.alignment), kErrInvalid) << c.what;
    }
    // The refused calls used a fixed address, so a mapping made before the checks were complete
    // would be found in the table.
    EXPECT_EQ(memory_state.vmas.count, 0u);

    // Two adjacent blocks can be mapped as one; the mapping takes the first block's type.
    uint64_t next = alloc_direct(kPage, 2);
    // The map across two blocks below needs them to touch; first fit puts the new block directly
    // behind the old one.
    ASSERT_EQ(next, phys + 2 * kPage);
    void* at = reinterpret_cast<void*>(kHandlers);
    // Three pages cover the two-page block of type 5 and the one-page block of type 2. The result
    // is one mapping, counted once, with type 5.
    ASSERT_EQ(direct_map(&at, 3 * kPage, kProtCpuRead, kMapFixed, p, 0), kOk);
    VirtualQueryInfo info{};
    ASSERT_EQ(virtual_query(at, 0, &info, sizeof info), kOk);
    EXPECT_EQ(info.memory_type, 5);
    EXPECT_EQ(info.end - info.start, 3 * kPage);
    EXPECT_EQ(memory_state.counters.maps, 1u);
}

// Direct mappings are views of one shared section, so a byte written through the first address
// must be read at the second without any copy.
TEST_F(DirectMap, SamePhysicalMemoryAtTwoAddressesIsOneMemory) {
    uint64_t phys = map_direct_at(kHandlers, kPage, kRW);
    void* second = reinterpret_cast<void*>(kHandlers + 0x100000);
    ASSERT_EQ(direct_map(&second, kPage, kRW, kMapFixed, static_cast<int64_t>(phys), 0), kOk);
    host(kHandlers)[100] = 0x5C;
    EXPECT_EQ(static_cast<uint8_t*>(second)[100], 0x5C);
}

using DirectRelease = MemoryTest;

// Releasing pages 1 and 2 of a four-page block leaves two one-page blocks, at page 0 and page 3.
// The release must also remove the guest mapping of those pages, notify the GPU half and clear the
// contents, while the outer pages keep both mapping and data.
TEST_F(DirectRelease, TrimsBlocksUnmapsTheirMappingsAndZeroesTheMemory) {
    uint64_t phys = map_direct_at(kHandlers, 4 * kPage, kRW);
    std::memset(host(kHandlers), 0xAB, 4 * kPage);
    const int64_t p = static_cast<int64_t>(phys);
    install_recording_hooks();
    // Installing the hooks notifies the mapping that already exists. Taking the calls now discards
    // that one, so the later check sees what the release caused.
    take_hook_calls();
    ASSERT_EQ(direct_release(p + static_cast<int64_t>(kPage), 2 * kPage), kOk);

    int64_t start = -1, end = -1;
    ASSERT_EQ(direct_memory_type(p, nullptr, &start, &end), kOk);
    EXPECT_EQ(end, p + static_cast<int64_t>(kPage)) << "the part before stays as the block";
    ASSERT_EQ(direct_memory_type(p + 3 * static_cast<int64_t>(kPage), nullptr, &start, &end), kOk);
    EXPECT_EQ(start, p + 3 * static_cast<int64_t>(kPage)) << "the part behind became a block of its own";
    EXPECT_EQ(direct_memory_type(p + static_cast<int64_t>(kPage), nullptr, nullptr, nullptr), kErrAccess);
    EXPECT_EQ(memory_state.counters.live_direct, 2 * kPage);

    EXPECT_EQ(host_protection(kHandlers + kPage), "---");
    EXPECT_EQ(host(kHandlers)[0], 0xAB);
    EXPECT_EQ(host(kHandlers + 3 * kPage)[0], 0xAB);
    // Kind 1 is an unmap. The two released pages are notified as one range.
    EXPECT_EQ(take_hook_calls(), (std::vector<HookCall>{{1, kHandlers + kPage, 2 * kPage}}));

    // The released memory comes back zero-filled.
    int64_t again = -1;
    // The search starts at the released hole, which is just large enough, so the same physical
    // pages come back. Without that, the zero checks below would say nothing about the 0xAB bytes
    // written earlier.
    ASSERT_EQ(direct_allocate(p + static_cast<int64_t>(kPage), kAnywhere, 2 * kPage, 0, 0, &again), kOk);
    ASSERT_EQ(again, p + static_cast<int64_t>(kPage));
    void* at = reinterpret_cast<void*>(kHandlers + kPage);
    ASSERT_EQ(direct_map(&at, 2 * kPage, kRW, kMapFixed, again, 0), kOk);
    EXPECT_EQ(host(kHandlers + kPage)[0], 0);
    // The last byte of the two remapped pages; together with the first byte it covers both ends of
    // the cleared range.
    EXPECT_EQ(host(kHandlers + 3 * kPage - 1)[0], 0);
}

TEST_F(DirectRelease, ChecksItsArguments) {
    uint64_t phys = alloc_direct(2 * kPage);
    const int64_t p = static_cast<int64_t>(phys);
    EXPECT_EQ(direct_release(p + 0x1000, kPage), kErrInvalid);
    EXPECT_EQ(direct_release(p, 0x1000), kErrInvalid);
    // The block has two pages, so the third page of the range is not allocated and the whole
    // release is refused.
    EXPECT_EQ(direct_release(p, 3 * kPage), kErrInvalid) << "a byte outside the blocks";
    // Size 0 returns before the block lookup: this offset lies outside the block and still
    // succeeds.
    EXPECT_EQ(direct_release(p + 8 * static_cast<int64_t>(kPage), 0), kOk) << "size 0 succeeds at once";
    EXPECT_EQ(memory_state.counters.live_direct, 2 * kPage);
    EXPECT_EQ(direct_release(p, 2 * kPage), kOk);
    EXPECT_EQ(memory_state.counters.live_direct, 0u);
}

// Releasing the middle page of a three-page block leaves two pieces, and the second needs a slot
// of its own. With the table full, the call must fail before it changes anything. Cutting off the
// last page merely shortens the block, so that still works.
TEST_F(DirectRelease, RefusesASplitWithoutAFreeSlotInsteadOfLosingTheTail) {
    testing::internal::CaptureStdout();
    int64_t big = -1, out = -1;
    ASSERT_EQ(direct_allocate(0, kAnywhere, 3 * kPage, 0, 0, &big), kOk);
    // Starts at 1 because the three-page block already holds a slot; 4095 more fill the table.
    for (int k = 1; k < kBlockSlots; ++k) ASSERT_EQ(direct_allocate(0, kAnywhere, kPage, 0, 0, &out), kOk);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(direct_release(big + static_cast<int64_t>(kPage), kPage), kErrNoMemory);
    int64_t end = -1;
    ASSERT_EQ(direct_memory_type(big + 2 * static_cast<int64_t>(kPage), nullptr, nullptr, &end), kOk);
    EXPECT_EQ(end, big + 3 * static_cast<int64_t>(kPage)) << "nothing was released";
    // Releasing the head or the tail needs no new slot.
    EXPECT_EQ(direct_release(big + 2 * static_cast<int64_t>(kPage), kPage), kOk);
}

using Unmap = MemoryTest;

// Takes the handler by import name, as a guest would reach it. Errors come back as the kernel code
// itself, not as -1 with errno. An address that is not page-aligned and a size of 0 are both
// refused, and the mapping must survive the refused calls.
TEST_F(Unmap, BadArgumentsGiveTheKernelCode) {
    auto munmap = reinterpret_cast<int32_t (*)(void*, uint64_t)>(runtime_memory_resolve("UqDGjXA5yUM#libkernel"));
    ASSERT_NE(munmap, nullptr);
    map_direct_at(kHandlers, kPage, kRW);
    EXPECT_EQ(munmap(host(kHandlers + 0x1000), kPage), kErrInvalid);
    EXPECT_EQ(munmap(host(kHandlers), 0), kErrInvalid);
    EXPECT_EQ(release_flexible(host(kHandlers + 8), kPage), kErrInvalid);
    EXPECT_EQ(host_protection(kHandlers), "rw-");
    EXPECT_EQ(munmap(host(kHandlers), kPage), kOk);
}

using Flexible = MemoryTest;

// The budget is 448 MiB although the section behind it has 1 GiB, so the third map fails while
// flexible pages are still free. Releasing one page makes room for exactly one more.
TEST_F(Flexible, StaysWithinItsBudget) {
    void* first = nullptr;
    ASSERT_EQ(map_flexible(&first, kFlexibleBudget - kPage, kRW, 0), kOk);
    void* second = nullptr;
    ASSERT_EQ(map_flexible(&second, kPage, kRW, 0), kOk);
    void* third = nullptr;
    EXPECT_EQ(map_flexible(&third, kPage, kRW, 0), kErrNoMemory);
    // A failed map must leave the caller's address as it was.
    EXPECT_EQ(third, nullptr);
    EXPECT_EQ(release_flexible(second, kPage), kOk);
    EXPECT_EQ(memory_state.counters.flexible_in_use, kFlexibleBudget - kPage);
    ASSERT_EQ(map_flexible(&third, kPage, kRW, 0), kOk);
}

TEST_F(Flexible, AFailedMapGivesItsPagesBack) {
    map_direct_at(kHandlers, kPage, kRW);
    void* at = reinterpret_cast<void*>(kHandlers);
    // The address is taken and the no-overwrite flag forbids replacing the mapping, so placement
    // fails although flexible memory is available.
    EXPECT_EQ(map_flexible(&at, kPage, kRW, kMapFixed | kMapNoOverwrite), kErrNoMemory);
    EXPECT_EQ(memory_state.counters.flexible_in_use, 0u);
    // A free run of all 65536 pages starting at page 0 exists only if not a single page is still
    // marked as used.
    EXPECT_EQ(memory_flex_find(kFlexiblePages), 0) << "every flexible page is free again";
    // In turn: size 0, a size below a page, and protection bit 0x40, which lies outside the valid
    // mask 0x37.
    for (auto [size, prot] : {std::pair<uint64_t, int32_t>{0, kRW}, {0x1000, kRW}, {kPage, 0x40}})
        EXPECT_EQ(map_flexible(&at, size, prot, 0), kErrInvalid);
    EXPECT_EQ(map_flexible(nullptr, kPage, kRW, 0), kErrInvalid);
}

// A fixed map without the no-overwrite flag replaces what is there. The flexible page below it
// must return to the pool, and its next user must not see the old byte 9.
TEST_F(Flexible, ReplacedFlexibleMemoryIsFreedAndZeroed) {
    map_flexible_at(kHandlers, kPage, kRW);
    host(kHandlers)[0] = 9;
    uint64_t phys = memory_state.vmas.data[0].phys;
    map_direct_at(kHandlers, kPage, kRW);  // replaces it
    EXPECT_EQ(memory_state.counters.flexible_in_use, 0u);
    map_flexible_at(kHandlers + kPage, kPage, kRW);
    // The table is in address order, so index 1 is the mapping one page up. Getting the same page
    // back is what makes the zero check below meaningful.
    EXPECT_EQ(memory_state.vmas.data[1].phys, phys) << "the freed page is used again";
    EXPECT_EQ(host(kHandlers + kPage)[0], 0);
}

using ReserveRange = MemoryTest;

// With the fixed flag, a reservation over existing ranges fails. Without it the address is a
// starting hint, and the range goes to the next free place, here directly behind the first two
// pages.
TEST_F(ReserveRange, ReservesFixedOnlyOverNothing) {
    reserve_at(kHandlers, 2 * kPage);
    void* at = reinterpret_cast<void*>(kHandlers + kPage);
    EXPECT_EQ(reserve_range(&at, kPage, kMapFixed, 0), kErrNoMemory) << "not even over another reservation";
    at = reinterpret_cast<void*>(kHandlers);
    EXPECT_EQ(reserve_range(&at, kPage, 0, 0), kOk);
    EXPECT_EQ(reinterpret_cast<uint64_t>(at), kHandlers + 2 * kPage);
    // Three pages is a multiple of the page size but not a power of two; the next call tries a
    // power of two below a page.
    EXPECT_EQ(reserve_range(&at, kPage, 0, 3 * kPage), kErrInvalid);
    EXPECT_EQ(reserve_range(&at, kPage, 0, 0x1000), kErrInvalid);
    EXPECT_EQ(reserve_range(&at, 0, 0, 0), kErrInvalid);
    EXPECT_EQ(reserve_range(nullptr, kPage, 0, 0), kErrInvalid);
    // A reservation holds addresses without memory, so it adds nothing to the clamped size.
    EXPECT_EQ(runtime_memory_clamp(kHandlers, 1), 0u);
    EXPECT_EQ(host_protection(kHandlers), "---");
}

using Queries = MemoryTest;

// Direct memory lies at page 2, a reservation at page 4 and flexible memory at page 6, with gaps
// between them. Without flag 1 the address must lie inside a mapping; with it, a gap leads to the
// next mapping above.
TEST_F(Queries, VirtualQueryDescribesTheMappingOrTheNextOne) {
    uint64_t phys = map_direct_at(kHandlers + 2 * kPage, kPage, kRW | kProtGpuRead);
    reserve_at(kHandlers + 4 * kPage, kPage);
    map_flexible_at(kHandlers + 6 * kPage, kPage, kProtCpuRead);
    VirtualQueryInfo info;
    // Filled with a pattern so that a byte the query leaves unwritten shows in the whole-structure
    // comparison below.
    std::memset(&info, 0xCC, sizeof info);
    // The size must match exactly: one byte less and one byte more than 72 are both refused.
    EXPECT_EQ(virtual_query(host(kHandlers), 0, &info, 71), kErrInvalid);
    EXPECT_EQ(virtual_query(host(kHandlers), 0, &info, 73), kErrInvalid);
    EXPECT_EQ(virtual_query(host(kHandlers), 0, nullptr, 72), kErrInvalid);
    EXPECT_EQ(virtual_query(host(kHandlers), 0, &info, 72), kErrAccess) << "in a gap without flag 0x1";
    EXPECT_EQ(virtual_query(host(kHandlers + 7 * kPage), 1, &info, 72), kErrAccess) << "nothing above";

    ASSERT_EQ(virtual_query(host(kHandlers), 1, &info, 72), kOk);
    VirtualQueryInfo want{};
    want.start = kHandlers + 2 * kPage;
    want.end = kHandlers + 3 * kPage;
    want.offset = phys;
    want.protection = kRW | kProtGpuRead;
    want.flags = 0x12;
    std::strcpy(want.name, "direct");
    EXPECT_EQ(std::memcmp(&info, &want, sizeof info), 0) << "every byte, padding and name tail included";

    ASSERT_EQ(virtual_query(host(kHandlers + 4 * kPage + 100), 0, &info, 72), kOk);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_STREQ(info.name, "reserved");
    // Page 5 is a gap behind the reservation, so the answer is the flexible mapping at page 6. Its
    // offset is reported as 0, unlike the direct mapping's, which is its physical offset.
    ASSERT_EQ(virtual_query(host(kHandlers + 5 * kPage), 1, &info, 72), kOk);
    EXPECT_EQ(info.flags, 0x11u);
    EXPECT_EQ(info.offset, 0u);
    EXPECT_STREQ(info.name, "flexible");
}

// Unlike the virtual query, this one treats a reservation as if nothing were mapped there. A
// failed call leaves the output untouched, and output pointers that are null are skipped.
TEST_F(Queries, QueryProtectionNeedsAMapping) {
    reserve_at(kHandlers, kPage);
    map_direct_at(kHandlers + kPage, kPage, kRW);
    int32_t prot = -1;
    EXPECT_EQ(query_protection(host(kHandlers), nullptr, nullptr, &prot), kErrAccess);
    EXPECT_EQ(query_protection(host(kHandlers + 2 * kPage), nullptr, nullptr, &prot), kErrAccess);
    EXPECT_EQ(prot, -1);
    void* end = nullptr;
    ASSERT_EQ(query_protection(host(kHandlers + kPage + 7), nullptr, &end, nullptr), kOk);
    EXPECT_EQ(reinterpret_cast<uint64_t>(end), kHandlers + 2 * kPage);
}

using Batch = MemoryTest;

// Entries are carried out in order and there is no rollback. The third entry fails, so the count
// is 2, both mappings stay, and the unmap in the fourth entry does not run.
TEST_F(Batch, AFailingEntryStopsTheBatchAndKeepsWhatWasDone) {
    uint64_t phys = alloc_direct(kPage, 1);
    BatchEntry entries[4] = {
        {kHandlers, phys, kPage, kRW, 0, 0, 0},                       // map direct
        {kHandlers + kPage, 0, kPage, kProtCpuRead, 0, 0, 3},         // map flexible
        {kHandlers, 0, kPage, 0x40, 0, 0, 2},                         // protect with a bad protection
        {kHandlers + kPage, 0, kPage, 0, 0, 0, 1},                    // never reached
    };
    int32_t processed = -1;
    EXPECT_EQ(batch_map(entries, 4, &processed), kErrInvalid);
    EXPECT_EQ(processed, 2);
    EXPECT_EQ(entries[0].start, kHandlers);
    EXPECT_EQ(entries[1].start, kHandlers + kPage);
    EXPECT_EQ(runtime_memory_clamp(kHandlers, 2 * kPage), 2 * kPage);
    EXPECT_EQ(host_protection(kHandlers + kPage), "r--");
}

// Operation 4 changes protection and type together. It covers the first of two pages, so the
// mapping splits and the second page keeps type 0. Operation 5 is unknown and stops the batch
// after one entry.
TEST_F(Batch, ProtectsWithTypeAndRejectsUnknownOperations) {
    map_direct_at(kHandlers, 2 * kPage, kRW);
    BatchEntry entries[2] = {
        {kHandlers, 0, kPage, kProtCpuRead, 7, 0, 4},
        {kHandlers, 0, kPage, kRW, 0, 0, 5},
    };
    int32_t processed = -1;
    EXPECT_EQ(batch_map(entries, 2, &processed), kErrInvalid);
    EXPECT_EQ(processed, 1);
    VirtualQueryInfo info{};
    ASSERT_EQ(virtual_query(host(kHandlers), 0, &info, sizeof info), kOk);
    EXPECT_EQ(info.memory_type, 7);
    EXPECT_EQ(info.protection, kProtCpuRead);
    ASSERT_EQ(virtual_query(host(kHandlers + kPage), 0, &info, sizeof info), kOk);
    EXPECT_EQ(info.memory_type, 0);
    EXPECT_EQ(batch_map(nullptr, 1, &processed), kErrInvalid);
    EXPECT_EQ(batch_map(entries, -1, &processed), kErrInvalid);
    processed = -1;
    // An empty batch succeeds and still writes the count, which is why the value is set to -1
    // first.
    EXPECT_EQ(batch_map(entries, 0, &processed), kOk);
    EXPECT_EQ(processed, 0);
}

TEST_F(Batch, AnEntryArrayOutsideReadableMemoryIsAFault) {
    // Two entries at the end of a mapped page, and a count far beyond them: the copy stops at
    // the inaccessible range behind the page and nothing is carried out.
    map_direct_at(kHandlers, kPage, kRW);
    // Places the two entries so that the second ends exactly at the page end; a third entry would
    // start in inaccessible memory.
    auto* tail = reinterpret_cast<BatchEntry*>(host(kHandlers + kPage) - 2 * sizeof(BatchEntry));
    tail[0] = {kHandlers + kPage, 0, kPage, kRW, 0, 0, 3};
    tail[1] = tail[0];
    int32_t processed = -1;
    EXPECT_EQ(batch_map(tail, 0x7FFFFFFF, &processed), kErrFault);
    // The array is read in full before the first entry runs, so the count stays unwritten and the
    // valid first entry maps nothing.
    EXPECT_EQ(processed, -1);
    EXPECT_EQ(runtime_memory_clamp(kHandlers + kPage, kPage), 0u);
    EXPECT_EQ(batch_map(reinterpret_cast<BatchEntry*>(host(kHandlers + 4 * kPage)), 1, &processed), kErrFault);

    // A readable array that cannot take the mapped addresses back.
    ASSERT_EQ(batch_map(tail, 1, &processed), kOk);
    EXPECT_EQ(tail[0].start, kHandlers + kPage);
    // Has to be written now, because the next call makes the page that holds the array read-only.
    tail[1].start = kHandlers + 2 * kPage;
    ASSERT_EQ(kernel_mprotect(host(kHandlers), kPage, kProtCpuRead), kOk);
    // The entry can be read and is carried out, hence the count of 1, but its address cannot be
    // stored back, so the call reports a fault even though the work was done.
    EXPECT_EQ(batch_map(tail + 1, 1, &processed), kErrFault);
    EXPECT_EQ(processed, 1);
}

// Stands in for the GPU half's handler: a fault on a watched page lifts the watch.
std::atomic<int> watch_faults{0};
// Opens the 4 KiB host page around the fault address and returns, after which the processor
// repeats the failed access. The counter is atomic because it is changed inside a signal handler.
void LiftWatch(int, siginfo_t* info, void*) {
    watch_faults.fetch_add(1);
    const uintptr_t page = reinterpret_cast<uintptr_t>(info->si_addr) & ~uintptr_t{0xFFF};
    mprotect(reinterpret_cast<void*>(page), 0x1000, PROT_READ | PROT_WRITE);
}

TEST_F(Batch, AnEntryArrayUnderTheGpuWatchIsReadThroughTheFaultHandler) {
    // Guest memory the guest may read and write, watched by the GPU half (no host access): the
    // copy faults into the handler instead of failing.
    map_direct_at(kHandlers, kPage, kRW);
    auto* entries = reinterpret_cast<BatchEntry*>(host(kHandlers));
    entries[0] = {kHandlers + kPage, 0, kPage, kRW, 0, 0, 3};
    // The entry has to be written before this call: afterwards the test's own access would fault
    // with no handler installed yet.
    runtime_memory_gpu_protect(kHandlers, kPage, false, false);
    struct sigaction action = {}, previous = {};
    action.sa_sigaction = LiftWatch;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &action, &previous), 0);
    watch_faults = 0;
    int32_t processed = -1;
    const int32_t result = batch_map(entries, 1, &processed);
    // Puts the previous handler back before the checks, so that a later stray fault is not quietly
    // lifted by this one.
    sigaction(SIGSEGV, &previous, nullptr);
    EXPECT_EQ(result, kOk);
    EXPECT_EQ(processed, 1);
    // Shows that the copy really met the watch; without a fault the test would pass for the wrong
    // reason.
    EXPECT_GT(watch_faults.load(), 0);
    EXPECT_EQ(entries[0].start, kHandlers + kPage);
}

// The same entry goes through both calls. Address 0 lies outside the guest range, so a fixed map
// of it fails, whereas flags of 0 let the model choose an address. The refused call must leave the
// entry usable for the second one.
TEST_F(Batch, MapsAtTheCallsFlags) {
    uint64_t phys = alloc_direct(kPage);
    BatchEntry entry = {0, phys, kPage, kRW, 0, 0, 0};
    int32_t processed = 0;
    EXPECT_EQ(batch_map(&entry, 1, &processed), kErrInvalid) << "batch_map maps fixed: address 0 is refused";
    EXPECT_EQ(batch_map2(&entry, 1, &processed, 0), kOk);
    EXPECT_GE(entry.start, kGuestRangeStart) << "the placed address is written back";
}

using PosixMmap = MemoryTest;

// A call needs the anonymous flag, no file descriptor and offset 0; the three cases break one
// condition each. Failure is the all-ones pointer with the reason in the guest's errno, unlike the
// kernel functions, which return their code.
TEST_F(PosixMmap, MapsOnlyAnonymousMemory) {
    void* const failed = reinterpret_cast<void*>(~uintptr_t{0});
    struct Case {
        int32_t flags, fd;
        int64_t offset;
    };
    for (const Case& c : {Case{0x1000, 3, 0}, Case{0x0, -1, 0}, Case{0x1000, -1, 0x4000}}) {
        *runtime_errno() = 0;
        EXPECT_EQ(posix_mmap(nullptr, kPage, kRW, c.flags, c.fd, c.offset), failed);
        // 19 is ENODEV.
        EXPECT_EQ(*runtime_errno(), 19);
    }
    void* at = posix_mmap(nullptr, 100, kRW, 0x1002, -1, 0);
    ASSERT_NE(at, failed);
    // Asks about two pages and gets one, so the 100 bytes were rounded up to a single page and no
    // more.
    EXPECT_EQ(runtime_memory_clamp(reinterpret_cast<uint64_t>(at), 2 * kPage), kPage) << "rounded up to one page";
    static_cast<uint8_t*>(at)[99] = 1;

    // 0x1010 joins the anonymous flag 0x1000 and the fixed flag 0x10, so the result must be the
    // address passed in.
    void* fixed = posix_mmap(host(kHandlers), kPage, kRW, 0x1010, -1, 0);
    EXPECT_EQ(fixed, host(kHandlers));
    *runtime_errno() = 0;
    // Two pages are already in use, so a request for the whole flexible budget cannot be met;
    // errno 12 is ENOMEM.
    EXPECT_EQ(posix_mmap(nullptr, kFlexibleBudget, kRW, 0x1000, -1, 0), failed);
    EXPECT_EQ(*runtime_errno(), 12);
    EXPECT_EQ(posix_msync(at, kPage, 0), 0);
}

// Handlers are compared by address, so a name bound to the wrong function fails even if both
// behave alike. Two names share the unmap handler. The library part counts too: a known identifier
// with another library, or with none, finds nothing.
TEST(Resolve, BindsTheImportNamesOfTheMemoryFunctions) {
    struct Case {
        const char* name;
        void* want;
    };
    const Case cases[] = {
        {"pO96TwzOm5E#libkernel", reinterpret_cast<void*>(direct_size)},
        {"rTXw65xmLIA#libkernel", reinterpret_cast<void*>(direct_allocate)},
        {"L-Q3LEjIbgA#libkernel", reinterpret_cast<void*>(direct_map)},
        {"MBuItvba6z8#libkernel", reinterpret_cast<void*>(direct_release)},
        {"cQke9UuBQOk#libkernel", reinterpret_cast<void*>(direct_unmap)},
        {"BPE9s9vQQXo#libkernel", reinterpret_cast<void*>(posix_mmap)},
        {"tZY4+SZNFhA#libkernel", reinterpret_cast<void*>(posix_msync)},
        {"UqDGjXA5yUM#libkernel", reinterpret_cast<void*>(direct_unmap)},
        {"IWIBBdTHit4#libkernel", reinterpret_cast<void*>(map_flexible)},
        {"mL8NDH86iQI#libkernel", reinterpret_cast<void*>(map_flexible_named)},
        {"teiItL2boFw#libkernel", reinterpret_cast<void*>(release_flexible)},
        {"7oxv3PPCumo#libkernel", reinterpret_cast<void*>(reserve_range)},
        {"vSMAm3cxYTY#libkernel", reinterpret_cast<void*>(kernel_mprotect)},
        {"WFcfL2lzido#libkernel", reinterpret_cast<void*>(query_protection)},
        {"rVjRvHJ0X6c#libkernel", reinterpret_cast<void*>(virtual_query)},
        {"BC+OG5m9+bw#libkernel", reinterpret_cast<void*>(direct_memory_type)},
        {"2SKEx6bSq-4#libkernel", reinterpret_cast<void*>(batch_map)},
        // No import name binds these two.
        {"NcaWUxfMNIQ#libkernel", nullptr},  // sceKernelMapNamedDirectMemory
        {"kBJzF8x4SyE#libkernel", nullptr},  // sceKernelBatchMap2
        // Names compare whole.
        {"pO96TwzOm5E#libc", nullptr},
        {"BPE9s9vQQXo#libScePosix", nullptr},
        {"BPE9s9vQQXo", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(runtime_memory_resolve(c.name), c.want) << c.name;
    EXPECT_EQ(runtime_memory_resolve(nullptr), nullptr);
}

// Values from 5056 to 16384 are accepted, both ends included, and must consist of digits alone.
// Everything else gives the default rather than the nearest bound: 16385 gives 5056, not 16384.
// The number that overflows 64 bits takes the same path.
TEST(DirectMemorySize, ComesFromTheEnvironmentWithinBounds) {
    struct Case {
        const char* value;
        uint64_t mb;
    };
    const Case cases[] = {
        {nullptr, 5056}, {"", 5056},     {"5055", 5056}, {"5056", 5056},   {"8192", 8192},
        {"16384", 16384}, {"16385", 5056}, {"8192x", 5056}, {" 8192", 5056}, {"-8192", 5056},
        {"99999999999999999999999", 5056},
    };
    for (const Case& c : cases)
        EXPECT_EQ(memory_direct_size_from(c.value), c.mb << 20) << (c.value ? c.value : "(unset)");
}

}  // namespace
} // namespace handlers_test
