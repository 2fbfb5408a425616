/*
 * Decides whether an image made in one Vulkan format may be seen through another, using a constant
 * table that gives each format a set of class bits. A lookup treats the leading rows as an array
 * indexed by the enum value and scans the remaining rows one by one. The compatibility test looks
 * up both formats and accepts the pair when the view's bits are a subset of the base's. Static
 * assertions tie the row count and the order of the leading rows to what the lookup relies on, so
 * a misplaced row stops the build. Nothing here changes at run time.
 */
#include "video_core/texture_cache/host_compatibility.h"

#include <array>

namespace VideoCore {

namespace {

using CC = CompatibilityClass;
using F = vk::Format;

// Row position matters as well as content, because the lookup indexes the leading rows by format
// value. Uncompressed colour formats carry just a size bit, so those of equal size can view each
// other. Each depth or stencil format has a bit of its own: eD32Sfloat and eR32Sfloat are both 32
// bits wide but share no bit. Block formats carry a family bit plus a size bit. eUndefined has the
// empty set, which is a subset of every row's class.
constexpr std::array FORMAT_TABLE = std::to_array<std::pair<vk::Format, CompatibilityClass>>({
    {F::eUndefined, CC::NONE},
    {F::eR4G4UnormPack8, CC::_8BIT},
    {F::eR4G4B4A4UnormPack16, CC::_16BIT},
    {F::eB4G4R4A4UnormPack16, CC::_16BIT},
    {F::eR5G6B5UnormPack16, CC::_16BIT},
    {F::eB5G6R5UnormPack16, CC::_16BIT},
    {F::eR5G5B5A1UnormPack16, CC::_16BIT},
    {F::eB5G5R5A1UnormPack16, CC::_16BIT},
    {F::eA1R5G5B5UnormPack16, CC::_16BIT},
    {F::eR8Unorm, CC::_8BIT},
    {F::eR8Snorm, CC::_8BIT},
    {F::eR8Uscaled, CC::_8BIT},
    {F::eR8Sscaled, CC::_8BIT},
    {F::eR8Uint, CC::_8BIT},
    {F::eR8Sint, CC::_8BIT},
    {F::eR8Srgb, CC::_8BIT},
    {F::eR8G8Unorm, CC::_16BIT},
    {F::eR8G8Snorm, CC::_16BIT},
    {F::eR8G8Uscaled, CC::_16BIT},
    {F::eR8G8Sscaled, CC::_16BIT},
    {F::eR8G8Uint, CC::_16BIT},
    {F::eR8G8Sint, CC::_16BIT},
    {F::eR8G8Srgb, CC::_16BIT},
    {F::eR8G8B8Unorm, CC::_24BIT},
    {F::eR8G8B8Snorm, CC::_24BIT},
    {F::eR8G8B8Uscaled, CC::_24BIT},
    {F::eR8G8B8Sscaled, CC::_24BIT},
    {F::eR8G8B8Uint, CC::_24BIT},
    {F::eR8G8B8Sint, CC::_24BIT},
    {F::eR8G8B8Srgb, CC::_24BIT},
    {F::eB8G8R8Unorm, CC::_24BIT},
    {F::eB8G8R8Snorm, CC::_24BIT},
    {F::eB8G8R8Uscaled, CC::_24BIT},
    {F::eB8G8R8Sscaled, CC::_24BIT},
    {F::eB8G8R8Uint, CC::_24BIT},
    {F::eB8G8R8Sint, CC::_24BIT},
    {F::eB8G8R8Srgb, CC::_24BIT},
    {F::eR8G8B8A8Unorm, CC::_32BIT},
    {F::eR8G8B8A8Snorm, CC::_32BIT},
    {F::eR8G8B8A8Uscaled, CC::_32BIT},
    {F::eR8G8B8A8Sscaled, CC::_32BIT},
    {F::eR8G8B8A8Uint, CC::_32BIT},
    {F::eR8G8B8A8Sint, CC::_32BIT},
    {F::eR8G8B8A8Srgb, CC::_32BIT},
    {F::eB8G8R8A8Unorm, CC::_32BIT},
    {F::eB8G8R8A8Snorm, CC::_32BIT},
    {F::eB8G8R8A8Uscaled, CC::_32BIT},
    {F::eB8G8R8A8Sscaled, CC::_32BIT},
    {F::eB8G8R8A8Uint, CC::_32BIT},
    {F::eB8G8R8A8Sint, CC::_32BIT},
    {F::eB8G8R8A8Srgb, CC::_32BIT},
    {F::eA8B8G8R8UnormPack32, CC::_32BIT},
    {F::eA8B8G8R8SnormPack32, CC::_32BIT},
    {F::eA8B8G8R8UscaledPack32, CC::_32BIT},
    {F::eA8B8G8R8SscaledPack32, CC::_32BIT},
    {F::eA8B8G8R8UintPack32, CC::_32BIT},
    {F::eA8B8G8R8SintPack32, CC::_32BIT},
    {F::eA8B8G8R8SrgbPack32, CC::_32BIT},
    {F::eA2R10G10B10UnormPack32, CC::_32BIT},
    {F::eA2R10G10B10SnormPack32, CC::_32BIT},
    {F::eA2R10G10B10UscaledPack32, CC::_32BIT},
    {F::eA2R10G10B10SscaledPack32, CC::_32BIT},
    {F::eA2R10G10B10UintPack32, CC::_32BIT},
    {F::eA2R10G10B10SintPack32, CC::_32BIT},
    {F::eA2B10G10R10UnormPack32, CC::_32BIT},
    {F::eA2B10G10R10SnormPack32, CC::_32BIT},
    {F::eA2B10G10R10UscaledPack32, CC::_32BIT},
    {F::eA2B10G10R10SscaledPack32, CC::_32BIT},
    {F::eA2B10G10R10UintPack32, CC::_32BIT},
    {F::eA2B10G10R10SintPack32, CC::_32BIT},
    {F::eR16Unorm, CC::_16BIT},
    {F::eR16Snorm, CC::_16BIT},
    {F::eR16Uscaled, CC::_16BIT},
    {F::eR16Sscaled, CC::_16BIT},
    {F::eR16Uint, CC::_16BIT},
    {F::eR16Sint, CC::_16BIT},
    {F::eR16Sfloat, CC::_16BIT},
    {F::eR16G16Unorm, CC::_32BIT},
    {F::eR16G16Snorm, CC::_32BIT},
    {F::eR16G16Uscaled, CC::_32BIT},
    {F::eR16G16Sscaled, CC::_32BIT},
    {F::eR16G16Uint, CC::_32BIT},
    {F::eR16G16Sint, CC::_32BIT},
    {F::eR16G16Sfloat, CC::_32BIT},
    {F::eR16G16B16Unorm, CC::_48BIT},
    {F::eR16G16B16Snorm, CC::_48BIT},
    {F::eR16G16B16Uscaled, CC::_48BIT},
    {F::eR16G16B16Sscaled, CC::_48BIT},
    {F::eR16G16B16Uint, CC::_48BIT},
    {F::eR16G16B16Sint, CC::_48BIT},
    {F::eR16G16B16Sfloat, CC::_48BIT},
    {F::eR16G16B16A16Unorm, CC::_64BIT},
    {F::eR16G16B16A16Snorm, CC::_64BIT},
    {F::eR16G16B16A16Uscaled, CC::_64BIT},
    {F::eR16G16B16A16Sscaled, CC::_64BIT},
    {F::eR16G16B16A16Uint, CC::_64BIT},
    {F::eR16G16B16A16Sint, CC::_64BIT},
    {F::eR16G16B16A16Sfloat, CC::_64BIT},
    {F::eR32Uint, CC::_32BIT},
    {F::eR32Sint, CC::_32BIT},
    {F::eR32Sfloat, CC::_32BIT},
    {F::eR32G32Uint, CC::_64BIT},
    {F::eR32G32Sint, CC::_64BIT},
    {F::eR32G32Sfloat, CC::_64BIT},
    {F::eR32G32B32Uint, CC::_96BIT},
    {F::eR32G32B32Sint, CC::_96BIT},
    {F::eR32G32B32Sfloat, CC::_96BIT},
    {F::eR32G32B32A32Uint, CC::_128BIT},
    {F::eR32G32B32A32Sint, CC::_128BIT},
    {F::eR32G32B32A32Sfloat, CC::_128BIT},
    {F::eR64Uint, CC::_64BIT},
    {F::eR64Sint, CC::_64BIT},
    {F::eR64Sfloat, CC::_64BIT},
    {F::eR64G64Uint, CC::_128BIT},
    {F::eR64G64Sint, CC::_128BIT},
    {F::eR64G64Sfloat, CC::_128BIT},
    {F::eR64G64B64Uint, CC::_192BIT},
    {F::eR64G64B64Sint, CC::_192BIT},
    {F::eR64G64B64Sfloat, CC::_192BIT},
    {F::eR64G64B64A64Uint, CC::_256BIT},
    {F::eR64G64B64A64Sint, CC::_256BIT},
    {F::eR64G64B64A64Sfloat, CC::_256BIT},
    {F::eB10G11R11UfloatPack32, CC::_32BIT},
    {F::eE5B9G9R9UfloatPack32, CC::_32BIT},
    {F::eD16Unorm, CC::D16},
    {F::eX8D24UnormPack32, CC::D24},
    {F::eD32Sfloat, CC::D32},
    {F::eS8Uint, CC::S8},
    {F::eD16UnormS8Uint, CC::D16S8},
    {F::eD24UnormS8Uint, CC::D24S8},
    {F::eD32SfloatS8Uint, CC::D32S8},
    {F::eBc1RgbUnormBlock, CC::BC1_RGB | CC::_64BIT},
    {F::eBc1RgbSrgbBlock, CC::BC1_RGB | CC::_64BIT},
    {F::eBc1RgbaUnormBlock, CC::BC1_RGBA | CC::_64BIT},
    {F::eBc1RgbaSrgbBlock, CC::BC1_RGBA | CC::_64BIT},
    {F::eBc2UnormBlock, CC::BC2 | CC::_128BIT},
    {F::eBc2SrgbBlock, CC::BC2 | CC::_128BIT},
    {F::eBc3UnormBlock, CC::BC3 | CC::_128BIT},
    {F::eBc3SrgbBlock, CC::BC3 | CC::_128BIT},
    {F::eBc4UnormBlock, CC::BC4 | CC::_64BIT},
    {F::eBc4SnormBlock, CC::BC4 | CC::_64BIT},
    {F::eBc5UnormBlock, CC::BC5 | CC::_128BIT},
    {F::eBc5SnormBlock, CC::BC5 | CC::_128BIT},
    {F::eBc6HUfloatBlock, CC::BC6H | CC::_128BIT},
    {F::eBc6HSfloatBlock, CC::BC6H | CC::_128BIT},
    {F::eBc7UnormBlock, CC::BC7 | CC::_128BIT},
    {F::eBc7SrgbBlock, CC::BC7 | CC::_128BIT},
    {F::eR10X6UnormPack16, CC::_16BIT},
    {F::eR10X6G10X6Unorm2Pack16, CC::_32BIT},
    {F::eR12X4UnormPack16, CC::_16BIT},
    {F::eR12X4G12X4Unorm2Pack16, CC::_32BIT},
    {F::eA4R4G4B4UnormPack16, CC::_16BIT},
    {F::eA4B4G4R4UnormPack16, CC::_16BIT},
});
// to_array takes its length from the rows, so a lost or doubled row would otherwise compile
// unnoticed. The figure is 147 core rows plus 6 later ones and must change with the table.
static_assert(FORMAT_TABLE.size() == 153);

// The core formats 0 to 146 are rows 0 to 146, in value order; the rest follow.
constexpr u32 NumCoreFormats = 147;
// Runs during compilation and compares each leading row's format value with its index; eR8Unorm,
// for example, has value 9 and must be row 9. A row inserted among them would shift its
// successors, and lookups would then return a neighbour's class.
constexpr bool CoreRowsInOrder = [] {
    for (u32 i = 0; i < NumCoreFormats; ++i) {
        if (static_cast<u32>(FORMAT_TABLE[i].first) != i) {
            return false;
        }
    }
    return true;
}();
static_assert(CoreRowsInOrder);

} // namespace

// The span refers to the constant table itself, so it stays valid for the whole run and callers
// need not copy it.
std::span<const std::pair<vk::Format, CompatibilityClass>> FormatTable() {
    return FORMAT_TABLE;
}

std::optional<CompatibilityClass> FindCompatibilityClass(vk::Format format) {
    const auto value = static_cast<u32>(format);
    // Core values are dense, so the value is the row number and no search is needed. Formats added
    // by extensions have values far beyond the table's size and must not be used as an index.
    if (value < NumCoreFormats) {
        return FORMAT_TABLE[value].second;
    }
    // Starts behind the core rows, which leaves six candidates, and compares formats because
    // position says nothing about the value here.
    for (u32 i = NumCoreFormats; i < FORMAT_TABLE.size(); ++i) {
        if (FORMAT_TABLE[i].first == format) {
            return FORMAT_TABLE[i].second;
        }
    }
    // An absent format is kept distinct from one whose class is NONE: the caller rejects the
    // first, while the second takes part in the subset test.
    return std::nullopt;
}

bool IsVulkanFormatCompatible(vk::Format base, vk::Format view) {
    // Has to come before the lookups: a format without a row would otherwise be rejected even
    // against itself.
    if (base == view) {
        return true;
    }
    const std::optional<CompatibilityClass> base_class = FindCompatibilityClass(base);
    const std::optional<CompatibilityClass> view_class = FindCompatibilityClass(view);
    if (!base_class || !view_class) {
        return false;
    }
    // Subset test, which gives the relation its direction. A BC1 RGBA base has 0x800 | 0x80 =
    // 0x880 and an eR16G16B16A16Uint view has 0x80; 0x80 & 0x880 is 0x80, so the view is accepted.
    // Swapped, 0x880 & 0x80 is 0x80, not 0x880, and the answer is false. Two block families of the
    // same size fail likewise, since each lacks the other's family bit.
    return (*view_class & *base_class) == *view_class;
}

} // namespace VideoCore
