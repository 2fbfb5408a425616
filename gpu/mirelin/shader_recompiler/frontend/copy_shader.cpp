// Parsing of the geometry stage's copy shader: the ring offsets its loads read, followed to the
// exports that write them.
#include "shader_recompiler/frontend/copy_shader.h"

#include <algorithm>
#include <array>

#include "common/assert.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader {

namespace {

using Gcn::GcnInst;
using Gcn::Opcode;
using Gcn::OperandField;

// Stands for a register or ring slot with no value tracked yet. The tables hold s64 so that a full
// 32-bit value such as 0xFFFFFFFF stays distinct from this marker.
constexpr s64 Unknown = -1;
constexpr std::size_t NumOffsets = 64;

bool IsPositiveInlineInt(const Gcn::InstOperand& operand) {
    return operand.field == OperandField::SignedConstIntPos;
}

// What S_MOV_B32 puts in its register: an inline integer's value; for a literal the operand code
// is the literal itself.
s64 MovedValue(const Gcn::InstOperand& operand) {
    switch (operand.field) {
    case OperandField::ConstZero:
        return 0;
    case OperandField::SignedConstIntPos:
        // Inline integers count up from code 128, so code 129 gives 1 and code 192 gives 64.
        return static_cast<s64>(operand.code) - 128;
    case OperandField::SignedConstIntNeg:
        // Negative inline integers count down from code 192. The result passes through u32, so
        // code 193 becomes 4294967295 rather than -1, which would read as Unknown.
        return static_cast<u32>(192 - static_cast<s32>(operand.code));
    default:
        return operand.code;
    }
}

s64 SignExtend16(const GcnInst& inst) {
    return static_cast<s64>(inst.control.sopk.simm);
}

} // namespace

CopyShaderData ParseCopyShader(std::span<const u32> code) {
    ASSERT_MSG(!code.empty() && code[0] == 0xBEEB03FF, "First instruction is not s_mov_b32 vcc_hi, #imm");

    CopyShaderData data{};
    // One entry for each value of the 0xFF mask used below, so a masked register code cannot index
    // past the end.
    std::array<s64, 256> sgprs;
    sgprs.fill(Unknown);
    std::array<s64, NumOffsets> offsets;
    offsets.fill(Unknown);
    u32 highest = static_cast<u32>(IR::Attribute::Position0);

    Gcn::GcnCodeSlice slice{code};
    Gcn::GcnDecodeContext decoder;
    // Instructions are taken once in address order and branches are not followed, so a load sees
    // the last scalar write above it.
    while (!slice.atEnd()) {
        const GcnInst inst = decoder.decodeInstruction(slice);
        switch (inst.opcode) {
        case Opcode::S_MOV_B32:
            sgprs[inst.dst[0].code & 0xFF] = MovedValue(inst.src[0]);
            break;
        case Opcode::S_MOVK_I32:
            sgprs[inst.dst[0].code & 0xFF] = SignExtend16(inst);
            break;
        case Opcode::S_ADDK_I32:
            sgprs[inst.dst[0].code & 0xFF] += SignExtend16(inst);
            break;
        case Opcode::S_LSHL_B32:
            ASSERT(IsPositiveInlineInt(inst.src[0]) && IsPositiveInlineInt(inst.src[1]));
            // Codes 129 and 138 give 1 << 10, which is 1024.
            sgprs[inst.dst[0].code & 0xFF] = static_cast<s64>(inst.src[0].code - 128)
                                             << (inst.src[1].code & 31);
            break;
        case Opcode::S_BFM_B32:
            ASSERT(IsPositiveInlineInt(inst.src[0]) && IsPositiveInlineInt(inst.src[1]));
            // The first source is the width and the second the position of a run of ones: codes
            // 132 and 136 give 15 << 8, which is 3840.
            sgprs[inst.dst[0].code & 0xFF] = ((s64{1} << (inst.src[0].code & 31)) - 1)
                                             << (inst.src[1].code & 31);
            break;
        case Opcode::BUFFER_LOAD_DWORD: {
            // The MUBUF decoder puts the data register in src[1], for loads too, so this is the
            // vector register being filled.
            const u32 reg = inst.src[1].code;
            ASSERT_MSG(reg < NumOffsets, "offsets array for geometry shaders is too short");
            s64 offset = static_cast<s64>(inst.control.mubuf.offset);
            if (inst.src[3].field != OperandField::ConstZero) {
                const s64 soffset = sgprs[inst.src[3].code & 0xFF];
                ASSERT_MSG(soffset != Unknown, "Ring load offset register is not set");
                offset += soffset;
            }
            // A second load into the same register replaces the offset, so an export is matched
            // with the latest load before it.
            offsets[reg] = offset;
            ++data.num_comps;
            break;
        }
        case Opcode::EXP: {
            const u32 target = static_cast<u32>(inst.control.exp.target);
            for (u32 i = 0; i < inst.src_count && i < 4; ++i) {
                if (((inst.control.exp.en >> i) & 1) == 0) {
                    continue;
                }
                // A register past the offset table was never loaded from the ring.
                const u32 reg = inst.src[i].code;
                if (reg >= NumOffsets || offsets[reg] == Unknown) {
                    continue;
                }
                // The map is keyed by ring offset, so a later export of the same offset replaces
                // the earlier entry.
                data.attr_map[static_cast<u32>(offsets[reg])] = {static_cast<IR::Attribute>(target), i};
                highest = std::max(highest, target);
            }
            break;
        }
        default:
            break;
        }
    }

    const auto position0 = static_cast<u32>(IR::Attribute::Position0);
    const auto position3 = static_cast<u32>(IR::Attribute::Position3);
    if (highest < position0 || highest > position3) {
        // A highest target of 35 gives 4. With position exports alone the count stays 0.
        data.num_attrs = highest - 31;
    }
    if (data.attr_map.size() >= 2) {
        // The map is ordered, so its ends are the lowest and highest offsets. Offsets 0 and 1036
        // give 1036 >> 6, which is 16.
        data.output_vertices = (data.attr_map.rbegin()->first - data.attr_map.begin()->first) >> 6;
    }
    return data;
}

} // namespace Shader
