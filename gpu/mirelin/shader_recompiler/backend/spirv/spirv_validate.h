// In-process validation of SPIR-V modules (SPIRV-Tools' validator) for the Vulkan 1.3
// environment of the renderer: modules from outside the recompiler are checked with it before a
// driver sees them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace Shader::Backend::SPIRV {

// The validator's messages for the module ("word N: message" lines), empty when it is valid.
std::string ValidateModule(std::span<const std::uint32_t> words);

} // namespace Shader::Backend::SPIRV
