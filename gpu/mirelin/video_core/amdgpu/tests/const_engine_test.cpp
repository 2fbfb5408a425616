// The constant engine: constant RAM writes and dumps, its counters against the draw stream, and
// its coupling with the graphics walker.

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "video_core/amdgpu/tests/cp_test_util.h"

namespace const_engine_test {
namespace {

using namespace Testing;
using AmdGpu::Liverpool;
using AmdGpu::LiverpoolTestAccess;
using Op = AmdGpu::PM4ItOpcode;

constexpr u32 Equal = 3;
constexpr u32 Ram = Liverpool::ConstantEngine::ConstantRamSize;

std::vector<u32> WriteConstRam(u32 offset, std::initializer_list<u32> data) {
    std::vector<u32> words{AmdGpu::PM4Type3Header{Op::WriteConstRam,
                                                  static_cast<u32>(data.size())}
                               .raw,
                           offset};
    words.insert(words.end(), data);
    return words;
}

std::vector<u32> DumpConstRam(u32 offset, u32 num_dw, VAddr address) {
    return Pkt(Op::DumpConstRam, {offset, num_dw, Lo(address), Hi(address)});
}

class ConstEngineTest : public ::testing::Test {
protected:
    void SetUp() override { Liverpool::ConstantEngine::constants_heap.fill(0); }
    VAddr Destination(u32 bytes) {
        const VAddr at = arena.Alloc(bytes + 16);
        std::memset(reinterpret_cast<void*>(at), 0xCD, bytes + 16);
        return at;
    }
    GuestArena arena;
    Liverpool lp;
};

TEST_F(ConstEngineTest, WriteThenDumpCopiesTheBytes) {
    const VAddr a = Destination(16);
    const auto ccb = arena.Put(Cat({WriteConstRam(16, {1, 2, 3, 4}), DumpConstRam(16, 4, a)}));
    auto task = LiverpoolTestAccess::Walk(lp, arena.Put({0x80000000u}), ccb);
    ASSERT_TRUE(RunToEnd(task));
    EXPECT_EQ(Peek<u32>(a), 1u);
    EXPECT_EQ(Peek<u32>(a + 12), 4u);
    EXPECT_EQ(Peek<u32>(a + 16), 0xCDCDCDCDu) << "exactly 16 bytes";
}

TEST_F(ConstEngineTest, CounterDifferenceWrapsAndTheDrawStreamReleasesIt) {
    const VAddr flag = arena.Alloc(8);
    const VAddr a = Destination(4);
    // The constant engine counts one ahead of the draw stream: de - ce wraps to 0xFFFFFFFF, so
    // a wait for a difference below 1 holds it until the draw stream counts too.
    const auto ccb = arena.Put(Cat({WriteConstRam(0, {0x77}), Pkt(Op::IncrementCeCounter, {0}),
                                    Pkt(Op::WaitOnDeCounterDiff, {1}), DumpConstRam(0, 1, a)}));
    const auto dcb = arena.Put(Cat({WaitMem(Equal, flag, 1), Pkt(Op::IncrementDeCounter, {0}),
                                    Pkt(Op::WaitOnCeCounter, {0}), DrawAuto(3)}));
    auto task = LiverpoolTestAccess::Walk(lp, dcb, ccb);
    task.Resume();
    EXPECT_FALSE(task.Done());
    EXPECT_EQ(Peek<u32>(a), 0xCDCDCDCDu) << "the constant engine waits";
    Poke<u32>(flag, 1);
    task.Resume();
    EXPECT_TRUE(task.Done());
    EXPECT_EQ(Peek<u32>(a), 0x77u);
    EXPECT_EQ(lp.regs.num_indices, 3u);
}

TEST_F(ConstEngineTest, UnfinishedConstantBufferRunsToItsEndWithTheSubmission) {
    const VAddr a = Destination(4);
    const auto ccb = arena.Put(Cat({WriteConstRam(8, {0x55}), Pkt(Op::IncrementCeCounter, {0}),
                                    Pkt(Op::WaitOnDeCounterDiff, {1}), DumpConstRam(8, 1, a)}));
    auto task =
        LiverpoolTestAccess::Walk(lp, arena.Put(Pkt(Op::IncrementDeCounter, {0})), ccb);
    task.Resume();
    EXPECT_TRUE(task.Done());
    EXPECT_EQ(Peek<u32>(a), 0x55u);

    // A wait on a finished constant engine continues at once.
    auto finished = LiverpoolTestAccess::Walk(
        lp, arena.Put(Cat({Pkt(Op::WaitOnCeCounter, {0}), DrawAuto(2)})),
        arena.Put(WriteConstRam(0, {1})));
    finished.Resume();
    EXPECT_TRUE(finished.Done());
}

TEST_F(ConstEngineTest, RangesPastTheConstantRamAreCut) {
    auto& heap = Liverpool::ConstantEngine::constants_heap;
    const VAddr a = Destination(32);
    const auto ccb = arena.Put(Cat({WriteConstRam(Ram - 8, {0x11, 0x22, 0x33, 0x44}),
                                    WriteConstRam(0xFFFC, {0x99}),
                                    DumpConstRam(Ram - 12, 8, a)}));
    auto task = LiverpoolTestAccess::Walk(lp, arena.Put({0x80000000u}), ccb);
    ASSERT_TRUE(RunToEnd(task));
    u32 last;
    std::memcpy(&last, heap.data() + Ram - 4, 4);
    EXPECT_EQ(last, 0x22u);
    EXPECT_EQ(Peek<u32>(a + 4), 0x11u);
    EXPECT_EQ(Peek<u32>(a + 8), 0x22u);
    EXPECT_EQ(Peek<u32>(a + 12), 0xCDCDCDCDu) << "12 of the 32 bytes are dumped";
}

// A wait on the draw stream met after that stream has ended can never be released: it is
// reported once and the rest of the constant command buffer is dropped, so the submission ends
// and the next one runs.
TEST_F(ConstEngineTest, AWaitTheEndedDrawStreamCannotReleaseDropsTheRest) {
    const VAddr a = Destination(4);
    const auto ccb = arena.Put(Cat({Pkt(Op::WaitOnDeCounterDiff, {0}), WriteConstRam(0, {0x66}),
                                    DumpConstRam(0, 1, a)}));
    const auto dcb = arena.Put(Pkt(Op::Nop, {0}));
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    for (int submission = 0; submission < 2; ++submission) {
        SCOPED_TRACE(submission);
        auto task = LiverpoolTestAccess::Walk(lp, dcb, ccb);
        std::atomic<bool> done{false};
        std::thread walker{[&] {
            task.Resume();
            done = task.Done();
        }};
        const bool ended = WaitFor([&] { return done.load(); }, std::chrono::seconds{10});
        if (!ended) {
            LiverpoolTestAccess::RequestStop(lp); // the wait gives up with the processor
        }
        walker.join();
        ASSERT_TRUE(ended) << "the submission never ends";
    }
    const std::string log = testing::internal::GetCapturedStdout() +
                            testing::internal::GetCapturedStderr();
    EXPECT_EQ(Peek<u32>(a), 0xCDCDCDCDu) << "what follows the wait is dropped";
    const std::string line = "WAIT_ON_DE_COUNTER_DIFF 0 waits for a draw stream that has ended";
    const std::size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "reported once\n" << log;

    // A wait the counters release still runs through after the draw stream's end.
    const auto releasable = arena.Put(Cat({Pkt(Op::WaitOnDeCounterDiff, {1}),
                                           WriteConstRam(0, {0x67}), DumpConstRam(0, 1, a)}));
    auto task = LiverpoolTestAccess::Walk(lp, dcb, releasable);
    ASSERT_TRUE(RunToEnd(task));
    EXPECT_EQ(Peek<u32>(a), 0x67u);
}

// The draw stream waiting for the constant engine while the constant engine waits for the draw
// stream: the constant engine's wait can never be released, so the rest of its buffer is dropped
// and both go on to their ends.
TEST_F(ConstEngineTest, EnginesWaitingForEachOtherDropTheConstantEnginesRest) {
    const VAddr a = Destination(4);
    const auto ccb = arena.Put(Cat({Pkt(Op::WaitOnDeCounterDiff, {0}), WriteConstRam(0, {0x66}),
                                    Pkt(Op::IncrementCeCounter, {0}), DumpConstRam(0, 1, a)}));
    const auto dcb = arena.Put(Cat({Pkt(Op::WaitOnCeCounter, {0}), DrawAuto(3)}));
    auto task = LiverpoolTestAccess::Walk(lp, dcb, ccb);
    std::atomic<bool> done{false};
    std::thread walker{[&] {
        RunToEnd(task);
        done = task.Done();
    }};
    const bool ended = WaitFor([&] { return done.load(); }, std::chrono::seconds{10});
    if (!ended) {
        LiverpoolTestAccess::RequestStop(lp);
    }
    walker.join();
    ASSERT_TRUE(ended) << "the engines wait for each other forever";
    EXPECT_EQ(Peek<u32>(a), 0xCDCDCDCDu) << "what follows the constant engine's wait is dropped";
}

TEST(ConstEngineDeathTest, DumpToUnmappedMemoryStopsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            GuestArena arena;
            Liverpool lp;
            auto task = LiverpoolTestAccess::Walk(lp, arena.Put({0x80000000u}),
                                                  arena.Put(DumpConstRam(0, 4, UnmappedAddress)));
            RunToEnd(task);
        },
        ::testing::ExitedWithCode(23), "DUMP_CONST_RAM destination at 0x3000000000");
}

} // namespace
} // namespace const_engine_test
