// The IR passes. Each rewrites the program in place and needs its post order to be current.
#pragma once

#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

// Replaces every register, goto-variable and virtual-register read with the value last written
// on every path, inserting phis where paths meet. The writes stay for dead code elimination.
void SsaRewritePass(IR::Program& program);

// Turns every phi back into register traffic: a phi made for a register becomes a read of that
// register; any other phi becomes a fresh virtual register, written at the end of each
// predecessor and read in its place.
void LowerPhisToRegsPass(IR::Program& program);

// Routes every value whose use is no longer dominated by its definition through a fresh virtual
// register, for SsaRewritePass to resolve again.
void SsaRepairPass(IR::Program& program);

} // namespace Shader::Optimization
