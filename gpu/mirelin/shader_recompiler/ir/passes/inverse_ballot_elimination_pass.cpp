// Lane masks built from ballots with 64-bit logic, selects and phis are turned back into each
// invocation's own boolean, so that no ballot round trip is left where none is needed.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

// Rewrites inverse ballots by walking from each one back towards the ballots that made its mask.
// PrepareBlock first merges duplicates and removes pack and unpack round trips within each block,
// and collects the inverse ballots in a worklist. Eliminator then pops them one at a time: a
// ballot, an undefined value or an all-or-nothing constant ends the search, while logic, selects
// and phis get a boolean twin whose operands are new inverse ballots, queued in turn. A map from
// mask instruction to twin keeps shared masks and loops from being expanded twice.
bool SameInstruction(const Inst& a, const Inst& b) {
    if (a.GetOpcode() != b.GetOpcode()) {
        return false;
    }
    for (std::size_t i = 0; i < a.NumArgs(); ++i) {
        if (a.Arg(i) != b.Arg(i)) {
            return false;
        }
    }
    return true;
}

// The extract's width has to match the construct's: a pair taken from a four-component vector uses
// the U32x4 extract and so is not mistaken for the whole vector. The default serves
// CompositeConstructU32x4, the one other opcode PrepareBlock passes.
Opcode ExtractFor(Opcode construct) {
    switch (construct) {
    case Opcode::CompositeConstructU32x2:
        return Opcode::CompositeExtractU32x2;
    case Opcode::CompositeConstructU32x3:
        return Opcode::CompositeExtractU32x3;
    default:
        return Opcode::CompositeExtractU32x4;
    }
}

// Local clean-ups that expose mask shapes, and the inverse ballots to work on.
void PrepareBlock(Block& block, std::vector<Inst*>& worklist) {
    // Holds the first instruction of each distinct kind in this block. Since the search goes in
    // block order, the kept one is defined before every duplicate that is redirected to it;
    // duplicates in other blocks are not looked for.
    boost::container::small_vector<Inst*, 8> kept;
    for (Inst& inst : block) {
        switch (inst.GetOpcode()) {
        case Opcode::Phi:
            continue;
        case Opcode::BitCastU32F32:
        case Opcode::BitCastF32U32:
        case Opcode::UnpackUint2x32:
        case Opcode::Ballot: {
            const auto same = std::ranges::find_if(kept, [&](const Inst* other) {
                return SameInstruction(*other, inst);
            });
            if (same != kept.end()) {
                inst.ReplaceUsesWith(Value{*same});
            } else {
                kept.push_back(&inst);
            }
            break;
        }
        default:
            break;
        }
    }
    // Runs after the merging, so that extracts from two equal unpacks name the same vector. Block
    // order lets one sweep undo a full round trip: with u = unpack(m), the construct of (u.x, u.y)
    // becomes u, and the pack that follows then sees the unpack and becomes m.
    for (Inst& inst : block) {
        switch (inst.GetOpcode()) {
        case Opcode::CompositeConstructU32x2:
        case Opcode::CompositeConstructU32x3:
        case Opcode::CompositeConstructU32x4: {
            // (v.x, v.y, ...) rebuilt from one vector is that vector.
            const Opcode extract = ExtractFor(inst.GetOpcode());
            Value source;
            bool whole = true;
            for (std::size_t k = 0; k < inst.NumArgs() && whole; ++k) {
                const Inst* const part = inst.Arg(k).TryInst();
                whole = part != nullptr && part->GetOpcode() == extract &&
                        part->Arg(1) == Value{static_cast<u32>(k)} &&
                        (k == 0 || part->Arg(0) == source);
                if (whole && k == 0) {
                    source = part->Arg(0);
                }
            }
            if (whole) {
                inst.ReplaceUsesWith(source);
            }
            break;
        }
        case Opcode::PackUint2x32: {
            const Inst* const unpack = inst.Arg(0).TryInst();
            if (unpack != nullptr && unpack->GetOpcode() == Opcode::UnpackUint2x32) {
                inst.ReplaceUsesWith(unpack->Arg(0));
            }
            break;
        }
        case Opcode::InverseBallot:
            worklist.push_back(&inst);
            break;
        default:
            break;
        }
    }
}

class Eliminator {
public:
    explicit Eliminator(std::vector<Inst*> worklist_) : worklist{std::move(worklist_)} {}

    void Run() {
        while (!worklist.empty()) {
            Inst* const inverse = worklist.back();
            worklist.pop_back();
            // Resolve replaces all the inverse ballots of one mask together, so an entry still
            // queued may already have been dealt with.
            if (inverse->GetOpcode() != Opcode::InverseBallot) {
                continue;
            }
            Resolve(*inverse);
        }
    }

private:
    void Resolve(Inst& inverse) {
        const Value mask = inverse.Arg(0);
        if (mask.Kind() == Type::U64) {
            // A constant mask other than none or all lanes stays for the back end.
            if (mask.U64() == ~u64{0} || mask.U64() == 0) {
                inverse.ReplaceUsesWith(Value{mask.U64() != 0});
            }
            return;
        }
        Inst* const producer = mask.TryInst();
        if (producer == nullptr) {
            return;
        }
        switch (producer->GetOpcode()) {
        // An invocation's own bit in a ballot of e is its own e, so the ballot's operand is the
        // answer.
        case Opcode::Ballot:
            inverse.ReplaceUsesWith(producer->Arg(0));
            return;
        case Opcode::UndefU64: {
            // The undefined boolean goes right in front of the undefined mask, so it is available
            // wherever the mask was.
            Block* const block = producer->GetParent();
            const Value undef{&*block->PrependNewInst(block->instructions.iterator_to(*producer),
                                                      Opcode::UndefU1)};
            inverse.ReplaceUsesWith(undef);
            return;
        }
        case Opcode::SelectU64:
        case Opcode::BitwiseAnd64:
        case Opcode::BitwiseOr64:
        case Opcode::BitwiseXor64:
        case Opcode::BitwiseNot64:
        case Opcode::Phi:
            break;
        default:
            return;
        }
        // For a phi, BooleanForm has already entered the twin under this key by the time emplace
        // runs, and emplace then leaves that entry alone.
        if (!inst_map.contains(producer)) {
            inst_map.emplace(producer, BooleanForm(*producer));
        }
        const Value boolean = inst_map.at(producer);
        // The users are copied out first because replacing them can change the use list being
        // walked. The inverse ballot that led here is among them.
        std::vector<Inst*> inverses;
        for (const Use& use : producer->Uses()) {
            if (use.user->GetOpcode() == Opcode::InverseBallot) {
                inverses.push_back(use.user);
            }
        }
        for (Inst* const user : inverses) {
            user->ReplaceUsesWith(boolean);
        }
    }

    // Queues what it emits, so the operand is resolved by a later turn of Run instead of by
    // recursion. If the operand turns out to be of no known shape, the inverse ballot simply stays
    // on it.
    U1 Inverse(IREmitter& ir, const Value& mask) {
        const U1 result = ir.InverseBallot(U64{mask});
        worklist.push_back(result.Inst());
        return result;
    }

    // The boolean form of a mask instruction, placed in front of it.
    Value BooleanForm(Inst& producer) {
        Block* const block = producer.GetParent();
        IREmitter ir{*block, block->instructions.iterator_to(producer)};
        // Bitwise logic works on each lane's bit separately, so it can be done on booleans. For
        // 0b0110 & 0b0011 = 0b0010, lane 1 computes true && true and lane 2 computes true &&
        // false.
        switch (producer.GetOpcode()) {
        case Opcode::SelectU64: {
            const U1 t = Inverse(ir, producer.Arg(1));
            const U1 f = Inverse(ir, producer.Arg(2));
            return ir.Select(U1{producer.Arg(0)}, t, f);
        }
        case Opcode::BitwiseAnd64:
            return ir.LogicalAnd(Inverse(ir, producer.Arg(0)), Inverse(ir, producer.Arg(1)));
        case Opcode::BitwiseOr64:
            return ir.LogicalOr(Inverse(ir, producer.Arg(0)), Inverse(ir, producer.Arg(1)));
        case Opcode::BitwiseXor64:
            return ir.LogicalXor(Inverse(ir, producer.Arg(0)), Inverse(ir, producer.Arg(1)));
        case Opcode::BitwiseNot64:
            return ir.LogicalNot(Inverse(ir, producer.Arg(0)));
        default: {
            // A phi: the new phi is recorded before its operands are made, so that masks that
            // flow around a loop end at it.
            Inst* const phi = &*block->PrependNewInst(block->instructions.iterator_to(producer),
                                                      Opcode::Phi, {}, static_cast<u64>(Type::U1));
            inst_map.emplace(&producer, Value{phi});
            for (std::size_t i = 0; i < producer.NumArgs(); ++i) {
                Block* const pred = producer.PhiBlock(i);
                // A phi operand must be available on its incoming edge, so its inverse ballot goes
                // at the end of that predecessor, not beside the phi.
                IREmitter at_end{*pred};
                phi->AddPhiOperand(pred, Inverse(at_end, producer.Arg(i)));
            }
            return Value{phi};
        }
        }
    }

    std::vector<Inst*> worklist;
    std::unordered_map<Inst*, Value> inst_map;
};

} // Anonymous namespace

// All blocks are prepared before any mask is resolved, because a mask's producers may lie in other
// blocks. The 64-bit instructions are not removed here, even when nothing uses them any more.
void InverseBallotEliminationPass(IR::Program& program) {
    std::vector<Inst*> worklist;
    for (Block* const block : program.blocks) {
        PrepareBlock(*block, worklist);
    }
    Eliminator{std::move(worklist)}.Run();
}

} // namespace Shader::Optimization
