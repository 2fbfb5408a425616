// The control-flow graph of one guest program: its decoded instructions cut into basic blocks,
// linked by their branches, with every run of lane-dependent work that EXEC may reach narrowed
// split into a block of its own that the lanes outside EXEC skip, and with the blocks that
// nothing reaches removed.
#pragma once

#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/set.hpp>

#include "common/object_pool.h"
#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {
class Block;
}

namespace Shader::Gcn {

// A byte offset from the start of the program.
using Label = u32;

enum class EndClass : u32 {
    Branch = 0, // continues at branch_true (or, when cond fails, branch_false)
    Exit = 1,   // ends the program
};

struct Block : boost::intrusive::set_base_hook<boost::intrusive::optimize_size<false>> {
    u32 begin = 0;
    u32 end = 0;
    u32 begin_index = 0; // first instruction
    u32 end_index = 0;   // last instruction (inclusive)
    u32 num_predecessors = 0;
    IR::Condition cond{};
    GcnInst end_inst{};
    EndClass end_class{};
    Block* branch_true = nullptr;
    Block* branch_false = nullptr;
    IR::Block* ir_block = nullptr;
    bool is_dummy = false;

    // The number of instructions; 0 for the empty block that only tests a lane's EXEC bit in
    // front of a run of lane-dependent work that starts where it does.
    u32 NumInsts() const noexcept {
        return end_index + 1 - begin_index;
    }

    // By offset; an empty block before the block that begins at the same offset.
    friend bool operator<(const Block& a, const Block& b) noexcept {
        return a.begin != b.begin ? a.begin < b.begin : a.NumInsts() < b.NumInsts();
    }
};

class CFG {
    using BlockSet = boost::intrusive::set<Block>;

public:
    // Builds the graph of the instructions; the blocks are made in `block_pool`. A branch that
    // leaves the code or lands inside an instruction, an indirect jump outside the recognised
    // pattern, and a fork or join end the process.
    CFG(Common::ObjectPool<Block>& block_pool, std::span<const GcnInst> inst_list);

    CFG(const CFG&) = delete;
    CFG& operator=(const CFG&) = delete;

    [[nodiscard]] auto begin() {
        return blocks.begin();
    }
    [[nodiscard]] auto end() {
        return blocks.end();
    }
    [[nodiscard]] auto begin() const {
        return blocks.begin();
    }
    [[nodiscard]] auto end() const {
        return blocks.end();
    }
    [[nodiscard]] std::size_t size() const {
        return blocks.size();
    }

    // The instruction index of a byte offset: the first instruction that starts at or after it
    // (the instruction count for the end of the program).
    [[nodiscard]] u32 GetIndex(Label label) const;

    // The target of the S_SETPC_B64 at `index` when it ends the one recognised pattern:
    //   S_GETPC_B64 s[n:n+1]; S_ADD_U32 or S_SUB_U32 sn, sn, constant; one instruction that does
    //   not write sn; S_SETPC_B64 s[n:n+1]
    // where the constant is a literal or an inline integer (the other source of the add, the
    // second of the subtract). The target is the offset after S_GETPC_B64 plus (or minus) the
    // constant, with its two lowest bits cleared.
    [[nodiscard]] static std::optional<Label> ResolveSetPcTarget(std::span<const GcnInst> inst_list,
                                                                 u32 setpc_index,
                                                                 std::span<const u32> index_to_pc);

private:
    void EmitLabels();
    void EmitBlocks();
    void LinkBlocks();
    void SplitDivergenceScopes();
    // The blocks that EXEC may reach narrowed: those after a write of EXEC on some path.
    [[nodiscard]] std::unordered_set<const Block*> NarrowedOnEntry() const;
    void RemoveUnreachableBlocks();

    void AddLabel(Label address);
    // The target of the branch that ends at `index`, checked to start an instruction.
    [[nodiscard]] Label BranchTargetOf(u32 index) const;
    [[nodiscard]] Block& BlockAt(Label address);

    Common::ObjectPool<Block>& block_pool;
    std::span<const GcnInst> inst_list;
    std::vector<u32> index_to_pc;
    boost::container::small_vector<Label, 16> labels;
    BlockSet blocks;
};

} // namespace Shader::Gcn
