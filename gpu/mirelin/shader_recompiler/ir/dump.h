// Readable text of IR blocks and syntax-list nodes, and the shader dump files.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader {
struct Info;
}

namespace Shader::IR {

struct Program;

using BlockNumbers = std::map<const Block*, std::size_t>;
using InstNumbers = std::map<const Inst*, std::size_t>;

// The text of one block. Instructions missing from `inst_numbers` get the next number of
// `next_number` when first seen. A predecessor without a number is fatal.
[[nodiscard]] std::string DumpBlock(const Block& block, const BlockNumbers& block_numbers,
                                    InstNumbers& inst_numbers, std::size_t& next_number);

// The text of one syntax node, with the numbers the IR dump gave. A block or condition missing
// from the maps is fatal; an immediate condition prints as its value.
[[nodiscard]] std::string DumpASLNode(const AbstractSyntaxNode& node,
                                      const BlockNumbers& block_numbers,
                                      const InstNumbers& inst_numbers);

// Every block of the program, numbered blocks first and then instructions from the same counter,
// each block followed by an empty line.
[[nodiscard]] std::string DumpProgramText(const Program& program, BlockNumbers& block_numbers,
                                          InstNumbers& inst_numbers);

// With VARDENNE_DUMP_SHADERS on (read once per process), writes
// "<stage>_<hash>.<infix>irprogram.txt" and "<stage>_<hash>.<infix>asl.txt" into the "dumps"
// folder of the user shader folder; otherwise does nothing.
void DumpProgram(const Program& program, const Info& info, std::string_view infix = {});

} // namespace Shader::IR
