// Compute queues: mapping rings, doorbells, and the compute walker with its cut packets,
// release-memory fences, patched dispatches and register writes.

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/platform.h"
#include "shim/hle_symbols.h"
#include "tests/command_processor/recording_rasterizer.h"
#include "video_core/amdgpu/tests/cp_test_util.h"

namespace compute_test {
namespace {

using namespace Testing;
using namespace Libraries::GnmDriver;
using AmdGpu::Liverpool;
using Op = AmdGpu::PM4ItOpcode;
using Platform::InterruptId;

// Drives compute queues end to end: a test fills a guest-memory ring with one-dword type 2
// packets, places real packets at chosen dword offsets, maps the ring and moves its doorbell. The
// processor walks the new stretch on its own time, so checks come after it has gone idle. Results
// are read from the recorded rasterizer calls, the guest read pointer and the dispatch state kept
// for each virtual queue. Virtual queue ids start at 1, and several tests need a processor with no
// ring mapped yet. The death tests repeat the setup in a child process.
constexpr u32 Filler = 0x80000000u;

class ComputeTest : public ::testing::Test {
protected:
    void SetUp() override {
        Core::Loader::SymbolsResolver resolver;
        RegisterLib(&resolver);
        lp = GetLiverpool();
        rasterizer = std::make_unique<RecordingRasterizer>(*lp);
        lp->BindRasterizer(rasterizer.get());
        read_ptr = reinterpret_cast<u32*>(arena.Alloc(4));
    }
    // Work still in flight may call the recorder, so the queues drain before it is unbound. A
    // timeout in Idle() returns from Idle() only, so the unbinding still runs.
    void TearDown() override {
        Idle();
        lp->BindRasterizer(nullptr);
    }
    void Idle() { ASSERT_TRUE(WaitFor([&] { return lp->IsGpuIdle(); })); }

    // A ring of fillers with packets placed at dword offsets.
    VAddr Ring(u32 dwords) {
        const VAddr ring = arena.Alloc(u64{dwords} * 4);
        for (u32 i = 0; i < dwords; ++i) {
            reinterpret_cast<u32*>(ring)[i] = Filler;
        }
        return ring;
    }
    // Copies without a bounds check: at + words.size() has to stay within the ring.
    void Place(VAddr ring, u32 at, const std::vector<u32>& words) {
        std::memcpy(reinterpret_cast<u32*>(ring) + at, words.data(), words.size() * 4);
    }
    // Pipe and queue may repeat between calls; each mapping still gets its own virtual queue id.
    // All rings of a test share the one read pointer.
    int Map(VAddr ring, u32 dwords, u32 pipe = 0) {
        return sceGnmMapComputeQueue(pipe, 0, ring, dwords, read_ptr);
    }
    // The offset is an absolute dword position in the ring, not a number of new dwords.
    void Ring(int vqid, u32 offset) {
        sceGnmDingDong(static_cast<u32>(vqid), offset);
        Idle();
    }
    std::vector<u64> DispatchedX() {
        std::vector<u64> xs;
        for (const auto& call : rasterizer->Calls("DispatchDirect")) {
            xs.push_back(call.cs_state.dim_x);
        }
        return xs;
    }

    // Declared first and so destroyed last: the guest memory outlives the recorder.
    GuestArena arena;
    Liverpool* lp = nullptr;
    std::unique_ptr<RecordingRasterizer> rasterizer;
    u32* read_ptr = nullptr;
};

// Five dwords with the header, the length the cut-packet tests count on. The last 1 is the
// initiator with its compute enable bit.
std::vector<u32> Dispatch(u32 x) {
    return Pkt(Op::DispatchDirect, {x, 1, 1, 1});
}

TEST_F(ComputeTest, MappingChecksItsArguments) {
    const VAddr ring = Ring(1024);
    struct Row {
        u32 pipe, queue;
        VAddr base;
        u32 size;
        VAddr read;
        int expected;
    };
    const VAddr rp = reinterpret_cast<VAddr>(read_ptr);
    // Each row spoils one argument and keeps the others valid, so the code names the check that
    // refused: 0x1000080 is 128 past a multiple of 256, 1000 is not a power of two, and rp + 2 is
    // not dword aligned.
    const Row rows[] = {
        {7, 0, ring, 1024, rp, static_cast<int>(0x80D17000)},
        {0, 8, ring, 1024, rp, static_cast<int>(0x80D17001)},
        {0, 0, 0x1000080, 1024, rp, static_cast<int>(0x80D17003)},
        {0, 0, ring, 0, rp, static_cast<int>(0x80D17002)},
        {0, 0, ring, 1000, rp, static_cast<int>(0x80D17002)},
        {0, 0, ring, 1024, rp + 2, static_cast<int>(0x80D17004)},
        {0, 0, ring, 1024, 0, static_cast<int>(0x80D17004)},
        {0, 0, UnmappedAddress, 1024, rp, static_cast<int>(0x80D17003)},
        {0, 0, ring, 1024, UnmappedAddress, static_cast<int>(0x80D17004)},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(sceGnmMapComputeQueue(row.pipe, row.queue, row.base, row.size,
                                        reinterpret_cast<u32*>(row.read)),
                  row.expected)
            << row.pipe << " " << row.queue << " " << std::hex << row.base << " " << row.size;
    }
    *read_ptr = 0xAAAA;
    // Mapping resets the read pointer to 0; the 0xAAAA written before would show if it did not.
    const int first = Map(ring, 1024);
    EXPECT_EQ(first, 1) << "the first mapping of a fresh processor";
    EXPECT_EQ(*read_ptr, 0u);
    // 56 queues at most.
    std::vector<int> vqids{first};
    // Every mapping here asks for pipe 0, queue 0, so the limit counts mapped rings and not
    // distinct pairs. The 57th gets the same code as a bad queue number.
    for (int i = 1; i < 56; ++i) {
        vqids.push_back(Map(ring, 1024));
    }
    EXPECT_EQ(vqids.back(), 56);
    EXPECT_EQ(Map(ring, 1024), static_cast<int>(0x80D17001));
    EXPECT_EQ(sceGnmUnmapComputeQueue(7), 0);
    EXPECT_EQ(Map(ring, 1024), 7) << "the freed slot is reused";
    // Doorbells and unmappings that name no ring change nothing.
    for (const u32 vqid : {0u, 57u, 1000u}) {
        sceGnmDingDong(vqid, 10);
        EXPECT_EQ(sceGnmUnmapComputeQueue(vqid), 0);
    }
    EXPECT_EQ(sceGnmUnmapComputeQueue(7), 0);
    sceGnmDingDong(7, 10);
    sceGnmDingDong(1, 2000); // beyond the ring
    // A wrongly accepted doorbell would move the read pointer later, from the processor, so the
    // check has to wait. The shared read pointer covers all the rings at once.
    Idle();
    EXPECT_EQ(*read_ptr, 0u) << "nothing was submitted";
}

TEST_F(ComputeTest, DoorbellsSubmitTheWrittenStretchesAndTheReadPointerFollows) {
    const VAddr ring = Ring(1024);
    Place(ring, 10, Dispatch(1));
    Place(ring, 300, Dispatch(2));
    Place(ring, 1010, Dispatch(3));
    const int vqid = Map(ring, 1024);
    ASSERT_EQ(vqid, 1);
    // Submits [0, 256), which holds only the dispatch at 10. The next doorbell adds [256, 1000)
    // with the one at 300; the one at 1010 stays unread until the wrap.
    Ring(vqid, 256);
    EXPECT_EQ(*read_ptr, 256u);
    EXPECT_EQ(DispatchedX(), (std::vector<u64>{1}));
    Ring(vqid, 1000);
    EXPECT_EQ(*read_ptr, 1000u);
    Ring(vqid, 1000); // the same offset: nothing
    // The game writes the start of the ring again, then wraps: [1000, 1024), then [0, 100).
    for (u32 i = 0; i < 256; ++i) {
        // The dispatch at dword 10 lies in [0, 100) and would run a second time after the wrap.
        reinterpret_cast<u32*>(ring)[i] = Filler;
    }
    Place(ring, 50, Dispatch(4));
    // 100 is below the last offset 1000, which means a wrap: dispatch 3 runs from the tail, then 4
    // from the start. Had the repeated 1000 counted as a full lap, 3, 1 and 2 would have been
    // recorded as well.
    Ring(vqid, 100);
    EXPECT_EQ(*read_ptr, 100u);
    EXPECT_EQ(DispatchedX(), (std::vector<u64>{1, 2, 3, 4}));
}

TEST_F(ComputeTest, PacketCutByARangeEndRunsWhenTheRestArrives) {
    const VAddr ring = Ring(1024);
    Place(ring, 254, Dispatch(9));
    const int vqid = Map(ring, 1024);
    Ring(vqid, 256); // two of its five dwords
    // The read pointer passes dwords 254 and 255 although their packet has not run, so the
    // processor has to keep them until 256 to 258 arrive.
    EXPECT_EQ(*read_ptr, 256u);
    EXPECT_TRUE(DispatchedX().empty());
    Ring(vqid, 300);
    EXPECT_EQ(*read_ptr, 300u);
    EXPECT_EQ(DispatchedX(), (std::vector<u64>{9}));

    // Spread over three ranges.
    Place(ring, 398, Dispatch(10));
    // The packet covers dwords 398 to 402. This doorbell brings only its header, the next one 399
    // and 400, and the one at 420 the rest.
    Ring(vqid, 399);
    Ring(vqid, 401);
    EXPECT_EQ(*read_ptr, 401u);
    EXPECT_EQ(DispatchedX().size(), 1u) << "four of five dwords: still waiting";
    Ring(vqid, 420);
    EXPECT_EQ(*read_ptr, 420u);
    EXPECT_EQ(DispatchedX(), (std::vector<u64>{9, 10}));
}

TEST_F(ComputeTest, DmaIntoALaterDispatchMakesItIndirect) {
    const VAddr ring = Ring(256);
    const VAddr args = arena.Alloc(12);
    const u32 dims[] = {7, 8, 9};
    std::memcpy(reinterpret_cast<void*>(args), dims, 12);
    // DMA_DATA (memory to memory, 12 bytes) into the dimensions of the dispatch at dword 7.
    const VAddr dims_at = ring + 8 * 4;
    // Header and six words fill dwords 0 to 6, so the dispatch header sits at 7 and its dimensions
    // at 8 to 10, exactly the 12 bytes the copy targets.
    Place(ring, 0, Pkt(Op::DmaData, {0, Lo(args), Hi(args), Lo(dims_at), Hi(dims_at), 12}));
    Place(ring, 7, Dispatch(1));
    const int vqid = Map(ring, 256);
    Ring(vqid, 20);
    EXPECT_TRUE(rasterizer->Calls("DispatchDirect").empty());
    const auto indirect = rasterizer->Calls("DispatchIndirect");
    ASSERT_EQ(indirect.size(), 1u);
    // The dispatch reads its dimensions straight from the source of the copy: base, offset 0, 12
    // bytes.
    EXPECT_EQ(indirect[0].args, (std::vector<u64>{args, 0, 12}));
    EXPECT_EQ(lp->mapped_queues[vqid].cs_state.dim_x, 0u) << "its own dimensions are not stored";
    EXPECT_EQ(Peek<u32>(dims_at), 1u) << "nothing was copied";
}

TEST_F(ComputeTest, ReleaseMemWritesAndRaisesThePipesInterrupt) {
    std::atomic<int> raised{0};
    int key = 0;
    auto* irq = Common::Singleton<Platform::IrqController>::Instance();
    // The pipe given to Map() picks the interrupt, here 3. The counter is atomic because the
    // handler can run on another thread.
    irq->Register(InterruptId::Compute3RelMem, [&](InterruptId) { ++raised; }, &key);
    const VAddr label = arena.Alloc(8);
    const VAddr ring = Ring(64);
    Place(ring, 0, Pkt(Op::ReleaseMem, {0x28, (1u << 29) | (2u << 24), Lo(label), Hi(label),
                                        0x55, 0}));
    const int vqid = Map(ring, 64, 3);
    Ring(vqid, 16);
    // The handler refers to locals of this test, so it has to be gone before they are.
    irq->Unregister(InterruptId::Compute3RelMem, &key);
    EXPECT_EQ(Peek<u32>(label), 0x55u);
    EXPECT_EQ(raised, 1);
}

TEST_F(ComputeTest, ShaderRegisterWritesGoToTheRingsDispatchState) {
    const VAddr ring = Ring(64);
    std::vector<u32> user_data{0x240};
    for (u32 i = 0; i < 16; ++i) {
        user_data.push_back(100 + i);
    }
    // The count field is the body length minus one: the register offset and 16 values make 17, so
    // 16.
    std::vector<u32> set{AmdGpu::PM4Type3Header{Op::SetShReg, 16}.raw};
    set.insert(set.end(), user_data.begin(), user_data.end());
    Place(ring, 0, set);
    const int vqid = Map(ring, 64);
    // The offset 0x240 counts from 0x2C00, giving register 0x2E40. Compute writes have to leave
    // both that register and the graphics checksum alone.
    const u64 checksum = lp->gfx_reg_checksum;
    Ring(vqid, 40);
    EXPECT_EQ(lp->mapped_queues[vqid].cs_state.user_data[0], 100u);
    EXPECT_EQ(lp->mapped_queues[vqid].cs_state.user_data[15], 115u);
    EXPECT_EQ(lp->regs.reg_array[0x2E40], 0u);
    EXPECT_EQ(lp->gfx_reg_checksum, checksum);

    // Outside the compute range: the register file, cut at its last register.
    const VAddr ring2 = Ring(64);
    // 0xA3FF + 0x2C00 is 0xCFFF, the last register, so only the value 1 is stored and 2 and 3 are
    // dropped.
    Place(ring2, 0, Pkt(Op::SetShReg, {0xA3FF, 1, 2, 3}));
    const int vqid2 = Map(ring2, 64);
    Ring(vqid2, 8);
    EXPECT_EQ(lp->regs.reg_array[0xCFFF], 1u);
    EXPECT_NE(lp->gfx_reg_checksum, checksum);
}

TEST_F(ComputeTest, LastVirtualQueueUsesTheLastProcessorQueue) {
    const VAddr ring = Ring(64);
    Place(ring, 0, Dispatch(5));
    std::vector<int> vqids;
    for (int i = 0; i < 56; ++i) {
        vqids.push_back(Map(ring, 64));
    }
    ASSERT_EQ(vqids.back(), 56);
    Ring(56, 8);
    // Ids index mapped_queues directly and start at 1, so 56 rings need 57 entries.
    EXPECT_EQ(AmdGpu::LiverpoolTestAccess::NumMappedQueues(*lp), 57u);
    EXPECT_EQ(DispatchedX(), (std::vector<u64>{5}));
    EXPECT_EQ(lp->mapped_queues[56].cs_state.dim_x, 5u);
}

TEST(ComputeDeathTest, SubmissionOutsideTheVirtualQueuesStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const u32 vqid : {0u, 57u}) {
        // 0 and 57 lie just outside the valid 1 to 56. The driver's doorbell ignores such ids,
        // while a direct submission asserts.
        EXPECT_EXIT(
            {
                Liverpool lp;
                const u32 word = 0x80000000u;
                lp.SubmitAsc(vqid, {&word, 1});
            },
            ::testing::ExitedWithCode(23), "Assertion Failed!\nInvalid virtual ASC queue index")
            << vqid;
    }
}

TEST(ComputeDeathTest, UnsupportedComputeInput) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        std::function<std::vector<u32>()> packet;
        u32 doorbell;
        const char* message;
    };
    const Case cases[] = {
        {"wait on the prefetch engine",
         [] { return Pkt(Op::WaitRegMem, {3 | (1u << 8), 0, 0, 0, 0, 10}); }, 16,
         "Assertion Failed!"},
        {"a long packet cut by the range end",
         [] {
             std::vector<u32> nop(1200, 0);
             // Count 1198 means 1199 body dwords, 1200 with the header, of which the doorbell at
             // 100 delivers only the first 100.
             nop[0] = AmdGpu::PM4Type3Header{Op::Nop, 1198}.raw;
             return nop;
         },
         100, "a packet of 1200 dwords is cut"},
        {"graphics-only opcode", [] { return DrawAuto(1); }, 16, "Unknown PM4 type 3 opcode 0x2d"},
    };
    for (const auto& c : cases) {
        // Everything is built inside the statement because it runs in the child. Input that is
        // wrongly accepted reaches _Exit(0), which fails the expected code 23.
        EXPECT_EXIT(
            {
                GuestArena arena;
                Core::Loader::SymbolsResolver resolver;
                RegisterLib(&resolver);
                const VAddr ring = arena.Alloc(2048 * 4);
                const auto words = c.packet();
                std::memcpy(reinterpret_cast<void*>(ring), words.data(), words.size() * 4);
                auto* read_ptr = reinterpret_cast<u32*>(arena.Alloc(4));
                const int vqid = sceGnmMapComputeQueue(0, 0, ring, 2048, read_ptr);
                sceGnmDingDong(static_cast<u32>(vqid), c.doorbell);
                WaitFor([] { return GetLiverpool()->IsGpuIdle(); });
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(23), c.message)
            << c.what;
    }
}

} // namespace
} // namespace compute_test
