// Guest code relies on a 64-lane wave seeing its own shared-memory writes without barriers; the
// host gets explicit ones between shared writes and reads.
#include <unordered_set>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/divergence.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

// Atomics also read memory, but they are not counted here: IsSharedWrite takes them, so an atomic
// after a load gets a barrier and so does a load after an atomic.
bool IsSharedRead(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    return op == Opcode::LoadSharedU16 || op == Opcode::LoadSharedU32 ||
           op == Opcode::LoadSharedU64;
}

// Writes and the atomics of the local data share (not of the global one).
bool IsSharedWrite(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::WriteSharedU16 || op == Opcode::WriteSharedU32 ||
        op == Opcode::WriteSharedU64) {
        return true;
    }
    // Relies on the shared atomics being contiguous in the opcode enumeration. Flag bit 0 marks an
    // atomic on the global data share, which these barriers do not concern.
    const bool atomic = op >= Opcode::SharedAtomicIAdd32 && op <= Opcode::SharedAtomicCmpSwap64;
    return atomic && (inst.Flags<u32>() & 1) == 0;
}

enum class BarrierAction { None, BarrierOnWrite, BarrierOnRead };

void EmitBarrier(Block& block, Block::iterator at, bool subgroup) {
    IREmitter ir{block, at};
    if (subgroup) {
        ir.SubgroupBarrier();
    } else {
        ir.Barrier();
    }
}

// Puts a barrier wherever the accesses of a block switch between reading and writing. For load,
// load, store, store, load, one goes before the first store and one before the last load; runs of
// the same kind get none.
void EmitBarrierInBlock(Block& block, bool subgroup) {
    if (block.empty()) {
        return;
    }
    BarrierAction action = BarrierAction::None;
    for (auto it = block.begin(); it != block.end(); ++it) {
        if (IsSharedRead(*it)) {
            // The barrier is inserted before the current instruction, so it separates this read
            // from the earlier write and the loop does not meet it again.
            if (action == BarrierAction::BarrierOnRead) {
                EmitBarrier(block, it, subgroup);
            }
            action = BarrierAction::BarrierOnWrite;
        } else if (IsSharedWrite(*it)) {
            if (action == BarrierAction::BarrierOnWrite) {
                EmitBarrier(block, it, subgroup);
            }
            action = BarrierAction::BarrierOnRead;
        }
    }
    // The state is not carried into the next block, so a block that touched shared memory also
    // gets a barrier ahead of its last instruction.
    if (action != BarrierAction::None) {
        EmitBarrier(block, std::prev(block.end()), subgroup);
    }
}

// A workgroup barrier at the start of a block, after its phis.
void EmitBarrierAtStart(Block& block) {
    auto it = block.begin();
    // Phis must stay together at the head of a block, so the barrier goes behind them.
    while (it != block.end() && it->GetOpcode() == Opcode::Phi) {
        ++it;
    }
    IREmitter{block, it}.Barrier();
}

} // Anonymous namespace

void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile) {
    if (program.info.hw_stage != HwStage::Compute || runtime_info.hw.cs.shared_memory_size == 0) {
        return;
    }
    const auto& size = runtime_info.hw.cs.workgroup_size;
    const u32 threads = size[0] * size[1] * size[2];
    using Node = AbstractSyntaxNode;
    if (threads != 64 || !profile.needs_lds_barriers) {
        for (const Node& node : program.syntax_list) {
            if (node.type == Node::Type::Block) {
                EmitBarrierInBlock(*node.data.block, true);
            }
        }
        return;
    }
    // A loop is known by its merge block. The conditions that make it divergent sit on Break and
    // Repeat nodes, which follow the Loop node, so they are gathered before the main walk.
    std::unordered_set<const Block*> divergent_loops;
    for (const Node& node : program.syntax_list) {
        if (node.type == Node::Type::Repeat && IsDivergent(node.data.repeat.cond)) {
            divergent_loops.insert(node.data.repeat.merge);
        } else if (node.type == Node::Type::Break && IsDivergent(node.data.break_node.cond)) {
            divergent_loops.insert(node.data.break_node.merge);
        }
    }
    std::unordered_set<const Block*> divergence_end;
    // Counts the divergent constructs around the current node. A workgroup barrier must be reached
    // by all invocations, so blocks get theirs only at depth 0. With a divergent if inside a
    // divergent loop the depth goes 1, 2, 1, 0, and only the merge block of the loop receives a
    // barrier at its start.
    u32 depth = 0;
    for (const Node& node : program.syntax_list) {
        switch (node.type) {
        case Node::Type::If:
            if (IsDivergent(node.data.if_node.cond)) {
                // Only the outermost divergent if gets a barrier at its merge block, where the
                // invocations are together again. It stands in for those left out of the branches.
                // At a greater depth the merge block is still inside divergent flow.
                if (depth == 0) {
                    EmitBarrierAtStart(*node.data.if_node.merge);
                }
                divergence_end.insert(node.data.if_node.merge);
                ++depth;
            }
            break;
        case Node::Type::EndIf:
            // EndIf carries no condition, so the merge blocks remembered at the If tell which ends
            // lower the depth.
            if (divergence_end.contains(node.data.end_if.merge)) {
                --depth;
            }
            break;
        case Node::Type::Loop:
            if (divergent_loops.contains(node.data.loop.merge)) {
                ++depth;
            }
            break;
        case Node::Type::Repeat:
            if (divergent_loops.contains(node.data.repeat.merge)) {
                // The Loop node of the same merge block must have raised the depth before this
                // point; otherwise the unsigned count would wrap.
                ASSERT(depth != 0);
                if (depth == 1) {
                    EmitBarrierAtStart(*node.data.repeat.merge);
                    depth = 0;
                } else {
                    --depth;
                }
            }
            break;
        case Node::Type::Block:
            if (depth == 0) {
                EmitBarrierInBlock(*node.data.block, false);
            }
            break;
        default:
            break;
        }
    }
}

} // namespace Shader::Optimization
