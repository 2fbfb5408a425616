// In-process validation of SPIR-V modules (SPIRV-Tools' validator) for the Vulkan 1.3
// environment of the renderer, or for plain Vulkan 1.2: modules from outside the recompiler (and
// the FSR 4 plug-in's shader files) are checked with it before a driver sees them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace Shader::Backend::SPIRV {

// The environment a module is checked for.
enum class ValidationTarget {
    Renderer,  // Vulkan 1.3 with the renderer's features (std430 layouts in uniform blocks)
    Vulkan12,  // plain Vulkan 1.2 rules, for modules run on any Vulkan 1.2 device
};

// The validator's messages for the module ("word N: message" lines), empty when it is valid.
std::string ValidateModule(std::span<const std::uint32_t> words, ValidationTarget target = ValidationTarget::Renderer);

} // namespace Shader::Backend::SPIRV
