// Texture binding on the road of a draw: a pixel program samples the T# and S# of its user data
// at its own pixel, through the command processor and the real rasterizer; the picture against
// point sampling on the CPU, the fork counts of the texture bind helper when it runs, a render
// target that its own draw samples, and a target's memory read by a compute program.
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "compute_commands.h"
#include "draw_fixture.h"
#include "gcn_runner.h"
#include "guest_descriptor.h"
#include "video_core/renderer_vulkan/vk_instance.h"

#include "copy_list_words.h"

namespace Vulkan::Testing {
namespace {

constexpr VAddr TexelFragmentAt = GuestBase + 0x3000;
constexpr VAddr TextureAt = GuestBase + 0x400000;

// An 8-bit RGBA image of Width x Height texels at `address`, linear.
AmdGpu::Image Rgba8Image(VAddr address) {
    VideoCore::Testing::Descriptor d;
    d.width = Width;
    d.height = Height;
    d.address = address;
    return VideoCore::Testing::MakeImage(d);
}

u32 Texel(u32 x, u32 y) {
    return (x * 4) | (y * 8) << 8 | ((x * y) & 0xFF) << 16 | (255 - x) << 24;
}

class RasterizerTextureDraw : public RasterizerDrawFixture {
protected:
    void SetUp() override {
        RasterizerDrawFixture::SetUp();
        const std::vector<u8> fs = LoadProgram("texel_fs");
        std::memcpy(reinterpret_cast<void*>(TexelFragmentAt), fs.data(), fs.size());
    }

    // Switches the draw state to the sampling pixel program over `image` with a point sampler.
    static void SampleWith(CommandWriter& w, const AmdGpu::Image& image) {
        RasterizerDrawFixture::SampleWith(
            w, TexelFragmentAt, image,
            VideoCore::Testing::PointSampler(AmdGpu::ClampMode::ClampLastTexel));
    }
};

TEST_F(RasterizerTextureDraw, EveryPixelSamplesItsTexelAsTheCpuDoes) {
    std::vector<u32> texels(Width * Height);
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            texels[y * Width + x] = Texel(x, y);
        }
    }
    std::memcpy(reinterpret_cast<void*>(TextureAt), texels.data(), texels.size() * 4);
    CommandWriter w;
    WriteDrawState(w, {0.0f, 0.0f, 0.0f, 0.0f});
    SampleWith(w, Rgba8Image(TextureAt));
    constexpr u32 Draws = 4;
    for (u32 i = 0; i < Draws; ++i) {
        w.DrawAuto(3);
    }
    Submit(w.words);

    const std::vector<u32> pixels = ReadTarget();
    ASSERT_EQ(pixels.size(), Width * Height);
    const Triangle t = Triangle::OfProgram();
    u32 inside = 0;
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            const Pixel kind = Classify(t, x, y);
            if (kind == Pixel::Edge) {
                continue;
            }
            inside += kind == Pixel::Inside;
            ASSERT_EQ(pixels[y * Width + x], kind == Pixel::Inside ? texels[y * Width + x] : 0u)
                << "pixel " << x << ", " << y;
        }
    }
    EXPECT_GT(inside, 100u);

    // With the helper: the first draw finds the texture (which registers it), the second finds
    // it again and remembers it, from the third on the helper binds the fragment stage (and the
    // vertex stage, which has no images). Without it every bind is serial.
    const Rasterizer::HelperCounts counts = rasterizer->HelperStats();
    EXPECT_EQ(counts.partial, 0u);
    if (rasterizer->GetBindHelper().Available()) {
        EXPECT_EQ(counts.serial, 2u);
        EXPECT_EQ(counts.full, Draws - 2);
    } else {
        EXPECT_EQ(counts.serial, Draws);
        EXPECT_EQ(counts.full, 0u);
    }
}

// Draws that bind the same resources again leave the bind out; one whose texture changed must
// still bind it: the second of two draws over the same pixels shows its own texture.
TEST_F(RasterizerTextureDraw, ADrawWhoseTextureChangedSamplesTheNewTexture) {
    constexpr VAddr SecondAt = TextureAt + Width * Height * 4;
    std::vector<u32> first(Width * Height), second(Width * Height);
    for (u32 i = 0; i < Width * Height; ++i) {
        first[i] = Texel(i % Width, i / Width);
        second[i] = ~first[i];
    }
    std::memcpy(reinterpret_cast<void*>(TextureAt), first.data(), first.size() * 4);
    std::memcpy(reinterpret_cast<void*>(SecondAt), second.data(), second.size() * 4);
    CommandWriter w;
    WriteDrawState(w, {0.0f, 0.0f, 0.0f, 0.0f});
    SampleWith(w, Rgba8Image(TextureAt));
    w.DrawAuto(3);
    w.DrawAuto(3); // the same resources again
    SampleWith(w, Rgba8Image(SecondAt));
    w.DrawAuto(3);
    Submit(w.words);

    const std::vector<u32> pixels = ReadTarget();
    ASSERT_EQ(pixels.size(), Width * Height);
    const Triangle t = Triangle::OfProgram();
    u32 inside = 0;
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            if (Classify(t, x, y) != Pixel::Inside) {
                continue;
            }
            ++inside;
            ASSERT_EQ(pixels[y * Width + x], second[y * Width + x]) << "pixel " << x << ", " << y;
        }
    }
    EXPECT_GT(inside, 100u);
}

// A draw that samples its own colour target: the image is moved to the attachment feedback-loop
// layout when the device has it, else to GENERAL, and each pixel reads what the draw before
// wrote.
TEST_F(RasterizerTextureDraw, ARenderTargetSampledByItsOwnDrawIsInTheFeedbackLoopLayout) {
    CommandWriter w;
    WriteDrawState(w, {0.2f, 0.6f, 1.0f, 1.0f});
    w.DrawAuto(3);
    SampleWith(w, Rgba8Image(TargetAt));
    w.DrawAuto(3);
    Submit(w.words);

    EXPECT_TRUE(rasterizer->AttachmentFeedbackLoop());
    ASSERT_GE(rasterizer->ImageInfos().size(), 2u); // the image, then the sampler
    const vk::DescriptorImageInfo sampled = rasterizer->ImageInfos()[0];
    EXPECT_NE(sampled.imageView, vk::ImageView{});
    EXPECT_EQ(sampled.imageLayout, instance->IsAttachmentFeedbackLoopLayoutSupported()
                                       ? vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT
                                       : vk::ImageLayout::eGeneral);
    ExpectPicture(ReadTarget(), Rgba8(0.2f, 0.6f, 1.0f, 1.0f), 0);
}

// A compute program that reads a render target's memory through a buffer view sees the draw's
// pixels, although guest memory still holds the bytes from before the draw: the target image is
// written over the view's range first.
TEST_F(RasterizerTextureDraw, ABufferViewOverATargetADrawWroteReadsItsPixels) {
    constexpr VAddr ComputeAt = GuestBase + 0x900000;
    constexpr VAddr ControlAt = GuestBase + 0xA00000;
    constexpr VAddr ViewedAt = GuestBase + 0xA10000;
    constexpr u32 Words = Width * Height;
    const std::vector<u32> before(Words, 0x5A5A5A5A);
    VideoCore::Test::OnFaultingThread(
        [&] { std::memcpy(reinterpret_cast<void*>(TargetAt), before.data(), Words * 4); });
    CommandWriter w;
    WriteDrawState(w, {0.2f, 0.6f, 1.0f, 1.0f});
    w.DrawAuto(3);
    Submit(w.words);
    const std::vector<u32> pixels = ReadTarget();
    ASSERT_EQ(pixels.size(), Words);
    ASSERT_NE(pixels, before) << "the triangle is drawn";

    // copy_list: one record {destination 0, source 0, last element}, elements of 4 bytes.
    const std::array<u32, 3> record{0, 0, Words - 1};
    VideoCore::Test::OnFaultingThread(
        [&] { std::memcpy(reinterpret_cast<void*>(ControlAt), record.data(), sizeof(record)); });
    PlaceComputeProgram({std::vector<u32>(std::begin(copy_list_words), std::end(copy_list_words)),
                         0xB0F3},
                        ComputeAt);
    GcnRun::ComputeProgram program;
    program.num_user_data = 12;
    GcnRun::PutSharp(program.user_data, 0, GcnRun::UintBuffer(ControlAt, 12, 1));
    GcnRun::PutSharp(program.user_data, 4, GcnRun::UintBuffer(TargetAt, 4, Words));
    GcnRun::PutSharp(program.user_data, 8, GcnRun::UintBuffer(ViewedAt, 4, Words));
    std::vector<u32> dcb = ComputeProgramCommands(program, ComputeAt);
    AppendDispatch(dcb, {1, 1, 1});
    Submit(dcb);

    std::vector<u32> viewed(Words);
    VideoCore::Test::OnFaultingThread(
        [&] { std::memcpy(viewed.data(), reinterpret_cast<const void*>(ViewedAt), Words * 4); });
    EXPECT_EQ(viewed, pixels);
}

} // namespace
} // namespace Vulkan::Testing
