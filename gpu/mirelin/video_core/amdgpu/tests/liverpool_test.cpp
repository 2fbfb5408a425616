// The command processor with its graphics walker, run on command buffers in guest memory, with
// recording stand-ins of the rasterizer and the video-out port.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/singleton.h"
#include "core/platform.h"
#include "tests/command_processor/recording_rasterizer.h"
#include "tests/command_processor/recording_video_out.h"
#include "video_core/amdgpu/tests/cp_test_util.h"

namespace liverpool_test {
namespace {

using namespace Testing;
using AmdGpu::Liverpool;
using AmdGpu::LiverpoolTestAccess;
using Op = AmdGpu::PM4ItOpcode;

// Feeds PM4 buffers to the command processor and checks the rasterizer calls, the register state
// and the memory they leave behind. Tests of whole submissions go through Submit, which hands the
// buffer to the processor and polls until it is idle. Tests of waits resume a walker by hand on
// the test thread, so they can look at the state between two polls. The death tests build their
// own processor inside the child process, because unsupported input ends the run with exit code
// 23. Recorded calls pile up within a test until ClearCalls.
constexpr u32 Equal = 3;

class LiverpoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The rasterizer keeps to this processor from its constructor on, so the processor has to
        // exist first; binding then closes the circle.
        lp = std::make_unique<Liverpool>();
        rasterizer = std::make_unique<RecordingRasterizer>(*lp);
        lp->BindRasterizer(rasterizer.get());
        lp->SetVoPort(&port);
    }
    void TearDown() override {
        // Ends the processor while the rasterizer and the port it points to are still alive, since
        // the member order alone would destroy the rasterizer first. Where a test has already
        // reset lp, this does nothing.
        lp.reset();
    }

    // Submits a DCB and waits until the processor is idle again.
    void Submit(std::span<const u32> dcb) {
        // The second argument is an empty constant buffer. A failed assertion below returns from
        // this helper only, so the test's own checks still run.
        lp->SubmitGfx(dcb, {});
        ASSERT_TRUE(WaitFor([&] { return lp->IsGpuIdle(); })) << "the submission never finished";
    }

    // The draw and dispatch calls, in order.
    std::vector<RecordedCall> Work() const {
        std::vector<RecordedCall> work;
        for (auto& call : rasterizer->Calls()) {
            // Selects by the start of the name, so Draw, DrawIndirect, DispatchDirect and
            // DispatchIndirect stay, while calls such as OnSubmit, Flush and the scope markers are
            // left out.
            if (call.name.starts_with("Draw") || call.name.starts_with("Dispatch")) {
                work.push_back(call);
            }
        }
        return work;
    }

    GuestArena arena;
    RecordingVideoOut port;
    std::unique_ptr<Liverpool> lp;
    std::unique_ptr<RecordingRasterizer> rasterizer;
};

TEST_F(LiverpoolTest, DrawsAndDispatchesReachTheRasterizerWithTheirArguments) {
    // Both addresses lie 0x80000 bytes or more into the arena. Each submitted row takes 256 bytes
    // from the arena's start, so the buffers never reach them.
    const VAddr args = 0x2000080000ull;
    const VAddr count_addr = 0x2000080100ull;
    struct Row {
        std::vector<u32> packet;
        std::string call; // empty: no call
        std::vector<u64> expected;
    };
    // For DrawIndirect the expected list is: indexed, base, offset, stride, count, count address,
    // then the two register words. Single draws get count 1 and a stride of 16, or 20 when
    // indexed. The count address is passed on only when bit 30 is set, so the last count row
    // expects 0 there. The order of the rows matters: an indirect dispatch goes by the enable
    // state that the direct dispatch before it left.
    const std::vector<Row> rows{
        {DrawAuto(4), "Draw", {0, 0, 0}},
        {Pkt(Op::DrawIndex2, {64, 0x1000, 0x20, 6, 0}), "Draw", {1, 0, 0}},
        {Pkt(Op::DrawIndexOffset2, {64, 7, 6, 0}), "Draw", {1, 7, 0}},
        {Pkt(Op::DrawIndirect, {32, 5, 6, 0}), "DrawIndirect", {0, args, 32, 16, 1, 0, 5, 6}},
        {Pkt(Op::DrawIndexIndirect, {32, 5, 6, 0}), "DrawIndirect", {1, args, 32, 20, 1, 0, 5, 6}},
        {Pkt(Op::DrawIndirectMulti, {48, 1, 2, 3, 24, 0}),
         "DrawIndirect", {0, args, 48, 24, 3, 0, 1, 2}},
        {Pkt(Op::DrawIndexIndirectMulti, {48, 1, 2, 3, 24, 0}),
         "DrawIndirect", {1, args, 48, 24, 3, 0, 1, 2}},
        {Pkt(Op::DrawIndirectCountMulti,
             {8, 1, 2, 1u << 30, 9, Lo(count_addr), Hi(count_addr), 32, 0}),
         "DrawIndirect", {0, args, 8, 32, 9, count_addr, 1, 2}},
        {Pkt(Op::DrawIndexIndirectCountMulti,
             {8, 1, 2, 0, 9, Lo(count_addr), Hi(count_addr), 32, 0}),
         "DrawIndirect", {1, args, 8, 32, 9, 0, 1, 2}},
        {Pkt(Op::DispatchDirect, {2, 3, 4, 1}), "DispatchDirect", {}},
        {Pkt(Op::DispatchIndirect, {12, 0}), "DispatchIndirect", {args, 12, 12}},
        // A direct dispatch without the enable bit is skipped, and so is the indirect one
        // that follows it.
        {Pkt(Op::DispatchDirect, {5, 5, 5, 0}), "", {}},
        {Pkt(Op::DispatchIndirect, {12, 1}), "", {}},
    };
    // Table 1 is the base to which the indirect packets' offsets are added. It goes in front of
    // every row's packet, so a row doesn't lean on an earlier submission for it.
    const auto set_base = Pkt(Op::SetBase, {1, Lo(args), Hi(args)});
    for (const auto& row : rows) {
        rasterizer->ClearCalls();
        Submit(arena.Put(Cat({set_base, row.packet})));
        const auto work = Work();
        if (row.call.empty()) {
            EXPECT_TRUE(work.empty()) << std::hex << row.packet[0];
            continue;
        }
        ASSERT_EQ(work.size(), 1u) << std::hex << row.packet[0];
        EXPECT_EQ(work[0].name, row.call);
        EXPECT_EQ(work[0].args, row.expected) << std::hex << row.packet[0];
    }
    // The loop ends with the two skipped dispatches. The 5 comes from the direct one and has
    // survived the skipped indirect one after it.
    EXPECT_EQ(lp->mapped_queues[0].cs_state.dim_x, 5u) << "dimensions stored without the bit";
}

// Context offsets count from register 0xA000, so 0x100 is register 0xA100. Each recorded call
// carries its own copy of the registers, which is why the first draw still shows 0x1234 after the
// second write.
TEST_F(LiverpoolTest, DrawSeesTheRegistersWrittenBeforeItAndNotAfter) {
    Submit(arena.Put(Cat({SetContext(0x100, {0x1234}), Pkt(Op::SetShReg, {0x240, 7, 8}),
                          DrawAuto(4), SetContext(0x100, {0x5678}), DrawAuto(3)})));
    const auto work = Work();
    ASSERT_EQ(work.size(), 2u);
    EXPECT_EQ(work[0].regs->reg_array[0xA100], 0x1234u);
    EXPECT_EQ(work[0].regs->num_indices, 4u);
    EXPECT_EQ(work[1].regs->reg_array[0xA100], 0x5678u);
    EXPECT_EQ(work[1].regs->num_indices, 3u);
    // A compute SH write from the graphics ring lands in the queue's dispatch state.
    EXPECT_EQ(work[0].cs_state.user_data[0], 7u);
    EXPECT_EQ(work[0].cs_state.user_data[1], 8u);
    // SH offset 0x240 would be register 0x2C00 + 0x240 = 0x2E40. It stays 0 because the values
    // went to the compute queue's state instead.
    EXPECT_EQ(lp->regs.reg_array[0x2E40], 0u);
}

// Width goes in the low half of the word and height in the high half: 1920 by 1080 is 0x04380780.
std::vector<u32> Hint(u16 width, u16 height) {
    return {AmdGpu::PM4NopTwoDwords, u32{width} | (u32{height} << 16)};
}

// A SET_CONTEXT_REG of count values (the first is value, the rest zero).
std::vector<u32> SetContextN(u32 reg_offset, u32 count, u32 value = 0x100) {
    // The count field is the body length minus one. As the body is the offset plus count values,
    // the field equals count itself and the packet is count + 2 words long.
    std::vector<u32> words{AmdGpu::PM4Type3Header{Op::SetContextReg, count}.raw, reg_offset};
    for (u32 i = 0; i < count; ++i) {
        words.push_back(i == 0 ? value : 0);
    }
    return words;
}

// Colour targets are 15 registers apart, so target 2 starts 30 further on. Whether the words after
// a packet are read as a size hint depends on how many values the packet wrote: at the base
// register 11 takes the hint and 12 clears the extent, at the mask register 4 takes it and 3
// leaves the old extent alone.
TEST_F(LiverpoolTest, SizeHintsFollowingRenderTargetSetUpGiveTheExtents) {
    // Colour target 2: base register 0x318 + 30, mask register 0x31F + 30.
    Submit(arena.Put(Cat({SetContextN(0x318 + 30, 11), Hint(1920, 1080)})));
    EXPECT_EQ(lp->last_cb_extent[2].width, 1920);
    EXPECT_EQ(lp->last_cb_extent[2].height, 1080);

    Submit(arena.Put(Cat({SetContextN(0x318 + 30, 12), Hint(640, 480)})));
    EXPECT_EQ(lp->last_cb_extent[2].raw, 0u) << "count 12 takes no hint";

    Submit(arena.Put(Cat({SetContextN(0x31F + 30, 4), Hint(800, 600)})));
    EXPECT_EQ(lp->last_cb_extent[2].width, 800);
    Submit(arena.Put(SetContextN(0x31F + 30, 3)));
    EXPECT_EQ(lp->last_cb_extent[2].width, 800) << "another mask count leaves it";

    // Depth: the hint header sits at byte 88 of the 8-value packet.
    std::vector<u32> depth = SetContextN(0x10, 8);
    // The 8-value packet is 10 words long. Twelve fillers bring it to 22 words, so the hint that
    // follows starts at byte 22 * 4 = 88.
    depth.resize(22, 0x80000000u); // type-2 fillers up to word 22
    const auto with_hint = Cat({depth, Hint(256, 128)});
    Submit(arena.Put(with_hint));
    EXPECT_EQ(lp->last_db_extent.width, 256);
    EXPECT_EQ(lp->last_db_extent.height, 128);
    // A write of 2 values to the same register brings no hint and resets the extent that the
    // longer packet had set.
    Submit(arena.Put(SetContextN(0x10, 2)));
    EXPECT_EQ(lp->last_db_extent.raw, 0u);
}

// The count is in dwords. DrawAuto is a header and two body words, so 6 covers exactly the first
// two draws, and with the flag at 0 only the third is seen.
TEST_F(LiverpoolTest, CondExecSkipsExactlyItsCountWhenTheFlagIsZero) {
    const VAddr flag = arena.Alloc(8);
    const auto dcb = arena.Put(Cat({Pkt(Op::CondExec, {Lo(flag), Hi(flag), 6}), DrawAuto(1),
                                    DrawAuto(2), DrawAuto(3)}));
    struct Row {
        u8 flag;
        std::vector<u64> indices;
    };
    for (const Row& row : {Row{0, {3}}, Row{1, {1, 2, 3}}}) {
        // Only the low byte of the flag is written. The same buffer is submitted for both rows, so
        // the flag alone decides the outcome.
        Poke<u8>(flag, row.flag);
        rasterizer->ClearCalls();
        Submit(dcb);
        std::vector<u64> seen;
        for (const auto& call : Work()) {
            seen.push_back(call.regs->num_indices);
        }
        EXPECT_EQ(seen, row.indices) << "flag " << int{row.flag};
    }
}

TEST_F(LiverpoolTest, FillersAndCutPacketsEndTheWalkCleanly) {
    // Taken before any packet has run, so the comparison shows that type-2 fillers are stepped
    // over without entering the register checksum.
    const u64 checksum = lp->gfx_reg_checksum;
    Submit(arena.Put({0x80000000u, 0x80000000u, 0x80000000u}));
    EXPECT_EQ(lp->gfx_reg_checksum, checksum) << "fillers change nothing";

    // The second draw is cut by the end of the buffer: the first one has taken effect.
    auto words = Cat({DrawAuto(9), DrawAuto(10)});
    // The second header still announces two body words, but just one is left in the buffer. The
    // walk has to stop there without drawing 10 indices from an incomplete packet.
    words.pop_back();
    Submit(arena.Put(words));
    ASSERT_EQ(Work().size(), 1u);
    EXPECT_EQ(Work()[0].regs->num_indices, 9u);
}

// The same two packets with a nonzero length would stop the run at this address. Here their length
// is 0, and the draw behind them shows that the walk goes on.
TEST_F(LiverpoolTest, EmptyRangesTouchNoMemoryAndAreNotChecked) {
    // A WRITE_DATA without data and an empty indirect buffer, both at unmapped addresses.
    Submit(arena.Put(Cat({Pkt(Op::WriteData, {5u << 8, Lo(UnmappedAddress), Hi(UnmappedAddress)}),
                          Pkt(Op::IndirectBuffer, {Lo(UnmappedAddress), Hi(UnmappedAddress), 0}),
                          DrawAuto(2)})));
    ASSERT_EQ(Work().size(), 1u);
}

TEST_F(LiverpoolTest, GuestMarkersAreForwardedOnlyWhenSwitchedOn) {
    // VARDENNE_VK_MARKERS is off in this test: labels are not forwarded.
    const u32 push = 0x68750001;
    Submit(arena.Put(Cat({Pkt(Op::Nop, {push, 0x64636261, 0x00006665}), DrawAuto(1),
                          Pkt(Op::Nop, {0x68750002})})));
    EXPECT_TRUE(rasterizer->Calls("ScopeMarkerBegin").empty());
    // These are the processor's own markers, one pair around the draw. The text carries the
    // packet's address, which equals dcb.data() because the draw is the first packet of its
    // buffer.
    rasterizer->SetHostMarkers(true);
    rasterizer->ClearCalls();
    const auto dcb = arena.Put(DrawAuto(1));
    Submit(dcb);
    const auto begins = rasterizer->Calls("ScopeMarkerBegin");
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0].text, fmt::format("gfx:{}:DrawIndexAuto", static_cast<const void*>(dcb.data())));
    EXPECT_EQ(rasterizer->Calls("ScopeMarkerEnd").size(), 1u);
}

TEST_F(LiverpoolTest, WaitsYieldAndMarkTheStallFromTheSecondPoll) {
    // Unbound, so the walk involves the processor alone and the test thread can step it one poll
    // at a time.
    lp->BindRasterizer(nullptr);
    const VAddr value = arena.Alloc(8);
    auto task = LiverpoolTestAccess::Walk(*lp, arena.Put(Cat({WaitMem(Equal, value, 1), DrawAuto(1)})));
    // Each Resume runs the walker up to its next unsatisfied poll. The stall flag stays clear
    // after the first and is set after the second, so a value that arrives promptly is not counted
    // as a stall.
    task.Resume();
    EXPECT_FALSE(task.Done());
    EXPECT_FALSE(AmdGpu::g_wait_stalled) << "the first unsatisfied poll is not a stall";
    task.Resume();
    EXPECT_FALSE(task.Done());
    EXPECT_TRUE(AmdGpu::g_wait_stalled);
    Poke<u32>(value, 1);
    task.Resume();
    EXPECT_TRUE(task.Done());
    EXPECT_EQ(lp->regs.num_indices, 1u) << "the packet after the wait ran";

    // Already satisfied: no yield at all.
    auto satisfied = LiverpoolTestAccess::Walk(*lp, arena.Put(WaitMem(Equal, value, 1)));
    // One Resume reaches the end, which shows that a condition already met costs no suspension.
    satisfied.Resume();
    EXPECT_TRUE(satisfied.Done());
}

TEST_F(LiverpoolTest, SemaphoreWaitYieldsUntilSignalledThenTakesOne) {
    lp->BindRasterizer(nullptr);
    const VAddr sem = arena.Alloc(8);
    // The operation sits in the top three bits of the address's high word: 7 waits and takes one,
    // 6 adds one.
    const u32 wait_sel = 7u << 29;
    const u32 signal_increment = 6u << 29;
    auto task = LiverpoolTestAccess::Walk(
        *lp, arena.Put(Cat({Pkt(Op::MemSemaphore, {Lo(sem), Hi(sem) | wait_sel}), DrawAuto(5)})));
    task.Resume();
    EXPECT_FALSE(task.Done());
    // A second walker on the same processor signals while the first is suspended. Two signals
    // leave 2, and resuming the waiter takes exactly one, leaving 1; a wait that merely tested the
    // value would leave 2.
    auto signal = LiverpoolTestAccess::Walk(
        *lp, arena.Put(Cat({Pkt(Op::MemSemaphore, {Lo(sem), Hi(sem) | signal_increment}),
                            Pkt(Op::MemSemaphore, {Lo(sem), Hi(sem) | signal_increment})})));
    ASSERT_TRUE(RunToEnd(signal));
    EXPECT_EQ(Peek<u64>(sem), 2u);
    task.Resume();
    EXPECT_TRUE(task.Done());
    EXPECT_EQ(Peek<u64>(sem), 1u);
}

TEST_F(LiverpoolTest, NestedBufferThatWaitsMakesItsParentWait) {
    lp->BindRasterizer(nullptr);
    const VAddr value = arena.Alloc(8);
    // The nested buffer is 10 dwords, a 7-word wait and a 3-word draw, and the packet gives its
    // length in dwords.
    const auto inner = arena.Put(Cat({WaitMem(Equal, value, 1), DrawAuto(7)}));
    const VAddr ib = reinterpret_cast<VAddr>(inner.data());
    auto task = LiverpoolTestAccess::Walk(
        *lp, arena.Put(Cat({Pkt(Op::IndirectBuffer, {Lo(ib), Hi(ib), static_cast<u32>(inner.size())}),
                            DrawAuto(8)})));
    task.Resume();
    task.Resume();
    EXPECT_FALSE(task.Done());
    // Other walks can run between two resumptions. If the nested level stayed counted while
    // suspended, they would start too deep and meet the nesting limit early.
    EXPECT_EQ(AmdGpu::g_dcb_depth, 0u) << "the depth is restored while the nested walk waits";
    // Neither draw has run: the parent may not pass the indirect buffer packet before the nested
    // walk is finished.
    EXPECT_EQ(lp->regs.num_indices, 0u);
    Poke<u32>(value, 1);
    task.Resume();
    EXPECT_TRUE(task.Done());
    EXPECT_EQ(lp->regs.num_indices, 8u) << "both the nested and the parent's draw ran";
}

TEST_F(LiverpoolTest, OcclusionDumpWritesEveryPairWithTheValidBit) {
    lp->BindRasterizer(nullptr);
    const VAddr dump = arena.Alloc(256);
    // The same packet runs twice on one address, so the checks see what memory holds after the
    // second dump.
    const auto packet = Pkt(Op::EventWrite, {57u | (1u << 8), Lo(dump), Hi(dump)});
    auto first = LiverpoolTestAccess::Walk(*lp, arena.Put(Cat({packet, packet})));
    ASSERT_TRUE(RunToEnd(first));
    for (u32 i = 0; i < 8; ++i) {
        // Pairs are 16 bytes apart, and only the first 8 bytes of each are written, with bit 63 as
        // the valid bit. The arena starts zeroed, so an untouched second half reads 0.
        EXPECT_EQ(Peek<u64>(dump + 16 * i), 0x8000000000000000ull + 0x2FFFFFF) << i;
        EXPECT_EQ(Peek<u64>(dump + 16 * i + 8), 0u) << "the second half of a pair is left";
    }
    // Byte 128 is the first one after the eighth pair. It still lies inside the 256 bytes
    // allocated, so a ninth pair would show here.
    EXPECT_EQ(Peek<u64>(dump + 16 * 8), 0u) << "eight pairs on the base model";
}

// The label belongs to the port and starts at 1, so the submission blocks on it. The command that
// clears it has to run on the very thread that is blocked, so the wait must keep serving posted
// commands or it would never end.
TEST_F(LiverpoolTest, LabelWaitEndsWhenAPostedCommandClearsTheLabel) {
    port.SetLabel(0, 1);
    const VAddr label = reinterpret_cast<VAddr>(&port.BufferLabels()[0]);
    lp->SubmitGfx(arena.Put(Cat({WaitMem(Equal, label, 0), DrawAuto(4)})), {});
    // Posting only after the port reports a wait makes sure the command meets a blocked processor
    // and not one that hasn't reached the packet yet.
    ASSERT_TRUE(WaitFor([&] { return port.WaitsBegun() > 0; }));
    // The flip that clears the label is a command posted to the blocked processor thread.
    lp->SendCommand<false>([this] { port.SetLabel(0, 0); });
    ASSERT_TRUE(WaitFor([&] { return lp->IsGpuIdle(); })) << "the label wait never ended";
    EXPECT_EQ(Work().size(), 1u);
}

TEST_F(LiverpoolTest, IdleRaisesGpuIdleAndSubmitDoneReachesTheRasterizer) {
    std::atomic<int> idles{0};
    // Its address is the registration key, used again to unregister before the counter that the
    // handler refers to goes out of scope.
    int key = 0;
    auto* irq = Common::Singleton<Platform::IrqController>::Instance();
    irq->Register(Platform::InterruptId::GpuIdle, [&](Platform::InterruptId) { ++idles; }, &key);
    lp->SubmitDone();
    // Asks for at least one interrupt, not exactly one, since going idle may happen more than
    // once.
    ASSERT_TRUE(WaitFor([&] { return idles > 0; }));
    irq->Unregister(Platform::InterruptId::GpuIdle, &key);
    EXPECT_EQ(rasterizer->Calls("OnSubmit").size(), 1u);
    EXPECT_EQ(rasterizer->Calls("Flush").size(), 1u);
    EXPECT_TRUE(lp->IsGpuIdle());
}

TEST_F(LiverpoolTest, WaitingCommandPostedFromTheProcessorThreadRunsInline) {
    std::atomic<bool> inner{false};
    std::atomic<bool> finished{false};
    // The calls run on a thread of their own, so that a command waiting for itself becomes a
    // timeout here and doesn't hang the test.
    std::thread caller{[&] {
        // The outer command runs on the processor thread, and the inner one is posted from there.
        // Queued, it could only run after the outer one ends, which in turn waits for it; so it
        // must run on the spot.
        lp->SendCommand<true>([&] { lp->SendCommand<true>([&] { inner = true; }); });
        finished = true;
    }};
    const bool done = WaitFor([&] { return finished.load(); });
    if (!done) {
        // A stuck thread can't be joined, and destroying it while joinable would end the process,
        // so it is let go before the failure is reported.
        caller.detach();
        FAIL() << "a waiting command posted from the processor thread waited for itself";
    }
    caller.join();
    EXPECT_TRUE(inner);
}

TEST(LiverpoolDeathTest, AWaitOnTheProcessorFromTheRecordingThreadStopsNamingTheCaller) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The processor may be waiting for the recording thread (for pipe space, in a drain): a wait
    // the other way would never end. It stops the run instead, and names the caller.
    EXPECT_DEATH(
        {
            Liverpool processor;
            std::thread recorder{[&processor] {
                // Marks the calling thread itself, so this has to run inside the new thread and
                // before the command is sent.
                Liverpool::MarkRecordingThread();
                processor.SendCommand<true>([] {});
            }};
            recorder.join();
        },
        "TestBody.*waits for the command processor on the draw recording thread");
    // Posting without waiting is fine from any thread.
    std::atomic<bool> ran{false};
    {
        Liverpool processor;
        std::thread recorder{[&] {
            Liverpool::MarkRecordingThread();
            processor.SendCommand<false>([&] { ran = true; });
        }};
        recorder.join();
        // The wait stays inside the scope because the processor's destruction discards commands it
        // has not run yet; leaving at once could lose this one.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        while (!ran && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    }
    EXPECT_TRUE(ran);
}

TEST_F(LiverpoolTest, DestructionReleasesCallersWaitingOnDiscardedCommands) {
    std::atomic<bool> blocker_running{false};
    // A raw copy of the pointer, because reset() empties lp before the processor is destroyed, and
    // both lambdas still use the processor at that time.
    Liverpool* processor = lp.get();
    // Keeps the processor thread busy until the stop is requested, so the command posted after it
    // stays in the queue.
    lp->SendCommand<false>([&blocker_running, processor] {
        blocker_running = true;
        while (!LiverpoolTestAccess::StopRequested(*processor)) {
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(WaitFor([&] { return blocker_running.load(); }));
    std::atomic<bool> ran{false};
    std::atomic<bool> released{false};
    std::thread caller{[&] {
        processor->SendCommand<true>([&] { ran = true; });
        released = true;
    }};
    // The stop may come only once the caller's command has been counted; otherwise the test would
    // not cover a caller that is already waiting.
    ASSERT_TRUE(WaitFor([&] { return LiverpoolTestAccess::NumCommands(*processor) == 1; }));
    // Destruction requests the stop, which lets the blocking command return. The queued command
    // must then be dropped and its caller woken all the same, or the join below would never end.
    lp.reset();
    ASSERT_TRUE(WaitFor([&] { return released.load(); }));
    caller.join();
    EXPECT_FALSE(ran) << "a command posted before the stop is discarded, not run";
}

// Runs a DCB on the calling thread, without rasterizer, in a fresh processor.
void WalkAlone(const std::vector<u32>& words) {
    GuestArena arena;
    Liverpool lp;
    auto task = LiverpoolTestAccess::Walk(lp, arena.Put(words));
    // Callers expect the process to exit during this walk. A normal return makes the surrounding
    // death test fail.
    RunToEnd(task);
}

// Works only with WalkAlone, whose new arena puts the first buffer at ArenaBase, so the address is
// known before the packet exists. The length 4 is the whole packet: a header and three body words.
std::vector<u32> SelfReferencingIndirectBuffer() {
    // The buffer calls itself: the nesting grows until the limit stops it.
    const VAddr at = ArenaBase; // the first allocation of a fresh arena
    return Pkt(Op::IndirectBuffer, {Lo(at), Hi(at), 4});
}

TEST(LiverpoolDeathTest, UnsupportedRingInputStopsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        std::vector<u32> dcb;
        const char* message;
    };
    // Each row should be refused for its own reason, so the messages carry its numbers. In
    // 0x00010005 the low half is base register 5, and the count field 1 stands for two values. The
    // six-word ReleaseMem body is reported as count 6, although its header field holds 5. The
    // register wait leaves out bit 4 of the function word, which WaitMem sets to poll memory.
    const std::vector<Case> cases{
        {"type-0 header", {0x00010005u, 0, 0}, "Unimplemented PM4 type 0, base reg: 5, size: 2"},
        {"type-1 header", {0x40000000u}, "Wrong PM4 type 1"},
        {"compute-only opcode", Pkt(Op::ReleaseMem, {0, 0, 0, 0, 0, 0}),
         "Unknown PM4 type 3 opcode 0x49 with count 6"},
        {"register wait outside the file",
         Pkt(Op::WaitRegMem, {Equal, 0xD000, 0, 1, 0xFFFFFFFF, 10}), "outside the register file"},
        {"unmapped poll address", WaitMem(Equal, UnmappedAddress, 1),
         "WAIT_REG_MEM poll address at 0x3000000000"},
        {"unmapped semaphore",
         Pkt(Op::MemSemaphore, {Lo(UnmappedAddress), Hi(UnmappedAddress) | (6u << 29)}),
         "semaphore at 0x3000000000"},
        {"unmapped COND_EXEC flag",
         Pkt(Op::CondExec, {Lo(UnmappedAddress), Hi(UnmappedAddress), 2}), "COND_EXEC flag"},
        {"unmapped indirect buffer",
         Pkt(Op::IndirectBuffer, {Lo(UnmappedAddress), Hi(UnmappedAddress), 16}),
         "indirect buffer at 0x3000000000"},
        {"indirect buffers nested too deep", SelfReferencingIndirectBuffer(),
         "nested deeper than 8"},
        {"indirect buffer off a dword boundary",
         Pkt(Op::IndirectBuffer, {Lo(ArenaBase + 2), Hi(ArenaBase), 4}),
         "indirect buffer at 0x2000000002 does not start on a dword"},
        {"SET_BASE of another table", Pkt(Op::SetBase, {0, 0, 0}), "Assertion Failed!"},
        {"missing colour hint", SetContextN(0x318, 11), "NOP hint is missing in CB setup sequence"},
        {"missing depth hint", SetContextN(0x10, 8), "NOP hint is missing in DB setup sequence"},
        {"compute SH write of 81 values",
         [] {
             // The count 81 leaves out the header and the offset, so the full packet is 83 words.
             // All of them are supplied, so the refusal is about the number of values and not
             // about a packet cut short.
             std::vector<u32> words{AmdGpu::PM4Type3Header{Op::SetShReg, 81}.raw, 0x200};
             words.resize(83, 0);
             return words;
         }(),
         "Assertion Failed!"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(WalkAlone(c.dcb), ::testing::ExitedWithCode(23), c.message) << c.what;
    }
}

// A packet shorter than the fields its walker reads, as the last dwords before unmapped memory:
// every walker stops on it as unsupported ring input instead of reading past its end.
// A replaced last step of the assertion path that throws: the refusal of a nested buffer ends the
// nested walk and its parent, reaches the thread that resumed the parent, and leaves both finished.
TEST(LiverpoolDeathTest, ARefusalWithAThrowingAssertStopReachesTheResumer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A type of its own, so EXPECT_THROW can't be satisfied by some other exception from the walk.
    struct Refused {};
    SetAssertStop([] { throw Refused{}; });
    GuestArena arena;
    Liverpool lp;
    const auto inner = arena.Put(Cat({DrawAuto(1), Pkt(Op::SetBase, {0, 0, 0})}));
    const VAddr at = reinterpret_cast<VAddr>(inner.data());
    auto task = LiverpoolTestAccess::Walk(
        lp, arena.Put(Cat({Pkt(Op::IndirectBuffer, {Lo(at), Hi(at), static_cast<u32>(inner.size())}),
                           DrawAuto(2)})));
    // The refusal happens in the nested walk after its first draw. The exception has to pass
    // through the nested walker and its parent to get here, and both must be left finished and not
    // resumable halfway.
    EXPECT_THROW(task.Resume(), Refused);
    EXPECT_TRUE(task.Done());
    EXPECT_EQ(AmdGpu::g_dcb_depth, 0u) << "the nesting depth is restored";
    // The stop is process-wide, so it is put back before the next check; with the throwing one in
    // place, the refusal would not end in exit code 23.
    SetAssertStop(nullptr);
    // Without a stop, the same refusal ends the process as before.
    EXPECT_EXIT(WalkAlone(Pkt(Op::SetBase, {0, 0, 0})), ::testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST(LiverpoolDeathTest, APacketShorterThanItsFieldsStopsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A count field of 0 means one body word, so the packet is complete at two dwords and not cut
    // by the buffer. What it lacks are the fields its walker wants to read.
    const auto short_packet = [](Op opcode) {
        return std::vector<u32>{AmdGpu::PM4Type3Header{opcode, 0}.raw, 0};
    };
    const auto walk = [](const std::vector<u32>& words, bool compute) {
        Liverpool lp;
        // The last word sits directly before the end of the arena, so reading one field too many
        // leaves the mapped range instead of finding zeroes.
        const std::span<const u32> at_end = GuestArena::PutAtEnd(words);
        // The compute rows need the other walker, which reads the buffer as an indirect buffer of
        // a newly mapped queue.
        auto task = compute ? LiverpoolTestAccess::WalkCompute(lp, at_end)
                            : LiverpoolTestAccess::Walk(lp, at_end);
        RunToEnd(task);
    };
    struct Case {
        const char* what;
        Op opcode;
        bool compute;
        const char* message;
    };
    const std::vector<Case> cases{
        {"end-of-pipe event", Op::EventWriteEop, false,
         "a EventWriteEop packet of 2 dwords, shorter than the 6 dwords it needs"},
        {"indexed draw", Op::DrawIndex2, false,
         "a DrawIndex2 packet of 2 dwords, shorter than the 6 dwords it needs"},
        {"memory write", Op::WriteData, false, "a WriteData packet of 2 dwords"},
        {"compute release", Op::ReleaseMem, true,
         "a ReleaseMem packet of 2 dwords, shorter than the 7 dwords it needs"},
        {"compute indirect dispatch", Op::DispatchIndirect, true,
         "a DispatchIndirect packet of 2 dwords, shorter than the 4 dwords it needs"},
    };
    for (const Case& c : cases) {
        GuestArena arena; // maps the arena in this process too
        EXPECT_EXIT(walk(short_packet(c.opcode), c.compute), ::testing::ExitedWithCode(23),
                    std::string{"Unsupported ring input: "} + c.message)
            << c.what;
    }
}

// The set-up packet takes 2 + 11 = 13 words and the hint two more. Passing only the first 13
// leaves a valid hint in memory right behind the buffer's end, so a look-ahead that ignores the
// length would accept it.
TEST(LiverpoolDeathTest, HintOutsideTheBufferCountsAsMissing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The hint follows in memory, but the submitted buffer ends before it.
    EXPECT_EXIT(
        {
            GuestArena arena;
            Liverpool lp;
            const auto words = arena.Put(Cat({SetContextN(0x318, 11), Hint(64, 64)}));
            auto task = LiverpoolTestAccess::Walk(lp, words.first(13));
            RunToEnd(task);
        },
        ::testing::ExitedWithCode(23), "NOP hint is missing in CB setup sequence");
}

} // namespace
} // namespace liverpool_test
