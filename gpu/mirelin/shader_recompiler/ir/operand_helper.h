// Operand access shared by the passes that rewrite buffer instructions.
#pragma once

#include "common/assert.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

// Component n of a buffer instruction's address (argument 1): 0 the index, 1 the vector byte
// offset, 2 the scalar offset. Fatal when the address is not such a three-component construct.
[[nodiscard]] inline U32 GetBufferAddressComponent(const Inst& inst, u32 component) {
    const Inst* const address = inst.Arg(1).TryInst();
    ASSERT_MSG(address != nullptr && address->GetOpcode() == Opcode::CompositeConstructU32x3,
               "The address of {} is not an index and two offsets", inst.GetOpcode());
    return U32{address->Arg(component)};
}

} // namespace Shader::IR
