// The emitter of every IR opcode (emit_table.inc), the opcode dispatch and the control-flow
// walk. Emitters take the emit context, optionally the instruction, then one parameter per IR
// argument; a returned id becomes the instruction's definition.
#pragma once

#include <spirv_builder/module.h>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Backend::SPIRV {

using Sirit::Id;
class EmitContext;

#define EMITTER(family, name, result, ...)                                                        \
    result Emit##name(EmitContext& ctx __VA_OPT__(, ) __VA_ARGS__);
#define FATAL_EMITTER(family, name, message) [[noreturn]] void Emit##name(EmitContext& ctx);
#include "shader_recompiler/backend/spirv/emit_table.inc"
#undef FATAL_EMITTER
#undef EMITTER

// Emits one instruction through its emitter.
void EmitInst(EmitContext& ctx, IR::Inst* inst);
// The body of the entry function, from the program's syntax list.
void Traverse(EmitContext& ctx, IR::Program& program);
// Fills in the operands of every phi once the function is complete.
void PatchPhiNodes(IR::Program& program, EmitContext& ctx);
// The SPIR-V type of a phi of this IR type.
Id TypeId(const EmitContext& ctx, IR::Type type);

} // namespace Shader::Backend::SPIRV
