/*
 * Creates instructions from a shared pool, links them into a block's intrusive list and records
 * control-flow edges. The block links pool objects instead of owning them, and each edge is stored
 * at both of its ends.
 */
#include <algorithm>

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

Block::Block(Common::ObjectPool<Inst>& inst_pool_) : inst_pool{&inst_pool_} {}

Block::~Block() {
    instructions.clear();
}

Block::iterator Block::AppendNewInst(Opcode op, std::initializer_list<Value> args) {
    return PrependNewInst(end(), op, args, 0);
}

Block::iterator Block::PrependNewInst(iterator insertion_point, Opcode op,
                                      std::span<const Value> args, u64 flags) {
    // A new phi has no operands; every other opcode takes exactly its table's count.
    const std::size_t expected = op == Opcode::Phi ? 0 : NumArgsOf(op);
    ASSERT_MSG(args.size() == expected, "Invalid number of arguments {} in {}", args.size(), op);
    Inst* const inst = inst_pool->Create(op, flags);
    inst->SetParent(this);
    // The list node is the instruction itself, so an instruction can be linked in one block at a
    // time.
    const iterator result = instructions.insert(insertion_point, *inst);
    // Going through SetArg also registers this instruction as a user of each operand.
    for (std::size_t i = 0; i < args.size(); ++i) {
        inst->SetArg(i, args[i]);
    }
    return result;
}

Block::iterator Block::PrependNewInst(iterator insertion_point, const Inst& base) {
    Inst* const inst = inst_pool->Create(base);
    inst->SetParent(this);
    return instructions.insert(insertion_point, *inst);
}

void Block::AddBranch(Block* block) {
    // Both directions are checked before either list changes; a duplicate edge is fatal.
    ASSERT_MSG(std::ranges::find(imm_successors, block) == imm_successors.end(),
               "Successor already inserted");
    ASSERT_MSG(std::ranges::find(block->imm_predecessors, this) == block->imm_predecessors.end(),
               "Predecessor already inserted");
    imm_successors.push_back(block);
    block->imm_predecessors.push_back(this);
}

} // namespace Shader::IR
