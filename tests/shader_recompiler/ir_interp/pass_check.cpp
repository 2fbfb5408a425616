/*
 * Holds a program to its own behaviour across a pass that rewrites it in place: run, pass,
 * structural check, second run. The first dump is taken up front because the earlier form is gone
 * once the pass has run. The structural check comes before the second run, so the interpreter gets
 * only programs without reported problems.
 */
#include <fmt/format.h>

#include "pass_check.h"
#include "shader_recompiler/ir/dump.h"

namespace Shader::IR::Interp {

std::string DumpBlocks(const Program& program) {
    // Fresh maps for each call, so no numbering carries over from the dump before the pass to the
    // one after.
    BlockNumbers block_numbers;
    InstNumbers inst_numbers;
    return DumpProgramText(program, block_numbers, inst_numbers);
}

::testing::AssertionResult PassKeepsOutputs(Program& program, const Inputs& inputs,
                                            std::string_view pass_name,
                                            const std::function<void(Program&)>& pass,
                                            const VerifyOptions& options) {
    const std::string before_text = DumpBlocks(program);
    const Result before = Run(program, inputs);
    if (!before.error.empty()) {
        return ::testing::AssertionFailure()
               << "the program does not run before " << pass_name << ": " << before.error << "\n"
               << before_text;
    }
    pass(program);
    const std::vector<std::string> problems = FindProblems(program, options);
    if (!problems.empty()) {
        return ::testing::AssertionFailure()
               << "the program is malformed after " << pass_name << ":\n"
               << fmt::format("{}", fmt::join(problems, "\n")) << "\nbefore:\n"
               << before_text << "after:\n"
               << DumpBlocks(program);
    }
    const Result after = Run(program, inputs);
    // An error in the second run fails the check whatever the outputs hold.
    if (!after.error.empty() || after.outputs != before.outputs) {
        return ::testing::AssertionFailure()
               << pass_name << " changed what the program does"
               << (after.error.empty() ? "" : ": " + after.error) << "\nbefore:\n"
               << before_text << Describe(before.outputs) << "after:\n"
               << DumpBlocks(program) << Describe(after.outputs);
    }
    return ::testing::AssertionSuccess();
}

} // namespace Shader::IR::Interp
