// Guest compute code assumes 64-lane waves. On hosts with narrower subgroups, lane masks and lane
// numbers are computed from the invocation index, and ballots and lane reads of a 64-invocation
// group are exchanged through a scratch area after the workgroup's shared memory.
#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/divergence.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {
namespace {

using namespace IR;
using Node = AbstractSyntaxNode;

constexpr u32 Align(u32 value, u32 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The blocks every invocation of the workgroup runs: outside divergent conditionals and loops.
// Empty when the syntax list's loops do not nest.
std::unordered_set<const Block*> FindUniformBlocks(const AbstractSyntaxList& list) {
    struct ConditionalScope {
        const Block* merge;
        bool divergent;
    };
    std::unordered_set<const Block*> uniform;
    std::vector<ConditionalScope> scopes;
    std::vector<const Block*> loops;
    u32 open_divergent = 0;
    for (const Node& node : list) {
        switch (node.type) {
        case Node::Type::Block:
            if (open_divergent == 0 && loops.empty()) {
                uniform.insert(node.data.block);
            }
            break;
        case Node::Type::If: {
            const bool divergent = IsDivergent(node.data.if_node.cond);
            scopes.push_back({node.data.if_node.merge, divergent});
            open_divergent += divergent ? 1 : 0;
            break;
        }
        case Node::Type::EndIf:
            ASSERT(!scopes.empty() && scopes.back().merge == node.data.end_if.merge);
            open_divergent -= scopes.back().divergent ? 1 : 0;
            scopes.pop_back();
            break;
        case Node::Type::Loop:
            loops.push_back(node.data.loop.merge);
            break;
        case Node::Type::Repeat:
            if (loops.empty() || loops.back() != node.data.repeat.merge) {
                return {};
            }
            loops.pop_back();
            break;
        default:
            break;
        }
    }
    if (!scopes.empty() || !loops.empty()) {
        return {};
    }
    return uniform;
}

// Ballots and lane reads need the scratch area and workgroup barriers.
bool NeedsExchange(Opcode op) {
    return op == Opcode::Ballot || op == Opcode::ReadLane || op == Opcode::ReadFirstLane ||
           op == Opcode::Shuffle || op == Opcode::ShuffleXor;
}

// The widths the program's shared accesses use.
Type SharedWidths(const Program& program) {
    Type types = Type::Void;
    for (const Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::LoadSharedU16 || op == Opcode::WriteSharedU16) {
                types |= Type::U16;
            } else if (op >= Opcode::LoadSharedU16 && op <= Opcode::SharedAtomicCmpSwap64) {
                const bool wide = op == Opcode::LoadSharedU64 || op == Opcode::WriteSharedU64 ||
                                  TypeOf(op) == Type::U64;
                types |= wide ? Type::U64 : Type::U32;
            }
        }
    }
    return types;
}

} // Anonymous namespace

void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile) {
    Info& info = program.info;
    const u32 width = profile.subgroup_size;
    if (info.hw_stage != HwStage::Compute || width == 0 || width >= 64) {
        return;
    }
    const auto& size = runtime_info.hw.cs.workgroup_size;
    const u32 threads = size[0] * size[1] * size[2];
    if (threads <= width) {
        return;
    }
    const std::unordered_set<const Block*> uniform = FindUniformBlocks(program.syntax_list);
    std::vector<Inst*> worklist;
    bool exchange = false;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            const bool lane_mask = op == Opcode::GetAttributeU32 &&
                                   inst.Arg(0).Attribute() == Attribute::SubgroupLtMask;
            if (lane_mask || op == Opcode::LaneId || op == Opcode::InverseBallot) {
                worklist.push_back(&inst);
                continue;
            }
            // The first lane's value of something every lane has alike needs no exchange.
            const bool first_lane = op == Opcode::ReadFirstLane && IsDivergent(inst.Arg(0));
            const bool lane_read = op == Opcode::ReadLane || op == Opcode::Shuffle ||
                                   op == Opcode::ShuffleXor || first_lane;
            if (op != Opcode::Ballot && !lane_read) {
                continue;
            }
            if (uniform.contains(block)) {
                worklist.push_back(&inst);
                exchange = true;
            } else {
                LOG_WARNING(Render_Recompiler, "{} instruction in non uniform control flow", op);
            }
        }
    }
    if (worklist.empty()) {
        return;
    }
    const u32 shared_size = runtime_info.hw.cs.shared_memory_size;
    const u32 scratch_base = Align(shared_size, 8);
    if (exchange) {
        // One dword per invocation of each 64-invocation group; a ballot uses the group's first
        // eight bytes.
        const u32 total = scratch_base + Align(threads, 64) * 4;
        const Type widths = SharedWidths(program);
        const bool second_width = widths != Type::Void && widths != Type::U32 &&
                                  !profile.supports_workgroup_explicit_memory_layout;
        if (total > profile.max_shared_memory_size || second_width) {
            for (const Inst* inst : worklist) {
                if (NeedsExchange(inst->GetOpcode())) {
                    LOG_WARNING(Render_Recompiler,
                                "{} instruction left for the host subgroup: the wave64 scratch "
                                "needs {} bytes of workgroup memory{}",
                                inst->GetOpcode(), total,
                                second_width ? " in a second element width" : "");
                }
            }
            return;
        }
        info.shared_memory_scratch_size = total - shared_size;
    }
    // The exchanges in program order (they sit in uniform blocks outside loops, so every
    // invocation meets them in this order). The scratch needs a barrier after an exchange's
    // reads only when a later exchange could overwrite what is still being read: never after
    // the last one, and not between two ballots, which take turns with two pairs of dwords.
    std::vector<const Inst*> exchanges;
    for (const Inst* const inst : worklist) {
        if (NeedsExchange(inst->GetOpcode())) {
            exchanges.push_back(inst);
        }
    }
    const auto needs_trailing_barrier = [&](const Inst* inst) {
        const auto it = std::ranges::find(exchanges, inst);
        if (it == exchanges.end() || it + 1 == exchanges.end()) {
            return false;
        }
        return !(inst->GetOpcode() == Opcode::Ballot && (*(it + 1))->GetOpcode() == Opcode::Ballot);
    };
    u32 ballots = 0;
    for (Inst* const inst : worklist) {
        const Opcode op = inst->GetOpcode();
        LOG_INFO(Render_Recompiler, "Lowering {} instruction for wave64", op);
        const bool trailing_barrier = needs_trailing_barrier(inst);
        Block* const block = inst->GetParent();
        IREmitter ir{*block, block->instructions.iterator_to(*inst)};
        const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex);
        const U32 lane = ir.BitwiseAnd(index, ir.Imm32(63U));
        Value result;
        switch (op) {
        case Opcode::GetAttributeU32: {
            const U64 below =
                U64{ir.ISub(ir.ShiftLeftLogical(ir.Imm64(u64{1}), lane), ir.Imm64(u64{1}))};
            result = ir.CompositeExtract(ir.UnpackUint2x32(below), inst->Arg(1).U32());
            break;
        }
        case Opcode::LaneId:
            result = lane;
            break;
        case Opcode::InverseBallot: {
            const U64 bit =
                U64{ir.BitwiseAnd(ir.ShiftRightLogical(U64{inst->Arg(0)}, lane), ir.Imm64(u64{1}))};
            result = ir.INotEqual(bit, ir.Imm64(u64{0}));
            break;
        }
        case Opcode::ReadLane:
        case Opcode::ReadFirstLane: {
            // In a block every invocation runs, the first lane of the 64-invocation group is its
            // first active lane.
            const U32 base = ir.Imm32(scratch_base);
            const U32 slot = ir.IAdd(base, ir.ShiftLeftLogical(index, ir.Imm32(2U)));
            ir.WriteShared(32, inst->Arg(0), slot);
            ir.Barrier();
            const U32 group_first = ir.BitwiseAnd(index, ir.Imm32(~63U));
            // The lane a lane read names, an immediate or a register of the whole wave.
            const U32 read_lane = op == Opcode::ReadFirstLane ? ir.Imm32(0U)
                                  : inst->Arg(1).IsImmediate()
                                      ? ir.Imm32(inst->Arg(1).U32() & 63U)
                                      : U32{ir.BitwiseAnd(U32{inst->Arg(1)}, ir.Imm32(63U))};
            const U32 source = ir.IAdd(group_first, read_lane);
            result =
                ir.LoadShared(32, false, ir.IAdd(base, ir.ShiftLeftLogical(source, ir.Imm32(2U))));
            if (trailing_barrier) {
                ir.Barrier();
            }
            break;
        }
        case Opcode::Shuffle:
        case Opcode::ShuffleXor: {
            // The source lane may sit in another host subgroup of the 64-invocation group.
            const U32 base = ir.Imm32(scratch_base);
            const U32 slot = ir.IAdd(base, ir.ShiftLeftLogical(index, ir.Imm32(2U)));
            ir.WriteShared(32, inst->Arg(0), slot);
            ir.Barrier();
            const U32 other{inst->Arg(1)};
            const U32 source_lane = ir.BitwiseAnd(
                op == Opcode::Shuffle ? other : U32{ir.BitwiseXor(lane, other)}, ir.Imm32(63U));
            const U32 source = ir.IAdd(ir.BitwiseAnd(index, ir.Imm32(~63U)), source_lane);
            result =
                ir.LoadShared(32, false, ir.IAdd(base, ir.ShiftLeftLogical(source, ir.Imm32(2U))));
            if (trailing_barrier) {
                ir.Barrier();
            }
            break;
        }
        default: {
            // Ballot: the group's 64 bits built with one atomic OR per invocation, in the first
            // or the second pair of dwords of the group's area, one ballot after the other.
            // Each invocation clears the dword of its own half; a last group of 32 or fewer
            // invocations has nobody in its upper half, so there every invocation clears both.
            const u32 pair = (ballots++ % 2) * 8;
            const U32 word = ir.IAdd(
                ir.Imm32(scratch_base + pair),
                ir.ShiftLeftLogical(ir.ShiftRightLogical(index, ir.Imm32(6U)), ir.Imm32(8U)));
            const U32 high = ir.IAdd(word, ir.Imm32(4U));
            const U32 half = ir.IAdd(
                word, ir.BitwiseAnd(ir.ShiftRightLogical(index, ir.Imm32(3U)), ir.Imm32(4U)));
            if (threads % 64 == 0 || threads % 64 > 32) {
                ir.WriteShared(32, ir.Imm32(0U), half);
            } else {
                ir.WriteShared(32, ir.Imm32(0U), word);
                ir.WriteShared(32, ir.Imm32(0U), high);
            }
            ir.Barrier();
            const U32 bit = U32{
                ir.Select(U1{inst->Arg(0)},
                          ir.ShiftLeftLogical(ir.Imm32(1U), ir.BitwiseAnd(index, ir.Imm32(31U))),
                          ir.Imm32(0U))};
            (void)ir.SharedAtomicOr(half, bit);
            ir.Barrier();
            const Value lo = ir.LoadShared(32, false, word);
            const Value hi = ir.LoadShared(32, false, high);
            if (trailing_barrier) {
                ir.Barrier();
            }
            result = ir.PackUint2x32(ir.CompositeConstruct(lo, hi));
            break;
        }
        }
        inst->ReplaceUsesWith(result);
    }
}

} // namespace Shader::Optimization
