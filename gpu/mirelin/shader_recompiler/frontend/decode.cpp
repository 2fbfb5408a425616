/*
 * Turns GCN machine words into GcnInst records, one instruction per call. The leading bits of the
 * first dword choose an encoding, whose decoder fills in the opcode, operands and control bits; a
 * format table then supplies the class, source count and the operand types still open. After a
 * four-byte encoding, a literal, SDWA or DPP word is read if the opcode or an operand asks for it.
 * The steps share the instruction being built and the first error recorded, both reset at the
 * start of a call. The caller's position moves on only when the whole instruction has decoded.
 */
#include "shader_recompiler/frontend/decode.h"

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"

namespace Shader::Gcn {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The mask is built in 64 bits, so a count of 32 is valid. Bits(0xABCD, 4, 8) gives 0xBC.
constexpr u32 Bits(u64 word, u32 low, u32 count) {
    return static_cast<u32>((word >> low) & ((u64{1} << count) - 1));
}

constexpr bool Bit(u64 word, u32 bit) {
    return ((word >> bit) & 1) != 0;
}

// Undoes the map offset, giving the number as it stands in the instruction's own op field, so it
// can be compared with a freshly extracted op.
constexpr u32 Local(Opcode opcode, u32 map_offset) {
    return static_cast<u32>(opcode) - map_offset;
}

// Output multiplier of an omod field: none, x2, x4, x0.5.
constexpr float OutputMultiplier(u32 omod) {
    // Entry 0 is 0.0f, which means that no multiplier applies, not that the result is multiplied
    // by zero.
    constexpr float multipliers[] = {0.0f, 2.0f, 4.0f, 0.5f};
    return multipliers[omod & 3];
}

// Register or inline constant by the 8-bit rule.
void SetOperand8(InstOperand& operand, u32 code) {
    // The code is stored as encoded even for inline integers, so a reader of the operand has to
    // convert it: inline 1 is kept as code 129.
    operand.field = GcnDecodeContext::getOperandField(code);
    operand.code = code;
}

// The 9-bit rule: codes 256..511 are vector registers, numbered from 0.
void SetOperand9(InstOperand& operand, u32 code) {
    if (code >= VectorGPRMin) {
        // Code 263 becomes vector register 7.
        operand.field = OperandField::VectorGPR;
        operand.code = code - VectorGPRMin;
    } else {
        SetOperand8(operand, code);
    }
}

// Takes a field that can name nothing but a vector register and so holds the number itself,
// without the 256 that the 9-bit rule adds.
void SetVgpr(InstOperand& operand, u32 code) {
    operand.field = OperandField::VectorGPR;
    operand.code = code;
}

void SetSgpr(InstOperand& operand, u32 code) {
    operand.field = OperandField::ScalarGPR;
    operand.code = code;
}

void SetVccCarry(InstOperand& operand) {
    // The result is one bit per lane, held in the VCC pair. Setting the type here keeps
    // updateInstructionMeta from giving it the type of the arithmetic result, since that fills in
    // undefined types only.
    operand.field = OperandField::VccLo;
    operand.type = ScalarType::Uint64;
    operand.code = static_cast<u32>(OperandField::VccLo);
}

// Dwords and bytes per lane of the MUBUF loads, stores and atomics.
struct BufferAccess {
    u32 count;
    u32 size;
};

// Returns false for an op outside the listed ranges and leaves `access` as it was; the caller then
// keeps the control bits as encoded.
constexpr bool MubufAccess(u32 op, BufferAccess& access) {
    constexpr u32 dword_counts[] = {1, 2, 4, 3}; // DWORD, X2, X4, X3
    // Ops 0..3 and 4..7 are the formatted loads and stores of one to four components. Ops 2 and 6
    // both give 3 components and 12 bytes.
    if (op <= 3) {
        access = {op + 1, 4 * (op + 1)};
    } else if (op <= 7) {
        access = {op - 3, 4 * (op - 3)};
    } else if (op == 8 || op == 9 || op == 24) {
        access = {1, 1};
    } else if (op == 10 || op == 11 || op == 25 || op == 26) {
        access = {1, 2};
    } else if (op >= 12 && op <= 15) {
        // The three-dword form comes after the four-dword one in the op numbering, hence the
        // table: op 14 gives 4 dwords and 16 bytes, op 15 gives 3 dwords and 12 bytes.
        access = {dword_counts[op - 12], 4 * dword_counts[op - 12]};
    } else if (op >= 28 && op <= 31) {
        access = {dword_counts[op - 28], 4 * dword_counts[op - 28]};
    } else if (op >= 48 && op <= 64) {
        // The two atomic ranges differ in operand width: 4 bytes per lane here and 8 bytes in the
        // range from 80.
        access = {1, 4};
    } else if (op >= 80 && op <= 96) {
        access = {2, 8};
    } else {
        return false;
    }
    return true;
}

} // namespace

// Prefixes have different lengths and the short ones cover the long ones, so the longest must be
// tested first. The word 0xBEEB03FF is SOP1 by its top nine bits, yet it also lies in the range
// that the SOP2 test accepts further down. Moving a short test up would swallow the encodings
// nested in it.
InstEncoding GetInstructionEncoding(u32 token) {
    const u32 high9 = token & MASK_9bit;
    if (high9 == static_cast<u32>(InstEncoding::SOP1) ||
        high9 == static_cast<u32>(InstEncoding::SOPC) ||
        high9 == static_cast<u32>(InstEncoding::SOPP)) {
        return static_cast<InstEncoding>(high9);
    }
    // This range holds VOP1 and VOPC, told apart by bit 25. Both have bit 31 clear, so the VOP2
    // test at the end would take them if it came first.
    if (token >= 0x7C000000 && token <= 0x7FFFFFFF) {
        return static_cast<InstEncoding>(token & MASK_7bit);
    }
    constexpr InstEncoding six_bit[] = {
        InstEncoding::VINTRP, InstEncoding::VOP3P, InstEncoding::VOP3, InstEncoding::DS,
        InstEncoding::MUBUF,  InstEncoding::MTBUF, InstEncoding::MIMG, InstEncoding::EXP,
    };
    // All of these are compared under the same mask, so at most one can match and their order does
    // not matter.
    for (InstEncoding encoding : six_bit) {
        if ((token & MASK_6bit) == static_cast<u32>(encoding)) {
            return encoding;
        }
    }
    if ((token & MASK_5bit) == static_cast<u32>(InstEncoding::SMRD)) {
        return InstEncoding::SMRD;
    }
    // SOPK lies inside the SOP2 range below and has to be taken out first.
    if ((token & MASK_4bit) == static_cast<u32>(InstEncoding::SOPK)) {
        return InstEncoding::SOPK;
    }
    if (token >= 0x80000000 && token <= 0xBFFFFFFF) {
        return InstEncoding::SOP2;
    }
    if ((token & MASK_1bit) == 0) {
        return InstEncoding::VOP2;
    }
    // Reached by words with bit 31 set that match none of the prefixes above.
    return InstEncoding::ILLEGAL;
}

// Names the instructions whose opcode alone implies a literal word, whatever their source codes
// are. A literal requested by a source code is found separately in decodeLiteralConstant.
bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode) {
    switch (encoding) {
    case InstEncoding::SOPK:
        return opcode == Opcode::S_SETREG_IMM32_B32;
    case InstEncoding::VOP2:
        return opcode == Opcode::V_MADMK_F32 || opcode == Opcode::V_MADAK_F32;
    default:
        return false;
    }
}

// The answer depends on the opcode alone, so V_ADD_I32 gives true even if it was read in its VOP2
// form. It describes the bit layout only for a word already known to be VOP3.
bool IsVop3BEncoding(Opcode opcode) {
    switch (opcode) {
    case Opcode::V_ADD_I32:
    case Opcode::V_SUB_I32:
    case Opcode::V_SUBREV_I32:
    case Opcode::V_ADDC_U32:
    case Opcode::V_SUBB_U32:
    case Opcode::V_SUBBREV_U32:
    case Opcode::V_DIV_SCALE_F32:
    case Opcode::V_DIV_SCALE_F64:
    case Opcode::V_MAD_U64_U32:
    case Opcode::V_MAD_I64_I32:
        return true;
    default:
        return false;
    }
}

std::string_view DppCtrlName(DppCtrl ctrl) {
    switch (ctrl) {
    case DppCtrl::DppQuadPerm:
        return "DppQuadPerm";
    case DppCtrl::DppRowShl:
        return "DppRowShl";
    case DppCtrl::DppRowShr:
        return "DppRowShr";
    case DppCtrl::DppRowRor:
        return "DppRowRor";
    case DppCtrl::DppRowMirror:
        return "DppRowMirror";
    case DppCtrl::DppRowHalfMirror:
        return "DppRowHalfMirror";
    }
    // Reached only by a value that is none of the enumerators.
    return "";
}

// Splits the control field into an operation and its amount: 0x105 is DppRowShl by 5. The values
// 0x100, 0x110 and 0x120 would be moves by zero and fall between the ranges, so they return false.
// On false, `operation` is left untouched.
bool Dpp::GetOperation(DppOperation& operation) const {
    const u32 ctrl = dpp_ctrl();
    DppCtrl op;
    u32 value = 0;
    if (ctrl <= 0x0FF) {
        op = DppCtrl::DppQuadPerm;
        // The whole byte is kept, since it packs four two-bit lane choices, one for each lane of a
        // quad.
        value = ctrl;
    } else if (ctrl >= 0x101 && ctrl <= 0x10F) {
        op = DppCtrl::DppRowShl;
        value = ctrl & 0xF;
    } else if (ctrl >= 0x111 && ctrl <= 0x11F) {
        op = DppCtrl::DppRowShr;
        value = ctrl & 0xF;
    } else if (ctrl >= 0x121 && ctrl <= 0x12F) {
        op = DppCtrl::DppRowRor;
        value = ctrl & 0xF;
    } else if (ctrl == 0x140) {
        op = DppCtrl::DppRowMirror;
    } else if (ctrl == 0x141) {
        op = DppCtrl::DppRowHalfMirror;
    } else {
        return false;
    }
    operation.op = op;
    operation.value = static_cast<std::uint16_t>(value);
    operation.bc = bc();
    operation.row_mask = static_cast<std::uint8_t>(row_mask());
    operation.bank_mask = static_cast<std::uint8_t>(bank_mask());
    return true;
}

u32 GcnDecodeContext::getEncodingLength(InstEncoding encoding) {
    return GetEncodingLength(encoding);
}

u32 GcnDecodeContext::getOpMapOffset(InstEncoding encoding) {
    return GetOpMapOffset(encoding);
}

u32 GcnDecodeContext::mapEncodingOp(InstEncoding encoding, Opcode opcode) {
    return MapEncodingOp(encoding, opcode);
}

// Collapses each range of codes into one field, so the exact register or integer must be read from
// the operand's code.
OperandField GcnDecodeContext::getOperandField(u32 code) {
    if (code <= ScalarGPRMax) {
        return OperandField::ScalarGPR;
    }
    if (code >= SignedConstIntPosMin && code <= SignedConstIntPosMax) {
        return OperandField::SignedConstIntPos;
    }
    if (code >= SignedConstIntNegMin && code <= SignedConstIntNegMax) {
        return OperandField::SignedConstIntNeg;
    }
    if (code >= VectorGPRMin && code <= VectorGPRMax) {
        return OperandField::VectorGPR;
    }
    // A code outside the ranges is its own field, which requires the enumerators for single codes
    // such as VccLo to equal the encoded numbers.
    return static_cast<OperandField>(code);
}

u32 GcnDecodeContext::getMimgModifier(Opcode opcode) {
    return MimgModifierMask(opcode);
}

void GcnDecodeContext::fail(DecodeErrorKind kind, std::string message) {
    // The first failure is kept; a later one in the same instruction does not replace it.
    if (!m_failed) {
        m_failed = true;
        m_error = DecodeError{kind, std::move(message)};
    }
}

// Fetches a word that must follow the first. At the end of the code it records a truncation error
// and leaves `value` alone. The message names the encoding from m_first_dword, so that has to be
// set before any call.
bool GcnDecodeContext::readDword(GcnCodeSlice& code, u32& value) {
    if (code.atEnd()) {
        fail(DecodeErrorKind::Truncated,
             fmt::format("truncated instruction: the code ends inside the {} instruction {:#x}",
                         EncodingName(GetInstructionEncoding(m_first_dword)), m_first_dword));
        return false;
    }
    value = *code.m_ptr++;
    return true;
}

// The form for callers that cannot go on after bad code: an error becomes a failed check that
// carries its message. Use tryDecodeInstruction to handle the error instead.
GcnInst GcnDecodeContext::decodeInstruction(GcnCodeSlice& code) {
    DecodeResult result = tryDecodeInstruction(code);
    if (result.ok()) [[likely]] {
        return result.value();
    }
    const DecodeError& error = result.error();
    if (error.kind == DecodeErrorKind::MalformedDpp) {
        UNREACHABLE_MSG("{}", error.message);
    }
    ASSERT_MSG(false, "{}", error.message);
    return {};
}

DecodeResult GcnDecodeContext::tryDecodeInstruction(GcnCodeSlice& code) {
    // Starting from an empty record matters for more than tidiness: operand types left over from
    // the previous instruction would stop updateInstructionMeta from filling in the new ones.
    m_instruction = GcnInst{};
    m_failed = false;
    m_first_dword = 0;

    if (code.atEnd()) {
        // Returned directly because no first dword has been read, so there is no encoding for
        // readDword's message to name.
        return DecodeError{DecodeErrorKind::Truncated, "truncated instruction: no code left"};
    }
    // Work on a copy so that a failed instruction leaves the caller's position alone.
    GcnCodeSlice cursor = code;
    const u32 token = *cursor.m_ptr++;
    m_first_dword = token;

    const InstEncoding encoding = GetInstructionEncoding(token);
    if (encoding == InstEncoding::ILLEGAL) {
        return DecodeError{DecodeErrorKind::IllegalEncoding,
                           fmt::format("illegal encoding: {:#x}", token)};
    }

    if (getEncodingLength(encoding) == 4) {
        decodeInstruction32(encoding, token);
        // updateInstructionMeta has to run first: it sets the source count and the base length,
        // which the following steps read or add to. The chain stops at the first step that fails,
        // and m_error then holds that step's error.
        if (!updateInstructionMeta(encoding) || !decodeLiteralConstant(encoding, cursor) ||
            !decodeSubDwordAddressing(encoding, cursor) ||
            !decodeDataParallelPrimitive(encoding, cursor)) {
            return m_error;
        }
    } else {
        u32 high = 0;
        if (!readDword(cursor, high)) {
            return m_error;
        }
        // The first dword becomes the low half, so bit positions from 32 up in the 64-bit decoders
        // refer to the second dword.
        decodeInstruction64(encoding, (u64{high} << 32) | token);
        if (!updateInstructionMeta(encoding)) {
            return m_error;
        }
    }
    // Comes last because it overwrites types that the earlier steps have filled in.
    repairOperandType();

    // Commits the position past the instruction and any extra words it consumed.
    code = cursor;
    return m_instruction;
}

// The chosen decoder sets the opcode and the operands as encoded. It sets a type just where the
// encoding settles it and leaves the others undefined for updateInstructionMeta.
void GcnDecodeContext::decodeInstruction32(InstEncoding encoding, u32 token) {
    switch (encoding) {
    case InstEncoding::SOP1:
        decodeInstructionSOP1(token);
        break;
    case InstEncoding::SOPP:
        decodeInstructionSOPP(token);
        break;
    case InstEncoding::SOPC:
        decodeInstructionSOPC(token);
        break;
    case InstEncoding::SOPK:
        decodeInstructionSOPK(token);
        break;
    case InstEncoding::SOP2:
        decodeInstructionSOP2(token);
        break;
    case InstEncoding::VOP1:
        decodeInstructionVOP1(token);
        break;
    case InstEncoding::VOPC:
        decodeInstructionVOPC(token);
        break;
    case InstEncoding::VOP2:
        decodeInstructionVOP2(token);
        break;
    case InstEncoding::SMRD:
        decodeInstructionSMRD(token);
        break;
    case InstEncoding::VINTRP:
        decodeInstructionVINTRP(token);
        break;
    default:
        break;
    }
}

void GcnDecodeContext::decodeInstruction64(InstEncoding encoding, u64 token) {
    switch (encoding) {
    case InstEncoding::VOP3:
        decodeInstructionVOP3(token);
        break;
    case InstEncoding::VOP3P:
        decodeInstructionVOP3P(token);
        break;
    case InstEncoding::MUBUF:
        decodeInstructionMUBUF(token);
        break;
    case InstEncoding::MTBUF:
        decodeInstructionMTBUF(token);
        break;
    case InstEncoding::MIMG:
        decodeInstructionMIMG(token);
        break;
    case InstEncoding::DS:
        decodeInstructionDS(token);
        break;
    case InstEncoding::EXP:
        decodeInstructionEXP(token);
        break;
    default:
        break;
    }
}

bool GcnDecodeContext::updateInstructionMeta(InstEncoding encoding) {
    // The format table is indexed by the number within the encoding, so the global opcode is
    // mapped back first.
    const u32 local = mapEncodingOp(encoding, m_instruction.opcode);
    const InstFormat format = InstructionFormat(encoding, local);
    // An undefined type marks a slot that the table does not describe, and decoding stops here
    // rather than pass on an instruction without types.
    if (format.src_type == ScalarType::Undefined || format.dst_type == ScalarType::Undefined) {
        // A local number past the encoding's slots shares its global number with another
        // encoding's instruction, so only a number within them has a name.
        const std::string_view name = local < OpcodeSlotCount(encoding)
                                          ? OpcodeName(m_instruction.opcode)
                                          : std::string_view{};
        fail(DecodeErrorKind::IncompleteFormat,
             fmt::format("Instruction format table incomplete for opcode {} ({}, encoding = 0x{:x})",
                         name.empty() ? std::string_view{"UNKNOWN"} : name,
                         static_cast<u32>(m_instruction.opcode), static_cast<u32>(encoding)));
        return false;
    }

    m_instruction.inst_class = format.inst_class;
    m_instruction.category = format.inst_category;
    m_instruction.encoding = encoding;
    m_instruction.src_count = format.src_count;
    // This is the base length of 4 or 8 bytes; each literal, SDWA or DPP word read later adds 4.
    m_instruction.length = getEncodingLength(encoding);

    // The table has one source type for the whole instruction. Types set by the decoder are kept,
    // and the second bound keeps the index inside the operand array.
    for (u32 i = 0; i < format.src_count && i < m_instruction.src.size(); ++i) {
        if (m_instruction.src[i].type == ScalarType::Undefined) {
            m_instruction.src[i].type = format.src_type;
        }
    }
    // With two destinations the second is a carry or condition mask, one bit per lane, so it does
    // not take the table's result type.
    if (m_instruction.dst_count == 2 && m_instruction.dst[1].type == ScalarType::Undefined) {
        m_instruction.dst[1].type = ScalarType::Uint64;
    }
    if ((m_instruction.dst_count == 1 || m_instruction.dst_count == 2) &&
        m_instruction.dst[0].type == ScalarType::Undefined) {
        m_instruction.dst[0].type = format.dst_type;
    }
    return true;
}

// Handles the two ways a literal can be requested: by the opcode, where it becomes an extra
// source, and by a source code, where it replaces that source's code.
bool GcnDecodeContext::decodeLiteralConstant(InstEncoding encoding, GcnCodeSlice& code) {
    if (HasAdditionalLiteral(encoding, m_instruction.opcode)) {
        u32 literal = 0;
        if (!readDword(code, literal)) {
            return false;
        }
        const InstFormat format =
            InstructionFormat(encoding, mapEncodingOp(encoding, m_instruction.opcode));
        // One literal word per instruction: a source that names the literal (src0 code 255)
        // reads the same constant.
        for (u32 i = 0; i < m_instruction.src_count; ++i) {
            if (m_instruction.src[i].field == OperandField::LiteralConst) {
                m_instruction.src[i].code = literal;
            }
        }
        // The constant goes just past the sources the table counts, and the count grows
        // afterwards. With two table sources it lands in src[2] and the count becomes 3.
        InstOperand& operand = m_instruction.src[m_instruction.src_count];
        operand.field = OperandField::LiteralConst;
        operand.type = format.src_type;
        operand.code = literal;
        ++m_instruction.src_count;
        m_instruction.length += 4;
        return true;
    }
    for (InstOperand& operand : m_instruction.src) {
        if (operand.field == OperandField::LiteralConst) {
            // The literal overwrites the marker code, so from here on operand.code is the constant
            // itself. S_MOV_B32 with a literal grows from 4 to 8 bytes.
            if (!readDword(code, operand.code)) {
                return false;
            }
            m_instruction.length += 4;
            break;
        }
    }
    return true;
}

// When src0 holds the SDWA marker, the real register number is in the next word, together with the
// selectors and modifiers for both sources.
bool GcnDecodeContext::decodeSubDwordAddressing(InstEncoding encoding, GcnCodeSlice& code) {
    InstOperand& src0 = m_instruction.src[0];
    if (src0.field != OperandField::Sdwa) {
        return true;
    }
    u32 sdwa = 0;
    if (!readDword(code, sdwa)) {
        return false;
    }
    m_instruction.length += 4;

    const bool vop12 = encoding == InstEncoding::VOP1 || encoding == InstEncoding::VOP2;
    // The extra word has already been consumed and counted, so returning true keeps the decoder in
    // step with the following instruction. The operands stay as first decoded.
    if (!vop12 && encoding != InstEncoding::VOPC) {
        LOG_WARNING(Render_Recompiler, "illegal instruction: SDWA used outside VOP1/VOP2/VOPC");
        return true;
    }

    const u32 src0_code = Bits(sdwa, 0, 8);
    // Bit 23 chooses the register file: number 5 is scalar register 5 when it is set and vector
    // register 5 when it is clear.
    if (Bit(sdwa, 23)) {
        SetOperand8(src0, src0_code);
    } else {
        SetVgpr(src0, src0_code);
    }
    src0.sdwa_sel = static_cast<SdwaSelector>(Bits(sdwa, 16, 3));
    src0.input_modifier.sext = Bit(sdwa, 19);
    src0.input_modifier.neg = Bit(sdwa, 20);
    src0.input_modifier.abs = Bit(sdwa, 21);

    InstOperand& src1 = m_instruction.src[1];
    // Bit 31 does the same for src1, whose number came from the first word as a plain 8-bit field.
    // With the bit set that number is read again by the scalar rule, so 193 turns from vector
    // register 193 into the inline integer -1.
    if (Bit(sdwa, 31)) {
        if (src1.code < VectorGPRMin) {
            SetOperand8(src1, src1.code);
        } else {
            src1.field = OperandField::VectorGPR;
        }
    } else {
        src1.field = OperandField::VectorGPR;
    }
    src1.sdwa_sel = static_cast<SdwaSelector>(Bits(sdwa, 24, 3));
    src1.input_modifier.sext = Bit(sdwa, 27);
    src1.input_modifier.neg = Bit(sdwa, 28);
    src1.input_modifier.abs = Bit(sdwa, 29);

    // Bits 8 and up mean different things here: destination selection, clamp and multiplier for
    // VOP1 and VOP2, but a scalar destination for a compare. If a compare has bit 15 clear, the
    // VCC destination set by decodeInstructionVOPC stands.
    if (vop12) {
        InstOperand& dst0 = m_instruction.dst[0];
        dst0.sdwa_sel = static_cast<SdwaSelector>(Bits(sdwa, 8, 3));
        dst0.sdwa_dst = static_cast<SdwaDstUnused>(Bits(sdwa, 11, 2));
        dst0.output_modifier.clamp = Bit(sdwa, 13);
        dst0.output_modifier.multiplier = OutputMultiplier(Bits(sdwa, 14, 2));
    } else if (Bit(sdwa, 15)) {
        // The compare's mask goes to a named scalar pair instead of VCC.
        SetOperand8(m_instruction.dst[1], Bits(sdwa, 8, 7));
    }
    return true;
}

// Works like the SDWA step: src0 held a marker, and the following word gives the real register,
// the modifiers and the lane movement.
bool GcnDecodeContext::decodeDataParallelPrimitive(InstEncoding encoding, GcnCodeSlice& code) {
    InstOperand& src0 = m_instruction.src[0];
    if (src0.field != OperandField::Dpp) {
        return true;
    }
    u32 word = 0;
    if (!readDword(code, word)) {
        return false;
    }
    m_instruction.length += 4;

    const Dpp dpp{word};
    DppOperation operation{};
    // A control value without an operation fails the whole instruction, so the caller's position
    // stays in front of it.
    if (!dpp.GetOperation(operation)) {
        fail(DecodeErrorKind::MalformedDpp,
             fmt::format("malformed dpp_ctrl: {:#x} in {}", dpp.dpp_ctrl(),
                         OpcodeName(m_instruction.opcode)));
        return false;
    }
    // Under DPP the first source is a vector register, so no register-file bit is consulted.
    SetVgpr(src0, dpp.src0());
    src0.input_modifier.neg = dpp.src0_neg();
    src0.input_modifier.abs = dpp.src0_abs();
    m_instruction.src[1].input_modifier.neg = dpp.src1_neg();
    m_instruction.src[1].input_modifier.abs = dpp.src1_abs();
    src0.dpp = operation;

    // Logging does not fail the decode; the operation stays attached to src0 in the returned
    // instruction.
    LOG_ERROR(Render_Recompiler,
              "unhandled DPP operation: {} ({:#x}), value {}, bc {}, row_mask {:#b}, bank_mask {:#b}",
            DppCtrlName(operation.op), static_cast<u32>(operation.op), operation.value,
            operation.bc, operation.row_mask, operation.bank_mask);
    return true;
}

// Corrects instructions whose sources differ in type, which the single source type of the format
// table cannot express. The third source of V_ADDC_U32 is a 64-bit carry mask, and that of the
// multiply-adds is a 64-bit addend.
void GcnDecodeContext::repairOperandType() {
    switch (m_instruction.opcode) {
    case Opcode::V_ADDC_U32:
    case Opcode::V_MAD_U64_U32:
        m_instruction.src[2].type = ScalarType::Uint64;
        break;
    case Opcode::V_MAD_I64_I32:
        m_instruction.src[2].type = ScalarType::Sint64;
        break;
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_O:
        m_instruction.src[0].type = ScalarType::Any;
        break;
    default:
        break;
    }
}

void GcnDecodeContext::decodeInstructionSOP1(u32 token) {
    // Traced for 0xBEEB03FF: the op is 3, the source code is 255, which asks for a literal word,
    // and the destination is 107, which is vcc_hi.
    m_instruction.opcode = static_cast<Opcode>(OP_MAP_SOP1 + Bits(token, 8, 8));
    SetOperand8(m_instruction.src[0], Bits(token, 0, 8));
    SetOperand8(m_instruction.dst[0], Bits(token, 16, 7));
    m_instruction.dst_count = 1;
}

void GcnDecodeContext::decodeInstructionSOPP(u32 token) {
    m_instruction.opcode = static_cast<Opcode>(OP_MAP_SOPP + Bits(token, 16, 7));
    m_instruction.control.raw = 0;
    // The cast to a signed 16-bit value keeps backward branch distances negative: 0xFFFE becomes
    // -2.
    m_instruction.control.sopp.simm = static_cast<std::int16_t>(Bits(token, 0, 16));
}

void GcnDecodeContext::decodeInstructionSOPC(u32 token) {
    m_instruction.opcode = static_cast<Opcode>(OP_MAP_SOPC + Bits(token, 16, 7));
    SetOperand8(m_instruction.src[0], Bits(token, 0, 8));
    SetOperand8(m_instruction.src[1], Bits(token, 8, 8));
}

void GcnDecodeContext::decodeInstructionSOPK(u32 token) {
    m_instruction.opcode = static_cast<Opcode>(OP_MAP_SOPK + Bits(token, 23, 5));
    SetOperand8(m_instruction.dst[0], Bits(token, 16, 7));
    // Clearing the whole control word first leaves no stray bits around the 16-bit constant.
    m_instruction.control.raw = 0;
    m_instruction.control.sopk.simm = static_cast<std::int16_t>(Bits(token, 0, 16));
    m_instruction.dst_count = 1;
}

void GcnDecodeContext::decodeInstructionSOP2(u32 token) {
    // The seven op bits reach up to bit 29. SOPK words would show up here as ops 96 and above,
    // which is why GetInstructionEncoding separates them beforehand.
    m_instruction.opcode = static_cast<Opcode>(OP_MAP_SOP2 + Bits(token, 23, 7));
    SetOperand8(m_instruction.src[0], Bits(token, 0, 8));
    SetOperand8(m_instruction.src[1], Bits(token, 8, 8));
    SetOperand8(m_instruction.dst[0], Bits(token, 16, 7));
    m_instruction.dst_count = 1;
}

void GcnDecodeContext::decodeInstructionVOP1(u32 token) {
    const u32 op = Bits(token, 9, 8);
    m_instruction.opcode = static_cast<Opcode>(OP_MAP_VOP1 + op);
    SetOperand9(m_instruction.src[0], Bits(token, 0, 9));
    InstOperand& dst0 = m_instruction.dst[0];
    if (op == Local(Opcode::V_READFIRSTLANE_B32, OP_MAP_VOP1)) {
        // The destination is a scalar register.
        SetOperand8(dst0, Bits(token, 17, 8));
        // The type is set here so that the table's destination type does not replace it.
        dst0.type = ScalarType::Uint32;
    } else {
        SetVgpr(dst0, Bits(token, 17, 8));
    }
    m_instruction.dst_count = 1;
}

void GcnDecodeContext::decodeInstructionVOPC(u32 token) {
    m_instruction.opcode = static_cast<Opcode>(OP_MAP_VOPC + Bits(token, 17, 8));
    SetOperand9(m_instruction.src[0], Bits(token, 0, 9));
    SetVgpr(m_instruction.src[1], Bits(token, 9, 8));
    // The mask goes in dst[1], the same slot that the VOP3 and SDWA forms of a compare use.
    SetVccCarry(m_instruction.dst[1]);
}

void GcnDecodeContext::decodeInstructionVOP2(u32 token) {
    const u32 op = Bits(token, 25, 6);
    m_instruction.opcode = static_cast<Opcode>(OP_MAP_VOP2 + op);
    SetOperand9(m_instruction.src[0], Bits(token, 0, 9));
    InstOperand& src1 = m_instruction.src[1];
    InstOperand& dst0 = m_instruction.dst[0];
    const u32 src1_code = Bits(token, 9, 8);
    const u32 dst_code = Bits(token, 17, 8);
    // The second source is a vector register except in the lane instructions, where it selects the
    // lane and may be a scalar register or an inline constant.
    switch (m_instruction.opcode) {
    case Opcode::V_READLANE_B32:
        // Scalar lane select and scalar destination.
        SetOperand8(src1, src1_code);
        SetOperand8(dst0, dst_code);
        dst0.type = ScalarType::Uint32;
        break;
    case Opcode::V_WRITELANE_B32:
        SetOperand8(src1, src1_code);
        SetVgpr(dst0, dst_code);
        break;
    case Opcode::V_ADD_I32:
    case Opcode::V_SUB_I32:
    case Opcode::V_SUBREV_I32:
    case Opcode::V_ADDC_U32:
    case Opcode::V_SUBB_U32:
    case Opcode::V_SUBBREV_U32:
        SetVgpr(src1, src1_code);
        SetVgpr(dst0, dst_code);
        SetVccCarry(m_instruction.dst[1]);
        break;
    default:
        SetVgpr(src1, src1_code);
        SetVgpr(dst0, dst_code);
        break;
    }
    // The count is 1 for the carry forms too, although their VCC destination is in dst[1]; the
    // VOP3 forms of the same opcodes count 2.
    m_instruction.dst_count = 1;
}

void GcnDecodeContext::decodeInstructionSMRD(u32 token) {
    const u32 op = Bits(token, 22, 5);
    m_instruction.opcode = static_cast<Opcode>(OP_MAP_SMRD + op);
    // The base field names a register pair and is stored as encoded, so 2 stands for the pair
    // starting at s4.
    SetSgpr(m_instruction.src[0], Bits(token, 9, 6));
    SetSgpr(m_instruction.dst[0], Bits(token, 15, 7));
    // Bit 8 marks an immediate offset. When it is set, src[1] is left empty and the offset is read
    // from the control bits.
    if (!Bit(token, 8)) {
        SetOperand8(m_instruction.src[1], Bits(token, 0, 8));
        m_instruction.src[1].type = ScalarType::Uint32;
    }
    // Assigning raw replaces the whole control word, so it must come before the count is written
    // into it.
    m_instruction.control.raw = token;
    const u32 load_first = Local(Opcode::S_LOAD_DWORD, OP_MAP_SMRD);
    const u32 load_last = Local(Opcode::S_LOAD_DWORDX16, OP_MAP_SMRD);
    const u32 buffer_first = Local(Opcode::S_BUFFER_LOAD_DWORD, OP_MAP_SMRD);
    const u32 buffer_last = Local(Opcode::S_BUFFER_LOAD_DWORDX16, OP_MAP_SMRD);
    if (op >= load_first && op <= load_last) {
        // The opcodes run in powers of two from one dword to sixteen: the third of them, two past
        // the first, loads 1 << 2, which is 4 dwords.
        m_instruction.control.smrd.count = 1u << (op - load_first);
    } else if (op >= buffer_first && op <= buffer_last) {
        m_instruction.control.smrd.count = 1u << (op - buffer_first);
    }
    m_instruction.dst_count = 1;
}

void GcnDecodeContext::decodeInstructionVINTRP(u32 token) {
    m_instruction.opcode = static_cast<Opcode>(OP_MAP_VINTRP + Bits(token, 16, 2));
    SetVgpr(m_instruction.src[0], Bits(token, 0, 8));
    SetVgpr(m_instruction.dst[0], Bits(token, 18, 8));
    // The attribute and channel numbers are not made into operands; they remain in these control
    // bits.
    m_instruction.control.raw = token;
    m_instruction.dst_count = 1;
}

void GcnDecodeContext::decodeInstructionVOP3(u64 token) {
    // The op field is not contiguous: bit 16 of the word is its top bit. A low part of 5 with bit
    // 16 set gives 512 + 5, which is 517.
    const u32 op = (Bits(token, 16, 1) << 9) | Bits(token, 17, 9);
    // VOP3 also carries the long forms of VOP1, VOP2 and VOPC instructions. The mapping gives them
    // the same opcode as their short forms, which is why the tests below can use names such as
    // V_READLANE_B32.
    m_instruction.opcode = MapLocalOpcode(InstEncoding::VOP3, op);
    m_instruction.control.raw = token;

    auto& src = m_instruction.src;
    auto& dst = m_instruction.dst;
    SetOperand9(src[0], Bits(token, 32, 9));
    SetOperand9(src[1], Bits(token, 41, 9));
    SetOperand9(src[2], Bits(token, 50, 9));
    // A starting value that holds for vector results; the lane reads below replace it with a
    // scalar register.
    SetVgpr(dst[0], Bits(token, 0, 8));

    const bool vop3b = IsVop3BEncoding(m_instruction.opcode);
    const bool compare = op < 248;
    if (vop3b) {
        // Carry-out or condition mask to a named scalar pair.
        SetOperand8(dst[1], Bits(token, 8, 7));
        dst[1].type = ScalarType::Uint64;
    } else if (compare) {
        // For a compare the low eight bits name the scalar pair that receives the mask, and the
        // mask goes in dst[1] as in the short form.
        SetOperand8(dst[1], Bits(token, 0, 8));
        dst[1].type = ScalarType::Uint64;
    } else if (m_instruction.opcode == Opcode::V_READLANE_B32 ||
               m_instruction.opcode == Opcode::V_READFIRSTLANE_B32) {
        SetOperand8(dst[0], Bits(token, 0, 8));
        dst[0].type = ScalarType::Uint32;
    }

    if (compare) {
        // The count is 1 even though the mask is held in dst[1], so code that wants a compare's
        // result must not go by the count.
        m_instruction.dst_count = 1;
    } else if ((op >= 293 && op <= 366) || m_instruction.opcode == Opcode::V_MAD_U64_U32 ||
               m_instruction.opcode == Opcode::V_MAD_I64_I32) {
        // The ten-bit range runs from V_ADD_I32 to V_DIV_SCALE_F64. The 64-bit multiply-adds
        // write a 64-bit result and a carry-out pair too.
        m_instruction.dst_count = 2;
    } else {
        m_instruction.dst_count = 1;
    }

    // Bits 14..8 of the VOP3b forms hold the scalar destination, not abs, clamp and op_sel.
    if (!vop3b) {
        for (u32 i = 0; i < 3; ++i) {
            src[i].input_modifier.abs = Bit(token, 8 + i);
            src[i].op_sel.op_sel = Bit(token, 12 + i);
        }
        dst[0].output_modifier.clamp = Bit(token, 11);
    }
    // Negation sits in bits 61..63 and the multiplier in bits 59..60, clear of the scalar
    // destination field, so both layouts share them.
    for (u32 i = 0; i < 3; ++i) {
        src[i].input_modifier.neg = Bit(token, 61 + i);
    }
    dst[0].op_sel.op_sel = Bit(token, 15);
    dst[0].output_modifier.multiplier = OutputMultiplier(Bits(token, 59, 2));
}

void GcnDecodeContext::decodeInstructionVOP3P(u64 token) {
    m_instruction.opcode = static_cast<Opcode>(OP_MAP_VOP3P + Bits(token, 16, 7));
    // This has to precede the loop, which reads op_sel_hi back through the control word.
    m_instruction.control.raw = token;
    auto& src = m_instruction.src;
    SetOperand9(src[0], Bits(token, 32, 9));
    SetOperand9(src[1], Bits(token, 41, 9));
    SetOperand9(src[2], Bits(token, 50, 9));
    SetVgpr(m_instruction.dst[0], Bits(token, 0, 8));
    // The bit layout differs from VOP3: bits 8..10 negate the high halves instead of taking
    // absolute values, op_sel starts at bit 11 rather than 12, and clamp is bit 15.
    for (u32 i = 0; i < 3; ++i) {
        src[i].input_modifier.neg = Bit(token, 61 + i);
        src[i].input_modifier.neg_hi = Bit(token, 8 + i);
        src[i].op_sel.op_sel = Bit(token, 11 + i);
        src[i].op_sel.op_sel_hi = m_instruction.control.vop3p.get_op_sel_hi(static_cast<int>(i));
    }
    m_instruction.dst[0].output_modifier.clamp = Bit(token, 15);
}

void GcnDecodeContext::decodeInstructionMUBUF(u64 token) {
    const u32 op = Bits(token, 18, 7);
    m_instruction.opcode = static_cast<Opcode>(OP_MAP_MUBUF + op);
    SetVgpr(m_instruction.src[0], Bits(token, 32, 8));
    // This is the data register for stores and loads alike, so a load's target is found here and
    // not in dst[0].
    SetVgpr(m_instruction.src[1], Bits(token, 40, 8));
    // The descriptor field counts in groups of four registers and is stored as encoded: 3 stands
    // for s12..s15.
    SetSgpr(m_instruction.src[2], Bits(token, 48, 5));
    // The offset follows the 8-bit rule because it may be an inline constant; ParseCopyShader
    // checks it for ConstZero before looking up a register.
    SetOperand8(m_instruction.src[3], Bits(token, 56, 8));

    m_instruction.control.raw = token;
    BufferAccess access{};
    if (MubufAccess(op, access)) {
        // The offset register's bits carry the access width from here on.
        m_instruction.control.mubuf.count = access.count;
        m_instruction.control.mubuf.size = access.size;
    }
}

void GcnDecodeContext::decodeInstructionMTBUF(u64 token) {
    const u32 op = Bits(token, 16, 3);
    m_instruction.opcode = static_cast<Opcode>(OP_MAP_MTBUF + op);
    SetVgpr(m_instruction.src[0], Bits(token, 32, 8));
    SetVgpr(m_instruction.src[1], Bits(token, 40, 8));
    SetSgpr(m_instruction.src[2], Bits(token, 48, 5));
    SetOperand8(m_instruction.src[3], Bits(token, 56, 8));

    m_instruction.control.raw = token;
    // Loads are ops 0..3 and stores 4..7, each for one to four components, so ops 2 and 6 both
    // give 3.
    m_instruction.control.mtbuf.count = op <= 3 ? op + 1 : op - 3;
}

void GcnDecodeContext::decodeInstructionMIMG(u64 token) {
    m_instruction.opcode = static_cast<Opcode>(OP_MAP_MIMG + Bits(token, 18, 7));
    // src[1] is not filled for images. The data register goes in dst[0] whether the instruction
    // reads or writes memory, and src[2] and src[3] hold the image and sampler descriptor fields,
    // in groups of four registers.
    SetVgpr(m_instruction.src[0], Bits(token, 32, 8));
    SetSgpr(m_instruction.src[2], Bits(token, 48, 5));
    SetSgpr(m_instruction.src[3], Bits(token, 53, 5));
    SetVgpr(m_instruction.dst[0], Bits(token, 40, 8));

    m_instruction.control.raw = token;
    // Written after raw, which would otherwise overwrite it.
    m_instruction.control.mimg.mod = getMimgModifier(m_instruction.opcode);
}

void GcnDecodeContext::decodeInstructionDS(u64 token) {
    const u32 op = Bits(token, 18, 8);
    const Opcode opcode = static_cast<Opcode>(OP_MAP_DS + op);
    m_instruction.opcode = opcode;
    SetVgpr(m_instruction.src[0], Bits(token, 32, 8));
    SetVgpr(m_instruction.src[1], Bits(token, 40, 8));
    SetVgpr(m_instruction.src[2], Bits(token, 48, 8));
    SetVgpr(m_instruction.dst[0], Bits(token, 56, 8));
    m_instruction.dst_count = 1;

    // Looked up ahead of updateInstructionMeta because the access size and sign below are derived
    // from the source type.
    const InstFormat format = InstructionFormat(InstEncoding::DS, op);
    const bool dual = opcode == Opcode::DS_WRITE2_B32 || opcode == Opcode::DS_WRXCHG2_RTN_B32 ||
                      opcode == Opcode::DS_READ2_B32 || opcode == Opcode::DS_WRITE2_B64 ||
                      opcode == Opcode::DS_WRXCHG2_RTN_B64 || opcode == Opcode::DS_READ2_B64;
    // In the ST64 forms the two offsets count in steps of 64 elements. They set stride and not
    // dual, so at most one of these flags is true.
    const bool stride =
        opcode == Opcode::DS_WRITE2ST64_B32 || opcode == Opcode::DS_WRXCHG2ST64_RTN_B32 ||
        opcode == Opcode::DS_READ2ST64_B32 || opcode == Opcode::DS_WRITE2ST64_B64 ||
        opcode == Opcode::DS_WRXCHG2ST64_RTN_B64 || opcode == Opcode::DS_READ2ST64_B64;
    // Relies on the SRC2 opcodes forming one unbroken run between these two.
    const bool relative = op >= Local(Opcode::DS_ADD_SRC2_U32, OP_MAP_DS) &&
                          op <= Local(Opcode::DS_MAX_SRC2_F64, OP_MAP_DS);
    u32 size = 0;
    // Byte and halfword accesses are recognised by opcode first, since a 32-bit source type in the
    // table would make them 4 bytes wide. An instruction that matches none of the cases keeps size
    // 0.
    if (opcode == Opcode::DS_WRITE_B8 || opcode == Opcode::DS_READ_I8 ||
        opcode == Opcode::DS_READ_U8) {
        size = 1;
    } else if (opcode == Opcode::DS_WRITE_B16 || opcode == Opcode::DS_READ_I16 ||
               opcode == Opcode::DS_READ_U16) {
        size = 2;
    } else if (format.src_type == ScalarType::Uint32 || format.src_type == ScalarType::Sint32) {
        size = 4;
    } else if (format.src_type == ScalarType::Uint64 || format.src_type == ScalarType::Sint64) {
        size = 8;
    }

    // The fields set below share storage with raw, so the token must be stored before them.
    m_instruction.control.raw = token;
    InstControlDS& ds = m_instruction.control.ds;
    ds.dual = dual;
    ds.sign = format.src_type == ScalarType::Sint32;
    ds.relative = relative;
    ds.stride = stride;
    ds.size = size;
}

void GcnDecodeContext::decodeInstructionEXP(u64 token) {
    m_instruction.opcode = Opcode::EXP;
    // All four sources are filled whatever the enable mask says. A reader must check the mask in
    // the control bits, as ParseCopyShader does, before using one of them.
    for (u32 i = 0; i < 4; ++i) {
        SetVgpr(m_instruction.src[i], Bits(token, 32 + 8 * i, 8));
    }
    m_instruction.control.raw = token;
}

} // namespace Shader::Gcn
