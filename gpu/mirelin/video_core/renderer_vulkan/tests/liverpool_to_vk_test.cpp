// Guest format tables, format support and state conversions. The software device is the oracle
// for format support: the test asks it directly and compares with what the instance reports,
// and clear colours are checked by clearing real images and reading their texels back.
#include <bit>
#include <cmath>
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {
namespace liverpool_to_vk_test {
namespace {

using namespace LiverpoolToVK;
using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using ZFormat = AmdGpu::DepthBuffer::ZFormat;
using StencilFormat = AmdGpu::DepthBuffer::StencilFormat;

// The checks fall into three groups: fixed results for chosen pairs, pairs that must find nothing,
// and a walk over the surface table itself. Depth lookups follow at the end.
TEST(FormatTables, LookupsAndTheirEdges) {
    // The row counts are pinned, so adding or dropping a row fails here until the number is
    // changed along with the table.
    EXPECT_EQ(SurfaceFormats().size(), 80u);
    EXPECT_EQ(DepthFormats().size(), 6u);
    const struct {
        DataFormat data;
        NumberFormat number;
        vk::Format expected;
    } lookups[] = {
        {DataFormat::Format8_8_8_8, NumberFormat::Srgb, vk::Format::eR8G8B8A8Srgb},
        {DataFormat::Format16_16_16_16, NumberFormat::SnormNz, vk::Format::eR16G16B16A16Snorm},
        {DataFormat::FormatInvalid, NumberFormat::Float, vk::Format::eUndefined},
        {DataFormat::FormatBc7, NumberFormat::Srgb, vk::Format::eBc7SrgbBlock},
        {DataFormat::Format4_4_4_4, NumberFormat::Unorm, vk::Format::eB4G4R4A4UnormPack16},
    };
    // Both lookups must agree on a pair that has a row. They differ on a pair without one:
    // SurfaceFormat ends the process, TrySurfaceFormat returns eUndefined. FormatInvalid with
    // Float expects eUndefined from SurfaceFormat too, so that pair has to come back without
    // stopping.
    for (const auto& lookup : lookups) {
        EXPECT_EQ(SurfaceFormat(lookup.data, lookup.number), lookup.expected);
        EXPECT_EQ(TrySurfaceFormat(lookup.data, lookup.number), lookup.expected);
    }
    // Pairs without a row, and values past the register field widths, look up as nothing.
    EXPECT_EQ(TrySurfaceFormat(DataFormat::Format11_11_10, NumberFormat::Float),
              vk::Format::eUndefined);
    // 64 + 10 is 74. A lookup that kept just the low six bits would read it as 10 and could return
    // the row of another format.
    EXPECT_EQ(TrySurfaceFormat(static_cast<DataFormat>(64 + 10), NumberFormat::Unorm),
              vk::Format::eUndefined);
    // 16 cut to four bits is 0, the value of Unorm, and 8_8_8_8 unorm does have a row, so a masked
    // lookup would wrongly succeed here.
    EXPECT_EQ(TrySurfaceFormat(DataFormat::Format8_8_8_8, static_cast<NumberFormat>(16)),
              vk::Format::eUndefined);
    EXPECT_EQ(TrySurfaceFormat(static_cast<DataFormat>(0xFFFFFFFF),
                               static_cast<NumberFormat>(0xFFFFFFFF)),
              vk::Format::eUndefined);
    // Every row is reachable through its own pair.
    for (const SurfaceFormatInfo& row : SurfaceFormats()) {
        // This also catches two rows that share a pair but name different Vulkan formats, since a
        // lookup can return just one of them.
        EXPECT_EQ(TrySurfaceFormat(row.data_format, row.number_format), row.vk_format);
    }

    // Stencil without depth gets the same combined format as Z32Float with stencil, so the depth
    // part of such an image exists but has no guest counterpart.
    EXPECT_EQ(DepthFormat(ZFormat::Invalid, StencilFormat::Stencil8),
              vk::Format::eD32SfloatS8Uint);
    // Neither depth nor stencil is a known pair that yields eUndefined. An unknown pair, such as
    // z_format 2 in the Stops cases, ends the process instead.
    EXPECT_EQ(DepthFormat(ZFormat::Invalid, StencilFormat::Invalid), vk::Format::eUndefined);
    EXPECT_EQ(DepthFormat(ZFormat::Z32Float, StencilFormat::Stencil8),
              vk::Format::eD32SfloatS8Uint);
    EXPECT_EQ(DepthFormat(ZFormat::Z16, StencilFormat::Invalid), vk::Format::eD16Unorm);
}

// A colour target with the given format, number type register value, swap and clear words.
AmdGpu::ColorBuffer Target(DataFormat format, u32 number_type, u32 c0, u32 c1 = 0,
                           AmdGpu::ColorBuffer::SwapMode swap =
                               AmdGpu::ColorBuffer::SwapMode::Standard) {
    // The braces value-initialise the registers, so fields that are not assigned below do not
    // bring stray bits into the decoding.
    AmdGpu::ColorBuffer cb{};
    cb.info.format.Assign(format);
    cb.info.number_type.Assign(number_type);
    cb.info.comp_swap.Assign(swap);
    cb.clear_word0 = c0;
    cb.clear_word1 = c1;
    return cb;
}

// Returns the bit pattern, not the converted number: 1.0f gives 0x3F800000. This lets float and
// integer components share one u32 array.
u32 F(float value) {
    return std::bit_cast<u32>(value);
}

// The components x, y, z, w as the target's swap places them.
std::array<u32, 4> Swapped(const AmdGpu::ColorBuffer& cb, std::array<u32, 4> xyzw) {
    // The expected values go through the target's own swizzle, so the case tables can list
    // components in x, y, z, w order whatever the swap mode is.
    std::array<u32, 4> out{};
    const AmdGpu::CompMapping swap = cb.Swizzle();
    for (std::size_t i = 0; i < 4; ++i) {
        switch (swap[i]) {
        case AmdGpu::CompSwizzle::Zero:
            out[i] = 0;
            break;
        case AmdGpu::CompSwizzle::One:
            // A One selector gives the float pattern 0x3F800000 even for an integer target, and
            // the w listed in the case is then not used at that place.
            out[i] = F(1.0f);
            break;
        default:
            // Component selectors start at 4: 4 picks xyzw[0] and 7 picks xyzw[3]. Selectors 2 and
            // 3 must not get here, as the unsigned subtraction would wrap to a huge index.
            out[i] = xyzw[static_cast<u32>(swap[i]) - 4];
        }
    }
    return out;
}

TEST(ClearColours, DecodeTheClearWordsPerFormat) {
    using D = DataFormat;
    using Swap = AmdGpu::ColorBuffer::SwapMode;
    // These are the raw values of the number_type register field, which is what Target takes,
    // rather than NumberFormat enumerators.
    constexpr u32 Unorm = 0, Snorm = 1, Uscaled = 2, Uint = 4, Float = 7, Srgb = 6;
    // Components are taken from the low bits up. 0x80FF0000 as 8_8_8_8 gives bytes 0, 0, 0xFF,
    // 0x80, so w is 128/255. 0xC0300801 as 2_10_10_10 gives 1 from bits 0-9, 2 from bits 10-19, 3
    // from bits 20-29 and 3 from bits 30-31. 0x3C00BC00 as 16_16 float gives the half floats
    // 0xBC00 = -1.0 and 0x3C00 = 1.0. Unsupported formats keep the start colour 0, 0, 0, 1.0.
    const struct {
        const char* what;
        AmdGpu::ColorBuffer cb;
        std::array<u32, 4> xyzw;
    } cases[] = {
        {"8_8_8_8 unorm", Target(D::Format8_8_8_8, Unorm, 0x80FF0000),
         {F(0.0f), F(0.0f), F(1.0f), F(128.0f / 255.0f)}},
        {"8 uint takes the whole word", Target(D::Format8, Uint, 0x1234), {0x1234, 0, 0, 1}},
        {"32_32_32_32 float repeats c0", Target(D::Format32_32_32_32, Float, F(0.5f), F(2.0f)),
         {F(0.5f), F(0.5f), F(0.5f), F(2.0f)}},
        // The alternate-reverse swap brings w to the front, where it can be seen.
        {"5_6_5 unorm keeps w at 1.0",
         Target(D::Format5_6_5, Unorm, 0x1F, 0, Swap::AlternateReverse),
         {F(1.0f), F(0.0f), F(0.0f), F(1.0f)}},
        {"5_6_5 uint: unorm components, integer w",
         Target(D::Format5_6_5, Uint, 0x1F, 0, Swap::AlternateReverse),
         {F(1.0f), F(0.0f), F(0.0f), 1}},
        {"10_10_10_2 snorm: w from bits 22-31", Target(D::Format10_10_10_2, Snorm, 511u << 22),
         {F(0.0f), F(0.0f), F(0.0f), F(1.0f)}},
        {"2_10_10_10 uint", Target(D::Format2_10_10_10, Uint, 0xC0300801),
         {1, 2, 3, 3}},
        {"16_16 float", Target(D::Format16_16, Float, 0x3C00BC00), {F(-1.0f), F(1.0f), 0, F(1.0f)}},
        {"8_8 srgb reads as unorm", Target(D::Format8_8, Srgb, 0xFF00),
         {F(0.0f), F(1.0f), 0, F(1.0f)}},
        {"1_5_5_5: w from the top bit", Target(D::Format1_5_5_5, Unorm, 0x8000),
         {0, 0, 0, F(1.0f)}},
        {"16 uscaled: unsupported, start colour", Target(D::Format16, Uscaled, 0xFFFF),
         {0, 0, 0, F(1.0f)}},
        {"32_32_32: unsupported format", Target(D::Format32_32_32, Float, F(3.0f)),
         {0, 0, 0, F(1.0f)}},
    };
    for (const auto& c : cases) {
        const vk::ClearValue value = ColorBufferClearValue(c.cb);
        // The clear value is a union, so reading it as uint32 shows the raw bits whether the
        // decoder stored floats or integers.
        const std::array<u32, 4> got{value.color.uint32[0], value.color.uint32[1],
                                     value.color.uint32[2], value.color.uint32[3]};
        // The comparison is bit for bit, with no float tolerance: 128/255 must round to the same
        // single-precision value on both sides, and -0.0 would not match 0.0.
        EXPECT_EQ(got, Swapped(c.cb, c.xyzw)) << c.what;
    }
}

// The two calls take different error paths: the first has a known format with number type 2
// (Uscaled) that it cannot decode, the second a format that is itself rejected. Their return
// values are covered by the test above.
TEST(ClearColours, UnsupportedNumberFormatsAreLoggedByName) {
    testing::internal::CaptureStderr();
    ColorBufferClearValue(Target(DataFormat::Format16, 2, 0));
    ColorBufferClearValue(Target(DataFormat::Format32_32_32, 7, 0));
    const std::string log = testing::internal::GetCapturedStderr();
    // This proves the severity of at least one line; the two searches below tie the messages to
    // their formats.
    EXPECT_NE(log.find("<Error>"), std::string::npos) << log;
    EXPECT_NE(log.find("Unsupported number type Uscaled for format Format16"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Unsupported color buffer format: Format32_32_32"), std::string::npos)
        << log;
}

TEST(StateConversions, TablesAndTheirWarnings) {
    using namespace AmdGpu;
    // One capture spans all the conversions, so the warnings can be checked together afterwards.
    // GoogleTest prints failures to standard output, so a failed check in between does not end up
    // in this log.
    testing::internal::CaptureStderr();
    // Vulkan has no stencil operation that writes all ones, so this is a substitution and must
    // leave a warning; the same goes for Xnor below.
    EXPECT_EQ(StencilOp(StencilFunc::Ones), vk::StencilOp::eReplace);
    EXPECT_EQ(StencilOp(StencilFunc::Xnor), vk::StencilOp::eKeep);
    EXPECT_EQ(StencilOp(StencilFunc::SubWrap), vk::StencilOp::eDecrementAndWrap);
    EXPECT_EQ(CompareOp(CompareFunc::LessEqual), vk::CompareOp::eLessOrEqual);
    EXPECT_EQ(DepthCompare(AmdGpu::DepthCompare::GreaterEqual), vk::CompareOp::eGreaterOrEqual);
    // Before the parenthesis PrimitiveType is the conversion function; before :: the language
    // looks up types and namespaces only, so there it is the guest enum. The same holds for the
    // similar calls below.
    EXPECT_EQ(PrimitiveType(PrimitiveType::QuadStrip), vk::PrimitiveTopology::eTriangleStrip);
    // Vulkan has no rectangle or quad topology, so both become patch lists, which a pipeline can
    // use only with tessellation stages.
    EXPECT_EQ(PrimitiveType(PrimitiveType::RectList), vk::PrimitiveTopology::ePatchList);
    EXPECT_EQ(PrimitiveType(PrimitiveType::QuadList), vk::PrimitiveTopology::ePatchList);
    EXPECT_EQ(PrimitiveType(PrimitiveType::Polygon), vk::PrimitiveTopology::eTriangleFan);
    EXPECT_EQ(PrimitiveType(PrimitiveType::AdjTriangleStrip),
              vk::PrimitiveTopology::eTriangleStripWithAdjacency);
    // RectList and QuadList share a Vulkan topology but differ here, so culling has to be decided
    // from the guest type, before conversion.
    EXPECT_FALSE(IsPrimitiveCulled(PrimitiveType::RectList));
    EXPECT_TRUE(IsPrimitiveCulled(PrimitiveType::QuadList));
    // Converting LineLoop with PrimitiveType ends the process, so this query has to answer without
    // going through that conversion.
    EXPECT_FALSE(IsPrimitiveCulled(PrimitiveType::LineLoop));
    EXPECT_EQ(PolygonMode(PolygonMode::Fill), vk::PolygonMode::eFill);
    EXPECT_EQ(PolygonMode(PolygonMode::Point), vk::PolygonMode::ePoint);
    EXPECT_EQ(CullMode(CullMode::FrontAndBack), vk::CullModeFlagBits::eFrontAndBack);
    EXPECT_EQ(FrontFace(FrontFace::Clockwise), vk::FrontFace::eClockwise);
    using BF = BlendControl::BlendFactor;
    EXPECT_EQ(BlendFactor(BF::DstColor), vk::BlendFactor::eDstColor);
    EXPECT_EQ(BlendFactor(BF::SrcAlpha), vk::BlendFactor::eSrcAlpha);
    EXPECT_EQ(BlendFactor(BF::DstAlpha), vk::BlendFactor::eDstAlpha);
    EXPECT_EQ(BlendFactor(BF::ConstantAlpha), vk::BlendFactor::eConstantAlpha);
    EXPECT_EQ(BlendFactor(BF::InvSrc1Alpha), vk::BlendFactor::eOneMinusSrc1Alpha);
    EXPECT_TRUE(IsDualSourceBlendFactor(BF::Src1Color));
    EXPECT_FALSE(IsDualSourceBlendFactor(BF::ConstantAlpha));
    // A raw number cast into the enum must simply answer false, not stop the process.
    EXPECT_FALSE(IsDualSourceBlendFactor(static_cast<BF>(12)));
    EXPECT_EQ(BlendOp(BlendControl::BlendFunc::Min), vk::BlendOp::eMin);
    EXPECT_EQ(BlendOp(BlendControl::BlendFunc::ReverseSubtract), vk::BlendOp::eReverseSubtract);
    EXPECT_EQ(LogicOp(ColorControl::LogicOp::BrushXor), vk::LogicOp::eXor);
    EXPECT_EQ(LogicOp(ColorControl::LogicOp::Equiv), vk::LogicOp::eEquivalent);
    EXPECT_EQ(ClampMode(AmdGpu::ClampMode::ClampHalfBorder), vk::SamplerAddressMode::eClampToBorder);
    // Vulkan can mirror once and clamp to the edge, but not to a border, so this is an
    // approximation and is logged as one.
    EXPECT_EQ(ClampMode(AmdGpu::ClampMode::MirrorOnceBorder),
              vk::SamplerAddressMode::eMirrorClampToEdge);
    EXPECT_EQ(ClampMode(AmdGpu::ClampMode::ClampBorder), vk::SamplerAddressMode::eClampToBorder);
    // Vulkan has no sampler mode that turns mips off. Nearest is the closest, and staying on one
    // level takes a limited LOD range as well.
    EXPECT_EQ(MipFilter(AmdGpu::MipFilter::None), vk::SamplerMipmapMode::eNearest);
    // Anisotropy is a separate sampler setting in Vulkan, so only the linear part of the guest
    // filter shows in this result.
    EXPECT_EQ(Filter(AmdGpu::Filter::AnisoLinear), vk::Filter::eLinear);
    EXPECT_EQ(BorderColor(AmdGpu::BorderColor::Custom), vk::BorderColor::eFloatCustomEXT);
    const vk::ComponentMapping mapping =
        ComponentMapping({CompSwizzle::Red, CompSwizzle::Green, CompSwizzle::Blue, CompSwizzle::One});
    EXPECT_EQ(mapping.r, vk::ComponentSwizzle::eR);
    EXPECT_EQ(mapping.b, vk::ComponentSwizzle::eB);
    EXPECT_EQ(mapping.a, vk::ComponentSwizzle::eOne);
    const std::string log = testing::internal::GetCapturedStderr();

    // One warning line per substitution, each with the guest value.
    const char* warnings[] = {
        "Unsupported stencil op 2, using Replace.",
        "Unsupported bitwise stencil op 15, using Keep.",
        "Unimplemented primitive type, using TriangleStrip.",
        "Unimplemented logic op 0x5a, using closest equivalent",
        "Unimplemented clamp mode 4, using closest equivalent.",
        "Unimplemented clamp mode 7, using closest equivalent.",
    };
    for (const char* warning : warnings) {
        EXPECT_NE(log.find(std::string{"<Warning> liverpool_to_vk.cpp:"}), std::string::npos);
        EXPECT_NE(log.find(warning), std::string::npos) << warning << "\n" << log;
    }
    // ClampBorder has an exact Vulkan equivalent, so it must convert silently, unlike modes 4 and
    // 7.
    EXPECT_EQ(log.find("clamp mode 6"), std::string::npos);
}

TEST(StateConversions, SampleCounts) {
    using S = vk::SampleCountFlagBits;
    // The result is the largest supported count that does not exceed the request: 8 with {1, 4}
    // supported gives 4, and 16 with {1, 2} gives 2. An empty mask still yields e1, so the caller
    // always has a usable count.
    const struct {
        u32 requested;
        vk::SampleCountFlags supported;
        S expected;
    } cases[] = {
        {16, S::e1 | S::e2, S::e2},
        {1, {}, S::e1},
        {2, {}, S::e1},
        {8, S::e1 | S::e4, S::e4},
        {8, S::e1, S::e1},
        {4, S::e1 | S::e4, S::e4},
        {16, S::e16, S::e16},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NumSamples(c.requested, c.supported), c.expected) << c.requested;
    }
}

using Stop = void (*)();
// The call is a plain function pointer, so the lambdas in the cases cannot capture anything. The
// message is a regular expression searched for in the child's standard error.
struct StopCase {
    const char* what;
    Stop call;
    const char* message;
};

class Stops : public testing::TestWithParam<StopCase> {};

TEST_P(Stops, EndTheProcessThroughTheAssertionPath) {
    // In this style the child runs the test binary afresh instead of continuing from a fork, so a
    // case cannot rely on state left by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must exit normally with status 23. Death by a signal, such as a segmentation
    // fault, fails the test even if the message was printed.
    EXPECT_EXIT(GetParam().call(), testing::ExitedWithCode(23), GetParam().message);
}

// GoogleTest allows only letters, digits and underscores in these names, and the descriptions
// contain spaces, so the index is used. Reordering the cases therefore renames the tests.
INSTANTIATE_TEST_SUITE_P(
    LiverpoolToVK, Stops,
    testing::Values(
        StopCase{"pair without a row",
                 [] { SurfaceFormat(DataFormat::Format11_11_10, NumberFormat::Float); },
                 "Assertion Failed!\nUnknown data_format=7 and num_format=7"},
        StopCase{"unknown depth pair",
                 [] { DepthFormat(static_cast<ZFormat>(2), StencilFormat::Invalid); },
                 "Unknown z_format=2 and stencil_format=0"},
        StopCase{"unreachable with a message",
                 [] { PrimitiveType(AmdGpu::PrimitiveType::LineLoop); },
                 "Unreachable code!\nUnimplemented primitive type: 18"},
        StopCase{"unreachable without a message",
                 [] { ComponentSwizzle(static_cast<AmdGpu::CompSwizzle>(2)); },
                 "Unreachable code!"},
        StopCase{"sample count that is no power of two", [] { NumSamples(3, {}); },
                 "Unreachable code!"}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::to_string(info.index); });

// Format support against the device itself.
class FormatSupport : public Testing::GpuSuite {};

// Bits from optimal tiling and from buffers are merged, because a row's flags may name either
// kind. Linear tiling is left out, so a format that offers a feature there alone counts as lacking
// it.
vk::FormatFeatureFlags2 DeviceFeatures(vk::PhysicalDevice physical, vk::Format format) {
    vk::StructureChain<vk::FormatProperties2, vk::FormatProperties3> chain{};
    // The pointer is to the head of the chain; the driver follows its pNext link and fills
    // FormatProperties3, whose flags are 64 bits wide.
    physical.getFormatProperties2(format, &chain.get<vk::FormatProperties2>());
    const auto& props = chain.get<vk::FormatProperties3>();
    return props.optimalTilingFeatures | props.bufferFeatures;
}

TEST_F(FormatSupport, QueriesAndSubstitutesFollowTheDevice) {
    const vk::PhysicalDevice physical = instance->GetPhysicalDevice();
    for (const SurfaceFormatInfo& row : SurfaceFormats()) {
        // One missing bit is enough to make the row not fully supported.
        const bool full = (DeviceFeatures(physical, row.vk_format) & row.flags) == row.flags;
        // eUndefined counts as supported whatever is asked of it, although the device offers
        // nothing for it.
        EXPECT_EQ(instance->IsFormatSupported(row.vk_format, row.flags),
                  full || row.vk_format == vk::Format::eUndefined)
            << vk::to_string(row.vk_format);
        EXPECT_TRUE(instance->IsFormatSupported(row.vk_format, {}));
        vk::Format expected = row.vk_format;
        // The unorm substitute is expected only if it has all the flags itself; otherwise the sRGB
        // format comes back unchanged. The two-channel case below works the same way.
        if (!full && row.vk_format == vk::Format::eR8Srgb &&
            (DeviceFeatures(physical, vk::Format::eR8Unorm) & row.flags) == row.flags) {
            expected = vk::Format::eR8Unorm;
        }
        if (!full && row.vk_format == vk::Format::eR8G8Srgb &&
            (DeviceFeatures(physical, vk::Format::eR8G8Unorm) & row.flags) == row.flags) {
            expected = vk::Format::eR8G8Unorm;
        }
        EXPECT_EQ(instance->GetSupportedFormat(row.vk_format, row.flags), expected)
            << vk::to_string(row.vk_format);
    }
    const auto depth = vk::FormatFeatureFlagBits2::eDepthStencilAttachment;
    const bool d24 = static_cast<bool>(DeviceFeatures(physical, vk::Format::eD24UnormS8Uint) & depth);
    const bool d32 = static_cast<bool>(DeviceFeatures(physical, vk::Format::eD32SfloatS8Uint) & depth);
    const bool d16 = static_cast<bool>(DeviceFeatures(physical, vk::Format::eD16UnormS8Uint) & depth);
    // The order of preference is D16S8, then D24S8, then D32S8. A device with only the last gives
    // eD32SfloatS8Uint. Vulkan requires one of the last two as a depth attachment, so the
    // unchanged result is just a fallback.
    EXPECT_EQ(instance->GetSupportedFormat(vk::Format::eD16UnormS8Uint, depth),
              d16   ? vk::Format::eD16UnormS8Uint
              : d24 ? vk::Format::eD24UnormS8Uint
              : d32 ? vk::Format::eD32SfloatS8Uint
                    : vk::Format::eD16UnormS8Uint);
    // A format without a substitute comes back unchanged.
    EXPECT_EQ(instance->GetSupportedFormat(vk::Format::eR16G16B16A16Snorm,
                                           vk::FormatFeatureFlagBits2::eVideoDecodeOutputKHR),
              vk::Format::eR16G16B16A16Snorm);
    EXPECT_TRUE(instance->IsFormatSupported(vk::Format::eUndefined,
                                            vk::FormatFeatureFlagBits2::eStorageImage));
}

// This uses the base fixture, without the per-test validation watch. GoogleTest runs suites whose
// names end in DeathTest before the others.
class FormatSupportDeathTest : public Testing::GpuSuiteBase {};

TEST_F(FormatSupportDeathTest, AFormatOutsideTheTablesStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(instance->GetFormatFeatureFlags(vk::Format::eR8G8B8Unorm),
                testing::ExitedWithCode(23),
                "Assertion Failed!\nProperties of format R8G8B8Unorm have not been queried.");
    // Asking for no features does not skip the table lookup: a format outside the tables still
    // stops the process.
    EXPECT_EXIT(instance->GetSupportedFormat(vk::Format::eR8G8B8Unorm, {}),
                testing::ExitedWithCode(23), "Properties of format R8G8B8Unorm");
}

// It builds its own instance, since the warnings come out during construction and the shared
// instance may have printed them long before.
TEST(FormatSupportLog, TheInstanceWarnsForExactlyTheRowsTheDeviceLacks) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    {
        Instance instance{Frontend::WindowSystemInfo{}, -1, true};
        const vk::PhysicalDevice physical = instance.GetPhysicalDevice();
        // Both captures end before the first check; a failure reported while standard output was
        // captured would be swallowed.
        testing::internal::GetCapturedStdout();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("DebugUtilsCallback:"), std::string::npos) << log;
        EXPECT_NE(log.find("Block Texel View support: "), std::string::npos);

        // A set, because several guest rows can map to one Vulkan format and would then name it
        // more than once.
        std::set<std::string> warned;
        std::size_t at = 0;
        while ((at = log.find(" is not fully supported (vk_format=", at)) != std::string::npos) {
            const std::size_t name_start =
                at + std::string_view{" is not fully supported (vk_format="}.size();
            // The name runs from after "vk_format=" to the next comma, so
            // "(vk_format=D16UnormS8Uint, missing" yields "D16UnormS8Uint". The next search starts
            // at that comma, which keeps the loop moving forward.
            const std::size_t name_end = log.find(',', name_start);
            warned.insert(log.substr(name_start, name_end - name_start));
            at = name_end;
        }
        std::set<std::string> lacking;
        for (const SurfaceFormatInfo& row : SurfaceFormats()) {
            if (row.vk_format != vk::Format::eUndefined &&
                (DeviceFeatures(physical, row.vk_format) & row.flags) != row.flags) {
                lacking.insert(vk::to_string(row.vk_format));
            }
        }
        for (const DepthFormatInfo& row : DepthFormats()) {
            if (row.vk_format != vk::Format::eUndefined &&
                (DeviceFeatures(physical, row.vk_format) & row.flags) != row.flags) {
                lacking.insert(vk::to_string(row.vk_format));
            }
        }
        // Equality works both ways: it fails on a lacking format that was not warned about and on
        // a warning for one the device fully supports.
        EXPECT_EQ(warned, lacking);
        // The software device lacks these, so the substitutions above happen for real here.
        EXPECT_TRUE(lacking.contains("R8Srgb"));
        EXPECT_TRUE(lacking.contains("D16UnormS8Uint"));
        const std::string d16_line =
            "Depth format z_format=1, stencil_format=1 is not fully supported "
            "(vk_format=D16UnormS8Uint, missing features={ DepthStencilAttachment })";
        EXPECT_NE(log.find(d16_line), std::string::npos) << log;
    }
}

// Clear colours on the GPU: images of rows whose Vulkan layout is the guest's are cleared with
// the decoded value, and their texels hold the bits the clear words describe.
class GpuClears : public Testing::GpuSuite {};

TEST_F(GpuClears, ClearedTexelsHoldTheGuestBits) {
    using D = DataFormat;
    constexpr u32 Unorm = 0, Snorm = 1, Uint = 4, Float = 7;
    // Texels are listed as bytes in memory, lowest first: 0x80FF2001 becomes 01 20 FF 80, and
    // -2.5f, which is 0xC0200000, becomes 00 00 20 C0. For 16_16_16_16, c0 holds x and y and c1
    // holds z and w. The snorm cases use 0x81 and 0x8001 as their lowest values, because 0x80 and
    // 0x8000 also mean -1.0 and would not survive the round trip.
    const struct {
        D data;
        u32 number_type;
        u32 c0, c1;
        std::vector<u8> texel;
    } cases[] = {
        {D::Format8_8_8_8, Unorm, 0x80FF2001, 0, {0x01, 0x20, 0xFF, 0x80}},
        {D::Format8_8_8_8, Uint, 0x04030201, 0, {1, 2, 3, 4}},
        {D::Format8_8_8_8, Snorm, 0x7F81017F, 0, {0x7F, 0x01, 0x81, 0x7F}},
        {D::Format8, Unorm, 0x000000C3, 0, {0xC3}},
        {D::Format8_8, Uint, 0x0000FE02, 0, {0x02, 0xFE}},
        {D::Format16, Unorm, 0x00001234, 0, {0x34, 0x12}},
        {D::Format16_16, Float, 0x3C00C500, 0, {0x00, 0xC5, 0x00, 0x3C}},
        {D::Format16_16, Snorm, 0x80017FFF, 0, {0xFF, 0x7F, 0x01, 0x80}},
        {D::Format32, Float, F(-2.5f), 0, {0x00, 0x00, 0x20, 0xC0}},
        {D::Format32_32, Uint, 0x11223344, 0xAABBCCDD,
         {0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA}},
        {D::Format16_16_16_16, Unorm, 0x22221111, 0x44443333,
         {0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44}},
        {D::Format2_10_10_10, Unorm, 0xC0300801, 0, {0x01, 0x08, 0x30, 0xC0}},
        {D::Format2_10_10_10, Uint, 0x7FF00401, 0, {0x01, 0x04, 0xF0, 0x7F}},
        {D::Format10_11_11, Float, 0x3C0F03C0, 0, {0xC0, 0x03, 0x0F, 0x3C}},
        {D::Format5_6_5, Unorm, 0x0000F81F, 0, {0x1F, 0xF8}},
        {D::Format32_32_32_32, Float, F(0.5f), F(4.0f),
         {0, 0, 0, 0x3F, 0, 0, 0, 0x3F, 0, 0, 0, 0x3F, 0, 0, 0x80, 0x40}},
    };
    Scheduler scheduler{*instance};
    for (const auto& c : cases) {
        const AmdGpu::ColorBuffer cb = Target(c.data, c.number_type, c.c0, c.c1);
        const vk::Format format = SurfaceFormat(c.data, cb.GetFixedNumberFormat());
        // The clear below would be invalid on a format without transfer support, so the test ends
        // here rather than carrying on.
        ASSERT_TRUE(instance->IsFormatSupported(format, vk::FormatFeatureFlagBits2::eTransferDst));
        const vk::ClearValue clear = ColorBufferClearValue(cb);
        // With transfer usage alone, TestImage creates no view.
        Testing::TestImage image{*instance,
                                 Testing::ColorImageInfo(format, 1, 1,
                                                         vk::ImageUsageFlagBits::eTransferDst |
                                                             vk::ImageUsageFlagBits::eTransferSrc)};
        // 16 bytes is the size of the largest texel in the table, 32_32_32_32.
        Testing::HostBuffer readback{Allocator(), 16};
        // The lambda refers to locals of this iteration, and the GPU uses the image and buffer, so
        // they must outlive the Finish call below.
        scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            Testing::ImageBarrier(cmdbuf, image.image, vk::ImageLayout::eUndefined,
                                  vk::ImageLayout::eTransferDstOptimal);
            const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
            // Vulkan reads the colour union as floats or integers according to the image format,
            // so the decoder must have stored the matching kind.
            cmdbuf.clearColorImage(image.image, vk::ImageLayout::eTransferDstOptimal, clear.color,
                                   range);
            Testing::ImageBarrier(cmdbuf, image.image, vk::ImageLayout::eTransferDstOptimal,
                                  vk::ImageLayout::eTransferSrcOptimal);
            const vk::BufferImageCopy region{
                .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                .imageExtent = {1, 1, 1},
            };
            cmdbuf.copyImageToBuffer(image.image, vk::ImageLayout::eTransferSrcOptimal,
                                     readback.buffer, region);
            // Waiting for the submission does not by itself make the copied bytes visible to the
            // host; this barrier does, and so it has to come after the copy.
            const vk::MemoryBarrier2 to_host{
                .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
                .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                .dstAccessMask = vk::AccessFlagBits2::eHostRead,
            };
            cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
        });
        scheduler.Finish();
        // If the memory is not host-coherent, the CPU could still see old bytes. This has to come
        // after Finish and before the read.
        readback.Invalidate();
        // The copy fills just the texel's own bytes, so the rest of the 16 is left out of the
        // comparison.
        const std::vector<u8> texel(readback.data, readback.data + c.texel.size());
        EXPECT_EQ(texel, c.texel) << vk::to_string(format) << " c0=" << std::hex << c.c0;
    }
}

} // namespace
} // namespace liverpool_to_vk_test
} // namespace Vulkan
