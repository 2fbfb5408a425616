// Sampler create infos made from guest descriptors, and every one of them created on the software
// device with the validation layer on.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "video_core/texture_cache/sampler.h"

namespace VideoCore {
namespace sampler_test {
namespace {

using AmdGpu::AnisoRatio;
using AmdGpu::ClampMode;
using AmdGpu::Filter;
using AmdGpu::MipFilter;

// Checks the translation from guest sampler descriptors to Vulkan create infos with one table of
// rows, used in two ways. Each Row pairs a Descriptor, device limits and settings with the create
// info fields they must lead to; MakeSampler() turns the Descriptor into guest form and Check()
// compares the outcome. The plain test runs the rows against fixed limits and also reads the log
// for warnings. The device test builds the same rows from the real device's limits and creates a
// Vulkan sampler from each result.
struct Descriptor {
    Filter mag = Filter::Bilinear;
    Filter min = Filter::Bilinear;
    MipFilter mip = MipFilter::Linear;
    AnisoRatio aniso = AnisoRatio::One;
    ClampMode clamp = ClampMode::Wrap;
    AmdGpu::BorderColor border = AmdGpu::BorderColor::TransparentBlack;
    // Raw fixed-point values with eight fraction bits, so the default maximum 0xFFF stands for
    // 4095 / 256 = 15.99609375.
    u32 min_lod = 0, max_lod = 0xFFF, lod_bias = 0;
    AmdGpu::DepthCompare compare = AmdGpu::DepthCompare::Less;
};

// One clamp mode serves all three axes, and fields the Descriptor does not cover stay zero from
// the value initialisation.
AmdGpu::Sampler MakeSampler(const Descriptor& d) {
    AmdGpu::Sampler s{};
    s.xy_mag_filter = d.mag;
    s.xy_min_filter = d.min;
    s.mip_filter = d.mip;
    s.max_aniso = d.aniso;
    s.clamp_x = d.clamp;
    s.clamp_y = d.clamp;
    s.clamp_z = d.clamp;
    s.border_color_type = d.border;
    s.min_lod = d.min_lod;
    s.max_lod = d.max_lod;
    s.lod_bias = d.lod_bias;
    s.depth_compare_func = d.compare;
    return s;
}

// What a device with every feature but few limits offers.
constexpr SamplerDeviceCaps FullCaps{.anisotropy = true, .max_anisotropy = 16.0f,
                                     .max_lod_bias = 15.0f, .custom_border_color = true};

// The expectation defaults describe what an untouched Descriptor gives, so a row names only its
// inputs and the results they change. Changing a default here changes what many rows expect.
struct Row {
    const char* name;
    Descriptor descriptor;
    SamplerDeviceCaps caps = FullCaps;
    // Zero leaves anisotropy to the guest. The rows expect 16 to force it on a bilinear, mipmapped
    // colour sampler, but not with point minification, without a mip filter or for depth. A higher
    // guest ratio stands: 8 under a setting of 4 remains 8 if the device allows it.
    int startup_anisotropy = 0;
    bool is_depth = false;
    std::optional<std::array<float, 4>> border{};
    // Expectations.
    bool anisotropy = false;
    float max_anisotropy = 1.0f;
    vk::BorderColor border_color = vk::BorderColor::eFloatTransparentBlack;
    // True when the custom border structure must be present and linked through pNext.
    bool chained = false;
    float min_lod = 0.0f;
    float max_lod = 0xFFF / 256.0f;
    float lod_bias = 0.0f;
    // Text the log must contain; null means that no warning at all may be logged.
    const char* warning = nullptr;
};

// Expected values are clamped with the limits passed in, because the table serves both FullCaps
// and a real device. The two altered copies keep the unsupported paths covered on a device that
// has the features.
std::vector<Row> Rows(const SamplerDeviceCaps& device) {
    constexpr std::array<float, 4> teal{0.0f, 0.5f, 0.5f, 1.0f};
    SamplerDeviceCaps no_aniso = device;
    no_aniso.anisotropy = false;
    SamplerDeviceCaps no_border = device;
    no_border.custom_border_color = false;
    const float forced = std::min(16.0f, device.max_anisotropy);
    // The bias is signed in 14 bits: 0x2000 is -8192 / 256 = -32, which a limit of 15 turns into
    // -15, while 0x180 is 1.5. With a minimum of 0x300 and a maximum of 0x100, both ends become 3,
    // since Vulkan requires maxLod to be no less than minLod.
    return {
        {.name = "forced anisotropy", .caps = device, .startup_anisotropy = 16,
         .anisotropy = true, .max_anisotropy = forced},
        {.name = "forced, but no mip filter", .descriptor = {.mip = MipFilter::None},
         .caps = device, .startup_anisotropy = 16},
        {.name = "forced, but point minification", .descriptor = {.min = Filter::Point},
         .caps = device, .startup_anisotropy = 16},
        {.name = "guest ratio under a lower setting",
         .descriptor = {.min = Filter::AnisoLinear, .aniso = AnisoRatio::Eight}, .caps = device,
         .startup_anisotropy = 4, .anisotropy = true,
         .max_anisotropy = std::min(8.0f, device.max_anisotropy)},
        {.name = "depth follows the guest only",
         .descriptor = {.mag = Filter::AnisoLinear, .min = Filter::AnisoLinear,
                        .aniso = AnisoRatio::Four},
         .caps = device, .startup_anisotropy = 16, .is_depth = true, .anisotropy = true,
         .max_anisotropy = std::min(4.0f, device.max_anisotropy)},
        {.name = "depth without anisotropic filters", .caps = device, .startup_anisotropy = 16,
         .is_depth = true},
        {.name = "no anisotropy feature",
         .descriptor = {.min = Filter::AnisoLinear, .aniso = AnisoRatio::Sixteen},
         .caps = no_aniso, .startup_anisotropy = 16},
        {.name = "most negative bias", .descriptor = {.lod_bias = 0x2000}, .caps = device,
         .lod_bias = std::max(-32.0f, -device.max_lod_bias)},
        {.name = "bias of one and a half", .descriptor = {.lod_bias = 0x180}, .caps = device,
         .lod_bias = std::min(1.5f, device.max_lod_bias)},
        {.name = "largest min lod", .descriptor = {.min_lod = 0xFFF}, .caps = device,
         .min_lod = 15.99609375f, .max_lod = 15.99609375f},
        {.name = "min lod above max lod", .descriptor = {.min_lod = 0x300, .max_lod = 0x100},
         .caps = device, .min_lod = 3.0f, .max_lod = 3.0f},
        {.name = "opaque white", .descriptor = {.border = AmdGpu::BorderColor::White},
         .caps = device, .border_color = vk::BorderColor::eFloatOpaqueWhite},
        {.name = "custom border with device support",
         .descriptor = {.clamp = ClampMode::ClampBorder, .border = AmdGpu::BorderColor::Custom},
         .caps = device, .border = teal,
         .border_color = device.custom_border_color ? vk::BorderColor::eFloatCustomEXT
                                                    : vk::BorderColor::eFloatOpaqueBlack,
         .chained = device.custom_border_color,
         .warning = device.custom_border_color ? nullptr : "falling back to black"},
        {.name = "custom border without device support",
         .descriptor = {.clamp = ClampMode::ClampBorder, .border = AmdGpu::BorderColor::Custom},
         .caps = no_border, .border = teal, .border_color = vk::BorderColor::eFloatOpaqueBlack,
         .warning = "Custom border color is not supported, falling back to black"},
        {.name = "custom border without a colour",
         .descriptor = {.clamp = ClampMode::ClampBorder, .border = AmdGpu::BorderColor::Custom},
         .caps = device, .border_color = vk::BorderColor::eFloatOpaqueBlack,
         .warning = "Custom border color is not supported, falling back to black"},
        {.name = "clamp to half border", .descriptor = {.clamp = ClampMode::ClampHalfBorder},
         .caps = device, .warning = "Unimplemented clamp mode"},
    };
}

void Check(const Row& row, const SamplerCreateInfo& made) {
    SCOPED_TRACE(row.name);
    const vk::SamplerCreateInfo& info = made.info;
    EXPECT_EQ(static_cast<bool>(info.anisotropyEnable), row.anisotropy);
    EXPECT_EQ(info.maxAnisotropy, row.max_anisotropy);
    EXPECT_EQ(info.borderColor, row.border_color);
    EXPECT_EQ(made.custom_border.has_value(), row.chained);
    EXPECT_EQ(info.pNext != nullptr, row.chained);
    if (row.chained) {
        // The link must lead to the border held in this very object; a pointer to a temporary
        // would dangle once the maker returns.
        EXPECT_EQ(info.pNext, &*made.custom_border);
        EXPECT_EQ(made.custom_border->format, vk::Format::eR32G32B32A32Sfloat);
        // Green of the teal that the rows with a border pass in.
        EXPECT_EQ(made.custom_border->customBorderColor.float32[1], 0.5f);
    }
    EXPECT_EQ(info.minLod, row.min_lod);
    EXPECT_EQ(info.maxLod, row.max_lod);
    EXPECT_EQ(info.mipLodBias, row.lod_bias);
    EXPECT_EQ(static_cast<bool>(info.compareEnable), row.is_depth);
    // Holds for each row because none changes the Descriptor's default comparison, even where
    // comparing is disabled.
    EXPECT_EQ(info.compareOp, vk::CompareOp::eLess);
    EXPECT_FALSE(info.unnormalizedCoordinates);
}

TEST(SamplerCreateInfo, RowsFromGuestDescriptors) {
    for (const Row& row : Rows(FullCaps)) {
        ::testing::internal::CaptureStderr();
        const SamplerCreateInfo made =
            MakeSamplerCreateInfo(row.caps, row.startup_anisotropy, MakeSampler(row.descriptor),
                                  row.border, row.is_depth, 0.0f);
        // Capture ends before Check(), so the log holds only what making the create info printed.
        const std::string log = ::testing::internal::GetCapturedStderr();
        Check(row, made);
        if (row.warning != nullptr) {
            EXPECT_NE(log.find(row.warning), std::string::npos) << row.name << ": " << log;
        } else {
            EXPECT_EQ(log.find("<Warning>"), std::string::npos) << row.name << ": " << log;
        }
        // A copy keeps its chain pointing at its own border colour.
        const SamplerCreateInfo copy = made;
        // A plain memberwise copy would leave pNext aimed at the border inside `made`, and would
        // dangle once that object is gone.
        EXPECT_EQ(copy.info.pNext, copy.custom_border ? &*copy.custom_border : nullptr);
    }
    // The extra bias joins the guest's before the clamp.
    const SamplerCreateInfo biased = MakeSamplerCreateInfo(
        FullCaps, 0, MakeSampler({.lod_bias = 0x3F00}), std::nullopt, false, 2.0f);
    EXPECT_EQ(biased.info.mipLodBias, 1.0f);
}

class SamplerSuite : public Vulkan::Testing::GpuSuite {};

TEST_F(SamplerSuite, EveryRowIsAValidSamplerHere) {
    // Real limits are used because the validation layer rejects a sampler that asks for more than
    // the device offers.
    const SamplerDeviceCaps device = SamplerDeviceCaps::From(*instance);
    for (const Row& row : Rows(device)) {
        SCOPED_TRACE(row.name);
        const SamplerCreateInfo made =
            MakeSamplerCreateInfo(row.caps, row.startup_anisotropy, MakeSampler(row.descriptor),
                                  row.border, row.is_depth, 0.0f);
        Check(row, made);
        // `made` has to outlive this call, since the create info may point into it. The sampler
        // itself is destroyed at the end of each iteration.
        auto [result, sampler] = Device().createSamplerUnique(made.info);
        EXPECT_EQ(result, vk::Result::eSuccess);
    }
    // The object itself, with the setting as the process read it.
    const Sampler sampler{*instance, MakeSampler({.border = AmdGpu::BorderColor::OpaqueBlack}),
                          std::nullopt, false};
    EXPECT_TRUE(sampler.Handle());
    EXPECT_EQ(sampler.lru_id, 0u);
}

} // namespace
} // namespace sampler_test
} // namespace VideoCore
