// The buffer cache's arenas on the software device (host-mirror mode there), the device-address
// page table read by a compute shader, the stream ring with ticks the host signals, and the
// sparse-mode binds as data. Validation and synchronisation validation are on.
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "buffer_test_util.h"
#include "gpu_fixture.h"
#include "read_through_page_table.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "no_rasterizer.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace VideoCore {
namespace buffer_arena_test {
namespace {

using Vulkan::Testing::GpuSuiteBase;
using Vulkan::Testing::ProcessScheduler;

using Test::NoRasterizer;

// The expected values follow one pattern: the page is the largest power of two of which two fit in
// the limit, from 4 GiB down to 1 GiB. The largest arena is the limit rounded down to whole pages,
// but at least one page. A limit of 4 GiB - 1 cannot hold two 2 GiB pages, so it gets 1 GiB pages,
// and three of them make 3 GiB.
TEST(ArenaGeometry, PageAndBlockFromTheLimits) {
    struct Case {
        u64 limit;
        u64 alignment;
        u64 page_bits;
        u32 block_size;
        u64 max_arena;
    };
    constexpr u64 GiB = 1ull << 30;
    const Case cases[] = {
        {8 * GiB, 64 << 10, 32, 64 << 10, 8 * GiB},      // two 4 GiB pages fit
        {4 * GiB, 64 << 10, 31, 64 << 10, 4 * GiB},      // the example: 2 GiB pages, 64 KiB blocks
        {4 * GiB - 1, 64 << 10, 30, 64 << 10, 3 * GiB},  // one byte less: 1 GiB pages
        {2 * GiB, 64 << 10, 30, 64 << 10, 2 * GiB},      // an import heap of 2 GiB
        {GiB / 2, 4096, 30, 16384, GiB},                 // stops at 1 GiB; blocks at least 16 KiB
        {4 * GiB, 48 << 10, 31, 0, 0},                   // 48 KiB: not a power of two
    };
    for (const Case& c : cases) {
        const ArenaGeometry g = ComputeArenaGeometry(c.limit, c.alignment);
        EXPECT_EQ(g.arena_page_bits, c.page_bits) << c.limit;
        EXPECT_EQ(g.block_size, c.block_size) << c.limit;
        // A block size of 0 is how an unusable alignment is reported. The page bits are still
        // filled in and checked above, but the checks below would divide by zero.
        if (c.block_size == 0) {
            continue;
        }
        // The pages together cover a 40-bit address space: 30 page bits give 2^10 = 1024 pages,
        // and with 64 KiB blocks each of them has 2^14 = 16384 blocks.
        EXPECT_EQ(g.num_arena_pages, 1ull << (40 - c.page_bits));
        EXPECT_EQ(g.blocks_per_arena_page, (1ull << c.page_bits) / c.block_size);
        EXPECT_EQ(u64{1} << g.blocks_per_arena_page_shift, g.blocks_per_arena_page);
        EXPECT_EQ(g.max_arena_size, c.max_arena) << c.limit;
        EXPECT_EQ(g.page_lowered, c.page_bits < 32);
    }
    // 2^40 / 64 KiB entries of 8 bytes: a 128 MiB page table.
    const ArenaGeometry mirror = ComputeArenaGeometry(2 * GiB, 64 << 10);
    // The page size cancels out of this product: 1024 pages * 16384 blocks * 8 bytes = 2^27.
    // Larger pages would mean fewer pages with more blocks, and a table of the same size.
    EXPECT_EQ(mirror.num_arena_pages * mirror.blocks_per_arena_page * 8, 128ull << 20);
}

// Backings and requests are in block numbers, binds in bytes. For a backing clipped to [base,
// end), the resource offset counts from base and the memory offset is the backing's own offset
// plus the blocks clipped off its front. Request 15 to 25 takes blocks 15 to 20 from five blocks
// into the first backing, then blocks 20 to 25 from the start of the second, whose memory offset
// is itself five blocks.
TEST(ArenaBinds, ResidentBackingsGiveTheBindsOfTheFormula) {
    const auto memory = [](u64 handle) { return vk::DeviceMemory{reinterpret_cast<VkDeviceMemory>(handle)}; };
    constexpr u32 kShift = 16;
    // Blocks 30 to 40 are left without backing, so a request for exactly that span expects no
    // binds. The third backing continues the first one's memory (block 10 follows 0 to 10) but not
    // its addresses, so the two stay separate entries.
    IntervalList<Backing> resident;
    resident.Add({10, 20, memory(1), 0, kShift});
    resident.Add({20, 30, memory(2), 5ull << kShift, kShift});
    resident.Add({40, 41, memory(1), 10ull << kShift, kShift});
    struct Case {
        u64 base;
        u64 end;
        std::vector<vk::SparseMemoryBind> binds;
    };
    const Case cases[] = {
        {15, 25,
         {{.resourceOffset = 0, .size = 5ull << kShift, .memory = memory(1), .memoryOffset = 5ull << kShift},
          {.resourceOffset = 5ull << kShift, .size = 5ull << kShift, .memory = memory(2),
           .memoryOffset = 5ull << kShift}}},
        {0, 12, {{.resourceOffset = 10ull << kShift, .size = 2ull << kShift, .memory = memory(1), .memoryOffset = 0}}},
        {30, 40, {}},
        {25, 64,
         {{.resourceOffset = 0, .size = 5ull << kShift, .memory = memory(2), .memoryOffset = 10ull << kShift},
          {.resourceOffset = 15ull << kShift, .size = 1ull << kShift, .memory = memory(1),
           .memoryOffset = 10ull << kShift}}},
    };
    for (const Case& c : cases) {
        SparseBinds binds;
        AppendResidentBinds(resident, c.base, c.end, kShift, binds);
        // The vectors are compared element by element, so the binds must also come out in
        // ascending address order.
        EXPECT_EQ(std::vector<vk::SparseMemoryBind>(binds.begin(), binds.end()), c.binds) << c.base;
    }
    // Contiguous memory of one allocation merges; a different offset does not.
    EXPECT_EQ(resident.Size(), 3u);
    // Blocks 41 to 43 continue 40 to 41 in both address and memory (10 + 1 = 11), so the entry
    // grows and the count stays 3. Block 43 would need memory block 13 to join; with 99 it becomes
    // a fourth entry.
    resident.Add({41, 43, memory(1), 11ull << kShift, kShift});
    EXPECT_EQ(resident.Size(), 3u);
    resident.Add({43, 44, memory(1), 99ull << kShift, kShift});
    EXPECT_EQ(resident.Size(), 4u);
}

// For non-coherent memory the size is rounded up to whole atoms, 100 to 128, so that a flush
// covers whole atoms; coherent memory keeps 100. The alignment must suit both the caller and the
// atom: 0 gives the atom itself, and 96 with an atom of 64 gives 192, their least common multiple.
TEST(StreamRing, PieceLayoutAndPlacementSwitch) {
    struct Case {
        u64 size, alignment, atom;
        bool non_coherent;
        u64 out_size, out_alignment;
    };
    for (const Case& c : {Case{100, 256, 64, true, 128, 256}, Case{100, 256, 64, false, 100, 256},
                          Case{100, 0, 64, true, 128, 64}, Case{100, 96, 64, true, 128, 192},
                          Case{128, 0, 64, true, 128, 64}}) {
        const auto layout = StreamBuffer::LayoutPiece(c.size, c.alignment, c.atom, c.non_coherent);
        EXPECT_EQ(layout.size, c.out_size) << c.size << " " << c.alignment;
        EXPECT_EQ(layout.alignment, c.out_alignment) << c.size << " " << c.alignment;
    }
    // An unset variable and an unknown word both give 2. The match is case-sensitive, which is why
    // "Host" counts as unknown.
    EXPECT_EQ(ParseStreamMemory(nullptr), 2u);
    EXPECT_EQ(ParseStreamMemory("device"), 0u);
    EXPECT_EQ(ParseStreamMemory("host"), 1u);
    EXPECT_EQ(ParseStreamMemory("Host"), 2u);
    EXPECT_EQ(BufferTypeName(static_cast<MemoryType>(9)), "Invalid");
    EXPECT_EQ(BufferTypeName(MemoryType::Sparse), "Sparse");
}

// The device objects are static, so arenas and resident ranges made by one test are still there
// for the next. The tests therefore work on different arena pages: the migration test on 0 to 2,
// the page table test on 4 and 5. A new test that creates arenas should take pages of its own.
class BufferArena : public GpuSuiteBase {
protected:
    static void SetUpTestSuite() {
        GpuSuiteBase::SetUpTestSuite();
        // A cache that already exists is kept. The teardown resets the pointer to null, so a
        // repeated run of the suite builds a new one.
        if (cache != nullptr) {
            return;
        }
        scheduler = &ProcessScheduler(*instance);
        runtime = new Vulkan::Runtime(*instance, *scheduler);
        page_manager = new PageManager(&no_rasterizer);
        // The suite is set up before any fixture object exists, so the per-test watch cannot catch
        // the constructor's output. This local one does, and its text is kept for the construction
        // test.
        StderrValidationWatch watch;
        cache = new BufferCache(*instance, *scheduler, *runtime, nullptr, nullptr, *page_manager);
        construction_log = watch.Finish();
    }
    static void TearDownTestSuite() {
        StderrValidationWatch watch;
        delete cache;
        cache = nullptr;
    }

    void FullBarrier() {
        VideoCore::Test::FullBarrier(*runtime, *scheduler);
    }
    std::vector<u8> ReadBack(const Buffer& source, u64 offset, u64 size) {
        return VideoCore::Test::ReadBack(*instance, *runtime, *scheduler, source, offset, size);
    }

    // Copies the bytes because the offset need not be aligned for a u32. The caller must leave
    // four bytes after the offset; there is no bounds check.
    static u32 WordAt(const std::vector<u8>& bytes, u64 offset) {
        u32 word = 0;
        std::memcpy(&word, bytes.data() + offset, sizeof(word));
        return word;
    }

    // Made anew with each test's fixture object, so the text Finish() returns holds that test's
    // output and not that of earlier tests.
    StderrValidationWatch watch;

    inline static Vulkan::Scheduler* scheduler = nullptr;
    inline static Vulkan::Runtime* runtime = nullptr;
    inline static NoRasterizer no_rasterizer;
    inline static PageManager* page_manager = nullptr;
    inline static BufferCache* cache = nullptr;
    inline static std::string construction_log;
};

TEST_F(BufferArena, ConstructionChoosesTheMirrorAndLogsTheLoweredPage) {
    if (instance->IsSparseResidencySupported()) {
        GTEST_SKIP() << "the device has sparse residency";
    }
    ASSERT_EQ(cache->Mode(), ArenaMode::HostMirror);
    const ArenaGeometry& g = cache->Geometry();
    const std::string line = fmt::format("Buffer arenas of {} MiB (driver buffer limit {} MiB)",
                                         g.arena_page_size >> 20, instance->GetMaxBufferSize() >> 20);
    EXPECT_NE(construction_log.find(line), std::string::npos) << construction_log;
    // This device: a 4 GiB - 1 buffer limit gives 1 GiB pages.
    if (instance->GetMaxBufferSize() == (4ull << 30) - 1) {
        EXPECT_NE(construction_log.find("Buffer arenas of 1024 MiB (driver buffer limit 4095 MiB)"),
                  std::string::npos);
    }
    EXPECT_EQ(g.block_size, BufferCache::MIRROR_BLOCK_SIZE);
    EXPECT_EQ(cache->GetSparsePageShift(), 16u);
    // One 8-byte entry for each 64 KiB block of the 40-bit space, whatever arena page size the
    // device gets.
    EXPECT_EQ(cache->GetBdaPageTableBuffer()->SizeBytes(), 128ull << 20);
    EXPECT_EQ(cache->GetGdsBuffer()->SizeBytes(), 65536u);
    EXPECT_EQ(cache->GetStreamBuffer().SizeBytes(), 128ull << 20);
}

TEST_F(BufferArena, RequestAcrossTwoArenasMigratesAndKeepsTheBytes) {
    const ArenaGeometry& g = cache->Geometry();
    const u64 bpp = g.blocks_per_arena_page;
    const u64 page = g.arena_page_size;
    // Both arguments are block numbers and the last one is inclusive: bpp - 1 is the last block of
    // page 0 and bpp the first of page 1. A request inside one page returns the arena of the whole
    // page, so blocks 3 to 17 give the same arena as block bpp - 1.
    const Buffer* first = cache->GetArena(bpp - 1, bpp - 1);
    const Buffer* second = cache->GetArena(bpp, bpp);
    ASSERT_NE(first, second);
    EXPECT_EQ(first->CpuAddr(), 0u);
    EXPECT_EQ(second->CpuAddr(), page);
    EXPECT_EQ(cache->GetArena(3, 17), first);
    // The patterns sit on either side of the page border, so one 8 KiB read across it shows
    // whether both old arenas were copied to the right place.
    runtime->FillBuffer(*first, page - 4096, 4096, 0xA1A1A1A1);
    runtime->FillBuffer(*second, 0, 4096, 0xB2B2B2B2);

    const Buffer* merged = cache->GetArena(bpp - 1, bpp);
    ASSERT_NE(merged, first);
    ASSERT_NE(merged, second);
    EXPECT_EQ(merged->CpuAddr(), 0u);
    EXPECT_EQ(merged->SizeBytes(), 2 * page);
    // Both page slots must now lead to the merged arena, also for blocks outside the request that
    // caused the merge.
    EXPECT_EQ(cache->GetArena(0, 0), merged);
    EXPECT_EQ(cache->GetArena(bpp + 5, bpp + 5), merged);
    std::vector<u8> bytes = ReadBack(*merged, page - 4096, 8192);
    EXPECT_EQ(WordAt(bytes, 0), 0xA1A1A1A1u);
    EXPECT_EQ(WordAt(bytes, 4092), 0xA1A1A1A1u);
    EXPECT_EQ(WordAt(bytes, 4096), 0xB2B2B2B2u);

    // Page 2 of its own, then a request over pages 1 and 2: the merged arena and page 2 together
    // pass the arena limit here, so a two-page arena over pages 1 and 2 serves the request.
    const Buffer* third = cache->GetArena(2 * bpp, 2 * bpp);
    runtime->FillBuffer(*third, 0, 4096, 0xC3C3C3C3);
    runtime->FillBuffer(*merged, 2 * page - 4096, 4096, 0xD4D4D4D4);
    const Buffer* across = cache->GetArena(2 * bpp - 1, 2 * bpp);
    // With 1 GiB pages and a 2 GiB maximum, three pages are too many and the two-page arena is
    // expected. A 3 GiB maximum fits them exactly and takes the other branch.
    if (3 * page > g.max_arena_size) {
        EXPECT_EQ(across->CpuAddr(), page);
        EXPECT_EQ(across->SizeBytes(), 2 * page);
        EXPECT_EQ(cache->GetArena(2 * bpp - 1, 2 * bpp), across) << "one per start page";
        EXPECT_EQ(cache->GetArena(2 * bpp, 2 * bpp), third) << "page slots stay";
    } else {
        EXPECT_EQ(across->SizeBytes(), 3 * page);
    }
    // Subtracting the arena's own start makes this the same guest window in both branches: page -
    // 4096 into an arena that starts at page 1, 2 * page - 4096 into one that starts at 0.
    bytes = ReadBack(*across, 2 * page - across->CpuAddr() - 4096, 8192);
    EXPECT_EQ(WordAt(bytes, 0), 0xD4D4D4D4u);
    EXPECT_EQ(WordAt(bytes, 4096), 0xC3C3C3C3u);
    EXPECT_TRUE(cache->PendingBinds().empty()) << "the mirror binds nothing";

    const std::string log = watch.Finish();
    size_t migrations = 0;
    for (size_t at = log.find("Migrating arena"); at != std::string::npos;
         at = log.find("Migrating arena", at + 1)) {
        ++migrations;
    }
    // The same total is expected whichever branch ran above.
    EXPECT_EQ(migrations, 3u);
}

TEST_F(BufferArena, PageTableEntriesLeadShadersToTheArenaBytes) {
    const ArenaGeometry& g = cache->Geometry();
    const u64 bpp = g.blocks_per_arena_page;
    const u32 shift = g.block_shift;
    const u64 b4 = 4 * bpp;
    const u64 b5 = 5 * bpp;
    const Buffer* arena4 = cache->GetArena(b4, b4 + 10);
    const Buffer* arena5 = cache->GetArena(b5, b5);
    ASSERT_NE(arena4, arena5);
    // The last block is inclusive here too: b4 to b4 + 3 makes four blocks resident, and the next
    // call extends them to b4 + 6. That is why the range found below ends at b4 + 7.
    cache->EnsureResident(arena4, b4, b4 + 3);
    cache->EnsureResident(arena4, b4 + 2, b4 + 6); // only the gap b4 + 4 .. b4 + 6 is added
    cache->EnsureResident(arena5, b5, b5 + 1);
    cache->EnsureResident(arena5, b5, b5 + 1); // nothing missing

    const auto& resident = cache->ResidentRanges();
    const auto it4 = resident.Find(b4);
    ASSERT_NE(it4, resident.end());
    EXPECT_EQ(it4->start, b4);
    EXPECT_EQ(it4->end, b4 + 7);
    EXPECT_FALSE(resident.Contains(b4 + 7));

    // The table is indexed by block number, so block b4 has its entry at byte b4 * 8. Each read
    // takes one entry more than was made resident, to show that the neighbour stayed zero.
    const std::vector<u8> table4 = ReadBack(*cache->GetBdaPageTableBuffer(), b4 * 8, 8 * 8);
    const std::vector<u8> table5 = ReadBack(*cache->GetBdaPageTableBuffer(), b5 * 8, 3 * 8);
    const auto entry = [](const std::vector<u8>& table, u64 k) {
        u64 value = 0;
        std::memcpy(&value, table.data() + k * 8, 8);
        return value;
    };
    for (u64 k = 0; k < 7; ++k) {
        // An entry is the device address of the block's first byte: the arena's device address
        // plus the block's distance from the arena's guest start. A reader adds the offset within
        // the block.
        EXPECT_EQ(entry(table4, k),
                  arena4->BufferDeviceAddress() + ((b4 + k) << shift) - arena4->CpuAddr())
            << k;
    }
    EXPECT_EQ(entry(table4, 7), 0u);
    EXPECT_EQ(entry(table5, 0), arena5->BufferDeviceAddress() + (b5 << shift) - arena5->CpuAddr());
    EXPECT_EQ(entry(table5, 1), arena5->BufferDeviceAddress() + ((b5 + 1) << shift) - arena5->CpuAddr());
    EXPECT_EQ(entry(table5, 2), 0u);

    // Words written through the arenas, read by a shader through the page table.
    const u64 addresses[4] = {(b4 << shift) + 0x100, ((b4 + 6) << shift) + 0xFFFC,
                              (b5 << shift) + 0x40, ((b4 + 9) << shift) + 0x10};
    const u32 words[3] = {0x11111111, 0x22222222, 0x33333333};
    runtime->FillBuffer(*arena4, addresses[0] - arena4->CpuAddr(), 4, words[0]);
    runtime->FillBuffer(*arena4, addresses[1] - arena4->CpuAddr(), 4, words[1]);
    runtime->FillBuffer(*arena5, addresses[2] - arena5->CpuAddr(), 4, words[2]);

    const vk::Device device = instance->GetDevice();
    Buffer results{*instance, 0, 16, MemoryType::HostCached, "results"};
    // The shader reads this block by offset, so the order and sizes must match its declaration. It
    // takes 8 + 8 + 32 + 4 + 4 = 56 bytes, below the 128 that Vulkan guarantees for push
    // constants.
    struct Push {
        u64 table;
        u64 results;
        u64 addresses[4];
        u32 block_shift;
        u32 pad;
    } push{cache->GetBdaPageTableBuffer()->BufferDeviceAddress(), results.BufferDeviceAddress(),
           {addresses[0], addresses[1], addresses[2], addresses[3]}, shift, 0};
    auto [module_result, module] = device.createShaderModuleUnique({
        .codeSize = sizeof(read_through_page_table),
        .pCode = read_through_page_table,
    });
    ASSERT_EQ(module_result, vk::Result::eSuccess);
    const vk::PushConstantRange range{.stageFlags = vk::ShaderStageFlagBits::eCompute,
                                      .offset = 0,
                                      .size = sizeof(Push)};
    auto [layout_result, layout] =
        device.createPipelineLayoutUnique({.pushConstantRangeCount = 1, .pPushConstantRanges = &range});
    ASSERT_EQ(layout_result, vk::Result::eSuccess);
    auto [pipeline_result, pipeline] = device.createComputePipelineUnique(
        {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = *module, .pName = "main"},
             .layout = *layout});
    ASSERT_EQ(pipeline_result, vk::Result::eSuccess);
    // Makes the words filled above visible to the shader. The barrier after the dispatch does the
    // same for the shader's results before the host reads them.
    FullBarrier();
    scheduler->Record([&](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        cmdbuf.pushConstants(*layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(Push), &push);
        cmdbuf.dispatch(1, 1, 1);
    });
    FullBarrier();
    scheduler->Finish();
    // Cached host memory may be non-coherent, so the range is invalidated after the GPU has
    // finished and before the mapped bytes are read.
    results.Invalidate(0, 16);
    u32 read[4] = {};
    std::memcpy(read, results.MappedData().data(), sizeof(read));
    EXPECT_EQ(read[0], words[0]);
    EXPECT_EQ(read[1], words[1]);
    EXPECT_EQ(read[2], words[2]);
    EXPECT_EQ(read[3], 0xDEADDEADu) << "a block that is not resident has no entry";

    const std::string log = watch.Finish();
    const auto has = [&](u64 start, u64 end) {
        return log.find(fmt::format("Making range start={}, end={} resident", start, end)) !=
               std::string::npos;
    };
    // The log gives half-open ranges. The second request must appear as its missing part, b4 + 4
    // to b4 + 7, and not as the whole b4 + 2 to b4 + 7.
    EXPECT_TRUE(has(b4, b4 + 4));
    EXPECT_TRUE(has(b4 + 4, b4 + 7));
    EXPECT_TRUE(has(b5, b5 + 2));
    EXPECT_FALSE(has(b4 + 2, b4 + 7));
}

using Gate = Vulkan::Testing::HostGate;

TEST_F(BufferArena, StreamRingWaitsOnlyForThePiecesItReuses) {
    constexpr u64 kRing = 65536;
    StreamBuffer ring{*instance, *scheduler, MemoryType::Stream, kRing};
    ASSERT_TRUE(ring.IsCoherent()) << "the software device's stream memory";
    Gate gate{instance->GetDevice()};

    // Pass 1. Tick A: three pieces; Map(100, 256) on a coherent ring prepares 100 bytes.
    auto [p0, o0] = ring.Map(100, 256, false);
    ASSERT_NE(p0, nullptr);
    EXPECT_EQ(o0, 0u);
    ring.Commit();
    auto [p1, o1] = ring.Map(100, 256, false);
    // The first piece ends at 100 and the next 256-byte boundary is 256. This piece ends at 356,
    // where the copy below starts, and that one ends at 1356.
    EXPECT_EQ(o1, 256u);
    ring.Commit();
    const u8 bytes[1000] = {7, 8, 9};
    EXPECT_EQ(ring.Copy(bytes, 1000), 356u);
    EXPECT_EQ(ring.MappedData()[357], 8);
    // The submission cannot complete before gate value 1 is opened, so the test decides when the
    // ring's pieces become free.
    const u64 tick_a = gate.Submit(*scheduler, 1);
    EXPECT_EQ(ring.LastTick(), tick_a);
    // Tick B and tick C.
    EXPECT_EQ(ring.Reserve(40000, 0, false), std::optional<u64>{1356});
    const u64 tick_b = gate.Submit(*scheduler, 2);
    // The reservations now fill the ring up to 41356 + 20000 = 61356, which leaves 4180 of the
    // 65536 bytes.
    EXPECT_EQ(ring.Reserve(20000, 0, false), std::optional<u64>{41356});
    const u64 tick_c = gate.Submit(*scheduler, 3);

    // Pass 2: 30000 bytes do not fit at 61356; at 0 they reuse tick A's pieces.
    EXPECT_EQ(ring.Reserve(30000, 0, false), std::nullopt);
    gate.Open(1);
    scheduler->Wait(tick_a); // the gate lets it pass; the device still has to get there
    // Tick A's three pieces share one watch that ends at the third piece.
    EXPECT_EQ(ring.Reserve(1356, 0, false), std::optional<u64>{0});
    EXPECT_EQ(ring.Reserve(1, 0, false), std::nullopt) << "tick B still holds the space";
    // Waiting allowed: it waits for tick B (which the gate now lets pass) and not for tick C,
    // whose gate stays shut. (The gate is opened first: the validation layer serialises a host
    // signal behind a wait on another thread.)
    gate.Open(2);
    // Bytes 1356 to 11356 lie inside tick B's piece, which runs to 41356, so tick C's piece is not
    // touched and needs no wait.
    EXPECT_EQ(ring.Reserve(10000, 0, true), std::optional<u64>{1356});
    EXPECT_TRUE(scheduler->IsFree(tick_b));
    EXPECT_FALSE(scheduler->IsFree(tick_c));

    // The whole ring once the previous pass is done; one byte more never fits.
    gate.Open(3);
    // Gate value 3 has to be open by now, or this would wait for tick C without end.
    scheduler->Finish();
    // The ring stands at 11356, so a request for its full size has to start again at 0, which
    // works because no earlier tick is pending any more.
    auto [whole, whole_offset] = ring.Map(kRing, 0, false);
    EXPECT_NE(whole, nullptr);
    EXPECT_EQ(whole_offset, 0u);
    // Waiting is allowed here, yet the call must return null at once, since no amount of waiting
    // makes room for more than the ring's size.
    auto [none, none_offset] = ring.Map(kRing + 1, 0, true);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(none_offset, 0u);
    EXPECT_TRUE(scheduler->IsFree(tick_a));
}

} // namespace
} // namespace buffer_arena_test
} // namespace VideoCore
