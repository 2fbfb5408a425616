/*
 * Checks the bookkeeping that instructions and blocks keep about each other: use records, argument
 * slots, phi operands, flag words, parent links and branch lists. Most tests start from a fixture
 * with one block and two instructions without arguments, build users of those two, change them and
 * then count the records that remain. A use record is a pair of user and slot held by the used
 * instruction, so each change of an argument has to show on the instruction it left and on the one
 * it reached. The last tests cover branches and the release of the pools.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/tests/ir_test_util.h"

namespace Shader::IR {
namespace {

using Test::IrTest;

// Number of use records {user, operand} in `used`.
std::size_t Records(const Inst* used, const Inst* user, u32 operand) {
    // Counts equal pairs, so a result of 1 rules out a duplicate as well as a missing record. The
    // const_cast is there because Use holds a non-const pointer; nothing is changed through it.
    return static_cast<std::size_t>(
        std::ranges::count(used->Uses(), IR::Use{const_cast<Inst*>(user), operand}));
}

class IrInst : public IrTest {
protected:
    // Neither instruction has a user yet, so the use counts in the tests start from zero.
    IrInst() {
        block = NewBlock();
        a = &*block->AppendNewInst(Opcode::GetVccLo, {});
        b = &*block->AppendNewInst(Opcode::GetVccHi, {});
    }

    Block* block;
    Inst* a;
    Inst* b;
};

TEST_F(IrInst, SetArgKeepsUseRecordsExact) {
    // The immediate 1 in slot 1 belongs to no instruction, so the call leaves one record, on the
    // first operand.
    Inst* const add = &*block->AppendNewInst(Opcode::IAdd32, {Value{a}, Value{u32{1}}});
    EXPECT_EQ(a->UseCount(), 1U);
    EXPECT_EQ(add->GetParent(), block);

    // Setting the value already held removes and re-adds the record.
    add->SetArg(0, Value{a});
    EXPECT_EQ(a->UseCount(), 1U);
    EXPECT_EQ(Records(a, add, 0), 1U);

    // Moving the argument moves the record.
    add->SetArg(0, Value{b});
    EXPECT_FALSE(a->HasUses());
    EXPECT_EQ(Records(b, add, 0), 1U);

    // The same value in both slots: one record per slot, newest first.
    add->SetArg(1, Value{b});
    ASSERT_EQ(b->UseCount(), 2U);
    EXPECT_EQ(b->Uses().front(), (IR::Use{add, 1}));
    EXPECT_FALSE(add->AreAllArgsImmediates());
}

TEST_F(IrInst, ReplaceUsesWithRewritesEverySlotAndLeavesTheInstructionInPlace) {
    Inst* const add = &*block->AppendNewInst(Opcode::IAdd32, {Value{a}, Value{a}});
    Inst* const other = &*block->AppendNewInst(Opcode::IMul32, {Value{a}, Value{b}});
    // Four at this point: the fixture's two instructions and the two added above.
    const std::size_t size = block->instructions.size();

    // Three slots in two instructions refer to this value, two of them in the same user, and each
    // one has to become 9.
    a->ReplaceUsesWith(Value{u32{9}});
    EXPECT_EQ(add->Arg(0), Value{u32{9}});
    EXPECT_EQ(add->Arg(1), Value{u32{9}});
    EXPECT_EQ(other->Arg(0), Value{u32{9}});
    // The instruction turns into Void but stays linked, so code that is walking the block does not
    // lose its place.
    EXPECT_EQ(a->GetOpcode(), Opcode::Void);
    EXPECT_EQ(a->NumArgs(), 0U);
    EXPECT_FALSE(a->HasUses());
    EXPECT_TRUE(a->is_linked());
    EXPECT_EQ(block->instructions.size(), size);
    EXPECT_TRUE(add->AreAllArgsImmediates());

    // Replacing with another instruction moves the records there.
    add->SetArg(0, Value{b});
    // The users are slot 0 of add, set just above, and slot 1 of other. As other is also the
    // replacement, its slot 1 ends up referring to itself.
    b->ReplaceUsesWithAndRemove(Value{other});
    EXPECT_EQ(Records(other, add, 0), 1U);
    EXPECT_EQ(Records(other, other, 1), 1U);
    EXPECT_FALSE(b->is_linked());
    EXPECT_EQ(block->instructions.size(), size - 1);
}

TEST_F(IrInst, ClearArgsDetachesSlotsBeyondTheOpcodeCount) {
    Inst* const insert =
        &*block->AppendNewInst(Opcode::BitFieldInsert32, {Value{a}, Value{b}, Value{u32{0}},
                                                          Value{b}});
    // Now a two-argument opcode with references left in slots 3 and 4.
    insert->ReplaceOpcode(Opcode::IAdd32);
    // The argument count follows the new opcode, but the records do not: b is still used from the
    // second and the fourth slot.
    EXPECT_EQ(insert->NumArgs(), 2U);
    EXPECT_EQ(b->UseCount(), 2U);
    insert->ClearArgs();
    EXPECT_FALSE(a->HasUses());
    EXPECT_FALSE(b->HasUses());
    // Reads six slots although IAdd32 has two arguments, because leftovers would lie beyond
    // NumArgs.
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_TRUE(insert->Arg(i).IsEmpty()) << i;
    }
}

TEST_F(IrInst, CopyRegistersItsOwnUses) {
    Inst* const add =
        &*block->AppendNewInst(Opcode::IAdd32, {Value{a}, Value{b}});
    add->SetFlags<u64>(0x1234);
    add->SetRegTag(RegTag::Scalar(ScalarReg::S4));
    // A non-zero value, so that a copied definition could be told from the reset one expected
    // below.
    add->definition = 77;
    // Inserting before end() puts the copy last in the block.
    Inst* const copy = &*block->PrependNewInst(block->end(), *add);
    EXPECT_EQ(copy->GetOpcode(), Opcode::IAdd32);
    EXPECT_EQ(copy->Flags<u64>(), 0x1234U);
    // The flag word travels with the copy; the register tag and the definition do not.
    EXPECT_EQ(copy->GetRegTag().type, RegType::None);
    EXPECT_EQ(copy->definition, 0U);
    EXPECT_EQ(copy->GetParent(), block);
    EXPECT_EQ(copy->Arg(0), Value{a});
    EXPECT_EQ(Records(a, copy, 0), 1U);
    EXPECT_EQ(Records(b, copy, 1), 1U);
    // One record from the original and one from the copy: copying the arguments alone would have
    // left this at 1.
    EXPECT_EQ(a->UseCount(), 2U);
    EXPECT_FALSE(copy->HasUses());
}

TEST_F(IrInst, PhiOperandsTypeAndInvalidation) {
    Block* const other = NewBlock();
    Inst* const phi = &*block->PrependNewInst(block->begin(), Opcode::Phi, {},
                                              static_cast<u64>(Type::U32));
    EXPECT_EQ(phi->Type(), Type::U32);
    EXPECT_EQ(phi->NumArgs(), 0U);
    phi->AddPhiOperand(block, Value{a});
    phi->AddPhiOperand(other, Value{u32{3}});
    // The same block may be given twice; each operand keeps a slot and a use record of its own.
    phi->AddPhiOperand(other, Value{a});
    EXPECT_EQ(phi->NumArgs(), 3U);
    EXPECT_EQ(phi->PhiBlock(1), other);
    EXPECT_EQ(Records(a, phi, 0), 1U);
    EXPECT_EQ(Records(a, phi, 2), 1U);
    // Spilling past the two operands kept in place keeps the values.
    EXPECT_EQ(phi->Arg(1), Value{u32{3}});
    // Replaces the value of the operand but leaves the block it comes from.
    phi->SetArg(1, Value{b});
    EXPECT_EQ(phi->PhiBlock(1), other);
    EXPECT_EQ(Records(b, phi, 1), 1U);

    phi->Invalidate();
    EXPECT_EQ(phi->GetOpcode(), Opcode::Void);
    EXPECT_FALSE(a->HasUses());
    EXPECT_FALSE(b->HasUses());
    EXPECT_TRUE(phi->Arg(0).IsEmpty());
}

TEST_F(IrInst, PhiLeavingItsOpcodeDropsItsOperands) {
    Inst* const phi = &*block->PrependNewInst(block->begin(), Opcode::Phi, {},
                                              static_cast<u64>(Type::U32));
    phi->AddPhiOperand(block, Value{a});
    // Unlike the change between two ordinary opcodes in the ClearArgs test, leaving Phi releases
    // the operands at once.
    phi->ReplaceOpcode(Opcode::UndefU32);
    EXPECT_FALSE(a->HasUses());
    EXPECT_EQ(phi->NumArgs(), 0U);
    EXPECT_EQ(phi->Type(), Type::U32);
}

TEST_F(IrInst, TypeOfVirtualRegisterReadComesFromTheRegister) {
    // The opcode has no fixed result type: the F64 is read from the register in argument 0.
    Inst* const get =
        &*block->AppendNewInst(Opcode::GetVirtualRegister, {Value{VirtualReg{4, Type::F64}}});
    EXPECT_EQ(get->Type(), Type::F64);
    EXPECT_EQ(Value{get}.Type(), Type::F64);
}

TEST_F(IrInst, MisuseIsFatal) {
    Inst* const add = &*block->AppendNewInst(Opcode::IAdd32, {Value{a}, Value{b}});
    Inst* const phi = &*block->PrependNewInst(block->begin(), Opcode::Phi, {},
                                              static_cast<u64>(Type::U32));
    // Index 2 is the first one past the two arguments of IAdd32.
    EXPECT_FATAL(add->SetArg(2, Value{u32{0}}), "Out of bounds argument index 2 in opcode IAdd32");
    EXPECT_FATAL((void)add->PhiBlock(0), "IAdd32 is not a Phi instruction");
    // The phi has no operands yet, so even index 0 is out of range.
    EXPECT_FATAL((void)phi->PhiBlock(0), "Out of bounds argument index 0 in phi instruction");
    EXPECT_FATAL(add->ReplaceOpcode(Opcode::Phi), "Cannot transition into Phi");
    EXPECT_FATAL((void)phi->AreAllArgsImmediates(),
                 "Testing for all arguments are immediates on phi instruction");
    EXPECT_FATAL(block->PrependNewInst(block->end(), *phi), "Copying phi node");
    EXPECT_FATAL(block->AppendNewInst(Opcode::IAdd32, {Value{a}}),
                 "Invalid number of arguments 1 in IAdd32");
    EXPECT_FATAL(block->AppendNewInst(Opcode::Phi, {Value{a}}),
                 "Invalid number of arguments 1 in Phi");
    // Built outside a block, so it has no parent to return.
    Inst orphan{Opcode::GetScc, 0};
    EXPECT_FATAL((void)orphan.GetParent(), "Assertion Failed!");
}

TEST_F(IrInst, FlagRecordsKeepTheirBitPositions) {
    BufferInstInfo buffer{};
    buffer.index_enable = true;
    buffer.inst_offset = 0xFFF;
    buffer.typed = true;
    buffer.inst_data_fmt = AmdGpu::DataFormat::Format32_32_32_32; // 14
    buffer.inst_num_fmt = AmdGpu::NumberFormat::Float;            // 7
    buffer.sharp_source = true;
    buffer.pc = 0xABCD;
    buffer.flatbuf_off_dw = 0x1234;
    // Bit by bit: 0xFFF << 2 fills bits 2 to 13, 14 << 17 and 7 << 21 put the two formats next to
    // each other, and the pc and the offset share the high half. A moved field changes the sum.
    const u64 expected = 1ULL | (0xFFFULL << 2) | (1ULL << 16) | (14ULL << 17) | (7ULL << 21) |
                         (1ULL << 24) | (0xABCDULL << 32) | (0x1234ULL << 48);
    EXPECT_EQ(buffer.raw, expected);

    TextureInstInfo texture{};
    texture.has_lod = true;
    texture.gather_comp = 3;
    texture.is_r128 = true;
    texture.pc = 0x4321;
    EXPECT_EQ(texture.raw, (1U << 4) | (3U << 6) | (1U << 12) | (0x4321U << 16));

    // Records round-trip through an instruction's flag word; 32-bit ones sit in the low half.
    Inst* const load = &*block->AppendNewInst(Opcode::LoadBufferU32, {Value{a}, Value{b}});
    load->SetFlags(buffer);
    EXPECT_EQ(load->Flags<BufferInstInfo>().pc.Value(), 0xABCDU);
    EXPECT_EQ(load->Flags<BufferInstInfo>().inst_data_fmt.Value(),
              AmdGpu::DataFormat::Format32_32_32_32);
    load->SetFlags(texture);
    // The buffer record had filled the high half as well; equality over 64 bits shows that it was
    // replaced and not merged.
    EXPECT_EQ(load->Flags<u64>(), texture.raw);
    EXPECT_TRUE(load->Flags<TextureInstInfo>().is_r128.Value());
}

TEST_F(IrTest, BranchesAndSsaSlots) {
    Block* const x = NewBlock();
    Block* const y = NewBlock();
    x->AddBranch(y);
    EXPECT_EQ(x->imm_successors, BlockList{y});
    EXPECT_EQ(y->imm_predecessors, BlockList{x});
    EXPECT_FATAL(x->AddBranch(y), "Successor already inserted");
    Block* const z = NewBlock();
    // Only one side of the edge is entered by hand, so AddBranch passes its successor check and
    // stops at the predecessor check.
    z->imm_predecessors.push_back(y);
    EXPECT_FATAL(y->AddBranch(z), "Predecessor already inserted");

    EXPECT_EQ(x->ssa_state.values.size(), 365U);
    EXPECT_TRUE(std::ranges::all_of(x->ssa_state.values, &Value::IsEmpty));
    EXPECT_TRUE(x->branch_cond.IsEmpty());
    x->ssa_state.values[3] = Value{u32{1}};
    x->ssa_state.Reset();
    EXPECT_TRUE(x->ssa_state.values[3].IsEmpty());
}

TEST_F(IrTest, PoolsReleaseBlocksBeforeTheirInstructions) {
    // Several rounds on the same pools show that they can be filled again after a release.
    for (int round = 0; round < 3; ++round) {
        Block* const block = NewBlock();
        Inst* const first = &*block->AppendNewInst(Opcode::GetScc, {});
        Inst* const phi = &*block->PrependNewInst(block->begin(), Opcode::Phi, {},
                                                  static_cast<u64>(Type::U1));
        // Enough operands to move them out of the instruction.
        for (int i = 0; i < 5; ++i) {
            phi->AddPhiOperand(block, Value{first});
        }
        EXPECT_EQ(first->UseCount(), 5U);
        pools.ReleaseContents();
        // The list still points at blocks that the pools have released, so it is emptied before
        // the next round.
        blocks.clear();
    }
}

} // namespace
} // namespace Shader::IR
