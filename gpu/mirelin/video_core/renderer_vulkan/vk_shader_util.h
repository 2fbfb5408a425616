// Shader modules from finished SPIR-V words: the one place the runtime creates them.
#pragma once

#include <span>
#include <string_view>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// The caller owns the module. A refused module is a fatal assertion naming the result.
vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device);
// The same for words the driver may refuse: the driver's result, with the module in `module`
// on success.
vk::Result TryCompileSPV(std::span<const u32> code, vk::Device device, vk::ShaderModule& module);
// The same for one of the runtime's own programs, with a debug name; a null module is an
// assertion failure as well.
vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device, std::string_view name);

} // namespace Vulkan
