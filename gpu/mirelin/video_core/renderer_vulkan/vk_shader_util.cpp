#include "video_core/renderer_vulkan/vk_shader_util.h"

#include <fmt/format.h>

#include "common/assert.h"

namespace Vulkan {

vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device) {
    const vk::ShaderModuleCreateInfo info{
        .codeSize = code.size() * sizeof(u32),
        .pCode = code.data(),
    };
    vk::ShaderModule module{};
    const vk::Result result = device.createShaderModule(&info, nullptr, &module);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to compile SPIR-V shader: {}",
               vk::to_string(result));
    return module;
}

std::string_view StageShortName(Shader::HwStage stage) {
    switch (stage) {
    case Shader::HwStage::Fragment:
        return "fs";
    case Shader::HwStage::Vertex:
        return "vs";
    case Shader::HwStage::Geometry:
        return "gs";
    case Shader::HwStage::Export:
        return "es";
    case Shader::HwStage::Hull:
        return "hs";
    case Shader::HwStage::Local:
        return "ls";
    case Shader::HwStage::Compute:
        return "cs";
    default:
        break;
    }
    UNREACHABLE_MSG("Unknown hardware stage {}", static_cast<u32>(stage));
}

std::string GetShaderName(Shader::HwStage stage, u64 hash, std::optional<u64> permutation) {
    if (permutation) {
        return fmt::format("{}_{:#018x}_{}", StageShortName(stage), hash, *permutation);
    }
    return fmt::format("{}_{:#018x}", StageShortName(stage), hash);
}

bool IsWellFormedSpirv(std::span<const u32> words) {
    constexpr u32 kMagic = 0x07230203;
    constexpr u32 kHeaderWords = 5;
    if (words.size() < kHeaderWords || words[0] != kMagic) {
        return false;
    }
    const u32 version = words[1];
    const u32 major = (version >> 16) & 0xFF;
    const u32 minor = (version >> 8) & 0xFF;
    if ((version & 0xFF0000FF) != 0 || major != 1 || minor > 6) {
        return false;
    }
    size_t at = kHeaderWords;
    while (at < words.size()) {
        const u32 count = words[at] >> 16;
        if (count == 0 || count > words.size() - at) {
            return false;
        }
        at += count;
    }
    return at == words.size();
}

} // namespace Vulkan
