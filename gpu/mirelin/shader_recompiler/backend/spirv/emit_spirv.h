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

namespace Shader::Backend::SPIRV {

// Helper stages of rectangle and quad lists, which the host draws as tessellated patches.
enum class AuxShaderType : u32 {
    RectListTCS = 0,
    QuadListTCS = 1,
    PassthroughTES = 2,
};

// A stand-alone tessellation stage that passes the position and every attribute the fragment
// stage reads. Under clip-distance emulation the guest's attributes sit one location higher and
// the clip distances travel at location 0.
[[nodiscard]] std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type, const HwFragmentRuntimeInfo& fs_info);

// A fragment stage without colour outputs that demotes every fragment with a negative emulated
// clip distance (distance k in component k of the vector at location 0).
[[nodiscard]] std::vector<u32> EmitDiscardFragmentShader(OutputMaps outputs);

} // namespace Shader::Backend::SPIRV
