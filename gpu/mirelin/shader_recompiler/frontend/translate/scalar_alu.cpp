// Scalar ALU translation: one 32- or 64-bit value for the whole wave, and SCC, which is the same
// for every lane: the 64-bit logical operations set it when any bit of their result is set.
#include "shader_recompiler/frontend/translate/translate.h"

#include "common/assert.h"

namespace Shader::Gcn {

namespace {

// Shared by S_CMP and S_CMPK. The sign matters only to the four ordering comparisons: 0xFFFFFFFF
// is less than 0 when signed and greater when unsigned, while equality looks at the bits alone.
IR::U1 Compare(IR::IREmitter& ir, ConditionOp op, bool is_signed, const IR::U32& a, const IR::U32& b) {
    switch (op) {
    case ConditionOp::EQ: return ir.IEqual(a, b);
    case ConditionOp::LG: return ir.INotEqual(a, b);
    case ConditionOp::GT: return ir.IGreaterThan(a, b, is_signed);
    case ConditionOp::GE: return ir.IGreaterThanEqual(a, b, is_signed);
    case ConditionOp::LT: return ir.ILessThan(a, b, is_signed);
    case ConditionOp::LE: return ir.ILessThanEqual(a, b, is_signed);
    default: UNREACHABLE_MSG("Unexpected comparison {}", static_cast<u32>(op));
    }
}

} // namespace

// Entry point for scalar ALU instructions. SOPK and SOPC are recognized by encoding and have their
// own switches; the rest are told apart by opcode alone. Variants that differ in sign, negation or
// bit value share one method and pass the difference as an argument, so a change to such a method
// affects several opcodes.
void Translator::EmitScalarAlu(const GcnInst& inst) {
    switch (inst.encoding) {
    case InstEncoding::SOPK:
        EmitSOPK(inst);
        return;
    case InstEncoding::SOPC:
        EmitSOPC(inst);
        return;
    default:
        break;
    }
    switch (inst.opcode) {
    // SOP2
    case Opcode::S_ADD_U32: return S_ADD_U32(inst);
    case Opcode::S_SUB_U32: return S_SUB_U32(inst);
    case Opcode::S_ADD_I32: return S_ADD_I32(inst);
    case Opcode::S_SUB_I32: return S_SUB_I32(inst);
    case Opcode::S_ADDC_U32: return S_ADDC_U32(inst);
    case Opcode::S_SUBB_U32: return S_SUBB_U32(inst);
    case Opcode::S_MIN_I32: return S_MIN_U32(true, inst);
    case Opcode::S_MIN_U32: return S_MIN_U32(false, inst);
    case Opcode::S_MAX_I32: return S_MAX_U32(true, inst);
    case Opcode::S_MAX_U32: return S_MAX_U32(false, inst);
    case Opcode::S_CSELECT_B32: return S_CSELECT_B32(inst);
    case Opcode::S_CSELECT_B64: return S_CSELECT_B64(inst);
    case Opcode::S_AND_B32: return S_AND_B32(NegateMode::None, inst);
    case Opcode::S_ANDN2_B32: return S_AND_B32(NegateMode::Src1, inst);
    case Opcode::S_NAND_B32: return S_AND_B32(NegateMode::Result, inst);
    case Opcode::S_OR_B32: return S_OR_B32(inst);
    case Opcode::S_XOR_B32: return S_XOR_B32(inst);
    // The 64-bit logical opcodes are two methods with a negation mode: NAND is AND with its result
    // inverted, and ANDN2 inverts the second source before the operation.
    case Opcode::S_AND_B64: return S_AND_B64(NegateMode::None, inst);
    case Opcode::S_ANDN2_B64: return S_AND_B64(NegateMode::Src1, inst);
    case Opcode::S_NAND_B64: return S_AND_B64(NegateMode::Result, inst);
    case Opcode::S_OR_B64: return S_OR_B64(NegateMode::None, false, inst);
    case Opcode::S_ORN2_B64: return S_OR_B64(NegateMode::Src1, false, inst);
    case Opcode::S_NOR_B64: return S_OR_B64(NegateMode::Result, false, inst);
    case Opcode::S_XOR_B64: return S_OR_B64(NegateMode::None, true, inst);
    // XNOR is the exclusive or with its result inverted, so it shares S_OR_B64 with is_xor set.
    case Opcode::S_XNOR_B64: return S_OR_B64(NegateMode::Result, true, inst);
    case Opcode::S_LSHL_B32: return S_LSHL_B32(inst);
    case Opcode::S_LSHL_B64: return S_LSHL_B64(inst);
    case Opcode::S_LSHR_B32: return S_LSHR_B32(inst);
    case Opcode::S_ASHR_I32: return S_ASHR_I32(inst);
    case Opcode::S_ASHR_I64: return S_ASHR_I64(inst);
    case Opcode::S_BFM_B32: return S_BFM_B32(inst);
    case Opcode::S_MUL_I32: return S_MUL_I32(inst);
    case Opcode::S_BFE_U32: return S_BFE(inst, false);
    case Opcode::S_BFE_I32: return S_BFE(inst, true);
    case Opcode::S_ABSDIFF_I32: return S_ABSDIFF_I32(inst);
    // SOP1
    case Opcode::S_MOV_B32: return S_MOV(inst);
    case Opcode::S_MOV_B64: return S_MOV_B64(inst);
    case Opcode::S_NOT_B32: return S_NOT_B32(inst);
    case Opcode::S_NOT_B64: return S_NOT_B64(inst);
    case Opcode::S_WQM_B64: return; // whole-quad mode changes nothing for the host
    case Opcode::S_BREV_B32: return S_BREV_B32(inst);
    case Opcode::S_BCNT1_I32_B32: return S_BCNT1_I32_B32(inst);
    case Opcode::S_BCNT1_I32_B64: return S_BCNT1_I32_B64(inst);
    case Opcode::S_FF1_I32_B32: return S_FF1_I32_B32(inst);
    case Opcode::S_FF1_I32_B64: return S_FF1_I32_B64(inst);
    case Opcode::S_FLBIT_I32_B32: return S_FLBIT_I32_B32(inst);
    case Opcode::S_FLBIT_I32_B64: return S_FLBIT_I32_B64(inst);
    case Opcode::S_BITSET0_B32: return S_BITSET_B32(inst, 0);
    case Opcode::S_BITSET1_B32: return S_BITSET_B32(inst, 1);
    case Opcode::S_BITSET0_B64: return S_BITSET_B64(inst, 0);
    case Opcode::S_BITSET1_B64: return S_BITSET_B64(inst, 1);
    case Opcode::S_AND_SAVEEXEC_B64: return S_SAVEEXEC_B64(NegateMode::None, false, inst);
    case Opcode::S_ORN2_SAVEEXEC_B64: return S_SAVEEXEC_B64(NegateMode::Src1, true, inst);
    case Opcode::S_ABS_I32: return S_ABS_I32(inst);
    default:
        LogMissingOpcode(inst);
        return;
    }
}

// These instructions write nothing but SCC. An opcode not listed is logged and emits nothing, so
// SCC then keeps its earlier value.
void Translator::EmitSOPC(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_CMP_EQ_I32: return S_CMP(ConditionOp::EQ, true, inst);
    case Opcode::S_CMP_LG_I32: return S_CMP(ConditionOp::LG, true, inst);
    case Opcode::S_CMP_GT_I32: return S_CMP(ConditionOp::GT, true, inst);
    case Opcode::S_CMP_GE_I32: return S_CMP(ConditionOp::GE, true, inst);
    case Opcode::S_CMP_LT_I32: return S_CMP(ConditionOp::LT, true, inst);
    case Opcode::S_CMP_LE_I32: return S_CMP(ConditionOp::LE, true, inst);
    case Opcode::S_CMP_EQ_U32: return S_CMP(ConditionOp::EQ, false, inst);
    case Opcode::S_CMP_LG_U32: return S_CMP(ConditionOp::LG, false, inst);
    case Opcode::S_CMP_GT_U32: return S_CMP(ConditionOp::GT, false, inst);
    case Opcode::S_CMP_GE_U32: return S_CMP(ConditionOp::GE, false, inst);
    case Opcode::S_CMP_LT_U32: return S_CMP(ConditionOp::LT, false, inst);
    case Opcode::S_CMP_LE_U32: return S_CMP(ConditionOp::LE, false, inst);
    case Opcode::S_BITCMP0_B32: return S_BITCMP(false, 32, inst);
    case Opcode::S_BITCMP1_B32: return S_BITCMP(true, 32, inst);
    case Opcode::S_BITCMP0_B64: return S_BITCMP(false, 64, inst);
    case Opcode::S_BITCMP1_B64: return S_BITCMP(true, 64, inst);
    default:
        LogMissingOpcode(inst);
        return;
    }
}

// Handles the instructions that carry a 16-bit constant. The register in dst[0] serves as an input
// too, except for the unconditional move.
void Translator::EmitSOPK(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_MOVK_I32: return S_MOVK(inst, false);
    case Opcode::S_CMOVK_I32: return S_MOVK(inst, true);
    case Opcode::S_CMPK_EQ_I32: return S_CMPK(ConditionOp::EQ, true, inst);
    case Opcode::S_CMPK_LG_I32: return S_CMPK(ConditionOp::LG, true, inst);
    case Opcode::S_CMPK_GT_I32: return S_CMPK(ConditionOp::GT, true, inst);
    case Opcode::S_CMPK_GE_I32: return S_CMPK(ConditionOp::GE, true, inst);
    case Opcode::S_CMPK_LT_I32: return S_CMPK(ConditionOp::LT, true, inst);
    case Opcode::S_CMPK_LE_I32: return S_CMPK(ConditionOp::LE, true, inst);
    case Opcode::S_CMPK_EQ_U32: return S_CMPK(ConditionOp::EQ, false, inst);
    case Opcode::S_CMPK_LG_U32: return S_CMPK(ConditionOp::LG, false, inst);
    case Opcode::S_CMPK_GT_U32: return S_CMPK(ConditionOp::GT, false, inst);
    case Opcode::S_CMPK_GE_U32: return S_CMPK(ConditionOp::GE, false, inst);
    case Opcode::S_CMPK_LT_U32: return S_CMPK(ConditionOp::LT, false, inst);
    case Opcode::S_CMPK_LE_U32: return S_CMPK(ConditionOp::LE, false, inst);
    case Opcode::S_ADDK_I32: return S_ADDK_I32(inst);
    case Opcode::S_MULK_I32: return S_MULK_I32(inst);
    default:
        LogMissingOpcode(inst);
        return;
    }
}

// Helpers shared by the families.

IR::U32 Translator::SopkImmediate(const GcnInst& inst) {
    // Sign-extended also for the unsigned comparisons.
    return ir.Imm32(static_cast<s32>(inst.control.sopk.simm));
}

// Used by the 32-bit operations whose SCC tells whether the result has any bit set. Arithmetic
// with a carry or overflow, and operations that leave SCC alone, don't go through it.
void Translator::SetSccNonZero(const IR::U32& result) {
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::SetSccNonZero64(const IR::U64& result) {
    ir.SetScc(ir.INotEqual(result, ir.Imm64(u64{0})));
}

// Signed addition overflows just when both operands have the same sign and the result has the
// other. 0x7FFFFFFF + 1 = 0x80000000 has sign bits 0, 0 and 1, so SCC is set; operands of opposite
// sign can't overflow. S_ADD_I32 and S_ADDK_I32 use it, while subtraction needs its own test.
void Translator::SetSccSignedAddOverflow(const IR::U32& a, const IR::U32& b, const IR::U32& result) {
    const IR::U32 sa = IR::U32{ir.ShiftRightLogical(a, ir.Imm32(31u))};
    const IR::U32 sb = IR::U32{ir.ShiftRightLogical(b, ir.Imm32(31u))};
    const IR::U32 sd = IR::U32{ir.ShiftRightLogical(result, ir.Imm32(31u))};
    const IR::U1 same_sign = ir.IEqual(sa, sb);
    const IR::U1 sign_changed = ir.INotEqual(sa, sd);
    ir.SetScc(ir.LogicalAnd(same_sign, sign_changed));
}

// SOP2.

void Translator::S_ADD_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 result{ir.IAdd(a, b)};
    SetDst(inst.dst[0], result);
    // A wrapped sum is smaller than either operand: 0xFFFFFFFF + 2 gives 1, which is below
    // 0xFFFFFFFF. S_ADDC_U32 picks up this SCC to add the upper half of a wider number.
    ir.SetScc(ir.ILessThan(result, a, false)); // carry out
}

void Translator::S_SUB_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 result{ir.ISub(a, b)};
    SetDst(inst.dst[0], result);
    // 3 - 5 needs a borrow because 5 > 3. S_SUBB_U32 takes it from SCC, so nothing that changes
    // SCC may come between the two.
    ir.SetScc(ir.IGreaterThan(b, a, false)); // borrow
}

void Translator::S_ADD_I32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 result{ir.IAdd(a, b)};
    SetDst(inst.dst[0], result);
    SetSccSignedAddOverflow(a, b, result);
}

// Here overflow needs operands of different sign, with a result whose sign differs from that of
// the first: 0x80000000 - 1 = 0x7FFFFFFF sets SCC. The helper for addition would test the opposite
// condition on the operands.
void Translator::S_SUB_I32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 result{ir.ISub(a, b)};
    SetDst(inst.dst[0], result);
    const IR::U32 sa = IR::U32{ir.ShiftRightLogical(a, ir.Imm32(31u))};
    const IR::U32 sb = IR::U32{ir.ShiftRightLogical(b, ir.Imm32(31u))};
    const IR::U32 sd = IR::U32{ir.ShiftRightLogical(result, ir.Imm32(31u))};
    const IR::U1 signs_differ = ir.INotEqual(sa, sb);
    const IR::U1 sign_changed = ir.INotEqual(sd, sa);
    ir.SetScc(ir.LogicalAnd(signs_differ, sign_changed));
}

void Translator::S_ADDC_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    // The incoming carry must be read before SetScc below replaces it with the outgoing one.
    const IR::U32 carry{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
    const IR::U32 sum{ir.IAdd(a, b)};
    const IR::U32 result{ir.IAdd(sum, carry)};
    SetDst(inst.dst[0], result);
    // The two additions are checked separately, since either can wrap: 0xFFFFFFFF + 0 with a carry
    // wraps only in the second. They can't both wrap, because a wrapped first sum is at most
    // 0xFFFFFFFE and has room for the carry.
    const IR::U1 first = ir.ILessThan(sum, a, false);
    const IR::U1 second = ir.ILessThan(result, sum, false);
    ir.SetScc(ir.LogicalOr(first, second));
}

void Translator::S_SUBB_U32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 borrow{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
    const IR::U32 difference{ir.ISub(a, b)};
    const IR::U32 result{ir.ISub(difference, borrow)};
    SetDst(inst.dst[0], result);
    // The borrow can arise in either subtraction: 5 - 5 needs none, but taking an incoming borrow
    // from the 0 that remains does, and the result is 0xFFFFFFFF.
    const IR::U1 first = ir.IGreaterThan(b, a, false);
    const IR::U1 second = ir.IGreaterThan(borrow, difference, false);
    ir.SetScc(ir.LogicalOr(first, second));
}

void Translator::S_MIN_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 result = ir.IMin(a, b, is_signed);
    SetDst(inst.dst[0], result);
    // The first source was strictly the smaller.
    ir.SetScc(ir.ILessThan(a, b, is_signed));
}

void Translator::S_MAX_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 result = ir.IMax(a, b, is_signed);
    SetDst(inst.dst[0], result);
    // The first source was strictly the larger.
    ir.SetScc(ir.IGreaterThan(a, b, is_signed));
}

// Picks the first source when SCC is set and the second otherwise. Both are read in either case,
// and SCC itself stays as it was.
void Translator::S_CSELECT_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.GetScc(), a, b)});
}

void Translator::S_CSELECT_B64(const GcnInst& inst) {
    const IR::U64 a = GetSrc64(inst.src[0]);
    const IR::U64 b = GetSrc64(inst.src[1]);
    SetDst64(inst.dst[0], IR::U64{ir.Select(ir.GetScc(), a, b)});
}

// SCC follows the final value, after any inversion. NAND of 0xFFFFFFFF with itself therefore gives
// 0 and clears SCC, although the plain AND has bits set.
void Translator::S_AND_B32(NegateMode negate, const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    IR::U32 b = GetSrc(inst.src[1]);
    if (negate == NegateMode::Src1) {
        b = IR::U32{ir.BitwiseNot(b)};
    }
    IR::U32 result{ir.BitwiseAnd(a, b)};
    if (negate == NegateMode::Result) {
        result = IR::U32{ir.BitwiseNot(result)};
    }
    SetDst(inst.dst[0], result);
    SetSccNonZero(result);
}

void Translator::S_AND_B64(NegateMode negate, const GcnInst& inst) {
    const IR::U64 a = GetSrc64(inst.src[0]);
    IR::U64 b = GetSrc64(inst.src[1]);
    if (negate == NegateMode::Src1) {
        b = IR::U64{ir.BitwiseNot(b)};
    }
    IR::U64 result{ir.BitwiseAnd(a, b)};
    if (negate == NegateMode::Result) {
        result = IR::U64{ir.BitwiseNot(result)};
    }
    SetSccNonZero64(result);
    SetDst64(inst.dst[0], result);
}

void Translator::S_OR_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 result{ir.BitwiseOr(a, b)};
    SetDst(inst.dst[0], result);
    SetSccNonZero(result);
}

// Covers five opcodes through two choices: which operation joins the sources, and whether the
// second source or the result is inverted. For XNOR, equal sources give all ones and set SCC.
void Translator::S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst) {
    const IR::U64 a = GetSrc64(inst.src[0]);
    IR::U64 b = GetSrc64(inst.src[1]);
    if (negate == NegateMode::Src1) {
        b = IR::U64{ir.BitwiseNot(b)};
    }
    IR::U64 result{is_xor ? ir.BitwiseXor(a, b) : ir.BitwiseOr(a, b)};
    if (negate == NegateMode::Result) {
        result = IR::U64{ir.BitwiseNot(result)};
    }
    SetSccNonZero64(result);
    SetDst64(inst.dst[0], result);
}

void Translator::S_XOR_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 result{ir.BitwiseXor(a, b)};
    SetDst(inst.dst[0], result);
    SetSccNonZero(result);
}

void Translator::S_LSHL_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    // Only the low five bits of the count are used, so a count of 33 shifts by 1. Without the
    // mask, counts of 32 and more would have no defined result on the host.
    const IR::U32 shift{ir.BitwiseAnd(b, ir.Imm32(31u))};
    const IR::U32 result{ir.ShiftLeftLogical(a, shift)};
    SetDst(inst.dst[0], result);
    SetSccNonZero(result);
}

// The shift count of a 64-bit shift: the second source read as 64 bits, its low six bits.
IR::U32 Translator::ShiftCount64(const InstOperand& operand) {
    const IR::U64 b = GetSrc64(operand);
    const IR::U64 masked{ir.BitwiseAnd(b, ir.Imm64(u64{63}))};
    // Once masked, the count lies in the low word of the pair, and the shift takes it as a 32-bit
    // value.
    return IR::U32{ir.CompositeExtract(ir.UnpackUint2x32(masked), 0)};
}

void Translator::S_LSHL_B64(const GcnInst& inst) {
    const IR::U64 a = GetSrc64(inst.src[0]);
    const IR::U32 shift = ShiftCount64(inst.src[1]);
    const IR::U64 result{ir.ShiftLeftLogical(a, shift)};
    SetDst64(inst.dst[0], result);
    SetSccNonZero64(result);
}

void Translator::S_LSHR_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 shift{ir.BitwiseAnd(b, ir.Imm32(31u))};
    const IR::U32 result{ir.ShiftRightLogical(a, shift)};
    SetDst(inst.dst[0], result);
    SetSccNonZero(result);
}

void Translator::S_ASHR_I32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 shift{ir.BitwiseAnd(b, ir.Imm32(31u))};
    // Copies of the sign bit come in from the left: 0x80000000 shifted by 4 gives 0xF8000000,
    // where S_LSHR_B32 gives 0x08000000.
    const IR::U32 result{ir.ShiftRightArithmetic(a, shift)};
    SetDst(inst.dst[0], result);
    SetSccNonZero(result);
}

void Translator::S_ASHR_I64(const GcnInst& inst) {
    const IR::U64 a = GetSrc64(inst.src[0]);
    const IR::U32 shift = ShiftCount64(inst.src[1]);
    const IR::U64 result{ir.ShiftRightArithmetic(a, shift)};
    SetDst64(inst.dst[0], result);
    SetSccNonZero64(result);
}

// Builds a run of ones from a width and an offset: width 4 and offset 8 give (1 << 4) - 1 = 0xF,
// moved to 0xF00. The width is cut to five bits, so 32 behaves like 0 and gives an empty mask. SCC
// isn't changed.
void Translator::S_BFM_B32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 width{ir.BitwiseAnd(a, ir.Imm32(31u))};
    const IR::U32 ones{ir.ISub(ir.ShiftLeftLogical(ir.Imm32(1u), width), ir.Imm32(1u))};
    const IR::U32 offset{ir.BitwiseAnd(b, ir.Imm32(31u))};
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(ones, offset)});
}

// Only the low 32 bits of the product are kept, and these are the same for signed and unsigned
// sources. SCC isn't changed.
void Translator::S_MUL_I32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.IMul(a, b)});
}

// The second source packs the field: its offset in bits 0 to 4, its width in bits 16 to 22.
// 0x00080004 means 8 bits from bit 4, which takes 0x67 out of 0x12345678. The signed form copies
// the field's top bit upward.
void Translator::S_BFE(const GcnInst& inst, bool is_signed) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 offset{ir.BitwiseAnd(b, ir.Imm32(31u))};
    const IR::U32 width = ir.BitFieldExtract(b, ir.Imm32(16u), ir.Imm32(7u));
    // A field past bit 31 has no defined extraction on the host: the count stops at bit 31.
    const IR::U32 room{ir.ISub(ir.Imm32(32u), offset)};
    // With offset 24 and width 16 there is room for 32 - 24 = 8 bits, so 8 are extracted. The
    // seven-bit width can exceed 32, and this minimum limits that as well.
    const IR::U32 count = ir.UMin(width, room);
    const IR::U32 result = ir.BitFieldExtract(a, offset, count, is_signed);
    SetDst(inst.dst[0], result);
    SetSccNonZero(result);
}

void Translator::S_ABSDIFF_I32(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    // The difference is formed first and its sign dropped after: 3 and 10 give -7 and then 7. SCC
    // is clear only when the sources are equal.
    const IR::U32 result = ir.IAbs(IR::U32{ir.ISub(a, b)});
    SetDst(inst.dst[0], result);
    SetSccNonZero(result);
}

// SOP1.

void Translator::S_MOV(const GcnInst& inst) {
    // Moves leave SCC alone, so a value can be copied between a comparison and the instruction
    // that uses its outcome.
    SetDst(inst.dst[0], GetSrc(inst.src[0]));
}

void Translator::S_MOV_B64(const GcnInst& inst) {
    SetDst64(inst.dst[0], GetSrc64(inst.src[0]));
}

void Translator::S_NOT_B32(const GcnInst& inst) {
    const IR::U32 result{ir.BitwiseNot(GetSrc(inst.src[0]))};
    SetDst(inst.dst[0], result);
    SetSccNonZero(result);
}

void Translator::S_NOT_B64(const GcnInst& inst) {
    const IR::U64 result{ir.BitwiseNot(GetSrc64(inst.src[0]))};
    // SCC is clear only when the source had all 64 bits set, since that alone inverts to zero.
    SetSccNonZero64(result);
    SetDst64(inst.dst[0], result);
}

void Translator::S_BREV_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.BitReverse(GetSrc(inst.src[0])));
}

void Translator::S_BCNT1_I32_B32(const GcnInst& inst) {
    const IR::U32 result = ir.BitCount(GetSrc(inst.src[0]));
    SetDst(inst.dst[0], result);
    SetSccNonZero(result);
}

void Translator::S_BCNT1_I32_B64(const GcnInst& inst) {
    // Counts over the whole pair, but the result, at most 64, is written to a single register.
    const IR::U32 result = ir.BitCount(GetSrc64(inst.src[0]));
    SetDst(inst.dst[0], result);
    SetSccNonZero(result);
}

void Translator::S_FF1_I32_B32(const GcnInst& inst) {
    // Gives the number of the lowest set bit: 0x28 gives 3. SCC isn't changed.
    SetDst(inst.dst[0], ir.FindILsb(GetSrc(inst.src[0])));
}

void Translator::S_FF1_I32_B64(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.BallotFindLsb(GetSrc64(inst.src[0])));
}

// Counts the zeros above the highest set bit, for both FLBIT widths. 0x00010000 has its highest
// bit at 16, so the 32-bit form gives 31 - 16 = 15. The value's type must match is_64, which picks
// the zero to compare with and the top bit number.
IR::U32 FirstHighBit(IR::IREmitter& ir, const IR::Value& value, bool is_64) {
    const IR::U1 any = is_64 ? ir.INotEqual(value, ir.Imm64(u64{0})) : ir.INotEqual(value, ir.Imm32(0u));
    const IR::U32 leading{ir.ISub(ir.Imm32(is_64 ? 63u : 31u), ir.FindUMsb(value))};
    // A zero source has no highest bit and must give -1. The subtraction alone wouldn't, as it
    // would start from the host's marker for not found.
    return IR::U32{ir.Select(any, leading, ir.Imm32(0xFFFFFFFFu))};
}

void Translator::S_FLBIT_I32_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], FirstHighBit(ir, GetSrc(inst.src[0]), false));
}

void Translator::S_FLBIT_I32_B64(const GcnInst& inst) {
    SetDst(inst.dst[0], FirstHighBit(ir, GetSrc64(inst.src[0]), true));
}

void Translator::S_BITSET_B32(const GcnInst& inst, u32 bit_value) {
    // The destination is an input as well: one bit changes and the others must survive, so the old
    // value is read first.
    const IR::U32 old_value = GetSrc(inst.dst[0]);
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 bit{ir.BitwiseAnd(a, ir.Imm32(31u))};
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(old_value, ir.Imm32(bit_value), bit, ir.Imm32(1u))});
}

void Translator::S_BITSET_B64(const GcnInst& inst, u32 bit_value) {
    const IR::U64 old_value = GetSrc64(inst.dst[0]);
    const IR::U32 a = GetSrc(inst.src[0]);
    // The bit number comes from a single register even though the target is a pair; six bits are
    // enough to reach bit 63. SCC isn't changed.
    const IR::U32 bit{ir.BitwiseAnd(a, ir.Imm32(63u))};
    SetDst64(inst.dst[0],
             IR::U64{ir.BitFieldInsert(old_value, ir.Imm64(u64{bit_value}), bit, ir.Imm32(1u))});
}

// Saves the lane mask and then combines it with the source to form the new one. With lanes 1111
// active and source 0101, the AND form saves 1111, leaves lanes 0101 active and sets SCC.
void Translator::S_SAVEEXEC_B64(NegateMode negate, bool is_or, const GcnInst& inst) {
    // The source is read before the destination, which may be the same pair, is written.
    const IR::U64 a = GetSrc64(inst.src[0]);
    // Ballot gathers the per-lane flag into a 64-bit mask for the whole wave. InverseBallot below
    // does the reverse and gives each lane its own bit.
    const IR::U64 old_mask = ir.Ballot(ir.GetExec());
    SetDst64(inst.dst[0], old_mask);
    // The new mask is built from the saved value and not from the destination register. For this
    // family the Src1 negation applies to the mask side, so ORN2 can activate lanes that were off.
    IR::U64 exec_side = old_mask;
    if (negate == NegateMode::Src1) {
        exec_side = IR::U64{ir.BitwiseNot(exec_side)};
    }
    IR::U64 new_mask{is_or ? ir.BitwiseOr(exec_side, a) : ir.BitwiseAnd(exec_side, a)};
    if (negate == NegateMode::Result) {
        new_mask = IR::U64{ir.BitwiseNot(new_mask)};
    }
    ir.SetExec(ir.InverseBallot(new_mask));
    // Tests the mask of the whole wave, so SCC tells whether any lane is left to run and is the
    // same in every lane.
    SetSccNonZero64(new_mask);
}

void Translator::S_ABS_I32(const GcnInst& inst) {
    const IR::U32 result = ir.IAbs(GetSrc(inst.src[0]));
    SetDst(inst.dst[0], result);
    SetSccNonZero(result);
}

// SOPC.

void Translator::S_CMP(ConditionOp op, bool is_signed, const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    ir.SetScc(Compare(ir, op, is_signed, a, b));
}

// Tests one bit of the first source against the wanted value: compare_mode false sets SCC when the
// bit is 0, true when it is 1. With source 0x8 and index 3 the bit is 1, so only the true form
// sets SCC.
void Translator::S_BITCMP(bool compare_mode, u32 bits, const GcnInst& inst) {
    IR::U32 bit;
    if (bits == 32) {
        const IR::U32 a = GetSrc(inst.src[0]);
        const IR::U32 b = GetSrc(inst.src[1]);
        const IR::U32 index{ir.BitwiseAnd(b, ir.Imm32(31u))};
        bit = IR::U32{ir.BitwiseAnd(ir.ShiftRightLogical(a, index), ir.Imm32(1u))};
    } else {
        const IR::U64 a = GetSrc64(inst.src[0]);
        const IR::U32 b = GetSrc(inst.src[1]);
        // The index needs six bits here; the five-bit mask of the other branch would never reach
        // the upper word.
        const IR::U32 index{ir.BitwiseAnd(b, ir.Imm32(63u))};
        const IR::U64 shifted{ir.ShiftRightLogical(a, index)};
        const IR::U32 low{ir.CompositeExtract(ir.UnpackUint2x32(shifted), 0)};
        bit = IR::U32{ir.BitwiseAnd(low, ir.Imm32(1u))};
    }
    ir.SetScc(ir.IEqual(bit, ir.Imm32(compare_mode ? 1u : 0u)));
}

// SOPK: D is also the first operand.

void Translator::S_MOVK(const GcnInst& inst, bool is_conditional) {
    const IR::U32 k = SopkImmediate(inst);
    if (!is_conditional) {
        SetDst(inst.dst[0], k);
        return;
    }
    // The conditional move always writes: when SCC is clear it puts the old value back, which
    // avoids a branch. SCC is only read.
    const IR::U32 old_value = GetSrc(inst.dst[0]);
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.GetScc(), k, old_value)});
}

// The register is the left operand and the constant the right, so GT asks whether the register is
// greater than the constant.
void Translator::S_CMPK(ConditionOp op, bool is_signed, const GcnInst& inst) {
    const IR::U32 d = GetSrc(inst.dst[0]);
    ir.SetScc(Compare(ir, op, is_signed, d, SopkImmediate(inst)));
}

// The constant is sign-extended, so adding 0xFFFF subtracts 1. The register is read before it is
// overwritten, because the overflow test needs its old sign.
void Translator::S_ADDK_I32(const GcnInst& inst) {
    const IR::U32 d = GetSrc(inst.dst[0]);
    const IR::U32 k = SopkImmediate(inst);
    const IR::U32 result{ir.IAdd(d, k)};
    SetDst(inst.dst[0], result);
    SetSccSignedAddOverflow(d, k, result);
}

// Keeps the low 32 bits of the product and, unlike S_ADDK_I32, reports no overflow in SCC.
void Translator::S_MULK_I32(const GcnInst& inst) {
    const IR::U32 d = GetSrc(inst.dst[0]);
    SetDst(inst.dst[0], IR::U32{ir.IMul(d, SopkImmediate(inst))});
}

} // namespace Shader::Gcn
