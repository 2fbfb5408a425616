// Double precision on hosts without it: every F64 operation becomes its F32 form, and double bit
// patterns entering or leaving 32-bit registers are converted explicitly.
#include <optional>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

// Opcodes outside the table give nullopt and keep their form. ConvertF32F64 and ConvertF64F32 are
// left out on purpose of the table's role: they have no narrowed form and LowerFp64ToFp32 bypasses
// them.
std::optional<Opcode> NarrowOpcode(Opcode op) {
    switch (op) {
// Pastes the width suffix, so NARROW(FPAdd) maps FPAdd64 to FPAdd32.
#define NARROW(name)                                                                               \
    case Opcode::name##64:                                                                         \
        return Opcode::name##32;
        NARROW(FPAbs)
        NARROW(FPAdd)
        NARROW(FPFma)
        NARROW(FPMax)
        NARROW(FPMin)
        NARROW(FPMul)
        NARROW(FPDiv)
        NARROW(FPNeg)
        NARROW(FPRecip)
        NARROW(FPRecipSqrt)
        NARROW(FPSaturate)
        NARROW(FPClamp)
        NARROW(FPRoundEven)
        NARROW(FPFloor)
        NARROW(FPCeil)
        NARROW(FPTrunc)
        NARROW(FPFract)
        NARROW(FPFrexpSig)
        NARROW(FPFrexpExp)
        NARROW(FPOrdEqual)
        NARROW(FPUnordEqual)
        NARROW(FPOrdNotEqual)
        NARROW(FPUnordNotEqual)
        NARROW(FPOrdLessThan)
        NARROW(FPUnordLessThan)
        NARROW(FPOrdGreaterThan)
        NARROW(FPUnordGreaterThan)
        NARROW(FPOrdLessThanEqual)
        NARROW(FPUnordLessThanEqual)
        NARROW(FPOrdGreaterThanEqual)
        NARROW(FPUnordGreaterThanEqual)
        NARROW(FPIsNan)
        NARROW(FPIsInf)
#undef NARROW
    case Opcode::ConvertS32F64:
        // Only the floating-point side of an integer conversion narrows; the integer side keeps
        // its width.
        return Opcode::ConvertS32F32;
    case Opcode::ConvertF64S32:
        return Opcode::ConvertF32S32;
    case Opcode::ConvertF64U32:
        return Opcode::ConvertF32U32;
    default:
        return std::nullopt;
    }
}

// An F64 immediate becomes the F32 immediate of the same value; anything else is unchanged.
Value Narrow(const Value& value) {
    return value.Kind() == Type::F64 ? Value{static_cast<f32>(value.F64())} : value;
}

// Operands produced by other instructions need no change here, as their producers are narrowed in
// place. Immediates carry their own type and must be rewritten one by one.
void NarrowImmediates(Inst& inst) {
    for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
        if (inst.Arg(i).Kind() == Type::F64) {
            inst.SetArg(i, Narrow(inst.Arg(i)));
        }
    }
}

// The F32 standing for a binary64 pattern (low word, high word): the top 23 fraction bits are
// kept (truncation); exponents beyond the F32 range give signed infinity or signed zero; a NaN
// stays a NaN even when its set fraction bits all lie below the kept ones.
F32 PackedF64ToF32(IREmitter& ir, const Value& pattern) {
    // Traced for 1.0: hi is 0x3FF00000 and lo is 0, so exp is 1023, the rebiased exponent is 127
    // and the result is 0x3F800000.
    const U32 lo{ir.CompositeExtract(pattern, 0)};
    const U32 hi{ir.CompositeExtract(pattern, 1)};
    const U32 sign = ir.BitwiseAnd(hi, ir.Imm32(0x80000000U));
    const U32 exp = ir.BitFieldExtract(hi, ir.Imm32(20U), ir.Imm32(11U));
    const U32 frac_hi = ir.BitFieldExtract(hi, ir.Imm32(0U), ir.Imm32(20U));
    // The 20 fraction bits of the high word and the top 3 of the low word make up the 23 kept
    // bits; the low 29 bits drop out.
    const U32 mant = ir.BitwiseOr(ir.ShiftLeftLogical(frac_hi, ir.Imm32(3U)),
                                  ir.ShiftRightLogical(lo, ir.Imm32(29U)));
    const U1 exp_zero = ir.IEqual(exp, ir.Imm32(0U));
    const U1 exp_max = ir.IEqual(exp, ir.Imm32(2047U));
    // The largest finite F32 exponent field is 254, and 254 + 896 = 1150. The all-ones exponent
    // 2047 also counts as too big, which gives it the F32 exponent 255.
    const U1 too_big = ir.IGreaterThan(exp, ir.Imm32(1150U), false);
    const U1 in_range =
        ir.LogicalAnd(ir.IGreaterThanEqual(exp, ir.Imm32(897U), false), ir.LogicalNot(too_big));
    // 896 is the difference of the biases, 1023 - 127, so 897 maps to 1. Below 896 the subtraction
    // wraps, but the select then discards it.
    const U32 rebiased = ir.ISub(exp, ir.Imm32(896U));
    const U32 f32_exp =
        U32{ir.Select(in_range, rebiased, ir.Select(too_big, ir.Imm32(255U), ir.Imm32(0U)))};
    // Tests all 52 fraction bits before truncation. With only the lowest bit of lo set, mant is 0
    // and the pattern would turn into an infinity; 0x400000 is put in its place.
    const U1 frac_nonzero = ir.INotEqual(ir.BitwiseOr(frac_hi, lo), ir.Imm32(0U));
    const U32 nan_mant = U32{ir.Select(ir.IEqual(mant, ir.Imm32(0U)), ir.Imm32(0x400000U), mant)};
    const U32 special_mant = U32{ir.Select(frac_nonzero, nan_mant, ir.Imm32(0U))};
    // Out-of-range exponents drop the fraction, so overflow yields a clean infinity and 1 to 896
    // yield zero. Exponent 0 keeps it, which gives back the F32 subnormal bits that F32ToPackedF64
    // packs under exponent 0.
    const U32 plain_mant = U32{ir.Select(ir.LogicalOr(in_range, exp_zero), mant, ir.Imm32(0U))};
    const U32 f32_mant = U32{ir.Select(exp_max, special_mant, plain_mant)};
    const U32 bits =
        ir.BitwiseOr(sign, ir.BitwiseOr(ir.ShiftLeftLogical(f32_exp, ir.Imm32(23U)), f32_mant));
    return ir.BitCast<F32>(bits);
}

} // Anonymous namespace

// Widens by moving bit fields, with no F64 arithmetic. 1.5 is 0x3FC00000: exponent 127 becomes
// 1023, the fraction's upper 20 bits are 0x80000, and the result is hi 0x3FF80000, lo 0.
Value F32ToPackedF64(IR::IREmitter& ir, const IR::F32& value) {
    const U32 bits = ir.BitCast<U32>(value);
    const U32 sign = ir.BitFieldExtract(bits, ir.Imm32(31U), ir.Imm32(1U));
    const U32 exp = ir.BitFieldExtract(bits, ir.Imm32(23U), ir.Imm32(8U));
    const U32 mant = ir.BitFieldExtract(bits, ir.Imm32(0U), ir.Imm32(23U));
    const U32 mant_hi = ir.BitFieldExtract(mant, ir.Imm32(3U), ir.Imm32(20U));
    const U32 mant_lo = ir.BitFieldExtract(mant, ir.Imm32(0U), ir.Imm32(3U));
    // Exponent 0 must stay 0, or a signed zero would come out as a small nonzero number with
    // exponent 896.
    const U32 rebiased =
        U32{ir.Select(ir.IEqual(exp, ir.Imm32(0U)), ir.Imm32(0U), ir.IAdd(exp, ir.Imm32(896U)))};
    // Infinity and NaN need the all-ones exponent; plain rebiasing would give 1151, a finite
    // value.
    const U32 f64_exp = U32{ir.Select(ir.IEqual(exp, ir.Imm32(255U)), ir.Imm32(2047U), rebiased)};
    const U32 lo = ir.ShiftLeftLogical(mant_lo, ir.Imm32(29U));
    const U32 hi = ir.BitwiseOr(ir.ShiftLeftLogical(sign, ir.Imm32(31U)),
                                ir.BitwiseOr(ir.ShiftLeftLogical(f64_exp, ir.Imm32(20U)), mant_hi));
    return ir.CompositeConstruct(lo, hi);
}

// The first walk narrows opcodes in place, so references between instructions stay valid. The
// second replaces the pack and unpack instructions, where the 64-bit layout is still visible to
// 32-bit code.
void LowerFp64ToFp32(IR::Program& program) {
    // Operations first, so that every pattern conversion below sees F32 operands wherever its
    // producer stands in the block list.
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (const std::optional<Opcode> narrow = NarrowOpcode(op)) {
                inst.ReplaceOpcode(*narrow);
                NarrowImmediates(inst);
            } else if (op == Opcode::ConvertF32F64 || op == Opcode::ConvertF64F32) {
                // With both sides now F32 the conversion does nothing, so its users take the
                // operand directly, narrowed first if it is an F64 immediate.
                inst.ReplaceUsesWith(Narrow(inst.Arg(0)));
            }
        }
    }
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& inst = *it;
            IREmitter ir{*block, it};
            if (inst.GetOpcode() == Opcode::PackDouble2x32) {
                inst.ReplaceUsesWith(PackedF64ToF32(ir, inst.Arg(0)));
            } else if (inst.GetOpcode() == Opcode::UnpackDouble2x32) {
                // The operand can still be an F64 immediate, because the first walk rewrites
                // immediates only for the opcodes it handles.
                inst.ReplaceUsesWith(F32ToPackedF64(ir, F32{Narrow(inst.Arg(0))}));
            }
        }
    }
}

} // namespace Shader::Optimization
