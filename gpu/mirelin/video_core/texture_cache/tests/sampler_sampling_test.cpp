// Guest samplers at work: a 4x4 texture sampled through create infos made from guest descriptors,
// compared with what the addressing rules give on the CPU.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_support/vulkan_harness.h"
#include "guest_descriptor.h"
#include "sample_points.h"
#include "video_core/texture_cache/sampler.h"

namespace VideoCore {
namespace sampler_sampling_test {
namespace {

using Testing::PointSampler;
using Texel = std::array<float, 4>;

// Runs create infos from MakeSamplerCreateInfo through a real compute dispatch and compares the
// texels with values worked out on the CPU. Texels() fills the texture so that each texel's value
// names its own level and position, and At() gives the same value for one texel, so a mismatch
// tells which texel was read instead. Sample() ties them together: it uploads the texels,
// dispatches one group per point and returns one result per point in the same order.
class SamplerSampling : public GpuTest::VulkanTest {
protected:
    // Level 0 texel (x, y) is (x, y, 0, 1) / 4; level 1 texel (x, y) is (x, y, 1, 1) / 2.
    static std::vector<float> Texels(u32 levels) {
        // Levels follow each other tightly, row by row: 16 texels for level 0, then 4 for level 1,
        // or 80 floats for two levels. Only the first two components are scaled; the third is the
        // level and the fourth is 1.
        std::vector<float> texels;
        for (u32 level = 0; level < levels; ++level) {
            const u32 size = 4 >> level;
            for (u32 y = 0; y < size; ++y) {
                for (u32 x = 0; x < size; ++x) {
                    const float scale = static_cast<float>(size);
                    texels.insert(texels.end(), {x / scale, y / scale, static_cast<float>(level),
                                                 1.0f});
                }
            }
        }
        return texels;
    }
    // Must stay in step with Texels(). The values are multiples of a quarter, exact in a float, so
    // tests can compare with EXPECT_EQ.
    static Texel At(u32 level, u32 x, u32 y) {
        const float scale = static_cast<float>(4 >> level);
        return {x / scale, y / scale, static_cast<float>(level), 1.0f};
    }

    std::vector<Texel> Sample(const SamplerCreateInfo& sampler, u32 levels,
                              const std::vector<std::array<float, 4>>& points) {
        const std::vector<float> texels = Texels(levels);
        GpuTest::Resource texture = GpuTest::Resource::Image(
            0, GpuTest::ResourceKind::CombinedImageSampler, GpuTest::ImageFormat::Rgba32Float, 4,
            4);
        texture.levels = levels;
        texture.data = GpuTest::Bytes(texels);
        // A reference and not a copy: the job keeps a pointer to this info, whose pNext may lead
        // to the border colour inside `sampler`, so both must last until RunCompute returns.
        const VkSamplerCreateInfo& info = sampler.info;
        texture.sampler_info = &info;
        GpuTest::ComputeJob job;
        job.module = sample_points;
        job.groups = {static_cast<u32>(points.size()), 1, 1};
        job.resources = {texture, GpuTest::Resource::Buffer(1, points),
                         GpuTest::Resource::ZeroBuffer(2, points.size() * sizeof(Texel))};
        // Index 2 picks the third resource of the job, the zeroed buffer the shader fills.
        return GpuTest::RunCompute(job)[2].As<Texel>();
    }
};

SamplerDeviceCaps HarnessCaps() {
    return {.anisotropy = false,
            .max_anisotropy = 1.0f,
            .max_lod_bias = 15.0f,
            .custom_border_color =
                GpuTest::Device::Get().HasExtension("VK_EXT_custom_border_color")};
}

TEST_F(SamplerSampling, CustomBorderOutsideTheImage) {
    AmdGpu::Sampler guest = PointSampler(AmdGpu::ClampMode::ClampBorder);
    guest.border_color_type = AmdGpu::BorderColor::Custom;
    const Texel border{0.25f, 0.5f, 0.75f, 1.0f};
    const SamplerDeviceCaps caps = HarnessCaps();
    const SamplerCreateInfo sampler =
        MakeSamplerCreateInfo(caps, 0, guest, border, false, 0.0f);
    // The first point leaves the image on the left and the third at the bottom; the second is the
    // centre of texel (1, 2), since 0.375 * 4 = 1.5 and 0.625 * 4 = 2.5.
    const auto out = Sample(sampler, 1, {{-0.5f, 0.5f, 0, 0}, {0.375f, 0.625f, 0, 0},
                                         {0.5f, 1.5f, 0, 0}});
    const Texel outside = caps.custom_border_color ? border : Texel{0, 0, 0, 1};
    EXPECT_EQ(out[0], outside);
    EXPECT_EQ(out[1], At(0, 1, 2));
    EXPECT_EQ(out[2], outside);
}

TEST_F(SamplerSampling, MirrorOnceLastTexel) {
    const SamplerCreateInfo sampler = MakeSamplerCreateInfo(
        HarnessCaps(), 0, PointSampler(AmdGpu::ClampMode::MirrorOnceLastTexel), std::nullopt,
        false, 0.0f);
    // Texel index i = floor(4u): negative indices mirror once (-1 - i), then clamp to 0..3.
    const auto texel_x = [](float u) {
        // For example, u = -0.375 gives -2 and mirrors to 1, u = 1.375 gives 5 and clamps to 3,
        // and u = -2 gives -8, mirrors to 7 and clamps to 3.
        s32 i = static_cast<s32>(std::floor(u * 4));
        if (i < 0) {
            i = -1 - i;
        }
        return static_cast<u32>(std::clamp(i, 0, 3));
    };
    const std::vector<float> us{-0.375f, -0.125f, 0.625f, 1.375f, -2.0f};
    std::vector<std::array<float, 4>> points;
    for (const float u : us) {
        points.push_back({u, 0.125f, 0, 0});
    }
    const auto out = Sample(sampler, 1, points);
    for (std::size_t i = 0; i < us.size(); ++i) {
        EXPECT_EQ(out[i], At(0, texel_x(us[i]), 0)) << "u = " << us[i];
    }
}

TEST_F(SamplerSampling, MinLodKeepsLevelZeroOut) {
    AmdGpu::Sampler guest = PointSampler(AmdGpu::ClampMode::ClampLastTexel);
    guest.min_lod = 0x100; // 1.0
    const SamplerCreateInfo clamped =
        MakeSamplerCreateInfo(HarnessCaps(), 0, guest, std::nullopt, false, 0.0f);
    // On the 2 x 2 level, (0.875, 0.625) scales to (1.75, 1.25), which is texel (1, 1); on level 0
    // the same point scales to (3.5, 2.5), texel (3, 2).
    const auto out = Sample(clamped, 2, {{0.125f, 0.125f, 0, 0}, {0.875f, 0.625f, 0, 0}});
    EXPECT_EQ(out[0], At(1, 0, 0));
    EXPECT_EQ(out[1], At(1, 1, 1));
    // Without the clamp the same points read level 0.
    guest.min_lod = 0;
    const SamplerCreateInfo open =
        MakeSamplerCreateInfo(HarnessCaps(), 0, guest, std::nullopt, false, 0.0f);
    const auto level0 = Sample(open, 2, {{0.125f, 0.125f, 0, 0}, {0.875f, 0.625f, 0, 0}});
    EXPECT_EQ(level0[0], At(0, 0, 0));
    EXPECT_EQ(level0[1], At(0, 3, 2));
}

} // namespace
} // namespace sampler_sampling_test
} // namespace VideoCore
