// Removes every instruction whose result cannot reach anything with side effects: a backward
// sweep takes chains without uses, then a mark-and-sweep from the side effects takes dead
// cycles (phis that only feed each other).
#include <deque>
#include <unordered_set>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

void DeadCodeEliminationPass(IR::Program& program) {
    using IR::Inst;
    std::unordered_set<const Inst*> live;
    std::deque<Inst*> queue;
    for (IR::Block* const block : program.post_order_blocks) {
        auto it = block->end();
        while (it != block->begin()) {
            --it;
            Inst& inst = *it;
            if (inst.MayHaveSideEffects()) {
                live.insert(&inst);
                queue.push_back(&inst);
                continue;
            }
            if (!inst.HasUses()) {
                inst.Invalidate();
                it = block->instructions.erase(it);
            }
        }
    }
    while (!queue.empty()) {
        const Inst* const inst = queue.front();
        queue.pop_front();
        for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
            Inst* const arg = inst->Arg(i).TryInst();
            if (arg != nullptr && live.insert(arg).second) {
                queue.push_back(arg);
            }
        }
    }
    for (IR::Block* const block : program.post_order_blocks) {
        for (auto it = block->begin(); it != block->end();) {
            if (!live.contains(&*it)) {
                it->Invalidate();
                it = block->instructions.erase(it);
            } else {
                ++it;
            }
        }
    }
}

} // namespace Shader::Optimization
