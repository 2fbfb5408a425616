// The post-processing pass on the software device with validation and synchronisation validation
// on: the display transfer function against its formulas computed here, HDR pass-through, the
// sRGB round trip, bilinear stretching with clamped edges, and alpha kept, written into frames of
// a float format (to compare closely) and of the swapchain's B8G8R8A8 UNORM format.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/vk_presentation_frame.h"

namespace Vulkan {
namespace post_process_pass_test {
namespace {

using namespace Vulkan::Testing;
using Settings = HostPasses::PostProcessingPass::Settings;

struct Rgba {
    float r = 0.0f, g = 0.0f, b = 0.0f, a = 0.0f;
};

// The transfer function as the pass defines it, in double precision.
double Encode(double x, double gamma) {
    return x < 0.0031308 ? x * 12.92 / gamma : 1.055 * std::pow(x, 1.0 / (3.4 - gamma)) - 0.055;
}
double Decode(double x) {
    return x < 0.0031308 * 12.92 ? x / 12.92 : std::pow(std::max(x + 0.055, 0.0) / 1.055, 2.4);
}

// A picture of width x height texels, rows top to bottom.
struct Picture {
    u32 width = 0;
    u32 height = 0;
    std::vector<Rgba> texels;
    const Rgba& At(u32 x, u32 y) const {
        return texels[static_cast<std::size_t>(y) * width + x];
    }
};

class PostProcessPass : public GpuSuite {
protected:
    static void SetUpTestSuite() {
        GpuSuite::SetUpTestSuite();
        scheduler = &ProcessScheduler(*instance);
    }

    HostPasses::PostProcessingPass& Pass(vk::Format format) {
        auto& pass = format == vk::Format::eB8G8R8A8Unorm ? unorm_pass : float_pass;
        if (!pass) {
            pass = std::make_unique<HostPasses::PostProcessingPass>();
            pass->Create(Device(), format);
        }
        return *pass;
    }

    // Uploads `input` as a float texture, runs the pass into a new frame of the given size and
    // format and reads the frame back.
    Picture Run(const Picture& input, u32 width, u32 height, vk::Format format, Settings settings) {
        constexpr auto input_format = vk::Format::eR32G32B32A32Sfloat;
        TestImage source{*instance, ColorImageInfo(input_format, input.width, input.height,
                                                   vk::ImageUsageFlagBits::eSampled |
                                                       vk::ImageUsageFlagBits::eTransferDst)};
        TestImage target{*instance, ColorImageInfo(format, width, height,
                                                   vk::ImageUsageFlagBits::eColorAttachment |
                                                       vk::ImageUsageFlagBits::eSampled |
                                                       vk::ImageUsageFlagBits::eTransferSrc)};
        const vk::DeviceSize upload_size = input.texels.size() * sizeof(Rgba);
        HostBuffer upload{Allocator(), upload_size};
        std::memcpy(upload.data, input.texels.data(), upload_size);
        upload.Flush();
        const u32 texel_bytes = format == vk::Format::eB8G8R8A8Unorm ? 4 : 16;
        HostBuffer readback{Allocator(), static_cast<vk::DeviceSize>(width) * height * texel_bytes};

        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        RecordUpload(cmdbuf, upload.buffer, source.image, {input.width, input.height});
        // Frame preparation brings the frame to the attachment layout from an undefined one.
        ImageBarrier(cmdbuf, target.image, vk::ImageLayout::eUndefined,
                     vk::ImageLayout::eColorAttachmentOptimal);

        Frame frame{};
        frame.width = width;
        frame.height = height;
        frame.image = target.image;
        frame.image_view = *target.view;
        frame.format = format;
        Pass(format).Render(cmdbuf, *source.view, vk::Extent2D{input.width, input.height}, frame,
                            settings);

        // The pass leaves the frame in the general layout.
        RecordReadback(cmdbuf, target.image, vk::ImageLayout::eGeneral, readback.buffer,
                       {width, height});
        scheduler->Finish();
        readback.Invalidate();

        Picture out{width, height, std::vector<Rgba>(static_cast<std::size_t>(width) * height)};
        if (texel_bytes == 16) {
            std::memcpy(out.texels.data(), readback.data, readback.size);
        } else {
            for (std::size_t i = 0; i < out.texels.size(); ++i) {
                const u8* p = readback.data + i * 4;
                out.texels[i] = {p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f, p[3] / 255.0f};
            }
        }
        return out;
    }

    std::unique_ptr<HostPasses::PostProcessingPass> float_pass;
    std::unique_ptr<HostPasses::PostProcessingPass> unorm_pass;
    inline static Scheduler* scheduler = nullptr;
};

// One row of single values; every texel's alpha differs from its colour.
Picture Row(const std::vector<float>& values) {
    Picture picture{static_cast<u32>(values.size()), 1, {}};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float v = values[i];
        const float alpha = 0.25f + 0.5f * static_cast<float>(i) / values.size();
        picture.texels.push_back({v, v * 0.5f, 1.0f - v, alpha});
    }
    return picture;
}

constexpr vk::Format FloatFrame = vk::Format::eR32G32B32A32Sfloat;
constexpr vk::Format SwapchainFrame = vk::Format::eB8G8R8A8Unorm;

// How close a frame of the format can come: the shader's single precision, or 8 bits.
float Tolerance(vk::Format format) {
    return format == SwapchainFrame ? 1.01f / 255.0f : 2e-4f;
}

TEST_F(PostProcessPass, TransferFunctionOfTheFormulas) {
    // The formulas' values at the points named for them.
    EXPECT_NEAR(Encode(0.5, 1.0), 0.7354, 5e-5);
    EXPECT_NEAR(Encode(0.002, 1.0), 0.02584, 5e-6);
    EXPECT_NEAR(Encode(1.0, 1.0), 1.0, 1e-12);
    EXPECT_NEAR(Encode(0.5, 1.4), 0.6909, 1e-4);

    const std::vector<float> values{0.5f, 0.002f, 1.0f, 0.0f, 0.0031f, 0.0032f, 0.25f, 0.9f};
    const Picture input = Row(values);
    for (const vk::Format format : {FloatFrame, SwapchainFrame}) {
        for (const float gamma : {1.0f, 1.4f, 0.8f}) {
            const Picture out = Run(input, input.width, 1, format, {.gamma = gamma});
            for (u32 x = 0; x < input.width; ++x) {
                const Rgba& in = input.At(x, 0);
                const Rgba& got = out.At(x, 0);
                const auto expect = [&](float channel) {
                    return static_cast<float>(Encode(channel, gamma));
                };
                SCOPED_TRACE(testing::Message() << vk::to_string(format) << " gamma " << gamma
                                                << " input " << in.r);
                EXPECT_NEAR(got.r, expect(in.r), Tolerance(format));
                EXPECT_NEAR(got.g, expect(in.g), Tolerance(format));
                EXPECT_NEAR(got.b, expect(in.b), Tolerance(format));
                EXPECT_NEAR(got.a, in.a, Tolerance(format));
            }
        }
    }

    // A higher gamma darkens, a lower one brightens.
    const Picture standard = Run(input, input.width, 1, FloatFrame, {.gamma = 1.0f});
    const Picture darker = Run(input, input.width, 1, FloatFrame, {.gamma = 1.4f});
    const Picture brighter = Run(input, input.width, 1, FloatFrame, {.gamma = 0.8f});
    EXPECT_NEAR(standard.At(0, 0).r, 0.7354f, 2e-4f);
    EXPECT_NEAR(standard.At(1, 0).r, 0.02584f, 2e-5f);
    EXPECT_NEAR(darker.At(0, 0).r, 0.6909f, 2e-4f);
    for (const u32 x : {0u, 1u, 6u}) {
        EXPECT_LT(darker.At(x, 0).r, standard.At(x, 0).r) << x;
        EXPECT_GT(brighter.At(x, 0).r, standard.At(x, 0).r) << x;
    }
}

TEST_F(PostProcessPass, SrgbInputComesOutAsItWentIn) {
    // Encoded values on both sides of the linear segment's end (0.04045).
    const Picture input = Row({0.0f, 0.01f, 0.04f, 0.0405f, 0.1f, 0.5f, 0.7354f, 1.0f});
    for (const vk::Format format : {FloatFrame, SwapchainFrame}) {
        const Picture out = Run(input, input.width, 1, format, {.gamma = 1.0f, .srgb_input = 1});
        for (u32 x = 0; x < input.width; ++x) {
            const Rgba& in = input.At(x, 0);
            const Rgba& got = out.At(x, 0);
            SCOPED_TRACE(testing::Message() << vk::to_string(format) << " input " << in.r);
            EXPECT_NEAR(got.r, in.r, Tolerance(format));
            EXPECT_NEAR(got.g, in.g, Tolerance(format));
            EXPECT_NEAR(got.b, in.b, Tolerance(format));
            EXPECT_NEAR(got.a, in.a, Tolerance(format));
            // Without the decoding the value would have been encoded once more.
            if (format == FloatFrame && in.r > 0.01f && in.r < 0.99f) {
                EXPECT_GT(std::abs(Encode(in.r, 1.0) - in.r), 0.01);
            }
        }
    }
    // The decoding is the inverse the formulas say it is.
    for (const double x : {0.02, 0.3, 0.9}) {
        EXPECT_NEAR(Encode(Decode(x), 1.0), x, 1e-6);
    }
}

TEST_F(PostProcessPass, HdrPassesTheSampledColourThrough) {
    // Values outside 0..1 survive in a float frame; gamma and sRGB input change nothing.
    Picture input = Row({0.5f, 0.002f, 1.0f, 0.0f});
    input.texels.push_back({2.5f, -0.25f, 0.75f, 0.125f});
    input.width += 1;
    for (const Settings settings : {Settings{.gamma = 1.0f, .hdr = 1, .srgb_input = 0},
                                    Settings{.gamma = 1.4f, .hdr = 7, .srgb_input = 1}}) {
        const Picture out = Run(input, input.width, 1, FloatFrame, settings);
        for (u32 x = 0; x < input.width; ++x) {
            EXPECT_FLOAT_EQ(out.At(x, 0).r, input.At(x, 0).r) << x;
            EXPECT_FLOAT_EQ(out.At(x, 0).g, input.At(x, 0).g) << x;
            EXPECT_FLOAT_EQ(out.At(x, 0).b, input.At(x, 0).b) << x;
            EXPECT_FLOAT_EQ(out.At(x, 0).a, input.At(x, 0).a) << x;
        }
    }
}

// Bilinear sampling with clamp-to-edge of `input` at the centre of pixel (x, y) of a
// width x height frame.
Rgba Bilinear(const Picture& input, u32 x, u32 y, u32 width, u32 height) {
    const double u = (x + 0.5) / width * input.width - 0.5;
    const double v = (y + 0.5) / height * input.height - 0.5;
    const auto clamp_x = [&](long i) {
        return static_cast<u32>(std::clamp<long>(i, 0, input.width - 1));
    };
    const auto clamp_y = [&](long i) {
        return static_cast<u32>(std::clamp<long>(i, 0, input.height - 1));
    };
    const long x0 = static_cast<long>(std::floor(u));
    const long y0 = static_cast<long>(std::floor(v));
    const double fx = u - x0;
    const double fy = v - y0;
    Rgba result{};
    const auto add = [&](u32 tx, u32 ty, double weight) {
        const Rgba& t = input.At(tx, ty);
        result.r += static_cast<float>(t.r * weight);
        result.g += static_cast<float>(t.g * weight);
        result.b += static_cast<float>(t.b * weight);
        result.a += static_cast<float>(t.a * weight);
    };
    add(clamp_x(x0), clamp_y(y0), (1 - fx) * (1 - fy));
    add(clamp_x(x0 + 1), clamp_y(y0), fx * (1 - fy));
    add(clamp_x(x0), clamp_y(y0 + 1), (1 - fx) * fy);
    add(clamp_x(x0 + 1), clamp_y(y0 + 1), fx * fy);
    return result;
}

TEST_F(PostProcessPass, StretchesBilinearlyWithClampedEdgesOverTheWholeFrame) {
    // A 3 x 2 picture whose edges differ strongly from the opposite edges: a wrapping or
    // bordered sampler would blend them in at the frame's edges.
    Picture small{3, 2, {{1.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f, 0.5f},
                         {0.0f, 0.0f, 1.0f, 0.25f}, {0.0f, 0.0f, 0.0f, 0.75f},
                         {0.5f, 0.5f, 0.5f, 1.0f}, {1.0f, 1.0f, 1.0f, 0.5f}}};
    // A 16 x 12 gradient to shrink.
    Picture large{16, 12, {}};
    for (u32 y = 0; y < large.height; ++y) {
        for (u32 x = 0; x < large.width; ++x) {
            large.texels.push_back(
                {x / 15.0f, y / 11.0f, ((x + y) % 3) / 2.0f, 0.5f + 0.5f * (x % 2)});
        }
    }
    struct Case {
        const Picture* input;
        u32 width, height;
    };
    // Filtering weights have limited precision on the device.
    constexpr float FilterTolerance = 4.0f / 255.0f;
    const Settings hdr{.gamma = 1.0f, .hdr = 1, .srgb_input = 0}; // the sampled colour itself
    for (const Case& c : {Case{&small, 24, 10}, Case{&small, 7, 5}, Case{&large, 5, 3}}) {
        const Picture out = Run(*c.input, c.width, c.height, FloatFrame, hdr);
        for (u32 y = 0; y < c.height; ++y) {
            for (u32 x = 0; x < c.width; ++x) {
                const Rgba want = Bilinear(*c.input, x, y, c.width, c.height);
                const Rgba& got = out.At(x, y);
                SCOPED_TRACE(testing::Message()
                             << c.input->width << "x" << c.input->height << " to " << c.width
                             << "x" << c.height << " at " << x << "," << y);
                ASSERT_NEAR(got.r, want.r, FilterTolerance);
                ASSERT_NEAR(got.g, want.g, FilterTolerance);
                ASSERT_NEAR(got.b, want.b, FilterTolerance);
                ASSERT_NEAR(got.a, want.a, FilterTolerance);
            }
        }
    }
    // The corners of the enlarged picture repeat the corner texels exactly.
    const Picture out = Run(small, 24, 10, FloatFrame, hdr);
    EXPECT_FLOAT_EQ(out.At(0, 0).r, 1.0f);
    EXPECT_FLOAT_EQ(out.At(0, 0).b, 0.0f);
    EXPECT_FLOAT_EQ(out.At(23, 9).r, 1.0f);
    EXPECT_FLOAT_EQ(out.At(23, 9).a, 0.5f);

    // Encoded into the swapchain's format every pixel is written (the clear leaves alpha 0).
    const Picture encoded = Run(small, 61, 37, SwapchainFrame, Settings{});
    for (const Rgba& texel : encoded.texels) {
        ASSERT_GE(texel.a, 0.25f - 1.0f / 255.0f);
    }
}

} // namespace
} // namespace post_process_pass_test
} // namespace Vulkan
