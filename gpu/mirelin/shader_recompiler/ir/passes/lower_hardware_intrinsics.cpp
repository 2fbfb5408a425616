// Guest operations that mirror the hardware become portable IR: the masked bit count over the
// lanes below, fields of the packed ancillary input, and float class tests.
#include <vector>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

// Class-mask bits of a float class test.
enum ClassBit : u32 {
    // The two NaN classes ignore the sign. The other eight run from negative infinity up to
    // positive infinity.
    SignalingNan = 1U << 0,
    QuietNan = 1U << 1,
    NegativeInfinity = 1U << 2,
    NegativeNormal = 1U << 3,
    NegativeDenormal = 1U << 4,
    NegativeZero = 1U << 5,
    PositiveZero = 1U << 6,
    PositiveDenormal = 1U << 7,
    PositiveNormal = 1U << 8,
    PositiveInfinity = 1U << 9,
};

// The value's class as a one-hot 10-bit mask, from its bits.
U32 ClassOf(IREmitter& ir, const F32& value) {
    // Every test is an integer test on the bits. For -0.0, 0x80000000, the sign is set and exp and
    // frac are 0, which selects NegativeZero, 0x20.
    const U32 bits = ir.BitCast<U32>(value);
    const U1 negative = ir.INotEqual(ir.ShiftRightLogical(bits, ir.Imm32(31U)), ir.Imm32(0U));
    const U32 exp = ir.BitFieldExtract(bits, ir.Imm32(23U), ir.Imm32(8U));
    const U32 frac = ir.BitwiseAnd(bits, ir.Imm32(0x7FFFFFU));
    const U1 exp_max = ir.IEqual(exp, ir.Imm32(255U));
    const U1 exp_zero = ir.IEqual(exp, ir.Imm32(0U));
    const U1 frac_zero = ir.IEqual(frac, ir.Imm32(0U));
    // The top fraction bit separates quiet from signaling NaNs. It matters only where the exponent
    // is 255 and the fraction is nonzero.
    const U1 quiet = ir.INotEqual(ir.BitwiseAnd(frac, ir.Imm32(0x400000U)), ir.Imm32(0U));
    const auto by_sign = [&](u32 negative_bit, u32 positive_bit) {
        return U32{ir.Select(negative, ir.Imm32(negative_bit), ir.Imm32(positive_bit))};
    };
    const U32 nan = U32{ir.Select(quiet, ir.Imm32(u32{QuietNan}), ir.Imm32(u32{SignalingNan}))};
    const U32 infinity = by_sign(NegativeInfinity, PositiveInfinity);
    const U32 zero = by_sign(NegativeZero, PositiveZero);
    const U32 denormal = by_sign(NegativeDenormal, PositiveDenormal);
    const U32 normal = by_sign(NegativeNormal, PositiveNormal);
    // A zero fraction means infinity under exponent 255 and zero under exponent 0, so the same
    // test splits both pairs.
    const U32 special = U32{ir.Select(frac_zero, infinity, nan)};
    const U32 small = U32{ir.Select(frac_zero, zero, denormal)};
    return U32{ir.Select(exp_max, special, ir.Select(exp_zero, small, normal))};
}

// Three common immediate masks get short forms: any NaN, any infinity, any finite value. The first
// two rewrite the instruction in place, the third replaces its uses.
void LowerCmpClass(Inst& inst, IREmitter& ir) {
    const F32 value{inst.Arg(0)};
    const Value mask = inst.Arg(1);
    if (mask.Kind() == Type::U32) {
        switch (mask.U32()) {
        case SignalingNan | QuietNan:
            // The NaN test takes a single operand, so the mask is cleared before the opcode
            // changes.
            inst.SetArg(1, Value{});
            inst.ReplaceOpcode(Opcode::FPIsNan32);
            return;
        case NegativeInfinity | PositiveInfinity:
            inst.SetArg(1, Value{});
            inst.ReplaceOpcode(Opcode::FPIsInf32);
            return;
        // These six bits, 0x1F8, cover all finite values, which is the same as neither NaN nor
        // infinity.
        case NegativeNormal | NegativeDenormal | NegativeZero | PositiveZero | PositiveDenormal |
            PositiveNormal:
            inst.ReplaceUsesWith(ir.LogicalNot(ir.LogicalOr(ir.FPIsNan(value), ir.FPIsInf(value))));
            return;
        default:
            break;
        }
    }
    // Handles masks known only at run time as well as the remaining immediates. Mask 0x60 against
    // -0.0 leaves 0x20, so the test is true; mask 0 is false for any value.
    const U32 selected = ir.BitwiseAnd(ClassOf(ir, value), U32{mask});
    inst.ReplaceUsesWith(ir.INotEqual(selected, ir.Imm32(0U)));
}

// Ties an attribute to the bits it occupies in the packed word; `start` is subtracted to get an
// offset within the attribute.
struct AncillaryField {
    Attribute attribute;
    u32 start;
    u32 width;
};

// Lowers an extract from the packed ancillary input; true when `inst` was one.
bool LowerPackedAncillary(Inst& inst, IREmitter& ir) {
    // The base must be the packed input read directly; an extract from anything else is left
    // alone.
    const Inst* const base = inst.Arg(0).TryInst();
    if (base == nullptr || base->GetOpcode() != Opcode::GetAttributeU32 ||
        base->Arg(0).Attribute() != Attribute::PackedAncillary) {
        return false;
    }
    const Value offset_arg = inst.Arg(1);
    const Value count_arg = inst.Arg(2);
    // An extract with a run-time offset or count keeps its use of the packed input and is served
    // by the rebuilt word later.
    if (offset_arg.Kind() != Type::U32 || count_arg.Kind() != Type::U32) {
        return false;
    }
    const u32 offset = offset_arg.U32();
    const u32 count = count_arg.U32();
    AncillaryField field{};
    // An extract must lie wholly inside bits 8 to 11 or 16 to 26. One that crosses a field's edge,
    // such as offset 8 with count 8, ends in the unreachable branch.
    if (offset >= 8 && offset + count <= 12) {
        field = {Attribute::SampleIndex, 8, 4};
    } else if (offset >= 16 && offset + count <= 27) {
        field = {Attribute::RenderTargetIndex, 16, 11};
    } else {
        UNREACHABLE_MSG("Unhandled bitfield extract from ancillary VGPR offset={}, bits={}", offset,
                        count);
    }
    const U32 value = ir.GetAttributeU32(field.attribute, 0);
    // A whole-field extract uses the attribute as it is. A partial one is shifted to the field:
    // offset 18 with count 3 reads 3 bits from bit 2 of RenderTargetIndex.
    if (offset == field.start && count == field.width) {
        inst.ReplaceUsesWith(value);
    } else {
        inst.ReplaceUsesWith(
            ir.BitFieldExtract(value, ir.Imm32(offset - field.start), ir.Imm32(count)));
    }
    return true;
}

} // Anonymous namespace

// The walk lowers what it can and collects reads of the packed input. Rebuilding waits until the
// end, when the extracts have been redirected and the remaining uses are known.
void LowerHardwareIntrinsics(IR::Program& program) {
    std::vector<Inst*> packed_inputs;
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& inst = *it;
            IREmitter ir{*block, it};
            switch (inst.GetOpcode()) {
            case Opcode::MaskedBitCount32: {
                // Argument 2 must be an immediate; it picks the second word of the lane mask when
                // true and the first when false. For lane 3 the first word is 0x7, so a mask of
                // 0xB counts 2 bits, and argument 1 is added.
                const U32 below =
                    ir.GetAttributeU32(Attribute::SubgroupLtMask, inst.Arg(2).U1() ? 1U : 0U);
                const U32 count = ir.BitCount(ir.BitwiseAnd(U32{inst.Arg(0)}, below));
                inst.ReplaceUsesWith(ir.IAdd(count, U32{inst.Arg(1)}));
                break;
            }
            case Opcode::BitFieldUExtract:
                // The result can be ignored, since an extract that was not lowered still works on
                // the packed input.
                LowerPackedAncillary(inst, ir);
                break;
            case Opcode::FPCmpClass32:
                LowerCmpClass(inst, ir);
                break;
            case Opcode::GetAttributeU32:
                if (inst.Arg(0).Attribute() == Attribute::PackedAncillary) {
                    packed_inputs.push_back(&inst);
                }
                break;
            default:
                break;
            }
        }
    }
    // What still reads the packed input gets it rebuilt from its two fields.
    for (Inst* const packed : packed_inputs) {
        if (!packed->HasUses()) {
            continue;
        }
        Block* const block = packed->GetParent();
        // Inserting right after the packed read puts the rebuilt word ahead of the later
        // instructions that use it.
        IREmitter ir{*block, std::next(block->instructions.iterator_to(*packed))};
        const U32 sample = ir.GetAttributeU32(Attribute::SampleIndex, 0);
        const U32 target = ir.GetAttributeU32(Attribute::RenderTargetIndex, 0);
        // The masks keep each field within its own bits. Sample 3 and target 5 give 0x300 |
        // 0x50000 = 0x50300, and bits outside the two fields are 0.
        const U32 rebuilt = ir.BitwiseOr(
            ir.ShiftLeftLogical(ir.BitwiseAnd(sample, ir.Imm32(0xFU)), ir.Imm32(8U)),
            ir.ShiftLeftLogical(ir.BitwiseAnd(target, ir.Imm32(0x7FFU)), ir.Imm32(16U)));
        // SetArg changes the use list, so the loop runs over a copy.
        std::vector<Use> uses(packed->Uses().begin(), packed->Uses().end());
        for (const Use& use : uses) {
            if (use.user != rebuilt.Inst() && use.user->GetOpcode() != Opcode::Void) {
                use.user->SetArg(use.operand, rebuilt);
            }
        }
    }
}

} // namespace Shader::Optimization
