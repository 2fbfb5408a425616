// Well-formedness check of an IR program, meant to run after every pass while debugging.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shader_recompiler/ir/program.h"

namespace Shader::IR {

struct VerifyOptions {
    // The blocks' edges describe the control flow: phis must match their block's predecessors
    // and every definition must dominate its uses. Off for the stretch in which the edges are
    // being rebuilt.
    bool control_flow = true;
};

// Every problem found in a program's block list (the first block is the entry), one line each;
// empty when the program is well formed.
// Checked: each instruction's parent and opcode; arguments against the opcode table (count,
// types, an empty value only where an operand may be absent, unused slots empty, references to
// live instructions of the program); phi placement and operands; use lists against the
// arguments that refer to each instruction, in both directions; and, with control_flow, that
// definitions dominate their uses. Leaves the program unchanged.
[[nodiscard]] std::vector<std::string> FindProblems(std::span<Block* const> blocks,
                                                    const VerifyOptions& options = {});
[[nodiscard]] std::vector<std::string> FindProblems(const Program& program,
                                                    const VerifyOptions& options = {});

// Fatal when FindProblems reports anything: the problems are logged under Render.Recompiler,
// then the process stops with "IR is malformed after {}" naming `stage`.
void VerifyBlocks(std::span<Block* const> blocks, std::string_view stage,
                  const VerifyOptions& options = {});
void VerifyProgram(const Program& program, std::string_view stage,
                   const VerifyOptions& options = {});

} // namespace Shader::IR
