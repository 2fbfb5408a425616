// Floating-point arithmetic, tests and comparisons.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {
// The basic operations are never fused with their neighbours.
Id Decorate(EmitContext& ctx, IR::Inst*, Id result) {
    // The decoration attaches to the result id, so the operation is emitted first and wrapped by
    // this call. It keeps the driver from merging, say, a multiplication and a following addition
    // into one step with different rounding.
    ctx.Decorate(result, spv::Decoration::NoContraction);
    return result;
}
} // namespace

// Defines the 32-bit and 64-bit emitter of one operation. The second parameter is the context
// method to call, and both results get the decoration.
#define FLOAT_PAIR(name, op)                                                                       \
    Id EmitFP##name##32(EmitContext & ctx, IR::Inst * inst, Id a, Id b) {                         \
        return Decorate(ctx, inst, ctx.op(ctx.F32[1], a, b));                                      \
    }                                                                                              \
    Id EmitFP##name##64(EmitContext & ctx, IR::Inst * inst, Id a, Id b) {                         \
        return Decorate(ctx, inst, ctx.op(ctx.F64[1], a, b));                                      \
    }
FLOAT_PAIR(Add, OpFAdd)
FLOAT_PAIR(Mul, OpFMul)
FLOAT_PAIR(Div, OpFDiv)
#undef FLOAT_PAIR

Id EmitFPSub32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFSub(ctx.F32[1], a, b));
}

// The extended instruction counts as a single operation. With the decoration, equal inputs give
// equal results wherever it is used, though they may differ from a separate multiplication and
// addition.
Id EmitFPFma32(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c) {
    return Decorate(ctx, inst, ctx.OpFma(ctx.F32[1], a, b, c));
}
Id EmitFPFma64(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c) {
    return Decorate(ctx, inst, ctx.OpFma(ctx.F64[1], a, b, c));
}

// Unlike the arithmetic pairs above, these results are not decorated, and the emitters take no
// instruction pointer.
#define FLOAT_UNARY(name, op)                                                                      \
    Id EmitFP##name##32(EmitContext & ctx, Id value) {                                             \
        return ctx.op(ctx.F32[1], value);                                                          \
    }                                                                                              \
    Id EmitFP##name##64(EmitContext & ctx, Id value) {                                             \
        return ctx.op(ctx.F64[1], value);                                                          \
    }
// Fract is the value minus its floor, so -0.25 gives 0.75. RoundEven sends ties to the even
// neighbour: 2.5 becomes 2. RecipSqrt is undefined for inputs of zero or below.
FLOAT_UNARY(Abs, OpFAbs)
FLOAT_UNARY(Neg, OpFNegate)
FLOAT_UNARY(RecipSqrt, OpInverseSqrt)
FLOAT_UNARY(RoundEven, OpRoundEven)
FLOAT_UNARY(Floor, OpFloor)
FLOAT_UNARY(Ceil, OpCeil)
FLOAT_UNARY(Trunc, OpTrunc)
FLOAT_UNARY(Fract, OpFract)
#undef FLOAT_UNARY

Id EmitFPMax32(EmitContext& ctx, Id a, Id b) {
    // With a NaN operand this instruction may return either one. The three-operand forms below use
    // the NMin and NMax variants, which prefer the number.
    return ctx.OpFMax(ctx.F32[1], a, b);
}
Id EmitFPMax64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMax(ctx.F64[1], a, b);
}
Id EmitFPMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMin(ctx.F32[1], a, b);
}
Id EmitFPMin64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMin(ctx.F64[1], a, b);
}

// A NaN operand loses to a number at both levels: (NaN, 2, 3) gives 2. The result is NaN only if
// the three operands all are.
Id EmitFPMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return ctx.OpNMin(ctx.F32[1], a, ctx.OpNMin(ctx.F32[1], b, c));
}
Id EmitFPMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return ctx.OpNMax(ctx.F32[1], a, ctx.OpNMax(ctx.F32[1], b, c));
}

// The median is the larger of min(a, b) and min(max(a, b), c). For 5, 1, 3 these are 1 and 3, so
// the result is 3.
Id EmitFPMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    const Id t = ctx.F32[1];
    // The median formula uses FMin and FMax, whose result with a NaN is not defined, so such
    // inputs have to be detected apart.
    const Id is_nan = ctx.OpLogicalOr(ctx.U1[1], ctx.OpIsNan(ctx.U1[1], a),
                                      ctx.OpLogicalOr(ctx.U1[1], ctx.OpIsNan(ctx.U1[1], b),
                                                      ctx.OpIsNan(ctx.U1[1], c)));
    const Id median = ctx.OpFMax(t, ctx.OpFMin(t, a, b), ctx.OpFMin(t, ctx.OpFMax(t, a, b), c));
    // Both candidates are computed and one is selected without a branch. If an operand is NaN, the
    // smallest remaining number is taken.
    return ctx.OpSelect(t, is_nan, EmitFPMinTri32(ctx, a, b, c), median);
}

Id EmitFPRecip32(EmitContext& ctx, Id value) {
    return ctx.OpFDiv(ctx.F32[1], ctx.ConstF32(1.0f), value);
}
Id EmitFPRecip64(EmitContext& ctx, Id value) {
    // The numerator must be a 64-bit constant, because both operands of the division need the
    // result type.
    return ctx.OpFDiv(ctx.F64[1], ctx.Constant(ctx.F64[1], 1.0), value);
}

Id EmitFPSqrt(EmitContext& ctx, Id value) {
    return ctx.OpSqrt(ctx.F32[1], value);
}
// Sine and cosine take their operand in revolutions.
Id EmitFPSin(EmitContext& ctx, Id value) {
    // Multiplying by two pi gives the radians SPIR-V expects: 0.25 becomes half pi, whose sine is
    // 1.
    return ctx.OpSin(ctx.F32[1], ctx.OpFMul(ctx.F32[1], ctx.pi_x2, value));
}
// Scaled like the sine: 0.5 is half a turn, so the cosine is -1.
Id EmitFPCos(EmitContext& ctx, Id value) {
    return ctx.OpCos(ctx.F32[1], ctx.OpFMul(ctx.F32[1], ctx.pi_x2, value));
}
Id EmitFPExp2(EmitContext& ctx, Id value) {
    return ctx.OpExp2(ctx.F32[1], value);
}
Id EmitFPLog2(EmitContext& ctx, Id value) {
    return ctx.OpLog2(ctx.F32[1], value);
}
// SPIR-V leaves the result undefined for a negative x, and for x of 0 with y of 0 or below.
Id EmitFPPow(EmitContext& ctx, Id x, Id y) {
    return ctx.OpPow(ctx.F32[1], x, y);
}
// Multiplies the value by two to the power of the exponent, which is an integer id, not a float.
Id EmitFPLdexp(EmitContext& ctx, Id value, Id exponent) {
    return ctx.OpLdexp(ctx.F32[1], value, exponent);
}

Id EmitFPSaturate32(EmitContext& ctx, Id value) {
    // The order settles NaN: the inner maximum turns it into 0, which the minimum keeps. With the
    // minimum first, NaN would come out as 1. Ordinary values are limited as usual, 1.7 to 1 and
    // -2 to 0.
    return ctx.OpNMin(ctx.F32[1], ctx.OpNMax(ctx.F32[1], value, ctx.f32_zero_value), ctx.ConstF32(1.0f));
}
Id EmitFPSaturate64(EmitContext& ctx, Id value) {
    const Id t = ctx.F64[1];
    return ctx.OpNMin(t, ctx.OpNMax(t, value, ctx.Constant(t, 0.0)), ctx.Constant(t, 1.0));
}

// The result is undefined if min is greater than max. NaN gets no special treatment here, in
// contrast to the saturate emitters.
Id EmitFPClamp32(EmitContext& ctx, Id value, Id min, Id max) {
    return ctx.OpFClamp(ctx.F32[1], value, min, max);
}
Id EmitFPClamp64(EmitContext& ctx, Id value, Id min, Id max) {
    return ctx.OpFClamp(ctx.F64[1], value, min, max);
}

// The instruction returns a struct with the significand as member 0 and the exponent as member 1.
// For 8.0 they are 0.5 and 4, since the significand's magnitude lies from 0.5 up to but not
// including 1.
Id EmitFPFrexpSig32(EmitContext& ctx, Id value) {
    return ctx.OpCompositeExtract(ctx.F32[1], ctx.OpFrexpStruct(ctx.frexp_result_f32, value), 0);
}
Id EmitFPFrexpSig64(EmitContext& ctx, Id value) {
    return ctx.OpCompositeExtract(ctx.F64[1], ctx.OpFrexpStruct(ctx.frexp_result_f64, value), 0);
}
// Emits its own split, independent of the significand's. The exponent is signed and is handed on
// as U32 bits: 0.25 is 0.5 times two to the power -1, so the result is 0xFFFFFFFF.
Id EmitFPFrexpExp32(EmitContext& ctx, Id value) {
    const Id exponent = ctx.OpCompositeExtract(ctx.S32[1], ctx.OpFrexpStruct(ctx.frexp_result_f32, value), 1);
    return ctx.OpBitcast(ctx.U32[1], exponent);
}
Id EmitFPFrexpExp64(EmitContext& ctx, Id value) {
    const Id exponent = ctx.OpCompositeExtract(ctx.S32[1], ctx.OpFrexpStruct(ctx.frexp_result_f64, value), 1);
    return ctx.OpBitcast(ctx.U32[1], exponent);
}

Id EmitFPIsNan32(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.U1[1], value);
}
Id EmitFPIsNan64(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.U1[1], value);
}
// True for both positive and negative infinity, and false for NaN.
Id EmitFPIsInf32(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.U1[1], value);
}
Id EmitFPIsInf64(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.U1[1], value);
}

// The name serves twice, in the emitter names and in the SPIR-V operation, so it must be spelled
// as SPIR-V spells it.
#define FLOAT_COMPARE(name)                                                                        \
    Id EmitFP##name##32(EmitContext & ctx, Id a, Id b) {                                           \
        return ctx.OpF##name(ctx.U1[1], a, b);                                                     \
    }                                                                                              \
    Id EmitFP##name##64(EmitContext & ctx, Id a, Id b) {                                           \
        return ctx.OpF##name(ctx.U1[1], a, b);                                                     \
    }
// The two families differ only when an operand is NaN: the Ord forms are then false and the Unord
// forms true. Comparing NaN with 1.0, OrdNotEqual is false and UnordNotEqual true. Negating a
// comparison must therefore switch family: the opposite of OrdLessThan is UnordGreaterThanEqual.
FLOAT_COMPARE(OrdEqual)
FLOAT_COMPARE(UnordEqual)
FLOAT_COMPARE(OrdNotEqual)
FLOAT_COMPARE(UnordNotEqual)
FLOAT_COMPARE(OrdLessThan)
FLOAT_COMPARE(UnordLessThan)
FLOAT_COMPARE(OrdGreaterThan)
FLOAT_COMPARE(UnordGreaterThan)
FLOAT_COMPARE(OrdLessThanEqual)
FLOAT_COMPARE(UnordLessThanEqual)
FLOAT_COMPARE(OrdGreaterThanEqual)
FLOAT_COMPARE(UnordGreaterThanEqual)
#undef FLOAT_COMPARE

} // namespace Shader::Backend::SPIRV
