// Dumps of compiled guest programs and their SPIR-V under the user's shader folder ("dumps"),
// and hand-made replacement SPIR-V looked up in its "patch" folder. File names are the shader
// name and an extension.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"

namespace Vulkan {

// Writes the words when VARDENNE_DUMP_SHADERS (read once) is on. A folder that cannot be made
// or examined gives one warning per folder and the dump is skipped.
void DumpShader(std::span<const u32> code, u64 hash, Shader::HwStage stage, size_t perm_idx,
                std::string_view ext);

// The patch file's whole words when it exists (an empty vector below 4 bytes), nothing
// otherwise. The "patch" folder is made on every call; a file-system error gives one warning
// per folder and nothing.
std::optional<std::vector<u32>> GetShaderPatch(u64 hash, Shader::HwStage stage, size_t perm_idx,
                                               std::string_view ext);

// Replaces the generated SPIR-V by the stage's patch when one exists and is a well-formed
// module (an info line names the file); a patch that is not gets a warning and the generated
// words stay. True when the patch was taken.
bool ApplyShaderPatch(std::vector<u32>& spirv, u64 hash, Shader::HwStage stage, size_t perm_idx);

} // namespace Vulkan
