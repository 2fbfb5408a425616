// Faults a game can trigger on the road of a draw, each with the draw pipe off and on: a memory
// write into a colour target after a draw, reads of the command processor (DMA copies, COND_EXEC
// flags) of a drawn target and of a copy the GPU made, and a texture far larger than the memory
// mapped under it. Linear targets go back to guest memory (VARDENNE_READBACK_LINEAR), and a CPU
// read of their pages waits for them, as on the triangle guest program's road.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "draw_fixture.h"
#include "guest_descriptor.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace Vulkan::Testing {
namespace render_road_faults_test {
namespace {

using Op = AmdGpu::PM4ItOpcode;

constexpr VAddr LabelAt = GuestBase + 0x300000;
constexpr VAddr ScratchAt = GuestBase + 0x400000;
constexpr u32 Background = 0xFF402010u;
// A background whose red byte is 0: a COND_EXEC flag over it reads as false.
constexpr u32 Backdrop = 0x80402000u;

u32 Lo(VAddr address) {
    return static_cast<u32>(address);
}
u32 Hi(VAddr address) {
    return static_cast<u32>(address >> 32);
}

class RenderRoadFaults : public RasterizerDrawFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        setenv("VARDENNE_DRAW_PIPE", GetParam() ? "1" : "0", 1);
        RasterizerDrawFixture::SetUp();
        ASSERT_EQ(rasterizer->HasDrawPipe(), GetParam());
    }

    void TearDown() override {
        RasterizerDrawFixture::TearDown();
        unsetenv("VARDENNE_DRAW_PIPE");
    }

    // Words of guest memory as a CPU thread of the game reads them (GPU results come first).
    static std::vector<u32> ReadGuest(VAddr address, std::size_t count) {
        std::vector<u32> words(count);
        VideoCore::Test::OnFaultingThread(
            [&] { std::memcpy(words.data(), reinterpret_cast<const void*>(address), count * 4); });
        return words;
    }

    // Words written into guest memory as a CPU thread of the game writes them.
    static void WriteGuest(VAddr address, const std::vector<u32>& words) {
        VideoCore::Test::OnFaultingThread([&] {
            std::memcpy(reinterpret_cast<void*>(address), words.data(), words.size() * 4);
        });
    }

    // The first pixel inside the triangle, row by row.
    static u32 FirstInsidePixel() {
        const Triangle t = Triangle::OfProgram();
        u32 pixel = 0;
        while (Classify(t, pixel % Width, pixel / Width) != Pixel::Inside) {
            ++pixel;
        }
        return pixel;
    }

    // A COND_EXEC on the byte at `flag_at` over a WRITE_DATA of `value` to `at`.
    static void WriteIfFlag(CommandWriter& w, VAddr flag_at, VAddr at, u32 value) {
        w.Packet(Op::CondExec, {Lo(flag_at), Hi(flag_at), 5});
        w.Packet(Op::WriteData, {5u << 8 | 1u << 20, Lo(at), Hi(at), value});
    }

    static void EndOfPipe(CommandWriter& w, u32 value) {
        w.Packet(Op::EventWriteEop,
                 {0x504, Lo(LabelAt), (Hi(LabelAt) & 0xFFFF) | (1u << 29), value, 0});
    }
};

// A WRITE_DATA into the colour target after a draw: the CPU reads the drawn triangle with the
// written words on top, not the target's read-back over them.
TEST_P(RenderRoadFaults, AMemoryWriteIntoADrawnTargetSurvivesItsReadBack) {
    std::vector<u32> initial(Width * Height, Background);
    std::memcpy(reinterpret_cast<void*>(TargetAt), initial.data(), initial.size() * 4);
    const Triangle t = Triangle::OfProgram();
    // One word inside the triangle, one outside.
    u32 inside = 0;
    u32 outside = 0;
    for (u32 i = 0; i < Width * Height; ++i) {
        const Pixel kind = Classify(t, i % Width, i / Width);
        if (kind == Pixel::Inside && inside == 0 && i % Width > 8) {
            inside = i;
        } else if (kind == Pixel::Outside) {
            outside = i;
        }
    }
    ASSERT_NE(inside, 0u);

    CommandWriter w;
    WriteDrawState(w, {0.2f, 0.8f, 1.0f, 1.0f});
    w.DrawAuto(3);
    for (const u32 pixel : {inside, outside}) {
        const VAddr at = TargetAt + pixel * 4;
        w.Packet(Op::WriteData, {5u << 8 | 1u << 20, Lo(at), Hi(at), 0xC0DE0000u | pixel});
    }
    EndOfPipe(w, 1);
    Submit(w.words);

    std::vector<u32> expected(Width * Height);
    const u32 color = Rgba8(0.2f, 0.8f, 1.0f, 1.0f);
    const std::vector<u32> pixels = ReadGuest(TargetAt, Width * Height);
    for (u32 i = 0; i < Width * Height; ++i) {
        const Pixel kind = Classify(t, i % Width, i / Width);
        if (i == inside || i == outside) {
            EXPECT_EQ(pixels[i], 0xC0DE0000u | i) << "the written word at pixel " << i;
        } else if (kind != Pixel::Edge) {
            ASSERT_EQ(pixels[i], kind == Pixel::Inside ? color : Background) << "pixel " << i;
        }
    }
}

// The command processor reads a drawn colour target right after the draw, before the target has
// gone back to guest memory (a background there whose red byte is 0): a DMA copy of its middle
// row to scratch memory (memory to memory, and through the GDS) and a COND_EXEC whose flag is a
// pixel's red byte inside the triangle must see the drawn pixels, not the background.
TEST_P(RenderRoadFaults, TheCommandProcessorReadsADrawnTargetAsDrawn) {
    constexpr u32 Untouched = 0xDEADBEEFu;
    constexpr u32 Row = Height / 2;
    constexpr u32 RowBytes = Width * 4;
    constexpr VAddr RowAt = TargetAt + Row * RowBytes;
    constexpr u32 GdsOffset = 0x100;
    constexpr u32 Executed = 0xC0DE0001u;
    const Triangle t = Triangle::OfProgram();
    const VAddr flag_at = TargetAt + FirstInsidePixel() * 4;

    // DMA_DATA: the control word (source and destination kinds, CP sync), then the addresses.
    const auto dma = [](CommandWriter& w, u32 src_sel, VAddr src, u32 dst_sel, VAddr dst) {
        w.Packet(Op::DmaData, {src_sel << 29 | dst_sel << 20 | 1u << 31, Lo(src), Hi(src), Lo(dst),
                               Hi(dst), RowBytes});
    };
    struct Road {
        const char* name;
        std::function<void(CommandWriter&)> read;
        bool copies_row; // else: the word written when the COND_EXEC flag reads non-zero
    };
    const std::vector<Road> roads{
        {"memory to memory", [&](CommandWriter& w) { dma(w, 0, RowAt, 0, ScratchAt); }, true},
        {"through the GDS",
         [&](CommandWriter& w) {
             dma(w, 0, RowAt, 1, GdsOffset);
             dma(w, 1, GdsOffset, 0, ScratchAt);
         },
         true},
        {"COND_EXEC flag", [&](CommandWriter& w) { WriteIfFlag(w, flag_at, ScratchAt, Executed); },
         false},
    };
    const u32 color = Rgba8(0.2f, 0.8f, 1.0f, 1.0f);
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        WriteGuest(TargetAt, std::vector<u32>(Width * Height, Backdrop));
        WriteGuest(ScratchAt, std::vector<u32>(Width, Untouched));

        CommandWriter w;
        WriteDrawState(w, {0.2f, 0.8f, 1.0f, 1.0f});
        w.DrawAuto(3);
        road.read(w);
        EndOfPipe(w, 3);
        Submit(w.words);

        const std::vector<u32> scratch = ReadGuest(ScratchAt, Width);
        if (!road.copies_row) {
            EXPECT_EQ(scratch[0], Executed) << "the flag read as the background";
            continue;
        }
        u32 inside = 0;
        u32 wrong = 0;
        for (u32 x = 0; x < Width; ++x) {
            const Pixel kind = Classify(t, x, Row);
            if (kind == Pixel::Edge) {
                continue;
            }
            inside += kind == Pixel::Inside;
            const u32 want = kind == Pixel::Inside ? color : Backdrop;
            if (scratch[x] != want && wrong++ == 0) {
                ADD_FAILURE() << "pixel " << x << " is " << std::hex << scratch[x] << ", not "
                              << want;
            }
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_GT(inside, Width / 4);
    }
}

// A COND_EXEC whose flag lies in a copy the GPU made of a drawn target (the copy's bytes are the
// buffer cache's, not yet guest memory's) executes what it guards, whatever the game's read-back
// mode leaves in guest memory meanwhile (run also with relaxed read-backs, where guest memory
// stays stale until the game writes the copy).
TEST_P(RenderRoadFaults, TheCommandProcessorReadsAGpuWrittenBufferAsWritten) {
    constexpr VAddr CopyAt = ScratchAt;
    constexpr VAddr ResultAt = ScratchAt + 0x80000;
    constexpr u32 TargetBytes = Width * Height * 4;
    constexpr u32 Executed = 0xC0DE0002u;
    const VAddr flag_at = CopyAt + FirstInsidePixel() * 4;
    WriteGuest(TargetAt, std::vector<u32>(Width * Height, Backdrop));
    WriteGuest(CopyAt, std::vector<u32>(Width * Height, 0));
    WriteGuest(ResultAt, {0});

    CommandWriter w;
    WriteDrawState(w, {0.2f, 0.8f, 1.0f, 1.0f});
    w.DrawAuto(3);
    // The whole target, memory to memory: a copy on the GPU.
    w.Packet(Op::DmaData,
             {1u << 31, Lo(TargetAt), Hi(TargetAt), Lo(CopyAt), Hi(CopyAt), TargetBytes});
    WriteIfFlag(w, flag_at, ResultAt, Executed);
    EndOfPipe(w, 4);
    Submit(w.words);

    EXPECT_EQ(ReadGuest(ResultAt, 1)[0], Executed) << "the flag read as guest memory's stale 0";
}

// A texture descriptor of 8192 x 8192 16_16_16_16 texels (512 MiB) whose base lies 2 MiB before
// the end of the mapped memory: the binding is refused (with a warning, once per process) and
// the draw samples zero; the run goes on.
TEST_P(RenderRoadFaults, ATextureFarLargerThanItsMappedMemoryBindsNothing) {
    constexpr VAddr TexelFragmentAt = GuestBase + 0x3000;
    constexpr VAddr TextureAt = GuestBase + GuestSize - (2u << 20);
    const std::vector<u8> fs = LoadProgram("texel_fs");
    std::memcpy(reinterpret_cast<void*>(TexelFragmentAt), fs.data(), fs.size());
    std::vector<u32> initial(Width * Height, Background);
    std::memcpy(reinterpret_cast<void*>(TargetAt), initial.data(), initial.size() * 4);
    VideoCore::Testing::Descriptor d;
    d.format = AmdGpu::DataFormat::Format16_16_16_16;
    d.number = AmdGpu::NumberFormat::Unorm;
    d.width = 8192;
    d.height = 8192;
    d.address = TextureAt;
    const AmdGpu::Image image = VideoCore::Testing::MakeImage(d);
    const AmdGpu::Sampler sampler =
        VideoCore::Testing::PointSampler(AmdGpu::ClampMode::ClampLastTexel);

    CommandWriter w;
    WriteDrawState(w, {0.0f, 0.0f, 0.0f, 0.0f});
    SampleWith(w, TexelFragmentAt, image, sampler);
    w.DrawAuto(3);
    w.DrawAuto(3);
    EndOfPipe(w, 2);
    Submit(w.words);

    const std::vector<u32> pixels = ReadGuest(TargetAt, Width * Height);
    const Triangle t = Triangle::OfProgram();
    for (u32 i = 0; i < Width * Height; ++i) {
        const Pixel kind = Classify(t, i % Width, i / Width);
        if (kind != Pixel::Edge) {
            ASSERT_EQ(pixels[i], kind == Pixel::Inside ? 0u : Background) << "pixel " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DrawPipe, RenderRoadFaults, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "PipeOn" : "PipeOff";
                         });

} // namespace
} // namespace render_road_faults_test
} // namespace Vulkan::Testing
