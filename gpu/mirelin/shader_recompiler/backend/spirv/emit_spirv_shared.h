// Addressing shared by the workgroup-memory and atomic emitters.
#pragma once

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

// The element of the workgroup view of `width` bits (16, 32 or 64) at byte `offset`.
Id SharedPointer(EmitContext& ctx, Id offset, u32 width);

} // namespace Shader::Backend::SPIRV
