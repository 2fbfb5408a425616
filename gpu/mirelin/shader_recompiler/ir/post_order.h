// Post order and dominators of the block graph.
#pragma once

#include <algorithm>
#include <span>
#include <unordered_set>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

// Blocks reachable from `first_block`, each after every block it reaches first (earlier
// successor edges are explored first); sets each returned block's po_index.
[[nodiscard]] BlockList PostOrder(Block* first_block);

// Fills immediate_dominator of the blocks of a post order (entry last). Blocks outside it keep
// theirs.
void ComputeDominators(std::span<Block* const> post_order);

// Fills dominance_frontiers of the blocks of a post order; needs the dominators.
void ComputeDominanceFrontiers(std::span<Block* const> post_order);

namespace Detail {
// Iterative depth-first walk from `first_block` that calls `on_finish` for each reachable block
// once all the blocks it reaches first have finished: the calls come in post order.
template <typename BlockT, typename OnFinish>
void WalkPostOrder(BlockT* first_block, OnFinish&& on_finish) {
    std::unordered_set<const Block*> visited;
    boost::container::small_vector<BlockT*, 16> stack;
    visited.insert(first_block);
    stack.push_back(first_block);
    while (!stack.empty()) {
        BlockT* const block = stack.back();
        stack.pop_back();
        const auto next = std::ranges::find_if(
            block->imm_successors, [&](const Block* succ) { return !visited.contains(succ); });
        if (next != block->imm_successors.end()) {
            visited.insert(*next);
            stack.push_back(block);
            stack.push_back(*next);
            continue;
        }
        on_finish(block);
    }
}

inline constexpr u32 NO_DOMINATOR = ~u32{0};

// Immediate dominators over post-order numbers: `predecessors[i]` lists the post-order numbers of
// block i's predecessors (in edge sequence, unreachable ones left out); the entry is the last
// number. Returns each block's immediate dominator number (the entry's is itself), or
// NO_DOMINATOR for a block no processed predecessor reaches.
[[nodiscard]] std::vector<u32> ImmediateDominatorNumbers(
    const std::vector<std::vector<u32>>& predecessors);
} // namespace Detail

} // namespace Shader::IR
