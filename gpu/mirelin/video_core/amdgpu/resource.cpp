/*
 * Turns raw image and sampler descriptor fields into layer counts, sample counts, view types,
 * anisotropy factors and bank swizzles. Nothing is cached: each result is computed from the
 * descriptor's current bits, and the bank swizzle builds on the sample count.
 */
#include "video_core/amdgpu/resource.h"

#include <bit>

#include "common/assert.h"

namespace AmdGpu {

std::string_view NameOf(ImageType type) {
    switch (type) {
    case ImageType::Invalid:
        return "Invalid";
    case ImageType::Color1D:
        return "Color1D";
    case ImageType::Color2D:
        return "Color2D";
    case ImageType::Color3D:
        return "Color3D";
    case ImageType::Cube:
        return "Cube";
    case ImageType::Color1DArray:
        return "Color1DArray";
    case ImageType::Color2DArray:
        return "Color2DArray";
    case ImageType::Color2DMsaa:
        return "Color2DMsaa";
    case ImageType::Color2DMsaaArray:
        return "Color2DMsaaArray";
    }
    // Reached for values without an enumerator, such as 1 to 7, which the 4-bit type field can
    // still hold.
    return "Unknown";
}

ImageType Image::GetViewType(bool is_array) const {
    const ImageType image_type = type.Value();
    // Tested before is_array, so a cube becomes a 2D array even when the shader asks for no array.
    if (image_type == ImageType::Cube) {
        return ImageType::Color2DArray;
    }
    if (!is_array) {
        switch (image_type) {
        case ImageType::Color1DArray:
            return ImageType::Color1D;
        case ImageType::Color2DArray:
            return ImageType::Color2D;
        case ImageType::Color2DMsaaArray:
            return ImageType::Color2DMsaa;
        default:
            break;
        }
    }
    return image_type;
}

float Sampler::MaxAniso() const {
    switch (max_aniso.Value()) {
    case AnisoRatio::One:
        return 1.0f;
    case AnisoRatio::Two:
        return 2.0f;
    case AnisoRatio::Four:
        return 4.0f;
    case AnisoRatio::Eight:
        return 8.0f;
    case AnisoRatio::Sixteen:
        return 16.0f;
    }
    // The 3-bit field can also encode 5 to 7, which end here.
    UNREACHABLE();
}

u32 Image::NumLayers() const {
    const ImageType image_type = type.Value();
    if (image_type != ImageType::Cube && image_type != ImageType::Color1DArray &&
        image_type != ImageType::Color2DArray && image_type != ImageType::Color2DMsaaArray) {
        return 1;
    }
    u32 layers = depth.Value() + 1;
    if (image_type == ImageType::Cube) {
        layers *= 6;
    }
    // Padding comes after the cube multiplication: depth 1 gives 2 * 6 = 12 layers, padded to 16.
    // Rounding first would leave 12.
    return pow2pad.Value() != 0 ? std::bit_ceil(layers) : layers;
}

u32 Image::NumSamples() const {
    const ImageType image_type = type.Value();
    if (image_type == ImageType::Color2DMsaa || image_type == ImageType::Color2DMsaaArray) {
        // A last_level of 2 gives 1 << 2 = 4 samples.
        return 1u << last_level.Value();
    }
    return 1;
}

u8 Image::GetBankSwizzle() const {
    const DataFormat format = data_format.Value();
    const TileMode tile_mode = tiling_index.Value();
    const auto format_index = static_cast<u32>(format);
    // The bounds check must stay first, as it guards the table read.
    const bool valid_format =
        format_index < NumDataFormatEntries && NUM_COMPONENTS[format_index] != 0;
    if (!valid_format || alt_tile_mode.Value() == 0 || !IsMacroTiled(GetArrayMode(tile_mode))) {
        return 0;
    }
    const MacroTileMode macro_mode =
        CalculateMacrotileMode(tile_mode, NumBitsPerElement(format), NumSamples());
    const auto first_dword = static_cast<u32>(raw0);
    // The mask needs a power-of-two bank count. With 8 banks, a first dword of 0x50 gives 5 & 7 =
    // 5.
    return static_cast<u8>((first_dword >> 4) & (GetAltNumBanks(macro_mode) - 1));
}

} // namespace AmdGpu
