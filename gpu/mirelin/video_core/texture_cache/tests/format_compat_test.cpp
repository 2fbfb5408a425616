// Format compatibility classes against Vulkan's own registry (vk.xml), the compatibility rule's
// pairs, and the alias copy extents of two descriptions of one address.
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "video_core/texture_cache/aliasing.h"
#include "video_core/texture_cache/host_compatibility.h"

namespace VideoCore {
namespace format_compat_test {
namespace {

using F = vk::Format;

// Three tests set expected results beside the format table, the pair rule and the alias rule.
// ReadRegistry scans the XML line by line and joins number, class and block size by format name;
// ClassBits turns that class into the table's bits, and the first test compares the table's rows
// with the outcome. The second feeds pairs to IsVulkanFormatCompatible, where it matters which
// format is the base and which the view. The last takes a description from Alias, varies it case
// by case and compares what GetAliasCopyExtent returns, an empty optional meaning no copy.
struct RegistryFormat {
    std::string format_class;
    u32 block_bytes = 0;
};

// Every VkFormat value of the registry with its compatibility class and block size.
std::map<u32, RegistryFormat> ReadRegistry(const std::string& path) {
    // The scan sees one line at a time, so an element counts only if its name and the attributes
    // read from it share that line. A failed open does not leave the function, since gtest's fatal
    // assertions need a void return; the map then comes back empty and the caller's size check
    // stops the test.
    std::ifstream file{path};
    EXPECT_TRUE(file) << "cannot read " << path;
    // Numbers and classes come from different elements, so both are held under the format name
    // until the whole file is read.
    std::map<std::string, u32> values;
    std::map<std::string, RegistryFormat> classes;
    // The backslash before the last quote keeps the raw string from ending early, because a
    // closing bracket directly followed by a quote is its terminator. The regex still reads it as
    // a plain quote.
    const std::regex name_attr{R"(name="(VK_FORMAT_[A-Z0-9_]+)\")"};
    // The leading space makes the key match a whole attribute name, not the tail of a longer one.
    // An absent attribute gives nullopt, while an empty one gives an empty string.
    const auto attr = [](const std::string& line, const char* key) -> std::optional<std::string> {
        const std::regex re{std::string{" "} + key + R"(="([^"]*)\")"};
        std::smatch m;
        if (std::regex_search(line, m, re)) {
            return m[1].str();
        }
        return std::nullopt;
    };
    std::string line;
    while (std::getline(file, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, name_attr)) {
            continue;
        }
        const std::string name = m[1].str();
        // An alias names another enum instead of giving a number, so it is left out and the number
        // stays with the name that defines it.
        if (line.find("<enum ") != std::string::npos && !attr(line, "alias")) {
            if (const auto value = attr(line, "value")) {
                values[name] = static_cast<u32>(std::stoul(*value));
            } else if (const auto offset = attr(line, "offset")) {
                const auto extnumber = attr(line, "extnumber");
                if (extnumber) {
                    // Extension values follow Vulkan's numbering scheme: extnumber 157 with offset
                    // 3 gives 1000000000 + 156 * 1000 + 3 = 1000156003.
                    values[name] = 1000000000u + (std::stoul(*extnumber) - 1) * 1000u +
                                   static_cast<u32>(std::stoul(*offset));
                }
            }
        } else if (line.find("<format ") != std::string::npos) {
            // A missing class becomes an empty string, which ClassBits answers with nullopt, so
            // the gap shows up as a failed assertion in the test and not as a wrong class.
            classes[name] = {attr(line, "class").value_or(""),
                             static_cast<u32>(std::stoul(attr(line, "blockSize").value_or("0")))};
        }
    }
    std::map<u32, RegistryFormat> out;
    for (const auto& [name, value] : values) {
        // Only names with both a number and a format element survive the join.
        if (const auto it = classes.find(name); it != classes.end()) {
            out[value] = it->second;
        }
    }
    return out;
}

// The registry's class in the table's bits: size classes by name, block formats with the size
// class of their block.
std::optional<CompatibilityClass> ClassBits(const RegistryFormat& format) {
    static const std::map<std::string, CompatibilityClass> named{
        {"8-bit", CompatibilityClass::_8BIT},     {"16-bit", CompatibilityClass::_16BIT},
        {"24-bit", CompatibilityClass::_24BIT},   {"32-bit", CompatibilityClass::_32BIT},
        {"48-bit", CompatibilityClass::_48BIT},   {"64-bit", CompatibilityClass::_64BIT},
        {"96-bit", CompatibilityClass::_96BIT},   {"128-bit", CompatibilityClass::_128BIT},
        {"192-bit", CompatibilityClass::_192BIT}, {"256-bit", CompatibilityClass::_256BIT},
        {"D16", CompatibilityClass::D16},         {"D24", CompatibilityClass::D24},
        {"D32", CompatibilityClass::D32},         {"S8", CompatibilityClass::S8},
        {"D16S8", CompatibilityClass::D16S8},     {"D24S8", CompatibilityClass::D24S8},
        {"D32S8", CompatibilityClass::D32S8},
    };
    static const std::map<std::string, CompatibilityClass> blocks{
        {"BC1_RGB", CompatibilityClass::BC1_RGB}, {"BC1_RGBA", CompatibilityClass::BC1_RGBA},
        {"BC2", CompatibilityClass::BC2},         {"BC3", CompatibilityClass::BC3},
        {"BC4", CompatibilityClass::BC4},         {"BC5", CompatibilityClass::BC5},
        {"BC6H", CompatibilityClass::BC6H},       {"BC7", CompatibilityClass::BC7},
    };
    if (const auto it = named.find(format.format_class); it != named.end()) {
        return it->second;
    }
    if (const auto it = blocks.find(format.format_class); it != blocks.end()) {
        // The block's own bit is joined with the size class of one block: 8 bytes give "64-bit",
        // 16 bytes give "128-bit". A block size without such a class makes at() throw.
        const std::string size = std::to_string(format.block_bytes * 8) + "-bit";
        return it->second | named.at(size);
    }
    // A class in neither map has no bits here, and the caller treats that as a failure for any
    // format the table lists.
    return std::nullopt;
}

TEST(FormatCompatTable, EveryRowMatchesTheRegistry) {
    const std::map<u32, RegistryFormat> registry = ReadRegistry(VARDENNE_VULKAN_REGISTRY);
    ASSERT_GT(registry.size(), 150u);
    const auto table = FormatTable();
    // The exact count makes a dropped or added row fail here; the loop below only visits rows that
    // exist and could not notice a lost one.
    ASSERT_EQ(table.size(), 153u);
    for (const auto& [format, bits] : table) {
        SCOPED_TRACE(vk::to_string(format));
        // The undefined format is settled before the lookup, as it has no class to compare and
        // must carry no bits at all.
        if (format == F::eUndefined) {
            EXPECT_EQ(bits, CompatibilityClass::NONE);
            continue;
        }
        const auto it = registry.find(static_cast<u32>(format));
        ASSERT_NE(it, registry.end()) << "format missing from the registry";
        const std::optional<CompatibilityClass> expected = ClassBits(it->second);
        ASSERT_TRUE(expected) << "registry class " << it->second.format_class;
        EXPECT_EQ(static_cast<u32>(bits), static_cast<u32>(*expected))
            << "registry class " << it->second.format_class;
    }
}

TEST(FormatCompatTable, PairsOfTheRule) {
    struct Pair {
        F base, view;
        bool compatible;
    };
    // The expected results fit a rule in which the base must hold all the bits of the view. A BC1
    // RGBA base has its block bit and the 64-bit one, so a 64-bit view passes, but the reverse
    // lacks the block bit. BC1 RGB and BC4 share the size bit and still differ in their block
    // bits.
    const Pair pairs[] = {
        {F::eR8G8B8A8Unorm, F::eR32Uint, true},
        {F::eR32Uint, F::eR8G8B8A8Unorm, true},
        {F::eR8G8B8A8Unorm, F::eR8G8B8A8Unorm, true},
        {F::eBc1RgbaUnormBlock, F::eR32G32Uint, true},
        {F::eR32G32Uint, F::eBc1RgbaUnormBlock, false},
        {F::eBc7SrgbBlock, F::eR32G32B32A32Uint, true},
        {F::eBc1RgbUnormBlock, F::eBc4UnormBlock, false},
        {F::eBc1RgbUnormBlock, F::eBc1RgbSrgbBlock, true},
        {F::eD24UnormS8Uint, F::eR32Uint, false},
        {F::eD32Sfloat, F::eR32Sfloat, false},
        {F::eD32Sfloat, F::eD32SfloatS8Uint, false},
        {F::eR16G16B16A16Sfloat, F::eUndefined, true},
        {F::eD16Unorm, F::eUndefined, true},
        {F::eUndefined, F::eR8Unorm, false},
        {F::eR8Unorm, F::eR16Unorm, false},
        // Outside the table: compatible with itself only, never a stop.
        {F::eG8B8G8R8422Unorm, F::eR32Uint, false},
        {F::eR32Uint, F::eG8B8G8R8422Unorm, false},
        {F::eG8B8G8R8422Unorm, F::eG8B8G8R8422Unorm, true},
    };
    for (const Pair& p : pairs) {
        EXPECT_EQ(IsVulkanFormatCompatible(p.base, p.view), p.compatible)
            << vk::to_string(p.base) << " viewed as " << vk::to_string(p.view);
    }
}

// The pitch follows the width and the bit count stays 32 for any format. Cases that should differ
// in width alone therefore change size.width afterwards, as passing another width here would
// change the pitch too.
ImageInfo Alias(vk::Format format, u32 width, u32 height) {
    ImageInfo info{};
    info.pixel_format = format;
    info.size = {width, height, 1};
    info.pitch = width;
    info.num_bits = 32;
    info.guest_address = 0x50000000;
    info.tile_mode = AmdGpu::TileMode::Thin1DThin;
    info.array_mode = AmdGpu::ArrayMode::Array1DTiledThin1;
    return info;
}

TEST(AliasCopyExtent, CasesOfOneAddress) {
    struct Case {
        const char* name;
        ImageInfo src, dst;
        std::optional<Extent3D> extent;
    };
    const ImageInfo base = Alias(F::eR8G8B8A8Unorm, 64, 32);
    // The description is taken by value, so each case changes its own copy and base stays intact
    // for the next one.
    const auto with = [&](auto change, ImageInfo info) {
        change(info);
        return info;
    };
    // The extent is the part both images share: heights 32 and 16 give 16 whichever side is
    // shorter. A narrower destination still gets a copy in the same format, 32x32, but none once
    // the format differs too. Layers are one-sided: a source may have more than the destination,
    // not fewer.
    const std::vector<Case> cases = {
        {"same description", base, base, Extent3D{64, 32, 1}},
        {"source taller", base, Alias(F::eR8G8B8A8Unorm, 64, 16), Extent3D{64, 16, 1}},
        {"source shorter", Alias(F::eR8G8B8A8Unorm, 64, 16), base, Extent3D{64, 16, 1}},
        {"compatible format, shorter", Alias(F::eR32Uint, 64, 16), base, Extent3D{64, 16, 1}},
        {"narrower destination", base, with([](auto& i) { i.size.width = 32; }, base),
         Extent3D{32, 32, 1}},
        {"narrower destination of another format", base,
         with([](auto& i) { i.size.width = 32; i.pixel_format = F::eR32Uint; }, base),
         std::nullopt},
        {"another format of the class", base, Alias(F::eR16G16Sfloat, 64, 32),
         Extent3D{64, 32, 1}},
        {"format of another class", base, Alias(F::eR16G16B16A16Sfloat, 64, 32), std::nullopt},
        {"depth source", with([](auto& i) { i.props.is_depth = 1; }, base), base, std::nullopt},
        {"depth destination", base, with([](auto& i) { i.props.is_depth = 1; }, base),
         std::nullopt},
        {"other tiling", base,
         with([](auto& i) { i.tile_mode = AmdGpu::TileMode::Thin2DThin; }, base), std::nullopt},
        {"other pitch", base, with([](auto& i) { i.pitch = 128; }, base), std::nullopt},
        {"other bank swizzle", base, with([](auto& i) { i.bank_swizzle = 1; }, base),
         std::nullopt},
        {"other samples", base, with([](auto& i) { i.num_samples = 4; }, base), std::nullopt},
        {"fewer source layers", base, with([](auto& i) { i.resources.layers = 2; }, base),
         std::nullopt},
        {"more source layers", with([](auto& i) { i.resources.layers = 2; }, base), base,
         Extent3D{64, 32, 1}},
        {"two levels", with([](auto& i) { i.resources.levels = 2; }, base), base, std::nullopt},
        {"other address", base, with([](auto& i) { i.guest_address += 256; }, base),
         std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetAliasCopyExtent(c.src, c.dst), c.extent) << c.name;
    }
}

} // namespace
} // namespace format_compat_test
} // namespace VideoCore
