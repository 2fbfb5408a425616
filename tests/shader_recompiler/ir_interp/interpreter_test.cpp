// The interpreter on small programs whose results are computed by hand.
#include <bit>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "interpreter.h"
#include "program_fixture.h"
#include "shader_recompiler/frontend/control_flow_graph.h"

namespace Shader::IR::Interp {
namespace {

// Builds small IR programs by hand, runs them through the interpreter and compares the outcome
// with values worked out on paper. A test adds blocks, emits instructions into them and wires the
// edges, and only then finishes the program and runs it. Results come back through Param0.x, one
// value per invocation, or through the final bytes of shared memory. Most tests derive their
// values from LocalInvocationId, so that invocations sharing one program still take different
// paths or give different results. Tests that expect completion assert an empty error before they
// look at outputs.
class Interpreter : public IR::Test::ProgramFixture, public ::testing::Test {
protected:
    // Writes `value` (U32) to Param0.x of the invocation.
    static void Output(IREmitter& ir, const U32& value) {
        // The attribute is written as a float, so the integer travels as a bit pattern; a numeric
        // conversion would change the bits that OutputOf compares.
        ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(value), 0);
    }

    static u32 OutputOf(const Result& result, u32 invocation) {
        const auto it = result.outputs.attributes.find({invocation, Attribute::Param0, 0});
        // EXPECT_NE records the failure but does not return, so the iterator is tested again below
        // before it is dereferenced. A missing output then yields ~0U and the test goes on to its
        // other invocations.
        EXPECT_NE(it, result.outputs.attributes.end()) << "invocation " << invocation;
        return it == result.outputs.attributes.end() ? ~0U : it->second;
    }

    // `index` counts dwords, and nothing here checks it against the size: the run must have been
    // given at least 4 * (index + 1) bytes of shared memory. Index 1 reads bytes 4 to 7.
    static u32 SharedWord(const Result& result, std::size_t index) {
        u32 word = 0;
        std::memcpy(&word, result.outputs.shared_memory.data() + 4 * index, 4);
        return word;
    }

    // Finishes the fixture's program first, so all blocks, edges and phi operands must be in place
    // before the call. The flow stays at its default, the block edges; a test that needs other
    // inputs fills in its own Inputs.
    Result RunWith(u32 invocations, u32 shared_size = 0, u32 subgroup = 64) {
        Finish();
        Inputs inputs;
        inputs.workgroup_size = invocations;
        inputs.shared_memory_size = shared_size;
        inputs.subgroup_size = subgroup;
        // Far more than these programs need, yet low enough that one which never ends stops
        // quickly with an error.
        inputs.max_steps = 10'000;
        return Interp::Run(program, inputs);
    }
};

TEST_F(Interpreter, StraightLineArithmeticPerInvocation) {
    IREmitter ir{*AddBlock()};
    const U32 id = ir.GetAttributeU32(Attribute::LocalInvocationId);
    const U32 scaled = ir.IMul(id, ir.Imm32(3U));
    // 3 * id + 5, then (x << 4) >> 4 arithmetic on a negative number.
    const U32 value = ir.IAdd(scaled, ir.Imm32(5U));
    // The operand is negative for each invocation, so the shift must copy the sign bit: for value
    // 5, -5 >> 1 is -3 and the output is 5 - 3 = 2. A logical shift would give 0x7FFFFFFD instead.
    const U32 negative = ir.ShiftRightArithmetic(ir.INeg(value), ir.Imm32(1U));
    // The trip through V3 checks that every invocation has a register file of its own; with a
    // shared one, the lanes would read back the value stored last.
    ir.SetVectorReg(VectorReg::V3, value);
    Output(ir, ir.IAdd(ir.GetVectorReg(VectorReg::V3), negative));
    const Result result = RunWith(4);
    ASSERT_EQ(result.error, "");
    for (u32 i = 0; i < 4; ++i) {
        const s32 v = static_cast<s32>(3 * i + 5);
        EXPECT_EQ(OutputOf(result, i), static_cast<u32>(v + ((-v) >> 1))) << i;
    }
}

// Even invocations reach the join from `left` with id + 100, odd ones from `right` with the
// constant 7. Since both kinds run in the same workgroup, the edge taken has to be remembered per
// invocation.
TEST_F(Interpreter, PhisTakeTheOperandOfTheEdgeTaken) {
    Block* const entry = AddBlock();
    Block* const left = AddBlock();
    Block* const right = AddBlock();
    Block* const join = AddBlock();
    IREmitter ir{*entry};
    const U32 id = ir.GetAttributeU32(Attribute::LocalInvocationId);
    const U1 even = ir.IEqual(ir.BitwiseAnd(id, ir.Imm32(1U)), ir.Imm32(0U));
    Branch(entry, even, left, right);
    IREmitter lir{*left};
    const U32 from_left = lir.IAdd(id, lir.Imm32(100U));
    left->AddBranch(join);
    right->AddBranch(join);
    // The phi is appended before the emitter for `join` is used, so it stands ahead of the
    // instructions that read it.
    Inst* const phi = &*join->AppendNewInst(Opcode::Phi, {});
    phi->SetFlags(Type::U32);
    phi->AddPhiOperand(left, from_left);
    phi->AddPhiOperand(right, Value{u32{7}});
    IREmitter jir{*join};
    Output(jir, U32{Value{phi}});

    const Result result = RunWith(4);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(OutputOf(result, 0), 100U);
    EXPECT_EQ(OutputOf(result, 1), 7U);
    EXPECT_EQ(OutputOf(result, 2), 102U);
    EXPECT_EQ(OutputOf(result, 3), 7U);
}

// Invocation 1 meets the condition and must land in `taken`, giving 20, while invocation 0 gives
// 10. Going to the first successor on a true condition would swap the two results.
TEST_F(Interpreter, ConditionalBlocksFollowTheirTakenBranch) {
    // The taken block is the second successor here: the control-flow block says which it is.
    Block* const entry = AddBlock();
    Block* const other = AddBlock();
    Block* const taken = AddBlock();
    IREmitter ir{*entry};
    const U32 id = ir.GetAttributeU32(Attribute::LocalInvocationId);
    entry->branch_cond = ir.ConditionRef(ir.IEqual(id, ir.Imm32(1U)));
    entry->AddBranch(other);
    entry->AddBranch(taken);
    // Both control-flow blocks are locals that the program refers to by pointer, so they have to
    // stay alive until the run is over.
    Gcn::Block cfg_entry;
    Gcn::Block cfg_taken;
    cfg_taken.ir_block = taken;
    cfg_entry.branch_true = &cfg_taken;
    entry->cfg_block = &cfg_entry;
    IREmitter oir{*other};
    Output(oir, oir.Imm32(10U));
    IREmitter tir{*taken};
    Output(tir, tir.Imm32(20U));
    const Result result = RunWith(2);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(OutputOf(result, 0), 10U);
    EXPECT_EQ(OutputOf(result, 1), 20U);
}

// Each invocation leaves the loop after a different number of rounds. Invocation 0 fails the first
// comparison and outputs the entry operand 0; invocation 5 adds 0 + 1 + 2 + 3 + 4 = 10.
TEST_F(Interpreter, LoopPhisSumPerInvocation) {
    // for (i = 0, s = 0; i < id; ++i) s += i;
    Block* const entry = AddBlock();
    Block* const header = AddBlock();
    Block* const body = AddBlock();
    Block* const exit = AddBlock();
    IREmitter ir{*entry};
    const U32 id = ir.GetAttributeU32(Attribute::LocalInvocationId);
    entry->AddBranch(header);
    Inst* const i = &*header->AppendNewInst(Opcode::Phi, {});
    Inst* const s = &*header->AppendNewInst(Opcode::Phi, {});
    i->SetFlags(Type::U32);
    s->SetFlags(Type::U32);
    IREmitter hir{*header};
    Branch(header, hir.ILessThan(U32{Value{i}}, id, false), body, exit);
    IREmitter bir{*body};
    const U32 s1 = bir.IAdd(U32{Value{s}}, U32{Value{i}});
    const U32 i1 = bir.IAdd(U32{Value{i}}, bir.Imm32(1U));
    body->AddBranch(header);
    // The operands are added only now because the back edge needs `i1` and `s1`, which are made in
    // the body from the phis themselves.
    i->AddPhiOperand(entry, Value{u32{0}});
    i->AddPhiOperand(body, i1);
    s->AddPhiOperand(entry, Value{u32{0}});
    s->AddPhiOperand(body, s1);
    IREmitter eir{*exit};
    Output(eir, U32{Value{s}});

    const Result result = RunWith(6);
    ASSERT_EQ(result.error, "");
    for (u32 n = 0; n < 6; ++n) {
        EXPECT_EQ(OutputOf(result, n), n * (n - 1) / 2) << n;
    }
}

TEST_F(Interpreter, UnsynchronisedReadModifyWriteLosesAnUpdate) {
    // Both invocations load before either stores: one increment is lost. The atomic keeps both.
    IREmitter ir{*AddBlock()};
    const U32 old = U32{ir.LoadShared(32, false, ir.Imm32(0U))};
    ir.WriteShared(32, ir.IAdd(old, ir.Imm32(1U)), ir.Imm32(0U));
    (void)ir.SharedAtomicIAdd(ir.Imm32(4U), ir.Imm32(1U));
    // Turns alternate after each instruction: both load 0, both compute 1 and both store 1, so
    // word 0 ends at 1. The atomic reads and writes within a single turn, so word 1 reaches 2. The
    // 8 bytes hold exactly these two words.
    const Result result = RunWith(2, 8);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(SharedWord(result, 0), 1U);
    EXPECT_EQ(SharedWord(result, 1), 2U);
}

TEST_F(Interpreter, BarrierOrdersSharedMemoryExchange) {
    // Invocation 0 stores later than invocation 1 reads unless the barrier holds the reader.
    Block* const entry = AddBlock();
    Block* const slow = AddBlock();
    Block* const meet = AddBlock();
    IREmitter ir{*entry};
    const U32 id = ir.GetAttributeU32(Attribute::LocalInvocationId);
    Branch(entry, ir.IEqual(id, ir.Imm32(0U)), slow, meet);
    IREmitter sir{*slow};
    // The sums are not used; they only cost invocation 0 five turns, which lets invocation 1 get
    // to the barrier well ahead of its partner's store.
    for (int k = 0; k < 5; ++k) {
        (void)sir.IAdd(id, sir.Imm32(1U));
    }
    slow->AddBranch(meet);
    IREmitter mir{*meet};
    const U32 address = mir.ShiftLeftLogical(id, mir.Imm32(2U));
    mir.WriteShared(32, mir.IAdd(id, mir.Imm32(10U)), address);
    mir.Barrier();
    // Flipping the lowest bit of the id pairs 0 with 1. Invocation 0 reads byte address 4, where
    // 11 was stored, and invocation 1 reads address 0, where 10 was stored.
    const U32 partner = mir.ShiftLeftLogical(mir.BitwiseXor(id, mir.Imm32(1U)), mir.Imm32(2U));
    Output(mir, U32{mir.LoadShared(32, false, partner)});

    const Result result = RunWith(2, 8);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(OutputOf(result, 0), 11U);
    EXPECT_EQ(OutputOf(result, 1), 10U);
}

TEST_F(Interpreter, BarrierNeverReachedIsReported) {
    // Invocation 1 spins forever while invocation 0 waits at the barrier.
    Block* const entry = AddBlock();
    Block* const wait = AddBlock();
    Block* const spin = AddBlock();
    IREmitter ir{*entry};
    const U32 id = ir.GetAttributeU32(Attribute::LocalInvocationId);
    Branch(entry, ir.IEqual(id, ir.Imm32(0U)), wait, spin);
    IREmitter{*wait}.Barrier();
    // The block is its own only successor, so invocation 1 stays live without ever waiting. The
    // barrier therefore cannot act, and the step limit is what ends the run.
    spin->AddBranch(spin);
    const Result result = RunWith(2);
    EXPECT_NE(result.error.find("step limit"), std::string::npos) << result.error;
    // Blocks are numbered in the order they were added, so `wait` is block 1. Searching for parts
    // of the message leaves the rest of its wording free to change.
    EXPECT_NE(result.error.find("invocation 0: block 1 at Barrier (barrier)"), std::string::npos)
        << result.error;
}

TEST_F(Interpreter, SubgroupOperationsSeeTheirActiveLanes) {
    Block* const entry = AddBlock();
    Block* const odd = AddBlock();
    Block* const join = AddBlock();
    IREmitter ir{*entry};
    const U32 id = ir.GetAttributeU32(Attribute::LocalInvocationId);
    const U1 is_odd = ir.INotEqual(ir.BitwiseAnd(id, ir.Imm32(1U)), ir.Imm32(0U));
    // Over all eight lanes of the workgroup's two subgroups of four.
    const U64 all = ir.Ballot(is_odd);
    // Every lane gets lane 3's operand, not its own: 3 * 2 = 6.
    const U32 third = ir.ReadLane(ir.IMul(id, ir.Imm32(2U)), ir.Imm32(3U));
    Branch(entry, is_odd, odd, join);
    IREmitter oir{*odd};
    // Only the odd lanes run this: the first active lane is lane 1 of each subgroup.
    const U32 first = oir.ReadFirstLane(id);
    // Even lanes skip this block and are expected to read V0 as 0. They run through `join` to
    // their end without waiting, after which only the odd lanes are left to hold up the read
    // above.
    oir.SetVectorReg(VectorReg::V0, first);
    odd->AddBranch(join);
    IREmitter jir{*join};
    const U32 low = jir.CompositeExtract(jir.UnpackUint2x32(all), 0);
    Output(jir,
           jir.IAdd(jir.IMul(low, jir.Imm32(1000U)),
                    jir.IAdd(jir.IMul(third, jir.Imm32(100U)), jir.GetVectorReg(VectorReg::V0))));

    const Result result = RunWith(8, 0, 32);
    ASSERT_EQ(result.error, "");
    // One subgroup of 32 holds all eight invocations: odd lanes 1, 3, 5, 7 give 0b10101010.
    for (u32 i = 0; i < 8; ++i) {
        // Three results share one decimal number: the ballot mask 170 in the thousands, lane 3's 6
        // in the hundreds and V0 in the units. Odd lanes give 170601, even lanes 170600.
        EXPECT_EQ(OutputOf(result, i), 0xAAU * 1000 + 6 * 100 + (i % 2 == 1 ? 1 : 0)) << i;
    }
}

// The blocks get no branches between them here, so the order of execution rests on the syntax list
// alone. Values cross blocks in virtual registers: register 0 holds r and register 1 the round
// counter.
TEST_F(Interpreter, FollowsTheSyntaxList) {
    // A: r = 1; if (id odd) { B: r = 2 }; C: out = r, then a loop of three rounds adding to r.
    Block* const a = AddBlock();
    Block* const b = AddBlock();
    Block* const c = AddBlock();
    Block* const body = AddBlock();
    Block* const done = AddBlock();
    const VirtualReg r{0, Type::U32};
    IREmitter air{*a};
    const U32 id = air.GetAttributeU32(Attribute::LocalInvocationId);
    const U1 odd = air.INotEqual(air.BitwiseAnd(id, air.Imm32(1U)), air.Imm32(0U));
    air.SetVirtualReg(r, air.Imm32(1U));
    air.SetVirtualReg({1, Type::U32}, air.Imm32(0U));
    IREmitter{*b}.SetVirtualReg(r, air.Imm32(2U));
    IREmitter bir{*body};
    const U32 n = U32{bir.GetVirtualReg({1, Type::U32})};
    const U32 n1 = bir.IAdd(n, bir.Imm32(1U));
    bir.SetVirtualReg({1, Type::U32}, n1);
    bir.SetVirtualReg(r, bir.IAdd(U32{bir.GetVirtualReg(r)}, bir.Imm32(10U)));
    // Tests the counter after its increment: n1 is 1, 2, then 3, so the condition holds twice and
    // the body runs three times, adding 30 to r.
    const U1 again = bir.ILessThan(n1, bir.Imm32(3U), false);
    IREmitter dir{*done};
    Output(dir, U32{dir.GetVirtualReg(r)});

    using Node = AbstractSyntaxNode;
    const auto block_node = [](Block* block) {
        Node node;
        node.type = Node::Type::Block;
        node.data.block = block;
        return node;
    };
    Node if_node;
    if_node.type = Node::Type::If;
    if_node.data.if_node = {odd, b, c};
    Node end_if;
    end_if.type = Node::Type::EndIf;
    end_if.data.end_if.merge = c;
    Node loop;
    loop.type = Node::Type::Loop;
    loop.data.loop = {body, body, done};
    Node repeat;
    repeat.type = Node::Type::Repeat;
    repeat.data.repeat = {again, c, done};
    Node ret;
    ret.type = Node::Type::Return;
    program.syntax_list = {block_node(a),    if_node, block_node(b),    end_if, block_node(c), loop,
                           block_node(body), repeat,  block_node(done), ret};
    // The header c is run again on each round: it is empty, so only the body counts.
    Finish();
    // RunWith would follow block edges, so the inputs are built here with the flow set to the
    // syntax list.
    Inputs inputs;
    inputs.workgroup_size = 2;
    inputs.flow = Flow::SyntaxList;
    const Result result = Interp::Run(program, inputs);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(OutputOf(result, 0), 1U + 30);
    EXPECT_EQ(OutputOf(result, 1), 2U + 30);
}

// The messages are compared whole, so changing their text in the interpreter means changing it
// here too.
TEST_F(Interpreter, StopsWithAReason) {
    struct Case {
        const char* what;
        std::function<void(IREmitter&)> emit;
        const char* error;
    };
    const Case cases[] = {
        {"opcode without a rule",
         [](IREmitter& ir) {
             (void)ir.Memtime();
         },
         "no rule for opcode Memtime"},
        {"shared access out of range",
         [](IREmitter& ir) {
             (void)ir.LoadShared(32, false, ir.Imm32(6U));
         },
         "shared access of 4 bytes at 6 is outside its 8 bytes"},
        {"attribute without input",
         [](IREmitter& ir) {
             (void)ir.GetAttribute(Attribute::Param5, 1);
         },
         "no input for attribute Param5 component 1"},
        {"buffer that is not bound",
         [](IREmitter& ir) {
             (void)ir.LoadBufferU32(1, ir.Imm32(2U), ir.Imm32(0U), BufferInstInfo{});
         },
         "no buffer 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new program for each case: in a shared one, the first instruction that stops the run
        // would keep later cases from being reached.
        IR::Test::ProgramFixture fixture;
        IREmitter ir{*fixture.AddBlock()};
        c.emit(ir);
        fixture.Finish();
        Inputs inputs;
        // Gives the out-of-range case its limit: 4 bytes at address 6 would end at 10, past the 8
        // available. No buffers or attributes are supplied, which is what the last two cases rely
        // on.
        inputs.shared_memory_size = 8;
        EXPECT_EQ(Interp::Run(fixture.program, inputs).error, c.error);
    }
}

} // namespace
} // namespace Shader::IR::Interp
