/*
 * Translates the guest GPU's register enumerations and packed clear words into Vulkan values.
 * Surface formats come from a row list that is flattened at compile time into a table indexed by
 * data and number format; depth formats are searched row by row, and the other enumerations go
 * through switches, range-checked casts or a small primitive table. Nothing here keeps mutable
 * state, so the calls need no order. The Try functions report an unknown value as eUndefined or
 * nullopt, and their plain counterparts treat it as a failure. Where Vulkan has no exact match, a
 * close one is substituted.
 */
#include "video_core/renderer_vulkan/liverpool_to_vk.h"

#include <array>
#include <bit>

#include "common/assert.h"
#include "common/number_utils.h"

namespace Vulkan::LiverpoolToVK {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using ZFormat = AmdGpu::DepthBuffer::ZFormat;
using StencilFormat = AmdGpu::DepthBuffer::StencilFormat;
using F = vk::FormatFeatureFlagBits2;

// The feature sets paired with formats in the tables below. This is the widest colour set; the
// WithoutFormat bits cover storage access from shaders that do not declare the image format.
constexpr vk::FormatFeatureFlags2 Full = F::eSampledImage | F::eStorageImage | F::eVertexBuffer |
                                         F::eColorAttachment | F::eTransferSrc | F::eTransferDst |
                                         F::eStorageReadWithoutFormat |
                                         F::eStorageWriteWithoutFormat;
// Everything in Full except vertex fetch, for the 16-bit packed colour formats.
constexpr vk::FormatFeatureFlags2 Packed = Full & ~vk::FormatFeatureFlags2{F::eVertexBuffer};
// For the sRGB formats that can be rendered to: they are sampled and drawn into, but not used as
// storage images or vertex data.
constexpr vk::FormatFeatureFlags2 Target =
    F::eSampledImage | F::eColorAttachment | F::eTransferSrc | F::eTransferDst;
// For rows that serve as vertex data or sampled images but never as colour targets or storage,
// such as the three-component 32-bit formats.
constexpr vk::FormatFeatureFlags2 Vertex =
    F::eSampledImage | F::eVertexBuffer | F::eTransferSrc | F::eTransferDst;
constexpr vk::FormatFeatureFlags2 Sampled = F::eSampledImage | F::eTransferSrc | F::eTransferDst;
// Carries no sampling or transfer bits, so anyone who needs those for a depth image has to ask for
// them separately.
constexpr vk::FormatFeatureFlags2 Depth = F::eDepthStencilAttachment;

using D = DataFormat;
using N = NumberFormat;
using VF = vk::Format;

// Ties a guest data and number format pair to a Vulkan format. Each pair may appear only once,
// because a later row would overwrite the earlier one in the lookup table; two pairs may share a
// Vulkan format, as Snorm and SnormNz of 16_16_16_16 do. The length is written out, so a new row
// means raising it: surplus rows fail to compile, while missing ones would leave value-initialised
// entries at the end.
constexpr std::array<SurfaceFormatInfo, 80> surface_formats{{
    {D::FormatInvalid, N::Unorm, VF::eUndefined, {}},
    {D::FormatInvalid, N::Snorm, VF::eUndefined, {}},
    {D::FormatInvalid, N::Uscaled, VF::eUndefined, {}},
    {D::FormatInvalid, N::Sscaled, VF::eUndefined, {}},
    {D::FormatInvalid, N::Uint, VF::eUndefined, {}},
    {D::FormatInvalid, N::Sint, VF::eUndefined, {}},
    {D::FormatInvalid, N::SnormNz, VF::eUndefined, {}},
    {D::FormatInvalid, N::Float, VF::eUndefined, {}},
    {D::FormatInvalid, N::Srgb, VF::eUndefined, {}},
    {D::FormatInvalid, N::Ubnorm, VF::eUndefined, {}},
    {D::FormatInvalid, N::UbnormNz, VF::eUndefined, {}},
    {D::FormatInvalid, N::Ubint, VF::eUndefined, {}},
    {D::FormatInvalid, N::Ubscaled, VF::eUndefined, {}},
    {D::Format8, N::Unorm, VF::eR8Unorm, Full},
    {D::Format8, N::Snorm, VF::eR8Snorm, Full},
    {D::Format8, N::Uint, VF::eR8Uint, Full},
    {D::Format8, N::Sint, VF::eR8Sint, Full},
    {D::Format8, N::Srgb, VF::eR8Srgb, Target},
    {D::Format16, N::Unorm, VF::eR16Unorm, Full},
    {D::Format16, N::Snorm, VF::eR16Snorm, Full},
    {D::Format16, N::Uint, VF::eR16Uint, Full},
    {D::Format16, N::Sint, VF::eR16Sint, Full},
    {D::Format16, N::Float, VF::eR16Sfloat, Full},
    {D::Format8_8, N::Unorm, VF::eR8G8Unorm, Full},
    {D::Format8_8, N::Snorm, VF::eR8G8Snorm, Full},
    {D::Format8_8, N::Uint, VF::eR8G8Uint, Full},
    {D::Format8_8, N::Sint, VF::eR8G8Sint, Full},
    {D::Format8_8, N::Srgb, VF::eR8G8Srgb, Target},
    {D::Format32, N::Uint, VF::eR32Uint, Full},
    {D::Format32, N::Sint, VF::eR32Sint, Full},
    {D::Format32, N::Float, VF::eR32Sfloat, Full},
    {D::Format16_16, N::Unorm, VF::eR16G16Unorm, Full},
    {D::Format16_16, N::Snorm, VF::eR16G16Snorm, Full},
    {D::Format16_16, N::Uint, VF::eR16G16Uint, Full},
    {D::Format16_16, N::Sint, VF::eR16G16Sint, Full},
    {D::Format16_16, N::Float, VF::eR16G16Sfloat, Full},
    {D::Format10_11_11, N::Float, VF::eB10G11R11UfloatPack32, Full},
    {D::Format2_10_10_10, N::Unorm, VF::eA2B10G10R10UnormPack32, Full},
    {D::Format2_10_10_10, N::Snorm, VF::eA2B10G10R10SnormPack32, Full},
    {D::Format2_10_10_10, N::Uint, VF::eA2B10G10R10UintPack32, Full},
    {D::Format2_10_10_10, N::Sint, VF::eA2B10G10R10SintPack32, Full},
    {D::Format8_8_8_8, N::Unorm, VF::eR8G8B8A8Unorm, Full},
    {D::Format8_8_8_8, N::Snorm, VF::eR8G8B8A8Snorm, Full},
    {D::Format8_8_8_8, N::Uint, VF::eR8G8B8A8Uint, Full},
    {D::Format8_8_8_8, N::Sint, VF::eR8G8B8A8Sint, Full},
    {D::Format8_8_8_8, N::Srgb, VF::eR8G8B8A8Srgb, Target},
    {D::Format32_32, N::Uint, VF::eR32G32Uint, Full},
    {D::Format32_32, N::Sint, VF::eR32G32Sint, Full},
    {D::Format32_32, N::Float, VF::eR32G32Sfloat, Full},
    {D::Format16_16_16_16, N::Unorm, VF::eR16G16B16A16Unorm, Full},
    {D::Format16_16_16_16, N::Snorm, VF::eR16G16B16A16Snorm, Full},
    {D::Format16_16_16_16, N::Uint, VF::eR16G16B16A16Uint, Full},
    {D::Format16_16_16_16, N::Sint, VF::eR16G16B16A16Sint, Full},
    {D::Format16_16_16_16, N::SnormNz, VF::eR16G16B16A16Snorm, Vertex},
    {D::Format16_16_16_16, N::Float, VF::eR16G16B16A16Sfloat, Full},
    {D::Format32_32_32, N::Uint, VF::eR32G32B32Uint, Vertex},
    {D::Format32_32_32, N::Sint, VF::eR32G32B32Sint, Vertex},
    {D::Format32_32_32, N::Float, VF::eR32G32B32Sfloat, Vertex},
    {D::Format32_32_32_32, N::Uint, VF::eR32G32B32A32Uint, Full},
    {D::Format32_32_32_32, N::Sint, VF::eR32G32B32A32Sint, Full},
    {D::Format32_32_32_32, N::Float, VF::eR32G32B32A32Sfloat, Full},
    {D::Format5_6_5, N::Unorm, VF::eR5G6B5UnormPack16, Packed},
    {D::Format1_5_5_5, N::Unorm, VF::eA1R5G5B5UnormPack16, Packed},
    {D::Format5_5_5_1, N::Unorm, VF::eR5G5B5A1UnormPack16, Packed},
    {D::Format4_4_4_4, N::Unorm, VF::eB4G4R4A4UnormPack16, Packed},
    {D::Format5_9_9_9, N::Float, VF::eE5B9G9R9UfloatPack32, Sampled},
    {D::FormatBc1, N::Unorm, VF::eBc1RgbaUnormBlock, Sampled},
    {D::FormatBc1, N::Srgb, VF::eBc1RgbaSrgbBlock, Sampled},
    {D::FormatBc2, N::Unorm, VF::eBc2UnormBlock, Sampled},
    {D::FormatBc2, N::Srgb, VF::eBc2SrgbBlock, Sampled},
    {D::FormatBc3, N::Unorm, VF::eBc3UnormBlock, Sampled},
    {D::FormatBc3, N::Srgb, VF::eBc3SrgbBlock, Sampled},
    {D::FormatBc4, N::Unorm, VF::eBc4UnormBlock, Sampled},
    {D::FormatBc4, N::Snorm, VF::eBc4SnormBlock, Sampled},
    {D::FormatBc5, N::Unorm, VF::eBc5UnormBlock, Sampled},
    {D::FormatBc5, N::Snorm, VF::eBc5SnormBlock, Sampled},
    {D::FormatBc6, N::Unorm, VF::eBc6HUfloatBlock, Sampled},
    {D::FormatBc6, N::Snorm, VF::eBc6HSfloatBlock, Sampled},
    {D::FormatBc7, N::Unorm, VF::eBc7UnormBlock, Sampled},
    {D::FormatBc7, N::Srgb, VF::eBc7SrgbBlock, Sampled},
}};

// Stencil without depth still gets D32SfloatS8Uint, the same format as Z32Float with Stencil8, so
// a depth part exists there even though the guest has none. Invalid for both is a valid request
// that yields eUndefined, not an error.
constexpr std::array<DepthFormatInfo, 6> depth_formats{{
    {ZFormat::Invalid, StencilFormat::Invalid, VF::eUndefined, Depth},
    {ZFormat::Invalid, StencilFormat::Stencil8, VF::eD32SfloatS8Uint, Depth},
    {ZFormat::Z16, StencilFormat::Invalid, VF::eD16Unorm, Depth},
    {ZFormat::Z16, StencilFormat::Stencil8, VF::eD16UnormS8Uint, Depth},
    {ZFormat::Z32Float, StencilFormat::Invalid, VF::eD32Sfloat, Depth},
    {ZFormat::Z32Float, StencilFormat::Stencil8, VF::eD32SfloatS8Uint, Depth},
}};

// Built at compile time, so it is complete before any lookup.
constexpr std::array<vk::Format, SurfaceFormatTableSize> surface_format_table = [] {
    std::array<vk::Format, SurfaceFormatTableSize> table{};
    // Pairs that no row fills keep eUndefined, and that is how a lookup recognises an unsupported
    // combination.
    table.fill(vk::Format::eUndefined);
    for (const SurfaceFormatInfo& row : surface_formats) {
        // The lookup uses the same index function, so both sides agree on the place. An index
        // outside the array would stop compilation here, since the table is evaluated as a
        // constant.
        table[GetSurfaceFormatTableIndex(row.data_format, row.number_format)] = row.vk_format;
    }
    return table;
}();

// Only pairs within the register field widths (6 and 4 bits) have a place in the array.
bool InTable(DataFormat data_format, NumberFormat num_format) {
    // The highest values let through are 63 and 15. TrySurfaceFormat relies on this check to avoid
    // reading past the table when an enum holds an out-of-range number.
    return static_cast<u32>(data_format) < 64 && static_cast<u32>(num_format) < 16;
}

} // namespace

// The span views a constant with static storage, so callers may keep it for the life of the
// program.
std::span<const SurfaceFormatInfo> SurfaceFormats() {
    return surface_formats;
}

std::span<const DepthFormatInfo> DepthFormats() {
    return depth_formats;
}

// Returns eUndefined both for a pair outside the table and for one without a row, and also for the
// listed FormatInvalid rows; a caller that must tell these apart has to look at the inputs.
vk::Format TrySurfaceFormat(DataFormat data_format, NumberFormat num_format) {
    if (!InTable(data_format, num_format)) {
        return vk::Format::eUndefined;
    }
    return surface_format_table[GetSurfaceFormatTableIndex(data_format, num_format)];
}

vk::Format SurfaceFormat(DataFormat data_format, NumberFormat num_format) {
    const vk::Format format = TrySurfaceFormat(data_format, num_format);
    // FormatInvalid is excused because eUndefined is its proper answer, whatever the number
    // format. Any other pair without a row trips the assert, for example Format8 with Float.
    ASSERT_MSG(format != vk::Format::eUndefined || data_format == DataFormat::FormatInvalid,
               "Unknown data_format={} and num_format={}", static_cast<u32>(data_format),
               static_cast<u32>(num_format));
    return format;
}

// Finds the depth format with the same number of bits per texel as a colour format: 16 bits give
// D16Unorm and 32 bits give D32Sfloat, for the integer format as well. Here eUndefined simply
// means that there is no counterpart, and no assert is raised, so callers must check for it.
vk::Format PromoteFormatToDepth(vk::Format format) {
    switch (format) {
    case vk::Format::eR16Unorm:
        return vk::Format::eD16Unorm;
    case vk::Format::eR32Uint:
    case vk::Format::eR32Sfloat:
        return vk::Format::eD32Sfloat;
    default:
        return vk::Format::eUndefined;
    }
}

// A plain search is enough for so few rows. The pair must match in both parts; an unlisted pair
// trips the assert, and eUndefined is the result if execution continues past it.
vk::Format DepthFormat(ZFormat z_format, StencilFormat stencil_format) {
    for (const DepthFormatInfo& row : depth_formats) {
        if (row.z_format == z_format && row.stencil_format == stencil_format) {
            return row.vk_format;
        }
    }
    ASSERT_MSG(false, "Unknown z_format={} and stencil_format={}", static_cast<u32>(z_format),
               static_cast<u32>(stencil_format));
    return vk::Format::eUndefined;
}

namespace {

// Extracts the bits from first to last, both included, and moves them down to bit 0. For
// Bits(0xABCD, 4, 11) the count is 8, the shift gives 0xABC and the mask 0xFF leaves 0xBC. Needs
// first <= last <= 31.
constexpr u32 Bits(u32 word, u32 first, u32 last) {
    const u32 count = last - first + 1;
    // A full-width request is handled apart because shifting 1u left by 32 is undefined in C++.
    return count == 32 ? word : (word >> first) & ((1u << count) - 1);
}

// Keeps a float as its raw bit pattern, so that float and integer components can share one u32
// array in the clear-colour code.
u32 FloatBits(f32 value) {
    return std::bit_cast<u32>(value);
}

// Chooses one output component from the four unpacked ones. Values pass through as raw bits, so
// the selection works without knowing whether they are floats or integers.
u32 ApplySwizzle(const std::array<u32, 4>& components, AmdGpu::CompSwizzle swizzle) {
    switch (swizzle) {
    case AmdGpu::CompSwizzle::Zero:
        return 0;
    case AmdGpu::CompSwizzle::One:
        return FloatBits(1.0f);
    case AmdGpu::CompSwizzle::Red:
        return components[0];
    case AmdGpu::CompSwizzle::Green:
        return components[1];
    case AmdGpu::CompSwizzle::Blue:
        return components[2];
    case AmdGpu::CompSwizzle::Alpha:
        return components[3];
    }
    UNREACHABLE();
}

} // namespace

// Works in three stages: classify the number format, unpack the two clear words into four
// components in the order of their position in the word, then let the buffer's swizzle put them in
// colour order. An unsupported format or number type is logged and replaced by a default instead
// of stopping the emulator.
vk::ClearValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer) {
    using namespace NumberUtils;
    const AmdGpu::CompMapping swap = color_buffer.Swizzle();
    const DataFormat format = color_buffer.info.format.Value();
    const NumberFormat number = color_buffer.GetFixedNumberFormat();
    const u32 c0 = color_buffer.clear_word0;
    const u32 c1 = color_buffer.clear_word1;
    const bool integer = number == NumberFormat::Uint || number == NumberFormat::Sint;
    // sRGB clear bytes are unpacked exactly like Unorm ones. The cases with 16-bit or 10-bit Unorm
    // fields compare with Unorm directly, so sRGB counts as unsupported there.
    const bool unorm = number == NumberFormat::Unorm || number == NumberFormat::Srgb;
    const bool snorm = number == NumberFormat::Snorm;
    const bool is_float = number == NumberFormat::Float;

    // Components that a format lacks keep these defaults: zero, and one for the last. One depends
    // on the number type: integer 1, or 0x3F800000, the bits of 1.0f. A Format8 clear, for
    // instance, replaces only c[0].
    std::array<u32, 4> c{0, 0, 0, integer ? 1u : FloatBits(1.0f)};
    // These helpers narrow an extracted field to the type its converter takes and return the
    // result as float bits. The signed 8-bit cast matters: a field of 0xFF becomes -1 before it is
    // normalised.
    const auto u8f = [](u32 v) { return FloatBits(U8ToUnorm(static_cast<u8>(v))); };
    const auto s8f = [](u32 v) { return FloatBits(S8ToSnorm(static_cast<s8>(v))); };
    const auto u16f = [](u32 v) { return FloatBits(U16ToUnorm(static_cast<u16>(v))); };
    const auto s16f = [](u32 v) { return FloatBits(S16ToSnorm(static_cast<s16>(v))); };
    const auto h16f = [](u32 v) { return FloatBits(Uf16ToF32(static_cast<u16>(v))); };
    const auto u10f = [](u32 v) { return FloatBits(U10ToUnorm(static_cast<u16>(v))); };
    const auto s10f = [](u32 v) { return FloatBits(S10ToSnorm(static_cast<s16>(v))); };
    const auto u2f = [](u32 v) { return FloatBits(U2ToUnorm(static_cast<u8>(v))); };
    const auto s2f = [](u32 v) { return FloatBits(S2ToSnorm(static_cast<s8>(v))); };

    // Two flags, so that the log can tell a format that is not handled at all from one that merely
    // lacks this number type.
    bool known_number = true;
    bool known_format = true;
    switch (format) {
    case DataFormat::Format8:
        if (integer) {
            c[0] = c0;
        } else if (snorm) {
            c[0] = s8f(Bits(c0, 0, 7));
        } else if (unorm) {
            c[0] = u8f(Bits(c0, 0, 7));
        } else {
            known_number = false;
        }
        break;
    case DataFormat::Format16:
        if (number == NumberFormat::Unorm) {
            c[0] = u16f(Bits(c0, 0, 15));
        } else if (snorm) {
            c[0] = s16f(Bits(c0, 0, 15));
        } else if (integer) {
            c[0] = c0;
        } else if (is_float) {
            c[0] = h16f(Bits(c0, 0, 15));
        } else {
            known_number = false;
        }
        break;
    case DataFormat::Format8_8:
        if (integer) {
            c[0] = Bits(c0, 0, 7);
            c[1] = Bits(c0, 8, 15);
        } else if (snorm) {
            c[0] = s8f(Bits(c0, 0, 7));
            c[1] = s8f(Bits(c0, 8, 15));
        } else if (unorm) {
            c[0] = u8f(Bits(c0, 0, 7));
            c[1] = u8f(Bits(c0, 8, 15));
        } else {
            known_number = false;
        }
        break;
    case DataFormat::Format32:
        // A 32-bit component already has the bits Vulkan expects, so integers and floats alike are
        // copied without conversion. A normalised 32-bit type has no decoding here.
        if (integer || is_float) {
            c[0] = c0;
        } else {
            known_number = false;
        }
        break;
    case DataFormat::Format16_16:
        // The first component is the low half of the word: with c0 = 0xFFFF0000, c[0] comes from
        // 0x0000 and c[1] from 0xFFFF.
        if (number == NumberFormat::Unorm) {
            c[0] = u16f(Bits(c0, 0, 15));
            c[1] = u16f(Bits(c0, 16, 31));
        } else if (snorm) {
            c[0] = s16f(Bits(c0, 0, 15));
            c[1] = s16f(Bits(c0, 16, 31));
        } else if (integer) {
            c[0] = Bits(c0, 0, 15);
            c[1] = Bits(c0, 16, 31);
        } else if (is_float) {
            c[0] = h16f(Bits(c0, 0, 15));
            c[1] = h16f(Bits(c0, 16, 31));
        } else {
            known_number = false;
        }
        break;
    case DataFormat::Format10_11_11:
        // Three unsigned small floats fill the word from the bottom, 11 + 11 + 10 = 32 bits. The
        // number type is not consulted, and the last component keeps its default of one.
        c[0] = FloatBits(Uf11ToF32(static_cast<u16>(Bits(c0, 0, 10))));
        c[1] = FloatBits(Uf11ToF32(static_cast<u16>(Bits(c0, 11, 21))));
        c[2] = FloatBits(Uf10ToF32(static_cast<u16>(Bits(c0, 22, 31))));
        break;
    case DataFormat::Format11_11_10:
        // The same packing with the 10-bit field at the low end, so the field widths and the
        // converters change places.
        c[0] = FloatBits(Uf10ToF32(static_cast<u16>(Bits(c0, 0, 9))));
        c[1] = FloatBits(Uf11ToF32(static_cast<u16>(Bits(c0, 10, 20))));
        c[2] = FloatBits(Uf11ToF32(static_cast<u16>(Bits(c0, 21, 31))));
        break;
    case DataFormat::Format10_10_10_2:
        if (number == NumberFormat::Unorm) {
            // The 2-bit field occupies the lowest bits and therefore lands in c[0], not in c[3].
            // The order follows the bit positions; it is the swizzle at the end that assigns the
            // colours.
            c = {u2f(Bits(c0, 0, 1)), u10f(Bits(c0, 2, 11)), u10f(Bits(c0, 12, 21)),
                 u10f(Bits(c0, 22, 31))};
        } else if (snorm) {
            c = {s2f(Bits(c0, 0, 1)), s10f(Bits(c0, 2, 11)), s10f(Bits(c0, 12, 21)),
                 s10f(Bits(c0, 22, 31))};
        } else if (integer) {
            c = {Bits(c0, 0, 1), Bits(c0, 2, 11), Bits(c0, 12, 21), Bits(c0, 22, 31)};
        } else {
            known_number = false;
        }
        break;
    case DataFormat::Format2_10_10_10:
        if (number == NumberFormat::Unorm) {
            // Mirrors the case above, with the 2-bit field on top. As Uint, c0 = 0xC00003FF
            // unpacks to 1023, 0, 0 and 3.
            c = {u10f(Bits(c0, 0, 9)), u10f(Bits(c0, 10, 19)), u10f(Bits(c0, 20, 29)),
                 u2f(Bits(c0, 30, 31))};
        } else if (snorm) {
            c = {s10f(Bits(c0, 0, 9)), s10f(Bits(c0, 10, 19)), s10f(Bits(c0, 20, 29)),
                 s2f(Bits(c0, 30, 31))};
        } else if (integer) {
            c = {Bits(c0, 0, 9), Bits(c0, 10, 19), Bits(c0, 20, 29), Bits(c0, 30, 31)};
        } else {
            known_number = false;
        }
        break;
    case DataFormat::Format8_8_8_8:
        if (integer) {
            c = {Bits(c0, 0, 7), Bits(c0, 8, 15), Bits(c0, 16, 23), Bits(c0, 24, 31)};
        } else if (snorm) {
            c = {s8f(Bits(c0, 0, 7)), s8f(Bits(c0, 8, 15)), s8f(Bits(c0, 16, 23)),
                 s8f(Bits(c0, 24, 31))};
        } else if (unorm) {
            c = {u8f(Bits(c0, 0, 7)), u8f(Bits(c0, 8, 15)), u8f(Bits(c0, 16, 23)),
                 u8f(Bits(c0, 24, 31))};
        } else {
            known_number = false;
        }
        break;
    case DataFormat::Format32_32:
        if (integer || is_float) {
            c[0] = c0;
            c[1] = c1;
        } else {
            known_number = false;
        }
        break;
    case DataFormat::Format16_16_16_16:
        if (number == NumberFormat::Unorm) {
            // Two components per word: c0 holds the first pair and c1 the second, each with its
            // low half first.
            c = {u16f(Bits(c0, 0, 15)), u16f(Bits(c0, 16, 31)), u16f(Bits(c1, 0, 15)),
                 u16f(Bits(c1, 16, 31))};
        } else if (snorm) {
            c = {s16f(Bits(c0, 0, 15)), s16f(Bits(c0, 16, 31)), s16f(Bits(c1, 0, 15)),
                 s16f(Bits(c1, 16, 31))};
        } else if (integer) {
            c = {Bits(c0, 0, 15), Bits(c0, 16, 31), Bits(c1, 0, 15), Bits(c1, 16, 31)};
        } else if (is_float) {
            c = {h16f(Bits(c0, 0, 15)), h16f(Bits(c0, 16, 31)), h16f(Bits(c1, 0, 15)),
                 h16f(Bits(c1, 16, 31))};
        } else {
            known_number = false;
        }
        break;
    case DataFormat::Format32_32_32_32:
        if (integer || is_float) {
            // Two words cannot hold four 32-bit components, so the first three share c0 and only
            // the last has its own value in c1.
            c = {c0, c0, c0, c1};
        } else {
            known_number = false;
        }
        break;
    case DataFormat::Format5_6_5:
        c[0] = FloatBits(U5ToUnorm(static_cast<u8>(Bits(c0, 0, 4))));
        c[1] = FloatBits(U6ToUnorm(static_cast<u8>(Bits(c0, 5, 10))));
        c[2] = FloatBits(U5ToUnorm(static_cast<u8>(Bits(c0, 11, 18))));
        break;
    case DataFormat::Format1_5_5_5:
        c[0] = FloatBits(U5ToUnorm(static_cast<u8>(Bits(c0, 0, 4))));
        c[1] = FloatBits(U5ToUnorm(static_cast<u8>(Bits(c0, 5, 9))));
        c[2] = FloatBits(U5ToUnorm(static_cast<u8>(Bits(c0, 10, 14))));
        c[3] = FloatBits(c0 >= 0x8000 ? 1.0f : 0.0f);
        break;
    case DataFormat::Format5_5_5_1:
        // The single bit is the lowest one, so it becomes c[0] as 0.0 or 1.0, and the three 5-bit
        // fields follow above it.
        c[0] = FloatBits((c0 & 1) != 0 ? 1.0f : 0.0f);
        c[1] = FloatBits(U5ToUnorm(static_cast<u8>(Bits(c0, 1, 5))));
        c[2] = FloatBits(U5ToUnorm(static_cast<u8>(Bits(c0, 6, 10))));
        c[3] = FloatBits(U5ToUnorm(static_cast<u8>(Bits(c0, 11, 15))));
        break;
    case DataFormat::Format4_4_4_4:
        c[0] = FloatBits(U4ToUnorm(static_cast<u8>(Bits(c0, 0, 3))));
        c[1] = FloatBits(U4ToUnorm(static_cast<u8>(Bits(c0, 4, 7))));
        c[2] = FloatBits(U4ToUnorm(static_cast<u8>(Bits(c0, 8, 11))));
        c[3] = FloatBits(U4ToUnorm(static_cast<u8>(Bits(c0, 12, 19))));
        break;
    default:
        known_format = false;
        break;
    }
    // At most one message is logged: when the format itself is unknown, its number type says
    // nothing useful.
    if (!known_format) {
        LOG_ERROR(Render_Vulkan, "Unsupported color buffer format: {}", AmdGpu::NameOf(format));
    } else if (!known_number) {
        LOG_ERROR(Render_Vulkan, "Unsupported number type {} for format {}",
                  AmdGpu::NameOf(number), AmdGpu::NameOf(format));
    }
    // The fallback is zero with a last component of one in the right number type, and it still
    // goes through the swizzle below.
    if (!known_format || !known_number) {
        c = {0, 0, 0, integer ? 1u : FloatBits(1.0f)};
    }

    vk::ClearValue value{};
    // Written through the integer member of the union because c holds finished bit patterns.
    // Vulkan reads the same storage as float, signed or unsigned according to the attachment's
    // format, so 0x3F800000 arrives as 1.0 in a float or normalised target.
    value.color.uint32 = std::array{ApplySwizzle(c, swap.r), ApplySwizzle(c, swap.g),
                                    ApplySwizzle(c, swap.b), ApplySwizzle(c, swap.a)};
    return value;
}

// Vulkan has a single Replace, which writes the reference value, so both guest replace variants
// map to it.
vk::StencilOp StencilOp(AmdGpu::StencilFunc op) {
    using S = AmdGpu::StencilFunc;
    switch (op) {
    case S::Keep:
        return vk::StencilOp::eKeep;
    case S::Zero:
        return vk::StencilOp::eZero;
    case S::Ones:
        // Vulkan has no operation that sets every bit. Replace has that effect only if the stencil
        // reference is all ones.
        LOG_WARNING(Render_Vulkan, "Unsupported stencil op {}, using Replace.",
                    static_cast<u32>(op));
        return vk::StencilOp::eReplace;
    case S::ReplaceTest:
    case S::ReplaceOp:
        return vk::StencilOp::eReplace;
    case S::AddClamp:
        return vk::StencilOp::eIncrementAndClamp;
    case S::SubClamp:
        return vk::StencilOp::eDecrementAndClamp;
    case S::Invert:
        return vk::StencilOp::eInvert;
    case S::AddWrap:
        return vk::StencilOp::eIncrementAndWrap;
    case S::SubWrap:
        return vk::StencilOp::eDecrementAndWrap;
    case S::And:
    case S::Or:
    case S::Xor:
    case S::Nand:
    case S::Nor:
    case S::Xnor:
        // Invert is the only bitwise stencil operation in Vulkan, so these leave the stored value
        // unchanged.
        LOG_WARNING(Render_Vulkan, "Unsupported bitwise stencil op {}, using Keep.",
                    static_cast<u32>(op));
        return vk::StencilOp::eKeep;
    }
    UNREACHABLE();
}

vk::CompareOp CompareOp(AmdGpu::CompareFunc func) {
    const u32 value = static_cast<u32>(func);
    // The check has to come before the cast, which would otherwise turn a stray number into a
    // CompareOp that Vulkan does not define.
    if (value > 7) {
        UNREACHABLE();
    }
    // The guest and Vulkan number the eight functions alike.
    return static_cast<vk::CompareOp>(value);
}

// A separate guest enumeration that relies on the same numbering as CompareOp, from 0 for never to
// 7 for always.
vk::CompareOp DepthCompare(AmdGpu::DepthCompare comp) {
    const u64 value = static_cast<u64>(comp);
    if (value > 7) {
        UNREACHABLE();
    }
    return static_cast<vk::CompareOp>(value);
}

namespace {

// Describes one guest primitive number. The number is the row's index and so is not stored.
struct PrimitiveRow {
    // False marks a gap in the guest numbering; IsPrimitiveCulled refuses such a row.
    bool known;
    // The answer of IsPrimitiveCulled: true for the triangle, quad, polygon and patch types, false
    // for points, lines and RectList.
    bool culled;
    // Kept apart from known because None and LineLoop are real guest types without a topology
    // here: IsPrimitiveCulled answers for them, while PrimitiveType fails.
    bool has_topology;
    vk::PrimitiveTopology topology;
};

using T = vk::PrimitiveTopology;
// Indexed by the guest's primitive number, so the order matters and the gap rows must stay:
// removing one would shift RectList away from index 17. RectList and QuadList become patch lists,
// which Vulkan accepts only in pipelines with tessellation stages.
constexpr std::array<PrimitiveRow, 22> primitive_rows{{
    {true, false, false, {}},                            // None
    {true, false, true, T::ePointList},                  // PointList
    {true, false, true, T::eLineList},                   // LineList
    {true, false, true, T::eLineStrip},                  // LineStrip
    {true, true, true, T::eTriangleList},                // TriangleList
    {true, true, true, T::eTriangleFan},                 // TriangleFan
    {true, true, true, T::eTriangleStrip},               // TriangleStrip
    {false, false, false, {}},                           // 7
    {false, false, false, {}},                           // 8
    {true, true, true, T::ePatchList},                   // PatchPrimitive
    {true, false, true, T::eLineListWithAdjacency},      // AdjLineList
    {true, false, true, T::eLineStripWithAdjacency},     // AdjLineStrip
    {true, true, true, T::eTriangleListWithAdjacency},   // AdjTriangleList
    {true, true, true, T::eTriangleStripWithAdjacency},  // AdjTriangleStrip
    {false, false, false, {}},                           // 14
    {false, false, false, {}},                           // 15
    {false, false, false, {}},                           // 16
    {true, false, true, T::ePatchList},                  // RectList
    {true, false, false, {}},                            // LineLoop
    {true, true, true, T::ePatchList},                   // QuadList
    {true, true, true, T::eTriangleStrip},               // QuadStrip (warned)
    {true, true, true, T::eTriangleFan},                 // Polygon
}};

} // namespace

bool IsPrimitiveCulled(AmdGpu::PrimitiveType type) {
    const u32 value = static_cast<u32>(type);
    // The size test comes first so that a number of 22 or more never indexes the array.
    if (value >= primitive_rows.size() || !primitive_rows[value].known) {
        UNREACHABLE();
    }
    return primitive_rows[value].culled;
}

// Unlike IsPrimitiveCulled, this tests has_topology, which rejects the gaps as well as None and
// LineLoop.
vk::PrimitiveTopology PrimitiveType(AmdGpu::PrimitiveType type) {
    const u32 value = static_cast<u32>(type);
    if (value >= primitive_rows.size() || !primitive_rows[value].has_topology) {
        UNREACHABLE_MSG("Unimplemented primitive type: {}", value);
    }
    // The row already holds the substitute; this only reports it, and does so on every call.
    if (type == AmdGpu::PrimitiveType::QuadStrip) {
        LOG_WARNING(Render_Vulkan, "Unimplemented primitive type, using TriangleStrip.");
    }
    return primitive_rows[value].topology;
}

vk::PolygonMode PolygonMode(AmdGpu::PolygonMode mode) {
    const u32 value = static_cast<u32>(mode);
    if (value > 2) {
        UNREACHABLE();
    }
    // Vulkan numbers fill, line and point as 0, 1 and 2, and the guest counts the other way, so
    // the value is mirrored: 0 becomes ePoint, 1 stays eLine and 2 becomes eFill.
    return static_cast<vk::PolygonMode>(2 - value);
}

vk::CullModeFlags CullMode(AmdGpu::CullMode mode) {
    const u32 value = static_cast<u32>(mode);
    // Larger values would set bits that are not cull-mode flags, so they are refused before the
    // cast.
    if (value > 3) {
        UNREACHABLE();
    }
    // None, Front, Back and FrontAndBack are the bits 0, 1, 2 and 3 in both.
    return static_cast<vk::CullModeFlags>(value);
}

vk::FrontFace FrontFace(AmdGpu::FrontFace face) {
    switch (face) {
    case AmdGpu::FrontFace::CounterClockwise:
        return vk::FrontFace::eCounterClockwise;
    case AmdGpu::FrontFace::Clockwise:
        return vk::FrontFace::eClockwise;
    }
    UNREACHABLE();
}

// Lets a caller probe a factor without risking a failure. An enum filled from register bits can
// hold a number without a name; such a value matches no case and ends as nullopt.
std::optional<vk::BlendFactor> TryBlendFactor(AmdGpu::BlendControl::BlendFactor factor) {
    using B = AmdGpu::BlendControl::BlendFactor;
    using V = vk::BlendFactor;
    switch (factor) {
    case B::Zero:
        return V::eZero;
    case B::One:
        return V::eOne;
    case B::SrcColor:
        return V::eSrcColor;
    case B::OneMinusSrcColor:
        return V::eOneMinusSrcColor;
    case B::SrcAlpha:
        return V::eSrcAlpha;
    case B::OneMinusSrcAlpha:
        return V::eOneMinusSrcAlpha;
    case B::DstAlpha:
        return V::eDstAlpha;
    case B::OneMinusDstAlpha:
        return V::eOneMinusDstAlpha;
    case B::DstColor:
        return V::eDstColor;
    case B::OneMinusDstColor:
        return V::eOneMinusDstColor;
    case B::SrcAlphaSaturate:
        return V::eSrcAlphaSaturate;
    case B::ConstantColor:
        return V::eConstantColor;
    case B::OneMinusConstantColor:
        return V::eOneMinusConstantColor;
    // The four Src1 factors read the fragment shader's second colour output, which needs Vulkan's
    // dualSrcBlend device feature.
    case B::Src1Color:
        return V::eSrc1Color;
    case B::InvSrc1Color:
        return V::eOneMinusSrc1Color;
    case B::Src1Alpha:
        return V::eSrc1Alpha;
    case B::InvSrc1Alpha:
        return V::eOneMinusSrc1Alpha;
    case B::ConstantAlpha:
        return V::eConstantAlpha;
    case B::OneMinusConstantAlpha:
        return V::eOneMinusConstantAlpha;
    }
    return std::nullopt;
}

// For callers that cannot go on without a factor: it shares the mapping above, so a factor added
// there is accepted here too.
vk::BlendFactor BlendFactor(AmdGpu::BlendControl::BlendFactor factor) {
    const std::optional<vk::BlendFactor> result = TryBlendFactor(factor);
    if (!result) {
        UNREACHABLE_MSG("Unknown blend factor: {}", static_cast<u32>(factor));
    }
    return *result;
}

// Tests the raw number with both ends included: 15 and 18 give true, 14 and 19 false. These bounds
// are tied to the guest numbering and must follow any change to it.
bool IsDualSourceBlendFactor(AmdGpu::BlendControl::BlendFactor factor) {
    const u32 value = static_cast<u32>(factor);
    return value >= 15 && value <= 18;
}

std::optional<vk::BlendOp> TryBlendOp(AmdGpu::BlendControl::BlendFunc func) {
    using B = AmdGpu::BlendControl::BlendFunc;
    switch (func) {
    case B::Add:
        return vk::BlendOp::eAdd;
    case B::Subtract:
        return vk::BlendOp::eSubtract;
    // For Min and Max, Vulkan ignores the blend factors and compares the unscaled colours.
    case B::Min:
        return vk::BlendOp::eMin;
    case B::Max:
        return vk::BlendOp::eMax;
    case B::ReverseSubtract:
        return vk::BlendOp::eReverseSubtract;
    }
    return std::nullopt;
}

vk::BlendOp BlendOp(AmdGpu::BlendControl::BlendFunc func) {
    const std::optional<vk::BlendOp> result = TryBlendOp(func);
    if (!result) {
        UNREACHABLE_MSG("Unknown blend op: {}", static_cast<u32>(func));
    }
    return *result;
}

// BrushXor is turned into Xor without any notice here; a caller that cares about the approximation
// has to use LogicOp or test for it.
std::optional<vk::LogicOp> TryLogicOp(AmdGpu::ColorControl::LogicOp logic_op) {
    using L = AmdGpu::ColorControl::LogicOp;
    using V = vk::LogicOp;
    switch (logic_op) {
    case L::Clear:
        return V::eClear;
    case L::Nor:
        return V::eNor;
    case L::AndInverted:
        return V::eAndInverted;
    case L::CopyInverted:
        return V::eCopyInverted;
    case L::AndReverse:
        return V::eAndReverse;
    case L::Invert:
        return V::eInvert;
    case L::BrushXor:
        return V::eXor; // the closest equivalent
    case L::Xor:
        return V::eXor;
    case L::Nand:
        return V::eNand;
    case L::And:
        return V::eAnd;
    case L::Equiv:
        return V::eEquivalent;
    case L::Noop:
        return V::eNoOp;
    case L::OrInverted:
        return V::eOrInverted;
    case L::Copy:
        return V::eCopy;
    case L::OrReverse:
        return V::eOrReverse;
    case L::Or:
        return V::eOr;
    case L::Set:
        return V::eSet;
    }
    return std::nullopt;
}

vk::LogicOp LogicOp(AmdGpu::ColorControl::LogicOp logic_op) {
    const std::optional<vk::LogicOp> result = TryLogicOp(logic_op);
    if (!result) {
        UNREACHABLE_MSG("Unknown logic op {}", static_cast<u32>(logic_op));
    }
    // The mapping itself stays silent, so the substitution is reported here, after the lookup has
    // succeeded.
    if (logic_op == AmdGpu::ColorControl::LogicOp::BrushXor) {
        LOG_WARNING(Render_Vulkan, "Unimplemented logic op {:#x}, using closest equivalent",
                    static_cast<u32>(logic_op));
    }
    return *result;
}

vk::SamplerAddressMode ClampMode(AmdGpu::ClampMode mode) {
    using C = AmdGpu::ClampMode;
    using V = vk::SamplerAddressMode;
    switch (mode) {
    case C::Wrap:
        return V::eRepeat;
    case C::Mirror:
        return V::eMirroredRepeat;
    case C::ClampLastTexel:
        return V::eClampToEdge;
    case C::MirrorOnceLastTexel:
        // This address mode needs Vulkan's samplerMirrorClampToEdge feature or the matching
        // extension.
        return V::eMirrorClampToEdge;
    case C::ClampBorder:
        return V::eClampToBorder;
    case C::ClampHalfBorder:
    case C::MirrorOnceHalfBorder:
    case C::MirrorOnceBorder:
        LOG_WARNING(Render_Vulkan, "Unimplemented clamp mode {}, using closest equivalent.",
                    static_cast<u64>(mode));
        // ClampHalfBorder keeps its border colour by going to the full border mode. The two
        // mirror-once modes keep their mirroring instead and stop at the edge texel, so the border
        // colour is never sampled for them.
        return mode == C::ClampHalfBorder ? V::eClampToBorder : V::eMirrorClampToEdge;
    }
    UNREACHABLE();
}

// The anisotropic variants reduce to their base filter because vk::Filter cannot express
// anisotropy; it has to be enabled separately in the sampler's create info.
vk::Filter Filter(AmdGpu::Filter filter) {
    switch (filter) {
    case AmdGpu::Filter::Point:
    case AmdGpu::Filter::AnisoPoint:
        return vk::Filter::eNearest;
    case AmdGpu::Filter::Bilinear:
    case AmdGpu::Filter::AnisoLinear:
        return vk::Filter::eLinear;
    }
    UNREACHABLE();
}

// Vulkan has no mode that turns mipmapping off, so None becomes nearest. To stay on one level, the
// sampler's LOD range must be limited as well.
vk::SamplerMipmapMode MipFilter(AmdGpu::MipFilter filter) {
    switch (filter) {
    case AmdGpu::MipFilter::None:
    case AmdGpu::MipFilter::Point:
        return vk::SamplerMipmapMode::eNearest;
    case AmdGpu::MipFilter::Linear:
        return vk::SamplerMipmapMode::eLinear;
    }
    UNREACHABLE();
}

// Only the floating-point border colours are produced. Custom works only with the custom border
// colour extension, and the sampler's create info must then supply the actual colour.
vk::BorderColor BorderColor(AmdGpu::BorderColor color) {
    switch (color) {
    case AmdGpu::BorderColor::TransparentBlack:
        return vk::BorderColor::eFloatTransparentBlack;
    case AmdGpu::BorderColor::OpaqueBlack:
        return vk::BorderColor::eFloatOpaqueBlack;
    case AmdGpu::BorderColor::White:
        return vk::BorderColor::eFloatOpaqueWhite;
    case AmdGpu::BorderColor::Custom:
        return vk::BorderColor::eFloatCustomEXT;
    }
    UNREACHABLE();
}

vk::ComponentSwizzle ComponentSwizzle(AmdGpu::CompSwizzle comp_swizzle) {
    switch (comp_swizzle) {
    case AmdGpu::CompSwizzle::Zero:
        return vk::ComponentSwizzle::eZero;
    case AmdGpu::CompSwizzle::One:
        return vk::ComponentSwizzle::eOne;
    case AmdGpu::CompSwizzle::Red:
        return vk::ComponentSwizzle::eR;
    case AmdGpu::CompSwizzle::Green:
        return vk::ComponentSwizzle::eG;
    case AmdGpu::CompSwizzle::Blue:
        return vk::ComponentSwizzle::eB;
    case AmdGpu::CompSwizzle::Alpha:
        return vk::ComponentSwizzle::eA;
    }
    UNREACHABLE();
}

// An unswizzled mapping comes out as explicit eR, eG, eB and eA, which Vulkan treats the same as
// eIdentity in those positions.
vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping comp_mapping) {
    return {
        .r = ComponentSwizzle(comp_mapping.r),
        .g = ComponentSwizzle(comp_mapping.g),
        .b = ComponentSwizzle(comp_mapping.b),
        .a = ComponentSwizzle(comp_mapping.a),
    };
}

// Accepts powers of two from 1 to 16. Anything else, including 0 and 3, is unreachable, so callers
// must pass a valid count.
vk::SampleCountFlagBits RawNumSamples(u32 num_samples) {
    switch (num_samples) {
    case 1:
        return vk::SampleCountFlagBits::e1;
    case 2:
        return vk::SampleCountFlagBits::e2;
    case 4:
        return vk::SampleCountFlagBits::e4;
    case 8:
        return vk::SampleCountFlagBits::e8;
    case 16:
        return vk::SampleCountFlagBits::e16;
    }
    UNREACHABLE();
}

// Returns the requested count if supported, and otherwise the next lower supported one. Asked for
// 8 with only 1 and 2 supported, it tries 4, rejects it, and returns 2.
vk::SampleCountFlagBits NumSamples(u32 num_samples, vk::SampleCountFlags supported_flags) {
    vk::SampleCountFlagBits flags = RawNumSamples(num_samples);
    // A single sample is accepted without consulting supported_flags, so the loop below starts at
    // 2 or more.
    if ((supported_flags & flags) || num_samples < 2) {
        return flags;
    }
    while (true) {
        const u32 before = num_samples;
        num_samples >>= 1;
        flags = RawNumSamples(num_samples);
        // A count below 4 before halving means that 1 has been reached. It is returned whatever
        // the flags say, which ends the loop even for an empty set and keeps 0 away from
        // RawNumSamples.
        if (before < 4 || (supported_flags & flags)) {
            return flags;
        }
    }
}

} // namespace Vulkan::LiverpoolToVK
