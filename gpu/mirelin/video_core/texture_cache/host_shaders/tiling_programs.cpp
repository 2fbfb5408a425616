/*
 * Selects the embedded compute program for a texel width and tiling family, and derives the
 * constants that specialise it for one surface. The macro flag given to the first function should
 * agree with the array mode given to the second, because that mode decides how many constants are
 * filled in.
 */
#include "video_core/texture_cache/host_shaders/tiling_programs.h"

#include <bit>

#include "tiling_128_macro.h"
#include "tiling_128_micro.h"
#include "tiling_16_macro.h"
#include "tiling_16_micro.h"
#include "tiling_32_macro.h"
#include "tiling_32_micro.h"
#include "tiling_64_macro.h"
#include "tiling_64_micro.h"
#include "tiling_8_macro.h"
#include "tiling_8_micro.h"
#include "tiling_96_macro.h"
#include "tiling_96_micro.h"

namespace VideoCore::HostShaders {

std::span<const u32> TilingProgram(u32 num_bits, bool is_macro) {
    switch (num_bits) {
    case 8:
        // Both arms are turned into spans explicitly, since arrays of different lengths have no
        // common type for the conditional operator.
        return is_macro ? std::span<const u32>{tiling_8_macro} : std::span<const u32>{tiling_8_micro};
    case 16:
        return is_macro ? std::span<const u32>{tiling_16_macro} : std::span<const u32>{tiling_16_micro};
    case 32:
        return is_macro ? std::span<const u32>{tiling_32_macro} : std::span<const u32>{tiling_32_micro};
    case 64:
        return is_macro ? std::span<const u32>{tiling_64_macro} : std::span<const u32>{tiling_64_micro};
    case 96:
        return is_macro ? std::span<const u32>{tiling_96_macro} : std::span<const u32>{tiling_96_micro};
    case 128:
        return is_macro ? std::span<const u32>{tiling_128_macro} : std::span<const u32>{tiling_128_micro};
    default:
        return {};
    }
}

TilingSpecialization MakeTilingSpecialization(AmdGpu::TileMode tile_mode, AmdGpu::ArrayMode array_mode,
                                              u32 num_bits, u32 num_samples, bool is_tiler) {
    const AmdGpu::MicroTileMode micro_tile_mode = AmdGpu::GetMicroTileMode(tile_mode);
    TilingSpecialization spec;
    spec.values[0] = num_samples;
    spec.values[1] = static_cast<u32>(micro_tile_mode);
    spec.values[2] = AmdGpu::GetMicroTileThickness(array_mode);
    spec.values[3] = is_tiler ? 1 : 0;
    spec.count = 4;
    // 1D tiling has no banks or pipes to describe, so it stops at four constants; the other values
    // stay zero from their initialiser and num_bits goes unused.
    if (!AmdGpu::IsMacroTiled(array_mode)) {
        return spec;
    }
    const AmdGpu::MacroTileMode macro_tile_mode =
        AmdGpu::CalculateMacrotileMode(tile_mode, num_bits, num_samples);
    const u32 num_banks = AmdGpu::GetNumBanks(macro_tile_mode);
    spec.values[4] = static_cast<u32>(array_mode);
    spec.values[5] = static_cast<u32>(AmdGpu::GetPipeConfig(tile_mode));
    spec.values[6] = AmdGpu::GetBankWidth(macro_tile_mode);
    spec.values[7] = AmdGpu::GetBankHeight(macro_tile_mode);
    spec.values[8] = num_banks;
    // Base-2 logarithm of the bank count: 8 banks have bit width 4, giving 3, and 16 give 4. It is
    // exact only for powers of two.
    spec.values[9] = static_cast<u32>(std::bit_width(num_banks) - 1);
    spec.values[10] = AmdGpu::CalculateTileSplit(tile_mode, array_mode, micro_tile_mode, num_bits);
    spec.values[11] = AmdGpu::GetMacrotileAspect(macro_tile_mode);
    spec.count = 12;
    return spec;
}

} // namespace VideoCore::HostShaders
