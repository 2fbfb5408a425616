// The guest GPU's format vocabulary: data formats (bit layouts), number formats (how the bits
// read), the conversions a shader applies where the host has no matching number format, and
// component swizzles. Pure functions over fixed tables, callable from any thread.
#pragma once

#include <array>
#include <string_view>

#include "common/types.h"

namespace AmdGpu {

enum class DataFormat : u32 {
    FormatInvalid = 0,
    Format8 = 1,
    Format16 = 2,
    Format8_8 = 3,
    Format32 = 4,
    Format16_16 = 5,
    Format10_11_11 = 6,
    Format11_11_10 = 7,
    Format10_10_10_2 = 8,
    Format2_10_10_10 = 9,
    Format8_8_8_8 = 10,
    Format32_32 = 11,
    Format16_16_16_16 = 12,
    Format32_32_32 = 13,
    Format32_32_32_32 = 14,
    Format5_6_5 = 16,
    Format1_5_5_5 = 17,
    Format5_5_5_1 = 18,
    Format4_4_4_4 = 19,
    Format8_24 = 20,
    Format24_8 = 21,
    FormatX24_8_32 = 22,
    FormatGB_GR = 32,
    FormatBG_RG = 33,
    Format5_9_9_9 = 34,
    FormatBc1 = 35,
    FormatBc2 = 36,
    FormatBc3 = 37,
    FormatBc4 = 38,
    FormatBc5 = 39,
    FormatBc6 = 40,
    FormatBc7 = 41,
    FormatFmask8_S2_F1 = 44,
    FormatFmask8_S4_F1 = 45,
    FormatFmask8_S8_F1 = 46,
    FormatFmask8_S2_F2 = 47,
    FormatFmask8_S4_F2 = 48,
    FormatFmask8_S4_F4 = 49,
    FormatFmask16_S16_F1 = 50,
    FormatFmask16_S8_F2 = 51,
    FormatFmask32_S16_F2 = 52,
    FormatFmask32_S8_F4 = 53,
    FormatFmask32_S8_F8 = 54,
    FormatFmask64_S16_F4 = 55,
    FormatFmask64_S16_F8 = 56,
    Format4_4 = 57,
    Format6_5_5 = 58,
    Format1 = 59,
    Format1_Reversed = 60,
    Format32_As_8 = 61,
    Format32_As_8_8 = 62,
    Format32_As_32_32_32_32 = 63,
};

enum class NumberFormat : u32 {
    Unorm = 0,
    Snorm = 1,
    Uscaled = 2,
    Sscaled = 3,
    Uint = 4,
    Sint = 5,
    SnormNz = 6,
    Float = 7,
    Srgb = 9,
    Ubnorm = 10,
    UbnormNz = 11,
    Ubint = 12,
    Ubscaled = 13,
};

enum class NumberConversion : u32 {
    None = 0,
    UintToUscaled = 1,
    SintToSscaled = 2,
    UnormToUbnorm = 3,
    Sint8ToSnormNz = 4,
    Sint16ToSnormNz = 5,
    Uint32ToUnorm = 6,
    SrgbToNorm = 7,
};

enum class NumberClass : u8 {
    Float = 0,
    Sint = 1,
    Uint = 2,
};

enum class CompSwizzle : u8 {
    Zero = 0,
    One = 1,
    Red = 4,
    Green = 5,
    Blue = 6,
    Alpha = 7,
};

// Where each of the four output components comes from. Stored as four bytes r, g, b, a.
struct CompMapping {
    CompSwizzle r;
    CompSwizzle g;
    CompSwizzle b;
    CompSwizzle a;

    [[nodiscard]] constexpr CompSwizzle& operator[](std::size_t i) {
        return i == 0 ? r : i == 1 ? g : i == 2 ? b : a;
    }
    [[nodiscard]] constexpr CompSwizzle operator[](std::size_t i) const {
        return i == 0 ? r : i == 1 ? g : i == 2 ? b : a;
    }
    [[nodiscard]] constexpr std::array<CompSwizzle, 4> Array() const { return {r, g, b, a}; }

    // The value a swizzle selects from four components: Zero and One are constants, Red to
    // Alpha pick components 0 to 3. Any other swizzle value is an invariant failure.
    [[nodiscard]] static float ApplySingle(const std::array<float, 4>& values, CompSwizzle swizzle);

    friend constexpr bool operator==(const CompMapping&, const CompMapping&) = default;
};
static_assert(sizeof(CompMapping) == 4);

// Number of entries of the per-format tables: the data formats 0 to 41.
inline constexpr std::size_t NumDataFormatEntries = 42;

namespace Detail {
struct DataFormatRow {
    std::string_view name; // empty for the holes of the table
    u32 components;
    u32 bits_per_block;
    u32 bits_per_element;
};
inline constexpr u32 NoBits = 0xFFFFFFFFu;
inline constexpr DataFormatRow Hole{{}, 0, NoBits, NoBits};

// One row per data format value below NumDataFormatEntries. Block-compressed formats count a
// 4x4 block per block and one texel per element.
inline constexpr std::array<DataFormatRow, NumDataFormatEntries> DATA_FORMAT_ROWS{{
    {"FormatInvalid", 0, 0, 0},
    {"Format8", 1, 8, 8},
    {"Format16", 1, 16, 16},
    {"Format8_8", 2, 16, 16},
    {"Format32", 1, 32, 32},
    {"Format16_16", 2, 32, 32},
    {"Format10_11_11", 3, 32, 32},
    {"Format11_11_10", 3, 32, 32},
    {"Format10_10_10_2", 4, 32, 32},
    {"Format2_10_10_10", 4, 32, 32},
    {"Format8_8_8_8", 4, 32, 32},
    {"Format32_32", 2, 64, 64},
    {"Format16_16_16_16", 4, 64, 64},
    {"Format32_32_32", 3, 96, 96},
    {"Format32_32_32_32", 4, 128, 128},
    Hole, // 15
    {"Format5_6_5", 3, 16, 16},
    {"Format1_5_5_5", 4, 16, 16},
    {"Format5_5_5_1", 4, 16, 16},
    {"Format4_4_4_4", 4, 16, 16},
    {"Format8_24", 2, 32, 32},
    {"Format24_8", 2, 32, 32},
    {"FormatX24_8_32", 2, 64, 64},
    Hole, Hole, Hole, Hole, Hole, Hole, Hole, Hole, Hole, // 23 to 31
    {"FormatGB_GR", 3, 16, 16},
    {"FormatBG_RG", 3, 16, 16},
    {"Format5_9_9_9", 4, 32, 32},
    {"FormatBc1", 4, 64, 4},
    {"FormatBc2", 4, 128, 8},
    {"FormatBc3", 4, 128, 8},
    {"FormatBc4", 1, 64, 4},
    {"FormatBc5", 2, 128, 8},
    {"FormatBc6", 3, 128, 8},
    {"FormatBc7", 4, 128, 8},
}};

template <u32 DataFormatRow::*Column>
constexpr std::array<u32, NumDataFormatEntries> MakeColumn() {
    std::array<u32, NumDataFormatEntries> column{};
    for (std::size_t i = 0; i < NumDataFormatEntries; ++i) {
        column[i] = DATA_FORMAT_ROWS[i].*Column;
    }
    return column;
}
} // namespace Detail

// Components, bits per block and bits per element of the data formats 0 to 41; the holes
// answer 0 components and 0xFFFFFFFF bits.
inline constexpr auto NUM_COMPONENTS = Detail::MakeColumn<&Detail::DataFormatRow::components>();
inline constexpr auto BITS_PER_BLOCK = Detail::MakeColumn<&Detail::DataFormatRow::bits_per_block>();
inline constexpr auto BITS_PER_ELEMENT =
    Detail::MakeColumn<&Detail::DataFormatRow::bits_per_element>();

// Enumerator names, also used when formats are printed in log lines. A value without a name
// is an invariant failure.
[[nodiscard]] std::string_view NameOf(DataFormat format);
[[nodiscard]] std::string_view NameOf(NumberFormat format);

// Table lookups for the data formats below 42; larger values are an invariant failure.
[[nodiscard]] u32 NumComponents(DataFormat format);
[[nodiscard]] u32 NumBitsPerBlock(DataFormat format);
[[nodiscard]] u32 NumBitsPerElement(DataFormat format);

// The conversion a shader applies to read or write a number format the host lacks.
[[nodiscard]] NumberConversion MapNumberConversion(NumberFormat num_fmt, DataFormat data_fmt);

// The format the host uses in place of a guest format.
[[nodiscard]] DataFormat RemapDataFormat(DataFormat format);
[[nodiscard]] NumberFormat RemapNumberFormat(NumberFormat num_fmt, DataFormat data_fmt);
// The destination selectors of a descriptor, rearranged for the component order of its format.
[[nodiscard]] CompMapping RemapSwizzle(DataFormat format, CompMapping swizzle);

[[nodiscard]] constexpr NumberClass GetNumberClass(NumberFormat num_fmt) {
    switch (num_fmt) {
    case NumberFormat::Uint:
        return NumberClass::Uint;
    case NumberFormat::Sint:
        return NumberClass::Sint;
    default:
        return NumberClass::Float;
    }
}

[[nodiscard]] constexpr bool IsInteger(NumberFormat num_fmt) {
    return num_fmt == NumberFormat::Uint || num_fmt == NumberFormat::Sint;
}

[[nodiscard]] constexpr bool IsFmask(DataFormat format) {
    return format >= DataFormat::FormatFmask8_S2_F1 && format <= DataFormat::FormatFmask64_S16_F8;
}

} // namespace AmdGpu
