// SSA construction: every register read takes the value last written on each path to it, with
// phis where paths meet and trivial phis removed again.
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

u64 VirtualKey(const VirtualReg& reg) {
    return u64{reg.index} | (u64{static_cast<u32>(reg.type)} << 32);
}

// The opcode of a location's undefined value.
Opcode UndefOpcode(const RegTag& tag) {
    switch (tag.type) {
    case RegType::ScalarReg:
    case RegType::VectorReg:
    case RegType::VccLo:
    case RegType::VccHi:
    case RegType::M0:
        return Opcode::UndefU32;
    case RegType::Scc:
    case RegType::Exec:
    case RegType::GotoVariable:
        return Opcode::UndefU1;
    case RegType::VirtualReg:
        switch (tag.reg.type) {
        case Type::U1:
            return Opcode::UndefU1;
        case Type::U32:
            return Opcode::UndefU32;
        case Type::U64:
            return Opcode::UndefU64;
        case Type::F32:
            return Opcode::UndefF32;
        case Type::U32x2:
            return Opcode::UndefU32x2;
        case Type::U32x3:
            return Opcode::UndefU32x3;
        case Type::U32x4:
            return Opcode::UndefU32x4;
        default:
            UNREACHABLE_MSG("Unknown virtual reg type {}", tag.reg.type);
        }
    default:
        UNREACHABLE_MSG("Unknown reg type {}", static_cast<u32>(tag.type));
    }
}

Type PhiType(const RegTag& tag) {
    switch (tag.type) {
    case RegType::Scc:
    case RegType::Exec:
    case RegType::GotoVariable:
        return Type::U1;
    case RegType::ScalarReg:
    case RegType::VectorReg:
    case RegType::VccLo:
    case RegType::VccHi:
    case RegType::M0:
        return Type::U32;
    case RegType::VirtualReg:
        return tag.reg.type;
    default:
        UNREACHABLE();
    }
}

// The location a register instruction reads or writes, and whether it writes.
struct Access {
    RegTag tag;
    bool is_set = false;
};

std::optional<Access> AccessOf(const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::GetScalarRegister:
        return Access{RegTag::Scalar(inst.Arg(0).ScalarReg()), false};
    case Opcode::SetScalarRegister:
        return Access{RegTag::Scalar(inst.Arg(0).ScalarReg()), true};
    case Opcode::GetVectorRegister:
        return Access{RegTag::Vector(inst.Arg(0).VectorReg()), false};
    case Opcode::SetVectorRegister:
        return Access{RegTag::Vector(inst.Arg(0).VectorReg()), true};
    case Opcode::GetVirtualRegister:
        return Access{RegTag::Virtual(inst.Arg(0).VirtualReg()), false};
    case Opcode::SetVirtualRegister:
        return Access{RegTag::Virtual(inst.Arg(0).VirtualReg()), true};
    case Opcode::GetGotoVariable:
        return Access{RegTag::Goto(inst.Arg(0).U32()), false};
    case Opcode::SetGotoVariable:
        return Access{RegTag::Goto(inst.Arg(0).U32()), true};
    case Opcode::GetScc:
        return Access{RegTag::Special(RegType::Scc), false};
    case Opcode::SetScc:
        return Access{RegTag::Special(RegType::Scc), true};
    case Opcode::GetExec:
        return Access{RegTag::Special(RegType::Exec), false};
    case Opcode::SetExec:
        return Access{RegTag::Special(RegType::Exec), true};
    case Opcode::GetVccLo:
        return Access{RegTag::Special(RegType::VccLo), false};
    case Opcode::SetVccLo:
        return Access{RegTag::Special(RegType::VccLo), true};
    case Opcode::GetVccHi:
        return Access{RegTag::Special(RegType::VccHi), false};
    case Opcode::SetVccHi:
        return Access{RegTag::Special(RegType::VccHi), true};
    case Opcode::GetM0:
        return Access{RegTag::Special(RegType::M0), false};
    case Opcode::SetM0:
        return Access{RegTag::Special(RegType::M0), true};
    default:
        return std::nullopt;
    }
}

class Pass {
public:
    void Run(Program& program) {
        const BlockList& order = program.post_order_blocks;
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            Block* const block = *it;
            for (Inst& inst : *block) {
                const std::optional<Access> access = AccessOf(inst);
                if (!access) {
                    continue;
                }
                if (access->is_set) {
                    WriteVariable(access->tag, block, inst.Arg(inst.NumArgs() - 1));
                } else {
                    inst.ReplaceUsesWith(ReadVariable(access->tag, block));
                }
            }
        }
        // The list grows while operands are read.
        for (std::size_t i = 0; i < pending_phis.size(); ++i) {
            Inst* const phi = pending_phis[i];
            Block* const block = phi->GetParent();
            for (Block* const pred : block->imm_predecessors) {
                phi->AddPhiOperand(pred, ReadVariable(phi->GetRegTag(), pred));
            }
        }
        RemoveTrivialPhis();
    }

private:
    Value& Definition(const RegTag& tag, Block* block) {
        switch (tag.type) {
        case RegType::GotoVariable:
            return goto_vars[tag.index][block];
        case RegType::VirtualReg:
            return reg_vars[VirtualKey(tag.reg)][block];
        default:
            if (tag.HasSlot()) {
                return block->ssa_state.values[tag.Slot()];
            }
            UNREACHABLE();
        }
    }

    void WriteVariable(const RegTag& tag, Block* block, const Value& value) {
        Definition(tag, block) = value;
    }

    Value ReadVariable(const RegTag& tag, Block* block) {
        boost::container::small_vector<Block*, 16> chain;
        Value result;
        while (true) {
            const Value def = Definition(tag, block);
            if (!def.IsEmpty()) {
                result = def;
                break;
            }
            if (block->imm_predecessors.size() == 1) {
                chain.push_back(block);
                block = block->imm_predecessors.front();
                continue;
            }
            if (block->imm_predecessors.empty()) {
                result = Value{&*block->PrependNewInst(block->begin(), UndefOpcode(tag))};
            } else {
                Inst* const phi = &*block->PrependNewInst(block->begin(), Opcode::Phi, {},
                                                          static_cast<u64>(PhiType(tag)));
                phi->SetRegTag(tag);
                pending_phis.push_back(phi);
                result = Value{phi};
            }
            WriteVariable(tag, block, result);
            break;
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            WriteVariable(tag, *it, result);
        }
        return result;
    }

    void RemoveTrivialPhis() {
        std::vector<Inst*> stack = pending_phis;
        while (!stack.empty()) {
            Inst* const phi = stack.back();
            stack.pop_back();
            if (phi->GetOpcode() != Opcode::Phi) {
                continue;
            }
            Value same;
            bool trivial = true;
            for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
                const Value operand = phi->Arg(i);
                if (operand.TryInst() == phi || (!same.IsEmpty() && operand == same)) {
                    continue;
                }
                if (!same.IsEmpty()) {
                    trivial = false;
                    break;
                }
                same = operand;
            }
            if (!trivial) {
                continue;
            }
            Block* const block = phi->GetParent();
            if (same.IsEmpty()) {
                auto first = block->begin();
                while (first != block->end() && first->GetOpcode() == Opcode::Phi) {
                    ++first;
                }
                same = Value{&*block->PrependNewInst(first, UndefOpcode(phi->GetRegTag()))};
            }
            for (const Use& use : phi->Uses()) {
                if (use.user != phi && use.user->GetOpcode() == Opcode::Phi) {
                    stack.push_back(use.user);
                }
            }
            phi->ReplaceUsesWithAndRemove(same);
        }
    }

    std::unordered_map<u32, std::unordered_map<Block*, Value>> goto_vars;
    std::unordered_map<u64, std::unordered_map<Block*, Value>> reg_vars;
    std::vector<Inst*> pending_phis;
};

} // Anonymous namespace

void SsaRewritePass(IR::Program& program) {
    Pass{}.Run(program);
}

} // namespace Shader::Optimization
