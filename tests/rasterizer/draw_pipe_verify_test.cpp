// The draw pipe with every packet verified (VARDENNE_PIPE_VERIFY=1): the recording thread walks
// each stage's resource tables again and compares its register file with the command
// processor's. Dispatches of the compute corpus through the command processor on the software
// device: silent while nothing changes behind the pipe, reported (32 times at most) when a table
// is rewritten after its packet was built; and a replay that writes GPU-written guest memory
// while the command processor waits for room in the ring.
#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_fixture.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"

namespace Vulkan::Testing {
namespace draw_pipe_verify_test {
namespace {

using Op = AmdGpu::PM4ItOpcode;

std::atomic<bool> gate_open{false};

void HoldRecorder(AmdGpu::RasterizerInterface&, const u8*) {
    while (!gate_open.load()) {
        std::this_thread::yield();
    }
}

GcnCorpus::Case Placed(std::string_view name) {
    GcnCorpus::Case c = GcnCorpus::Find(name).make(64, 256);
    MoveIntoGuestMemory(c);
    return c;
}

class DrawPipeVerify : public RasterizerDispatch {
protected:
    void SetUp() override {
        RasterizerDispatch::SetUp();
        gate_open = false;
        ASSERT_TRUE(rasterizer->HasDrawPipe()) << "run with VARDENNE_DRAW_PIPE=1";
        ASSERT_EQ(Rasterizer::PipeVerifyInterval(), 1u) << "run with VARDENNE_PIPE_VERIFY=1";
    }

    void TearDown() override {
        gate_open = true;
        RasterizerDispatch::TearDown();
    }

    // On the command processor's thread: holds the recording thread behind a task, then submits
    // the command buffer, which the processor walks right after (not waiting for the recorder).
    void HoldRecordingAndSubmit(const std::vector<u32>& dcb) {
        std::memcpy(reinterpret_cast<void*>(CommandsAt), dcb.data(), dcb.size() * 4);
        Rasterizer* r = rasterizer.get();
        const std::span<const u32> commands{reinterpret_cast<const u32*>(CommandsAt), dcb.size()};
        liverpool->SendCommand<false>([r, commands] {
            r->RunInOrder(HoldRecorder, nullptr, 0, 0);
            liverpool->SubmitGfx(commands, {});
            liverpool->SubmitDone();
        });
    }

    // Waits until the command processor has built `count` packets in all.
    void WaitForPackets(u64 count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
        while (rasterizer->GetDrawPipe()->packets < count) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "packets not built";
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    }

    static void AppendUserData(std::vector<u32>& dcb, std::span<const u32> user_data) {
        dcb.push_back(
            AmdGpu::PM4Type3Header{Op::SetShReg, static_cast<u32>(user_data.size())}.raw);
        dcb.push_back(0x240);
        dcb.insert(dcb.end(), user_data.begin(), user_data.end());
    }
};

TEST_F(DrawPipeVerify, UnchangedTablesAndRegistersStaySilent) {
    testing::internal::CaptureStdout();
    for (const char* name : {"resource_table", "exact_math", "table_math"}) {
        SCOPED_TRACE(name);
        GcnCorpus::Case c = Placed(name);
        EXPECT_EQ(Run(c, {c.program.groups, c.program.groups}), c.expected);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(rasterizer->GetDrawPipe()->packets, 6u);
    EXPECT_EQ(out.find("Draw pipe:"), std::string::npos) << out;
    EXPECT_EQ(Rasterizer::TableReports(), 0u);
    EXPECT_EQ(Rasterizer::RegisterReports(), 0u);
}

TEST_F(DrawPipeVerify, ATableRewrittenAfterPostingIsReportedAtMostThirtyTwoTimes) {
    GcnCorpus::Case c = Placed("resource_table");
    PlaceProgram(c.shader);
    PlaceData(c);
    // The multiplier the program reads through the root table.
    GuestBuffer& root = c.guest_tables.at(0);
    const u32 multiplier = 0x9E3779B1u;
    u32 word = 0;
    const auto word_at = [&root](u32 index) {
        u32 value;
        std::memcpy(&value, root.data.data() + index * 4, 4);
        return value;
    };
    while ((word + 1) * 4 <= root.data.size() && word_at(word) != multiplier) {
        ++word;
    }
    ASSERT_LE((word + 1) * 4, root.data.size());

    const u32 reports = Rasterizer::TableReports();
    const std::vector<std::array<u32, 3>> forty(40, c.program.groups);
    HoldRecordingAndSubmit(DispatchCommands(c.program, forty));
    // The hold and the forty dispatches.
    WaitForPackets(41);
    const u32 changed = multiplier + 2;
    WriteBytes(root.address + word * 4, &changed, 4);

    testing::internal::CaptureStdout();
    gate_open = true;
    WaitIdle();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(CountLines(out, "Draw pipe: resource tables of shader"), 32u - reports) << out;
    EXPECT_EQ(CountLines(out, "changed after the GPU thread read them"), 32u - reports);
    EXPECT_EQ(Rasterizer::TableReports(), 32u);
    EXPECT_EQ(Rasterizer::RegisterReports(), 0u);
    // The dispatches used what their packets carried.
    EXPECT_EQ(ReadWords(c.program.buffers.at(c.output).address, c.expected.size()), c.expected);
}

// The resource tables of a dispatch rewritten by a write still queued in the pipe when the
// dispatch is posted: a WRITE_DATA or a DMA copy of a new output descriptor and multiplier, or a
// dispatch whose output covers the multiplier. The dispatch reads the tables as the write left
// them, and verification finds nothing changed behind the pipe.
TEST_F(DrawPipeVerify, TablesRewrittenByAQueuedWriteAreWalkedAfterIt) {
    using Table = GcnCorpus::ResourceTable;
    constexpr VAddr SecondOut = GuestBase + 0x2E00000;
    constexpr VAddr Staging = GuestBase + 0x2D00000;
    constexpr VAddr WriterAt = ProgramAt + 0x10000;
    constexpr VAddr WriterIn = GuestBase + 0x2C00000;
    constexpr u32 NewMultiplier = 0x2545F491u;
    const auto lo = [](VAddr a) { return static_cast<u32>(a); };
    const auto hi = [](VAddr a) { return static_cast<u32>(a >> 32); };
    enum class How { WriteData, DmaData, Dispatch };
    for (const How how : {How::WriteData, How::DmaData, How::Dispatch}) {
        SCOPED_TRACE(static_cast<int>(how));
        GcnCorpus::Case c = Placed("resource_table");
        PlaceProgram(c.shader);
        PlaceData(c);
        const std::vector<u32> in = c.program.buffers.at(0).As<u32>();
        const std::vector<u32> constants = c.program.buffers.at(2).As<u32>();
        const VAddr out = c.program.buffers.at(c.output).address;
        const u32 group_size = c.program.workgroup_size[0];
        // The output descriptor of the root table, moved to SecondOut.
        std::array<u32, 4> sharp;
        std::memcpy(sharp.data(), c.guest_tables.at(0).data.data() + 8 * 4, 16);
        sharp[0] = lo(SecondOut);
        sharp[1] = (sharp[1] & ~0xFFu) | (hi(SecondOut) & 0xFF);
        WriteBytes(SecondOut, std::vector<u32>(c.expected.size(), 0).data(), c.expected.size() * 4);

        std::vector<u32> dcb = DispatchCommands(c.program, {c.program.groups});
        const auto append = [&dcb](const std::vector<u32>& words) {
            dcb.insert(dcb.end(), words.begin(), words.end());
        };
        const VAddr sharp_at = Table::Root + 8 * 4;
        const VAddr multiplier_at = Table::Root + Table::MultiplierDword * 4;
        u32 multiplier = NewMultiplier;
        VAddr second_out = SecondOut;
        switch (how) {
        case How::WriteData:
            append(Packet(Op::WriteData, {5u << 8 | 1u << 20, lo(sharp_at), hi(sharp_at), sharp[0],
                                          sharp[1], sharp[2], sharp[3]}));
            append(Packet(Op::WriteData, {5u << 8 | 1u << 20, lo(multiplier_at),
                                          hi(multiplier_at), NewMultiplier}));
            break;
        case How::DmaData: {
            WriteBytes(Staging, sharp.data(), 16);
            WriteBytes(Staging + 16, &NewMultiplier, 4);
            append(Packet(Op::DmaData, {1u << 31, lo(Staging), hi(Staging), lo(sharp_at),
                                        hi(sharp_at), 16}));
            append(Packet(Op::DmaData, {1u << 31, lo(Staging + 16), hi(Staging + 16),
                                        lo(multiplier_at), hi(multiplier_at), 4}));
            break;
        }
        case How::Dispatch: {
            // exact_math writes its 256 output words from the multiplier on.
            GcnCorpus::Case writer = GcnCorpus::Find("exact_math").make(64, 64);
            WriteBytes(WriterIn, writer.program.buffers.at(0).data.data(),
                       writer.program.buffers.at(0).data.size());
            auto& ud = writer.program.user_data;
            ud[0] = lo(WriterIn);
            ud[1] = (ud[1] & ~0xFFu) | (hi(WriterIn) & 0xFF);
            ud[4] = lo(multiplier_at);
            ud[5] = (ud[5] & ~0xFFu) | (hi(multiplier_at) & 0xFF);
            PlaceComputeProgram(writer.shader, WriterAt);
            append(ComputeProgramCommands(writer.program, WriterAt));
            AppendDispatch(dcb, writer.program.groups);
            append(ProgramCommands(c.program));
            multiplier = writer.expected.at(0);
            second_out = out;
            break;
        }
        }
        AppendDispatch(dcb, c.program.groups);

        const u32 reports = Rasterizer::TableReports();
        Submit(dcb);
        EXPECT_EQ(ReadWords(second_out, c.expected.size()),
                  GcnCorpus::ResourceTableExpected(in, multiplier, constants, group_size));
        if (how != How::Dispatch) {
            EXPECT_EQ(ReadWords(out, c.expected.size()), c.expected) << "the first dispatch";
        }
        EXPECT_EQ(Rasterizer::TableReports(), reports) << "tables changed behind the pipe";
    }
}

TEST_F(DrawPipeVerify, AReplayThatWritesGpuMemoryWhileTheProducerWaitsForRoomCompletes) {
    GcnCorpus::Case c = Placed("exact_math");
    PlaceProgram(c.shader);
    PlaceData(c);
    const VAddr out = c.program.buffers.at(c.output).address;
    const VAddr second_out = GuestBase + 0x2E00000;

    // One dispatch writes `out`; a memory write lands in it from the recording thread; then so
    // many packets follow (each carries the register file) that the ring fills up behind the
    // held recorder.
    std::vector<u32> dcb = DispatchCommands(c.program, {c.program.groups});
    const std::vector<u32> write =
        Packet(Op::WriteData, {5u << 8 | 1u << 20, static_cast<u32>(out + 20),
                               static_cast<u32>((out + 20) >> 32), 0xC0FFEEu});
    dcb.insert(dcb.end(), write.begin(), write.end());
    auto user_data = c.program.user_data;
    user_data[4] = static_cast<u32>(second_out);
    user_data[5] = (user_data[5] & ~0xFFu) | static_cast<u32>((second_out >> 32) & 0xFF);
    AppendUserData(dcb, user_data);
    const u32 follow = 2 * DrawPipe::Capacity / (AmdGpu::Regs::NumRegs * 4) + 8;
    for (u32 i = 0; i < follow; ++i) {
        AppendDispatch(dcb, c.program.groups);
    }

    HoldRecordingAndSubmit(dcb);
    // The producer fills the ring and then waits for room.
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    gate_open = true;
    WaitIdle();

    EXPECT_GT(rasterizer->GetDrawPipe()->Head(), DrawPipe::Capacity);
    std::vector<u32> expected = c.expected;
    expected[5] = 0xC0FFEEu;
    EXPECT_EQ(ReadWords(out, expected.size()), expected);
    EXPECT_EQ(ReadWords(second_out, c.expected.size()), c.expected);
    EXPECT_EQ(Rasterizer::RegisterReports(), 0u);
}

} // namespace
} // namespace draw_pipe_verify_test
} // namespace Vulkan::Testing
