/*
 * Numbers the blocks of a control flow graph in post order, then derives immediate dominators and
 * dominance frontiers from that numbering. PostOrder must run first, because the later steps use
 * po_index as an index into the span and assert that the two agree. ComputeDominators turns the
 * edges into number lists, solves on numbers alone and writes the result back as block pointers,
 * which ComputeDominanceFrontiers then follows upwards.
 */
#include "shader_recompiler/ir/post_order.h"

namespace Shader::IR {

namespace {
using Detail::NO_DOMINATOR;

// True when `block` stands in `post_order` at its own po_index.
bool InPostOrder(std::span<Block* const> post_order, const Block* block) {
    // The bounds test comes first because a block outside this order may hold any po_index; the
    // pointer comparison then rejects a number that belongs to another block here.
    return block->po_index < post_order.size() && post_order[block->po_index] == block;
}

void RequireNumbered(std::span<Block* const> post_order) {
    for (std::size_t i = 0; i < post_order.size(); ++i) {
        ASSERT_MSG(post_order[i]->po_index == i, "Block {} of the post order has po_index {}", i,
                   post_order[i]->po_index);
    }
}
} // Anonymous namespace

BlockList PostOrder(Block* first_block) {
    BlockList result;
    Detail::WalkPostOrder(first_block, [&result](Block* block) {
        block->po_index = static_cast<u32>(result.size());
        result.push_back(block);
    });
    return result;
}

namespace Detail {
std::vector<u32> ImmediateDominatorNumbers(const std::vector<std::vector<u32>>& predecessors) {
    const std::size_t count = predecessors.size();
    std::vector<u32> idom(count, NO_DOMINATOR);
    if (count == 0) {
        return idom;
    }
    const u32 entry = static_cast<u32>(count - 1);
    // The entry is its own dominator, so chains climbed by intersect end here.
    idom[entry] = entry;
    // A dominator has a higher number than its block, so the lower side climbs until both meet. In
    // a diamond with entry 3, branches 2 and 1 and join 0, intersect(2, 1) lifts y to 3, then x to
    // 3.
    const auto intersect = [&idom](u32 x, u32 y) {
        while (x != y) {
            while (y < x) {
                y = idom[y];
            }
            while (x < y) {
                x = idom[x];
            }
        }
        return x;
    };
    bool changed = true;
    while (changed) {
        changed = false;
        // Starts at entry - 1 and descends, so the entry keeps its own value.
        for (u32 block = entry; block-- > 0;) {
            u32 new_idom = NO_DOMINATOR;
            for (const u32 pred : predecessors[block]) {
                // A predecessor without a dominator yet, such as the source of a back edge on the
                // first pass, has no chain to climb.
                if (idom[pred] == NO_DOMINATOR) {
                    continue;
                }
                new_idom = new_idom == NO_DOMINATOR ? pred : intersect(pred, new_idom);
            }
            if (new_idom != idom[block]) {
                idom[block] = new_idom;
                changed = true;
            }
        }
    }
    return idom;
}
} // namespace Detail

void ComputeDominators(std::span<Block* const> post_order) {
    RequireNumbered(post_order);
    // Predecessors outside this post order (unreachable blocks, or blocks numbered by an older
    // order) carry no usable dominator and are left out.
    std::vector<std::vector<u32>> predecessors(post_order.size());
    for (std::size_t i = 0; i < post_order.size(); ++i) {
        for (const Block* pred : post_order[i]->imm_predecessors) {
            if (InPostOrder(post_order, pred)) {
                predecessors[i].push_back(pred->po_index);
            }
        }
    }
    const std::vector<u32> idom = Detail::ImmediateDominatorNumbers(predecessors);
    for (std::size_t i = 0; i < post_order.size(); ++i) {
        post_order[i]->immediate_dominator =
            idom[i] == NO_DOMINATOR ? nullptr : post_order[idom[i]];
    }
}

void ComputeDominanceFrontiers(std::span<Block* const> post_order) {
    RequireNumbered(post_order);
    for (Block* const block : post_order) {
        // Cleared in a separate loop, since the next one appends to blocks other than the one it
        // visits.
        block->dominance_frontiers.clear();
    }
    for (Block* const block : post_order) {
        if (block->imm_predecessors.size() < 2 || block->immediate_dominator == nullptr) {
            continue;
        }
        for (Block* const pred : block->imm_predecessors) {
            if (!InPostOrder(post_order, pred)) {
                continue;
            }
            // Blocks from pred up to, but excluding, block's immediate dominator have block in
            // their frontier. In the diamond, 2 and 1 each receive 0.
            for (Block* runner = pred; runner != nullptr && runner != block->immediate_dominator;
                 runner = runner->immediate_dominator) {
                runner->dominance_frontiers.push_back(block);
                if (runner->immediate_dominator == runner) {
                    break; // the entry
                }
            }
        }
    }
}

} // namespace Shader::IR
