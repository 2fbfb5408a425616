// SSA construction: every register read takes the value last written on each path to it, with
// phis where paths meet and trivial phis removed again, also whole cycles of phis that only pass
// one value around (a loop with two entries makes them for every register it leaves alone).
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

// The index sits in the low 32 bits and the type above it, so two virtual registers that share an
// index but differ in type keep separate definitions. Index 5 with type value 2 gives 0x200000005.
u64 VirtualKey(const VirtualReg& reg) {
    return u64{reg.index} | (u64{static_cast<u32>(reg.type)} << 32);
}

// The opcode of a location's undefined value.
Opcode UndefOpcode(const RegTag& tag) {
    // The choice here has to agree with PhiType: an undefined value can stand in for a phi of the
    // same location, so both must have the same type.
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

// A new phi has no operands to take a type from, so the type comes from the location. A virtual
// register brings its own type; the other locations are either U1 flags or U32 words.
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

// Only the location is extracted here. For a write the caller takes the value from the last
// argument, which works both for opcodes that name a register first and for those, such as SetScc,
// whose location is implied by the opcode. Any other instruction gives nullopt.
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

// Works in three stages whose order matters: walk the blocks and resolve reads, creating phis
// without operands; fill in those operands; then remove the redundant phis. Removal comes last
// because the recorded definitions may still point at phis, and no variable is read after that
// point.
class Pass {
public:
    void Run(Program& program) {
        const BlockList& order = program.post_order_blocks;
        // Reverse post order reaches a block's only predecessor before the block itself, so a read
        // that climbs such a chain finds the values those blocks end with. Back edges are the
        // exception, and they lead into blocks with several predecessors, where a phi defers the
        // question.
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
                    // Within a block the definition is whatever was written so far, so a read
                    // ahead of a write gets the incoming value and a read after it gets the
                    // written one. New phis go in at the block's start, behind the running
                    // iteration.
                    inst.ReplaceUsesWith(ReadVariable(access->tag, block));
                }
            }
        }
        // The list grows while operands are read.
        for (std::size_t i = 0; i < pending_phis.size(); ++i) {
            Inst* const phi = pending_phis[i];
            Block* const block = phi->GetParent();
            for (Block* const pred : block->imm_predecessors) {
                // By now every block in the list has been walked, so this yields the value at the
                // end of `pred`, including writes made later in a loop body than the read that
                // created the phi. The lookup may itself create further phis, which land at the
                // end of the list.
                phi->AddPhiOperand(pred, ReadVariable(phi->GetRegTag(), pred));
            }
        }
        RemoveTrivialPhis();
        RemoveRedundantPhiCycles(pending_phis);
    }

private:
    // Returns a reference to the entry and, for the two maps, creates it when absent. An empty
    // Value therefore means that no definition is known in this block yet.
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
        // Blocks passed on the way up through single predecessors; a loop over this list replaces
        // recursion, so long chains cost no call depth.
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
                // A block without predecessors and without a definition means that the location
                // was never written on this path.
                result = Value{&*block->PrependNewInst(block->begin(), UndefOpcode(tag))};
            } else {
                Inst* const phi = &*block->PrependNewInst(block->begin(), Opcode::Phi, {},
                                                          static_cast<u64>(PhiType(tag)));
                // The tag is kept on the phi because the operand stage needs to know which
                // location to read, and RemoveTrivialPhis which undefined value to create.
                phi->SetRegTag(tag);
                pending_phis.push_back(phi);
                result = Value{phi};
            }
            // Recording the phi before any operand is read is what ends the search around a loop:
            // a lookup that comes back to this block finds the phi.
            WriteVariable(tag, block, result);
            break;
        }
        // Each passed block gets the answer too, so the next read of this location there stops at
        // once.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            WriteVariable(tag, *it, result);
        }
        return result;
    }

    void RemoveTrivialPhis() {
        // A copy, since RemoveRedundantPhiCycles still needs the full list afterwards.
        std::vector<Inst*> stack = pending_phis;
        while (!stack.empty()) {
            Inst* const phi = stack.back();
            stack.pop_back();
            // A phi can be on the stack several times and may have been removed since it was
            // pushed.
            if (phi->GetOpcode() != Opcode::Phi) {
                continue;
            }
            // Looks for a single operand other than the phi itself. For p = (p, 5, 5), p is
            // skipped, `same` becomes 5 and the second 5 matches, so p is trivial; for p = (5, p,
            // 7) the 7 differs and p stays.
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
            // No operand besides the phi itself, so no value ever enters it. The undefined value
            // goes after the block's phis to keep them together at the front.
            if (same.IsEmpty()) {
                auto first = block->begin();
                while (first != block->end() && first->GetOpcode() == Opcode::Phi) {
                    ++first;
                }
                same = Value{&*block->PrependNewInst(first, UndefOpcode(phi->GetRegTag()))};
            }
            // Phis that use this one may become trivial once it is replaced: with q = (p, v) and p
            // replaced by v, q turns into (v, v). They are collected first because the replacement
            // takes the uses away from `phi`.
            for (const Use& use : phi->Uses()) {
                if (use.user != phi && use.user->GetOpcode() == Opcode::Phi) {
                    stack.push_back(use.user);
                }
            }
            phi->ReplaceUsesWithAndRemove(same);
        }
    }

    // Phis of `phis` that form a strongly connected web (each reaches every other through its
    // operands) and take only one value from outside it all stand for that value. Within a web with
    // several outside values, the phis whose operands all lie inside it may still form such a web
    // of their own.
    static void RemoveRedundantPhiCycles(const std::vector<Inst*>& candidates) {
        std::vector<Inst*> phis;
        for (Inst* const phi : candidates) {
            if (phi->GetOpcode() == Opcode::Phi) {
                phis.push_back(phi);
            }
        }
        // Tarjan's algorithm: a web is complete only after every web its operands lead to, so the
        // webs are handled with their outside values already final.
        std::unordered_map<Inst*, u32> index;
        // The lowest walk number known to be reachable from a phi among those still on the stack.
        // A phi whose `low` equals its own `index` is the root of a web.
        std::unordered_map<Inst*, u32> low;
        std::vector<Inst*> stack;
        std::unordered_map<Inst*, bool> on_stack;
        std::vector<std::vector<Inst*>> webs;
        u32 next = 0;
        // Only operands in this set are followed, so when the function is called for part of a
        // web, the rest of that web counts as outside.
        const std::unordered_set<Inst*> set(phis.begin(), phis.end());
        const auto in_set = [&set](const Value& value) -> Inst* {
            Inst* const inst = value.TryInst();
            return inst != nullptr && set.contains(inst) ? inst : nullptr;
        };
        // Iterative depth-first walk: (phi, next operand to look at).
        std::vector<std::pair<Inst*, std::size_t>> walk;
        for (Inst* const root : phis) {
            if (index.contains(root)) {
                continue;
            }
            walk.emplace_back(root, 0);
            index[root] = low[root] = next++;
            stack.push_back(root);
            on_stack[root] = true;
            while (!walk.empty()) {
                // These are references into `walk`, so the increment below is remembered for when
                // the walk returns to this phi. The emplace_back may invalidate them, which is why
                // nothing touches them between it and the `continue`.
                auto& [phi, operand] = walk.back();
                if (operand < phi->NumArgs()) {
                    Inst* const next_phi = in_set(phi->Arg(operand++));
                    if (next_phi == nullptr) {
                        continue;
                    }
                    if (!index.contains(next_phi)) {
                        index[next_phi] = low[next_phi] = next++;
                        stack.push_back(next_phi);
                        on_stack[next_phi] = true;
                        walk.emplace_back(next_phi, 0);
                    } else if (on_stack[next_phi]) {
                        // A phi already off the stack belongs to a finished web and must not lower
                        // this number.
                        low[phi] = std::min(low[phi], index[next_phi]);
                    }
                    continue;
                }
                // Copied out because `phi` refers to the entry that is popped next.
                Inst* const done = phi;
                walk.pop_back();
                if (!walk.empty()) {
                    low[walk.back().first] = std::min(low[walk.back().first], low[done]);
                }
                // Not a root, so it stays on the stack until its root collects it. For a = (v, b),
                // b = (v, a): a gets 0, b gets 1, b sees a and its `low` drops to 0, so b waits
                // and a then collects both.
                if (low[done] != index[done]) {
                    continue;
                }
                std::vector<Inst*>& web = webs.emplace_back();
                Inst* member = nullptr;
                do {
                    member = stack.back();
                    stack.pop_back();
                    on_stack[member] = false;
                    web.push_back(member);
                } while (member != done);
            }
        }
        // Replacement starts only after the walk has finished, since it removes phis and rewrites
        // the operands being walked.
        for (const std::vector<Inst*>& web : webs) {
            ReplaceWeb(web);
        }
    }

    static void ReplaceWeb(const std::vector<Inst*>& web) {
        // An immediate has no instruction and so always counts as outside.
        const auto member = [&web](const Value& value) {
            return std::ranges::find(web, value.TryInst()) != web.end();
        };
        boost::container::small_vector<Value, 4> outside;
        std::vector<Inst*> inner;
        for (Inst* const phi : web) {
            bool all_inside = true;
            for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
                const Value operand = phi->Arg(i);
                if (member(operand)) {
                    continue;
                }
                all_inside = false;
                if (std::ranges::find(outside, operand) == outside.end()) {
                    outside.push_back(operand);
                }
            }
            if (all_inside) {
                inner.push_back(phi);
            }
        }
        // With no outside value at all, the web is left as it is.
        if (outside.size() == 1) {
            for (Inst* const phi : web) {
                phi->ReplaceUsesWithAndRemove(outside.front());
            }
        } else if (outside.size() > 1 && web.size() > 1 && inner.size() < web.size()) {
            // Take a = (x, y, b), b = (a, c), c = (b, a). The web has x and y outside, so a stays,
            // but b and c have only inside operands; looked at alone, they see just a from outside
            // and both become a. The list shrinks with each call, so the recursion ends.
            RemoveRedundantPhiCycles(inner);
        }
    }

    // Keyed by goto variable index, then by block.
    std::unordered_map<u32, std::unordered_map<Block*, Value>> goto_vars;
    std::unordered_map<u64, std::unordered_map<Block*, Value>> reg_vars;
    // Every phi that ReadVariable created, in order of creation; removed ones stay listed and are
    // recognised by their opcode.
    std::vector<Inst*> pending_phis;
};

} // Anonymous namespace

// Needs post_order_blocks and the blocks' predecessor lists to be filled in already, as it
// computes neither.
void SsaRewritePass(IR::Program& program) {
    Pass{}.Run(program);
}

} // namespace Shader::Optimization
