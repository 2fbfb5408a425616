// After structurisation a value may be used where its definition no longer dominates the use:
// such values travel through a fresh virtual register instead.
#include <vector>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/post_order.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

// Walks the dominator tree up from the user's block until it meets the definition's block, or
// ends at the entry (its own dominator) or at a block without one.
bool IsDominated(const Block* def_block, const Block* use_block) {
    const Block* block = use_block;
    while (block != nullptr) {
        if (block == def_block) {
            return true;
        }
        const Block* const idom = block->immediate_dominator;
        if (idom == block) {
            return false;
        }
        block = idom;
    }
    return false;
}

} // Anonymous namespace

void SsaRepairPass(IR::Program& program) {
    ComputeDominators(program.post_order_blocks);
    ComputeDominanceFrontiers(program.post_order_blocks);
    std::vector<Use> stray;
    for (Block* const block : program.post_order_blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& inst = *it;
            if (!inst.HasUses()) {
                continue;
            }
            stray.clear();
            for (const Use& use : inst.Uses()) {
                if (!IsDominated(block, use.user->GetParent())) {
                    stray.push_back(use);
                }
            }
            if (stray.empty()) {
                continue;
            }
            const VirtualReg reg{program.next_reg_index++, inst.Type()};
            // The write goes right after the definition (after the block's phis for a phi).
            auto after = std::next(it);
            while (after != block->end() && after->GetOpcode() == Opcode::Phi) {
                ++after;
            }
            IREmitter{*block, after}.SetVirtualReg(reg, Value{&inst});
            for (const Use& use : stray) {
                Block* const user_block = use.user->GetParent();
                IREmitter at_user{*user_block, user_block->instructions.iterator_to(*use.user)};
                use.user->SetArg(use.operand, at_user.GetVirtualReg(reg));
            }
        }
    }
}

} // namespace Shader::Optimization
