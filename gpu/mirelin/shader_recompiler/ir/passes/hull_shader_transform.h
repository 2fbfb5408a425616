// Tessellation: the hull and domain stages' LDS traffic becomes control-point attribute and
// patch-constant accesses of the host's tessellation stages.
#pragma once

#include <optional>

#include "common/types.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"

namespace Shader {
struct RuntimeInfo;
namespace IR {
class IREmitter;
struct Program;
} // namespace IR
} // namespace Shader

namespace Shader::Optimization {

// The dwords of the guest's tessellation constants, by index.
enum class TessConstantAttribute : u32 {
    LsStride = 0,
    HsCpStride = 1,
    HsNumPatch = 2,
    HsOutputBase = 3,
    PatchConstSize = 4,
    PatchConstBase = 5,
    PatchOutputSize = 6,
    OffChipTessellationFactorThreshold = 7,
    FirstEdgeTessFactorIndex = 8,
};

// Where the tessellation constants' buffer descriptor lies: in user-data registers starting at
// `dword_off` when `ptr_base` is `Max`, else at dword `dword_off` of the table whose address is
// in user-data registers `ptr_base` and `ptr_base` + 1.
struct TessSharpLocation {
    IR::ScalarReg ptr_base;
    u32 dword_off;

    friend bool operator==(const TessSharpLocation&, const TessSharpLocation&) = default;
};

// The descriptor location of a constant-buffer read, when its descriptor is built from user data
// directly or loaded from a user-data table at an immediate offset.
[[nodiscard]] std::optional<TessSharpLocation> FindTessConstantSharp(const IR::Inst& read);

// Finds the tessellation constants' descriptor from the LDS addresses, records its location in
// the information record, reads the constants once (their strides go to the runtime
// information), folds the strides into the program, marks every LDS access with the region
// constants that reach its address and, in hull programs, resolves the packed invocation word's
// patch and output-control-point fields. Ends with a constant propagation.
void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info);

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

// Hull programs: tessellation-factor stores become tessellation-level writes, LDS reads become
// input or output control-point reads and LDS writes become writes of the invocation's output
// control point or of patch constants; a passthrough stage copies its input control point.
void HullShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info);

// Domain programs: LDS loads become reads of the hull stage's output control points and patch
// constants.
void DomainShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info);

} // namespace Shader::Optimization
