/*
 * Derives facts about guest GPU state that take a table lookup or a choice between register
 * fields: the component order of a colour target, the primitive a geometry stream emits, whether a
 * hardware stage runs, and the bytes in a depth slice. The functions read their own register's
 * fields and store nothing, so a result holds until that register is next written. An unknown
 * stage number or an invalid depth format ends in an assertion macro, while a colour format
 * without components yields an all-zero mapping.
 */
#include "video_core/amdgpu/registers.h"

#include "common/assert.h"

namespace AmdGpu {

namespace {

using S = CompSwizzle;
constexpr S Z = S::Zero;

// Component order of a colour target by component swap (rows) and component count (columns).
constexpr std::array<std::array<CompMapping, 4>, 4> MRT_SWIZZLES{{
    // Standard
    {{{S::Red, Z, Z, Z}, {S::Red, S::Green, Z, Z}, {S::Red, S::Green, S::Blue, Z},
      {S::Red, S::Green, S::Blue, S::Alpha}}},
    // Alternate
    {{{S::Green, Z, Z, Z}, {S::Red, S::Alpha, Z, Z}, {S::Red, S::Green, S::Alpha, Z},
      {S::Blue, S::Green, S::Red, S::Alpha}}},
    // StandardReverse
    {{{S::Blue, Z, Z, Z}, {S::Green, S::Red, Z, Z}, {S::Blue, S::Green, S::Red, Z},
      {S::Alpha, S::Blue, S::Green, S::Red}}},
    // AlternateReverse
    {{{S::Alpha, Z, Z, Z}, {S::Alpha, S::Red, Z, Z}, {S::Alpha, S::Green, S::Red, Z},
      {S::Alpha, S::Red, S::Green, S::Blue}}},
}};

} // namespace

CompMapping ColorBuffer::Swizzle() const {
    const DataFormat format = info.format.Value();
    const u32 num_components = NumComponents(format);
    if (num_components == 0) {
        // A target without components (an invalid format) stores nothing.
        return {Z, Z, Z, Z};
    }
    const auto swap = static_cast<u32>(info.comp_swap.Value());
    // Alternate (1) with four components picks row 1, column 3: blue, green, red, alpha. The
    // two-bit swap field cannot leave the four rows.
    return RemapSwizzle(format, MRT_SWIZZLES[swap][num_components - 1]);
}

GsOutputPrimitiveType GsOutPrimitiveType::GetPrimitiveType(u32 stream) const {
    // With the flag clear the stream number is not looked at.
    if (unique_type_per_stream.Value() == 0) {
        return outprim_type.Value();
    }
    switch (stream) {
    case 0:
        return outprim_type.Value();
    case 1:
        return outprim_type1.Value();
    case 2:
        return outprim_type2.Value();
    case 3:
        return outprim_type3.Value();
    default:
        UNREACHABLE();
    }
}

bool ShaderStageEnable::IsStageEnabled(u32 stage) const {
    switch (stage) {
    case 0: // pixel
    case 1: // vertex
        return true;
    case 2: // geometry
        return gs_en.Value() != 0;
    case 3: // export
        // es_en has two bits and any nonzero value counts: EsGs (0xB0) stores 2 here.
        return es_en.Value() != 0;
    case 4: // hull
        return hs_en.Value() != 0;
    case 5: // local
        return ls_en.Value() != 0;
    default:
        UNREACHABLE();
    }
}

u32 DepthBuffer::GetDepthSliceSize() const {
    const ZFormat format = z_info.format.Value();
    ASSERT(format != ZFormat::Invalid);
    const u32 bytes_per_pixel = format == ZFormat::Z32Float ? 4 : 2;
    // The shift applies to the whole product: tile_max 32639 with Z32Float gives 32640 * 64 * 4 =
    // 8355840 bytes, and num_samples 1 doubles that.
    return (depth_slice.tile_max.Value() + 1) * 64 * bytes_per_pixel
           << z_info.num_samples.Value();
}

} // namespace AmdGpu
