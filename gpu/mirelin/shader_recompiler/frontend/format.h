#pragma once

#include <array>
#include <cstdint>

#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

// What the format table says about one local opcode of one encoding.
struct InstFormat {
    InstClass inst_class = InstClass::Undefined;
    InstCategory inst_category = InstCategory::Undefined;
    std::uint32_t src_count = 0;
    std::uint32_t dst_count = 0;
    ScalarType src_type = ScalarType::Undefined;
    ScalarType dst_type = ScalarType::Undefined;
};

// One table per encoding, indexed by the local opcode (the ten-bit opcode for VOP3, whose table
// also holds the long forms of the VOPC, VOP2 and VOP1 instructions). A local number without an
// instruction has an empty row.
extern const std::array<InstFormat, 45> InstructionFormatSOP2;
extern const std::array<InstFormat, 22> InstructionFormatSOPK;
extern const std::array<InstFormat, 54> InstructionFormatSOP1;
extern const std::array<InstFormat, 17> InstructionFormatSOPC;
extern const std::array<InstFormat, 27> InstructionFormatSOPP;
extern const std::array<InstFormat, 248> InstructionFormatVOPC;
extern const std::array<InstFormat, 59> InstructionFormatVOP2;
extern const std::array<InstFormat, 86> InstructionFormatVOP1;
extern const std::array<InstFormat, 883> InstructionFormatVOP3;
extern const std::array<InstFormat, 3> InstructionFormatVINTRP;
extern const std::array<InstFormat, 32> InstructionFormatSMRD;
extern const std::array<InstFormat, 256> InstructionFormatDS;
extern const std::array<InstFormat, 114> InstructionFormatMUBUF;
extern const std::array<InstFormat, 8> InstructionFormatMTBUF;
extern const std::array<InstFormat, 112> InstructionFormatMIMG;
extern const std::array<InstFormat, 1> InstructionFormatEXP;
extern const std::array<InstFormat, 35> InstructionFormatVOP3P;

// The row of a local opcode. A local opcode past the end of its table (only the short VOP2 forms
// 59..63 can be) gets an empty row, which the decoder refuses. An encoding that is none of the
// seventeen is a programming error and ends the process.
InstFormat InstructionFormat(InstEncoding encoding, std::uint32_t local_opcode);

// Number of rows of an encoding's table (0 for a value that is no encoding).
std::uint32_t InstructionFormatRowCount(InstEncoding encoding);

// Number of global opcode slots that an encoding's local numbers name (1024 for the ten-bit VOP3
// opcodes); a local number at or past it names no instruction of the encoding.
std::uint32_t OpcodeSlotCount(InstEncoding encoding);

// Base length in bytes of an encoding (4 or 8), 0 for a value that is no encoding.
std::uint32_t GetEncodingLength(InstEncoding encoding);

// The encoding's first global opcode (0 for SOP2 and for a value that is no encoding).
std::uint32_t GetOpMapOffset(InstEncoding encoding);

// The global opcode of a local opcode (for VOP3 the ten-bit opcode, which maps compares, VOP2 and
// VOP1 operations to their short forms' numbers).
Opcode MapLocalOpcode(InstEncoding encoding, std::uint32_t local_opcode);

// The table index of a global opcode within an encoding's table (the inverse of MapLocalOpcode).
std::uint32_t MapEncodingOp(InstEncoding encoding, Opcode opcode);

// The MimgModifier bits that the name of a sample or gather opcode carries; 0 for other opcodes.
std::uint32_t MimgModifierMask(Opcode opcode);

} // namespace Shader::Gcn
