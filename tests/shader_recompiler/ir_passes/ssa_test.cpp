// SSA construction, phi lowering and SSA repair on programs built like the front end builds them:
// guest registers read and written block by block. Every pass must keep the program well formed
// and keep what the interpreter sees it do.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "pass_check.h"
#include "program_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR {
namespace ssa_test {
namespace {

using Interp::Inputs;
using Interp::PassKeepsOutputs;
using Optimization::LowerPhisToRegsPass;
using Optimization::SsaRepairPass;
using Optimization::SsaRewritePass;

// Shared helpers for the tests below. A test adds blocks, fills them through emitters, links them,
// and then either hands over to RunPipeline or calls Finish and single passes itself to look at
// the program in between. PassKeepsOutputs runs a pass and reports whether the interpreted outputs
// survived, so a test needs at least one Output to compare.
class SsaPasses : public Test::ProgramFixture, public ::testing::Test {
protected:
    // The step limit bounds interpretation, so a pass that turns a loop into an endless one ends
    // in a failed check instead of a hang.
    static Inputs Workgroup(u32 size = 6) {
        Inputs inputs;
        inputs.workgroup_size = size;
        inputs.max_steps = 100'000;
        return inputs;
    }

    static U32 Id(IREmitter& ir) {
        return ir.GetAttributeU32(Attribute::LocalInvocationId);
    }

    // The integer is bit cast, not converted, so the exact bits reach the attribute. Tests with
    // several results give each its own component, because a second write to the same one would
    // hide the first.
    static void Output(IREmitter& ir, const U32& value, u32 comp = 0) {
        ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(value), comp);
    }

    // Counts instructions present in the blocks whether or not anything uses their result, so
    // register writes that have become dead still count.
    std::size_t Count(Opcode op) const {
        std::size_t count = 0;
        for (const Block* block : program.blocks) {
            for (const Inst& inst : *block) {
                count += inst.GetOpcode() == op ? 1 : 0;
            }
        }
        return count;
    }

    // No register, goto-variable or virtual-register read is left.
    bool NoRegisterReads() const {
        // Only reads are listed. The rewrite replaces reads with values but leaves the writes in
        // place, so a write left behind is no failure here. GetVcc is absent too, since the
        // rewrite does not handle VCC as a whole.
        for (const Block* block : program.blocks) {
            for (const Inst& inst : *block) {
                switch (inst.GetOpcode()) {
                case Opcode::GetScalarRegister:
                case Opcode::GetVectorRegister:
                case Opcode::GetScc:
                case Opcode::GetExec:
                case Opcode::GetVccLo:
                case Opcode::GetVccHi:
                case Opcode::GetM0:
                case Opcode::GetGotoVariable:
                case Opcode::GetVirtualRegister:
                    return false;
                default:
                    break;
                }
            }
        }
        return true;
    }

    // What the pipeline does around structurisation when the structuriser keeps the graph:
    // lower the phis, forget the edges and the SSA slots, rebuild the same edges.
    void LowerAndRebuildEdges() {
        // Saved by value and by block position before the edges are cleared. Using the same index
        // again below relies on the pass neither adding, removing nor reordering blocks.
        std::vector<std::vector<Block*>> successors;
        for (Block* block : program.blocks) {
            successors.push_back(block->imm_successors);
        }
        // ASSERT_TRUE expands to a plain return on failure, which is why this helper and
        // RunPipeline return void.
        ASSERT_TRUE(
            PassKeepsOutputs(program, Workgroup(), "LowerPhisToRegsPass", LowerPhisToRegsPass));
        // Clearing is a separate loop because AddBranch also fills the successor's predecessor
        // list. Clearing and linking in one loop would wipe edges that earlier blocks had just
        // added. Resetting the SSA slots keeps the second rewrite from picking up values recorded
        // by the first.
        for (Block* block : program.blocks) {
            block->imm_predecessors.clear();
            block->imm_successors.clear();
            block->ssa_state.Reset();
        }
        // Successor order is restored exactly, but predecessor lists now follow block order, which
        // can differ from the order in which the test made the edges.
        for (std::size_t b = 0; b < program.blocks.size(); ++b) {
            for (Block* succ : successors[b]) {
                program.blocks[b]->AddBranch(succ);
            }
        }
        Finish();
    }

    // The whole sequence: rewrite, lower, rebuild, repair, rewrite again.
    void RunPipeline() {
        // Expects the blocks filled and linked but Finish not yet called.
        Finish();
        ASSERT_TRUE(PassKeepsOutputs(program, Workgroup(), "SsaRewritePass", SsaRewritePass));
        EXPECT_TRUE(NoRegisterReads());
        LowerAndRebuildEdges();
        ASSERT_TRUE(PassKeepsOutputs(program, Workgroup(), "SsaRepairPass", SsaRepairPass));
        // Lowering and repair both pass values through virtual registers, so a second rewrite is
        // needed to turn those reads back into SSA values. The check after it covers them because
        // GetVirtualRegister is on the list.
        ASSERT_TRUE(PassKeepsOutputs(program, Workgroup(), "SsaRewritePass", SsaRewritePass));
        EXPECT_TRUE(NoRegisterReads());
    }
};

TEST_F(SsaPasses, Diamond) {
    Block* const entry = AddBlock();
    Block* const left = AddBlock();
    Block* const right = AddBlock();
    Block* const join = AddBlock();
    IREmitter ir{*entry};
    ir.SetVectorReg(VectorReg::V0, Id(ir));
    // Odd ids go left and even ids go right. Id 3 leaves 103 in V1 with SCC set, while id 4 leaves
    // 8 with SCC clear.
    const U1 odd =
        ir.INotEqual(ir.BitwiseAnd(ir.GetVectorReg(VectorReg::V0), ir.Imm32(1U)), ir.Imm32(0U));
    Branch(entry, odd, left, right);
    IREmitter lir{*left};
    lir.SetVectorReg(VectorReg::V1, lir.IAdd(lir.GetVectorReg(VectorReg::V0), lir.Imm32(100U)));
    // SCC gets a different value in each arm, so the join has to merge a U1 as well as the U32 in
    // V1.
    lir.SetScc(lir.Imm1(true));
    left->AddBranch(join);
    IREmitter rir{*right};
    rir.SetVectorReg(VectorReg::V1, rir.IMul(rir.GetVectorReg(VectorReg::V0), rir.Imm32(2U)));
    rir.SetScc(rir.Imm1(false));
    right->AddBranch(join);
    IREmitter jir{*join};
    Output(jir, jir.IAdd(jir.GetVectorReg(VectorReg::V1), jir.BitCast<U32>(jir.GetScc())));

    RunPipeline();
}

TEST_F(SsaPasses, FirstRewriteMakesOnePhiPerJoinedRegister) {
    Block* const entry = AddBlock();
    Block* const left = AddBlock();
    Block* const right = AddBlock();
    Block* const join = AddBlock();
    IREmitter ir{*entry};
    const U32 id = Id(ir);
    // Written before the split and in neither arm, so both paths bring the same 9 to the join. Id
    // 0 outputs 0 + 9 = 9, and the others 5 + 9 = 14.
    ir.SetScalarReg(ScalarReg::S4, ir.Imm32(9U));
    Branch(entry, ir.IEqual(id, ir.Imm32(0U)), left, right);
    IREmitter{*left}.SetVectorReg(VectorReg::V1, id);
    left->AddBranch(join);
    IREmitter{*right}.SetVectorReg(VectorReg::V1, ir.Imm32(5U));
    right->AddBranch(join);
    IREmitter jir{*join};
    // S4 is the same on both paths: no phi for it.
    Output(jir, jir.IAdd(jir.GetVectorReg(VectorReg::V1), jir.GetScalarReg(ScalarReg::S4)));
    Finish();
    ASSERT_TRUE(PassKeepsOutputs(program, Workgroup(), "SsaRewritePass", SsaRewritePass));
    EXPECT_EQ(Count(Opcode::Phi), 1U);
    // The phi has to lead its block, ahead of the instructions that use it. Its tag and type
    // record which guest register it merges.
    const Inst& phi = join->instructions.front();
    ASSERT_EQ(phi.GetOpcode(), Opcode::Phi);
    EXPECT_EQ(phi.GetRegTag(), RegTag::Vector(VectorReg::V1));
    EXPECT_EQ(phi.Type(), Type::U32);
    // The register writes stay for dead code elimination; the reads are gone.
    EXPECT_EQ(Count(Opcode::SetVectorRegister), 2U);
    EXPECT_TRUE(NoRegisterReads());
}

// for (i = 0, s = 0; i < id; ++i) s += i, with the back edge listed first at the header.
TEST_F(SsaPasses, LoopWithBackEdgeFirst) {
    Block* const entry = AddBlock();
    Block* const header = AddBlock();
    Block* const body = AddBlock();
    Block* const exit = AddBlock();
    // V2 holds the limit, V0 is i and V1 is s. With id 4 the loop adds 0 + 1 + 2 + 3 and outputs
    // 6; with id 0 the body never runs and the output is 0.
    IREmitter ir{*entry};
    ir.SetVectorReg(VectorReg::V2, Id(ir));
    ir.SetVectorReg(VectorReg::V0, ir.Imm32(0U));
    ir.SetVectorReg(VectorReg::V1, ir.Imm32(0U));
    IREmitter hir{*header};
    const U1 more =
        hir.ILessThan(hir.GetVectorReg(VectorReg::V0), hir.GetVectorReg(VectorReg::V2), false);
    IREmitter bir{*body};
    // Read once before V0 is overwritten, so the sum and the increment both use the old i.
    const U32 i = bir.GetVectorReg(VectorReg::V0);
    bir.SetVectorReg(VectorReg::V1, bir.IAdd(bir.GetVectorReg(VectorReg::V1), i));
    bir.SetVectorReg(VectorReg::V0, bir.IAdd(i, bir.Imm32(1U)));
    // Linked before the entry edge on purpose: the header's first predecessor is then a block
    // whose own values depend on the header's phis.
    body->AddBranch(header);
    entry->AddBranch(header);
    Branch(header, more, body, exit);
    // Guards the setup. If the edge order changed, the test would still pass but no longer cover
    // this case.
    ASSERT_EQ(header->imm_predecessors.front(), body);
    IREmitter eir{*exit};
    Output(eir, eir.GetVectorReg(VectorReg::V1));

    RunPipeline();
}

TEST_F(SsaPasses, NestedLoops) {
    // for (i = 0; i < id; ++i) for (j = 0; j < 3; ++j) s += i * j + S0, with S0 set before.
    Block* const entry = AddBlock();
    Block* const outer = AddBlock();
    Block* const inner_init = AddBlock();
    Block* const inner = AddBlock();
    Block* const inner_body = AddBlock();
    Block* const outer_latch = AddBlock();
    Block* const exit = AddBlock();
    // V9 holds the limit, V0 is i and V2 is s. Each outer round adds 3 * i + 21, so id 2 gives 21
    // + 24 = 45.
    IREmitter ir{*entry};
    ir.SetVectorReg(VectorReg::V9, Id(ir));
    ir.SetVectorReg(VectorReg::V0, ir.Imm32(0U));
    ir.SetVectorReg(VectorReg::V2, ir.Imm32(0U));
    ir.SetScalarReg(ScalarReg::S0, ir.Imm32(7U));
    entry->AddBranch(outer);
    IREmitter oir{*outer};
    Branch(outer,
           oir.ILessThan(oir.GetVectorReg(VectorReg::V0), oir.GetVectorReg(VectorReg::V9), false),
           inner_init, exit);
    // j restarts at 0 in each outer round, so the inner header merges this 0 with the incremented
    // j from the inner body.
    IREmitter{*inner_init}.SetVectorReg(VectorReg::V1, ir.Imm32(0U));
    inner_init->AddBranch(inner);
    IREmitter iir{*inner};
    Branch(inner, iir.ILessThan(iir.GetVectorReg(VectorReg::V1), iir.Imm32(3U), false), inner_body,
           outer_latch);
    IREmitter bir{*inner_body};
    const U32 j = bir.GetVectorReg(VectorReg::V1);
    // Kept as a handle so its operands can be checked after the pass. Operand 1 is the read of S0.
    const U32 term =
        bir.IAdd(bir.IMul(bir.GetVectorReg(VectorReg::V0), j), bir.GetScalarReg(ScalarReg::S0));
    bir.SetVectorReg(VectorReg::V2, bir.IAdd(bir.GetVectorReg(VectorReg::V2), term));
    bir.SetVectorReg(VectorReg::V1, bir.IAdd(j, bir.Imm32(1U)));
    inner_body->AddBranch(inner);
    IREmitter lir{*outer_latch};
    lir.SetVectorReg(VectorReg::V0, lir.IAdd(lir.GetVectorReg(VectorReg::V0), lir.Imm32(1U)));
    outer_latch->AddBranch(outer);
    IREmitter eir{*exit};
    Output(eir, eir.GetVectorReg(VectorReg::V2));

    // The steps of RunPipeline are written out here because the phis must be examined after the
    // first rewrite, before lowering removes them.
    Finish();
    ASSERT_TRUE(PassKeepsOutputs(program, Workgroup(), "SsaRewritePass", SsaRewritePass));
    // S0 is written only before both loops: its phis at both headers were trivial, the second
    // one only once the first was gone.
    for (const Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            if (inst.GetOpcode() == Opcode::Phi) {
                EXPECT_NE(inst.GetRegTag(), RegTag::Scalar(ScalarReg::S0));
            }
        }
    }
    // The read inside both loops must resolve to the constant written in the entry block, not to a
    // leftover phi.
    EXPECT_EQ(term.Inst()->Arg(1), Value{u32{7}});
    LowerAndRebuildEdges();
    ASSERT_TRUE(PassKeepsOutputs(program, Workgroup(), "SsaRepairPass", SsaRepairPass));
    ASSERT_TRUE(PassKeepsOutputs(program, Workgroup(), "SsaRewritePass", SsaRewritePass));
}

TEST_F(SsaPasses, GotoVariablesAndVirtualRegisters) {
    Block* const entry = AddBlock();
    Block* const left = AddBlock();
    Block* const right = AddBlock();
    Block* const join = AddBlock();
    // Virtual registers carry their own type, so the join needs one U64 merge and one U1 merge.
    const VirtualReg wide{4, Type::U64};
    const VirtualReg flag{5, Type::U1};
    IREmitter ir{*entry};
    const U32 id = Id(ir);
    ir.SetGotoVariable(2, ir.IEqual(id, ir.Imm32(3U)));
    // Bit 40 lies in the upper half, so a merge that cut the value to 32 bits would change the
    // output. Id 1 goes left and gives 5 + 256 = 261; id 3 goes right and gives 0 + 256 = 256.
    ir.SetVirtualReg(wide, ir.Imm64(u64{1} << 40));
    Branch(entry, ir.ILessThan(id, ir.Imm32(2U), false), left, right);
    IREmitter lir{*left};
    lir.SetVirtualReg(wide, lir.IAdd(U64{lir.GetVirtualReg(wide)}, lir.Imm64(u64{5})));
    lir.SetVirtualReg(flag, lir.Imm1(true));
    left->AddBranch(join);
    IREmitter rir{*right};
    // Moves a goto variable into a virtual register, so on this path the flag resolves to the
    // comparison made in the entry block: true for id 3, false for id 4.
    rir.SetVirtualReg(flag, rir.GetGotoVariable(2));
    right->AddBranch(join);
    IREmitter jir{*join};
    const Value halves = jir.UnpackUint2x32(U64{jir.GetVirtualReg(wide)});
    Output(jir,
           jir.IAdd(U32{jir.CompositeExtract(halves, 0)}, U32{jir.CompositeExtract(halves, 1)}));
    Output(jir, jir.BitCast<U32>(U1{jir.GetVirtualReg(flag)}), 1);
    Output(jir, jir.BitCast<U32>(jir.GetGotoVariable(2)), 2);

    RunPipeline();
}

TEST_F(SsaPasses, ReadsWithoutWritesBecomeUndefinedValues) {
    Block* const entry = AddBlock();
    Block* const header = AddBlock();
    Block* const exit = AddBlock();
    IREmitter ir{*entry};
    // Neither S3 nor SCC is written anywhere in this program, and the entry block has no
    // predecessor to ask, so both reads must end as undefined values of their own type.
    const U32 unset = ir.GetScalarReg(ScalarReg::S3);
    const U1 unset_scc = ir.GetScc();
    ir.SetVectorReg(VectorReg::V0, ir.Imm32(0U));
    ir.SetVectorReg(VectorReg::V5, ir.Imm32(42U));
    entry->AddBranch(header);
    // The header reads V5, written only before the loop: its phi is trivial.
    IREmitter hir{*header};
    const U32 before_loop = hir.GetVectorReg(VectorReg::V5);
    const U32 count = hir.IAdd(hir.GetVectorReg(VectorReg::V0), hir.Imm32(1U));
    hir.SetVectorReg(VectorReg::V0, count);
    // The header is its own successor, so its phi for V0 takes one operand from the block it sits
    // in. V0 goes 1, 2, 3, 4 and the loop ends at 4.
    Branch(header, hir.ILessThan(count, hir.Imm32(4U), false), header, exit);
    IREmitter eir{*exit};
    const U32 sum = eir.IAdd(unset, before_loop);
    Output(eir, eir.IAdd(sum, eir.BitCast<U32>(unset_scc)));
    Output(eir, eir.GetVectorReg(VectorReg::V0), 1);
    // VCC as a whole is not a location of the rewrite.
    eir.SetVccLo(eir.Imm32(1U));
    const Value vcc{&*exit->AppendNewInst(Opcode::GetVcc, {})};
    exit->AppendNewInst(Opcode::SetVcc, {vcc});

    Finish();
    ASSERT_TRUE(PassKeepsOutputs(program, Workgroup(), "SsaRewritePass", SsaRewritePass));
    // The undefined values lead the entry block.
    auto it = entry->begin();
    // S3 is read before SCC, yet the U1 comes first. That is the order left when each new
    // undefined value is put at the front of the block.
    const Inst& first = *it++;
    const Inst& second = *it;
    EXPECT_EQ(first.GetOpcode(), Opcode::UndefU1);
    EXPECT_EQ(second.GetOpcode(), Opcode::UndefU32);
    // Only V0 keeps a phi at the header; V5's uses see the value written before the loop.
    EXPECT_EQ(Count(Opcode::Phi), 1U);
    EXPECT_EQ(header->instructions.front().GetRegTag(), RegTag::Vector(VectorReg::V0));
    EXPECT_EQ(Count(Opcode::GetVcc), 1U);
    EXPECT_EQ(Count(Opcode::SetVcc), 1U);
    EXPECT_EQ(sum.Inst()->Arg(1), Value{u32{42}});
}

TEST_F(SsaPasses, PhiLoweringWithoutLocationTakesOneRegister) {
    Block* const entry = AddBlock();
    Block* const a = AddBlock();
    Block* const b = AddBlock();
    Block* const c = AddBlock();
    Block* const join = AddBlock();
    IREmitter ir{*entry};
    const U32 id = Id(ir);
    Branch(entry, ir.IEqual(id, ir.Imm32(0U)), a, b);
    IREmitter bir{*b};
    // b can reach join directly or through c, so a register set placed in b also runs on the way
    // to c. That is harmless because c sets the register again: id 1 writes 20, then 1, and
    // outputs 1, while id 2 keeps 20.
    Branch(b, bir.IEqual(id, bir.Imm32(1U)), c, join);
    a->AddBranch(join);
    c->AddBranch(join);
    Inst* const phi = &*join->AppendNewInst(Opcode::Phi, {});
    // This phi is made by hand and no guest register is attached to it, so the flags are where
    // lowering gets the type of the new register.
    phi->SetFlags(Type::U32);
    // Operands name their predecessor block. They are listed as a, b, c although the edge from b
    // to join was made before the one from a.
    phi->AddPhiOperand(a, Value{u32{10}});
    phi->AddPhiOperand(b, Value{u32{20}});
    phi->AddPhiOperand(c, id);
    IREmitter jir{*join};
    Output(jir, U32{Value{phi}});
    // A start other than zero shows that the new register is taken from the program's counter:
    // index 3 is used and the counter moves to 4.
    program.next_reg_index = 3;
    Finish();

    ASSERT_TRUE(PassKeepsOutputs(program, Workgroup(), "LowerPhisToRegsPass", LowerPhisToRegsPass));
    EXPECT_EQ(program.next_reg_index, 4U);
    // The three predecessors must end by writing the same register, since join reads it once
    // whichever way it was entered.
    for (Block* pred : {a, b, c}) {
        const Inst& last = pred->instructions.back();
        ASSERT_EQ(last.GetOpcode(), Opcode::SetVirtualRegister);
        EXPECT_EQ(last.Arg(0).VirtualReg(), (VirtualReg{3, Type::U32}));
    }
    // b's set follows its branch condition, which stays where it was.
    EXPECT_EQ(std::prev(b->end(), 2)->GetOpcode(), Opcode::ConditionRef);
    EXPECT_EQ(Count(Opcode::Phi), 0U);
    EXPECT_EQ(Count(Opcode::GetVirtualRegister), 1U);
}

TEST_F(SsaPasses, RepairLeavesDominatedUsesAlone) {
    Block* const entry = AddBlock();
    Block* const next = AddBlock();
    IREmitter ir{*entry};
    const U32 value = ir.IAdd(Id(ir), ir.Imm32(1U));
    entry->AddBranch(next);
    IREmitter nir{*next};
    Output(nir, nir.IMul(value, value));
    program.next_reg_index = 7;
    Finish();
    // Comparing full dumps catches even changes that leave the outputs alone, such as a needless
    // register write and read. The untouched counter below shows that no register was reserved
    // either.
    const std::string before = Interp::DumpBlocks(program);
    ASSERT_TRUE(PassKeepsOutputs(program, Workgroup(), "SsaRepairPass", SsaRepairPass));
    EXPECT_EQ(Interp::DumpBlocks(program), before);
    EXPECT_EQ(program.next_reg_index, 7U);
}

TEST_F(SsaPasses, RepairRoutesUndominatedUsesThroughARegister) {
    // x is made in `left` and used in `use`, which only invocations that passed `left` reach,
    // but which `left` does not dominate.
    Block* const entry = AddBlock();
    Block* const left = AddBlock();
    Block* const right = AddBlock();
    Block* const join = AddBlock();
    Block* const use = AddBlock();
    Block* const exit = AddBlock();
    IREmitter ir{*entry};
    const U32 id = Id(ir);
    // The same condition steers both branches, and entry dominates them both, so x is the only
    // value used where its definition does not dominate. Id 2 outputs 22 + 22 = 44; id 4 skips
    // `use` and writes just component 1.
    const U1 low = ir.ILessThan(id, ir.Imm32(3U), false);
    Branch(entry, low, left, right);
    IREmitter lir{*left};
    const U32 x = lir.IMul(id, lir.Imm32(11U));
    left->AddBranch(join);
    right->AddBranch(join);
    Branch(join, low, use, exit);
    IREmitter uir{*use};
    // Uses x twice in one instruction, which is why two register reads are expected after the
    // repair.
    Output(uir, uir.IAdd(x, x));
    use->AddBranch(exit);
    IREmitter eir{*exit};
    Output(eir, id, 1);
    Finish();

    // Confirms that the program really breaks the dominance rule beforehand; otherwise the repair
    // could do nothing and still pass.
    ASSERT_FALSE(FindProblems(program).empty());
    ASSERT_TRUE(PassKeepsOutputs(program, Workgroup(), "SsaRepairPass", SsaRepairPass));
    EXPECT_EQ(program.next_reg_index, 1U);
    // The write must come after x is computed and still inside `left`, so that it has happened on
    // each path that later enters `use`.
    EXPECT_EQ(std::next(left->instructions.iterator_to(*x.Inst()))->GetOpcode(),
              Opcode::SetVirtualRegister);
    // One read per use, each right in front of its user.
    EXPECT_EQ(Count(Opcode::GetVirtualRegister), 2U);
    // Nothing writes the register along `right`, so the value reaching the join from there is
    // undefined. No output depends on it, because that path has `low` false and goes to `exit`.
    ASSERT_TRUE(PassKeepsOutputs(program, Workgroup(), "SsaRewritePass", SsaRewritePass));
    EXPECT_TRUE(NoRegisterReads());
}

} // namespace
} // namespace ssa_test
} // namespace Shader::IR
