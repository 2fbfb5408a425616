#include "shader_recompiler/frontend/control_flow_graph.h"

#include <algorithm>
#include <unordered_set>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {

namespace {

// Orders blocks against plain offsets, for lookups by `begin`.
struct BeginLess {
    bool operator()(const Block& block, Label address) const noexcept {
        return block.begin < address;
    }
    bool operator()(Label address, const Block& block) const noexcept {
        return address < block.begin;
    }
};

IR::Condition BranchCondition(const GcnInst& inst) {
    if (inst.IsCmpx()) {
        return IR::Condition::Execnz;
    }
    switch (inst.opcode) {
    case Opcode::S_CBRANCH_SCC0: return IR::Condition::Scc0;
    case Opcode::S_CBRANCH_SCC1: return IR::Condition::Scc1;
    case Opcode::S_CBRANCH_VCCZ: return IR::Condition::Vccz;
    case Opcode::S_CBRANCH_VCCNZ: return IR::Condition::Vccnz;
    case Opcode::S_CBRANCH_EXECZ: return IR::Condition::Execz;
    case Opcode::S_CBRANCH_EXECNZ: return IR::Condition::Execnz;
    default: return IR::Condition::True;
    }
}

bool WritesExec(const GcnInst& inst) {
    return inst.dst[0].field == OperandField::ExecLo;
}

// An instruction that sets EXEC to a new set of lanes: a save-EXEC, a compare that narrows it, or
// any scalar write to EXEC (a mask moved into it, ANDed into it, ...). From there on the
// lane-dependent work runs only on the lanes EXEC holds. Whole-quad mode leaves the host's EXEC as
// it is.
bool WritesExecMask(const GcnInst& inst) {
    return inst.opcode == Opcode::S_AND_SAVEEXEC_B64 || inst.opcode == Opcode::S_ORN2_SAVEEXEC_B64 ||
           (inst.category == InstCategory::ScalarALU && WritesExec(inst) && inst.opcode != Opcode::S_WQM_B64) ||
           inst.IsCmpx();
}

bool IsCompare(const GcnInst& inst) {
    switch (inst.inst_class) {
    case InstClass::VectorFpCmp16:
    case InstClass::VectorFpCmp32:
    case InstClass::VectorFpCmp64:
    case InstClass::VectorIntCmp16:
    case InstClass::VectorIntCmp32:
    case InstClass::VectorIntCmp64:
        return true;
    default:
        return false;
    }
}

// Work that depends on the active lanes: anything but scalar work, the lane reads and writes that
// name their lane, the compares (they write a mask of the whole wave, EXEC folded in, so every
// lane runs them) and a pixel export with the valid mask (it discards the lanes outside EXEC, so
// those must reach it).
bool IsLaneDependent(const GcnInst& inst) {
    if (inst.category == InstCategory::ScalarALU || inst.category == InstCategory::ScalarMemory ||
        inst.category == InstCategory::FlowControl || IsCompare(inst)) {
        return false;
    }
    if (inst.category == InstCategory::Export && inst.control.exp.vm) {
        return false;
    }
    return inst.opcode != Opcode::V_READLANE_B32 && inst.opcode != Opcode::V_WRITELANE_B32 &&
           inst.opcode != Opcode::V_READFIRSTLANE_B32;
}

// An instruction that changes nothing on the host (a wait, a hint): a run of lane-dependent work
// goes on across it.
bool IsInert(const GcnInst& inst) {
    return inst.category == InstCategory::DebugProfile || inst.opcode == Opcode::S_NOP ||
           inst.opcode == Opcode::S_WAITCNT || inst.opcode == Opcode::S_SETPRIO;
}

// Whether the instruction writes scalar register `reg` (64-bit destinations cover two).
bool WritesScalar(const GcnInst& inst, u32 reg) {
    for (u32 i = 0; i < inst.dst_count && i < inst.dst.size(); ++i) {
        const InstOperand& dst = inst.dst[i];
        if (dst.field != OperandField::ScalarGPR) {
            continue;
        }
        const bool wide = dst.type == ScalarType::Uint64 || dst.type == ScalarType::Sint64 ||
                          dst.type == ScalarType::Float64;
        if (dst.code == reg || (wide && dst.code + 1 == reg)) {
            return true;
        }
    }
    return false;
}

// The value of a literal or inline integer operand.
std::optional<s32> IntegerConstant(const InstOperand& operand) {
    switch (operand.field) {
    case OperandField::LiteralConst: return static_cast<s32>(operand.code);
    case OperandField::SignedConstIntPos: return static_cast<s32>(operand.code) - 128;
    case OperandField::SignedConstIntNeg: return 192 - static_cast<s32>(operand.code);
    case OperandField::ConstZero: return 0;
    default: return std::nullopt;
    }
}

bool IsScalar(const InstOperand& operand, u32 reg) {
    return operand.field == OperandField::ScalarGPR && operand.code == reg;
}

} // namespace

CFG::CFG(Common::ObjectPool<Block>& block_pool_, std::span<const GcnInst> inst_list_)
    : block_pool{block_pool_}, inst_list{inst_list_} {
    index_to_pc.resize(inst_list.size() + 1);
    labels.reserve(32);
    EmitLabels();
    EmitBlocks();
    LinkBlocks();
    SplitDivergenceScopes();
    RemoveUnreachableBlocks();
}

u32 CFG::GetIndex(Label label) const {
    if (label == 0) {
        return 0;
    }
    const auto it = std::ranges::lower_bound(index_to_pc, label);
    return static_cast<u32>(std::distance(index_to_pc.begin(), it));
}

std::optional<Label> CFG::ResolveSetPcTarget(std::span<const GcnInst> inst_list, u32 setpc_index,
                                            std::span<const u32> index_to_pc) {
    if (setpc_index < 3 || setpc_index >= inst_list.size()) {
        return std::nullopt;
    }
    const GcnInst& getpc = inst_list[setpc_index - 3];
    const GcnInst& arith = inst_list[setpc_index - 2];
    const GcnInst& between = inst_list[setpc_index - 1];
    const GcnInst& setpc = inst_list[setpc_index];
    if (getpc.opcode != Opcode::S_GETPC_B64 || setpc.opcode != Opcode::S_SETPC_B64 ||
        (arith.opcode != Opcode::S_ADD_U32 && arith.opcode != Opcode::S_SUB_U32)) {
        return std::nullopt;
    }
    if (getpc.dst[0].field != OperandField::ScalarGPR || setpc.src[0].field != OperandField::ScalarGPR) {
        return std::nullopt;
    }
    const u32 reg = getpc.dst[0].code;
    if (setpc.src[0].code != reg || !IsScalar(arith.dst[0], reg) || arith.src_count < 2 ||
        WritesScalar(between, reg)) {
        return std::nullopt;
    }
    // The add takes the constant from either source, the subtract only as the subtrahend.
    std::optional<s32> constant;
    if (IsScalar(arith.src[0], reg)) {
        constant = IntegerConstant(arith.src[1]);
    } else if (arith.opcode == Opcode::S_ADD_U32 && IsScalar(arith.src[1], reg)) {
        constant = IntegerConstant(arith.src[0]);
    }
    if (!constant) {
        return std::nullopt;
    }
    const u32 after_getpc = index_to_pc[setpc_index - 3] + getpc.length;
    const u32 offset = static_cast<u32>(*constant);
    const u32 target = (arith.opcode == Opcode::S_SUB_U32 ? after_getpc - offset : after_getpc + offset) & ~3u;
    LOG_DEBUG(Render_Recompiler, "SetPC target: {} + {} = {}", after_getpc,
              arith.opcode == Opcode::S_SUB_U32 ? -*constant : *constant, target);
    return target;
}

void CFG::AddLabel(Label address) {
    if (std::ranges::find(labels, address) == labels.end()) {
        labels.push_back(address);
    }
}

Label CFG::BranchTargetOf(u32 index) const {
    const GcnInst& inst = inst_list[index];
    const u32 pc = index_to_pc[index];
    Label target;
    if (inst.opcode == Opcode::S_SETPC_B64) {
        const std::optional<Label> resolved = ResolveSetPcTarget(inst_list, index, index_to_pc);
        ASSERT_MSG(resolved.has_value(),
                   "S_SETPC_B64 without a resolvable offset at PC {:#x} (Index {}): Involved "
                   "instructions not recognized or invalid pattern",
                   pc, index);
        target = *resolved;
    } else {
        target = inst.BranchTarget(pc);
    }
    // Only the start of an instruction of this program can be jumped to.
    const auto starts = std::span<const u32>{index_to_pc}.first(inst_list.size());
    ASSERT_MSG(std::ranges::binary_search(starts, target),
               "Branch target {:#x} of {} at PC {:#x} is not the start of an instruction of the program",
               target, OpcodeName(inst.opcode), pc);
    return target;
}

void CFG::EmitLabels() {
    AddLabel(0);
    // Every instruction's offset first, so that targets can be checked against all of them.
    u32 pc = 0;
    for (std::size_t i = 0; i < inst_list.size(); ++i) {
        index_to_pc[i] = pc;
        pc += inst_list[i].length;
    }
    index_to_pc[inst_list.size()] = pc;

    for (u32 i = 0; i < inst_list.size(); ++i) {
        const GcnInst& inst = inst_list[i];
        const u32 next = index_to_pc[i] + inst.length;
        if (inst.IsUnconditionalBranch()) {
            AddLabel(BranchTargetOf(i));
            AddLabel(next);
        } else if (inst.IsConditionalBranch()) {
            const Label target = BranchTargetOf(i);
            if (target != next) {
                AddLabel(target);
                AddLabel(next);
            }
        } else if (inst.opcode == Opcode::S_ENDPGM) {
            AddLabel(next);
        }
    }
    std::ranges::sort(labels);
}

void CFG::EmitBlocks() {
    for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
        const Label start = labels[i];
        const Label end = labels[i + 1];
        const u32 end_index = GetIndex(end) - 1;
        Block* const block = block_pool.Create();
        block->begin = start;
        block->end = end;
        block->begin_index = GetIndex(start);
        block->end_index = end_index;
        block->end_inst = inst_list[end_index];
        block->cond = BranchCondition(inst_list[end_index]);
        if (!blocks.insert_unique(*block).second) {
            // A block with this start exists already; the new one stays unused in the pool.
            continue;
        }
    }
}

Block& CFG::BlockAt(Label address) {
    const auto it = blocks.find(address, BeginLess{});
    ASSERT_MSG(it != blocks.end(), "No block begins at {:#x}", address);
    return *it;
}

void CFG::LinkBlocks() {
    for (Block& block : blocks) {
        const GcnInst& last = block.end_inst;
        if (!last.IsTerminateInstruction()) {
            // Falls through. A compare that narrows EXEC at the end of such a block has no
            // second successor to branch to: the block simply continues.
            block.cond = IR::Condition::True;
            block.branch_true = &BlockAt(block.end);
            block.end_class = EndClass::Branch;
            ++block.branch_true->num_predecessors;
            continue;
        }
        if (last.opcode == Opcode::S_ENDPGM) {
            block.end_class = EndClass::Exit;
            continue;
        }
        if (last.IsFork()) {
            UNREACHABLE();
        }
        const Label target = BranchTargetOf(block.end_index);
        if (last.IsUnconditionalBranch()) {
            block.branch_true = &BlockAt(target);
            block.end_class = EndClass::Branch;
            ++block.branch_true->num_predecessors;
            continue;
        }
        // Conditional branch.
        block.end_class = EndClass::Branch;
        Block& fallthrough = BlockAt(block.end);
        ++fallthrough.num_predecessors;
        if (target == block.end) {
            block.cond = IR::Condition::True;
            block.branch_true = &fallthrough;
        } else {
            block.branch_true = &BlockAt(target);
            ++block.branch_true->num_predecessors;
            block.branch_false = &fallthrough;
        }
    }
}

std::unordered_set<const Block*> CFG::NarrowedOnEntry() const {
    // EXEC may hold fewer lanes than the program began with wherever a write of it lies on some
    // path before: every block reached from a block that writes it.
    std::unordered_set<const Block*> narrowed;
    std::vector<const Block*> work;
    const auto reach = [&](const Block* next) {
        if (next != nullptr && narrowed.insert(next).second) {
            work.push_back(next);
        }
    };
    for (const Block& block : blocks) {
        const auto first = inst_list.begin() + block.begin_index;
        const auto last = inst_list.begin() + block.end_index + 1;
        if (std::any_of(first, last, WritesExecMask)) {
            reach(block.branch_true);
            reach(block.branch_false);
        }
    }
    while (!work.empty()) {
        const Block* const block = work.back();
        work.pop_back();
        reach(block->branch_true);
        reach(block->branch_false);
    }
    return narrowed;
}

void CFG::SplitDivergenceScopes() {
    std::unordered_set<const Block*> narrowed = NarrowedOnEntry();
    // The blocks made here for lane-dependent runs; they are not looked at again.
    std::unordered_set<const Block*> guarded;
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
        Block& block = *it;
        if (guarded.contains(&block)) {
            continue;
        }
        bool in_scope = narrowed.contains(&block);
        for (u32 i = block.begin_index; i <= block.end_index; ++i) {
            const GcnInst& inst = inst_list[i];
            if (!in_scope || !IsLaneDependent(inst)) {
                in_scope = in_scope || WritesExecMask(inst);
                continue;
            }
            // The run of lane-dependent work from here: only it is skipped by the lanes outside
            // EXEC. The scalar work after it stays where every lane runs it.
            u32 last = i;
            for (u32 next = i + 1; next <= block.end_index; ++next) {
                if (IsLaneDependent(inst_list[next])) {
                    last = next;
                } else if (!IsInert(inst_list[next])) {
                    break;
                }
            }
            // Split B = [begin .. i-1] -> M = [i .. last] -> R = [last+1 .. end]. A run at the
            // start of B leaves B empty: it only tests the lane's EXEC bit.
            Block* const middle = block_pool.Create();
            middle->begin = index_to_pc[i];
            middle->end = index_to_pc[last] + inst_list[last].length;
            middle->begin_index = i;
            middle->end_index = last;
            middle->end_inst = inst_list[last];
            middle->num_predecessors = 1;
            middle->cond = IR::Condition::True;
            middle->end_class = EndClass::Branch;
            if (last == block.end_index) {
                ASSERT_MSG(block.cond == IR::Condition::True && block.branch_true != nullptr,
                           "Divergence scope at PC {:#x} runs into a block end that does not fall through",
                           index_to_pc[i]);
                middle->branch_true = block.branch_true;
                block.branch_false = block.branch_true;
                ++block.branch_false->num_predecessors;
            } else {
                Block* const rest = block_pool.Create();
                rest->begin = index_to_pc[last + 1];
                rest->end = block.end;
                rest->begin_index = last + 1;
                rest->end_index = block.end_index;
                rest->end_inst = block.end_inst;
                rest->cond = block.cond;
                rest->end_class = block.end_class;
                rest->branch_true = block.branch_true;
                rest->branch_false = block.branch_false;
                rest->num_predecessors = 2;
                blocks.insert_unique(*rest);
                // The stretch goes on after the run.
                narrowed.insert(rest);
                middle->branch_true = rest;
                block.branch_false = rest;
            }
            // B is cut first: an empty B sorts before M, which begins where it does.
            block.end = middle->begin;
            block.end_index = i - 1;
            block.end_inst = i > block.begin_index ? inst_list[i - 1] : GcnInst{};
            block.cond = IR::Condition::LaneActive;
            block.end_class = EndClass::Branch;
            block.branch_true = middle;
            blocks.insert_unique(*middle);
            guarded.insert(middle);
            break;
        }
    }
}

void CFG::RemoveUnreachableBlocks() {
    if (blocks.empty()) {
        return;
    }
    // Blocks reached from the first one.
    std::unordered_set<const Block*> reached;
    std::vector<Block*> stack{&*blocks.begin()};
    reached.insert(stack.back());
    while (!stack.empty()) {
        Block* const block = stack.back();
        stack.pop_back();
        for (Block* const next : {block->branch_true, block->branch_false}) {
            if (next != nullptr && reached.insert(next).second) {
                stack.push_back(next);
            }
        }
    }
    for (auto it = blocks.begin(); it != blocks.end();) {
        if (reached.contains(&*it)) {
            ++it;
            continue;
        }
        LOG_WARNING(Render_Recompiler, "Removing unreachable block begin={:#x}", it->begin);
        it = blocks.erase(it);
    }
    // Count the predecessors that remain.
    for (Block& block : blocks) {
        block.num_predecessors = 0;
    }
    for (Block& block : blocks) {
        for (Block* const next : {block.branch_true, block.branch_false}) {
            if (next != nullptr) {
                ++next->num_predecessors;
            }
        }
    }
}

} // namespace Shader::Gcn
