// Offset expressions compiled into walker code, and the report of those that cannot be.
#include <fmt/format.h>

#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/passes/srt_flatten.h"
#include "shader_recompiler/srt/walker_assembler.h"

namespace Shader::Optimization {
namespace {

using namespace IR;
using Srt::AluOp;
using Srt::MinMax;
using Srt::Shift;
using Srt::WalkerAssembler;

// The arithmetic that Eval can compile. Loads and user data are handled before this test, and
// anything else, such as a phi, makes the compilation fail.
bool IsOffsetOpcode(Opcode op) {
    switch (op) {
    case Opcode::IAdd32:
    case Opcode::ISub32:
    case Opcode::IMul32:
    case Opcode::ShiftLeftLogical32:
    case Opcode::ShiftRightLogical32:
    case Opcode::BitwiseAnd32:
    case Opcode::BitwiseOr32:
    case Opcode::BitwiseXor32:
    case Opcode::BitFieldUExtract:
    case Opcode::BitwiseNot32:
    case Opcode::UMin32:
    case Opcode::UMax32:
        return true;
    default:
        return false;
    }
}

// Covers the operations that map directly to one ALU instruction. Subtraction, minimum and maximum
// have no entry, so EvalBinary must deal with them before it dereferences the result.
std::optional<AluOp> AluOf(Opcode op) {
    switch (op) {
    case Opcode::IAdd32:
        return AluOp::Add;
    case Opcode::IMul32:
        return AluOp::Mul;
    case Opcode::BitwiseAnd32:
        return AluOp::And;
    case Opcode::BitwiseOr32:
        return AluOp::Or;
    case Opcode::BitwiseXor32:
        return AluOp::Xor;
    default:
        return std::nullopt;
    }
}

u32 Imm(const Value& value) {
    return value.U32();
}

// Compiles an expression tree by recursion. Each Eval leaves its result in the value register,
// intermediate results wait on the stack, and the count register holds shift amounts and the
// immediate of a minimum or maximum. A nested Eval may overwrite both registers, so anything
// needed afterwards is pushed first. Failing paths drop what they pushed, which keeps pushes and
// pops paired.
class OffsetCompiler {
public:
    OffsetCompiler(WalkerAssembler& code_, PassInfo& pass_) : code{code_}, pass{pass_} {}

    // Leaves the value in r10d.
    bool Eval(const Value& value) {
        const Inst* const inst = value.TryInst();
        if (inst == nullptr) {
            code.SetValue(Imm(value));
            return true;
        }
        const Opcode op = inst->GetOpcode();
        switch (op) {
        case Opcode::ReadConst:
        case Opcode::ReadConstBuffer: {
            const u32 vn = pass.gvn_table.GetValueNumber(value);
            // Equal loads share one flat-buffer dword, that of the first instruction entered for
            // the number. If none is entered yet, this load becomes it. Its dword must already be
            // assigned, because 0 means the load is not flattened and there is nothing to read.
            const auto [it, inserted] = pass.vn_to_inst.try_emplace(vn, value.Inst());
            const u16 flat = GetFlatbufOffset(*it->second);
            if (flat == 0) {
                ReportOffsetFailure(pass, value, "unflattened-read");
                return false;
            }
            code.LoadFlat(flat);
            return true;
        }
        case Opcode::GetUserData:
            // User-data registers sit at the start of the flat buffer under their own index, so s5
            // is read from dword 5.
            code.LoadFlat(static_cast<u32>(inst->Arg(0).ScalarReg()));
            return true;
        default:
            break;
        }
        if (!IsOffsetOpcode(op)) {
            ReportOffsetFailure(pass, value, "unsupported-opcode");
            LOG_ERROR(Render_Recompiler, "Unexpected instruction for offset computation, {}", op);
            return false;
        }
        bool all_immediate = true;
        for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
            all_immediate = all_immediate && inst->Arg(i).IsImmediate();
        }
        // Constant expressions are expected to be folded before they get here. EvalBinary relies
        // on this: if one operand is immediate, the other is not.
        ASSERT(!all_immediate);
        switch (op) {
        case Opcode::ShiftLeftLogical32:
        case Opcode::ShiftRightLogical32:
            return EvalShift(*inst, op == Opcode::ShiftLeftLogical32 ? Shift::Left : Shift::Right);
        case Opcode::BitwiseNot32:
            if (!Eval(inst->Arg(0))) {
                return false;
            }
            code.Invert();
            return true;
        case Opcode::BitFieldUExtract:
            return EvalExtract(*inst);
        default:
            return EvalBinary(*inst);
        }
    }

private:
    bool EvalBinary(const Inst& inst) {
        const Opcode op = inst.GetOpcode();
        const Value a = inst.Arg(0);
        const Value b = inst.Arg(1);
        const bool min_max = op == Opcode::UMin32 || op == Opcode::UMax32;
        const MinMax which = op == Opcode::UMin32 ? MinMax::Min : MinMax::Max;
        if (!a.IsImmediate() && !b.IsImmediate()) {
            if (!Eval(a)) {
                return false;
            }
            // The first operand has to survive the code of the second, which uses the same value
            // register.
            code.PushValue();
            if (!Eval(b)) {
                code.DropValue();
                return false;
            }
            if (op == Opcode::ISub32) {
                // The second operand is in the register and the first on the stack, so a - b is
                // formed as -b + a: for 20 and 6, -6 + 20 = 14. The arithmetic wraps at 32 bits,
                // as the guest subtraction does.
                code.Negate();
                code.AluStack(AluOp::Add);
            } else if (min_max) {
                code.MinMaxStack(which);
            } else {
                code.AluStack(*AluOf(op));
            }
            // The result is in the value register; this only discards the saved first operand.
            code.DropValue();
            return true;
        }
        const bool imm_first = a.IsImmediate();
        const Value operand = imm_first ? b : a;
        // Apart from subtraction, the operations here are commutative, so it does not matter which
        // side the immediate was on.
        const u32 imm = Imm(imm_first ? a : b);
        if (!Eval(operand)) {
            return false;
        }
        if (op == Opcode::ISub32) {
            // For an immediate minus a value the value is negated and the immediate added: 100 - x
            // becomes -x + 100.
            if (imm_first) {
                code.Negate();
                code.AluImm(AluOp::Add, imm);
            } else {
                code.AluImm(AluOp::Sub, imm);
            }
        } else if (min_max) {
            code.SetCount(imm);
            code.MinMaxCount(which);
        } else {
            code.AluImm(*AluOf(op), imm);
        }
        return true;
    }

    bool EvalShift(const Inst& inst, Shift direction) {
        const Value value = inst.Arg(0);
        const Value amount = inst.Arg(1);
        if (amount.IsImmediate()) {
            if (!Eval(value)) {
                return false;
            }
            code.ShiftImm(direction, Imm(amount));
            return true;
        }
        // The amount is computed before the value, so that it can be moved to the count register
        // just before the shift.
        if (!Eval(amount)) {
            return false;
        }
        if (value.IsImmediate()) {
            code.CopyToCount();
            code.SetValue(Imm(value));
        } else {
            // The amount waits on the stack rather than in the count register, because the code
            // for the value may contain a shift or a minimum that overwrites that register.
            code.PushValue();
            if (!Eval(value)) {
                code.DropValue();
                return false;
            }
            code.PopCount();
        }
        code.ShiftCount(direction);
        return true;
    }

    // (base >> offset) AND ((1 << count) - 1); a count of 32 or more keeps every bit.
    bool EvalExtract(const Inst& inst) {
        const Value base = inst.Arg(0);
        const Value offset = inst.Arg(1);
        const Value count = inst.Arg(2);
        if (!Eval(base)) {
            return false;
        }
        bool pushed = false;
        if (offset.IsImmediate()) {
            code.ShiftImm(Shift::Right, Imm(offset));
        } else {
            code.PushValue();
            pushed = true;
            if (!Eval(offset)) {
                code.DropValue();
                return false;
            }
            code.CopyToCount();
            // The base is shifted in place on the stack and stays there, so computing a variable
            // count afterwards cannot destroy it.
            code.ShiftStackRightByCount();
        }
        if (count.IsImmediate()) {
            if (pushed) {
                code.PopValue();
            }
            const u32 bits = Imm(count);
            // Shifting a 32-bit one by 32 or more is undefined in C++, so full-width masks are
            // chosen separately. A count of 8 gives 0xFF.
            code.AluImm(AluOp::And, bits >= 32 ? ~0U : (1U << bits) - 1);
            return true;
        }
        // After an immediate offset the shifted base is only in the value register and must be
        // saved before the count is computed. After a variable offset it is already on the stack.
        if (!pushed) {
            code.PushValue();
        }
        if (!Eval(count)) {
            code.DropValue();
            return false;
        }
        code.CopyToCount();
        code.MaskStackByCount();
        code.PopValue();
        return true;
    }

    WalkerAssembler& code;
    PassInfo& pass;
};

} // Anonymous namespace

// Lookups may add numbers and canonical loads to the pass even if the result is false; rewinding
// the assembler does not undo that.
bool ComputeOffset(Srt::WalkerAssembler& code, PassInfo& pass, const IR::Value& value) {
    return OffsetCompiler{code, pass}.Eval(value);
}

// The number table is passed separately because describing a value may assign new numbers, while
// the pass itself stays unchanged. Canonical loads are therefore looked up with find, not entered
// as Eval does.
std::string DescribeOffsetValue(const IR::Value& value, const PassInfo& pass, SrtGvnTable& gvn) {
    if (const Inst* const inst = value.TryInst()) {
        const u32 vn = gvn.GetValueNumber(value);
        std::string text = fmt::format("{}(vn={})", inst->GetOpcode(), vn);
        switch (inst->GetOpcode()) {
        case Opcode::ReadConst:
        case Opcode::ReadConstBuffer: {
            const auto it = pass.vn_to_inst.find(vn);
            if (it == pass.vn_to_inst.end()) {
                text += fmt::format("[flat_dw={} canonical=unmapped]", GetFlatbufOffset(*inst));
            } else {
                text += fmt::format("[flat_dw={} canonical_flat_dw={}]", GetFlatbufOffset(*inst),
                                    GetFlatbufOffset(*it->second));
            }
            break;
        }
        case Opcode::GetUserData:
            text += fmt::format("[s{}]", static_cast<u32>(inst->Arg(0).ScalarReg()));
            break;
        default:
            break;
        }
        return text;
    }
    if (value.Kind() == Type::Opaque) {
        return "empty";
    }
    if (value.Kind() == Type::U32) {
        return fmt::format("U32({:#x})", value.U32());
    }
    return fmt::format("immediate({})", value.Kind());
}

void ReportOffsetFailure(PassInfo& pass, const IR::Value& value, std::string_view context) {
    if (pass.shader_info == nullptr) {
        return;
    }
    // The counter keeps rising beyond the limit, but the text is built only for the failures that
    // are logged.
    const u32 n = pass.offset_failure_details++;
    if (n >= 32) {
        return;
    }
    // Works on a copy, so numbers handed out for the message do not enter the table of the pass.
    SrtGvnTable diagnostic_gvn = pass.gvn_table;
    std::string text = DescribeOffsetValue(value, pass, diagnostic_gvn);
    if (const Inst* const phi = value.TryInst();
        phi != nullptr && phi->GetOpcode() == Opcode::Phi) {
        text += fmt::format(" incoming={}", phi->NumArgs());
        std::optional<u32> common;
        bool all_same = true;
        u32 nonself = 0;
        for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
            const Value incoming = phi->Arg(i);
            // An input that is the phi itself adds no new value, so it is left out of the
            // comparison. A phi of itself, A and A reports nonself=2 and all_nonself_same_vn=true,
            // which shows that it can only be A.
            const bool self = incoming.TryInst() == phi;
            if (!self) {
                ++nonself;
                const u32 vn = diagnostic_gvn.GetValueNumber(incoming);
                // Comparing with the previous number is enough, because the result stays false
                // after the first mismatch.
                all_same = all_same && (!common || *common == vn);
                common = vn;
            }
            // Only the first eight inputs are printed, but all of them count towards the summary.
            if (i <= 7) {
                text += fmt::format(" [{}:{}{}]", i, self ? "self:" : "",
                                    DescribeOffsetValue(incoming, pass, diagnostic_gvn));
            }
        }
        text += fmt::format(" all_nonself_same_vn={} nonself={}", all_same, nonself);
    }
    LOG_ERROR(Render_Recompiler, "SRT offset failure: shader={:#018x} stage={} context={} {}",
              pass.shader_info->pgm_hash, pass.shader_info->StageName(), context, text);
}

} // namespace Shader::Optimization
