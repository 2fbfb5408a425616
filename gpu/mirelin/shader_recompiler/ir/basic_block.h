// IR basic blocks: an instruction list, control-flow edges, dominator data and the per-register
// SSA slots used while SSA form is built.
#pragma once

#include <array>
#include <initializer_list>
#include <span>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "common/object_pool.h"
#include "common/types.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Gcn {
struct Block;
}

namespace Shader::IR {

// Current definition of every slotted guest register inside one block.
struct SsaState {
    static constexpr u32 NumValues = static_cast<u32>(RegType::IntrusiveEnd);

    std::array<Value, NumValues> values{};

    void Reset() {
        values.fill(Value{});
    }
};

class Block {
public:
    using InstructionList = boost::intrusive::list<Inst>;
    using iterator = InstructionList::iterator;
    using const_iterator = InstructionList::const_iterator;

    explicit Block(Common::ObjectPool<Inst>& inst_pool);
    // Unlinks the instructions; they stay in the pool.
    ~Block();

    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // A new instruction at the end of the block, with flags 0.
    iterator AppendNewInst(Opcode op, std::initializer_list<Value> args);
    // A new instruction in front of `insertion_point`; the argument count must match the
    // opcode's (none for a new phi).
    iterator PrependNewInst(iterator insertion_point, Opcode op, std::span<const Value> args = {},
                            u64 flags = 0);
    iterator PrependNewInst(iterator insertion_point, Opcode op, std::initializer_list<Value> args,
                            u64 flags = 0) {
        return PrependNewInst(insertion_point, op,
                              std::span<const Value>(args.begin(), args.size()), flags);
    }
    // A copy of `base` (opcode, flags, arguments) in front of `insertion_point`.
    iterator PrependNewInst(iterator insertion_point, const Inst& base);

    // Records an edge from this block to `block`.
    void AddBranch(Block* block);

    iterator begin() noexcept {
        return instructions.begin();
    }
    iterator end() noexcept {
        return instructions.end();
    }
    const_iterator begin() const noexcept {
        return instructions.begin();
    }
    const_iterator end() const noexcept {
        return instructions.end();
    }
    [[nodiscard]] bool empty() const noexcept {
        return instructions.empty();
    }

    SsaState ssa_state;
    // The front end's control-flow block this block was made from, or null.
    Gcn::Block* cfg_block = nullptr;
    // Condition tested by the block's conditional branch.
    U1 branch_cond;
    Common::ObjectPool<Inst>* inst_pool;
    InstructionList instructions;
    // Null until dominators are computed; the entry block points at itself.
    Block* immediate_dominator = nullptr;
    std::vector<Block*> dominance_frontiers;
    // Position in the program's post order.
    u32 po_index = 0;
    std::vector<Block*> imm_predecessors;
    std::vector<Block*> imm_successors;
    // SPIR-V label id given by the back end.
    u32 definition = 0;
};

using BlockList = std::vector<Block*>;

} // namespace Shader::IR
