// Reading a shader's bindings and checking them against the binding contract of its slot.
// Shader files are code from disk: a module is first checked by the SPIR-V validator (Vulkan 1.2
// rules, in process), then walked here, and the walk trusts nothing of it either.
#pragma once

#include <bitset>
#include <cstdint>
#include <span>
#include <vector>

#include <vulkan/vulkan_core.h>

namespace Fsr4Vk {

enum class DescriptorKind : std::uint8_t {
    None,  // the binding is not allowed in the slot
    StorageBuffer,
    UniformBuffer,
    SampledImage,
    StorageImage,
    Sampler,
};

inline constexpr std::uint32_t kMaxBinding = 43;
inline constexpr std::uint32_t kSamplerBinding = 35;
inline constexpr std::uint32_t kMaxModuleBound = 1048576;
// How many pointers and arrays the walk follows from a variable to its descriptor's type.
inline constexpr std::uint32_t kMaxTypeDepth = 8;

// The descriptor a slot expects at a binding. The network passes (slots 1 to 12) take storage
// buffers at bindings 0 to 3 and nothing else. The other slots take sampled images at 0 to 20,
// storage images at 21 to 33 except 32, a storage buffer at 32 (a storage image in the sharpening
// slot, 14), uniform buffers at 34 and 43 and the backend's sampler at 35; 36 to 42 are not
// allowed.
DescriptorKind ExpectedDescriptorKind(std::uint32_t slot, std::uint32_t binding);

// Whether the slot's pipeline is built with the full layout (pre, post, sharpening, exposure).
constexpr bool IsFullLayoutSlot(std::uint32_t slot) {
    return slot == 0 || slot >= 13;
}

struct ShaderBinding {
    std::uint32_t binding = 0;
    DescriptorKind kind = DescriptorKind::None;
};

struct ShaderLayout {
    std::vector<ShaderBinding> bindings;  // sorted by binding, one descriptor each
    std::bitset<kMaxBinding + 1> present;
    bool derivative_group_linear = false;  // the module declares compute derivatives
    bool derivative_group_quads = false;

    DescriptorKind KindAt(std::uint32_t binding) const;
};

// The walk alone: module header, instruction stream, the entry point (a GLCompute entry point of
// that name must exist), the resource variables and their bindings against the slot's contract.
// Refuses a word count of zero, an instruction past the end, ids at or above the bound, type
// chains deeper than kMaxTypeDepth, descriptor arrays of more than one element, push constants
// and resource variables without a binding. Any failure gives VK_ERROR_INVALID_SHADER_NV.
VkResult WalkShaderLayout(std::span<const std::uint32_t> words, std::uint32_t slot, const char* entry_point,
                          ShaderLayout& layout);

// SPIR-V validation (Vulkan 1.2 rules), then the walk.
VkResult ReadShaderLayout(std::span<const std::uint32_t> words, std::uint32_t slot, const char* entry_point,
                          ShaderLayout& layout);

} // namespace Fsr4Vk
