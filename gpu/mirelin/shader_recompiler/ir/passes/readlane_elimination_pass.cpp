// Lane reads at an immediate lane take the value the last write to that lane put there, through
// phis where writes reach the read along several paths.
#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using namespace IR;
// The new phi standing for the lane of each phi met during one resolution, and the new phis in
// creation sequence.
struct PhiMap {
    std::unordered_map<Inst*, Value> values;
    std::vector<Inst*> created;
};

std::optional<u32> ImmediateLane(const Value& lane) {
    if (lane.Kind() == Type::U32) {
        return lane.U32();
    }
    return std::nullopt;
}

// The end of the lane chain from `value`, or the value lane `lane` holds when a write to it is
// met first or the chain ends in a constant (every lane holds it).
struct ChainEnd {
    std::optional<Value> found;
    Inst* end = nullptr;
};

ChainEnd WalkChain(Value value, u32 lane) {
    while (true) {
        Inst* const inst = value.TryInst();
        if (inst == nullptr) {
            return {value, nullptr};
        }
        if (inst->GetOpcode() != Opcode::WriteLane) {
            return {std::nullopt, inst};
        }
        const std::optional<u32> written = ImmediateLane(inst->Arg(2));
        if (!written) {
            // A write to a lane known only at run time may be the lane read.
            return {std::nullopt, inst};
        }
        if (*written == lane) {
            return {inst->Arg(1), nullptr};
        }
        value = inst->Arg(0);
    }
}

// Every path behind the phi ends in a write to the lane, a constant or an undefined value,
// through phis and writes to other immediate lanes only.
bool WebResolves(Inst* phi, u32 lane) {
    boost::container::small_vector<Inst*, 16> visited;
    std::deque<Inst*> queue;
    const auto enqueue = [&](const Value& value) {
        Inst* const inst = value.TryInst();
        if (inst != nullptr && std::ranges::find(visited, inst) == visited.end()) {
            visited.push_back(inst);
            queue.push_back(inst);
        }
    };
    enqueue(Value{phi});
    while (!queue.empty()) {
        Inst* const inst = queue.front();
        queue.pop_front();
        switch (inst->GetOpcode()) {
        case Opcode::Phi:
            for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
                enqueue(inst->Arg(i));
            }
            break;
        case Opcode::UndefU32:
            break;
        case Opcode::WriteLane: {
            const std::optional<u32> written = ImmediateLane(inst->Arg(2));
            if (!written) {
                return false;
            }
            if (*written != lane) {
                enqueue(inst->Arg(0));
            }
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

Value GetRealValue(PhiMap& map, Inst* inst, u32 lane) {
    const ChainEnd chain = WalkChain(Value{inst}, lane);
    if (chain.found) {
        return *chain.found;
    }
    Inst* const end = chain.end;
    if (end->GetOpcode() == Opcode::UndefU32) {
        return Value{end};
    }
    if (end->GetOpcode() != Opcode::Phi) {
        UNREACHABLE();
    }
    if (const auto it = map.values.find(end); it != map.values.end()) {
        return it->second;
    }
    Block* const block = end->GetParent();
    Inst* const phi = &*block->PrependNewInst(block->instructions.iterator_to(*end), Opcode::Phi,
                                              {}, static_cast<u64>(Type::U32));
    map.values.emplace(end, Value{phi});
    map.created.push_back(phi);
    std::vector<Value> resolved;
    for (std::size_t i = 0; i < end->NumArgs(); ++i) {
        const Value arg = end->Arg(i);
        resolved.push_back(arg.IsImmediate() ? arg : GetRealValue(map, arg.Inst(), lane));
    }
    for (std::size_t i = 0; i < resolved.size(); ++i) {
        phi->AddPhiOperand(end->PhiBlock(i), resolved[i]);
    }
    return Value{phi};
}

void RemoveTrivialPhis(std::vector<Inst*>& work) {
    while (!work.empty()) {
        Inst* const phi = work.back();
        work.pop_back();
        if (phi->GetOpcode() != Opcode::Phi) {
            continue;
        }
        Value same;
        bool trivial = true;
        for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
            const Value arg = phi->Arg(i);
            if (arg.TryInst() == phi || (!same.IsEmpty() && arg == same)) {
                continue;
            }
            if (!same.IsEmpty()) {
                trivial = false;
                break;
            }
            same = arg;
        }
        if (!trivial) {
            continue;
        }
        ASSERT(!same.IsEmpty());
        for (const Use& use : phi->Uses()) {
            if (use.user != phi && use.user->GetOpcode() == Opcode::Phi) {
                work.push_back(use.user);
            }
        }
        phi->ReplaceUsesWithAndRemove(same);
    }
}

} // Anonymous namespace

void ReadLaneEliminationPass(IR::Program& program) {
    std::vector<Inst*> work;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::ReadLane) {
                continue;
            }
            const std::optional<u32> lane = ImmediateLane(inst.Arg(1));
            if (!lane) {
                continue;
            }
            const ChainEnd chain = WalkChain(inst.Arg(0), *lane);
            Value replacement;
            if (chain.found) {
                replacement = *chain.found;
            } else {
                Inst* const end = chain.end;
                if (end->GetOpcode() != Opcode::Phi || !WebResolves(end, *lane)) {
                    continue;
                }
                PhiMap map;
                replacement = GetRealValue(map, end, *lane);
                work.insert(work.end(), map.created.begin(), map.created.end());
            }
            for (const Use& use : inst.Uses()) {
                if (use.user->GetOpcode() == Opcode::Phi) {
                    work.push_back(use.user);
                }
            }
            inst.ReplaceUsesWith(replacement);
        }
    }
    RemoveTrivialPhis(work);
}

} // namespace Shader::Optimization
