// Integer arithmetic, shifts, bitwise logic, minimum, maximum, median, clamp and comparisons.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

// Maps integer IR operations onto SPIR-V ones, mostly one to one. Values are normally held as
// unsigned ids, so signedness comes from the chosen opcode rather than from the operand type;
// explicit signed casts appear only where an instruction's types must agree. Two profile flags
// change the output: one permits the AMD three-operand instructions, the other replaces the clamp
// with a minimum and a maximum. Emitters with an unnamed instruction parameter ignore it, but the
// parameter must stay, since the signature has to match the declaration generated from
// emit_table.inc.
Id EmitIAdd32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpIAdd(ctx.U32[1], a, b);
}
Id EmitIAdd64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIAdd(ctx.U64, a, b);
}
// Returns a two-member structure, not a number: member 0 is the wrapped sum and member 1 the
// carry. Adding 1 to 0xFFFFFFFF gives (0, 1).
Id EmitIAddCarry32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIAddCarry(ctx.full_result_u32x2, a, b);
}
Id EmitISub32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.U32[1], a, b);
}
Id EmitISub64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.U64, a, b);
}
Id EmitIMul32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.U32[1], a, b);
}
Id EmitIMul64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.U64, a, b);
}

// Member 1 of the extended product is the high word. The operands are cast because their type must
// equal the signed members of the result structure. For 0xFFFFFFFF times 2 the signed product is
// -2, so the high word is 0xFFFFFFFF.
Id EmitSMulHi(EmitContext& ctx, Id a, Id b) {
    const Id product = ctx.OpSMulExtended(ctx.full_result_i32x2, ctx.OpBitcast(ctx.S32[1], a),
                                          ctx.OpBitcast(ctx.S32[1], b));
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], product, 1));
}
// The same bits multiplied as unsigned differ in the high word: 0xFFFFFFFF times 2 gives 1 here.
Id EmitUMulHi(EmitContext& ctx, Id a, Id b) {
    return ctx.OpCompositeExtract(ctx.U32[1], ctx.OpUMulExtended(ctx.full_result_u32x2, a, b), 1);
}

// SPIR-V leaves the quotient undefined for a zero divisor, so a defined result has to be arranged
// in the IR beforehand. The same holds for the unsigned division and both modulo emitters.
Id EmitSDiv32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSDiv(ctx.U32[1], a, b);
}
Id EmitUDiv32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUDiv(ctx.U32[1], a, b);
}
// The result takes the sign of the divisor: -7 modulo 3 is 2, where a remainder following the
// dividend would be -1.
Id EmitSMod32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMod(ctx.U32[1], a, b);
}
Id EmitUMod32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMod(ctx.U32[1], a, b);
}
Id EmitINeg32(EmitContext& ctx, Id value) {
    return ctx.OpSNegate(ctx.U32[1], value);
}
Id EmitINeg64(EmitContext& ctx, Id value) {
    return ctx.OpSNegate(ctx.U64, value);
}
Id EmitIAbs32(EmitContext& ctx, Id value) {
    return ctx.OpSAbs(ctx.U32[1], value);
}

// Defines the 32-bit and 64-bit emitter of one shift. SPIR-V leaves the result undefined when the
// count reaches the width of the base, so a count such as 33 on a 32-bit value must be masked
// before it gets here.
#define SHIFT(name, op)                                                                            \
    Id Emit##name##32(EmitContext & ctx, Id base, Id shift) {                                      \
        return ctx.op(ctx.U32[1], base, shift);                                                    \
    }                                                                                              \
    Id Emit##name##64(EmitContext & ctx, Id base, Id shift) {                                      \
        return ctx.op(ctx.U64, base, shift);                                                       \
    }
// Only the arithmetic right shift copies the sign bit, even with an unsigned result type:
// 0x80000000 shifted by 4 gives 0xF8000000, against 0x08000000 for the logical one.
SHIFT(ShiftLeftLogical, OpShiftLeftLogical)
SHIFT(ShiftRightLogical, OpShiftRightLogical)
SHIFT(ShiftRightArithmetic, OpShiftRightArithmetic)
#undef SHIFT

#define BITWISE(name, op)                                                                          \
    Id Emit##name##32(EmitContext & ctx, IR::Inst*, Id a, Id b) {                                  \
        return ctx.op(ctx.U32[1], a, b);                                                           \
    }                                                                                              \
    Id Emit##name##64(EmitContext & ctx, IR::Inst*, Id a, Id b) {                                  \
        return ctx.op(ctx.U64, a, b);                                                              \
    }
BITWISE(BitwiseAnd, OpBitwiseAnd)
BITWISE(BitwiseOr, OpBitwiseOr)
BITWISE(BitwiseXor, OpBitwiseXor)
#undef BITWISE

Id EmitBitwiseNot32(EmitContext& ctx, Id value) {
    return ctx.OpNot(ctx.U32[1], value);
}
Id EmitBitwiseNot64(EmitContext& ctx, Id value) {
    return ctx.OpNot(ctx.U64, value);
}

// Signed and unsigned forms differ on the same bits: of 0xFFFFFFFF and 1 the signed minimum is
// 0xFFFFFFFF, read as -1, and the unsigned minimum is 1.
Id EmitSMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMin(ctx.U32[1], a, b);
}
Id EmitUMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMin(ctx.U32[1], a, b);
}
Id EmitSMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMax(ctx.U32[1], a, b);
}
Id EmitUMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMax(ctx.U32[1], a, b);
}

// Uses one AMD instruction where the profile allows it, otherwise nests two ordinary minimums. The
// other three-operand minimum and maximum emitters follow the same pattern.
Id EmitSMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpSMin3AMD(ctx.U32[1], a, b, c);
    }
    return ctx.OpSMin(ctx.U32[1], a, ctx.OpSMin(ctx.U32[1], b, c));
}
Id EmitUMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpUMin3AMD(ctx.U32[1], a, b, c);
    }
    return ctx.OpUMin(ctx.U32[1], a, ctx.OpUMin(ctx.U32[1], b, c));
}
Id EmitSMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpSMax3AMD(ctx.U32[1], a, b, c);
    }
    return ctx.OpSMax(ctx.U32[1], a, ctx.OpSMax(ctx.U32[1], b, c));
}
Id EmitUMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpUMax3AMD(ctx.U32[1], a, b, c);
    }
    return ctx.OpUMax(ctx.U32[1], a, ctx.OpUMax(ctx.U32[1], b, c));
}
Id EmitSMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpSMid3AMD(ctx.U32[1], a, b, c);
    }
    const Id t = ctx.U32[1];
    // Orders a and b, caps the larger with c, then keeps at least the smaller. For 5, 1, 3: the
    // minimum is 1, the maximum 5 capped to 3, and the larger of 1 and 3 is the median 3.
    return ctx.OpSMax(t, ctx.OpSMin(t, a, b), ctx.OpSMin(t, ctx.OpSMax(t, a, b), c));
}
Id EmitUMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpUMid3AMD(ctx.U32[1], a, b, c);
    }
    const Id t = ctx.U32[1];
    return ctx.OpUMax(t, ctx.OpUMin(t, a, b), ctx.OpUMin(t, ctx.OpUMax(t, a, b), c));
}

Id EmitSClamp32(EmitContext& ctx, IR::Inst*, Id value, Id min, Id max) {
    if (!ctx.profile.has_broken_spirv_clamp) {
        return ctx.OpSClamp(ctx.U32[1], value, min, max);
    }
    // The replacement works in signed types throughout and casts back at the end. The lower bound
    // is applied last, so it wins if the bounds cross: value 5 with minimum 10 and maximum 3 gives
    // 10.
    const Id t = ctx.S32[1];
    const Id result = ctx.OpSMax(t, ctx.OpSMin(t, ctx.OpBitcast(t, value), ctx.OpBitcast(t, max)),
                                 ctx.OpBitcast(t, min));
    return ctx.OpBitcast(ctx.U32[1], result);
}
Id EmitUClamp32(EmitContext& ctx, IR::Inst*, Id value, Id min, Id max) {
    if (!ctx.profile.has_broken_spirv_clamp) {
        return ctx.OpUClamp(ctx.U32[1], value, min, max);
    }
    // The upper bound comes first and the lower one last, the same order as in the signed version.
    return ctx.OpUMax(ctx.U32[1], ctx.OpUMin(ctx.U32[1], value, max), min);
}

// Both widths expand to the same body: the result is a boolean either way, and the operand width
// is taken from the ids.
#define INT_COMPARE(name)                                                                          \
    Id Emit##name##32(EmitContext & ctx, Id a, Id b) {                                             \
        return ctx.Op##name(ctx.U1[1], a, b);                                                      \
    }                                                                                              \
    Id Emit##name##64(EmitContext & ctx, Id a, Id b) {                                             \
        return ctx.Op##name(ctx.U1[1], a, b);                                                      \
    }
INT_COMPARE(SLessThan)
INT_COMPARE(ULessThan)
INT_COMPARE(IEqual)
INT_COMPARE(SLessThanEqual)
INT_COMPARE(ULessThanEqual)
INT_COMPARE(SGreaterThan)
INT_COMPARE(UGreaterThan)
INT_COMPARE(INotEqual)
INT_COMPARE(SGreaterThanEqual)
INT_COMPARE(UGreaterThanEqual)
#undef INT_COMPARE

} // namespace Shader::Backend::SPIRV
