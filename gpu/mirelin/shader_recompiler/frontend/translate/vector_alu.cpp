// Vector ALU: the dispatch of every vector ALU opcode the recompiler understands, and the
// floating-point families. Per-lane choices are selects; nothing branches.
#include "shader_recompiler/frontend/translate/translate.h"

#include "common/assert.h"
#include "shader_recompiler/profile.h"

namespace Shader::Gcn {

namespace {

// Largest finite F32, the bit pattern just below infinity. ClampInfToMax puts it, with the sign of
// the infinity, in place of an infinite result.
constexpr f32 MaxFloat = 3.4028235e38f;

} // namespace

// Picks the handler by opcode alone and passes what differs between related opcodes as flags, so
// several opcodes can share one handler. Handlers without such a flag get only `inst` and have to
// look at `inst.opcode` themselves. An opcode without a case falls to the default, which marks the
// program as failed.
void Translator::EmitVectorAlu(const GcnInst& inst) {
    using C = ConditionOp;
    switch (inst.opcode) {
    // Floating point.
    case Opcode::V_ADD_F32: return V_ADD_F32(inst);
    case Opcode::V_SUB_F32: return V_SUB_F32(inst);
    case Opcode::V_SUBREV_F32: return V_SUBREV_F32(inst);
    case Opcode::V_MUL_F32: return V_MUL_F32(inst);
    case Opcode::V_MUL_LEGACY_F32: return V_MUL_LEGACY_F32(inst);
    case Opcode::V_MAC_F32: return V_MAC_F32(false, inst);
    case Opcode::V_MAC_LEGACY_F32: return V_MAC_F32(true, inst);
    // The literal K is in src[2] for both MADMK and MADAK, but its role differs. MADMK multiplies
    // by it and needs its own handler; MADAK adds it and therefore fits V_MAD_F32. With sources 2
    // and 3 and K = 10, MADMK gives 2 * 10 + 3 = 23 and MADAK gives 2 * 3 + 10 = 16.
    case Opcode::V_MADMK_F32: return V_MADMK_F32(inst);
    case Opcode::V_MADAK_F32: return V_MAD_F32(false, inst); // K is the third source
    case Opcode::V_MAD_F32: return V_MAD_F32(false, inst);
    case Opcode::V_MAD_LEGACY_F32: return V_MAD_F32(true, inst);
    case Opcode::V_FMA_F32: return V_FMA_F32(inst);
    case Opcode::V_FMA_F64: return V_FMA_F64(inst);
    case Opcode::V_ADD_F64: return V_ADD_F64(inst);
    case Opcode::V_MUL_F64: return V_MUL_F64(inst);
    case Opcode::V_MIN_F32: return V_MIN_F32(inst, false);
    case Opcode::V_MAX_F32: return V_MAX_F32(inst, false);
    // The legacy forms share the handlers of the plain ones; the flag turns on the rule that the
    // second source wins when either source is NaN.
    case Opcode::V_MIN_LEGACY_F32: return V_MIN_F32(inst, true);
    case Opcode::V_MAX_LEGACY_F32: return V_MAX_F32(inst, true);
    case Opcode::V_MIN_F64: return V_MIN_F64(inst);
    case Opcode::V_MAX_F64: return V_MAX_F64(inst);
    case Opcode::V_MIN3_F32: return V_MIN3_F32(inst);
    case Opcode::V_MAX3_F32: return V_MAX3_F32(inst);
    case Opcode::V_MED3_F32: return V_MED3_F32(inst);
    // The F16 opcodes share one handler that switches on the opcode again. An opcode added here
    // also needs a case in V_F16_ARITH, or translation ends at its UNREACHABLE.
    case Opcode::V_ADD_F16: return V_F16_ARITH(inst);
    case Opcode::V_SUB_F16: return V_F16_ARITH(inst);
    case Opcode::V_MUL_F16: return V_F16_ARITH(inst);
    case Opcode::V_MIN_F16: return V_F16_ARITH(inst);
    case Opcode::V_MAX_F16: return V_F16_ARITH(inst);
    case Opcode::V_MIN3_F16: return V_F16_ARITH(inst);
    case Opcode::V_MAX3_F16: return V_F16_ARITH(inst);
    case Opcode::V_MED3_F16: return V_F16_ARITH(inst);
    case Opcode::V_EXP_F32: return V_EXP_F32(inst);
    case Opcode::V_LOG_F32: return V_LOG_F32(inst);
    case Opcode::V_RCP_F32: return V_RCP_F32(inst);
    case Opcode::V_RCP_IFLAG_F32: return V_RCP_F32(inst);
    case Opcode::V_RCP_F64: return V_RCP_F64(inst);
    case Opcode::V_RSQ_F32: return V_RSQ_F32(inst);
    case Opcode::V_SQRT_F32: return V_SQRT_F32(inst);
    case Opcode::V_SIN_F32: return V_SIN_F32(inst);
    case Opcode::V_COS_F32: return V_COS_F32(inst);
    case Opcode::V_FRACT_F32: return V_FRACT_F32(inst);
    case Opcode::V_FRACT_F64: return V_FRACT_F64(inst);
    case Opcode::V_TRUNC_F32: return V_TRUNC_F32(inst);
    case Opcode::V_TRUNC_F64: return V_TRUNC_F64(inst);
    case Opcode::V_CEIL_F32: return V_CEIL_F32(inst);
    case Opcode::V_RNDNE_F32: return V_RNDNE_F32(inst);
    case Opcode::V_FLOOR_F32: return V_FLOOR_F32(inst);
    case Opcode::V_FLOOR_F64: return V_FLOOR_F64(inst);
    case Opcode::V_LDEXP_F32: return V_LDEXP_F32(inst);
    case Opcode::V_FREXP_MANT_F32: return V_FREXP_MANT_F32(inst);
    case Opcode::V_FREXP_MANT_F64: return V_FREXP_MANT_F64(inst);
    case Opcode::V_FREXP_EXP_I32_F32: return V_FREXP_EXP_I32_F32(inst);
    case Opcode::V_FREXP_EXP_I32_F64: return V_FREXP_EXP_I32_F64(inst);
    // The clamp acts on the logarithm before SetDst, so the instruction's output multiplier and
    // clamp work on a value that is no longer infinite. A result of -infinity becomes -MaxFloat; a
    // NaN stays NaN.
    case Opcode::V_LOG_CLAMP_F32: {
        const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
        SetDst(inst.dst[0], ClampInfToMax(ir.FPLog2(a)));
        return;
    }
    // Differs from V_RCP_F32 only for an infinite reciprocal: +infinity becomes MaxFloat and
    // -infinity becomes -MaxFloat.
    case Opcode::V_RCP_CLAMP_F32: {
        const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
        SetDst(inst.dst[0], ClampInfToMax(IR::F32{ir.FPRecip(a)}));
        return;
    }
    case Opcode::V_RSQ_CLAMP_F32: {
        const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
        SetDst(inst.dst[0], ClampInfToMax(IR::F32{ir.FPRecipSqrt(a)}));
        return;
    }
    case Opcode::V_RSQ_LEGACY_F32: {
        // A zero of either sign gives +0.0; an infinite result is clamped.
        const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
        const IR::F32 zero = ir.Imm32(0.0f);
        // The zero test looks at the input, not the result. Without it, the infinite reciprocal
        // root of a zero would leave ClampInfToMax as a number of size MaxFloat instead of 0. The
        // comparison also holds for -0.0, since the two zeros compare equal.
        const IR::U1 is_zero = ir.FPEqual(a, zero, true);
        const IR::F32 clamped = ClampInfToMax(IR::F32{ir.FPRecipSqrt(a)});
        SetDst(inst.dst[0], IR::F32{ir.Select(is_zero, zero, clamped)});
        return;
    }
    case Opcode::V_RCP_LEGACY_F32: return V_RCP_LEGACY_F32(inst);
    case Opcode::V_CUBEID_F32: return V_CUBEID_F32(inst);
    case Opcode::V_CUBESC_F32: return V_CUBESC_F32(inst);
    case Opcode::V_CUBETC_F32: return V_CUBETC_F32(inst);
    case Opcode::V_CUBEMA_F32: return V_CUBEMA_F32(inst);
    case Opcode::V_MAD_MIX_F32: return V_MAD_MIX(inst);
    case Opcode::V_MAD_MIXLO_F16: return V_MAD_MIX(inst);
    case Opcode::V_MAD_MIXHI_F16: return V_MAD_MIX(inst);

    // Floating-point compares.
    case Opcode::V_CMP_F_F32: return V_CMP_F32(C::F, true, false, inst);
    // The arguments after the operation are `ordered` and `set_exec`. An ordered comparison is
    // false when either source is NaN, which is what the plainly named opcodes need.
    case Opcode::V_CMP_LT_F32: return V_CMP_F32(C::LT, true, false, inst);
    case Opcode::V_CMP_EQ_F32: return V_CMP_F32(C::EQ, true, false, inst);
    case Opcode::V_CMP_LE_F32: return V_CMP_F32(C::LE, true, false, inst);
    case Opcode::V_CMP_GT_F32: return V_CMP_F32(C::GT, true, false, inst);
    case Opcode::V_CMP_LG_F32: return V_CMP_F32(C::LG, true, false, inst);
    case Opcode::V_CMP_GE_F32: return V_CMP_F32(C::GE, true, false, inst);
    case Opcode::V_CMP_U_F32: return V_CMP_F32(C::U, true, false, inst);
    // The negated opcodes become the opposite comparison in its unordered form, which is also true
    // for NaN. NGE means "not (a >= b)": for a = NaN, a >= b is false, so the result has to be
    // true. An ordered LT would give false there. The same pairing turns NGT into LE, NLE into GT,
    // NEQ into LG and NLT into GE.
    case Opcode::V_CMP_NGE_F32: return V_CMP_F32(C::LT, false, false, inst);
    case Opcode::V_CMP_NGT_F32: return V_CMP_F32(C::LE, false, false, inst);
    case Opcode::V_CMP_NLE_F32: return V_CMP_F32(C::GT, false, false, inst);
    case Opcode::V_CMP_NEQ_F32: return V_CMP_F32(C::LG, false, false, inst);
    case Opcode::V_CMP_NLT_F32: return V_CMP_F32(C::GE, false, false, inst);
    // The CMPX opcodes use the same comparisons as CMP, with `set_exec` true so that the result
    // also goes to the EXEC mask and decides which lanes stay active.
    case Opcode::V_CMPX_F_F32: return V_CMP_F32(C::F, true, true, inst);
    case Opcode::V_CMPX_LT_F32: return V_CMP_F32(C::LT, true, true, inst);
    case Opcode::V_CMPX_EQ_F32: return V_CMP_F32(C::EQ, true, true, inst);
    case Opcode::V_CMPX_LE_F32: return V_CMP_F32(C::LE, true, true, inst);
    case Opcode::V_CMPX_GT_F32: return V_CMP_F32(C::GT, true, true, inst);
    case Opcode::V_CMPX_LG_F32: return V_CMP_F32(C::LG, true, true, inst);
    case Opcode::V_CMPX_GE_F32: return V_CMP_F32(C::GE, true, true, inst);
    case Opcode::V_CMPX_NGE_F32: return V_CMP_F32(C::LT, false, true, inst);
    // "Not less or greater" is true for equal values and for NaN, hence EQ in its unordered form.
    case Opcode::V_CMPX_NLG_F32: return V_CMP_F32(C::EQ, false, true, inst);
    case Opcode::V_CMPX_NGT_F32: return V_CMP_F32(C::LE, false, true, inst);
    case Opcode::V_CMPX_NLE_F32: return V_CMP_F32(C::GT, false, true, inst);
    case Opcode::V_CMPX_NEQ_F32: return V_CMP_F32(C::LG, false, true, inst);
    case Opcode::V_CMPX_NLT_F32: return V_CMP_F32(C::GE, false, true, inst);
    case Opcode::V_CMPX_TRU_F32: return V_CMP_F32(C::TRU, true, true, inst);
    case Opcode::V_CMP_F_F64: return V_CMP_F64(C::F, true, false, inst);
    case Opcode::V_CMP_LT_F64: return V_CMP_F64(C::LT, true, false, inst);
    case Opcode::V_CMP_EQ_F64: return V_CMP_F64(C::EQ, true, false, inst);
    case Opcode::V_CMP_LE_F64: return V_CMP_F64(C::LE, true, false, inst);
    case Opcode::V_CMP_GT_F64: return V_CMP_F64(C::GT, true, false, inst);
    case Opcode::V_CMP_LG_F64: return V_CMP_F64(C::LG, true, false, inst);
    case Opcode::V_CMP_GE_F64: return V_CMP_F64(C::GE, true, false, inst);
    case Opcode::V_CMP_U_F64: return V_CMP_F64(C::U, true, false, inst);
    case Opcode::V_CMP_NGE_F64: return V_CMP_F64(C::LT, false, false, inst);
    case Opcode::V_CMP_NGT_F64: return V_CMP_F64(C::LE, false, false, inst);
    case Opcode::V_CMP_NLE_F64: return V_CMP_F64(C::GT, false, false, inst);
    case Opcode::V_CMP_NEQ_F64: return V_CMP_F64(C::LG, false, false, inst);
    case Opcode::V_CMP_NLT_F64: return V_CMP_F64(C::GE, false, false, inst);
    case Opcode::V_CMP_CLASS_F32: return V_CMP_CLASS_F32(inst);

    // Integer compares.
    case Opcode::V_CMP_LT_I32: return V_CMP_U32(C::LT, true, false, inst);
    case Opcode::V_CMP_EQ_I32: return V_CMP_U32(C::EQ, true, false, inst);
    case Opcode::V_CMP_LE_I32: return V_CMP_U32(C::LE, true, false, inst);
    case Opcode::V_CMP_GT_I32: return V_CMP_U32(C::GT, true, false, inst);
    case Opcode::V_CMP_NE_I32: return V_CMP_U32(C::LG, true, false, inst);
    case Opcode::V_CMP_GE_I32: return V_CMP_U32(C::GE, true, false, inst);
    case Opcode::V_CMPX_LT_I32: return V_CMP_U32(C::LT, true, true, inst);
    case Opcode::V_CMPX_EQ_I32: return V_CMP_U32(C::EQ, true, true, inst);
    case Opcode::V_CMPX_LE_I32: return V_CMP_U32(C::LE, true, true, inst);
    case Opcode::V_CMPX_GT_I32: return V_CMP_U32(C::GT, true, true, inst);
    case Opcode::V_CMPX_NE_I32: return V_CMP_U32(C::LG, true, true, inst);
    case Opcode::V_CMPX_GE_I32: return V_CMP_U32(C::GE, true, true, inst);
    case Opcode::V_CMP_F_U32: return V_CMP_U32(C::F, false, false, inst);
    case Opcode::V_CMP_LT_U32: return V_CMP_U32(C::LT, false, false, inst);
    case Opcode::V_CMP_EQ_U32: return V_CMP_U32(C::EQ, false, false, inst);
    case Opcode::V_CMP_LE_U32: return V_CMP_U32(C::LE, false, false, inst);
    case Opcode::V_CMP_GT_U32: return V_CMP_U32(C::GT, false, false, inst);
    case Opcode::V_CMP_NE_U32: return V_CMP_U32(C::LG, false, false, inst);
    case Opcode::V_CMP_GE_U32: return V_CMP_U32(C::GE, false, false, inst);
    case Opcode::V_CMP_TRU_U32: return V_CMP_U32(C::TRU, false, false, inst);
    case Opcode::V_CMPX_F_U32: return V_CMP_U32(C::F, false, true, inst);
    case Opcode::V_CMPX_LT_U32: return V_CMP_U32(C::LT, false, true, inst);
    case Opcode::V_CMPX_EQ_U32: return V_CMP_U32(C::EQ, false, true, inst);
    case Opcode::V_CMPX_LE_U32: return V_CMP_U32(C::LE, false, true, inst);
    case Opcode::V_CMPX_GT_U32: return V_CMP_U32(C::GT, false, true, inst);
    case Opcode::V_CMPX_NE_U32: return V_CMP_U32(C::LG, false, true, inst);
    case Opcode::V_CMPX_GE_U32: return V_CMP_U32(C::GE, false, true, inst);
    case Opcode::V_CMPX_TRU_U32: return V_CMP_U32(C::TRU, false, true, inst);
    // The 64-bit compares follow the same argument order as the 32-bit ones: operation,
    // `is_signed`, `set_exec`.
    case Opcode::V_CMP_F_I64: return V_CMP_U64(C::F, true, false, inst);
    case Opcode::V_CMP_LT_I64: return V_CMP_U64(C::LT, true, false, inst);
    case Opcode::V_CMP_EQ_I64: return V_CMP_U64(C::EQ, true, false, inst);
    case Opcode::V_CMP_LE_I64: return V_CMP_U64(C::LE, true, false, inst);
    case Opcode::V_CMP_GT_I64: return V_CMP_U64(C::GT, true, false, inst);
    case Opcode::V_CMP_NE_I64: return V_CMP_U64(C::LG, true, false, inst);
    case Opcode::V_CMP_GE_I64: return V_CMP_U64(C::GE, true, false, inst);
    case Opcode::V_CMP_TRU_I64: return V_CMP_U64(C::TRU, true, false, inst);
    case Opcode::V_CMPX_EQ_I64: return V_CMP_U64(C::EQ, true, true, inst);
    case Opcode::V_CMP_LT_U64: return V_CMP_U64(C::LT, false, false, inst);
    case Opcode::V_CMP_EQ_U64: return V_CMP_U64(C::EQ, false, false, inst);
    case Opcode::V_CMP_GT_U64: return V_CMP_U64(C::GT, false, false, inst);
    case Opcode::V_CMP_NE_U64: return V_CMP_U64(C::LG, false, false, inst);
    case Opcode::V_CMPX_EQ_U64: return V_CMP_U64(C::EQ, false, true, inst);
    case Opcode::V_CMPX_NE_U64: return V_CMP_U64(C::LG, false, true, inst);

    // Integer, carry, select and bit operations.
    case Opcode::V_CNDMASK_B32: return V_CNDMASK_B32(inst);
    case Opcode::V_ADD_I32: return V_ADD_I32(inst);
    case Opcode::V_SUB_I32: return V_SUB_I32(inst);
    case Opcode::V_SUBREV_I32: return V_SUBREV_I32(inst);
    case Opcode::V_ADDC_U32: return V_ADDC_U32(inst);
    case Opcode::V_SUBB_U32: return V_SUBB_U32(inst);
    case Opcode::V_SUBBREV_U32: return V_SUBBREV_U32(inst);
    case Opcode::V_MUL_LO_U32: return V_MUL_LO_U32(inst);
    // The low 32 bits of a product do not depend on signedness, so both opcodes share one handler.
    // 0xFFFFFFFF * 2 has the low word 0xFFFFFFFE whether the first factor is read as -1 or as
    // 4294967295.
    case Opcode::V_MUL_LO_I32: return V_MUL_LO_U32(inst);
    // The high word does depend on signedness. For 0xFFFFFFFF * 2 it is 1 unsigned and 0xFFFFFFFF
    // signed, so the flag has to match the opcode.
    case Opcode::V_MUL_HI_U32: return V_MUL_HI_U32(false, inst);
    case Opcode::V_MUL_HI_I32: return V_MUL_HI_U32(true, inst);
    // Despite the handler's name, the flag decides how the 24-bit factors are read: 0xFFFFFF is
    // 16777215 when unsigned and -1 when signed.
    case Opcode::V_MUL_U32_U24: return V_MUL_I32_I24(inst, false);
    case Opcode::V_MUL_I32_I24: return V_MUL_I32_I24(inst, true);
    case Opcode::V_MAD_U32_U24: return V_MAD_I32_I24(inst, false);
    case Opcode::V_MAD_I32_I24: return V_MAD_I32_I24(inst, true);
    case Opcode::V_MAD_U64_U32: return V_MAD_U64_U32(inst);
    case Opcode::V_ADD3_U32: return V_ADD3_U32(inst);
    case Opcode::V_LSHL_ADD_U32: return V_LSHL_ADD_U32(inst);
    case Opcode::V_ADD_LSHL_U32: return V_ADD_LSHL_U32(inst);
    case Opcode::V_MIN_I32: return V_MIN_I32(inst);
    // Maximum takes the sign as a flag, while minimum has a handler for each signedness. For
    // 0xFFFFFFFF and 1 the signed maximum is 1 and the unsigned one is 0xFFFFFFFF.
    case Opcode::V_MAX_I32: return V_MAX_U32(true, inst);
    case Opcode::V_MIN_U32: return V_MIN_U32(inst);
    case Opcode::V_MAX_U32: return V_MAX_U32(false, inst);
    case Opcode::V_MIN3_I32: return V_MIN3_U32(true, inst);
    case Opcode::V_MIN3_U32: return V_MIN3_U32(false, inst);
    case Opcode::V_MAX3_I32: return V_MAX3_U32(true, inst);
    case Opcode::V_MAX3_U32: return V_MAX3_U32(false, inst);
    case Opcode::V_MED3_I32: return V_MED3_U32(true, inst);
    case Opcode::V_MED3_U32: return V_MED3_U32(false, inst);
    case Opcode::V_SAD_U32: return V_SAD_U32(inst);
    // The REV opcodes take the shift count from the first source and the others from the second.
    // No flag is passed, so the handler has only `inst.opcode` to tell the order and the kind of
    // shift.
    case Opcode::V_LSHL_B32: return V_SHIFT_B32(inst);
    case Opcode::V_LSHLREV_B32: return V_SHIFT_B32(inst);
    case Opcode::V_LSHR_B32: return V_SHIFT_B32(inst);
    case Opcode::V_LSHRREV_B32: return V_SHIFT_B32(inst);
    case Opcode::V_ASHR_I32: return V_SHIFT_B32(inst);
    case Opcode::V_ASHRREV_I32: return V_SHIFT_B32(inst);
    case Opcode::V_LSHL_B64: return V_SHIFT_B64(inst);
    case Opcode::V_LSHR_B64: return V_SHIFT_B64(inst);
    case Opcode::V_ASHR_I64: return V_SHIFT_B64(inst);
    case Opcode::V_LSHLREV_B16: return V_SHIFT_B16(inst);
    case Opcode::V_LSHRREV_B16: return V_SHIFT_B16(inst);
    case Opcode::V_ASHRREV_I16: return V_SHIFT_B16(inst);
    case Opcode::V_AND_B32: return V_AND_B32(inst);
    case Opcode::V_OR_B32: return V_OR_B32(false, inst);
    case Opcode::V_XOR_B32: return V_OR_B32(true, inst);
    case Opcode::V_NOT_B32: return V_NOT_B32(inst);
    case Opcode::V_AND_OR_B32: return V_AND_OR_B32(inst);
    case Opcode::V_OR3_B32: return V_OR3_B32(inst);
    case Opcode::V_LSHL_OR_B32: return V_LSHL_OR_B32(inst);
    case Opcode::V_BFM_B32: return V_BFM_B32(inst);
    case Opcode::V_BFE_U32: return V_BFE_U32(false, inst);
    case Opcode::V_BFE_I32: return V_BFE_U32(true, inst);
    case Opcode::V_BFI_B32: return V_BFI_B32(inst);
    case Opcode::V_ALIGNBIT_B32: return V_ALIGNBIT_B32(inst);
    case Opcode::V_ALIGNBYTE_B32: return V_ALIGNBYTE_B32(inst);
    case Opcode::V_BCNT_U32_B32: return V_BCNT_U32_B32(inst);
    case Opcode::V_MBCNT_LO_U32_B32: return V_MBCNT_U32_B32(false, inst);
    case Opcode::V_MBCNT_HI_U32_B32: return V_MBCNT_U32_B32(true, inst);
    case Opcode::V_BFREV_B32: return V_BFREV_B32(inst);
    case Opcode::V_FFBH_U32: return V_FFBH_U32(inst);
    case Opcode::V_FFBH_I32: return V_FFBH_I32(inst);
    case Opcode::V_FFBL_B32: return V_FFBL_B32(inst);

    // Moves, conversions and packed operations.
    case Opcode::V_MOV_B32: return V_MOV(inst);
    case Opcode::V_MOVRELD_B32: return V_MOVRELD_B32(inst);
    case Opcode::V_MOVRELS_B32: return V_MOVRELS_B32(inst);
    case Opcode::V_MOVRELSD_B32: return V_MOVRELSD_B32(inst);
    // These conversions share a handler that receives no hint of the types involved; it depends on
    // `inst.opcode`. Adding an opcode to this list is not enough without support for it in V_CVT.
    case Opcode::V_CVT_F32_I32:
    case Opcode::V_CVT_F32_U32:
    case Opcode::V_CVT_I32_F32:
    case Opcode::V_CVT_U32_F32:
    case Opcode::V_CVT_F64_I32:
    case Opcode::V_CVT_F64_U32:
    case Opcode::V_CVT_I32_F64:
    case Opcode::V_CVT_F32_F64:
    case Opcode::V_CVT_F64_F32:
    case Opcode::V_CVT_FLR_I32_F32:
    case Opcode::V_CVT_RPI_I32_F32:
        return V_CVT(inst);
    case Opcode::V_CVT_F16_F32: return V_CVT_F16_F32(inst);
    case Opcode::V_CVT_F32_F16: return V_CVT_F32_F16(inst);
    case Opcode::V_CVT_OFF_F32_I4: return V_CVT_OFF_F32_I4(inst);
    case Opcode::V_CVT_F32_UBYTE0: return V_CVT_F32_UBYTE(0, inst);
    case Opcode::V_CVT_F32_UBYTE1: return V_CVT_F32_UBYTE(1, inst);
    case Opcode::V_CVT_F32_UBYTE2: return V_CVT_F32_UBYTE(2, inst);
    case Opcode::V_CVT_F32_UBYTE3: return V_CVT_F32_UBYTE(3, inst);
    case Opcode::V_CVT_PKNORM_I16_F32:
    case Opcode::V_CVT_PKNORM_U16_F32:
    case Opcode::V_CVT_PKRTZ_F16_F32:
    case Opcode::V_CVT_PK_U16_U32:
    case Opcode::V_CVT_PK_I16_I32:
        return V_CVT_PK(inst);
    case Opcode::V_CVT_PK_U8_F32: return V_CVT_PK_U8_F32(inst);
    case Opcode::V_PK_MUL_LO_U16:
    case Opcode::V_PK_ADD_I16:
    case Opcode::V_PK_SUB_I16:
    case Opcode::V_PK_LSHLREV_B16:
    case Opcode::V_PK_LSHRREV_B16:
    case Opcode::V_PK_MAD_U16:
    case Opcode::V_PK_ADD_U16:
    case Opcode::V_PK_SUB_U16:
    case Opcode::V_PK_MAX_U16:
    case Opcode::V_PK_MIN_U16:
    case Opcode::V_PK_FMA_F16:
    case Opcode::V_PK_ADD_F16:
    case Opcode::V_PK_MUL_F16:
    case Opcode::V_PK_MIN_F16:
    case Opcode::V_PK_MAX_F16:
        return V_PK(inst);

    // Lanes.
    case Opcode::V_READLANE_B32: return V_READLANE_B32(inst);
    case Opcode::V_WRITELANE_B32: return V_WRITELANE_B32(inst);
    case Opcode::V_READFIRSTLANE_B32: return V_READFIRSTLANE_B32(inst);

    // Listed so that a no-op is accepted silently. Without this case it would reach the default
    // and mark the whole program as failed.
    case Opcode::V_NOP:
        return;
    default:
        // Emits nothing and returns normally, so the instructions that follow are still translated
        // and their problems are reported too.
        LogMissingOpcode(inst);
        return;
    }
}

// Support operations.

IR::F32 Translator::ClampInfToMax(const IR::F32& value) {
    // Builds the replacement for both signs and uses it only where the value is infinite. Finite
    // values and NaN pass through unchanged: -infinity gives -3.4028235e38, while 5.0 stays 5.0.
    // For a NaN the choice of limit has no effect, since the last select keeps the value.
    const IR::U1 negative = ir.FPLessThan(value, ir.Imm32(0.0f), true);
    const IR::F32 limit{ir.Select(negative, ir.Imm32(-MaxFloat), ir.Imm32(MaxFloat))};
    const IR::U1 infinite = ir.FPIsInf(value);
    return IR::F32{ir.Select(infinite, limit, value)};
}

IR::F32 Translator::FPMulLegacy(const IR::F32& a, const IR::F32& b) {
    // Zero times anything, infinity and NaN included, is +0.0.
    const IR::F32 zero = ir.Imm32(0.0f);
    // Both factors are tested because either one can be the zero. The plain product would be NaN
    // for 0 * infinity and -0.0 for 0 * -2; the final select replaces both with +0.0. In the
    // legacy multiply-adds this leaves just the addend: 0 * infinity + 5 is 5. The test also
    // matches -0.0.
    const IR::U1 a_zero = ir.FPEqual(a, zero, true);
    const IR::U1 b_zero = ir.FPEqual(b, zero, true);
    const IR::U1 either = ir.LogicalOr(a_zero, b_zero);
    const IR::F32 product{ir.FPMul(a, b)};
    return IR::F32{ir.Select(either, zero, product)};
}

// Picks, per lane, the candidate that belongs to the axis of largest magnitude. The cube
// operations work out a result for each axis and leave the choice to this function, so they agree
// on the face as long as they pass the same x, y and z.
IR::F32 Translator::SelectCubeResult(const IR::F32& x, const IR::F32& y, const IR::F32& z, const IR::F32& x_res,
                                     const IR::F32& y_res, const IR::F32& z_res) {
    const IR::F32 ax{ir.FPAbs(x)};
    const IR::F32 ay{ir.FPAbs(y)};
    const IR::F32 az{ir.FPAbs(z)};
    // Ties go to z first, then y, then x, because the comparisons are "greater or equal": (1, 1,
    // 1) picks z. This order is part of the result, and changing it would move directions on cube
    // edges to another face.
    const IR::U1 z_over_x = ir.FPGreaterThanEqual(az, ax, true);
    const IR::U1 z_over_y = ir.FPGreaterThanEqual(az, ay, true);
    const IR::U1 z_major = ir.LogicalAnd(z_over_x, z_over_y);
    // Comparing y with x is enough here. The choice counts only when z is not the major axis, and
    // then the larger of x and y is the largest of all three. For (1, -3, 2), z beats x but not y,
    // and 3 >= 1 picks y.
    const IR::U1 y_over_x = ir.FPGreaterThanEqual(ay, ax, true);
    const IR::F32 xy{ir.Select(y_over_x, y_res, x_res)};
    return IR::F32{ir.Select(z_major, z_res, xy)};
}

// Two-source arithmetic.

void Translator::V_ADD_F32(const GcnInst& inst) {
    // The sources are read into locals first, in operand order. C++ does not fix the order in
    // which function arguments are evaluated, so nested reads could emit their IR in a varying
    // order. SetDst comes last because the destination may be the same register as a source.
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(a, b)});
}

void Translator::V_SUB_F32(const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    SetDst(inst.dst[0], IR::F32{ir.FPSub(a, b)});
}

void Translator::V_SUBREV_F32(const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    // Only the subtraction is reversed. The operands are still read from their own slots, so each
    // source modifier stays with its operand. Sources 2 and 5 give 5 - 2 = 3, where V_SUB_F32
    // gives -3.
    SetDst(inst.dst[0], IR::F32{ir.FPSub(b, a)});
}

void Translator::V_MUL_F32(const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    SetDst(inst.dst[0], IR::F32{ir.FPMul(a, b)});
}

void Translator::V_MUL_LEGACY_F32(const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    SetDst(inst.dst[0], FPMulLegacy(a, b));
}

// The plain form leaves NaN handling to the IR's FPMin. The legacy form fixes it with explicit
// selects, which makes the result depend on the operand order.
void Translator::V_MIN_F32(const GcnInst& inst, bool is_legacy) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    if (!is_legacy) {
        SetDst(inst.dst[0], IR::F32{ir.FPMin(a, b)});
        return;
    }
    // The second source when either is NaN.
    const IR::U1 a_nan = ir.FPIsNan(a);
    const IR::U1 b_nan = ir.FPIsNan(b);
    // Testing both sources covers each case with one select: (NaN, 2) gives 2, and (2, NaN) gives
    // the NaN, since the second source is returned either way.
    const IR::U1 either = ir.LogicalOr(a_nan, b_nan);
    const IR::F32 minimum{ir.FPMin(a, b)};
    SetDst(inst.dst[0], IR::F32{ir.Select(either, b, minimum)});
}

void Translator::V_MAX_F32(const GcnInst& inst, bool is_legacy) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    if (!is_legacy) {
        SetDst(inst.dst[0], IR::F32{ir.FPMax(a, b)});
        return;
    }
    // Same rule as the legacy minimum: the second source is the result as soon as either one is
    // NaN, so swapping the operands changes the outcome.
    const IR::U1 a_nan = ir.FPIsNan(a);
    const IR::U1 b_nan = ir.FPIsNan(b);
    const IR::U1 either = ir.LogicalOr(a_nan, b_nan);
    const IR::F32 maximum{ir.FPMax(a, b)};
    SetDst(inst.dst[0], IR::F32{ir.Select(either, b, maximum)});
}

void Translator::V_ADD_F64(const GcnInst& inst) {
    // The F64 forms need the 64-bit operand layer for reading and writing. GetSrc and SetDst
    // handle a single 32-bit value and would cover only half of the number.
    const IR::F64 a = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 b = GetSrc64<IR::F64>(inst.src[1]);
    SetDst64(inst.dst[0], IR::F64{ir.FPAdd(a, b)});
}

void Translator::V_MUL_F64(const GcnInst& inst) {
    const IR::F64 a = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 b = GetSrc64<IR::F64>(inst.src[1]);
    SetDst64(inst.dst[0], IR::F64{ir.FPMul(a, b)});
}

void Translator::V_MIN_F64(const GcnInst& inst) {
    const IR::F64 a = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 b = GetSrc64<IR::F64>(inst.src[1]);
    SetDst64(inst.dst[0], IR::F64{ir.FPMin(a, b)});
}

void Translator::V_MAX_F64(const GcnInst& inst) {
    const IR::F64 a = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 b = GetSrc64<IR::F64>(inst.src[1]);
    SetDst64(inst.dst[0], IR::F64{ir.FPMax(a, b)});
}

void Translator::V_LDEXP_F32(const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    // The exponent is read as an integer although the first source is a float: 1.5 with exponent 3
    // gives 1.5 * 8 = 12.
    const IR::U32 b = GetSrc<IR::U32>(inst.src[1]);
    SetDst(inst.dst[0], ir.FPLdexp(a, b));
}

// The 16-bit forms compute in F32 on widened halves and write a half.
void Translator::V_F16_ARITH(const GcnInst& inst) {
    const IR::F32 a = GetSrc16<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc16<IR::F32>(inst.src[1]);
    IR::Value result;
    switch (inst.opcode) {
    case Opcode::V_ADD_F16: result = ir.FPAdd(a, b); break;
    case Opcode::V_SUB_F16: result = ir.FPSub(a, b); break;
    case Opcode::V_MUL_F16: result = ir.FPMul(a, b); break;
    case Opcode::V_MIN_F16: result = ir.FPMin(a, b); break;
    case Opcode::V_MAX_F16: result = ir.FPMax(a, b); break;
    default: {
        // The third source is read only for the three-operand opcodes. The two-operand ones never
        // touch src[2], as it is not one of their operands.
        const IR::F32 c = GetSrc16<IR::F32>(inst.src[2]);
        switch (inst.opcode) {
        case Opcode::V_MIN3_F16: result = ir.FPMinTri(a, b, c); break;
        case Opcode::V_MAX3_F16: result = ir.FPMaxTri(a, b, c); break;
        case Opcode::V_MED3_F16: result = ir.FPMedTri(a, b, c); break;
        // Reached only if EmitVectorAlu sends an opcode here that neither switch knows. That is an
        // error in the translator rather than in the guest program, so it takes the assertion path
        // instead of being logged.
        default: UNREACHABLE();
        }
    }
    }
    // `result` is an untyped IR value because the branches assign it from different operations.
    // All of them work on F32 operands, so it can be viewed as F32 here. Narrowing to 16 bits is
    // left to SetDst16.
    SetDst16(inst.dst[0], IR::F32{result});
}

// Multiply-add.

void Translator::V_MAC_F32(bool is_legacy, const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    // The destination is also the addend, so its old value has to be read before SetDst replaces
    // it. With sources 2 and 3 and an old value of 4, the register ends up as 10.
    const IR::F32 d = GetSrc<IR::F32>(inst.dst[0]);
    // The legacy form differs only in the product, where a zero factor gives +0.0 even against
    // infinity or NaN.
    const IR::F32 product = is_legacy ? FPMulLegacy(a, b) : IR::F32{ir.FPMul(a, b)};
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(product, d)});
}

void Translator::V_MADMK_F32(const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 k = GetSrc<IR::F32>(inst.src[2]);
    // The constant in src[2] is a factor and src[1] is the addend, unlike V_MAD_F32, where src[2]
    // is added.
    const IR::F32 product{ir.FPMul(a, k)};
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(product, b)});
}

void Translator::V_MAD_F32(bool is_legacy, const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    // The addend is the third source. For V_MADAK_F32, which also comes here, that is the literal
    // constant.
    const IR::F32 c = GetSrc<IR::F32>(inst.src[2]);
    const IR::F32 product = is_legacy ? FPMulLegacy(a, b) : IR::F32{ir.FPMul(a, b)};
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(product, c)});
}

void Translator::V_FMA_F32(const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 c = GetSrc<IR::F32>(inst.src[2]);
    // One fused operation, which rounds once after the addition. V_MAD_F32 emits a separate
    // multiply and add instead, so the two can differ in the last bits and should not be merged.
    SetDst(inst.dst[0], IR::F32{ir.FPFma(a, b, c)});
}

void Translator::V_FMA_F64(const GcnInst& inst) {
    const IR::F64 a = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 b = GetSrc64<IR::F64>(inst.src[1]);
    const IR::F64 c = GetSrc64<IR::F64>(inst.src[2]);
    SetDst64(inst.dst[0], IR::F64{ir.FPFma(a, b, c)});
}

// Three-operand minimum, maximum, median.

void Translator::V_MIN3_F32(const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 c = GetSrc<IR::F32>(inst.src[2]);
    SetDst(inst.dst[0], IR::F32{ir.FPMinTri(a, b, c)});
}

void Translator::V_MAX3_F32(const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 c = GetSrc<IR::F32>(inst.src[2]);
    SetDst(inst.dst[0], IR::F32{ir.FPMaxTri(a, b, c)});
}

void Translator::V_MED3_F32(const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 c = GetSrc<IR::F32>(inst.src[2]);
    // The median is the middle value in any operand order: 5, 1 and 3 give 3. With 0 and 1 as two
    // of the sources it limits the third to that range.
    SetDst(inst.dst[0], IR::F32{ir.FPMedTri(a, b, c)});
}

// One-source operations.

void Translator::V_EXP_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FPExp2(GetSrc<IR::F32>(inst.src[0])));
}

void Translator::V_LOG_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FPLog2(GetSrc<IR::F32>(inst.src[0])));
}

void Translator::V_RCP_F32(const GcnInst& inst) {
    // The result is written without special treatment of infinity. The related opcodes differ just
    // there: for an infinite reciprocal this one keeps it, V_RCP_CLAMP_F32 gives a number of size
    // MaxFloat, and V_RCP_LEGACY_F32 gives a signed zero.
    SetDst(inst.dst[0], IR::F32{ir.FPRecip(GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_RCP_F64(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.FPRecip(GetSrc64<IR::F64>(inst.src[0]))});
}

void Translator::V_RSQ_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPRecipSqrt(GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_SQRT_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FPSqrt(GetSrc<IR::F32>(inst.src[0])));
}

void Translator::V_SIN_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FPSin(GetSrc<IR::F32>(inst.src[0])));
}

void Translator::V_COS_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FPCos(GetSrc<IR::F32>(inst.src[0])));
}

void Translator::V_FRACT_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPFract(GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_FRACT_F64(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.FPFract(GetSrc64<IR::F64>(inst.src[0]))});
}

void Translator::V_TRUNC_F32(const GcnInst& inst) {
    // Drops the fraction towards zero, so -1.5 becomes -1, while V_FLOOR_F32 makes it -2 and
    // V_CEIL_F32 -1.
    SetDst(inst.dst[0], IR::F32{ir.FPTrunc(GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_TRUNC_F64(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.FPTrunc(GetSrc64<IR::F64>(inst.src[0]))});
}

void Translator::V_CEIL_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPCeil(GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_RNDNE_F32(const GcnInst& inst) {
    // Halfway cases go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
    SetDst(inst.dst[0], IR::F32{ir.FPRoundEven(GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_FLOOR_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPFloor(GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_FLOOR_F64(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.FPFloor(GetSrc64<IR::F64>(inst.src[0]))});
}

void Translator::V_FREXP_MANT_F32(const GcnInst& inst) {
    // The mantissa half of a split whose other half is V_FREXP_EXP_I32_F32. The two have to follow
    // the same convention for the value to be rebuilt: 8.0 is 0.5 * 2^4, so the mantissa is 0.5
    // and the exponent 4.
    SetDst(inst.dst[0], IR::F32{ir.FPFrexpSig(GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_FREXP_MANT_F64(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.FPFrexpSig(GetSrc64<IR::F64>(inst.src[0]))});
}

void Translator::V_FREXP_EXP_I32_F32(const GcnInst& inst) {
    // The exponent is an integer, so SetDst writes it as it is, without the float output
    // multiplier and clamp.
    SetDst(inst.dst[0], ir.FPFrexpExp(GetSrc<IR::F32>(inst.src[0])));
}

void Translator::V_FREXP_EXP_I32_F64(const GcnInst& inst) {
    // The source is 64 bits wide but the exponent is a 32-bit integer, hence GetSrc64 paired with
    // SetDst rather than SetDst64.
    SetDst(inst.dst[0], ir.FPFrexpExp(GetSrc64<IR::F64>(inst.src[0])));
}

void Translator::V_RCP_LEGACY_F32(const GcnInst& inst) {
    // An infinite reciprocal becomes a zero with its sign.
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 r{ir.FPRecip(a)};
    const IR::U1 infinite = ir.FPIsInf(r);
    // The sign is taken from the top bit of the reciprocal. For -infinity, 0xFF800000 >> 31 is 1
    // and selects -0.0; for +infinity, 0x7F800000 >> 31 is 0 and selects +0.0. The signed zero is
    // worked out for every lane but used only where the reciprocal is infinite.
    const IR::U32 bits = ir.BitCast<IR::U32, IR::F32>(r);
    const IR::U32 sign{ir.ShiftRightLogical(bits, ir.Imm32(31u))};
    const IR::U1 negative = ir.INotEqual(sign, ir.Imm32(0u));
    const IR::F32 signed_zero{ir.Select(negative, ir.Imm32(-0.0f), ir.Imm32(0.0f))};
    SetDst(inst.dst[0], IR::F32{ir.Select(infinite, signed_zero, r)});
}

// Cube-map operations.

void Translator::V_CUBEID_F32(const GcnInst& inst) {
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    // With native support the face comes from a single IR operation on the whole vector. The other
    // cube operations have no such path and go through SelectCubeResult whatever the profile says.
    if (profile.supports_native_cube_calc) {
        SetDst(inst.dst[0], ir.CubeFaceIndex(ir.CompositeConstruct(x, y, z)));
        return;
    }
    const IR::F32 zero = ir.Imm32(0.0f);
    // Gives the face number for one axis as a float: the even number for the positive side and the
    // next odd one for the negative side. The test is strictly "below zero", so 0.0 and -0.0 both
    // count as positive.
    const auto face = [&](const IR::F32& axis, f32 negative, f32 positive) {
        const IR::U1 below = ir.FPLessThan(axis, zero, true);
        return IR::F32{ir.Select(below, ir.Imm32(negative), ir.Imm32(positive))};
    };
    // The faces are numbered +x 0, -x 1, +y 2, -y 3, +z 4, -z 5. For (1, -3, 2) the major axis is
    // y and it is negative, so the result is 3.0.
    const IR::F32 x_res = face(x, 1.0f, 0.0f);
    const IR::F32 y_res = face(y, 3.0f, 2.0f);
    const IR::F32 z_res = face(z, 5.0f, 4.0f);
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, x_res, y_res, z_res));
}

void Translator::V_CUBESC_F32(const GcnInst& inst) {
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    const IR::F32 zero = ir.Imm32(0.0f);
    // The S coordinate depends on the face. With x major it is z on the negative side and -z on
    // the positive side; with z major it is -x on the negative side and x on the positive side.
    // For (-4, 1, 2) x is major and negative, which gives z = 2.
    const IR::U1 x_below = ir.FPLessThan(x, zero, true);
    const IR::F32 neg_z{ir.FPNeg(z)};
    const IR::F32 x_res{ir.Select(x_below, z, neg_z)};
    const IR::U1 z_below = ir.FPLessThan(z, zero, true);
    const IR::F32 neg_x{ir.FPNeg(x)};
    const IR::F32 z_res{ir.Select(z_below, neg_x, x)};
    // With y major the S coordinate is x on both sides, so x itself is passed as the candidate for
    // y. For (1, -3, 2) the result is 1.
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, x_res, x, z_res));
}

void Translator::V_CUBETC_F32(const GcnInst& inst) {
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    const IR::F32 neg_y{ir.FPNeg(y)};
    // Only the y faces need a sign test for the T coordinate: -z on the negative side and z on the
    // positive side. The x and z faces use -y on both sides. For (1, -3, 2) y is major and
    // negative, which gives -2.
    const IR::U1 y_below = ir.FPLessThan(y, ir.Imm32(0.0f), true);
    const IR::F32 neg_z{ir.FPNeg(z)};
    const IR::F32 y_res{ir.Select(y_below, neg_z, z)};
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, neg_y, y_res, neg_y));
}

void Translator::V_CUBEMA_F32(const GcnInst& inst) {
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    const IR::F32 two = ir.Imm32(2.0f);
    // The result is twice the major axis with its sign kept, not its magnitude: (1, -3, 2) gives
    // -6. SelectCubeResult compares magnitudes but returns the candidates as they were passed.
    const IR::F32 x_res{ir.FPMul(x, two)};
    const IR::F32 y_res{ir.FPMul(y, two)};
    const IR::F32 z_res{ir.FPMul(z, two)};
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, x_res, y_res, z_res));
}

// Mixed precision: F32 sources or widened F16 halves; the 16-bit results go into one half of the
// destination and keep the other.
void Translator::V_MAD_MIX(const GcnInst& inst) {
    // Each source is read on its own terms, so full F32 values and widened halves can be mixed in
    // one instruction. The arithmetic is in F32 for all three opcodes; they differ only in how the
    // sum is stored.
    const IR::F32 a = GetSrcMix(inst.src[0]);
    const IR::F32 b = GetSrcMix(inst.src[1]);
    const IR::F32 c = GetSrcMix(inst.src[2]);
    const IR::F32 product{ir.FPMul(a, b)};
    const IR::F32 sum{ir.FPAdd(product, c)};
    if (inst.opcode == Opcode::V_MAD_MIX_F32) {
        SetDst(inst.dst[0], sum);
        return;
    }
    // The sum is narrowed to F16, and its bits are then zero-extended to 32 bits so that they can
    // be inserted as an integer field. A sum of 1.0 becomes 0x00003C00.
    const IR::F16 half{ir.FPConvert(16, sum)};
    const IR::U32 bits{ir.UConvert(32, ir.BitCast<IR::U16, IR::F16>(half))};
    // The old register value has to be read before the write, because the half that is not the
    // target must survive.
    const IR::U32 old_value = GetSrc<IR::U32>(inst.dst[0]);
    // The opcode chooses the half. With an old value of 0xAAAABBBB and a sum of 1.0, MIXHI inserts
    // at bit 16 and gives 0x3C00BBBB, while MIXLO inserts at bit 0 and gives 0xAAAA3C00.
    const u32 offset = inst.opcode == Opcode::V_MAD_MIXHI_F16 ? 16u : 0u;
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(old_value, bits, ir.Imm32(offset), ir.Imm32(16u))});
}

} // namespace Shader::Gcn
