// The draw pipe on the road of a draw: one guest command stream of draws, dispatches, end-of-pipe
// labels and memory writes, with register and user-data changes between them, walked by the
// command processor once with the pipe and once without; the pictures, the dispatch results and
// the label writes must agree. Also the constant ring when it is full, and drains from threads
// other than the command processor's. The software device runs with validation on.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "compute_commands.h"
#include "compute_corpus.h"
#include "draw_fixture.h"
#include "video_core/amdgpu/bridge_calls.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan::Testing {
namespace {

constexpr VAddr ComputeAt = GuestBase + 0x8000;
constexpr VAddr InputAt = GuestBase + 0x200000;
constexpr VAddr FirstOutAt = GuestBase + 0x210000;
constexpr VAddr SecondOutAt = GuestBase + 0x220000;
constexpr VAddr LabelsAt = GuestBase + 0x300000;

using Op = AmdGpu::PM4ItOpcode;

u32 Lo(VAddr address) {
    return static_cast<u32>(address);
}
u32 Hi(VAddr address) {
    return static_cast<u32>(address >> 32);
}

// "exact_math" reads 2n words from its V# at s[0:3] and writes 4n words to its V# at s[4:7].
GcnCorpus::Case ExactMath() {
    return GcnCorpus::Find("exact_math").make(64, 256);
}

// Points the raw V# at user-data register `reg` at `address`.
void SetBufferBase(std::span<u32> user_data, u32 reg, VAddr address) {
    user_data[reg] = Lo(address);
    user_data[reg + 1] = (user_data[reg + 1] & ~0xFFu) | (Hi(address) & 0xFF);
}

std::vector<u32> ReadGuestWords(VAddr address, std::size_t count) {
    std::vector<u32> words(count);
    std::memcpy(words.data(), reinterpret_cast<const void*>(address), count * 4);
    return words;
}

// A 32-bit end-of-pipe label write without an interrupt.
void EndOfPipe(CommandWriter& w, VAddr label, u32 value) {
    w.Packet(Op::EventWriteEop, {0x504, Lo(label), (Hi(label) & 0xFFFF) | (1u << 29), value, 0});
}

// WRITE_DATA of `words` to memory at `address`.
void WriteData(CommandWriter& w, VAddr address, std::initializer_list<u32> words) {
    std::vector<u32> body{5u << 8 | 1u << 20, Lo(address), Hi(address)};
    body.insert(body.end(), words);
    w.words.push_back(AmdGpu::PM4Type3Header{Op::WriteData, static_cast<u32>(body.size()) - 1}.raw);
    w.words.insert(w.words.end(), body.begin(), body.end());
}

std::atomic<bool> gate_open{false};

// A task that holds the recording thread until the gate opens.
void HoldRecorder(AmdGpu::RasterizerInterface&, const u8*) {
    while (!gate_open.load()) {
        std::this_thread::yield();
    }
}

struct StreamResult {
    std::vector<u32> picture;
    std::vector<u32> first_out;
    std::vector<u32> second_out;
    std::vector<AmdGpu::Bridge::LoggedWrite> writes;
};

class DrawPipeRoad : public RasterizerDrawFixture {
protected:
    void SetUp() override {
        setenv("VARDENNE_DRAW_PIPE", "1", 1);
        RasterizerDrawFixture::SetUp();
        gate_open = false;
    }

    void TearDown() override {
        gate_open = true;
        RasterizerDrawFixture::TearDown();
    }

    // A rasterizer with or without a pipe over fresh guest memory, the programs placed.
    void Restart(bool pipe) {
        StopRasterizer();
        setenv("VARDENNE_DRAW_PIPE", pipe ? "1" : "0", 1);
        RasterizerDrawFixture::SetUp();
        ASSERT_EQ(rasterizer->HasDrawPipe(), pipe);
    }

    // Places exact_math with its input at InputAt and its output at `out`; the user data that
    // selects it.
    static GcnCorpus::Case PlaceExactMath(VAddr out) {
        GcnCorpus::Case c = ExactMath();
        c.program.buffers.at(0).address = InputAt;
        c.program.buffers.at(1).address = out;
        SetBufferBase(c.program.user_data, 0, InputAt);
        SetBufferBase(c.program.user_data, 4, out);
        PlaceComputeProgram(c.shader, ComputeAt);
        for (const GcnRun::GuestBuffer& buffer : c.program.buffers) {
            std::memcpy(reinterpret_cast<void*>(buffer.address), buffer.data.data(),
                        buffer.data.size());
        }
        return c;
    }

    // The stream: red triangle; green on the left half; a dispatch; its input rewritten by a
    // memory write; a dispatch into a second output; blue on the left quarter; labels between.
    static std::vector<u32> Stream(const GcnCorpus::Case& c) {
        CommandWriter w;
        WriteDrawState(w, {1.0f, 0.0f, 0.0f, 1.0f});
        EndOfPipe(w, LabelsAt, 1);
        w.DrawAuto(3);
        AmdGpu::Regs& r = w.R();
        for (u32 i = 0; i < 4; ++i) {
            r.ps_program.user_data[i] = Bits(std::array{0.0f, 1.0f, 0.0f, 1.0f}[i]);
        }
        w.Sh(r.ps_program);
        r.generic_scissor.bottom_right_x = Width / 2;
        w.Context(r.generic_scissor);
        w.DrawAuto(3);
        EndOfPipe(w, LabelsAt, 2);

        std::vector<u32> compute = ComputeProgramCommands(c.program, ComputeAt);
        AppendDispatch(compute, c.program.groups);
        w.words.insert(w.words.end(), compute.begin(), compute.end());
        WriteData(w, InputAt, {0x3F800000u, 0x40000000u, 0xC0400000u, 0x3E800000u});
        auto user_data = c.program.user_data;
        SetBufferBase(user_data, 4, SecondOutAt);
        w.words.push_back(
            AmdGpu::PM4Type3Header{Op::SetShReg, static_cast<u32>(user_data.size())}.raw);
        w.words.push_back(0x240);
        w.words.insert(w.words.end(), user_data.begin(), user_data.end());
        std::vector<u32> second;
        AppendDispatch(second, c.program.groups);
        w.words.insert(w.words.end(), second.begin(), second.end());
        WriteData(w, LabelsAt + 8, {0x1234});

        for (u32 i = 0; i < 4; ++i) {
            r.ps_program.user_data[i] = Bits(std::array{0.0f, 0.0f, 1.0f, 1.0f}[i]);
        }
        w.Sh(r.ps_program);
        r.generic_scissor.bottom_right_x = Width / 4;
        w.Context(r.generic_scissor);
        w.DrawAuto(3);
        EndOfPipe(w, LabelsAt, 3);
        return w.words;
    }

    StreamResult RunStream(bool pipe) {
        Restart(pipe);
        AmdGpu::Bridge::RecordWrites(false);
        const GcnCorpus::Case c = PlaceExactMath(FirstOutAt);
        std::memset(reinterpret_cast<void*>(SecondOutAt), 0, 4096);
        std::memset(reinterpret_cast<void*>(LabelsAt), 0, 16);
        AmdGpu::Bridge::RecordWrites(true);
        AmdGpu::Bridge::TakeLoggedWrites();
        Submit(Stream(c));
        StreamResult result;
        result.picture = ReadTarget();
        result.first_out = ReadGuestWords(FirstOutAt, c.expected.size());
        result.second_out = ReadGuestWords(SecondOutAt, c.expected.size());
        AmdGpu::Bridge::RecordWrites(false);
        for (const auto& write : AmdGpu::Bridge::TakeLoggedWrites()) {
            if (!write.intent) {
                result.writes.push_back(write);
            }
        }
        EXPECT_EQ(result.first_out, c.expected);
        return result;
    }
};

TEST_F(DrawPipeRoad, AStreamThroughThePipeEqualsTheDirectPath) {
    const StreamResult piped = RunStream(true);
    const StreamResult direct = RunStream(false);

    // The direct picture: blue left of a quarter, green left of the half, red beyond.
    const Triangle t = Triangle::OfProgram();
    u32 compared = 0;
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            if (Classify(t, x, y) != Pixel::Inside || x == Width / 4 || x == Width / 2) {
                continue;
            }
            const u32 want = x < Width / 4   ? Rgba8(0, 0, 1, 1)
                             : x < Width / 2 ? Rgba8(0, 1, 0, 1)
                                             : Rgba8(1, 0, 0, 1);
            ASSERT_EQ(direct.picture[y * Width + x], want) << x << ", " << y;
            ++compared;
        }
    }
    EXPECT_GT(compared, 100u);
    EXPECT_EQ(piped.picture, direct.picture);

    // The second dispatch read the input the memory write left, on both roads.
    EXPECT_NE(direct.second_out, direct.first_out);
    EXPECT_EQ(piped.second_out, direct.second_out);

    // Equal label writes in equal order.
    ASSERT_EQ(piped.writes.size(), direct.writes.size());
    ASSERT_GE(direct.writes.size(), 5u);
    for (std::size_t i = 0; i < direct.writes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(piped.writes[i].address, direct.writes[i].address);
        EXPECT_EQ(piped.writes[i].size, direct.writes[i].size);
        EXPECT_EQ(piped.writes[i].first, direct.writes[i].first);
        EXPECT_EQ(piped.writes[i].source, direct.writes[i].source);
    }
    EXPECT_EQ(ReadGuestWords(LabelsAt, 3), (std::vector<u32>{3, 0, 0x1234}));
}

TEST_F(DrawPipeRoad, AFullConstantRingBindsTheOrdinaryWay) {
    ConstantRing& ring = *rasterizer->GetConstantRing();
    // Everything up to the end of the lap is taken, and nothing is retired yet.
    ASSERT_TRUE(ring.Allocate(ConstantRing::Capacity - 64, 64));
    const u64 full = ring.Position();
    const GcnCorpus::Case c = PlaceExactMath(FirstOutAt);
    std::vector<u32> dcb = ComputeProgramCommands(c.program, ComputeAt);
    AppendDispatch(dcb, c.program.groups);
    Submit(dcb);
    EXPECT_EQ(ReadGuestWords(FirstOutAt, c.expected.size()), c.expected);
    EXPECT_EQ(ring.Position(), full);
    EXPECT_NE(rasterizer->BufferInfos()[0].buffer, ring.Handle());
}

TEST_F(DrawPipeRoad, DrainsOffTheCommandProcessorThreadReturnAtOnce) {
    Rasterizer* r = rasterizer.get();
    static std::atomic<bool> recorder_drained{false};
    static std::atomic<bool> recorder_saw_busy{false};
    recorder_drained = false;
    recorder_saw_busy = false;
    liverpool->SendCommand<false>([r] {
        r->RunInOrder(HoldRecorder, nullptr, 0, 0);
        r->RunInOrder(
            [](AmdGpu::RasterizerInterface& rasterizer, const u8*) {
                rasterizer.DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer, __LINE__, "test");
                recorder_saw_busy = !rasterizer.DrawPipeIdle();
                recorder_drained = true;
            },
            nullptr, 0, 0);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (r->DrawPipeIdle() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // A guest thread: the packets stay queued behind the held recorder.
    ASSERT_FALSE(r->DrawPipeIdle());
    r->DrainDrawPipe(AmdGpu::DrawPipeReason::Rasterizer, __LINE__, "guest");
    EXPECT_FALSE(r->DrawPipeIdle());
    gate_open = true;
    while (!recorder_drained && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(recorder_drained) << "the recording thread waited in its own drain";
    EXPECT_TRUE(recorder_saw_busy);
    WaitIdle();
}

} // namespace
} // namespace Vulkan::Testing
