// Whether a value may differ between the invocations of a workgroup.
#pragma once

#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Optimization {

// True when the value is an instruction that is, or depends through its arguments (phi operands
// included) on, something that differs between invocations: an invocation's own attributes
// (anything but the workgroup's id and index), lane numbers and masks, subgroup operations
// (which differ between subgroups), atomics, and the lane bits of EXEC, VCC and inverse ballots.
[[nodiscard]] bool IsDivergent(const IR::Value& value);

// Subgroup operations whose result takes values from other lanes: ballots, lane reads and
// writes, shuffles, votes and the append and consume counters.
[[nodiscard]] bool IsLaneExchange(IR::Opcode op);

} // namespace Shader::Optimization
