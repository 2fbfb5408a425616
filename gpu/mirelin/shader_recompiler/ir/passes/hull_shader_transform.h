// Tessellation: the hull and domain stages' LDS traffic becomes control-point attribute and
// patch-constant accesses of the host's tessellation stages.
#pragma once

#include "common/types.h"
#include "shader_recompiler/ir/value.h"

namespace Shader {
struct RuntimeInfo;
namespace IR {
class IREmitter;
struct Program;
} // namespace IR
} // namespace Shader

namespace Shader::Optimization {

// Which LDS region an access touches, from the marks the tessellation preprocessing leaves in
// the instruction's flags word (1 per output-control-point constant, 2 per patch-constant base).
enum class AttributeRegion : u32 {
    InputCP = 0,
    OutputCP = 1,
    PatchConst = 2,
};

[[nodiscard]] AttributeRegion GetAttributeRegionKind(const IR::Inst& inst,
                                                     const RuntimeInfo& runtime_info);

// The address with every addend dropped that is a whole number of records of `stride` bytes
// (the stride itself, a product with it, or its low 24 bits), so that the remainder by the stride
// no longer depends on the control point. Unchanged when nothing was dropped.
[[nodiscard]] IR::U32 TryOptimizeAddressModulo(IR::U32 address, u32 stride, IR::IREmitter& ir);

// Reads dword `off_dw` of an LDS access at byte `address` within records of `stride` bytes:
// record = control point, 16 bytes per attribute, 4 per component.
[[nodiscard]] IR::F32 ReadTessControlPointAttribute(IR::U32 address, u32 stride,
                                                    IR::IREmitter& ir, u32 off_dw,
                                                    bool is_output_read_in_tcs);

// Domain programs: LDS loads become reads of the hull stage's output control points and patch
// constants.
void DomainShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info);

} // namespace Shader::Optimization
