// The tiling programs on lavapipe against the CPU reference tiler: every tiled mode and width,
// both directions, one level and a mip chain, and the bytes they must leave alone.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_support/vulkan_harness.h"
#include "reference_tiler.h"
#include "video_core/texture_cache/host_shaders/tiling_programs.h"

namespace tiling_shaders_test {
namespace {

using AmdGpu::TileMode;
using TilingReference::Surface;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kCanary = 0xA5;
constexpr std::uint32_t kWidths[] = {8, 16, 32, 64, 96, 128};

Bytes RandomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng{seed};
    Bytes out(size);
    for (std::size_t i = 0; i < size; i += 4) {
        const std::uint32_t word = rng();
        std::memcpy(&out[i], &word, std::min<std::size_t>(4, size - i));
    }
    return out;
}

VideoCore::TilingInfo MakeInfo(const Surface& s, std::size_t described_levels) {
    VideoCore::TilingInfo info{};
    info.bank_swizzle = s.bank_swizzle;
    info.num_slices = 1;
    info.num_mips = static_cast<std::uint32_t>(described_levels);
    for (std::size_t i = 0; i < described_levels; ++i) {
        const TilingReference::Level& l = s.levels[i];
        info.mips[i] = {l.size, l.pitch, l.height, l.offset};
    }
    return info;
}

std::string Describe(const Surface& s) {
    return std::string{AmdGpu::NameOf(s.tile_mode)} + " " + std::to_string(s.bpp) + " bits, " +
           std::to_string(s.num_samples) + " samples, " + std::to_string(s.levels.size()) + " levels";
}

// Runs the program for the surface over the given tiled and linear bytes (the bound ranges),
// with the first `described_levels` levels in the parameters, one invocation per linear texel.
// Returns the buffer the program writes.
Bytes RunProgram(const Surface& s, std::size_t described_levels, const Bytes& tiled, const Bytes& linear,
                 bool is_tiler) {
    const bool macro = AmdGpu::IsMacroTiled(s.array_mode);
    const std::span<const std::uint32_t> program = VideoCore::HostShaders::TilingProgram(s.bpp, macro);
    const VideoCore::HostShaders::TilingSpecialization spec =
        VideoCore::HostShaders::MakeTilingSpecialization(s.tile_mode, s.array_mode, s.bpp, s.num_samples, is_tiler);
    EXPECT_EQ(spec.count, macro ? 12u : 4u);

    GpuTest::ComputeJob job;
    job.module = program;
    const std::uint64_t texels = linear.size() / (s.bpp / 8);
    job.groups = {static_cast<std::uint32_t>((texels + 63) / 64), 1, 1};
    const VideoCore::TilingInfo info = MakeInfo(s, described_levels);
    std::vector<std::uint8_t> info_bytes(sizeof(info));
    std::memcpy(info_bytes.data(), &info, sizeof(info));
    job.resources = {GpuTest::Resource::Buffer(0, tiled), GpuTest::Resource::Buffer(1, linear),
                     GpuTest::Resource::Buffer(2, info_bytes, GpuTest::ResourceKind::UniformBuffer)};
    for (std::uint32_t id = 0; id < spec.count; ++id) {
        job.spec_constants.push_back({id, spec.values[id]});
    }
    const std::vector<GpuTest::Resource> out = GpuTest::RunCompute(job);
    return (is_tiler ? out[0] : out[1]).As<std::uint8_t>();
}

template <typename Layout>
Bytes ReferenceDetile(const Layout& layout, const Bytes& tiled, Bytes linear) {
    TilingReference::Detile(layout, tiled, linear);
    return linear;
}

template <typename Layout>
Bytes ReferenceTile(const Layout& layout, const Bytes& linear, Bytes tiled) {
    TilingReference::Tile(layout, linear, tiled);
    return tiled;
}

// First differing byte, for readable failures.
::testing::AssertionResult SameBytes(const Bytes& actual, const Bytes& expected) {
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure() << "size " << actual.size() << " != " << expected.size();
    }
    const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin());
    if (a == actual.end()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "byte " << (a - actual.begin()) << ": " << int{*a} << " != " << int{*e};
}

// The surfaces of the comparison: one level, and unless multisampled a mip chain, whose 1D thin
// form ends in an 8 x 4 level so that the texel count is not a multiple of 64. Thin surfaces
// have 2 layers, thick ones 4 slices (padded to the thickness).
std::vector<Surface> Surfaces(TileMode mode, std::uint32_t bpp, std::uint32_t samples) {
    const std::uint32_t swizzle = 5;
    Surface base = TilingReference::MakeSurface(mode, bpp, samples, swizzle);
    const TilingReference::TileExtent extent = TilingReference::TileExtentOf(base);
    const bool macro = AmdGpu::IsMacroTiled(base.array_mode);
    const std::uint32_t slices = extent.thickness > 1 ? 4 : 2;
    std::vector<Surface> out;
    Surface one = base;
    TilingReference::AddLevel(one, extent.width * (macro ? 2 : 3), extent.height * (macro ? 1 : 2), slices);
    out.push_back(one);
    if (samples == 1) {
        Surface chain = one;
        TilingReference::AddLevel(chain, extent.width, extent.height, slices);
        if (!macro && extent.thickness == 1) {
            TilingReference::AddLevel(chain, 8, 4, slices);
        }
        out.push_back(chain);
    }
    return out;
}

class TilingShaders : public GpuTest::VulkanTest {};

TEST(TilingPrograms, ExistForTheSixWidthsOnly) {
    for (const std::uint32_t bits : kWidths) {
        for (const bool macro : {false, true}) {
            const auto words = VideoCore::HostShaders::TilingProgram(bits, macro);
            ASSERT_FALSE(words.empty()) << bits << (macro ? " macro" : " micro");
            EXPECT_EQ(words[0], 0x07230203u);
        }
    }
    EXPECT_TRUE(VideoCore::HostShaders::TilingProgram(4, false).empty());
    EXPECT_TRUE(VideoCore::HostShaders::TilingProgram(24, true).empty());
}

// For every tiled mode, width and sample count (2, 4 and 8 as well for the depth modes):
// random tiled bytes detile to the reference's linear bytes, random texels tile to the
// reference's tiled bytes, and detiling the tiled result gives the texels back.
TEST_F(TilingShaders, EveryModeAndWidthMatchesTheReference) {
    std::uint32_t seed = 1;
    for (std::uint32_t value = 0; value < 32; ++value) {
        const auto mode = static_cast<TileMode>(value);
        if (AmdGpu::NameOf(mode).empty() || mode == TileMode::DisplayLinearAligned ||
            mode == TileMode::DisplayLinearGeneral) {
            continue;
        }
        const bool depth = AmdGpu::GetMicroTileMode(mode) == AmdGpu::MicroTileMode::Depth;
        for (const std::uint32_t bpp : kWidths) {
            for (const std::uint32_t samples : {1u, 2u, 4u, 8u}) {
                if (samples > 1 && !depth) {
                    continue;
                }
                for (const Surface& s : Surfaces(mode, bpp, samples)) {
                    SCOPED_TRACE(Describe(s));
                    const std::size_t bytes = TilingReference::SurfaceBytes(s);
                    const Bytes canary(bytes, kCanary);
                    const TilingReference::ByteMapping map = TilingReference::ByteMap(s, bytes, bytes);

                    const Bytes tiled = RandomBytes(bytes, seed++);
                    const Bytes detiled = RunProgram(s, s.levels.size(), tiled, canary, false);
                    ASSERT_TRUE(SameBytes(detiled, ReferenceDetile(map, tiled, canary)));

                    const Bytes linear = RandomBytes(bytes, seed++);
                    const Bytes tiled_out = RunProgram(s, s.levels.size(), canary, linear, true);
                    ASSERT_TRUE(SameBytes(tiled_out, ReferenceTile(map, linear, canary)));

                    // Round trip: converted texels come back, the others keep the canary.
                    const Bytes round = RunProgram(s, s.levels.size(), tiled_out, canary, false);
                    Bytes expected = canary;
                    std::size_t converted = 0;
                    for (std::size_t i = 0; i < bytes; ++i) {
                        if (map[i]) {
                            expected[i] = linear[i];
                            ++converted;
                        }
                    }
                    ASSERT_TRUE(SameBytes(round, expected));
                    // Every texel of sample 0 is converted.
                    ASSERT_EQ(converted, bytes / samples);
                }
            }
        }
    }
}

struct CanaryCase {
    TileMode mode;
    std::uint32_t bpp;
};

constexpr CanaryCase kCanaryCases[] = {
    {TileMode::Thin1DThin, 8},
    {TileMode::Display2DThin, 96},
    {TileMode::Thick3DThick, 128},
    {TileMode::Depth2DThin64, 32},
};

// A tiler given fewer levels than the surface has writes only the described levels' bytes, and
// the detiler only their texels; the rest keeps its canary.
TEST_F(TilingShaders, UndescribedLevelsAreLeftAlone) {
    for (const CanaryCase& c : kCanaryCases) {
        const Surface s = Surfaces(c.mode, c.bpp, 1).back();
        ASSERT_GE(s.levels.size(), 2u);
        SCOPED_TRACE(Describe(s));
        Surface described = s;
        described.levels.resize(1);
        const std::size_t bytes = TilingReference::SurfaceBytes(s);
        const std::size_t first = s.levels[0].size;
        const Bytes canary(bytes, kCanary);

        const Bytes linear = RandomBytes(bytes, 77);
        const Bytes tiled_out = RunProgram(s, 1, canary, linear, true);
        EXPECT_TRUE(SameBytes(tiled_out, ReferenceTile(described, linear, canary)));
        EXPECT_TRUE(std::all_of(tiled_out.begin() + first, tiled_out.end(), [](auto b) { return b == kCanary; }));

        const Bytes tiled = RandomBytes(bytes, 78);
        const Bytes detiled = RunProgram(s, 1, tiled, canary, false);
        EXPECT_TRUE(SameBytes(detiled, ReferenceDetile(described, tiled, canary)));
        EXPECT_TRUE(std::all_of(detiled.begin() + first, detiled.end(), [](auto b) { return b == kCanary; }));
    }
}

// Bound ranges larger than the level sum (a guest size past the levels): the bytes past the
// last level keep their canary in both directions.
TEST_F(TilingShaders, BytesPastTheLevelsAreLeftAlone) {
    for (const CanaryCase& c : kCanaryCases) {
        const Surface s = Surfaces(c.mode, c.bpp, 1).front();
        SCOPED_TRACE(Describe(s));
        const std::size_t levels_bytes = TilingReference::SurfaceBytes(s);
        const std::size_t bytes = levels_bytes + 100 * (c.bpp / 8);  // 100 texels more: not a whole group
        const Bytes canary(bytes, kCanary);

        const Bytes linear = RandomBytes(bytes, 91);
        const Bytes tiled_out = RunProgram(s, s.levels.size(), canary, linear, true);
        EXPECT_TRUE(SameBytes(tiled_out, ReferenceTile(s, linear, canary)));
        EXPECT_TRUE(
            std::all_of(tiled_out.begin() + levels_bytes, tiled_out.end(), [](auto b) { return b == kCanary; }));

        const Bytes tiled = RandomBytes(bytes, 92);
        const Bytes detiled = RunProgram(s, s.levels.size(), tiled, canary, false);
        EXPECT_TRUE(SameBytes(detiled, ReferenceDetile(s, tiled, canary)));
        EXPECT_TRUE(
            std::all_of(detiled.begin() + levels_bytes, detiled.end(), [](auto b) { return b == kCanary; }));
    }
}

// A tiled range bound shorter than the surface: texels whose home lies past it are neither
// read nor written, and nothing is written past the bound range.
TEST_F(TilingShaders, TiledAddressesPastTheBoundRangeAreSkipped) {
    const Surface s = Surfaces(TileMode::Thin2DThin, 32, 1).front();
    const std::size_t bytes = TilingReference::SurfaceBytes(s);
    const std::size_t bound = bytes / 2;
    const Bytes linear = RandomBytes(bytes, 5);
    const Bytes tiled_out = RunProgram(s, 1, Bytes(bound, kCanary), linear, true);
    EXPECT_TRUE(SameBytes(tiled_out, ReferenceTile(s, linear, Bytes(bound, kCanary))));

    const Bytes tiled = RandomBytes(bound, 6);
    const Bytes detiled = RunProgram(s, 1, tiled, Bytes(bytes, kCanary), false);
    const Bytes expected = ReferenceDetile(s, tiled, Bytes(bytes, kCanary));
    EXPECT_TRUE(SameBytes(detiled, expected));
    EXPECT_GT(std::count(expected.begin(), expected.end(), kCanary), static_cast<std::ptrdiff_t>(bytes / 4));
}

} // namespace
} // namespace tiling_shaders_test
