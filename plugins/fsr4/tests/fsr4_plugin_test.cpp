// The FSR 4 plug-in without a device: its table, presets, tiers and asset names, the environment
// switches, the truncating half-float conversion against an independent reference, the model's
// schedules, the asset search in temporary folders, the steps of create that come before the
// backend, the model's argument checks, and the backend interface under concurrent creation.
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ffx_fsr4_v07.h"
#include "fsr4_plugin.h"
#include "shim/vardenne_upscale.h"

namespace {

namespace fs = std::filesystem;

// EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return void and cannot be used in
// a function with a result. A refusal therefore fails the test but still hands back whatever the
// call left in the zeroed table.
VardenneUpscaleProviderApi Api() {
    VardenneUpscaleProviderApi api{};
    EXPECT_EQ(vardenne_fsr_get_api(VARDENNE_UPSCALE_ABI_VERSION, &api), VARDENNE_UPSCALE_OK);
    return api;
}

TEST(Fsr4Table, NamesAndExtensions) {
    const VardenneUpscaleProviderApi api = Api();
    EXPECT_STREQ(api.name, "AMD FSR 4");
    EXPECT_STREQ(api.version, "v07 INT8/DOT4 (source)");
    // An ABI version of 1 must be turned down, and the table given with it must stay unfilled, so
    // a caller that ignores the status meets a null pointer and not a half-matching function.
    VardenneUpscaleProviderApi refused{};
    EXPECT_EQ(vardenne_fsr_get_api(1, &refused), VARDENNE_UPSCALE_UNSUPPORTED);
    EXPECT_EQ(refused.create, nullptr);

    // The buffer is filled with 'x' and has no terminator, and the count starts at 7, so the empty
    // string and the zero below can only come from the call itself.
    char error[64];
    std::memset(error, 'x', sizeof(error));
    std::uint32_t count = 7;
    const char* const* names = nullptr;
    EXPECT_EQ(api.required_instance_extensions(&count, &names, error, sizeof(error)), VARDENNE_UPSCALE_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_STREQ(error, "");

    // Non-null values with no Vulkan object behind them. They pass a null check, but the query
    // would fail if it tried to use them.
    const auto instance = reinterpret_cast<VkInstance>(0x10);
    const auto physical = reinterpret_cast<VkPhysicalDevice>(0x20);
    std::memset(error, 'x', sizeof(error));
    // Success does not write to the buffer, so the test must supply the terminator that keeps it a
    // readable C string.
    error[sizeof(error) - 1] = '\0';
    ASSERT_EQ(api.required_device_extensions(instance, physical, &count, &names, error, sizeof(error)),
              VARDENNE_UPSCALE_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(names[0], "VK_KHR_compute_shader_derivatives");
    EXPECT_EQ(error[0], 'x');  // success leaves the message buffer as it was
    // Any null argument: the outputs are not touched.
    count = 9;
    EXPECT_EQ(api.required_device_extensions(instance, nullptr, &count, &names, error, sizeof(error)),
              VARDENNE_UPSCALE_INVALID_ARGUMENT);
    EXPECT_STREQ(error, "Vulkan device query handles are null");
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(api.required_device_extensions(instance, physical, &count, nullptr, error, sizeof(error)),
              VARDENNE_UPSCALE_INVALID_ARGUMENT);
    EXPECT_EQ(count, 9u);
    // Destroying null must simply return. There is nothing to compare; the check is that the test
    // survives the call.
    api.destroy(nullptr);
}

TEST(Fsr4Presets, RatioChoosesThePreset) {
    // The output/render ratio decides, and the widths sit on both sides of the cuts. 1920/1280 is
    // 1.5 and gives quality, while 1920/1281 is just below and gives native. 1920/1136 is about
    // 1.690 (balanced) and 1920/1137 about 1.689 (quality). 1920/640 is 3 (ultraperf) and 1920/643
    // about 2.99 (performance). A render width of 0 has no ratio and falls to native. The dynamic
    // flag overrides a ratio that would otherwise give performance.
    const struct {
        std::uint32_t render, output;
        bool dynamic;
        const char* name;
    } cases[] = {
        {960, 1920, false, "performance"}, {1280, 1920, false, "quality"},   {1920, 1920, false, "native"},
        {640, 1920, false, "ultraperf"},   {1130, 1920, false, "balanced"},  {1136, 1920, false, "balanced"},
        {1137, 1920, false, "quality"},    {1281, 1920, false, "native"},    {643, 1920, false, "performance"},
        {0, 1920, false, "native"},        {960, 1920, true, "drs"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(ffxFsr4ModelPresetName(ffxFsr4SelectModelPreset(c.render, c.output, c.dynamic)), c.name)
            << c.render << " -> " << c.output;
    }
    // The table above yields six different names, and 6 is also the preset that the asset set test
    // expects to be refused.
    EXPECT_STREQ(ffxFsr4ModelPresetName(6), "unknown");
}

TEST(Fsr4Assets, TiersAndFileNames) {
    // Both axes must fit a tier. 1920x1200 fits the width of 1080 but not its height, so it moves
    // up to 2160, and one column more than 3840 moves up to 4320. One pixel beyond 7680x4320 on
    // either axis, or a zero width, has no tier.
    const struct {
        std::uint32_t width, height;
        const char* tier;
    } tiers[] = {
        {1920, 1080, "1080"}, {1920, 1200, "2160"}, {3840, 2160, "2160"}, {3841, 2160, "4320"},
        {7680, 4320, "4320"}, {7681, 4320, nullptr}, {7680, 4321, nullptr}, {0, 1080, nullptr},
    };
    for (const auto& t : tiers) {
        const char* tier = ffxFsr4V07SelectAssetTier(t.width, t.height);
        EXPECT_EQ(tier == nullptr, t.tier == nullptr) << t.width << "x" << t.height;
        // Whether a tier exists was compared just above, so the text is compared only when both
        // sides have one.
        if (tier != nullptr && t.tier != nullptr) {
            EXPECT_STREQ(tier, t.tier) << t.width << "x" << t.height;
        }
    }

    // The names depend on different parts of the request: shader passes on preset and tier, the
    // initializers and weights on the preset alone, and the sharpening and exposure shaders on
    // neither. A change of output size within one preset thus keeps the same two .bin names.
    FfxFsr4V07AssetSet set{};
    ASSERT_TRUE(ffxFsr4V07BuildAssetSet(FFX_FSR4_MODEL_PRESET_QUALITY, 3840, 2160, &set));
    EXPECT_EQ(set.preset, 1u);
    EXPECT_STREQ(set.tier, "2160");
    EXPECT_STREQ(set.names[FFX_FSR4_V07_ASSET_PRE], "fsr4_model_v07_i8_quality_2160_pre.spv");
    EXPECT_STREQ(set.names[1], "fsr4_model_v07_i8_quality_2160_pass1.spv");
    EXPECT_STREQ(set.names[12], "fsr4_model_v07_i8_quality_2160_pass12.spv");
    EXPECT_STREQ(set.names[FFX_FSR4_V07_ASSET_POST], "fsr4_model_v07_i8_quality_2160_post.spv");
    EXPECT_STREQ(set.names[FFX_FSR4_V07_ASSET_INITIALIZERS], "fsr4_model_v07_i8_quality_initializers.bin");
    EXPECT_STREQ(set.names[FFX_FSR4_V07_ASSET_PRE_WEIGHTS], "fsr4_model_v07_i8_quality_pre_weights.bin");
    EXPECT_STREQ(set.names[FFX_FSR4_V07_ASSET_SHARPEN], "rcas.spv");
    EXPECT_STREQ(set.names[FFX_FSR4_V07_ASSET_EXPOSURE], "spd_auto_exposure.spv");
    EXPECT_TRUE(ffxFsr4V07BuildAssetSet(FFX_FSR4_MODEL_PRESET_DRS, 1920, 1080, &set));
    // Three separate reasons for refusal: a preset out of range, an output one column too wide,
    // and a zero height.
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(6, 1920, 1080, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(0, 7681, 4320, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(0, 1920, 0, &set));

    // Entry points leave out preset and tier, unlike the file names: the file for pass 1 of
    // quality at 2160 is still entered at fsr4_model_v07_i8_pass1. Only indices 1 to 12 are
    // checked for such names; the shaders on either side of them use main.
    EXPECT_STREQ(Fsr4Plugin::ShaderEntryPoint(0), "main");
    EXPECT_STREQ(Fsr4Plugin::ShaderEntryPoint(1), "fsr4_model_v07_i8_pass1");
    EXPECT_STREQ(Fsr4Plugin::ShaderEntryPoint(12), "fsr4_model_v07_i8_pass12");
    EXPECT_STREQ(Fsr4Plugin::ShaderEntryPoint(13), "main");
}

TEST(Fsr4Switches, SharpnessAndAutoExposure) {
    // A value counts only when it is above 0 and at most 1; otherwise the default of 0.2 applies,
    // and that includes "0" and "nan". The number is read from the front of the text, so "0.75x"
    // gives 0.75. The comparison below is exact, so parsing has to produce the same float as the
    // literal.
    const struct {
        const char* value;
        float sharpness;
    } sharpness[] = {
        {nullptr, 0.2f}, {"", 0.2f},     {"0.5", 0.5f},  {"1", 1.0f},   {"0", 0.2f},  {"1.5", 0.2f},
        {"-0.5", 0.2f},  {"sharp", 0.2f}, {"0.75x", 0.75f}, {"nan", 0.2f}, {"1e-3", 0.001f},
    };
    for (const auto& c : sharpness) {
        EXPECT_EQ(Fsr4Plugin::RcasSharpness(c.value), c.sharpness) << (c.value ? c.value : "(unset)");
    }
    // Only the first character matters, and only '0' switches the feature off. That is why "0ff"
    // turns it off while "off", "false" and " 0" leave it on.
    const struct {
        const char* value;
        bool on;
    } exposure[] = {
        {nullptr, true}, {"0", false}, {"00", false}, {"0ff", false}, {"off", true},
        {"1", true},     {"", true},   {" 0", true},  {"false", true},
    };
    for (const auto& c : exposure) {
        EXPECT_EQ(Fsr4Plugin::AutoExposureOn(c.value), c.on) << (c.value ? c.value : "(unset)");
    }
}

// ---------------------------------------------------------------------------------------------
// float_to_half against a reference of its own: the half of largest magnitude not above the
// float's, found among the finite halves by value.

float HalfValue(std::uint16_t h) {
    // A half has one sign bit, five exponent bits and ten fraction bits.
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    const float sign = (h & 0x8000) ? -1.0f : 1.0f;
    if (exponent == 31) {
        return mantissa ? NAN : sign * INFINITY;
    }
    // Subnormals are the fraction times 2^-24. Normal values gain the implicit bit 0x400 and are
    // scaled by the exponent less 25, which is the bias of 15 plus the ten fraction bits. For
    // 0x3C00 the exponent is 15 and the fraction 0, giving 1024 * 2^-10 = 1.
    return exponent == 0 ? sign * std::ldexp(static_cast<float>(mantissa), -24)
                         : sign * std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
}

// Finds the half by binary search over values instead of by shifting bits, so it shares no
// arithmetic with the usual conversion. It is meant for numbers and infinities only: a NaN fails
// each comparison and would come out as a signed zero.
std::uint16_t TruncatingReference(float value) {
    const std::uint16_t sign = std::signbit(value) ? 0x8000 : 0;
    const float magnitude = std::fabs(value);
    // Truncation stops at the largest finite half, 65504. Anything above it becomes infinity, even
    // 65519, which rounding to nearest would bring back to 65504.
    if (magnitude > 65504.0f) {
        return sign | 0x7C00;
    }
    std::uint16_t low = 0;  // the finite halves' magnitudes grow with their bits
    std::uint16_t high = 0x7BFF;
    while (low < high) {
        // The +1 rounds the middle up. Without it, low = 0 and high = 1 would give mid = 0, low
        // would not move and the loop would not end. It also keeps mid at 1 or more, so mid - 1
        // below cannot wrap.
        const auto mid = static_cast<std::uint16_t>((low + high + 1) / 2);
        if (HalfValue(mid) <= magnitude) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return sign | low;
}

TEST(Fsr4Half, TruncatesTowardZero) {
    const struct {
        float value;
        std::uint16_t half;
    } fixed[] = {
        {1.0f, 0x3C00},          {-2.0f, 0xC000},      {65504.0f, 0x7BFF},       {65519.0f, 0x7C00},
        {65520.0f, 0x7C00},      {-1.0e9f, 0xFC00},    {INFINITY, 0x7C00},       {0.0f, 0x0000},
        {-0.0f, 0x8000},         {0x1p-14f, 0x0400},   {0x1p-24f, 0x0001},       {0x1.fffffep-25f, 0x0000},
        {0x1.8p-15f, 0x0300},    {0x1.ffep-15f, 0x03FF}, {1.0009765625f, 0x3C01}, {1.0009764f, 0x3C00},
        {0x1p-140f, 0x0000},     {std::exp2(-1.6f), 0x3547},
    };
    for (const auto& c : fixed) {
        EXPECT_EQ(float_to_half(c.value), c.half) << c.value;
        EXPECT_EQ(TruncatingReference(c.value), c.half) << c.value;  // the reference agrees with the table
    }
    // A NaN must stay a NaN. The last pattern has only its lowest fraction bit set, and that bit
    // is lost when 23 fraction bits shrink to 10; a plain shift would leave 0x7C00, which is
    // infinity. These inputs skip the reference, which has no answer for NaN.
    for (const float nan : {NAN, -NAN, std::bit_cast<float>(0x7F800001u)}) {
        const std::uint16_t h = float_to_half(nan);
        EXPECT_EQ(h & 0x7C00, 0x7C00);
        EXPECT_NE(h & 0x03FF, 0) << std::hex << h;
        EXPECT_EQ(h & 0x8000, std::signbit(nan) ? 0x8000 : 0);
    }
    // Random finite floats across the exponent range of halves and beyond.
    std::mt19937 random(20240517);
    std::uniform_int_distribution<std::uint32_t> mantissa(0, 0x7FFFFF);
    // Biased exponents for 2^-30 up to 2^17. The low end lies under 2^-24, the smallest half above
    // zero, and the high end over 65504, so the draw covers results of zero, subnormals, normals
    // and infinity.
    std::uniform_int_distribution<int> exponent(127 - 30, 127 + 17);
    for (int i = 0; i < 20000; ++i) {
        // The float is put together from its bit fields, with the lowest bit of i as the sign, so
        // positive and negative values alternate.
        const std::uint32_t bits = (static_cast<std::uint32_t>(i & 1) << 31) |
                                   (static_cast<std::uint32_t>(exponent(random)) << 23) | mantissa(random);
        const float value = std::bit_cast<float>(bits);
        // ASSERT stops at the first mismatch instead of printing thousands, and hexfloat shows the
        // input exactly so that it can be copied into the fixed table.
        ASSERT_EQ(float_to_half(value), TruncatingReference(value)) << std::hexfloat << value;
    }
}

// ---------------------------------------------------------------------------------------------

TEST(Fsr4Schedules, WorkGroupsScratchAndExposure) {
    FfxFsr4Dot4Schedule s{};
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(1920, 1080, &s));
    EXPECT_EQ(s.paddedWidth, 1920u);
    EXPECT_EQ(s.paddedHeight, 1080u);
    // The counts match a division rounded up, with a divisor that depends on the job. Job 0 fits
    // 16x16: 1920/16 = 120 and 1080/16 = 67.5, so 68. Job 6 fits 512x8: 3.75 becomes 4, and 1080/8
    // = 135. Job 9 fits 64x64: 30, and 16.9 becomes 17.
    const struct {
        std::uint32_t job, x, y;
    } groups[] = {
        {0, 120, 68}, {1, 15, 540}, {2, 15, 540}, {3, 8, 270}, {4, 8, 270},  {5, 8, 270},   {6, 4, 135},  {7, 4, 135},
        {8, 4, 135},  {9, 30, 17},  {10, 8, 270}, {11, 8, 270}, {12, 15, 540}, {13, 120, 68}, {14, 120, 68},
    };
    for (const auto& g : groups) {
        EXPECT_EQ(s.groups[g.job][0], g.x) << "job " << g.job;
        EXPECT_EQ(s.groups[g.job][1], g.y) << "job " << g.job;
        EXPECT_EQ(s.groups[g.job][2], 1u) << "job " << g.job;
    }
    // Padding to multiples of 8 before the division.
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(1001, 1, &s));
    // 1001 goes up to the next multiple of 8, 1008, and a height of 1 becomes 8. Job 9 then needs
    // 1008/64 = 15.75, so 16 groups, and job 6 still gets one whole group in height.
    EXPECT_EQ(s.paddedWidth, 1008u);
    EXPECT_EQ(s.paddedHeight, 8u);
    EXPECT_EQ(s.groups[1][0], 8u);
    EXPECT_EQ(s.groups[6][1], 1u);
    EXPECT_EQ(s.groups[9][0], 16u);
    // Zero is refused, and so is one pixel over the limit on a single axis. The exact limit of
    // 7680x4320 is accepted just after.
    for (const auto& size : {std::pair{0u, 1080u}, {7681u, 4320u}, {7680u, 4321u}}) {
        EXPECT_FALSE(ffxFsr4BuildDot4Schedule(size.first, size.second, &s));
    }
    EXPECT_TRUE(ffxFsr4BuildDot4Schedule(7680, 4320, &s));

    // The size follows the tier, not the exact output: 1x1 needs as much as 1920x1080, and one
    // more column or row beyond a tier moves to the next amount. Sizes without a tier give 0.
    const struct {
        std::uint32_t width, height;
        std::uint64_t bytes;
    } scratch[] = {
        {1920, 1080, 20880256},  {1, 1, 20880256},      {1921, 1080, 83232256}, {3840, 2160, 83232256},
        {3840, 2161, 332352256}, {7680, 4320, 332352256}, {7681, 1, 0},         {0, 1080, 0},
    };
    for (const auto& c : scratch) {
        EXPECT_EQ(ffxFsr4GetDot4ScratchSize(c.width, c.height), c.bytes) << c.width << "x" << c.height;
    }

    FfxFsr4SpdSchedule spd{};
    // With groups of 64 pixels, 960/64 = 15 and 540/64 = 8.4, rounded up to 9, which makes 135
    // groups. The mip count is the whole part of log2 of the longer side: 960 lies between 512 and
    // 1024, so 9.
    ASSERT_TRUE(ffxFsr4BuildSpdSchedule(960, 540, &spd));
    EXPECT_EQ(spd.groups[0], 15u);
    EXPECT_EQ(spd.groups[1], 9u);
    EXPECT_EQ(spd.groups[2], 1u);
    EXPECT_EQ(spd.workGroupCount, 135u);
    EXPECT_EQ(spd.mipCount, 9u);
    // One pixel has no smaller level, since log2 of 1 is 0. It is still a valid schedule.
    ASSERT_TRUE(ffxFsr4BuildSpdSchedule(1, 1, &spd));
    EXPECT_EQ(spd.mipCount, 0u);
    ASSERT_TRUE(ffxFsr4BuildSpdSchedule(65536, 2, &spd));
    EXPECT_EQ(spd.mipCount, 12u);  // log2 16, capped
    EXPECT_FALSE(ffxFsr4BuildSpdSchedule(0, 5, &spd));
    // At 64 pixels a group, each axis alone would need 2^26 groups. Such a request must be
    // refused, not answered with a wrapped product.
    EXPECT_FALSE(ffxFsr4BuildSpdSchedule(0xFFFFFFFFu, 0xFFFFFFFFu, &spd));

    // The strength follows 2^(-2 * (1 - sharpness)): 1 gives 1, 0 gives 2^-2 = 0.25, and the
    // default 0.2 gives 2^-1.6, the value that the half-float table also converts. Input above 1
    // is held at 1.
    EXPECT_EQ(ffxFsr4SharpenStrength(1.0f), 1.0f);
    EXPECT_EQ(ffxFsr4SharpenStrength(0.0f), 0.25f);
    EXPECT_EQ(ffxFsr4SharpenStrength(0.2f), std::exp2(-1.6f));
    EXPECT_EQ(ffxFsr4SharpenStrength(3.0f), 1.0f);
}

// ---------------------------------------------------------------------------------------------
// The asset search in folders of the test's own.

class Fsr4AssetSearch : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder, and the removal clears whatever an earlier run with the same id left behind.
        root_ = fs::temp_directory_path() / ("fsr4_assets_" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        // The file names of this one set serve both for writing bundles and for loading them. If
        // it cannot be built, the fatal failure in SetUp keeps the test body from running.
        ASSERT_TRUE(ffxFsr4V07BuildAssetSet(FFX_FSR4_MODEL_PRESET_PERFORMANCE, 1920, 1080, &set_));
    }
    void TearDown() override {
        fs::remove_all(root_);
    }

    // A complete, valid bundle in `folder`; every shader's second word carries `tag`.
    void WriteBundle(const fs::path& folder, std::uint32_t tag) {
        fs::create_directories(folder);
        for (std::uint32_t i = 0; i < FFX_FSR4_V07_ASSET_COUNT; ++i) {
            std::vector<std::byte> bytes;
            if (i == FFX_FSR4_V07_ASSET_INITIALIZERS) {
                // Only the size has to be right for a valid file. The fill value is arbitrary and
                // no test reads it back.
                bytes.assign(FFX_FSR4_V07_INITIALIZERS_SIZE, std::byte{7});
            } else if (i == FFX_FSR4_V07_ASSET_PRE_WEIGHTS) {
                bytes.assign(FFX_FSR4_V07_PRE_WEIGHTS_SIZE, std::byte{9});
            } else {
                // The first word is the SPIR-V magic number, which makes three words enough to
                // count as a shader. The tag tells which folder a shader came from, and the asset
                // index in the third word tells which file it was.
                const std::uint32_t words[3] = {0x07230203u, tag, i};
                bytes.resize(sizeof(words));
                std::memcpy(bytes.data(), words, sizeof(words));
            }
            Write(folder / set_.names[i], bytes);
        }
    }
    // Truncates an existing file, so a test can replace one member of a finished bundle. The
    // stream closes on return, and a load that follows sees all the bytes.
    static void Write(const fs::path& path, const std::vector<std::byte>& bytes) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The tag of the bundle that was loaded, or 0 when none was.
    std::uint32_t LoadedTag(const Fsr4Plugin::AssetPlaces& places, std::string* message = nullptr) {
        Fsr4Plugin::Assets assets;
        std::string text;
        // 0 stands for a failed load, so the bundles in these tests carry tags from 1 upwards.
        if (!Fsr4Plugin::LoadAssets(set_, places, assets, text)) {
            if (message != nullptr) {
                *message = text;
            }
            return 0;
        }
        EXPECT_EQ(assets.initializers.size(), FFX_FSR4_V07_INITIALIZERS_SIZE);
        EXPECT_EQ(assets.pre_weights.size(), FFX_FSR4_V07_PRE_WEIGHTS_SIZE);
        // Slot 14 is the sharpening shader, slot 15 the exposure shader.
        EXPECT_EQ(assets.shaders[14].at(2), FFX_FSR4_V07_ASSET_SHARPEN);
        // The third word holds the asset index that WriteBundle stored, so a mix-up between the
        // two shared shaders would show here. at() throws if a loaded shader is shorter than three
        // words.
        EXPECT_EQ(assets.shaders[15].at(2), FFX_FSR4_V07_ASSET_EXPOSURE);
        // The tag of slot 0 speaks for the whole bundle.
        return assets.shaders[0].at(1);
    }

    fs::path root_;
    FfxFsr4V07AssetSet set_{};
};

TEST_F(Fsr4AssetSearch, CandidatesInSequence) {
    // None of these folders needs to exist, because the function only lists places and does not
    // look into them. The program entry is the path of the executable, and its parent /opt/game is
    // what yields three of the six candidates.
    Fsr4Plugin::AssetPlaces places{"/assets", "/opt/game/vardenne-runtime", "/work"};
    const std::vector<fs::path> expected = {"/assets",    "/opt/game/fsr4", "/opt/game/gpu/fsr4",
                                            "/opt/game",  "/work/fsr4",     "/work"};
    EXPECT_EQ(Fsr4Plugin::AssetCandidates(places), expected);
    // With the variable empty and the program path unusable, their four candidates drop out
    // entirely and only the two of the working folder remain, in the same sequence.
    places.variable.clear();
    places.program = std::string(4096, 'p');  // longer than a program path may be
    EXPECT_EQ(Fsr4Plugin::AssetCandidates(places), (std::vector<fs::path>{"/work/fsr4", "/work"}));
}

TEST_F(Fsr4AssetSearch, EachPlaceAndTheFirstCompleteBundleWins) {
    const fs::path program_dir = root_ / "bin";
    const fs::path working = root_ / "cwd";
    fs::create_directories(program_dir);
    fs::create_directories(working);
    // The variable's folder has not been created yet and the others hold no files, so the first
    // load has to fail and name the bundle it looked for.
    const Fsr4Plugin::AssetPlaces places{(root_ / "variable").string(), program_dir / "vardenne-runtime", working};
    std::string message;
    EXPECT_EQ(LoadedTag(places, &message), 0u);
    EXPECT_EQ(message,
              "FSR 4 v07 asset bundle (fsr4_model_v07_i8_performance_1080_pass1.spv ...) not found: set "
              "VARDENNE_FSR4_ASSETS or place the fsr4 folder beside the runtime");

    // Filled from the last place to the first: each new bundle takes over.
    const std::pair<fs::path, std::uint32_t> bundles[] = {
        {working, 1},         {working / "fsr4", 2},         {program_dir, 3},
        {program_dir / "gpu" / "fsr4", 4}, {program_dir / "fsr4", 5}, {root_ / "variable", 6},
    };
    // Earlier bundles stay on disk, so each step has complete rivals further down the sequence.
    // When tag 3 goes into the program's folder, for example, tags 1 and 2 are still there and
    // must lose.
    for (const auto& [folder, tag] : bundles) {
        WriteBundle(folder, tag);
        EXPECT_EQ(LoadedTag(places), tag) << folder;
    }
}

TEST_F(Fsr4AssetSearch, ABadFileAbandonsItsFolder) {
    const fs::path first = root_ / "first";
    const fs::path second = root_ / "second";
    const Fsr4Plugin::AssetPlaces places{first.string(), {}, second};  // second is the working folder
    const std::string pass3 = set_.names[3];
    // Each row spoils exactly one file. Lengths of 6 and 10 bytes are not whole 32-bit words. The
    // wrong byte order case is 8 bytes long, so only its magic is at fault. The data files are off
    // by a single byte, on both sides of 89,216 for the initializers, which shows that their size
    // must match exactly.
    const struct {
        const char* name;
        std::string file;
        std::vector<std::byte> bytes;
        bool remove = false;
    } broken[] = {
        {"6-byte shader", pass3, std::vector<std::byte>(6, std::byte{3})},
        {"shader of 10 bytes", pass3, std::vector<std::byte>(10, std::byte{3})},
        {"magic in the wrong byte order", pass3,
         std::vector<std::byte>{std::byte{0x07}, std::byte{0x23}, std::byte{0x02}, std::byte{0x03}, std::byte{0},
                                std::byte{0}, std::byte{0}, std::byte{0}}},
        {"empty shader", set_.names[FFX_FSR4_V07_ASSET_EXPOSURE], {}},
        {"missing post", set_.names[FFX_FSR4_V07_ASSET_POST], {}, true},
        {"89,215-byte initializers", set_.names[FFX_FSR4_V07_ASSET_INITIALIZERS],
         std::vector<std::byte>(89215, std::byte{1})},
        {"89,217-byte initializers", set_.names[FFX_FSR4_V07_ASSET_INITIALIZERS],
         std::vector<std::byte>(89217, std::byte{1})},
        {"1,023-byte weights", set_.names[FFX_FSR4_V07_ASSET_PRE_WEIGHTS], std::vector<std::byte>(1023, std::byte{1})},
    };
    WriteBundle(second, 2);
    for (const auto& b : broken) {
        // The first folder is made whole again and must win before it is damaged, so a failure
        // belongs to this row and not to the one before.
        WriteBundle(first, 1);
        ASSERT_EQ(LoadedTag(places), 1u) << b.name;
        if (b.remove) {
            fs::remove(first / b.file);
        } else {
            Write(first / b.file, b.bytes);
        }
        // Getting 2 shows more than a replaced file: slot 0 was intact in the first folder, yet it
        // too comes from the second. A bundle is taken from one folder or not at all.
        EXPECT_EQ(LoadedTag(places), 2u) << b.name;
    }
    // A shader above 16 MiB is refused too.
    WriteBundle(first, 1);
    {
        // The inner block closes the stream, and so flushes it, before the load below reads the
        // file.
        std::ofstream big(first / pass3, std::ios::binary | std::ios::trunc);
        const std::uint32_t magic = 0x07230203u;
        big.write(reinterpret_cast<const char*>(&magic), 4);
        // The byte written after the seek makes the file 16,777,220 bytes long, with the gap
        // reading as zeros. That is a multiple of 4 and the magic is right, so only the size limit
        // can refuse it.
        big.seekp(16777216 + 3);
        big.put('\0');
    }
    EXPECT_EQ(LoadedTag(places), 2u);
}

// ---------------------------------------------------------------------------------------------
// create, up to the asset search, over loader entries of the test's own.

std::uint32_t g_api_version = VK_API_VERSION_1_3;

// Loader entries are plain function pointers and cannot capture anything, so the version to report
// comes from the global that the test sets before calling create.
VKAPI_ATTR void VKAPI_CALL FakeProperties(VkPhysicalDevice, VkPhysicalDeviceProperties* properties) {
    *properties = {};
    properties->apiVersion = g_api_version;
}

// Knows a single function and returns null for any other name, as a loader does for an entry it
// lacks.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL FakeInstanceProcAddr(VkInstance, const char* name) {
    return std::strcmp(name, "vkGetPhysicalDeviceProperties") == 0 ? reinterpret_cast<PFN_vkVoidFunction>(&FakeProperties)
                                                                   : nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL NoInstanceProcs(VkInstance, const char*) {
    return nullptr;
}

// Being non-null, it satisfies the check for a complete device, yet it offers no device function.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL NoDeviceProcs(VkDevice, const char*) {
    return nullptr;
}

TEST(Fsr4Create, StepsBeforeTheBackend) {
    const VardenneUpscaleProviderApi api = Api();
    VardenneUpscaleDevice device{};
    device.instance = reinterpret_cast<VkInstance>(0x10);
    device.physical_device = reinterpret_cast<VkPhysicalDevice>(0x20);
    device.device = reinterpret_cast<VkDevice>(0x30);
    device.get_instance_proc_addr = &FakeInstanceProcAddr;
    device.get_device_proc_addr = &NoDeviceProcs;
    device.graphics_queue = reinterpret_cast<VkQueue>(0x40);
    device.shader_storage_image_write_without_format_enabled = VK_TRUE;
    // 1920/960 is 2, so this picks the performance preset, and the output fits the 1080 tier.
    // Those are the two parts of the bundle name in the last message below.
    const VardenneUpscaleConfig config{960, 540, 1920, 1080, 0};

    // No asset folder anywhere the search looks: an empty variable folder, an empty working folder.
    const fs::path empty = fs::temp_directory_path() / ("fsr4_create_" + std::to_string(getpid()));
    fs::create_directories(empty);
    // The working folder and the environment belong to the whole process, so both are put aside
    // here and undone at the end, before other tests run.
    const fs::path previous = fs::current_path();
    fs::current_path(empty);
    setenv("VARDENNE_FSR4_ASSETS", empty.c_str(), 1);

    VardenneUpscaleDevice no_queue = device;
    no_queue.graphics_queue = VK_NULL_HANDLE;
    VardenneUpscaleDevice no_loader = device;
    no_loader.get_device_proc_addr = nullptr;
    VardenneUpscaleDevice no_storage = device;
    // The flag has to equal VK_TRUE. A merely non-zero value such as 2 is refused.
    no_storage.shader_storage_image_write_without_format_enabled = 2;
    VardenneUpscaleDevice no_queries = device;
    no_queries.get_instance_proc_addr = &NoInstanceProcs;
    // Each row passes the checks that come before the one it aims at, so the message shows which
    // step stopped it. For Vulkan 1.1 the patch is 4095, the largest that the 12-bit field holds,
    // so this is the highest version still below 1.2. Exactly 1.2 is enough, as the later rows get
    // as far as the extent and asset steps.
    const struct {
        const char* name;
        const VardenneUpscaleDevice* device;
        VardenneUpscaleConfig config;
        std::uint32_t api_version;
        VardenneUpscaleStatus status;
        const char* message;
    } cases[] = {
        {"null device", nullptr, config, VK_API_VERSION_1_3, VARDENNE_UPSCALE_INVALID_ARGUMENT, "Create argument is null"},
        {"render wider than output", &device, {1921, 540, 1920, 1080, 0}, VK_API_VERSION_1_3,
         VARDENNE_UPSCALE_INVALID_ARGUMENT, "Invalid upscale dimensions or flags"},
        {"flags 16", &device, {960, 540, 1920, 1080, 16}, VK_API_VERSION_1_3, VARDENNE_UPSCALE_INVALID_ARGUMENT,
         "Invalid upscale dimensions or flags"},
        {"no queue", &no_queue, config, VK_API_VERSION_1_3, VARDENNE_UPSCALE_UNSUPPORTED,
         "Incomplete Vulkan device handles or loaders"},
        {"no device loader", &no_loader, config, VK_API_VERSION_1_3, VARDENNE_UPSCALE_UNSUPPORTED,
         "Incomplete Vulkan device handles or loaders"},
        {"storage write flag not 1", &no_storage, config, VK_API_VERSION_1_3, VARDENNE_UPSCALE_UNSUPPORTED,
         "FSR 4 requires enabled shaderStorageImageWriteWithoutFormat"},
        {"no property query", &no_queries, config, VK_API_VERSION_1_3, VARDENNE_UPSCALE_UNSUPPORTED,
         "Vulkan physical-device queries unavailable"},
        {"Vulkan 1.1", &device, config, VK_MAKE_API_VERSION(0, 1, 1, 4095), VARDENNE_UPSCALE_UNSUPPORTED,
         "FSR 4 provider requires Vulkan 1.2"},
        {"7681x4320", &device, {960, 540, 7681, 4320, 0}, VK_API_VERSION_1_2, VARDENNE_UPSCALE_UNSUPPORTED,
         "Output exceeds the FSR 4 v07 model extent limit"},
        {"7680x4321", &device, {960, 540, 7680, 4321, 0}, VK_API_VERSION_1_2, VARDENNE_UPSCALE_UNSUPPORTED,
         "Output exceeds the FSR 4 v07 model extent limit"},
        {"no assets", &device, config, VK_API_VERSION_1_2, VARDENNE_UPSCALE_UNSUPPORTED,
         "FSR 4 v07 asset bundle (fsr4_model_v07_i8_performance_1080_pass1.spv ...) not found: set "
         "VARDENNE_FSR4_ASSETS or place the fsr4 folder beside the runtime"},
    };
    for (const auto& c : cases) {
        g_api_version = c.api_version;
        // Starts out non-null so that the check below proves create clears it on failure, even
        // when the device argument is null.
        void* context = reinterpret_cast<void*>(0x1);
        char error[256];
        std::memset(error, 'x', sizeof(error));
        EXPECT_EQ(api.create(c.device, &c.config, &context, error, sizeof(error)), c.status) << c.name;
        EXPECT_STREQ(error, c.message) << c.name;
        EXPECT_EQ(context, nullptr) << c.name;
    }
    // A short buffer gets the start of the message, terminated.
    char short_error[8];
    void* context = nullptr;
    EXPECT_EQ(api.create(nullptr, &config, &context, short_error, sizeof(short_error)),
              VARDENNE_UPSCALE_INVALID_ARGUMENT);
    // Eight bytes leave room for seven characters and the terminator, so the text ends after the
    // space.
    EXPECT_STREQ(short_error, "Create ");

    unsetenv("VARDENNE_FSR4_ASSETS");
    // Leaves the folder before deleting it; otherwise the process would be left with a working
    // folder that no longer exists.
    fs::current_path(previous);
    fs::remove_all(empty);
}

TEST(Fsr4Dispatch, FrameChecksBeforeAnySlot) {
    const VardenneUpscaleProviderApi api = Api();
    char error[128];
    EXPECT_EQ(api.dispatch(nullptr, nullptr, error, sizeof(error)), VARDENNE_UPSCALE_INVALID_ARGUMENT);
    EXPECT_STREQ(error, "Dispatch argument is null");
    // A context whose backend was never made: every check fails before a slot would be claimed.
    Fsr4Plugin::Context context;
    context.config = {960, 540, 1920, 1080, 0};
    // A zeroed frame has neither images nor dimensions, so the argument check has to reject it.
    VardenneUpscaleFrame frame{};
    EXPECT_EQ(api.dispatch(&context, &frame, error, sizeof(error)), VARDENNE_UPSCALE_INVALID_ARGUMENT);
    EXPECT_STREQ(error, "Invalid FSR 4 image, dimensions, layout or reset flag");
    // No frame may be counted for a rejected dispatch.
    EXPECT_EQ(context.frames_begun, 0u);
}

// ---------------------------------------------------------------------------------------------
// The model's argument checks, and its backend interface under concurrent creation, over
// backend tables of the test's own.

thread_local const void* t_own_tag = nullptr;
// Counts the backend creations made on this thread. Being thread-local, it needs no lock and shows
// one thread's calls only.
thread_local int t_created = 0;
// Counts, across all threads, the creations that were handed a table other than the calling
// thread's own.
std::atomic<int> g_foreign_tables{0};

// Compares the table it receives with the tag of the thread it runs on. This works because the
// model calls it on the thread that asked for the context. It reports success, so creation carries
// on to the resource step and fails there.
FfxFsr4ErrorCode TaggedCreate(FfxFsr4Interface* backend, std::uint32_t, std::uint32_t* id) {
    ++t_created;
    if (backend->scratchMemory != t_own_tag) {
        ++g_foreign_tables;
    }
    *id = 0;
    return FFX_FSR4_OK;
}

FfxFsr4ErrorCode TaggedDestroy(FfxFsr4Interface*, std::uint32_t) {
    return FFX_FSR4_OK;
}

// The tag is carried in scratchMemory and compared by address only; its content is not read by the
// callbacks here. The callbacks that are not set stay null.
FfxFsr4Interface TaggedTable(const void* tag) {
    FfxFsr4Interface table{};
    table.cbCreateBackendCtx = &TaggedCreate;
    table.cbDestroyBackendCtx = &TaggedDestroy;
    table.scratchMemory = const_cast<void*>(tag);  // no backend context: its resources cannot be made
    return table;
}

TEST(Fsr4Model, ArgumentChecks) {
    FfxFsr4V07CreateDesc create{{FFX_FSR4_V07_DESC_CREATE, nullptr}, 0, {960, 540}, {1920, 1080}};
    // A non-null start value, so that the null check after the failed creation proves the output
    // was cleared.
    FfxFsr4V07Context* context = reinterpret_cast<FfxFsr4V07Context*>(0x1);
    EXPECT_EQ(ffxFsr4V07CreateContext(nullptr, &create.header, 0), FFX_FSR4_V07_INVALID_PARAMETER);
    EXPECT_EQ(ffxFsr4V07CreateContext(&context, nullptr, 0), FFX_FSR4_V07_INVALID_PARAMETER);
    // Removes any interface left installed in this process, so the next call fails for lack of
    // one. That gives a general error, not an invalid parameter, since the arguments themselves
    // are valid.
    ffxFsr4V07SetBackendInterface(nullptr);
    EXPECT_EQ(ffxFsr4V07CreateContext(&context, &create.header, 0), FFX_FSR4_V07_ERROR);  // no interface
    EXPECT_EQ(context, nullptr);

    t_own_tag = &create;
    t_created = 0;
    const FfxFsr4Interface table = TaggedTable(&create);
    const FfxFsr4V07Header other{FFX_FSR4_V07_DESC_DISPATCH, nullptr};
    FfxFsr4V07CreateDesc chained = create;
    chained.header.next = nullptr;
    // The first header has a type the model does not know and links to the real descriptor.
    // Creation must walk the chain by type instead of trusting the first entry.
    const FfxFsr4V07Header head{0x12345, &chained.header};  // found further down the chain
    // Varies the sizes alone and keeps the rest of the valid descriptor, so a refusal can only be
    // due to the sizes.
    const auto with = [&](FfxFsr4V07Size render, FfxFsr4V07Size upscale) {
        FfxFsr4V07CreateDesc d = create;
        d.maxRenderSize = render;
        d.maxUpscaleSize = upscale;
        return ffxFsr4V07CreateContextWith(&table, &context, &d.header);
    };
    EXPECT_EQ(ffxFsr4V07CreateContextWith(&table, &context, &other), FFX_FSR4_V07_INVALID_PARAMETER);
    EXPECT_EQ(with({0, 540}, {1920, 1080}), FFX_FSR4_V07_INVALID_PARAMETER);
    EXPECT_EQ(with({960, 540}, {7681, 4320}), FFX_FSR4_V07_INVALID_PARAMETER);
    EXPECT_EQ(with({960, 540}, {1920, 0}), FFX_FSR4_V07_INVALID_PARAMETER);
    // The refusals above must come before any backend call, or a backend context would be made for
    // arguments that are then rejected.
    EXPECT_EQ(t_created, 0);
    // Valid sizes reach the backend; without initializers the resources fail and nothing is left.
    EXPECT_EQ(ffxFsr4V07CreateContextWith(&table, &context, &head), FFX_FSR4_V07_ERROR);
    EXPECT_EQ(t_created, 1);
    EXPECT_EQ(context, nullptr);

    EXPECT_EQ(ffxFsr4V07Dispatch(nullptr, &other), FFX_FSR4_V07_INVALID_PARAMETER);
    // The context is still null after the failed creation, so dispatch and destroy both have to
    // refuse the handle itself, not only a null pointer to it.
    EXPECT_EQ(ffxFsr4V07Dispatch(&context, &other), FFX_FSR4_V07_INVALID_PARAMETER);
    EXPECT_EQ(ffxFsr4V07DestroyContext(&context), FFX_FSR4_V07_INVALID_PARAMETER);
    EXPECT_EQ(ffxFsr4V07DestroyContext(nullptr), FFX_FSR4_V07_INVALID_PARAMETER);
}

TEST(Fsr4Model, ConcurrentCreationsKeepTheirTables) {
    constexpr int kThreads = 4;
    constexpr int kCreations = 3000;
    // Reset because the counter is global and other tests use the same callback.
    g_foreign_tables = 0;
    std::atomic<int> reached{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // The address of this local is the thread's identity. It differs between threads that
            // run at the same time, and it outlives the table and the calls that use it. The
            // thread-local values must be set in here, as the main thread's copies are separate.
            int tag = 0;
            t_own_tag = &tag;
            t_created = 0;
            const FfxFsr4Interface table = TaggedTable(&tag);
            const FfxFsr4V07CreateDesc create{{FFX_FSR4_V07_DESC_CREATE, nullptr}, 0, {960, 540}, {1920, 1080}};
            for (int i = 0; i < kCreations; ++i) {
                FfxFsr4V07Context* context = nullptr;
                // The result is ignored: as in the argument checks, creation fails at the
                // resources and leaves no context to destroy. What matters is which table the
                // callback saw on the way.
                ffxFsr4V07CreateContextWith(&table, &context, &create.header);
            }
            // Added once at the end, so the shared counter does not make the threads wait for each
            // other inside the loop.
            reached += t_created;
        });
    }
    // The threads hold references to locals of this test, and the totals are final only after the
    // joins.
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Every creation found an installed table, and always its own.
    EXPECT_EQ(reached.load(), kThreads * kCreations);
    // With 4 threads and 3000 creations each, 12,000 calls must have reached the callback. A
    // creation that saw another thread's table would count here, and one that found no table would
    // be absent from the total above.
    EXPECT_EQ(g_foreign_tables.load(), 0);
}

} // namespace
