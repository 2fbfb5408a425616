/*
 * Searches backwards from a value through instruction arguments until it meets a source that can
 * differ between invocations or runs out of instructions. IsDivergent drives the search and puts
 * each instruction it takes from the queue to IsPerInvocation, which in turn counts the
 * IsLaneExchange operations as sources. Nothing is kept between calls, so the answer reflects the
 * arguments as they stand at the time of the call.
 */
#include <deque>
#include <unordered_set>

#include "shader_recompiler/ir/passes/divergence.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

bool IsPerInvocation(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::GetAttribute:
    case Opcode::GetAttributeU1:
    case Opcode::GetAttributeU32: {
        const Attribute attr = inst.Arg(0).Attribute();
        return attr != Attribute::WorkgroupId && attr != Attribute::WorkgroupIndex;
    }
    case Opcode::LaneId:
    case Opcode::WarpId:
    case Opcode::InverseBallot:
    case Opcode::MaskedBitCount32:
    case Opcode::GetExec:
    case Opcode::GetVcc:
        return true;
    default:
        break;
    }
    if (IsLaneExchange(op)) {
        return true;
    }
    // Atomics hand each invocation its own old value.
    const auto in = [op](Opcode first, Opcode last) {
        return op >= first && op <= last;
    };
    // These tests compare enum values, so an atomic is recognised only while it is declared
    // between the first and last opcode of its group.
    return in(Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicCmpSwap64) ||
           in(Opcode::BufferAtomicIAdd32, Opcode::BufferAtomicFCmpSwap32) ||
           in(Opcode::ImageAtomicIAdd32, Opcode::ImageAtomicCmpSwap32);
}

} // Anonymous namespace

bool IsLaneExchange(IR::Opcode op) {
    switch (op) {
    case Opcode::Ballot:
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
    case Opcode::WriteLane:
    case Opcode::QuadBroadcast:
    case Opcode::Shuffle:
    case Opcode::ShuffleXor:
    case Opcode::GroupAny:
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        return true;
    default:
        return false;
    }
}

bool IsDivergent(const IR::Value& value) {
    Inst* const start = value.TryInst();
    if (start == nullptr) {
        return false;
    }
    // Phis can feed one another in a loop; queueing an instruction only on its first insertion
    // makes the search end.
    std::unordered_set<const Inst*> visited{start};
    std::deque<const Inst*> queue{start};
    while (!queue.empty()) {
        const Inst* const inst = queue.front();
        queue.pop_front();
        if (IsPerInvocation(*inst)) {
            return true;
        }
        for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
            const Inst* const arg = inst->Arg(i).TryInst();
            if (arg != nullptr && visited.insert(arg).second) {
                queue.push_back(arg);
            }
        }
    }
    return false;
}

} // namespace Shader::Optimization
