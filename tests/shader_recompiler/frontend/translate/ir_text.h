// IR blocks as text for translation tests: one line per instruction, "%3 = IAdd32 %1, 5u"
// (results are named by their position in the block), with the block's branch condition last.
//
// Values: %N instruction results (%? for one in another block), SGPR5 / VGPR5 registers,
// attributes by name, true / false, integers with u8 / u16 / u / ull suffixes (hexadecimal from
// 0x10000 on), floats with f (32-bit) or d (64-bit), _ for an empty value. Instructions with a
// non-zero flag word end in " [flags 0x...]".
#pragma once

#include <string>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/value.h"

namespace GcnTest {

std::string DumpBlock(const Shader::IR::Block& block);

// One value as DumpBlock writes it; instruction results are named by their place in `block`.
std::string ValueText(const Shader::IR::Value& value, const Shader::IR::Block& block);

} // namespace GcnTest
