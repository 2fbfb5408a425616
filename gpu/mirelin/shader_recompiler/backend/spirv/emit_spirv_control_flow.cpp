// Structured control flow from the program's syntax list, and phis whose operands are filled in
// once the whole function exists.
#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {
// Turns the raw number stored in the block back into an id. Branches name blocks that come later
// in the list, so each block needs its label number before Traverse starts.
Id Label(const IR::Block* block) {
    return Id{block->definition};
}
} // namespace

// Walks the list once, in order. current_block is non-null just while the last node was a Block,
// which means that its SPIR-V block still lacks a terminator.
void Traverse(EmitContext& ctx, IR::Program& program) {
    IR::Block* current_block = nullptr;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case IR::AbstractSyntaxNode::Type::Block: {
            IR::Block* const block = node.data.block;
            const Id label = Label(block);
            // Two Block nodes in a row fall through, but SPIR-V has no fall-through, so the open
            // block gets an explicit branch to the next label.
            if (current_block != nullptr) {
                ctx.OpBranch(label);
            }
            current_block = block;
            ctx.AddLabel(label);
            // Set before the instructions are emitted, so that an emitter which opens labels of
            // its own can move it on.
            ctx.last_label = label;
            for (IR::Inst& inst : block->instructions) {
                EmitInst(ctx, &inst);
            }
            // Records in which label the IR block really ends. PatchPhiNodes needs this, since a
            // phi must name the actual predecessor.
            ctx.first_to_last_label_map[label.value] = ctx.last_label;
            break;
        }
        case IR::AbstractSyntaxNode::Type::If:
            // The merge instruction must stand directly before the branch, so looking up the
            // condition must not add an instruction to this block. A false condition goes straight
            // to the merge block; there is no else arm.
            ctx.OpSelectionMerge(Label(node.data.if_node.merge), spv::SelectionControlMask::MaskNone);
            ctx.OpBranchConditional(ctx.Def(node.data.if_node.cond), Label(node.data.if_node.body),
                                    Label(node.data.if_node.merge));
            break;
        case IR::AbstractSyntaxNode::Type::EndIf:
            // If the body ended in a return or a break, its block is already closed, and a second
            // terminator would make the module invalid.
            if (current_block != nullptr) {
                ctx.OpBranch(Label(node.data.end_if.merge));
            }
            break;
        case IR::AbstractSyntaxNode::Type::Loop:
            ctx.OpLoopMerge(Label(node.data.loop.merge), Label(node.data.loop.continue_block),
                            spv::LoopControlMask::MaskNone);
            ctx.OpBranch(Label(node.data.loop.body));
            break;
        case IR::AbstractSyntaxNode::Type::Repeat:
            // True jumps back to the loop header, false leaves the loop.
            ctx.OpBranchConditional(ctx.Def(node.data.repeat.cond),
                                    Label(node.data.repeat.loop_header),
                                    Label(node.data.repeat.merge));
            break;
        case IR::AbstractSyntaxNode::Type::Break:
            // No selection merge is declared here: the true side leaves for the merge block given
            // by the node, and the false side carries on at the skip block.
            ctx.OpBranchConditional(ctx.Def(node.data.break_node.cond),
                                    Label(node.data.break_node.merge),
                                    Label(node.data.break_node.skip));
            break;
        case IR::AbstractSyntaxNode::Type::Return:
            ctx.OpReturn();
            break;
        case IR::AbstractSyntaxNode::Type::Unreachable:
            ctx.OpUnreachable();
            break;
        }
        // The other node types close the open block, or find it closed. Without this reset the
        // next Block would put a branch after a terminator.
        if (node.type != IR::AbstractSyntaxNode::Type::Block) {
            current_block = nullptr;
        }
    }
}

// Maps the types a phi may have. Another type stops in the default case, so a new phi type needs a
// case here.
Id TypeId(const EmitContext& ctx, IR::Type type) {
    switch (type) {
    case IR::Type::U1:
        return ctx.U1[1];
    case IR::Type::U32:
        return ctx.U32[1];
    case IR::Type::U64:
        return ctx.U64;
    case IR::Type::F32:
        return ctx.F32[1];
    case IR::Type::U32x2:
        return ctx.U32[2];
    case IR::Type::U32x3:
        return ctx.U32[3];
    case IR::Type::U32x4:
        return ctx.U32[4];
    default:
        UNREACHABLE_MSG("Phi node type {}", type);
    }
}

// An operand may come from a block not yet emitted, as on a loop's back edge, so only the result
// type and the parent labels are given now. The operands follow in PatchPhiNodes.
Id EmitPhi(EmitContext& ctx, IR::Inst* inst) {
    const std::size_t count = inst->NumArgs();
    boost::container::small_vector<Id, 32> parents;
    parents.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        parents.push_back(Label(inst->PhiBlock(i)));
    }
    const Id type = TypeId(ctx, inst->Flags<IR::Type>());
    return ctx.DeferredOpPhi(type, parents);
}

// Run this after Traverse, when operand ids and last labels exist. The callback gets no phi, just
// an operand index, and takes index 0 as the start of the next one: phis with two and three
// operands arrive as 0, 1, 0, 1, 2. The blocks must therefore list phis in the order in which they
// were emitted.
void PatchPhiNodes(IR::Program& program, EmitContext& ctx) {
    auto block_it = program.blocks.begin();
    IR::Block::iterator cursor;
    bool started = false;
    ctx.PatchDeferredPhi([&](std::size_t operand, Id parent) -> std::pair<Id, Id> {
        if (operand == 0) {
            // The next phi, in block sequence and list sequence within a block. The entry block
            // holds none, so the search starts after its first instruction.
            ASSERT(block_it != program.blocks.end());
            if (!started) {
                cursor = (*block_it)->begin();
                started = true;
            }
            // An empty block leaves the cursor at its end, where it must not be advanced.
            if (cursor != (*block_it)->end()) {
                ++cursor;
            }
            // A block's phis come first: past them, the next phi is in a later block.
            while (cursor == (*block_it)->end() || cursor->GetOpcode() != IR::Opcode::Phi) {
                ++block_it;
                ASSERT(block_it != program.blocks.end());
                cursor = (*block_it)->begin();
            }
        }
        ASSERT(cursor != (*block_it)->end());
        // The parent is the label the IR block starts with; it is exchanged for the label that
        // block ends in.
        const auto label = ctx.first_to_last_label_map.find(parent.value);
        ASSERT(label != ctx.first_to_last_label_map.end());
        return {ctx.Def(cursor->Arg(operand)), label->second};
    });
}

// Emits nothing and passes on the id of the referenced value. Zero is no valid SPIR-V id and shows
// that the value has not been defined yet.
Id EmitConditionRef(EmitContext& ctx, const IR::Value& value) {
    const Id id = ctx.Def(value);
    ASSERT_MSG(id.value != 0, "Forward identity declaration");
    return id;
}

Id EmitGetPcLo(EmitContext& ctx, const IR::Value& value) {
    const Id id = ctx.Def(value);
    ASSERT_MSG(id.value != 0, "Forward identity declaration");
    return id;
}

} // namespace Shader::Backend::SPIRV
