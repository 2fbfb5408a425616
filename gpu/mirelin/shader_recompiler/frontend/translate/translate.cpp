/*
 * Turns the decoded GCN instructions of one block into IR and holds the operand reads and writes
 * that the instruction emitters build on. Translate points the emitter at a block, keeps the
 * program counter and the current instruction up to date, and hands each instruction to the
 * emitter for its category. A read picks its value by the operand's field and then applies the
 * input modifiers; a write applies the output modifiers first and then stores by field. An opcode
 * or operand without a translation is logged and marks the shader as failed in the shared info,
 * yet translation goes on, with 0 as the value of such a read.
 */
#include "shader_recompiler/frontend/translate/translate.h"

#include <bit>
#include <optional>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/frontend/opcodes.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

namespace {

// The abs and neg modifiers on the sign bit of a 32-bit pattern.
IR::U32 SignBitModifiers(IR::IREmitter& ir, IR::U32 value, const InputModifiers& modifier) {
    // abs comes before neg, so both together give the negated absolute value: 0x3F800000 (1.0)
    // stays as it is under abs and becomes 0xBF800000 (-1.0) under neg. This is no integer
    // negation, since neg turns 1 into 0x80000001.
    if (modifier.abs) {
        value = IR::U32{ir.BitwiseAnd(value, ir.Imm32(0x7FFFFFFFu))};
    }
    if (modifier.neg) {
        value = IR::U32{ir.BitwiseXor(value, ir.Imm32(0x80000000u))};
    }
    return value;
}

// The abs and neg modifiers on a float value.
template <typename T>
T FloatModifiers(IR::IREmitter& ir, T value, const InputModifiers& modifier) {
    // Same order as for bit patterns: abs first, or it would wipe out the sign that neg has set.
    if (modifier.abs) {
        value = T{ir.FPAbs(value)};
    }
    if (modifier.neg) {
        value = T{ir.FPNeg(value)};
    }
    return value;
}

// The 32-bit value of a constant operand; none for a field that is no constant.
std::optional<u32> Constant32(const InstOperand& operand) {
    // Integer constants are encoded in the operand code: 129 gives 1 and 192 gives 64, while 193
    // gives 192 - 193 = -1, that is 0xFFFFFFFF. Floats are returned as their 32-bit patterns, so a
    // float read has to bit-cast the result and not convert it.
    switch (operand.field) {
    case OperandField::ConstZero: return 0u;
    case OperandField::SignedConstIntPos: return operand.code - 128u;
    case OperandField::SignedConstIntNeg: return static_cast<u32>(192 - static_cast<s32>(operand.code));
    case OperandField::ConstFloatPos_0_5: return 0x3F000000u;
    case OperandField::ConstFloatNeg_0_5: return 0xBF000000u;
    case OperandField::ConstFloatPos_1_0: return 0x3F800000u;
    case OperandField::ConstFloatNeg_1_0: return 0xBF800000u;
    case OperandField::ConstFloatPos_2_0: return 0x40000000u;
    case OperandField::ConstFloatNeg_2_0: return 0xC0000000u;
    case OperandField::ConstFloatPos_4_0: return 0x40800000u;
    case OperandField::ConstFloatNeg_4_0: return 0xC0800000u;
    case OperandField::Inv2Pi: return 0x3E22F983u;
    case OperandField::LiteralConst: return operand.code;
    default: return std::nullopt;
    }
}

// The 64-bit value of a constant operand: integers sign- or zero-extended, float constants as
// doubles, a literal zero-extended for an integer read and as the upper half of a double for a
// float read. An integer read as a double keeps its bit pattern. None for a field that is no
// constant and for Inv2Pi, which 64-bit reads do not accept.
std::optional<u64> Constant64(const InstOperand& operand, bool as_float) {
    switch (operand.field) {
    case OperandField::ConstZero: return 0ull;
    // The subtraction is done in 32 bits and then zero-extended, which is right for the positive
    // range: code 192 gives 64.
    case OperandField::SignedConstIntPos: return u64{operand.code - 128u};
    case OperandField::SignedConstIntNeg:
        // The subtraction has to be signed so that widening extends the sign: code 193 gives -1
        // and so 0xFFFFFFFFFFFFFFFF. Unsigned arithmetic would leave 0x00000000FFFFFFFF.
        return static_cast<u64>(static_cast<s64>(192 - static_cast<s32>(operand.code)));
    case OperandField::ConstFloatPos_0_5: return 0x3FE0000000000000ull;
    case OperandField::ConstFloatNeg_0_5: return 0xBFE0000000000000ull;
    case OperandField::ConstFloatPos_1_0: return 0x3FF0000000000000ull;
    case OperandField::ConstFloatNeg_1_0: return 0xBFF0000000000000ull;
    case OperandField::ConstFloatPos_2_0: return 0x4000000000000000ull;
    case OperandField::ConstFloatNeg_2_0: return 0xC000000000000000ull;
    case OperandField::ConstFloatPos_4_0: return 0x4010000000000000ull;
    case OperandField::ConstFloatNeg_4_0: return 0xC010000000000000ull;
    // The code is widened before the shift, because shifting a 32-bit value by 32 is undefined. As
    // a float, the literal 0x3FF00000 becomes 0x3FF0000000000000, which is 1.0; as an integer it
    // stays 0x3FF00000.
    case OperandField::LiteralConst: return as_float ? u64{operand.code} << 32 : u64{operand.code};
    default: return std::nullopt;
    }
}

IR::ScalarReg Sgpr(const InstOperand& operand) {
    return static_cast<IR::ScalarReg>(operand.code);
}

IR::VectorReg Vgpr(const InstOperand& operand) {
    return static_cast<IR::VectorReg>(operand.code);
}

// The two dwords of a 64-bit source as a U32x2, low first. The reads are sequenced: the order of
// evaluation of function arguments is not.
IR::Value ReadPair(IR::IREmitter& ir, const InstOperand& operand) {
    // Any field other than the two register files is taken for VCC here, so callers must have
    // narrowed the operand to ScalarGPR, VectorGPR or VccLo. Both 64-bit reads do this in their
    // switch.
    IR::U32 low;
    IR::U32 high;
    switch (operand.field) {
    case OperandField::ScalarGPR:
        low = ir.GetScalarReg(Sgpr(operand));
        high = ir.GetScalarReg(Sgpr(operand) + 1);
        break;
    case OperandField::VectorGPR:
        low = ir.GetVectorReg(Vgpr(operand));
        high = ir.GetVectorReg(Vgpr(operand) + 1);
        break;
    default: // VccLo
        low = ir.GetVccLo();
        high = ir.GetVccHi();
        break;
    }
    return ir.CompositeConstruct(low, high);
}

// VCC does not count as a register here; the 16-bit, packed and mixed reads test for VccLo next to
// this call.
bool IsRegister(const InstOperand& operand) {
    return operand.field == OperandField::ScalarGPR || operand.field == OperandField::VectorGPR;
}

// An operand that no decoded instruction carries: the caller asked for an operand the
// instruction does not have.
[[noreturn]] void UnexpectedOperand(const InstOperand& operand) {
    // Unlike LogUnsupportedOperand this does not return, which is why the switch cases that call
    // it need no break in front of the default label.
    UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.field));
}

} // namespace

// Scratch registers are numbered from the count of allocated VGPRs upwards, so they do not collide
// with the registers the program itself was given. For a fragment shader the constructor also
// works out which barycentric each input VGPR holds; other stages keep the fill value throughout
// the table.
Translator::Translator(Info& info_, const RuntimeInfo& runtime_info_, const Profile& profile_)
    : info{info_}, runtime_info{runtime_info_}, profile{profile_},
      next_vgpr_num{runtime_info_.props.num_allocated_vgprs} {
    vgpr_map.max_load_factor(1.0f);
    vgpr_to_interp.fill(IR::Attribute::RenderTarget0);
    if (runtime_info.hw_stage != HwStage::Fragment) {
        return;
    }
    // The hardware places the enabled barycentrics in the first input registers, in this order.
    const AmdGpu::PsInput& flags = runtime_info.hw.fs.addr_flags;
    // The counter runs on through all the calls of place, and a disabled input takes up no
    // register. With only persp_center and persp_pull_model enabled, the center pair is in
    // registers 0 and 1 and the pull model in 2 to 4.
    u32 vgpr = 0;
    const auto place = [&](bool enabled, IR::Attribute attribute, u32 num_vgprs) {
        if (!enabled) {
            return;
        }
        for (u32 i = 0; i < num_vgprs; ++i, ++vgpr) {
            // Inputs past the end of the table are still counted but not stored, which keeps the
            // write in bounds.
            if (vgpr < NumInterpVgprs) {
                vgpr_to_interp[vgpr] = attribute;
            }
        }
    };
    // The order of these calls and their register counts are the layout itself: swapping two of
    // them or changing a count moves every enabled input behind them.
    place(flags.persp_sample_ena, IR::Attribute::BaryCoordSmoothSample, 2);
    place(flags.persp_center_ena, IR::Attribute::BaryCoordSmooth, 2);
    place(flags.persp_centroid_ena, IR::Attribute::BaryCoordSmoothCentroid, 2);
    place(flags.persp_pull_model_ena, IR::Attribute::BaryCoordPullModel, 3);
    place(flags.linear_sample_ena, IR::Attribute::BaryCoordNoPerspSample, 2);
    place(flags.linear_center_ena, IR::Attribute::BaryCoordNoPersp, 2);
    place(flags.linear_centroid_ena, IR::Attribute::BaryCoordNoPerspCentroid, 2);
}

void Translator::Translate(IR::Block* block, u32 start_pc, IR::Condition cond,
                           std::span<const GcnInst> inst_list) {
    // A block without instructions still tests its condition (the guard in front of lane-dependent
    // work that begins a block).
    ir = IR::IREmitter{*block, block->begin()};
    // The counter is advanced before an instruction is translated, so during translation it holds
    // the offset of the next one, as S_GETPC_B64 expects. With a start of 0x10 and a first
    // instruction of length 4, that instruction sees 0x14.
    pc = start_pc;
    for (const GcnInst& inst : inst_list) {
        pc += inst.length;
        // Kept only so that LogUnsupportedOperand, which is given just an operand, can name the
        // instruction it belongs to.
        current_inst = &inst;
        if (inst.opcode == Opcode::S_SWAPPC_B64) {
            // The call of the fetch shader, which only the stages that fetch vertices make.
            ASSERT(info.hw_stage == HwStage::Vertex || info.hw_stage == HwStage::Export ||
                   info.hw_stage == HwStage::Local);
            // Caught before the dispatch by category, so this opcode does not reach the category
            // emitters from here.
            EmitFetch(inst);
        } else {
            TranslateInstruction(inst);
        }
    }
    // Cleared so that no pointer into the caller's instruction list outlives the loop; a later
    // operand report then says "an instruction" instead of a name.
    current_inst = nullptr;
    // The condition is emitted after the instructions, so that it sees the state they leave
    // behind. The constants True and False need no test, and for them branch_cond is left
    // untouched.
    if (cond != IR::Condition::False && cond != IR::Condition::True) {
        block->branch_cond = ir.ConditionRef(ir.Condition(cond));
    }
}

// Chooses by category only. Within a category the emitter chooses by opcode and, as the
// flow-control and scalar-memory ones do, passes what it does not know to LogMissingOpcode.
void Translator::TranslateInstruction(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
        EmitScalarAlu(inst);
        break;
    case InstCategory::ScalarMemory:
        EmitScalarMemory(inst);
        break;
    case InstCategory::VectorALU:
        EmitVectorAlu(inst);
        break;
    case InstCategory::VectorMemory:
        EmitVectorMemory(inst);
        break;
    case InstCategory::FlowControl:
        EmitFlowControl(inst);
        break;
    case InstCategory::DataShare:
        EmitDataShare(inst);
        break;
    case InstCategory::VectorInterpolation:
        EmitVectorInterpolation(inst);
        break;
    case InstCategory::Export:
        EmitExport(inst);
        break;
    case InstCategory::DebugProfile:
        // Performance-level hints and trace data: nothing to translate.
        break;
    case InstCategory::Undefined:
    default:
        // An instruction without a category is an error in decoding and not a gap in the
        // translator, so it stops here instead of being logged.
        UNREACHABLE();
    }
}

// Returns normally after setting the failure flag, so one run lists the missing opcodes of the
// whole program and not just the first. Whoever uses the result has to look at
// info.translation_failed.
void Translator::LogMissingOpcode(const GcnInst& inst) {
    LOG_ERROR(Render_Recompiler, "Unknown opcode {} ({}, category = {})", OpcodeName(inst.opcode),
              static_cast<u32>(inst.opcode), NameOf(inst.category));
    info.translation_failed = true;
}

void Translator::LogUnsupportedOperand(const InstOperand& operand, std::string_view access) {
    const std::string_view name = NameOf(operand.field);
    // A field that has no name is reported by its number, so that the message still identifies it.
    const std::string field =
        name.empty() ? fmt::format("code {}", static_cast<u32>(operand.field)) : std::string{name};
    const std::string_view opcode = current_inst ? OpcodeName(current_inst->opcode) : "";
    LOG_ERROR(Render_Recompiler, "Unsupported operand {} of {} ({})", field,
              opcode.empty() ? std::string_view{"an instruction"} : opcode, access);
    info.translation_failed = true;
}

// 32-bit reads.

template <>
IR::U32 Translator::GetSrc<IR::U32>(const InstOperand& operand) {
    // Modifiers act on the raw bits at the end, whatever the source was. An unsupported field
    // returns 0 early and skips them, so that the caller gets a valid IR value and can carry on.
    IR::U32 value;
    switch (operand.field) {
    case OperandField::ScalarGPR:
        value = ir.GetScalarReg(Sgpr(operand));
        break;
    case OperandField::VectorGPR:
        value = ir.GetVectorReg(Vgpr(operand));
        break;
    case OperandField::VccLo:
        value = ir.GetVccLo();
        break;
    case OperandField::VccHi:
        value = ir.GetVccHi();
        break;
    case OperandField::M0:
        value = ir.GetM0();
        break;
    case OperandField::ExecLo:
    case OperandField::ExecHi: {
        // The wave's EXEC mask from this lane's bit, then the asked half of it.
        const IR::Value halves = ir.UnpackUint2x32(ir.Ballot(ir.GetExec()));
        // EXEC is kept as one bit per lane, so the mask has to be gathered by a ballot over the
        // lanes before a half can be taken: element 0 is the low dword, element 1 the high one.
        value = IR::U32{ir.CompositeExtract(halves, operand.field == OperandField::ExecHi ? 1 : 0)};
        break;
    }
    case OperandField::Scc:
        // SCC is a boolean in the IR, so it is turned into the integer 1 or 0.
        value = IR::U32{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
        break;
    case OperandField::Undefined:
        UnexpectedOperand(operand);
    default:
        if (const std::optional<u32> constant = Constant32(operand)) {
            value = ir.Imm32(*constant);
            break;
        }
        LogUnsupportedOperand(operand, "read as U32");
        return ir.Imm32(0u);
    }
    return SignBitModifiers(ir, value, operand.input_modifier);
}

// Reads both register files directly as F32 and goes through the U32 read for the special
// registers. Constants are reinterpreted and not converted: the integer constant 1 arrives as the
// pattern 0x00000001, not as 1.0.
template <>
IR::F32 Translator::GetSrc<IR::F32>(const InstOperand& operand) {
    IR::F32 value;
    switch (operand.field) {
    case OperandField::ScalarGPR:
        value = ir.GetScalarReg<IR::F32>(Sgpr(operand));
        break;
    case OperandField::VectorGPR:
        value = ir.GetVectorReg<IR::F32>(Vgpr(operand));
        break;
    case OperandField::VccLo:
    case OperandField::VccHi:
    case OperandField::M0:
    case OperandField::ExecLo:
    case OperandField::ExecHi:
        // The operand is rebuilt from its field alone, without its modifiers. Passing the original
        // would apply them here and again at the end, and a double neg would cancel itself out.
        value = ir.BitCast<IR::F32, IR::U32>(GetSrc<IR::U32>(InstOperand{.field = operand.field}));
        break;
    case OperandField::Undefined:
        UnexpectedOperand(operand);
    default:
        if (const std::optional<u32> constant = Constant32(operand)) {
            value = ir.Imm32(std::bit_cast<f32>(*constant));
            break;
        }
        LogUnsupportedOperand(operand, "read as F32");
        return ir.Imm32(0.0f);
    }
    return FloatModifiers(ir, value, operand.input_modifier);
}

// 16-bit reads.

template <>
IR::U32 Translator::GetSrc16<IR::U32>(const InstOperand& operand, bool is_signed) {
    // op_sel picks the upper or lower half of a register, and is_signed says how it is widened to
    // 32 bits: from 0x8001FFFF the lower half reads as 0xFFFFFFFF when signed and as 0x0000FFFF
    // when unsigned. A constant is taken whole, without regard to op_sel.
    IR::U32 value;
    if (IsRegister(operand) || operand.field == OperandField::VccLo) {
        const IR::U32 whole = GetSrc<IR::U32>(InstOperand{.field = operand.field, .code = operand.code});
        value = ir.BitFieldExtract(whole, ir.Imm32(operand.op_sel.op_sel ? 16u : 0u), ir.Imm32(16u),
                                   is_signed);
    } else if (const std::optional<u32> constant = Constant32(operand)) {
        value = ir.Imm32(*constant);
    } else if (operand.field == OperandField::Undefined) {
        UnexpectedOperand(operand);
    } else {
        LogUnsupportedOperand(operand, "read as 16 bits");
        value = ir.Imm32(0u);
    }
    return SignBitModifiers(ir, value, operand.input_modifier);
}

// The signedness flag has no meaning for a float and is left unnamed. Register halves are widened
// from F16 to F32, while a constant already has a 32-bit float pattern, so it is only bit-cast and
// must not go through the unpacking.
template <>
IR::F32 Translator::GetSrc16<IR::F32>(const InstOperand& operand, bool) {
    IR::F32 value;
    if (IsRegister(operand) || operand.field == OperandField::VccLo) {
        // Only field and code are copied, so the modifiers do not touch the whole dword. A neg
        // applied here would flip bit 31, which belongs to the upper half, even when the lower
        // half is the one being read.
        const IR::U32 whole = GetSrc<IR::U32>(InstOperand{.field = operand.field, .code = operand.code});
        const IR::Value halves = ir.Unpack2x16(AmdGpu::NumberFormat::Float, whole);
        value = IR::F32{ir.CompositeExtract(halves, operand.op_sel.op_sel ? 1 : 0)};
    } else if (const std::optional<u32> constant = Constant32(operand)) {
        value = ir.Imm32(std::bit_cast<f32>(*constant));
    } else if (operand.field == OperandField::Undefined) {
        UnexpectedOperand(operand);
    } else {
        LogUnsupportedOperand(operand, "read as 16 bits");
        value = ir.Imm32(0.0f);
    }
    return FloatModifiers(ir, value, operand.input_modifier);
}

// 64-bit reads.

template <>
IR::U64 Translator::GetSrc64<IR::U64>(const InstOperand& operand) {
    IR::U64 value;
    switch (operand.field) {
    case OperandField::ScalarGPR:
    case OperandField::VectorGPR:
    case OperandField::VccLo:
        value = ir.PackUint2x32(ReadPair(ir, operand));
        break;
    case OperandField::ExecLo:
        // The ballot already yields the full 64-bit mask, so no pair has to be joined. SetDst64
        // does the reverse with an inverse ballot.
        value = ir.Ballot(ir.GetExec());
        break;
    case OperandField::Undefined:
        UnexpectedOperand(operand);
    default:
        if (const std::optional<u64> constant = Constant64(operand, false)) {
            value = ir.Imm64(*constant);
            break;
        }
        LogUnsupportedOperand(operand, "read as U64");
        return ir.Imm64(u64{0});
    }
    // Tested first so that an operand without modifiers is not split and joined for nothing.
    if (operand.input_modifier.abs || operand.input_modifier.neg) {
        // The sign is bit 63: change the upper dword and join the halves again.
        const IR::Value halves = ir.UnpackUint2x32(value);
        const IR::U32 low{ir.CompositeExtract(halves, 0)};
        const IR::U32 high =
            SignBitModifiers(ir, IR::U32{ir.CompositeExtract(halves, 1)}, operand.input_modifier);
        value = ir.PackUint2x32(ir.CompositeConstruct(low, high));
    }
    return value;
}

// Differs from the U64 read in three ways: constants are fetched as doubles, with a literal as the
// upper half; the modifiers are float operations on the whole value; and EXEC is not accepted, so
// it is logged and read as 0.0.
template <>
IR::F64 Translator::GetSrc64<IR::F64>(const InstOperand& operand) {
    IR::F64 value;
    switch (operand.field) {
    case OperandField::ScalarGPR:
    case OperandField::VectorGPR:
    case OperandField::VccLo:
        value = ir.PackDouble2x32(ReadPair(ir, operand));
        break;
    case OperandField::Undefined:
        UnexpectedOperand(operand);
    default:
        if (const std::optional<u64> constant = Constant64(operand, true)) {
            value = ir.Imm64(std::bit_cast<f64>(*constant));
            break;
        }
        LogUnsupportedOperand(operand, "read as F64");
        return ir.Imm64(0.0);
    }
    return FloatModifiers(ir, value, operand.input_modifier);
}

// Packed reads: the low element from the half op_sel names, the high element from the half
// op_sel_hi names. A constant fills each element not zeroed by its selection bit.

template <>
std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32>(const InstOperand& operand, bool is_signed) {
    // Each element chooses its half on its own, so the halves can be swapped or one used twice.
    // From 0x00050003, op_sel 0 with op_sel_hi 1 gives (3, 5), and op_sel 1 with op_sel_hi 0 gives
    // (5, 3).
    IR::U32 low;
    IR::U32 high;
    if (IsRegister(operand) || operand.field == OperandField::VccLo) {
        const IR::U32 whole = GetSrc<IR::U32>(InstOperand{.field = operand.field, .code = operand.code});
        low = ir.BitFieldExtract(whole, ir.Imm32(operand.op_sel.op_sel ? 16u : 0u), ir.Imm32(16u),
                                 is_signed);
        high = ir.BitFieldExtract(whole, ir.Imm32(operand.op_sel.op_sel_hi ? 16u : 0u), ir.Imm32(16u),
                                  is_signed);
    } else if (const std::optional<u32> constant = Constant32(operand)) {
        low = ir.Imm32(operand.op_sel.op_sel ? 0u : *constant);
        high = ir.Imm32(operand.op_sel.op_sel_hi ? 0u : *constant);
    } else if (operand.field == OperandField::Undefined) {
        UnexpectedOperand(operand);
    } else {
        LogUnsupportedOperand(operand, "read as a packed pair");
        return {ir.Imm32(0u), ir.Imm32(0u)};
    }
    // Here neg belongs to the low element and neg_hi to the high one, and both are arithmetic: 3
    // becomes 0xFFFFFFFD, where SignBitModifiers would only have flipped bit 31.
    if (operand.input_modifier.neg) {
        low = IR::U32{ir.INeg(low)};
    }
    if (operand.input_modifier.neg_hi) {
        high = IR::U32{ir.INeg(high)};
    }
    return {low, high};
}

// The float counterpart: both halves are widened to F32 in one unpacking, and each element then
// picks the one it wants. As the elements are separate values by then, neg and neg_hi can be
// applied independently.
template <>
std::pair<IR::F32, IR::F32> Translator::GetSrcPk<IR::F32>(const InstOperand& operand, bool) {
    IR::F32 low;
    IR::F32 high;
    if (IsRegister(operand) || operand.field == OperandField::VccLo) {
        const IR::U32 whole = GetSrc<IR::U32>(InstOperand{.field = operand.field, .code = operand.code});
        const IR::Value halves = ir.Unpack2x16(AmdGpu::NumberFormat::Float, whole);
        low = IR::F32{ir.CompositeExtract(halves, operand.op_sel.op_sel ? 1 : 0)};
        high = IR::F32{ir.CompositeExtract(halves, operand.op_sel.op_sel_hi ? 1 : 0)};
    } else if (const std::optional<u32> constant = Constant32(operand)) {
        const f32 number = std::bit_cast<f32>(*constant);
        low = ir.Imm32(operand.op_sel.op_sel ? 0.0f : number);
        high = ir.Imm32(operand.op_sel.op_sel_hi ? 0.0f : number);
    } else if (operand.field == OperandField::Undefined) {
        UnexpectedOperand(operand);
    } else {
        LogUnsupportedOperand(operand, "read as a packed pair");
        return {ir.Imm32(0.0f), ir.Imm32(0.0f)};
    }
    if (operand.input_modifier.neg) {
        low = IR::F32{ir.FPNeg(low)};
    }
    if (operand.input_modifier.neg_hi) {
        high = IR::F32{ir.FPNeg(high)};
    }
    return {low, high};
}

// Reads a source that may be F16 or F32. For a register, op_sel_hi gives the width and not the
// half of a second element: if clear, the whole dword is one F32 and op_sel is ignored. A constant
// is taken as F32 in either case.
IR::F32 Translator::GetSrcMix(const InstOperand& operand) {
    IR::F32 value;
    if (IsRegister(operand) || operand.field == OperandField::VccLo) {
        if (operand.op_sel.op_sel_hi) {
            // An F16 half, chosen by op_sel.
            const IR::U32 whole = GetSrc<IR::U32>(InstOperand{.field = operand.field, .code = operand.code});
            const IR::Value halves = ir.Unpack2x16(AmdGpu::NumberFormat::Float, whole);
            value = IR::F32{ir.CompositeExtract(halves, operand.op_sel.op_sel ? 1 : 0)};
        } else {
            // The modifiers are left out of this operand too, because they are applied below for
            // every kind of source and would otherwise count twice.
            value = GetSrc<IR::F32>(InstOperand{.field = operand.field, .code = operand.code});
        }
    } else if (const std::optional<u32> constant = Constant32(operand)) {
        value = ir.Imm32(std::bit_cast<f32>(*constant));
    } else if (operand.field == OperandField::Undefined) {
        UnexpectedOperand(operand);
    } else {
        LogUnsupportedOperand(operand, "read as a mixed-precision source");
        return ir.Imm32(0.0f);
    }
    // In these instructions neg_hi is the absolute-value bit.
    if (operand.input_modifier.neg_hi) {
        value = IR::F32{ir.FPAbs(value)};
    }
    if (operand.input_modifier.neg) {
        value = IR::F32{ir.FPNeg(value)};
    }
    return value;
}

// Writes.

void Translator::SetDst(const InstOperand& operand, const IR::U32F32& value) {
    // Output modifiers apply to F32 values only; an integer is stored unchanged. The multiplier
    // comes before the clamp, and the order matters: 0.75 with a multiplier of 2 becomes 1.5 and
    // is clamped to 1.0, while the reverse order would store 1.5.
    IR::U32F32 result = value;
    if (value.Type() == IR::Type::F32) {
        // A multiplier of 0 means that the instruction has none, not that the result is zeroed.
        if (operand.output_modifier.multiplier != 0.0f) {
            result = IR::U32F32{ir.FPMul(result, ir.Imm32(operand.output_modifier.multiplier))};
        }
        if (operand.output_modifier.clamp) {
            result = IR::U32F32{ir.FPSaturate(result)};
        }
    }
    // Called only in the cases that need a U32, so no bit-cast is emitted for the general
    // registers, which take either type.
    const auto bits = [&] {
        return result.Type() == IR::Type::F32 ? ir.BitCast<IR::U32, IR::F32>(IR::F32{result})
                                              : IR::U32{result};
    };
    switch (operand.field) {
    case OperandField::ScalarGPR:
        ir.SetScalarReg(Sgpr(operand), result);
        return;
    case OperandField::VectorGPR:
        ir.SetVectorReg(Vgpr(operand), result);
        return;
    case OperandField::VccLo:
        ir.SetVccLo(bits());
        return;
    case OperandField::VccHi:
        ir.SetVccHi(bits());
        return;
    case OperandField::M0:
        ir.SetM0(bits());
        return;
    case OperandField::Undefined:
        UNREACHABLE_MSG("Unknown field {}", static_cast<u32>(operand.field));
    default:
        // EXEC halves and SCC as 32-bit destinations, or a constant: the write is dropped.
        LogUnsupportedOperand(operand, "written with 32 bits");
        return;
    }
}

// Stores a 64-bit value as two dwords, the low one in the named register and the high one in the
// next. As in SetDst, the multiplier and then the clamp apply to floats only.
void Translator::SetDst64(const InstOperand& operand, const IR::U64F64& value) {
    IR::U64F64 result = value;
    const bool is_float = value.Type() == IR::Type::F64;
    if (is_float) {
        if (operand.output_modifier.multiplier != 0.0f) {
            result = IR::U64F64{ir.FPMul(result, ir.Imm64(f64{operand.output_modifier.multiplier}))};
        }
        if (operand.output_modifier.clamp) {
            result = IR::U64F64{ir.FPSaturate(result)};
        }
    }
    // Deferred until a destination needs two dwords, because EXEC takes the 64-bit value whole and
    // an unsupported destination takes nothing.
    const auto halves = [&] {
        const IR::Value unpacked =
            is_float ? ir.UnpackDouble2x32(IR::F64{result}) : ir.UnpackUint2x32(IR::U64{result});
        return std::pair{IR::U32{ir.CompositeExtract(unpacked, 0)},
                         IR::U32{ir.CompositeExtract(unpacked, 1)}};
    };
    switch (operand.field) {
    case OperandField::ScalarGPR: {
        const auto [low, high] = halves();
        ir.SetScalarReg(Sgpr(operand) + 1, high);
        ir.SetScalarReg(Sgpr(operand), low);
        return;
    }
    case OperandField::VectorGPR: {
        const auto [low, high] = halves();
        ir.SetVectorReg(Vgpr(operand) + 1, high);
        ir.SetVectorReg(Vgpr(operand), low);
        return;
    }
    case OperandField::VccLo: {
        const auto [low, high] = halves();
        ir.SetVccLo(low);
        ir.SetVccHi(high);
        return;
    }
    case OperandField::ExecLo:
        if (!is_float) {
            // Each lane takes its own bit of the mask, since the IR holds EXEC per lane. A double
            // has no meaning as a mask and falls through to the error report.
            ir.SetExec(ir.InverseBallot(IR::U64{result}));
            return;
        }
        break;
    case OperandField::Undefined:
        UnexpectedOperand(operand);
    default:
        break;
    }
    LogUnsupportedOperand(operand, is_float ? "written with an F64" : "written with 64 bits");
}

// Writes one half of a register and keeps the other, so it has to read the old value first. With
// op_sel set, writing 0x5678 over 0xAAAA1234 leaves 0x56781234. VCC is not accepted as a
// destination, although the 16-bit reads accept VccLo.
void Translator::SetDst16(const InstOperand& operand, const IR::U32F32& value, bool is_signed) {
    IR::U32 pattern;
    if (value.Type() == IR::Type::F32) {
        IR::F32 number{value};
        if (operand.output_modifier.multiplier != 0.0f) {
            number = IR::F32{ir.FPMul(number, ir.Imm32(operand.output_modifier.multiplier))};
        }
        if (operand.output_modifier.clamp) {
            number = IR::F32{ir.FPSaturate(number)};
        }
        // Narrowed only after the multiplier and the clamp, so both work on the F32 value. The
        // half's bits are then zero-extended, because the insertion below works on 32-bit
        // integers.
        const IR::F16 half{ir.FPConvert(16, number)};
        pattern = IR::U32{ir.UConvert(32, ir.BitCast<IR::U16, IR::F16>(half))};
    } else if (value.Type() == IR::Type::U32) {
        pattern = IR::U32{value};
        if (operand.output_modifier.clamp) {
            // Without the clamp the insertion simply keeps the low 16 bits, so 0x12345 would be
            // stored as 0x2345; clamped as unsigned it becomes 0xFFFF. A signed -40000 is clamped
            // to -32768, whose low half is 0x8000.
            pattern = is_signed ? ir.SClamp(pattern, ir.Imm32(-32768), ir.Imm32(32767))
                                : ir.UMin(pattern, ir.Imm32(0xFFFFu));
        }
    } else {
        UNREACHABLE();
    }
    const IR::U32 offset = ir.Imm32(operand.op_sel.op_sel ? 16u : 0u);
    switch (operand.field) {
    case OperandField::ScalarGPR: {
        const IR::U32 old = ir.GetScalarReg(Sgpr(operand));
        ir.SetScalarReg(Sgpr(operand), IR::U32{ir.BitFieldInsert(old, pattern, offset, ir.Imm32(16u))});
        return;
    }
    case OperandField::VectorGPR: {
        const IR::U32 old = ir.GetVectorReg(Vgpr(operand));
        ir.SetVectorReg(Vgpr(operand), IR::U32{ir.BitFieldInsert(old, pattern, offset, ir.Imm32(16u))});
        return;
    }
    case OperandField::Undefined:
        UnexpectedOperand(operand);
    default:
        LogUnsupportedOperand(operand, "written with 16 bits");
        return;
    }
}

// Clamps each element to the 16-bit range by itself, which has to happen before packing, while the
// two are still separate 32-bit integers.
void Translator::SetDstPk(const InstOperand& operand, const std::pair<IR::U32, IR::U32>& value,
                          bool is_signed) {
    auto [low, high] = value;
    if (operand.output_modifier.clamp) {
        const auto clamp = [&](const IR::U32& element) {
            return is_signed ? ir.SClamp(element, ir.Imm32(-32768), ir.Imm32(32767))
                             : ir.UMin(element, ir.Imm32(0xFFFFu));
        };
        low = clamp(low);
        high = clamp(high);
    }
    // The packing operation takes its two elements as float-typed bit patterns.
    const IR::F32 low_bits = ir.BitCast<IR::F32, IR::U32>(low);
    const IR::F32 high_bits = ir.BitCast<IR::F32, IR::U32>(high);
    const IR::Value pair = ir.CompositeConstruct(low_bits, high_bits);
    SetDst(operand, ir.Pack2x16(AmdGpu::NumberFormat::Uint, pair));
}

// Saturates each element while it is still an F32, then converts both to F16 and packs them with
// the first in the lower half: (1.0, 0.5) is stored as 0x38003C00.
void Translator::SetDstPk(const InstOperand& operand, const std::pair<IR::F32, IR::F32>& value) {
    auto [low, high] = value;
    if (operand.output_modifier.clamp) {
        low = IR::F32{ir.FPSaturate(low)};
        high = IR::F32{ir.FPSaturate(high)};
    }
    SetDst(operand, ir.Pack2x16(AmdGpu::NumberFormat::Float, ir.CompositeConstruct(low, high)));
}

// Gives each scratch offset a VGPR of its own at the first request and the same one at every later
// request, so that a store and a load at one offset meet. Numbers follow the order of requests,
// not the offsets: with 24 allocated VGPRs, offsets 16, 0, 16 give registers 24, 25, 24.
IR::VectorReg Translator::GetScratchVgpr(u32 offset) {
    if (const auto it = vgpr_map.find(offset); it != vgpr_map.end()) {
        return it->second;
    }
    // Checked before the cast, so that no number at or beyond the end of the register enumeration
    // is handed out or remembered.
    ASSERT_MSG(next_vgpr_num < static_cast<u32>(IR::VectorReg::Max), "Out of VGPRs");
    const auto reg = static_cast<IR::VectorReg>(next_vgpr_num++);
    vgpr_map.emplace(offset, reg);
    return reg;
}

} // namespace Shader::Gcn
