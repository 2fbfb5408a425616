// Turns one finished IR program of one shader stage into one SPIR-V module.
#pragma once

#include <vector>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

// The module's words. Advances `binding` past the stage (buffers and images while the resources
// are declared, user data at the end) and leaves every block's and instruction's SPIR-V id in
// the program. Broken invariants, unsupported stage set-ups and builder misuse are fatal.
[[nodiscard]] std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                                         IR::Program& program, Bindings& binding);

} // namespace Shader::Backend::SPIRV
