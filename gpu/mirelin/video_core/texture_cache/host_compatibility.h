// Which Vulkan formats may view, or reinterpret, the contents of an image of another format:
// the format compatibility classes as data.
#pragma once

#include <optional>
#include <span>
#include <utility>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {

enum class CompatibilityClass : u32 {
    NONE = 0,
    _128BIT = 1u << 0,
    _16BIT = 1u << 1,
    _192BIT = 1u << 2,
    _24BIT = 1u << 3,
    _256BIT = 1u << 4,
    _32BIT = 1u << 5,
    _48BIT = 1u << 6,
    _64BIT = 1u << 7,
    _8BIT = 1u << 8,
    _96BIT = 1u << 9,
    BC1_RGB = 1u << 10,
    BC1_RGBA = 1u << 11,
    BC2 = 1u << 12,
    BC3 = 1u << 13,
    BC4 = 1u << 14,
    BC5 = 1u << 15,
    BC6H = 1u << 16,
    BC7 = 1u << 17,
    D16 = 1u << 18,
    D16S8 = 1u << 19,
    D24 = 1u << 20,
    D24S8 = 1u << 21,
    D32 = 1u << 22,
    D32S8 = 1u << 23,
    S8 = 1u << 24,
};

constexpr CompatibilityClass operator|(CompatibilityClass a, CompatibilityClass b) {
    return static_cast<CompatibilityClass>(static_cast<u32>(a) | static_cast<u32>(b));
}
constexpr CompatibilityClass operator&(CompatibilityClass a, CompatibilityClass b) {
    return static_cast<CompatibilityClass>(static_cast<u32>(a) & static_cast<u32>(b));
}

// Every row of the table: each format with its class (block formats also carry the size class
// of their 4x4 block).
std::span<const std::pair<vk::Format, CompatibilityClass>> FormatTable();

// The class of a format; nothing for a format outside the table.
std::optional<CompatibilityClass> FindCompatibilityClass(vk::Format format);

// True when an image of format `base` may be seen through format `view`: equal formats, or
// every class bit of the view is among the base's. Not symmetric. A format outside the table
// is compatible with nothing but itself.
bool IsVulkanFormatCompatible(vk::Format base, vk::Format view);

} // namespace VideoCore
