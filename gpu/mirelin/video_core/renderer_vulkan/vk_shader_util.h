// Shader modules from SPIR-V words, the names of shader permutations, and the check that a word
// sequence is a well-formed SPIR-V module.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// The module of the words; a refusal stops the process ("Failed to compile SPIR-V shader: {}").
vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device);

// h XOR ((h << 12) + (h >> 4) + 0x9E3779B9 + p), modulo 2^64.
constexpr u64 PermutationHash(u64 program_hash, u64 permutation) {
    return program_hash ^ ((program_hash << 12) + (program_hash >> 4) + 0x9E3779B9ull + permutation);
}

// "fs", "vs", "gs", "es", "hs", "ls" or "cs".
std::string_view StageShortName(Shader::HwStage stage);
// "{stage}_{hash:#018x}_{permutation}", or without the permutation "{stage}_{hash:#018x}".
std::string GetShaderName(Shader::HwStage stage, u64 hash,
                          std::optional<u64> permutation = std::nullopt);

// A complete SPIR-V module: the magic, a version of at most 1.6, and instructions whose word
// counts end exactly at the last word.
bool IsWellFormedSpirv(std::span<const u32> words);

} // namespace Vulkan
