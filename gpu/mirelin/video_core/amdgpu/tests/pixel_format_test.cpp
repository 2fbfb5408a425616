/*
 * GoogleTest cases that pin how numeric format codes and raw descriptor bits are turned into
 * component counts, sizes, names, remapped formats and component swizzles. The first tests call
 * the free format functions on tables of inputs, and the later ones build color buffers, images,
 * buffers and samplers and check that their getters apply the same remapping. Each test creates
 * its own objects, so no state passes between them and their order does not matter. The last test
 * covers values the lookups reject, where the process is expected to exit instead of returning a
 * result.
 */
#include <array>

#include <gtest/gtest.h>

#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"

namespace AmdGpu {
namespace pixel_format_test {
namespace {

using DF = DataFormat;
using NF = NumberFormat;
using S = CompSwizzle;
using TM = TileMode;

// Uses raw numbers so that codes lacking a usable format can be tested too. Codes 15, 23 and 31
// are accepted and report 0 components with a size of 0xFFFFFFFF, so callers must check for that
// value before doing arithmetic with it. Block and element sizes differ only from code 35 on in
// this table: there a block covers 16 elements, so 64 bits per block gives 64 / 16 = 4 bits per
// element, and 128 gives 8.
TEST(PixelFormat, ComponentsAndBitSizes) {
    struct Case {
        u32 format;
        u32 components;
        u32 bits_per_block;
        u32 bits_per_element;
    };
    const Case cases[] = {
        {0, 0, 0, 0},           {1, 1, 8, 8},       {3, 2, 16, 16},
        {6, 3, 32, 32},         {9, 4, 32, 32},     {11, 2, 64, 64},
        {13, 3, 96, 96},        {14, 4, 128, 128},  {15, 0, 0xFFFFFFFF, 0xFFFFFFFF},
        {16, 3, 16, 16},        {19, 4, 16, 16},    {22, 2, 64, 64},
        {23, 0, 0xFFFFFFFF, 0xFFFFFFFF},            {31, 0, 0xFFFFFFFF, 0xFFFFFFFF},
        {32, 3, 16, 16},        {34, 4, 32, 32},    {35, 4, 64, 4},
        {36, 4, 128, 8},        {38, 1, 64, 4},     {39, 2, 128, 8},
        {40, 3, 128, 8},        {41, 4, 128, 8},
    };
    for (const Case& c : cases) {
        const auto format = static_cast<DF>(c.format);
        EXPECT_EQ(NumComponents(format), c.components) << c.format;
        EXPECT_EQ(NumBitsPerBlock(format), c.bits_per_block) << c.format;
        EXPECT_EQ(NumBitsPerElement(format), c.bits_per_element) << c.format;
    }
}

TEST(PixelFormat, Names) {
    EXPECT_EQ(NameOf(DF::FormatInvalid), "FormatInvalid");
    EXPECT_EQ(NameOf(DF::Format8_8), "Format8_8");
    EXPECT_EQ(NameOf(DF::FormatX24_8_32), "FormatX24_8_32");
    EXPECT_EQ(NameOf(DF::FormatBc7), "FormatBc7");
    EXPECT_EQ(NameOf(NF::Uscaled), "Uscaled");
    EXPECT_EQ(NameOf(NF::Float), "Float");
    EXPECT_EQ(NameOf(NF::Ubint), "Ubint");
    EXPECT_EQ(NameOf(NF::Ubscaled), "Unscaled");
}

// Checks the conversion and the remapped number format side by side because both depend on the
// number and data format together. Unorm on Format32 becomes Uint with Uint32ToUnorm, while Unorm
// on Format8_8_8_8 stays as it is with no conversion. SnormNz picks its conversion by component
// width, Sint8ToSnormNz for Format8_8 and Sint16ToSnormNz for Format16_16_16_16.
TEST(PixelFormat, NumberConversionAndRemapping) {
    struct Case {
        NF num;
        DF data;
        NumberConversion conversion;
        NF remapped;
    };
    using NC = NumberConversion;
    const Case cases[] = {
        {NF::Unorm, DF::Format32, NC::Uint32ToUnorm, NF::Uint},
        {NF::Unorm, DF::Format32_32_32_32, NC::Uint32ToUnorm, NF::Uint},
        {NF::Unorm, DF::Format8_8_8_8, NC::None, NF::Unorm},
        {NF::Snorm, DF::Format16, NC::None, NF::Snorm},
        {NF::Uscaled, DF::Format8, NC::UintToUscaled, NF::Uint},
        {NF::Sscaled, DF::Format16_16, NC::SintToSscaled, NF::Sint},
        {NF::SnormNz, DF::Format8_8, NC::Sint8ToSnormNz, NF::Sint},
        {NF::SnormNz, DF::Format16_16_16_16, NC::Sint16ToSnormNz, NF::Sint},
        {NF::Float, DF::Format8, NC::None, NF::Uint},
        {NF::Float, DF::Format32, NC::None, NF::Float},
        {NF::Srgb, DF::FormatBc6, NC::SrgbToNorm, NF::Unorm},
        {NF::Srgb, DF::FormatBc4, NC::None, NF::Unorm},
        {NF::Srgb, DF::FormatBc7, NC::None, NF::Srgb},
        {NF::Ubnorm, DF::Format8, NC::UnormToUbnorm, NF::Unorm},
        {NF::UbnormNz, DF::Format8, NC::None, NF::UbnormNz},
        {NF::Ubscaled, DF::Format8, NC::None, NF::Ubscaled},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MapNumberConversion(c.num, c.data), c.conversion)
            << NameOf(c.num) << " " << NameOf(c.data);
        EXPECT_EQ(RemapNumberFormat(c.num, c.data), c.remapped)
            << NameOf(c.num) << " " << NameOf(c.data);

        // An image descriptor uses the remapped number format.
        Image image{};
        image.num_format = c.num;
        image.data_format = c.data;
        EXPECT_EQ(image.GetNumberFmt(), c.remapped) << NameOf(c.num) << " " << NameOf(c.data);
    }

    // Three packed layouts are replaced by the one with the opposite component order, and
    // Format8_8_8_8 passes through unchanged. The swizzles checked in the later tests have to make
    // up for this reversal.
    EXPECT_EQ(RemapDataFormat(DF::Format11_11_10), DF::Format10_11_11);
    EXPECT_EQ(RemapDataFormat(DF::Format10_10_10_2), DF::Format2_10_10_10);
    EXPECT_EQ(RemapDataFormat(DF::Format5_5_5_1), DF::Format1_5_5_5);
    EXPECT_EQ(RemapDataFormat(DF::Format8_8_8_8), DF::Format8_8_8_8);
    EXPECT_EQ(GetNumberClass(NF::Uint), NumberClass::Uint);
    EXPECT_EQ(GetNumberClass(NF::Sint), NumberClass::Sint);
    EXPECT_EQ(GetNumberClass(NF::Srgb), NumberClass::Float);
    EXPECT_TRUE(IsInteger(NF::Sint));
    // Uscaled is not an integer format here, even though remapping it on Format8 yields Uint, so
    // it matters whether a caller passes the original or the remapped number format.
    EXPECT_FALSE(IsInteger(NF::Uscaled));
    EXPECT_TRUE(IsFmask(DF::FormatFmask8_S2_F1));
    EXPECT_TRUE(IsFmask(DF::FormatFmask64_S16_F8));
    EXPECT_FALSE(IsFmask(DF::Format4_4));
}

// The expected mapping combines the swap mode, the number of components and the format's own
// component order. Standard gives red, green, blue, alpha for Format8_8_8_8 but the exact reverse
// for Format10_10_10_2. Alternate exchanges red and blue for Format8_8_8_8, yet Format1_5_5_5 ends
// up in plain order because its own exchange cancels that one. Slots beyond the component count
// are Zero.
TEST(PixelFormat, ColorTargetSwizzles) {
    using Swap = ColorBuffer::SwapMode;
    struct Case {
        DF format;
        Swap swap;
        CompMapping expected;
    };
    const Case cases[] = {
        {DF::Format8_8_8_8, Swap::Standard, {S::Red, S::Green, S::Blue, S::Alpha}},
        {DF::Format8_8_8_8, Swap::Alternate, {S::Blue, S::Green, S::Red, S::Alpha}},
        {DF::Format8_8_8_8, Swap::StandardReverse, {S::Alpha, S::Blue, S::Green, S::Red}},
        {DF::Format8_8_8_8, Swap::AlternateReverse, {S::Alpha, S::Red, S::Green, S::Blue}},
        {DF::Format5_6_5, Swap::Standard, {S::Blue, S::Green, S::Red, S::Zero}},
        {DF::Format8_8, Swap::Alternate, {S::Red, S::Alpha, S::Zero, S::Zero}},
        {DF::Format16_16, Swap::AlternateReverse, {S::Alpha, S::Red, S::Zero, S::Zero}},
        {DF::Format8, Swap::AlternateReverse, {S::Red, S::Zero, S::Zero, S::Zero}},
        {DF::Format32, Swap::StandardReverse, {S::Blue, S::Zero, S::Zero, S::Zero}},
        {DF::Format10_10_10_2, Swap::Standard, {S::Alpha, S::Blue, S::Green, S::Red}},
        {DF::Format4_4_4_4, Swap::Standard, {S::Green, S::Blue, S::Alpha, S::Red}},
        {DF::Format1_5_5_5, Swap::Alternate, {S::Red, S::Green, S::Blue, S::Alpha}},
        {DF::Format11_11_10, Swap::Standard, {S::Blue, S::Green, S::Red, S::Zero}},
        // Formats without components store nothing.
        {DF::FormatInvalid, Swap::Standard, {S::Zero, S::Zero, S::Zero, S::Zero}},
        {static_cast<DF>(15), Swap::Alternate, {S::Zero, S::Zero, S::Zero, S::Zero}},
    };
    for (const Case& c : cases) {
        ColorBuffer cb{};
        cb.info.format = c.format;
        cb.info.comp_swap = c.swap;
        // Prints numbers rather than names on failure, because NameOf exits the process for format
        // 15, which is in this table.
        EXPECT_EQ(cb.Swizzle(), c.expected)
            << static_cast<u32>(c.format) << " swap " << static_cast<u32>(c.swap);
    }
}

TEST(PixelFormat, DescriptorFieldsAndSelectors) {
    // An image descriptor as the guest writes it: Format8 Unorm, selectors all Alpha.
    Image image{};
    image.raw0 = (u64{1} << 52) | (u64{0} << 58) | 0x12345;
    // Bit n of raw1 is bit 64 + n of the descriptor. Octal 07777 sets four 3-bit selectors to 7,
    // which is Alpha, 13 at bit 60 is the type and 14 at bit 52 is the tiling index.
    image.raw1 = u64{07777} << 32 | (u64{13} << 60) | (u64{14} << 52);
    EXPECT_EQ(image.data_format.Value(), DF::Format8);
    EXPECT_EQ(image.base_address.Value(), 0x12345u);
    EXPECT_EQ(image.type.Value(), ImageType::Color2DArray);
    EXPECT_EQ(image.tiling_index.Value(), TileMode::Thin2DThin);
    // Format8 turns an Alpha selector into Red, which is also why its AlternateReverse color
    // target above expects Red.
    EXPECT_EQ(image.DstSelect(), (CompMapping{S::Red, S::Red, S::Red, S::Red}));
    // The flag decides whether an array image keeps its array view: false reduces Color2DArray to
    // Color2D, but a Cube viewed with false becomes Color2DArray.
    EXPECT_EQ(image.GetViewType(false), ImageType::Color2D);
    EXPECT_EQ(image.GetViewType(true), ImageType::Color2DArray);
    image.type = ImageType::Cube;
    EXPECT_EQ(image.GetViewType(false), ImageType::Color2DArray);

    // Selectors x..w = Red, Green, Blue, Alpha at bits 96..107, then Format10_10_10_2.
    image.raw1 = (4u | (5u << 3) | (6u << 6) | (7u << 9)) * (u64{1} << 32);
    image.data_format = DF::Format10_10_10_2;
    EXPECT_EQ(image.DstSelect(), (CompMapping{S::Alpha, S::Blue, S::Green, S::Red}));

    // A buffer descriptor: stride at bit 48, records at 64, formats at 108 and 111.
    Buffer buffer{};
    buffer.raw0 = (u64{16} << 48) | 0xAB'CDEF'0123ull;
    // Within raw1 the record count sits at bit 0, the selectors at 32, the number format at 44 and
    // the data format at 47, which are bits 64, 96, 108 and 111 of the whole descriptor.
    buffer.raw1 = 1000 | (u64{4 | (5 << 3) | (6 << 6) | (7 << 9)} << 32) | (u64{2} << 44) |
                  (u64{7} << 47);
    EXPECT_EQ(buffer.base_address.Value(), 0xAB'CDEF'0123ull);
    EXPECT_EQ(buffer.GetStride(), 16u);
    EXPECT_EQ(buffer.num_records.Value(), 1000u);
    EXPECT_EQ(buffer.num_format.Value(), NF::Uscaled);
    // The raw field still holds Uscaled; only the getter remaps it. Code that reads num_format
    // directly therefore sees a different format from code that calls GetNumberFmt.
    EXPECT_EQ(buffer.GetNumberFmt(), NF::Uint);
    EXPECT_EQ(buffer.GetDataFmt(), DF::Format10_11_11);
    // Red and blue trade places to match the remapped Format10_11_11, while the Alpha selector is
    // kept.
    EXPECT_EQ(buffer.DstSelect(), (CompMapping{S::Blue, S::Green, S::Red, S::Alpha}));

    // Sampler fields at their bits.
    Sampler sampler{};
    sampler.raw0 = (u64{6} << 0) | (u64{1} << 15) | (u64{1} << 20);
    sampler.raw1 = (u64{2} << 26) | (u64{0x123} << 32) | (u64{3} << 62);
    EXPECT_EQ(sampler.clamp_x.Value(), ClampMode::ClampBorder);
    EXPECT_EQ(sampler.force_unnormalized.Value(), 1u);
    EXPECT_EQ(sampler.force_degamma.Value(), 1u);
    EXPECT_EQ(sampler.mip_filter.Value(), MipFilter::Linear);
    EXPECT_EQ(sampler.border_color_ptr.Value(), 0x123u);
    EXPECT_EQ(sampler.border_color_type.Value(), BorderColor::Custom);
    // The field stores the base-2 logarithm of the ratio, so 0 to 4 give 1, 2, 4, 8 and 16.
    for (u32 ratio = 0; ratio <= 4; ++ratio) {
        sampler.max_aniso = static_cast<AnisoRatio>(ratio);
        EXPECT_EQ(sampler.MaxAniso(), static_cast<float>(1u << ratio));
    }
}

TEST(PixelFormat, BankSwizzleOfEnhancedModelImages) {
    struct Case {
        DF format;
        TM tiling;
        ImageType type;
        // For a multisampled image this holds the logarithm of the sample count instead of a mip
        // level, so 2 means 1 << 2 = 4 samples.
        u32 last_level;
        u32 swizzle;
    };
    // The first dword's bits 4 and up are 0x123456F; the macro-tile mode's alternate bank count
    // masks them: Mode_1x1_16 has 8, Mode_1x8_16 16 and Mode_1x1_8_Dup 4.
    const Case cases[] = {
        {DF::Format8_8_8_8, TM::Thin2DThin, ImageType::Color2D, 0, 0x7},
        {DF::Format8, TM::Thin2DThinPrt, ImageType::Color2D, 0, 0xF},
        {DF::Format32, TM::Depth2DThinPrt1K, ImageType::Color2DMsaa, 2, 0x3}, // 4 samples
        {DF::Format32, TM::Thin1DThin, ImageType::Color2D, 0, 0},           // not macro tiled
        {static_cast<DF>(15), TM::Thin2DThin, ImageType::Color2D, 0, 0},      // no components
    };
    for (const Case& c : cases) {
        Image image{};
        // Has to come before the data format is set, since that field starts at bit 52 of raw0 and
        // a later write of the whole word would clear it. The masks act on the low digit 0xF: a
        // bank count of 8 gives 0xF & 7 = 7, 16 gives 0xF and 4 gives 3.
        image.raw0 = 0x123456F0;
        image.data_format = c.format;
        image.tiling_index = c.tiling;
        image.type = c.type;
        image.last_level = c.last_level;
        EXPECT_EQ(image.GetBankSwizzle(), 0u) << NameOf(c.tiling); // not an enhanced-model layout
        image.alt_tile_mode = 1;
        EXPECT_EQ(image.GetBankSwizzle(), c.swizzle) << NameOf(c.tiling);
    }
}

TEST(PixelFormat, ApplySingleSelectsAComponent) {
    // None of these values is 0 or 1, so the results for Zero and One can only be constants and
    // not elements of the array.
    const std::array<float, 4> values{0.25f, 0.5f, 0.75f, 2.0f};
    struct Case {
        S swizzle;
        float result;
    };
    for (const Case c : {Case{S::Zero, 0.0f}, Case{S::One, 1.0f}, Case{S::Red, 0.25f},
                         Case{S::Green, 0.5f}, Case{S::Blue, 0.75f}, Case{S::Alpha, 2.0f}}) {
        EXPECT_EQ(CompMapping::ApplySingle(values, c.swizzle), c.result);
    }
}

using PixelFormatDeath = testing::Test;

// EXPECT_EXIT runs each statement in a child process and needs both exit code 23 and a match in
// its error output. The inputs lie just outside what the lookups accept: 42 follows the last code
// in the size table, and 44 is an Fmask format that IsFmask recognizes but the size lookup
// rejects. Code 15 has an entry in the size tables yet no name.
TEST(PixelFormatDeath, ValuesOutsideTheTables) {
    EXPECT_EXIT((void)NumComponents(static_cast<DF>(42)), testing::ExitedWithCode(23),
                "Assertion Failed!\nInvalid data format = 42");
    EXPECT_EXIT((void)NumBitsPerElement(DF::FormatFmask8_S2_F1), testing::ExitedWithCode(23),
                "Invalid data format = 44");
    EXPECT_EXIT((void)NameOf(static_cast<DF>(15)), testing::ExitedWithCode(23),
                "Unreachable code!");
    EXPECT_EXIT((void)NameOf(static_cast<NF>(8)), testing::ExitedWithCode(23),
                "Unreachable code!");
    EXPECT_EXIT((void)MapNumberConversion(NF::SnormNz, DF::Format32), testing::ExitedWithCode(23),
                "Unreachable code!\ndata_fmt = 4");
    // Selector 2 falls between the constants and Red, which is 4, so it names neither a constant
    // nor a component.
    EXPECT_EXIT((void)CompMapping::ApplySingle({}, static_cast<S>(2)), testing::ExitedWithCode(23),
                "Unreachable code!");
    Sampler sampler{};
    // Set outside EXPECT_EXIT so that storing the value is shown to be harmless to the process and
    // only MaxAniso exits. 5 is the first ratio past the accepted range of 0 to 4.
    sampler.max_aniso = static_cast<AnisoRatio>(5);
    EXPECT_EXIT((void)sampler.MaxAniso(), testing::ExitedWithCode(23), "Unreachable code!");
}

} // namespace
} // namespace pixel_format_test
} // namespace AmdGpu
