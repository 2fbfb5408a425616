// A program under construction for the interpreter and pass tests: blocks in pooled storage,
// edges, and the post order the passes need.
#pragma once

#include <array>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR::Test {

class ProgramFixture {
public:
    ProgramFixture()
            : info{HwStage::Compute, SwStage::Compute, {user_data, {}, 0x1234}}, program{info} {}

    // A new block at the end of the program's block list.
    Block* AddBlock() {
        Block* const block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        return block;
    }

    // A conditional branch: `taken` when `cond` holds (the first successor), else `other`.
    static void Branch(Block* from, const U1& cond, Block* taken, Block* other) {
        IREmitter ir{*from};
        from->branch_cond = ir.ConditionRef(cond);
        from->AddBranch(taken);
        from->AddBranch(other);
    }

    // Computes the post order from the first block.
    void Finish() {
        program.post_order_blocks = PostOrder(program.blocks.front());
    }

    Pools pools;
    std::array<u32, NumShaderUserData> user_data{};
    Info info;
    Program program;
};

} // namespace Shader::IR::Test
