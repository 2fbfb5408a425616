/*
 * Checks text helpers and packed number conversions against tables, system messages and
 * independently computed values. The string tests compare whole results, including the empty
 * string that ill-formed Unicode yields. The float tests walk every bit pattern of the 16, 11 and
 * 10 bit formats, comparing bits where NaN or signed zero would defeat a float comparison.
 * Normalised integers are compared exactly, so a result that is off by one rounding step fails.
 */
#include <bit>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Imath/half.h>
#include <gtest/gtest.h>

#include "common/number_utils.h"
#include "common/string_util.h"

namespace {

using namespace NumberUtils;

TEST(StringUtil, ToLowerMapsOnlyAsciiLetters) {
    EXPECT_EQ(Common::ToLower("Render.VULKAN 42_x"), "render.vulkan 42_x");
    EXPECT_EQ(Common::ToLower("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9"); // UTF-8 bytes untouched
    std::string text = "MiXeD";
    Common::ToLowerInPlace(text);
    EXPECT_EQ(text, "mixed");
}

TEST(StringUtil, SplitStringKeepsInnerEmptyPiecesOnly) {
    using Pieces = std::vector<std::string>;
    // One empty piece at the very end is dropped, and no more than that: "a,," still keeps the
    // empty piece between its commas, and "," keeps the one before its comma. Empty text gives no
    // pieces at all.
    const struct {
        const char* text;
        Pieces pieces;
    } cases[] = {
        {"a,b,c", {"a", "b", "c"}},
        {"a,,b", {"a", "", "b"}},
        {"a,b,", {"a", "b"}},
        {"a,,", {"a", ""}},
        {",a", {"", "a"}},
        {",", {""}},
        {"abc", {"abc"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::SplitString(c.text, ','), c.pieces) << '"' << c.text << '"';
    }
}

TEST(StringUtil, Utf8AndUtf16RoundTrip) {
    // Characters of one to four UTF-8 bytes; the last one, U+1D11E, needs a surrogate pair in
    // UTF-16.
    const std::string utf8 = "Vardenne \xC3\xBC \xE2\x82\xAC \xF0\x9D\x84\x9E";
    const std::u16string utf16 = u"Vardenne \u00FC \u20AC \U0001D11E";
    EXPECT_EQ(Common::UTF8ToUTF16W(utf8), utf16);
    EXPECT_EQ(Common::UTF16ToUTF8(utf16), utf8);
    EXPECT_EQ(Common::U8stringToString(u8"ps4:Copy0"), "ps4:Copy0");
}

TEST(StringUtil, IllFormedInputConvertsToEmpty) {
    // One bad sequence discards the whole result, even the valid "ok" before it.
    const char* bad_utf8[] = {
        "ok\xC3",             // truncated sequence
        "\xC0\xAF",           // overlong '/'
        "\xED\xA0\x80",       // encoded surrogate
        "\xF4\x90\x80\x80",   // above U+10FFFF
        "a\x80",              // stray continuation byte
        "\xFF",
    };
    for (const char* text : bad_utf8) {
        EXPECT_TRUE(Common::UTF8ToUTF16W(text).empty()) << text;
    }
    // Valid empty input gives the same result as a failure, so emptiness alone does not tell them
    // apart.
    EXPECT_TRUE(Common::UTF8ToUTF16W("").empty());
    const std::u16string bad_utf16[] = {std::u16string(1, char16_t{0xD800}),
                                        std::u16string{u'a', char16_t{0xDC00}},
                                        std::u16string{char16_t{0xD800}, u'a'}};
    for (const auto& text : bad_utf16) {
        EXPECT_TRUE(Common::UTF16ToUTF8(text).empty());
    }
}

TEST(ErrorText, KnownCodesHaveSystemTextUnknownOnesTheFallback) {
    EXPECT_EQ(Common::NativeErrorToString(ENOENT), "No such file or directory");
    EXPECT_EQ(Common::NativeErrorToString(123456), "(FormatMessageA failed to format error)");
    EXPECT_EQ(Common::NativeErrorToString(-1), "(FormatMessageA failed to format error)");
    errno = EACCES;
    EXPECT_EQ(Common::GetLastErrorMsg(), "Permission denied");
}

TEST(PackedFloat, HalfMatchesImathForEveryValue) {
    // The counter is wider than the 16-bit input; a u16 would wrap after 0xFFFF and the loop would
    // not end.
    for (u32 bits = 0; bits <= 0xFFFF; ++bits) {
        Imath::half oracle;
        oracle.setBits(static_cast<unsigned short>(bits));
        const f32 expected = static_cast<float>(oracle);
        const u32 ours = std::bit_cast<u32>(Uf16ToF32(static_cast<u16>(bits)));
        if (std::isnan(expected)) {
            // The payload moves up unchanged; the quiet bit is not forced.
            const u32 payload = (bits & 0x8000u) << 16 | 0x7F800000u | (bits & 0x3FFu) << 13;
            // For example 0x7C01 becomes 0x7F802000: mantissa 1 shifted up by 13 under an all-ones
            // exponent.
            ASSERT_EQ(ours, payload) << std::hex << bits;
        } else {
            ASSERT_EQ(ours, std::bit_cast<u32>(expected)) << std::hex << bits;
        }
    }
}

// Independent reading of the small unsigned float layout, in double precision.
double SmallFloatReference(u32 value, int mantissa_bits) {
    // Exponent 31 is not treated specially here, so callers sort out infinity and NaN first.
    const u32 m = value & ((1u << mantissa_bits) - 1);
    const int e = static_cast<int>((value >> mantissa_bits) & 0x1F);
    // Subnormals have no implied leading one: with 6 mantissa bits, value 1 is 2^-20.
    if (e == 0) {
        return std::ldexp(static_cast<double>(m), -14 - mantissa_bits);
    }
    // With 6 mantissa bits, 0x7BF has e = 30 and m = 63, giving (1 + 63/64) * 2^15 = 65024.
    return std::ldexp(1.0 + static_cast<double>(m) / (1 << mantissa_bits), e - 15);
}

TEST(PackedFloat, SmallUnsignedFloatsEveryValue) {
    for (u32 v = 0; v < 0x800; ++v) {
        const u32 bits = std::bit_cast<u32>(Uf11ToF32(static_cast<u16>(v)));
        if ((v >> 6) == 31) {
            // Unlike the half conversion, the mantissa lands in the lowest bits without a shift:
            // 0x7C1 gives 0x7F800001, and mantissa 0 gives infinity. Bits are compared because a
            // NaN never equals itself.
            ASSERT_EQ(bits, 0x7F800000u + (v & 0x3F)) << std::hex << v;
        } else {
            ASSERT_EQ(Uf11ToF32(static_cast<u16>(v)), static_cast<float>(SmallFloatReference(v, 6)))
                << std::hex << v;
        }
    }
    for (u32 v = 0; v < 0x400; ++v) {
        const u32 bits = std::bit_cast<u32>(Uf10ToF32(static_cast<u16>(v)));
        if ((v >> 5) == 31) {
            ASSERT_EQ(bits, 0x7F800000u + (v & 0x1F)) << std::hex << v;
        } else {
            ASSERT_EQ(Uf10ToF32(static_cast<u16>(v)), static_cast<float>(SmallFloatReference(v, 5)))
                << std::hex << v;
        }
    }
}

TEST(PackedFloat, SmallUnsignedFloatLandmarks) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(Uf11ToF32(0x3C0), 1.0f);
    EXPECT_EQ(Uf11ToF32(0x7C0), inf);
    EXPECT_EQ(Uf11ToF32(0x001), std::ldexp(1.0f, -20));
    EXPECT_EQ(Uf11ToF32(0x7BF), 65024.0f);
    EXPECT_TRUE(std::isnan(Uf11ToF32(0x7C1)));
    EXPECT_EQ(Uf11ToF32(0xFBC0), 1.0f); // bits above the field are ignored
    EXPECT_EQ(Uf10ToF32(0x1E0), 1.0f);
    EXPECT_EQ(Uf10ToF32(0x3E0), inf);
    EXPECT_EQ(Uf10ToF32(0x001), std::ldexp(1.0f, -19));
    EXPECT_EQ(Uf10ToF32(0x3DF), 64512.0f);
}

TEST(PackedFloat, NormalisedIntegers) {
    // Signed values divide by the largest positive value and are not clamped, so the most negative
    // input falls below -1: the 2-bit -2 gives -2 and the 8-bit -128 gives -128/127.
    const struct {
        float got;
        float expected;
    } cases[] = {
        {U2ToUnorm(3), 1.0f},       {U2ToUnorm(1), 1.0f / 3.0f}, {U4ToUnorm(15), 1.0f},
        {U5ToUnorm(31), 1.0f},      {U6ToUnorm(63), 1.0f},       {U8ToUnorm(255), 1.0f},
        {U8ToUnorm(0), 0.0f},       {U10ToUnorm(1023), 1.0f},    {U16ToUnorm(65535), 1.0f},
        {U16ToUnorm(0), 0.0f},      {S2ToSnorm(1), 1.0f},        {S2ToSnorm(-2), -2.0f},
        {S4ToSnorm(7), 1.0f},       {S4ToSnorm(-8), -8.0f / 7},  {S5ToSnorm(-15), -1.0f},
        {S6ToSnorm(31), 1.0f},      {S8ToSnorm(-127), -1.0f},    {S8ToSnorm(127), 1.0f},
        {S8ToSnorm(-128), -128.0f / 127}, {S10ToSnorm(511), 1.0f}, {S10ToSnorm(-512), -512.0f / 511},
        {S16ToSnorm(32767), 1.0f},  {S16ToSnorm(-32768), -32768.0f / 32767},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].got, cases[i].expected) << "case " << i;
    }
    EXPECT_LT(S8ToSnorm(-128), -1.0f);
    // Every 8-bit value is the correctly rounded quotient.
    for (u32 v = 0; v < 256; ++v) {
        ASSERT_EQ(U8ToUnorm(static_cast<u8>(v)), static_cast<float>(v / 255.0)) << v;
        // The cast wraps 128 to 255 onto -128 to -1, so the loop covers every signed value too.
        ASSERT_EQ(S8ToSnorm(static_cast<s8>(v)), static_cast<float>(static_cast<s8>(v) / 127.0)) << v;
    }
}

} // namespace
