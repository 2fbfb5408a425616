// The check every pass test runs: the program before and after a pass, through the interpreter.
#pragma once

#include <functional>
#include <string_view>

#include <gtest/gtest.h>

#include "interpreter.h"
#include "shader_recompiler/ir/verify.h"

namespace Shader::IR::Interp {

// Runs the program with `inputs`, applies `pass`, checks that the program is well formed
// (FindProblems with `options`) and that a second run gives the same outputs. The first run
// must complete. On a failure the message holds both programs' dumps and both outputs.
[[nodiscard]] ::testing::AssertionResult PassKeepsOutputs(Program& program, const Inputs& inputs,
                                                          std::string_view pass_name,
                                                          const std::function<void(Program&)>& pass,
                                                          const VerifyOptions& options = {});

// The dump of the program's blocks, as the pass checks print it.
[[nodiscard]] std::string DumpBlocks(const Program& program);

} // namespace Shader::IR::Interp
