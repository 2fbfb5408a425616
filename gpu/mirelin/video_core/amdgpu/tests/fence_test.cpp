// Fences and sequenced memory writes: end-of-pipe labels and interrupts, WRITE_DATA and DMA_DATA,
// and the pending notes that let a wait see a label still held in the draw pipe.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <memory>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/platform.h"
#include "shim/ps4_copy.h"
#include "tests/command_processor/recording_rasterizer.h"
#include "tests/command_processor/recording_video_out.h"
#include "video_core/amdgpu/bridge_calls.h"
#include "video_core/amdgpu/tests/cp_test_util.h"

namespace fence_test {
namespace {

using namespace Testing;
using AmdGpu::Liverpool;
using AmdGpu::LiverpoolTestAccess;
using Op = AmdGpu::PM4ItOpcode;
using Platform::InterruptId;

// Builds EVENT_WRITE_EOP, WRITE_DATA, DMA_DATA and NOP packets, runs them through the graphics
// walker and checks what reaches guest memory, which interrupts fire and what the bridge logged. A
// buffer goes in one of two ways: Walk runs it on the test thread, while SubmitGfx leaves it to
// the processor, so those tests poll with WaitFor. The recording rasterizer's pipe can be switched
// on and held, which separates the moment a write is queued from the moment it lands. The write
// log outlives a single test, so the fixture empties it first and the tests take it at chosen
// points.
constexpr u32 Equal = 3;
constexpr u64 Canary = 0xCDCDCDCDCDCDCDCDull;

// The third body word packs three fields: address bits 32 to 47, int_sel from bit 24 and data_sel
// from bit 29. For a label at 0x2000000000 with data_sel 1 and int_sel 2 it is 0x20 | 0x02000000 |
// 0x20000000 = 0x22000020.
std::vector<u32> Eop(u32 data_sel, u32 int_sel, VAddr address, u64 data) {
    return Pkt(Op::EventWriteEop, {0x504, Lo(address), (Hi(address) & 0xFFFF) | (int_sel << 24) |
                                                           (data_sel << 29),
                                   Lo(data), Hi(data)});
}

// The header's count is the body length minus one, and the body holds three words before the data,
// so n data words give a count of n + 2. Pkt takes only an initializer list, so the
// variable-length body is joined by hand here.
std::vector<u32> WriteData(VAddr address, std::initializer_list<u32> data) {
    std::vector<u32> body{5u << 8, Lo(address), Hi(address)};
    body.insert(body.end(), data);
    std::vector<u32> words{AmdGpu::PM4Type3Header{Op::WriteData, static_cast<u32>(body.size()) - 1}.raw};
    words.insert(words.end(), body.begin(), body.end());
    return words;
}

// Counts one interrupt for the life of the object.
class IrqCounter {
public:
    // The handler captures this, and the same pointer is the key under which the destructor
    // unregisters it. The object therefore has to stay at one address while it is registered.
    explicit IrqCounter(InterruptId id_) : id{id_} {
        Common::Singleton<Platform::IrqController>::Instance()->Register(
            id, [this](InterruptId) { ++count; }, this);
    }
    ~IrqCounter() { Common::Singleton<Platform::IrqController>::Instance()->Unregister(id, this); }
    // Atomic because an interrupt may be raised on another thread than the one that reads the
    // count, as when SubmitGfx runs the fence.
    std::atomic<int> count{0};

private:
    InterruptId id;
};

class FenceTest : public ::testing::Test {
protected:
    // The processor comes first because the rasterizer is built on a reference to it. Taking the
    // log once and dropping the result throws away writes recorded before this test.
    void SetUp() override {
        lp = std::make_unique<Liverpool>();
        rasterizer = std::make_unique<RecordingRasterizer>(*lp);
        lp->BindRasterizer(rasterizer.get());
        lp->SetVoPort(&port);
        AmdGpu::Bridge::RecordWrites(true);
        AmdGpu::Bridge::TakeLoggedWrites();
    }
    void TearDown() override {
        AmdGpu::Bridge::RecordWrites(false);
        // The processor holds raw pointers to the rasterizer and the port, so it goes while both
        // still exist. Left to the member order, the rasterizer, declared after lp, would be
        // destroyed first.
        lp.reset();
    }
    // Walks a DCB on the test thread to its end.
    void Walk(const std::vector<u32>& words) {
        // Resumes the walker directly, without the drain that ends a submission, so this returns
        // even while the pipe is held. A failed assertion leaves only this helper; the calling
        // test goes on.
        auto task = LiverpoolTestAccess::Walk(*lp, arena.Put(words));
        ASSERT_TRUE(RunToEnd(task));
    }
    // Both 8-byte halves start as the canary. A 4-byte write then shows as a changed low half with
    // 0xCDCDCDCD above it, and a write past 8 bytes shows in the second half.
    VAddr Label() {
        const VAddr at = arena.Alloc(16);
        Poke<u64>(at, Canary);
        Poke<u64>(at + 8, Canary);
        return at;
    }

    GuestArena arena;
    RecordingVideoOut port;
    std::unique_ptr<Liverpool> lp;
    std::unique_ptr<RecordingRasterizer> rasterizer;
};

// Runs each pairing of data and interrupt select with the pipe off and on, and expects the same
// result both ways. Select 0 writes nothing, 1 the low 4 bytes, 2 all 8 bytes, 3 the GPU clock and
// 4 the performance counter. In these rows int_sel 1 raises the interrupt without data and 2
// raises it along with the write.
TEST_F(FenceTest, EndOfPipeWritesItsValueAndRaisesGfxEopOnce) {
    struct Row {
        u32 data_sel;
        u32 int_sel;
        u32 bytes; // bytes written
        int interrupts;
    };
    const Row rows[] = {
        {0, 0, 0, 0}, {0, 1, 0, 1}, {1, 0, 4, 0}, {1, 2, 4, 1},
        {2, 0, 8, 0}, {2, 2, 8, 1}, {3, 2, 8, 1}, {4, 0, 8, 0},
    };
    for (const bool pipe : {false, true}) {
        rasterizer->EnablePipe(pipe);
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << "pipe " << pipe << " data_sel " << row.data_sel
                                            << " int_sel " << row.int_sel);
            // Made anew for each row, so the expected count is that row's own number and not a
            // running total.
            IrqCounter eops{InterruptId::GfxEop};
            const VAddr label = Label();
            // Both counters are read before the walk and again in the checks, so a time stamp must
            // fall between the two readings; its exact value can't be predicted.
            const u64 clock_before = Liverpool::GetGpuClock64();
            const u64 perf_before = Liverpool::GetGpuPerfCounter();
            AmdGpu::Bridge::TakeLoggedWrites();
            Walk(Eop(row.data_sel, row.int_sel, label, 0x1122334455667788ull));
            EXPECT_EQ(eops.count, row.interrupts);
            const u64 first = Peek<u64>(label);
            switch (row.data_sel) {
            case 0:
                EXPECT_EQ(first, Canary);
                break;
            case 1:
                // Data select 1 stores only 0x55667788. On this little-endian layout that is the
                // low half of the 64-bit word, and the canary stays in the upper half.
                EXPECT_EQ(first, 0xCDCDCDCD55667788ull);
                break;
            case 2:
                EXPECT_EQ(first, 0x1122334455667788ull);
                break;
            case 3:
                EXPECT_GE(first, clock_before);
                EXPECT_LE(first, Liverpool::GetGpuClock64());
                break;
            case 4:
                EXPECT_GE(first, perf_before);
                EXPECT_LE(first, Liverpool::GetGpuPerfCounter());
                break;
            }
            EXPECT_EQ(Peek<u64>(label + 8), Canary);
            const auto writes = AmdGpu::Bridge::TakeLoggedWrites();
            u32 fence_bytes = 0;
            for (const auto& w : writes) {
                // The log can hold entries of other sources for the same walk, so only Fence
                // entries are summed and checked against the label's address.
                if (w.source == AmdGpu::Bridge::WriteSource::Fence) {
                    fence_bytes += static_cast<u32>(w.size);
                    EXPECT_EQ(w.address, label);
                }
            }
            EXPECT_EQ(fence_bytes, row.bytes) << "one Fence write of the label";
        }
    }
}

// The processor meets a wait on a label whose write is still queued in the held pipe. Draining
// would block until ReleasePipe, so the wait has to be answered from the pending note, which
// already holds 5. The draw after it is then recorded, and three tasks are left in the pipe: two
// end-of-pipe writes and one WRITE_DATA.
TEST_F(FenceTest, HeldPipeWaitIsSatisfiedFromThePendingNoteAndLabelsLandOnRelease) {
    IrqCounter eops{InterruptId::GfxEop};
    rasterizer->EnablePipe(true);
    rasterizer->HoldPipe();
    const VAddr label = Label();
    const VAddr data = Label();
    const VAddr second = Label();
    lp->SubmitGfx(arena.Put(Cat({Eop(1, 2, label, 5), WaitMem(Equal, label, 5), DrawAuto(1),
                                 WriteData(data, {0xAB}), Eop(1, 0, second, 9)})),
                  {});
    ASSERT_TRUE(WaitFor([&] { return rasterizer->WaitingTasks() == 3; }))
        << "the wait on the label drained the held pipe instead of using the pending note";
    EXPECT_EQ(rasterizer->Calls("Draw").size(), 1u);
    EXPECT_EQ(Peek<u64>(label), Canary) << "nothing reaches memory while the pipe is held";
    EXPECT_EQ(Peek<u64>(data), Canary);
    EXPECT_EQ(eops.count, 0);
    // Taking the log also empties it, so the second take below sees what was logged from here on:
    // the writes themselves and not these announcements.
    const auto intents = AmdGpu::Bridge::TakeLoggedWrites();
    ASSERT_EQ(intents.size(), 3u);
    EXPECT_TRUE(intents[0].intent && intents[1].intent && intents[2].intent);

    rasterizer->ReleasePipe();
    ASSERT_TRUE(WaitFor([&] { return lp->IsGpuIdle(); }));
    EXPECT_EQ(Peek<u32>(label), 5u);
    EXPECT_EQ(Peek<u32>(data), 0xABu);
    EXPECT_EQ(Peek<u32>(second), 9u);
    // Only the first fence asks for an interrupt; the one on second has int_sel 0.
    EXPECT_EQ(eops.count, 1);
    std::vector<VAddr> order;
    for (const auto& w : AmdGpu::Bridge::TakeLoggedWrites()) {
        if (w.source != AmdGpu::Bridge::WriteSource::Backing) {
            order.push_back(w.address);
        }
    }
    EXPECT_EQ(order, (std::vector<VAddr>{label, data, second})) << "submission order";
}

// A rasterizer unbound from another thread (a presenter that tears it down) is no longer in use
// when the unbind returns: the command processor, draining it at the submission's end, keeps it
// until it is done.
TEST_F(FenceTest, UnbindingWaitsUntilTheCommandProcessorLetsGoOfTheRasterizer) {
    rasterizer->EnablePipe(true);
    rasterizer->HoldPipe();
    const VAddr label = Label();
    lp->SubmitGfx(arena.Put(Eop(1, 0, label, 5)), {});
    // The unbind may start only once the processor is inside the drain. Any earlier, it could find
    // the rasterizer not in use and return at once.
    ASSERT_TRUE(WaitFor([&] { return rasterizer->WaitingDrains() == 1; }))
        << "the submission's end never drained the held pipe";
    std::atomic<bool> unbound{false};
    std::thread unbinder([&] {
        lp->BindRasterizer(nullptr);
        unbound = true;
    });
    // Gives the other thread time to return too early. If it is slow to start, the check below
    // still passes, so the pause can miss an error but can't report a false one.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    // This and the next check are EXPECT and not ASSERT: leaving the test here would destroy a
    // joinable thread, which ends the process.
    EXPECT_FALSE(unbound) << "unbound while the command processor drained the rasterizer";
    EXPECT_EQ(lp->GetRasterizer(), rasterizer.get());
    // Has to come before the join. The unbind waits for the drain and the drain waits for the
    // pipe, so joining first would never return.
    rasterizer->ReleasePipe();
    unbinder.join();
    EXPECT_TRUE(unbound);
    EXPECT_EQ(lp->GetRasterizer(), nullptr);
    EXPECT_EQ(Peek<u32>(label), 5u);
}

TEST_F(FenceTest, PendingFenceValueReadsInsideTheNewestUnreachedNote) {
    rasterizer->EnablePipe(true);
    rasterizer->HoldPipe();
    const VAddr a = 0x2000000100ull;
    const VAddr b = 0x2000000200ull;
    // Both notes wait behind position 1 of the held pipe.
    lp->pending_fences.push_back({a, 0x1122334455667788ull, 8, 1});
    // Each note is address, data, byte count and pipe position. A 4-byte read is answered only
    // when it lies wholly inside one note: a + 2 takes bytes 2 to 5 of 0x1122334455667788, which
    // is 0x33445566, while a + 6 would end at byte 10 of 8 and b + 2 at byte 6 of 4.
    lp->pending_fences.push_back({b, 0xAABBCCDDull, 4, 1});
    struct Row {
        VAddr address;
        bool found;
        u32 value;
    };
    const Row rows[] = {
        {a, true, 0x55667788}, {a + 4, true, 0x11223344}, {a + 2, true, 0x33445566},
        {a + 6, false, 0},     {a - 4, false, 0},         {b, true, 0xAABBCCDD},
        {b + 2, false, 0},
    };
    for (const Row& row : rows) {
        u32 value = 0;
        EXPECT_EQ(lp->PendingFenceValue(row.address, value), row.found) << std::hex << row.address;
        if (row.found) {
            EXPECT_EQ(value, row.value) << std::hex << row.address;
        }
    }
    // A note the pipe has passed hides itself and every older one.
    lp->pending_fences.push_back({0x2000000300ull, 1, 4, 0});
    // The note just added has position 0, which the pipe has already reached. It is newer than b's
    // note, so b's value is no longer offered although b still waits behind position 1.
    u32 value = 0;
    EXPECT_FALSE(lp->PendingFenceValue(b, value));
    rasterizer->EnablePipe(false);
    // Removes the passed note, so that it can't be what hides b. The lookup now has to fail
    // because the pipe is off.
    lp->pending_fences.pop_back();
    EXPECT_FALSE(lp->PendingFenceValue(b, value)) << "no pipe: everything is in memory";
}

// A note holds one 64-bit value, so the 12-byte write gets none, while {4, 5} is packed with its
// first word low: 0x0000000500000004. Both writes are still marked with the rasterizer, whatever
// their size.
TEST_F(FenceTest, WriteDataNotesUpToEightBytesAndMarksEveryPendingWrite) {
    rasterizer->EnablePipe(true);
    rasterizer->HoldPipe();
    const VAddr three = Label();
    const VAddr two = Label();
    Walk(Cat({WriteData(three, {1, 2, 3}), WriteData(two, {4, 5})}));
    ASSERT_EQ(lp->pending_fences.size(), 1u) << "no note for 12 bytes";
    EXPECT_EQ(lp->pending_fences[0].address, two);
    EXPECT_EQ(lp->pending_fences[0].num_bytes, 8u);
    EXPECT_EQ(lp->pending_fences[0].data, 0x0000000500000004ull);
    const auto marks = rasterizer->Calls("NotePendingGpuWrite");
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0].args, (std::vector<u64>{three, 12}));
    EXPECT_EQ(marks[1].args, (std::vector<u64>{two, 8}));
    rasterizer->ReleasePipe();
    // Read straight after the release, without polling: the queued writes are expected to be in
    // memory when ReleasePipe returns.
    EXPECT_EQ(Peek<u32>(three + 8), 3u);
}

// The body is a control word, source, destination and byte count. With control 0 the source is an
// address; with 2 << 29 the source's low word is itself the value to store, here 0x77. The first
// packet targets 0x3022C and leaves no ordered task, so three packets give two RunInOrder calls.
TEST_F(FenceTest, DmaDataRunsInOrderExceptToTheIgnoredRegister) {
    const VAddr src = Label();
    const VAddr dst = Label();
    Poke<u32>(src, 0x600DF00D);
    const u32 memory_to_memory = 0;
    Walk(Cat({Pkt(Op::DmaData, {memory_to_memory, Lo(src), Hi(src), 0x3022C, 0, 4}),
              Pkt(Op::DmaData, {memory_to_memory, Lo(src), Hi(src), Lo(dst), Hi(dst), 4}),
              Pkt(Op::DmaData, {2u << 29, 0x77, 0, Lo(dst + 8), Hi(dst + 8), 4})}));
    EXPECT_EQ(rasterizer->Calls("RunInOrder").size(), 2u) << "the register write is dropped";
    EXPECT_EQ(Peek<u32>(dst), 0x600DF00Du);
    EXPECT_EQ(Peek<u32>(dst + 8), 0x77u);
}

TEST_F(FenceTest, FlipPointRaisesGfxFlipInOrder) {
    IrqCounter flips{InterruptId::GfxFlip};
    rasterizer->EnablePipe(true);
    rasterizer->HoldPipe();
    Walk(Pkt(AmdGpu::PM4ItOpcode::Nop, {0x68750776, 0}));
    EXPECT_EQ(flips.count, 0);
    rasterizer->ReleasePipe();
    EXPECT_EQ(flips.count, 1);
    // With nothing bound there is no pipe to queue into, so the second interrupt comes during the
    // walk. The counter runs on from the first flip, hence the expected 2.
    lp->BindRasterizer(nullptr);
    Walk(Pkt(AmdGpu::PM4ItOpcode::Nop, {0x68750776, 0}));
    EXPECT_EQ(flips.count, 2) << "without a rasterizer at once";
}

// Run twice: as is, and with VARDENNE_ASYNC_FENCES=1 (its own test entry).
TEST_F(FenceTest, AsyncFencesWaitForTheCopiesQueuedBeforeThem) {
    if (!Ps4Copy::Enabled()) {
        GTEST_SKIP() << "the copy pool has no workers on this host";
    }
    const char* value = std::getenv("VARDENNE_ASYNC_FENCES");
    const bool async = value != nullptr && value[0] == '1';
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};
    // Occupies the copy pool until release is set, so a fence that follows has an unfinished copy
    // ahead of it. The closure refers to locals of this test, which is why WaitAsync closes it.
    Ps4Copy::Async([&] {
        running = true;
        while (!release) {
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(WaitFor([&] { return running.load(); }));
    IrqCounter eops{InterruptId::GfxEop};
    const VAddr label = Label();
    Walk(Eop(1, 2, label, 42));
    if (async) {
        EXPECT_EQ(Peek<u64>(label), Canary) << "the fence waits for the copy queued before it";
        EXPECT_EQ(eops.count, 0);
        release = true;
        ASSERT_TRUE(WaitFor([&] { return Peek<u32>(label) == 42; }));
        // Polled apart from the label, because seeing the value in memory does not show that the
        // interrupt has been raised too.
        EXPECT_TRUE(WaitFor([&] { return eops.count == 1; }));
    } else {
        EXPECT_EQ(Peek<u32>(label), 42u) << "without the switch the fence is written at once";
        EXPECT_EQ(eops.count, 1);
        // Set only after the checks, so the label and the interrupt were both seen while the
        // earlier copy was still running.
        release = true;
    }
    Ps4Copy::WaitAsync();
}

// The expected value is tsc * g / f, rounded down, in 128 bits: 999'999'999 gives 799'999'999.
// From the third value on, the product no longer fits 64 bits (about 8.2e16 times 8e8), so a plain
// 64-bit multiplication would wrap.
TEST(FenceClock, PerfCounterFollowsTheFormulaAtLargeCounterValues) {
    const u64 f = 1'000'000'000;
    const u64 g = 800'000'000;
    for (const u64 tsc : {0ull, 999'999'999ull, 0x0123456789ABCDEFull, 0xFFFFFFFFFFFFFF00ull}) {
        const auto exact = static_cast<u64>(static_cast<unsigned __int128>(tsc) * g / f);
        EXPECT_EQ(Liverpool::GpuPerfTicks(tsc, f, g), exact) << tsc;
    }
}

// Walks a DCB on this thread with a recording rasterizer without pipe and a bound port.
void WalkWithRasterizer(const std::vector<u32>& words) {
    GuestArena arena;
    Liverpool lp;
    RecordingRasterizer rasterizer{lp};
    RecordingVideoOut port;
    lp.BindRasterizer(&rasterizer);
    lp.SetVoPort(&port);
    auto task = LiverpoolTestAccess::Walk(lp, arena.Put(words));
    // The result is ignored because the process is meant to exit inside the walk. If the walk
    // returns instead, the death test around it fails.
    RunToEnd(task);
}

TEST(FenceDeathTest, UnsupportedFencesStopTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fixed address, since no arena exists yet when the table is built. It lies 0x800 bytes in,
    // beyond the few words of the command buffer that the walk puts at the arena's start.
    const VAddr label = ArenaBase + 0x800;
    struct Case {
        const char* what;
        std::vector<u32> dcb;
        const char* message;
    };
    const std::vector<Case> cases{
        {"interrupt only with data", Eop(1, 1, label, 1), "Assertion Failed!"},
        {"undocumented interrupt", Eop(0, 3, label, 1), "Unreachable code!"},
        {"GDS store data select", Eop(5, 0, label, 1), "Unreachable code!"},
        {"unmapped label", Eop(1, 0, UnmappedAddress, 1), "end-of-pipe label at 0x3000000000"},
        {"unmapped WRITE_DATA", WriteData(UnmappedAddress, {1}),
         "WRITE_DATA destination at 0x3000000000"},
        {"GDS store of two dwords",
         Pkt(Op::EventWriteEos, {0, Lo(label), Hi(label) | (1u << 29), 2u << 16}), "Assertion Failed!"},
    };
    for (const auto& c : cases) {
        // The message is matched as a pattern against the child's error output, and the exit code
        // must be 23. A crash or some other refusal therefore does not pass for the expected one.
        EXPECT_EXIT(WalkWithRasterizer(c.dcb), ::testing::ExitedWithCode(23), c.message) << c.what;
    }
}

} // namespace
} // namespace fence_test
