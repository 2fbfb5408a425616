/*
 * Translates guest pixel formats into substitutes for the host and answers name and size queries
 * from the per-format tables. For one guest format, RemapDataFormat picks the bit layout,
 * RemapNumberFormat how the host reads the bits, MapNumberConversion the arithmetic that restores
 * the guest's reading, and RemapSwizzle the component order. MapNumberConversion has to see the
 * guest's number format: Uscaled gives UintToUscaled, but its remapped form Uint gives None.
 * Nothing is kept between calls.
 */
#include "video_core/amdgpu/pixel_format.h"

#include "common/assert.h"

namespace AmdGpu {

float CompMapping::ApplySingle(const std::array<float, 4>& values, CompSwizzle swizzle) {
    switch (swizzle) {
    case CompSwizzle::Zero:
        return 0.0f;
    case CompSwizzle::One:
        return 1.0f;
    case CompSwizzle::Red:
        return values[0];
    case CompSwizzle::Green:
        return values[1];
    case CompSwizzle::Blue:
        return values[2];
    case CompSwizzle::Alpha:
        return values[3];
    }
    UNREACHABLE();
}

std::string_view NameOf(DataFormat format) {
    const auto index = static_cast<u32>(format);
    // The bound is tested first so that the row is read only for values 0 to 41. Value 15 passes
    // it but is a hole with an empty name, and FormatFmask8_S2_F1 (44) fails it; both end in the
    // failure below.
    if (index < NumDataFormatEntries && !Detail::DATA_FORMAT_ROWS[index].name.empty()) {
        return Detail::DATA_FORMAT_ROWS[index].name;
    }
    UNREACHABLE();
}

std::string_view NameOf(NumberFormat format) {
    switch (format) {
    case NumberFormat::Unorm:
        return "Unorm";
    case NumberFormat::Snorm:
        return "Snorm";
    case NumberFormat::Uscaled:
        return "Uscaled";
    case NumberFormat::Sscaled:
        return "Sscaled";
    case NumberFormat::Uint:
        return "Uint";
    case NumberFormat::Sint:
        return "Sint";
    case NumberFormat::SnormNz:
        return "SnormNz";
    case NumberFormat::Float:
        return "Float";
    case NumberFormat::Srgb:
        return "Srgb";
    case NumberFormat::Ubnorm:
        return "Ubnorm";
    case NumberFormat::UbnormNz:
        return "UbnormNz";
    case NumberFormat::Ubint:
        return "Ubint";
    case NumberFormat::Ubscaled:
        // Printed under this name in every log line that shows the format.
        return "Unscaled";
    }
    UNREACHABLE();
}

namespace {
// Holes pass the bound check, so value 15 returns 0 components or 0xFFFFFFFF bits; callers must
// not multiply such a size.
u32 LookUp(const std::array<u32, NumDataFormatEntries>& table, DataFormat format) {
    const auto index = static_cast<u32>(format);
    ASSERT_MSG(index < NumDataFormatEntries, "Invalid data format = {}", index);
    return table[index];
}

// Shared by MapNumberConversion and RemapNumberFormat so that both switch to integers for the same
// Unorm formats.
bool IsFormat32Family(DataFormat format) {
    return format == DataFormat::Format32 || format == DataFormat::Format32_32 ||
           format == DataFormat::Format32_32_32 || format == DataFormat::Format32_32_32_32;
}
} // namespace

u32 NumComponents(DataFormat format) {
    return LookUp(NUM_COMPONENTS, format);
}

u32 NumBitsPerBlock(DataFormat format) {
    return LookUp(BITS_PER_BLOCK, format);
}

// Differs from NumBitsPerBlock for block-compressed formats: FormatBc1 has 64 bits per block of 16
// texels, so 4 here.
u32 NumBitsPerElement(DataFormat format) {
    return LookUp(BITS_PER_ELEMENT, format);
}

// Must stay in step with RemapNumberFormat: each conversion here expects the host type chosen
// there, such as Uint for UintToUscaled or Sint for Sint8ToSnormNz.
NumberConversion MapNumberConversion(NumberFormat num_fmt, DataFormat data_fmt) {
    switch (num_fmt) {
    case NumberFormat::Unorm:
        return IsFormat32Family(data_fmt) ? NumberConversion::Uint32ToUnorm
                                          : NumberConversion::None;
    case NumberFormat::Uscaled:
        return NumberConversion::UintToUscaled;
    case NumberFormat::Sscaled:
        return NumberConversion::SintToSscaled;
    case NumberFormat::SnormNz:
        // The component width selects the conversion, because the integer range to be scaled
        // differs between 8 and 16 bits.
        switch (data_fmt) {
        case DataFormat::Format8:
        case DataFormat::Format8_8:
        case DataFormat::Format8_8_8_8:
            return NumberConversion::Sint8ToSnormNz;
        case DataFormat::Format16:
        case DataFormat::Format16_16:
        case DataFormat::Format16_16_16_16:
            return NumberConversion::Sint16ToSnormNz;
        default:
            UNREACHABLE_MSG("data_fmt = {}", static_cast<u32>(data_fmt));
        }
    case NumberFormat::Srgb:
        return data_fmt == DataFormat::FormatBc6 ? NumberConversion::SrgbToNorm
                                                 : NumberConversion::None;
    case NumberFormat::Ubnorm:
        return NumberConversion::UnormToUbnorm;
    default:
        return NumberConversion::None;
    }
}

DataFormat RemapDataFormat(DataFormat format) {
    switch (format) {
    case DataFormat::Format11_11_10:
        return DataFormat::Format10_11_11;
    case DataFormat::Format10_10_10_2:
        return DataFormat::Format2_10_10_10;
    case DataFormat::Format5_5_5_1:
        return DataFormat::Format1_5_5_5;
    default:
        return format;
    }
}

// Unorm on Format32_32 becomes Uint here, and MapNumberConversion answers Uint32ToUnorm for the
// same pair.
NumberFormat RemapNumberFormat(NumberFormat num_fmt, DataFormat data_fmt) {
    switch (num_fmt) {
    case NumberFormat::Unorm:
        return IsFormat32Family(data_fmt) ? NumberFormat::Uint : NumberFormat::Unorm;
    case NumberFormat::Uscaled:
        return NumberFormat::Uint;
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        return NumberFormat::Sint;
    case NumberFormat::Float:
        return data_fmt == DataFormat::Format8 ? NumberFormat::Uint : NumberFormat::Float;
    case NumberFormat::Srgb:
        switch (data_fmt) {
        case DataFormat::FormatBc4:
        case DataFormat::FormatBc5:
        case DataFormat::FormatBc6:
            return NumberFormat::Unorm;
        default:
            return NumberFormat::Srgb;
        }
    case NumberFormat::Ubnorm:
        return NumberFormat::Unorm;
    default:
        return num_fmt;
    }
}

CompMapping RemapSwizzle(DataFormat format, CompMapping swizzle) {
    const auto [x, y, z, w] = swizzle.Array();
    switch (format) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32: {
        // A single-component format has no alpha to select, so Alpha reads the one stored
        // component: (Red, Zero, Zero, Alpha) becomes (Red, Zero, Zero, Red).
        const auto no_alpha = [](CompSwizzle s) {
            return s == CompSwizzle::Alpha ? CompSwizzle::Red : s;
        };
        return {no_alpha(x), no_alpha(y), no_alpha(z), no_alpha(w)};
    }
    // Format11_11_10 and Format10_10_10_2 are matched by their guest values; once through
    // RemapDataFormat they would reach the default and keep their order.
    case DataFormat::Format11_11_10:
    case DataFormat::Format5_6_5:
    case DataFormat::Format1_5_5_5:
        return {z, y, x, w};
    case DataFormat::Format10_10_10_2:
        // The identity (Red, Green, Blue, Alpha) becomes (Alpha, Blue, Green, Red).
        return {w, z, y, x};
    case DataFormat::Format4_4_4_4:
        return {y, z, w, x};
    default:
        return swizzle;
    }
}

} // namespace AmdGpu
