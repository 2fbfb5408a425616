// The FSR 1 pass on the software device with validation and synchronisation validation on. Its
// results are read the way the presenter reads them, through the post-processing pass (with HDR
// on it passes the colour through), into a float frame. The expectations are worked out here:
// the run rule, the constants' formulas, EASU staying within the four nearest texels and close
// to bilinear on a ramp, RCAS's limited sharpening of a step, the HDR square, the ring of pairs
// and the life of replaced images.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/vk_presentation_frame.h"

namespace Vulkan {
namespace fsr_pass_test {
namespace {

using namespace Vulkan::Testing;
using HostPasses::FsrPass;
using Settings = FsrPass::Settings;

struct Rgba {
    float r = 0.0f, g = 0.0f, b = 0.0f, a = 0.0f;
    float operator[](int channel) const {
        return channel == 0 ? r : channel == 1 ? g : channel == 2 ? b : a;
    }
};

struct Picture {
    u32 width = 0;
    u32 height = 0;
    std::vector<Rgba> texels;
    const Rgba& At(u32 x, u32 y) const {
        return texels[static_cast<std::size_t>(y) * width + x];
    }
    vk::Extent2D Size() const {
        return {width, height};
    }
};

template <typename F>
Picture Make(u32 width, u32 height, F&& texel) {
    Picture picture{width, height, {}};
    picture.texels.reserve(static_cast<std::size_t>(width) * height);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            picture.texels.push_back(texel(x, y));
        }
    }
    return picture;
}

constexpr vk::Format InputFormat = vk::Format::eR32G32B32A32Sfloat;
constexpr vk::Format FrameFormat = vk::Format::eR32G32B32A32Sfloat;
// A stored half is within this of a value in 0..1.
constexpr float HalfTolerance = 1.0f / 1024.0f;
// RCAS's resolve uses FSR 1's medium-precision reciprocal, within 0.4 %.
constexpr float RcasTolerance = 1.0f / 255.0f;

// The input texture: uploaded, in the shader-read-only layout, its writes visible to shaders.
struct Input {
    TestImage image;
    HostBuffer upload;

    Input(const Instance& instance, MemoryAllocator& allocator, vk::CommandBuffer cmdbuf,
          const Picture& picture)
        : image{instance, ColorImageInfo(InputFormat, picture.width, picture.height,
                                         vk::ImageUsageFlagBits::eSampled |
                                             vk::ImageUsageFlagBits::eTransferDst)},
          upload{allocator, picture.texels.size() * sizeof(Rgba)} {
        std::memcpy(upload.data, picture.texels.data(), upload.size);
        upload.Flush();
        RecordUpload(cmdbuf, upload.buffer, image.image, picture.Size());
    }
    vk::ImageView View() const {
        return *image.view;
    }
};

// A presentation frame that the post-processing pass draws a view into, copied to the host.
struct Readback {
    TestImage frame_image;
    HostBuffer buffer;
    vk::Extent2D size;

    Readback(const Instance& instance, MemoryAllocator& allocator, vk::CommandBuffer cmdbuf,
             HostPasses::PostProcessingPass& pp, vk::ImageView view, vk::Extent2D size_)
        : frame_image{instance, ColorImageInfo(FrameFormat, size_.width, size_.height,
                                               vk::ImageUsageFlagBits::eColorAttachment |
                                                   vk::ImageUsageFlagBits::eSampled |
                                                   vk::ImageUsageFlagBits::eTransferSrc)},
          buffer{allocator, static_cast<vk::DeviceSize>(size_.width) * size_.height * sizeof(Rgba)},
          size{size_} {
        ImageBarrier(cmdbuf, frame_image.image, vk::ImageLayout::eUndefined,
                     vk::ImageLayout::eColorAttachmentOptimal);
        Frame frame{};
        frame.width = size.width;
        frame.height = size.height;
        frame.image = frame_image.image;
        frame.image_view = *frame_image.view;
        frame.format = FrameFormat;
        pp.Render(cmdbuf, view, size, frame, {.gamma = 1.0f, .hdr = 1, .srgb_input = 0});
        RecordReadback(cmdbuf, frame_image.image, vk::ImageLayout::eGeneral, buffer.buffer, size);
    }
    // After the submission has finished.
    Picture Take() {
        buffer.Invalidate();
        Picture picture{size.width, size.height,
                        std::vector<Rgba>(static_cast<std::size_t>(size.width) * size.height)};
        std::memcpy(picture.texels.data(), buffer.data, buffer.size);
        return picture;
    }
};

class FsrPassTest : public GpuSuite {
protected:
    static void SetUpTestSuite() {
        GpuSuite::SetUpTestSuite();
        scheduler = &ProcessScheduler(*instance);
    }

    void SetUp() override {
        ASSERT_TRUE(instance->IsShaderFloat16Enabled());
        ASSERT_TRUE(instance->IsShaderInt16Supported());
        pp.Create(Device(), FrameFormat);
    }

    std::unique_ptr<FsrPass> MakePass(u32 num_images) {
        auto pass = std::make_unique<FsrPass>();
        pass->Create(Device(), &Allocator(), *scheduler, num_images);
        return pass;
    }

    // Runs one frame: the pass on `input`, then the post-processing pass reading its result.
    Picture Run(FsrPass& pass, const Picture& input, vk::Extent2D output_size, Settings settings,
                bool hdr = false) {
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        Input source{*instance, Allocator(), cmdbuf, input};
        const vk::ImageView view =
            pass.Render(cmdbuf, source.View(), input.Size(), output_size, settings, hdr);
        EXPECT_NE(view, source.View());
        Readback readback{*instance, Allocator(), cmdbuf, pp, view, output_size};
        scheduler->Finish();
        return readback.Take();
    }

    HostPasses::PostProcessingPass pp;
    inline static Scheduler* scheduler = nullptr;
};

Picture Constant(u32 width, u32 height, Rgba colour) {
    return Make(width, height, [&](u32, u32) { return colour; });
}

TEST_F(FsrPassTest, RunsByTheRule) {
    struct Case {
        bool fsr1, rcas;
        s32 in_w, in_h, out_w, out_h;
        bool runs;
    };
    const Case cases[] = {
        {true, false, 1280, 720, 1920, 1080, true},   // upscaling
        {true, true, 1280, 720, 1920, 1080, true},    // upscaling and sharpening
        {false, true, 1280, 720, 1920, 1080, false},  // sharpening alone needs equal sizes
        {false, true, 1920, 1080, 1920, 1080, true},  // sharpening at 1:1
        {true, true, 1920, 1080, 1920, 1080, true},   //
        {true, false, 1920, 1080, 1920, 1080, false}, // nothing to upscale
        {true, false, 1280, 1080, 1920, 1080, false}, // smaller in width only
        {true, false, 1920, 720, 1920, 1080, false},  // smaller in height only
        {true, true, 2560, 1440, 1920, 1080, false},  // larger input
        {true, false, 2000, 720, 1920, 1080, false},  // larger in one dimension
        {false, false, 1280, 720, 1920, 1080, false}, // both off
        {true, false, -1, -1, 0, 0, true},            // the comparisons are signed
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ps4Graphics::FsrPassRuns(c.fsr1, c.rcas, c.in_w, c.in_h, c.out_w, c.out_h),
                  c.runs)
            << c.fsr1 << c.rcas << " " << c.in_w << "x" << c.in_h << " to " << c.out_w << "x"
            << c.out_h;
    }

    // A pass that does not run hands its input back and leaves the ring where it was.
    auto pass = MakePass(2);
    const Picture input = Constant(8, 8, {0.5f, 0.5f, 0.5f, 1.0f});
    const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
    Input source{*instance, Allocator(), cmdbuf, input};
    EXPECT_EQ(pass->Render(cmdbuf, source.View(), {8, 8}, {16, 16}, {.use_rcas = true}, false),
              source.View());
    EXPECT_EQ(pass->Render(cmdbuf, source.View(), {8, 8}, {8, 16}, {.enable = true}, false),
              source.View());
    const vk::ImageView first =
        pass->Render(cmdbuf, source.View(), {8, 8}, {16, 16}, {.enable = true}, false);
    const vk::ImageView second =
        pass->Render(cmdbuf, source.View(), {8, 8}, {16, 16}, {.enable = true}, false);
    const vk::ImageView third =
        pass->Render(cmdbuf, source.View(), {8, 8}, {16, 16}, {.enable = true}, false);
    EXPECT_NE(first, source.View());
    EXPECT_NE(first, second);
    EXPECT_EQ(first, third);
    scheduler->Finish();
}

// The largest half not above `value` (> 0), found among all half bit patterns.
u32 HalfBitsAtOrBelow(double value) {
    u32 best = 0;
    for (u32 bits = 0; bits < 0x7c00; ++bits) {
        const u32 exponent = bits >> 10;
        const u32 mantissa = bits & 0x3ff;
        const double decoded = exponent == 0 ? std::ldexp(mantissa, -24)
                                             : std::ldexp(1024 + mantissa, int(exponent) - 25);
        if (decoded <= value) {
            best = bits;
        }
    }
    return best;
}

u32 FloatBits(double value) {
    return std::bit_cast<u32>(static_cast<float>(value));
}

TEST_F(FsrPassTest, ConstantsFollowTheFormulas) {
    struct RcasCase {
        float attenuation;
        double sharpness;
    };
    for (const RcasCase c : {RcasCase{0.0f, 1.0}, RcasCase{0.25f, 0.8409}, RcasCase{2.0f, 0.25}}) {
        for (const bool hdr : {false, true}) {
            const HostPasses::FSRConstants k = FsrPass::RcasConstants(c.attenuation, hdr);
            const double s = std::pow(2.0, -static_cast<double>(c.attenuation));
            EXPECT_NEAR(s, c.sharpness, 5e-5);
            EXPECT_EQ(k.Const0[0], FloatBits(s)) << c.attenuation;
            const u32 half = HalfBitsAtOrBelow(s);
            EXPECT_EQ(k.Const0[1], half | (half << 16)) << c.attenuation;
            EXPECT_EQ(k.Const0[2], 0u);
            EXPECT_EQ(k.Const0[3], 0u);
            for (const auto& word : {k.Const1, k.Const2, k.Const3}) {
                EXPECT_EQ(word, (std::array<u32, 4>{}));
            }
            EXPECT_EQ(k.Sample, (std::array<u32, 4>{hdr ? 1u : 0u, 0, 0, 0}));
        }
    }
    // The known half patterns: 1.0, 0.25 and 0.8409 (1722 / 2048, exponent -1, mantissa 698).
    EXPECT_EQ(FsrPass::RcasConstants(0.0f, false).Const0[1], 0x3c003c00u);
    EXPECT_EQ(FsrPass::RcasConstants(2.0f, false).Const0[1], 0x34003400u);
    EXPECT_EQ(FsrPass::RcasConstants(0.25f, false).Const0[1], 0x3aba3abau);

    // A value whose nearest half lies above it: the conversion truncates.
    const double between = std::ldexp(1024 + 100.75, -10);
    EXPECT_EQ(HalfBitsAtOrBelow(between), 0x3c00u + 100);
    EXPECT_EQ(FsrPass::RcasConstants(static_cast<float>(-std::log2(between)), false).Const0[1] &
                  0xffffu,
              0x3c00u + 100);

    struct EasuCase {
        u32 iw, ih, ow, oh;
    };
    for (const EasuCase c : {EasuCase{1280, 720, 1920, 1080}, EasuCase{23, 17, 50, 40}}) {
        for (const bool square : {false, true}) {
            const HostPasses::FSRConstants k =
                FsrPass::EasuConstants({c.iw, c.ih}, {c.ow, c.oh}, square);
            const double iw = c.iw, ih = c.ih, ow = c.ow, oh = c.oh;
            const auto near = [](u32 bits, double want) {
                return std::abs(std::bit_cast<float>(bits) - want) <= 1e-6 * std::max(1.0, want);
            };
            EXPECT_TRUE(near(k.Const0[0], iw / ow));
            EXPECT_TRUE(near(k.Const0[1], ih / oh));
            EXPECT_TRUE(near(k.Const0[2], 0.5 * iw / ow - 0.5));
            EXPECT_TRUE(near(k.Const0[3], 0.5 * ih / oh - 0.5));
            EXPECT_TRUE(near(k.Const1[0], 1 / iw));
            EXPECT_TRUE(near(k.Const1[1], 1 / ih));
            EXPECT_TRUE(near(k.Const1[2], 1 / iw));
            EXPECT_TRUE(near(k.Const1[3], -1 / ih));
            EXPECT_TRUE(near(k.Const2[0], -1 / iw));
            EXPECT_TRUE(near(k.Const2[1], 2 / ih));
            EXPECT_TRUE(near(k.Const2[2], 1 / iw));
            EXPECT_TRUE(near(k.Const2[3], 2 / ih));
            EXPECT_TRUE(near(k.Const3[0], 0.0));
            EXPECT_TRUE(near(k.Const3[1], 4 / ih));
            EXPECT_EQ(k.Const3[2], 0u);
            EXPECT_EQ(k.Const3[3], 0u);
            EXPECT_EQ(k.Sample, (std::array<u32, 4>{square ? 1u : 0u, 0, 0, 0}));
        }
    }
}

TEST_F(FsrPassTest, ConstantInputGivesThatColourInEveryMode) {
    struct Mode {
        Settings settings;
        vk::Extent2D input, output;
        float tolerance;
    };
    const Mode modes[] = {
        {{.enable = true, .use_rcas = false}, {20, 12}, {45, 29}, HalfTolerance},
        {{.enable = true, .use_rcas = true}, {20, 12}, {45, 29}, RcasTolerance},
        {{.enable = false, .use_rcas = true, .rcas_attenuation = 0.25f},
         {33, 17},
         {33, 17},
         RcasTolerance},
    };
    auto pass = MakePass(2);
    for (const Mode& mode : modes) {
        for (const Rgba colour : {Rgba{0.25f, 0.5f, 0.75f, 0.3f}, Rgba{0.0f, 0.0f, 0.0f, 0.0f},
                                  Rgba{1.0f, 1.0f, 1.0f, 0.5f}, Rgba{0.9f, 0.1f, 0.6f, 1.0f}}) {
            const Picture out = Run(*pass, Constant(mode.input.width, mode.input.height, colour),
                                    mode.output, mode.settings);
            SCOPED_TRACE(testing::Message() << "rcas " << mode.settings.use_rcas << " colour "
                                            << colour.r << "," << colour.g << "," << colour.b);
            for (const Rgba& texel : out.texels) {
                ASSERT_NEAR(texel.r, colour.r, mode.tolerance);
                ASSERT_NEAR(texel.g, colour.g, mode.tolerance);
                ASSERT_NEAR(texel.b, colour.b, mode.tolerance);
                ASSERT_EQ(texel.a, 1.0f);
            }
        }
    }
}

// A picture with hard edges and noise, deterministic.
Picture Busy(u32 width, u32 height) {
    u32 state = 12345;
    const auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
    };
    return Make(width, height, [&](u32 x, u32 y) {
        const bool checker = ((x / 2) + (y / 3)) % 2 == 0;
        const float noise = next();
        return Rgba{checker ? 1.0f : 0.0f, noise, x < width / 2 ? 0.1f : 0.9f, 1.0f};
    });
}

// Checks every output pixel of an EASU upscale of `input` against the minimum and maximum of the
// four input texels around its sample position (clamped at the edges).
void ExpectWithinNearestFour(const Picture& input, const Picture& out) {
    const double sx = static_cast<double>(input.width) / out.width;
    const double sy = static_cast<double>(input.height) / out.height;
    for (u32 y = 0; y < out.height; ++y) {
        const long fy = static_cast<long>(std::floor((y + 0.5) * sy - 0.5));
        const u32 y0 = static_cast<u32>(std::clamp<long>(fy, 0, input.height - 1));
        const u32 y1 = static_cast<u32>(std::clamp<long>(fy + 1, 0, input.height - 1));
        for (u32 x = 0; x < out.width; ++x) {
            const long fx = static_cast<long>(std::floor((x + 0.5) * sx - 0.5));
            const u32 x0 = static_cast<u32>(std::clamp<long>(fx, 0, input.width - 1));
            const u32 x1 = static_cast<u32>(std::clamp<long>(fx + 1, 0, input.width - 1));
            const Rgba& got = out.At(x, y);
            for (int ch = 0; ch < 3; ++ch) {
                const float values[] = {input.At(x0, y0)[ch], input.At(x1, y0)[ch],
                                        input.At(x0, y1)[ch], input.At(x1, y1)[ch]};
                const float lo = *std::min_element(std::begin(values), std::end(values));
                const float hi = *std::max_element(std::begin(values), std::end(values));
                ASSERT_GE(got[ch], lo - HalfTolerance) << x << "," << y << " channel " << ch;
                ASSERT_LE(got[ch], hi + HalfTolerance) << x << "," << y << " channel " << ch;
            }
            ASSERT_EQ(got.a, 1.0f) << x << "," << y;
        }
    }
}

TEST_F(FsrPassTest, EasuStaysWithinTheFourNearestTexels) {
    // Sizes whose sample positions never fall on a texel centre exactly.
    const Picture input = Busy(23, 17);
    auto pass = MakePass(1);
    const Picture out = Run(*pass, input, {50, 40}, {.enable = true});
    ExpectWithinNearestFour(input, out);
    // The filter is more than the clamp: it does not merely copy the nearest texel.
    u32 between = 0;
    for (u32 x = 0; x < out.width; ++x) {
        const float g = out.At(x, 20).g;
        between += g > 0.02f && g < 0.98f ? 1 : 0;
    }
    EXPECT_GT(between, out.width / 2);
}

// Bilinear sampling with clamp-to-edge at the centre of output pixel (x, y).
double Bilinear(const Picture& input, int ch, u32 x, u32 y, u32 width, u32 height) {
    const double u = (x + 0.5) * input.width / width - 0.5;
    const double v = (y + 0.5) * input.height / height - 0.5;
    const long x0 = static_cast<long>(std::floor(u));
    const long y0 = static_cast<long>(std::floor(v));
    const double fx = u - x0;
    const double fy = v - y0;
    const auto at = [&](long tx, long ty) {
        return static_cast<double>(
            input.At(static_cast<u32>(std::clamp<long>(tx, 0, input.width - 1)),
                     static_cast<u32>(std::clamp<long>(ty, 0, input.height - 1)))[ch]);
    };
    return at(x0, y0) * (1 - fx) * (1 - fy) + at(x0 + 1, y0) * fx * (1 - fy) +
           at(x0, y0 + 1) * (1 - fx) * fy + at(x0 + 1, y0 + 1) * fx * fy;
}

// Whether the 4 x 4 texels around the sample position of output pixel `x` (of `out` pixels
// over `in` texels) all lie inside the input, so that no tap is clamped.
bool FootprintInside(u32 x, u32 in, u32 out) {
    const long f = static_cast<long>(std::floor((x + 0.5) * in / out - 0.5));
    return f - 1 >= 0 && f + 2 <= static_cast<long>(in) - 1;
}

TEST_F(FsrPassTest, EasuKeepsALinearRampCloseToBilinear) {
    // Ramps across, down and diagonally, 3.5/255 to 10/255 from texel to texel. Near the
    // borders the clamped taps see a flat picture, not a ramp; those pixels are left out.
    const Picture input = Make(48, 27, [](u32 x, u32 y) {
        return Rgba{x / 47.0f, y / 26.0f, (x + y) / 73.0f, 1.0f};
    });
    auto pass = MakePass(1);
    for (const vk::Extent2D size : {vk::Extent2D{77, 43}, vk::Extent2D{112, 63}}) {
        const Picture out = Run(*pass, input, size, {.enable = true});
        u32 checked = 0;
        for (u32 y = 0; y < size.height; ++y) {
            for (u32 x = 0; x < size.width; ++x) {
                if (!FootprintInside(x, input.width, size.width) ||
                    !FootprintInside(y, input.height, size.height)) {
                    continue;
                }
                ++checked;
                for (int ch = 0; ch < 3; ++ch) {
                    ASSERT_NEAR(out.At(x, y)[ch], Bilinear(input, ch, x, y, size.width, size.height),
                                2.0 / 255.0)
                        << size.width << "x" << size.height << " at " << x << "," << y
                        << " channel " << ch;
                }
            }
        }
        EXPECT_GT(checked, size.width * size.height * 3 / 4);
    }
}

// RCAS of the centre of a cross, in double precision from FSR 1's formulas (one channel).
double RcasCentre(double b, double d, double e, double f, double h, double sharpness) {
    const double mn4 = std::min({b, d, f, h});
    const double mx4 = std::max({b, d, f, h});
    const double hit_min = std::min(mn4, e) / (4.0 * mx4);
    const double hit_max = (1.0 - std::max(mx4, e)) / (4.0 * mn4 - 4.0);
    const double lobe = std::max(-0.1875, std::min(std::max(-hit_min, hit_max), 0.0)) * sharpness;
    return (lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0);
}

// A grey picture, `dark` left of column `edge` and `bright` from it on.
Picture Step(u32 width, u32 height, u32 edge, float dark, float bright) {
    return Make(width, height, [=](u32 x, u32) {
        const float v = x < edge ? dark : bright;
        return Rgba{v, v, v, 1.0f};
    });
}

TEST_F(FsrPassTest, RcasSharpensAStepWithinTheLimiter) {
    constexpr u32 Width = 24, Height = 16, Edge = 12;
    constexpr float Dark = 0.25f, Bright = 0.75f;
    const Picture input = Step(Width, Height, Edge, Dark, Bright);
    auto pass = MakePass(1);
    double previous_dark = -1.0;
    for (const float attenuation : {0.0f, 1.0f, 2.0f}) {
        const Picture out =
            Run(*pass, input, input.Size(),
                {.enable = false, .use_rcas = true, .rcas_attenuation = attenuation});
        const double s = std::pow(2.0, -attenuation);
        const double want_dark = RcasCentre(Dark, Dark, Dark, Bright, Dark, s);
        const double want_bright = RcasCentre(Bright, Dark, Bright, Bright, Bright, s);
        SCOPED_TRACE(testing::Message() << "attenuation " << attenuation);
        // The contrast rises, but the limiter keeps both sides within 0..1.
        EXPECT_LT(want_dark, Dark - 0.01);
        EXPECT_GT(want_bright, Bright + 0.01);
        EXPECT_GE(want_dark, 0.0);
        EXPECT_LE(want_bright, 1.0);
        for (u32 y = 0; y < Height; ++y) {
            for (u32 x = 0; x < Width; ++x) {
                const double want = x == Edge - 1 ? want_dark
                                     : x == Edge  ? want_bright
                                     : x < Edge   ? Dark
                                                  : Bright;
                for (int ch = 0; ch < 3; ++ch) {
                    ASSERT_NEAR(out.At(x, y)[ch], want, RcasTolerance) << x << "," << y;
                }
                ASSERT_EQ(out.At(x, y).a, 1.0f);
            }
        }
        // Each stop of attenuation sharpens less.
        EXPECT_GT(want_dark, previous_dark);
        previous_dark = want_dark;
    }
}

TEST_F(FsrPassTest, HdrSquaresOnceInTheLastStage) {
    auto pass = MakePass(2);
    const Rgba colour{0.5f, 0.8f, 0.25f, 1.0f};
    const Picture flat = Constant(20, 12, colour);
    for (const bool rcas : {false, true}) {
        const Picture out = Run(*pass, flat, {45, 29}, {.enable = true, .use_rcas = rcas}, true);
        for (const Rgba& texel : out.texels) {
            ASSERT_NEAR(texel.r, colour.r * colour.r, RcasTolerance) << rcas;
            ASSERT_NEAR(texel.g, colour.g * colour.g, RcasTolerance) << rcas;
            ASSERT_NEAR(texel.b, colour.b * colour.b, RcasTolerance) << rcas;
            ASSERT_EQ(texel.a, 1.0f);
        }
    }

    // At 1:1 with RCAS, the square follows the sharpening: squaring before it would give another
    // result at the edge.
    constexpr u32 Edge = 8;
    const Picture step = Step(16, 8, Edge, 0.25f, 0.75f);
    const Picture out =
        Run(*pass, step, step.Size(), {.enable = false, .use_rcas = true}, true);
    const double after = std::pow(RcasCentre(0.25, 0.25, 0.25, 0.75, 0.25, 1.0), 2.0);
    const double before = RcasCentre(0.0625, 0.0625, 0.0625, 0.5625, 0.0625, 1.0);
    ASSERT_GT(std::abs(after - before), 2 * RcasTolerance);
    EXPECT_NEAR(out.At(Edge - 1, 4).r, after, RcasTolerance);
    EXPECT_NEAR(out.At(0, 4).r, 0.0625, RcasTolerance);
    EXPECT_NEAR(out.At(15, 4).r, 0.5625, RcasTolerance);
}

TEST_F(FsrPassTest, RingOfPairsAndReplacedImagesLivingUntilTheirTick) {
    auto pass = MakePass(2);
    const Picture small = Constant(8, 6, {0.2f, 0.4f, 0.6f, 1.0f});
    const Settings upscale{.enable = true, .use_rcas = true};
    HostGate gate{Device()};

    // Two frames held back by the host: pairs 0 and 1, made at 16 x 12.
    vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
    Input source{*instance, Allocator(), cmdbuf, small};
    const vk::ImageView pair0 =
        pass->Render(cmdbuf, source.View(), small.Size(), {16, 12}, upscale, false);
    const vk::ImageView pair1 =
        pass->Render(cmdbuf, source.View(), small.Size(), {16, 12}, upscale, false);
    EXPECT_NE(pair0, pair1);
    const u64 held_tick = gate.Submit(*scheduler, 1);

    // The size changes: the third frame rebuilds pair 0 at once, though the GPU has not run
    // the held frames yet. The old images must survive until then (validation reports the
    // destruction of an image or view that a pending submission uses).
    cmdbuf = scheduler->CommandBuffer();
    const vk::ImageView pair0_rebuilt =
        pass->Render(cmdbuf, source.View(), small.Size(), {24, 20}, upscale, false);
    EXPECT_NE(pair0_rebuilt, pair0);
    EXPECT_NE(pair0_rebuilt, pair1);
    Readback third{*instance, Allocator(), cmdbuf, pp, pair0_rebuilt, {24, 20}};
    const u64 third_tick = gate.Submit(*scheduler, 1);
    EXPECT_FALSE(scheduler->IsFree(held_tick));

    // Pair 1 is rebuilt on its next use, pair 0 is used again as it is.
    cmdbuf = scheduler->CommandBuffer();
    const vk::ImageView pair1_rebuilt =
        pass->Render(cmdbuf, source.View(), small.Size(), {24, 20}, upscale, false);
    const vk::ImageView pair0_again =
        pass->Render(cmdbuf, source.View(), small.Size(), {24, 20}, upscale, false);
    EXPECT_NE(pair1_rebuilt, pair1);
    EXPECT_NE(pair1_rebuilt, pair0_rebuilt);
    EXPECT_EQ(pair0_again, pair0_rebuilt);
    Readback fifth{*instance, Allocator(), cmdbuf, pp, pair0_again, {24, 20}};
    gate.Open(1);
    scheduler->Finish();
    EXPECT_TRUE(scheduler->IsFree(third_tick));

    for (Readback* readback : {&third, &fifth}) {
        const Picture out = readback->Take();
        for (const Rgba& texel : out.texels) {
            ASSERT_NEAR(texel.r, 0.2f, RcasTolerance);
            ASSERT_NEAR(texel.g, 0.4f, RcasTolerance);
            ASSERT_NEAR(texel.b, 0.6f, RcasTolerance);
        }
    }
}

TEST_F(FsrPassTest, RewritingAPairAfterThePresenterReadItIsOrdered) {
    // A ring of one pair is rewritten in the next frame while the previous frame's
    // post-processing pass (a fragment shader) has read it: synchronisation validation reports
    // the write-after-read unless the pass waits for that stage.
    for (const bool rcas : {false, true}) {
        auto pass = MakePass(1);
        const Picture first = Constant(10, 6, {0.1f, 0.2f, 0.3f, 1.0f});
        const Picture second = Constant(10, 6, {0.7f, 0.6f, 0.5f, 1.0f});
        const Settings settings{.enable = true, .use_rcas = rcas};
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        Input a{*instance, Allocator(), cmdbuf, first};
        Input b{*instance, Allocator(), cmdbuf, second};
        const vk::ImageView view_a = pass->Render(cmdbuf, a.View(), {10, 6}, {20, 13}, settings, false);
        Readback read_a{*instance, Allocator(), cmdbuf, pp, view_a, {20, 13}};
        const vk::ImageView view_b = pass->Render(cmdbuf, b.View(), {10, 6}, {20, 13}, settings, false);
        EXPECT_EQ(view_a, view_b);
        Readback read_b{*instance, Allocator(), cmdbuf, pp, view_b, {20, 13}};
        scheduler->Finish();
        const float tolerance = rcas ? RcasTolerance : HalfTolerance;
        EXPECT_NEAR(read_a.Take().At(7, 7).g, 0.2f, tolerance) << rcas;
        EXPECT_NEAR(read_b.Take().At(7, 7).g, 0.6f, tolerance) << rcas;
    }
}

TEST_F(FsrPassTest, OutputSizeNotAMultipleOfTheTile) {
    // 1000 x 563 takes 63 x 36 tiles of 16; the last column and row of tiles are partly outside
    // the image. Every pixel inside is written as the filter says, with no validation message.
    const Picture input = Make(640, 360, [](u32 x, u32 y) {
        return Rgba{x / 639.0f, (y % 7) / 6.0f, ((x / 5 + y / 3) % 2) ? 0.9f : 0.1f, 1.0f};
    });
    auto pass = MakePass(2);
    const Picture easu = Run(*pass, input, {1000, 563}, {.enable = true});
    ExpectWithinNearestFour(input, easu);
    // The right and bottom edges are the input's edges, not what a wrapped store would leave.
    EXPECT_NEAR(easu.At(999, 100).r, 1.0f, HalfTolerance);
    EXPECT_NEAR(easu.At(0, 101).r, 0.0f, HalfTolerance);
    EXPECT_NEAR(easu.At(0, 562).r, 0.0f, HalfTolerance);
    const Picture sharpened = Run(*pass, input, {1000, 563}, {.enable = true, .use_rcas = true});
    for (const Rgba& texel : sharpened.texels) {
        ASSERT_EQ(texel.a, 1.0f);
        ASSERT_GE(texel.r, -RcasTolerance);
        ASSERT_LE(texel.r, 1.0f + RcasTolerance);
    }
    EXPECT_NEAR(sharpened.At(999, 562).r, 1.0f, RcasTolerance);
}

} // namespace
} // namespace fsr_pass_test
} // namespace Vulkan
