#pragma once

#include <cstdint>
#include <string_view>

#include "shader_recompiler/frontend/opcodes.inc"

namespace Shader::Gcn {

// The fixed high bits of each instruction format; an instruction's encoding is its first dword
// masked to the bits of its format.
enum class InstEncoding : std::uint32_t {
    VOP2 = 0x00000000,
    SOP2 = 0x80000000,
    SOPK = 0xB0000000,
    SOP1 = 0xBE800000,
    SOPC = 0xBF000000,
    SOPP = 0xBF800000,
    VOPC = 0x7C000000,
    VOP1 = 0x7E000000,
    VOP3 = 0xD0000000,
    VOP3P = 0xCC000000,
    VINTRP = 0xC8000000,
    SMRD = 0xC0000000,
    DS = 0xD8000000,
    MUBUF = 0xE0000000,
    MTBUF = 0xE8000000,
    MIMG = 0xF0000000,
    EXP = 0xF8000000,
    ILLEGAL = 1,
};

enum EncodingMask : std::uint32_t {
    MASK_9bit = 0xFF800000,
    MASK_7bit = 0xFE000000,
    MASK_6bit = 0xFC000000,
    MASK_5bit = 0xF8000000,
    MASK_4bit = 0xF0000000,
    MASK_2bit = 0xC0000000,
    MASK_1bit = 0x80000000,
};

// Where each encoding's local opcodes start in the global opcode space.
enum OpcodeMap : std::uint32_t {
    OP_MAP_SOP2 = 0,
    OP_MAP_SOPK = 45,
    OP_MAP_SOP1 = 67,
    OP_MAP_SOPC = 121,
    OP_MAP_SOPP = 138,
    OP_MAP_VOPC = 165,
    OP_MAP_VOP2 = 413,
    OP_MAP_VOP1 = 473,
    OP_MAP_VOP3 = 559,
    OP_MAP_VINTRP = 1583,
    OP_MAP_SMRD = 1586,
    OP_MAP_DS = 1618,
    OP_MAP_MUBUF = 1874,
    OP_MAP_MTBUF = 1988,
    OP_MAP_MIMG = 1996,
    OP_MAP_EXP = 2108,
    OP_MAP_VOP3P = 2109,
};

// Where the short-form encodings' opcodes sit among the ten-bit VOP3 opcodes.
enum OpMapVOP3VOPX : std::uint32_t {
    VOP3_TO_VOPC = 0,
    VOP3_TO_VOP2 = 256,
    VOP3_TO_VOP1 = 384,
};

// Number of slots of the global opcode space (not every slot has an instruction).
inline constexpr std::uint32_t kOpcodeSpaceSize = OP_MAP_VOP3P + 35;

// Every instruction of every encoding, numbered in one space.
enum class Opcode : std::uint32_t {
#define GCN_ENUM_ROW(n, name, ...) name = GCN_ENUM_OFFSET + (n),
#define GCN_ENUM_OFFSET OP_MAP_SOP2
    GCN_ROWS_SOP2(GCN_ENUM_ROW)
#undef GCN_ENUM_OFFSET
#define GCN_ENUM_OFFSET OP_MAP_SOPK
    GCN_ROWS_SOPK(GCN_ENUM_ROW)
#undef GCN_ENUM_OFFSET
#define GCN_ENUM_OFFSET OP_MAP_SOP1
    GCN_ROWS_SOP1(GCN_ENUM_ROW)
#undef GCN_ENUM_OFFSET
#define GCN_ENUM_OFFSET OP_MAP_SOPC
    GCN_ROWS_SOPC(GCN_ENUM_ROW)
#undef GCN_ENUM_OFFSET
#define GCN_ENUM_OFFSET OP_MAP_SOPP
    GCN_ROWS_SOPP(GCN_ENUM_ROW)
#undef GCN_ENUM_OFFSET
#define GCN_ENUM_OFFSET OP_MAP_VOPC
    GCN_ROWS_VOPC(GCN_ENUM_ROW)
#undef GCN_ENUM_OFFSET
#define GCN_ENUM_OFFSET OP_MAP_VOP2
    GCN_ROWS_VOP2(GCN_ENUM_ROW)
#undef GCN_ENUM_OFFSET
#define GCN_ENUM_OFFSET OP_MAP_VOP1
    GCN_ROWS_VOP1(GCN_ENUM_ROW)
#undef GCN_ENUM_OFFSET
#define GCN_ENUM_OFFSET OP_MAP_VOP3
    GCN_ROWS_VOP3(GCN_ENUM_ROW)
#undef GCN_ENUM_OFFSET
#define GCN_ENUM_OFFSET OP_MAP_VINTRP
    GCN_ROWS_VINTRP(GCN_ENUM_ROW)
#undef GCN_ENUM_OFFSET
#define GCN_ENUM_OFFSET OP_MAP_SMRD
    GCN_ROWS_SMRD(GCN_ENUM_ROW)
#undef GCN_ENUM_OFFSET
#define GCN_ENUM_OFFSET OP_MAP_DS
    GCN_ROWS_DS(GCN_ENUM_ROW)
#undef GCN_ENUM_OFFSET
#define GCN_ENUM_OFFSET OP_MAP_MUBUF
    GCN_ROWS_MUBUF(GCN_ENUM_ROW)
#undef GCN_ENUM_OFFSET
#define GCN_ENUM_OFFSET OP_MAP_MTBUF
    GCN_ROWS_MTBUF(GCN_ENUM_ROW)
#undef GCN_ENUM_OFFSET
#define GCN_ENUM_OFFSET OP_MAP_MIMG
    GCN_ROWS_MIMG(GCN_ENUM_ROW)
#undef GCN_ENUM_OFFSET
#define GCN_ENUM_OFFSET OP_MAP_EXP
    GCN_ROWS_EXP(GCN_ENUM_ROW)
#undef GCN_ENUM_OFFSET
#define GCN_ENUM_OFFSET OP_MAP_VOP3P
    GCN_ROWS_VOP3P(GCN_ENUM_ROW)
#undef GCN_ENUM_OFFSET
#undef GCN_ENUM_ROW
#define GCN_ENUM_ALIAS(alias, name) alias = name,
    GCN_OPCODE_ALIASES(GCN_ENUM_ALIAS)
#undef GCN_ENUM_ALIAS
};

// The instruction's name ("S_MOV_B32"); the first name where an opcode has two; "" for a global
// number without an instruction.
std::string_view OpcodeName(Opcode opcode);

// The opcode of an instruction name, second names included; false when no instruction has it.
bool OpcodeFromName(std::string_view name, Opcode& opcode);

// The name of an encoding ("VOP3"), or "ILLEGAL" for any other value.
std::string_view EncodingName(InstEncoding encoding);

} // namespace Shader::Gcn
