// A program under construction for the interpreter and pass tests: blocks in pooled storage,
// edges, and the post order the passes need.
#pragma once

#include <array>
#include <cstddef>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/runtime_info.h"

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

// The number of instructions with opcode `op` in the program.
inline std::size_t Count(const Program& program, Opcode op) {
    std::size_t count = 0;
    for (const Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            count += inst.GetOpcode() == op ? 1 : 0;
        }
    }
    return count;
}

// Writes `value` to component `comp` of the first parameter output, so that it stays live.
inline void Output(IREmitter& ir, const U32& value, u32 comp = 0) {
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(value), comp);
}

// User-data register `reg`.
inline U32 Ud(IREmitter& ir, u32 reg) {
    return ir.GetUserData(static_cast<ScalarReg>(reg));
}

// A compute stage with `shared_size` bytes of shared memory and `threads` threads per group.
inline RuntimeInfo Compute(u32 shared_size, u32 threads = 64) {
    RuntimeInfo info{SwStage::Compute, HwStage::Compute};
    info.hw.cs.shared_memory_size = shared_size;
    info.hw.cs.workgroup_size = {threads, 1, 1};
    return info;
}

} // namespace Shader::IR::Test
