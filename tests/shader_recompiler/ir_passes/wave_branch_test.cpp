// Whole-wave branch conditions made per-lane: masked skips, ballots of uniform values and loops
// left once every lane is idle keep what a 64-lane wave computes, and stay wave-wide wherever a
// lane without the condition could do or see something.
#include <functional>

#include <gtest/gtest.h>

#include "pass_check.h"
#include "program_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR {
namespace wave_branch_test {
namespace {

using Interp::Inputs;
using Fixture = IR::Test::ProgramFixture;
using Node = AbstractSyntaxNode;

std::size_t CountBallots(const Program& program) {
    std::size_t count = 0;
    for (const Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            count += inst.GetOpcode() == Opcode::Ballot ? 1 : 0;
        }
    }
    return count;
}

using Test::Output;

// 64 invocations in one 64-lane subgroup, walked along the syntax list, user data word 0 = `ud0`.
Inputs Wave(u32 ud0) {
    Inputs inputs;
    inputs.workgroup_size = 64;
    inputs.subgroup_size = 64;
    inputs.flow = Interp::Flow::SyntaxList;
    inputs.user_data = {ud0};
    return inputs;
}

// Syntax-list building as the structurizer leaves it: conditions through ConditionRef, edges
// along every transfer.
class Structured {
public:
    explicit Structured(Fixture& f_) : f{f_} {}

    Block* NewBlock() {
        return f.AddBlock();
    }
    void Place(Block* block) {
        Append(Node::Type::Block).data.block = block;
    }
    void Goto(Block* from, Block* to) {
        from->AddBranch(to);
    }
    void If(Block* from, const U1& cond, Block* body, Block* merge) {
        Append(Node::Type::If).data.if_node = {Ref(from, cond), body, merge};
        Fork(from, body, merge);
    }
    void EndIf(Block* merge) {
        Append(Node::Type::EndIf).data.end_if.merge = merge;
    }
    void Loop(Block* header, Block* body, Block* continue_block, Block* merge) {
        Append(Node::Type::Loop).data.loop = {body, continue_block, merge};
        header->AddBranch(body);
    }
    void Break(Block* from, const U1& cond, Block* merge, Block* skip) {
        Append(Node::Type::Break).data.break_node = {Ref(from, cond), merge, skip};
        Fork(from, merge, skip);
    }
    void Repeat(Block* from, const U1& cond, Block* header, Block* merge) {
        Append(Node::Type::Repeat).data.repeat = {Ref(from, cond), header, merge};
        Fork(from, header, merge);
    }
    void Return() {
        Append(Node::Type::Return);
        f.Finish();
    }

private:
    Node& Append(Node::Type type) {
        Node& node = f.program.syntax_list.emplace_back();
        node.type = type;
        return node;
    }
    static void Fork(Block* from, Block* first, Block* second) {
        from->AddBranch(first);
        from->AddBranch(second);
    }
    static U1 Ref(Block* from, const U1& cond) {
        IREmitter ir{*from};
        return ir.ConditionRef(cond);
    }

    Fixture& f;
};

U1 AnyLane(IREmitter& ir, const U1& e) {
    return ir.INotEqual(ir.Ballot(e), ir.Imm64(u64{0}));
}

U1 NoLane(IREmitter& ir, const U1& e) {
    return ir.IEqual(ir.Ballot(e), ir.Imm64(u64{0}));
}

// A phi of `type` at the front of `block`.
Value Phi(Block* block, std::initializer_list<std::pair<Block*, Value>> operands, Type type = Type::U32) {
    Inst& phi = *block->PrependNewInst(block->begin(), Opcode::Phi);
    phi.SetFlags(type);
    for (const auto& [pred, value] : operands) {
        phi.AddPhiOperand(pred, value);
    }
    return Value{&phi};
}

void RunPass(Program& program) {
    Optimization::WholeWaveBranchPass(program);
}

// What the masked body adds besides its work under e.
enum class Extra { None, UnguardedWrite, UnguardedValueLeaves };

// x = id * 7, e = (id & 3) == ud0; "if some lane has e" { if (e) { x += 1; Param1 = x } };
// Param0 = x. The extras put work a lane without e would do or see in the outer body.
void BuildMaskedSkip(Fixture& f, Extra extra) {
    Structured s{f};
    Block* const entry = s.NewBlock();
    Block* const head = s.NewBlock();
    Block* const work = s.NewBlock();
    Block* const join = s.NewBlock();
    Block* const merge = s.NewBlock();
    IREmitter ir{*entry};
    const U32 id = ir.GetAttributeU32(Attribute::LocalInvocationId);
    const U32 x = ir.IMul(id, ir.Imm32(7U));
    const U1 e = ir.IEqual(ir.BitwiseAnd(id, ir.Imm32(3U)), ir.GetUserData(ScalarReg::S0));
    s.Place(entry);
    s.If(entry, AnyLane(ir, e), head, merge);
    s.Place(head);
    IREmitter hir{*head};
    U32 seen = x;
    if (extra == Extra::UnguardedWrite) {
        Output(hir, x, 2);
    } else if (extra == Extra::UnguardedValueLeaves) {
        seen = hir.IAdd(x, hir.Imm32(100U));
    }
    s.If(head, e, work, join);
    s.Place(work);
    IREmitter wir{*work};
    const U32 added = wir.IAdd(x, wir.Imm32(1U));
    Output(wir, added, 1);
    s.Goto(work, join);
    s.EndIf(join);
    s.Place(join);
    const Value joined = Phi(join, {{work, added}, {head, x}});
    s.Goto(join, merge);
    s.EndIf(merge);
    s.Place(merge);
    const Value result = Phi(merge, {{join, joined}, {entry, x}});
    const Value leaving = Phi(merge, {{join, seen}, {entry, x}});
    IREmitter mir{*merge};
    Output(mir, U32{result}, 0);
    Output(mir, U32{leaving}, 3);
    s.Return();
}

TEST(WholeWaveBranch, MaskedSkipEntersWhenOnlyLanesWithTheConditionAct) {
    // ud0 = 1: some lanes have e; ud0 = 7: none has, where a wrong rewrite would show.
    for (const u32 ud0 : {1U, 7U}) {
        Fixture f;
        BuildMaskedSkip(f, Extra::None);
        ASSERT_TRUE(Interp::PassKeepsOutputs(f.program, Wave(ud0), "WholeWaveBranchPass", RunPass));
        EXPECT_EQ(CountBallots(f.program), 0U);
    }
    for (const Extra extra : {Extra::UnguardedWrite, Extra::UnguardedValueLeaves}) {
        SCOPED_TRACE(static_cast<int>(extra));
        for (const u32 ud0 : {1U, 7U}) {
            Fixture f;
            BuildMaskedSkip(f, extra);
            ASSERT_TRUE(Interp::PassKeepsOutputs(f.program, Wave(ud0), "WholeWaveBranchPass", RunPass));
            EXPECT_EQ(CountBallots(f.program), 1U);
        }
    }
}

TEST(WholeWaveBranch, BallotOfUniformValueIsTheValue) {
    // "if some lane has (ud0 != 0)" around unguarded work, and "no lane has it" as an output.
    for (const u32 ud0 : {0U, 5U}) {
        Fixture f;
        Structured s{f};
        Block* const entry = s.NewBlock();
        Block* const body = s.NewBlock();
        Block* const merge = s.NewBlock();
        IREmitter ir{*entry};
        const U1 u = ir.INotEqual(ir.GetUserData(ScalarReg::S0), ir.Imm32(0U));
        Output(ir, U32{ir.Select(NoLane(ir, u), ir.Imm32(1U), ir.Imm32(2U))}, 1);
        s.Place(entry);
        s.If(entry, AnyLane(ir, u), body, merge);
        s.Place(body);
        IREmitter bir{*body};
        Output(bir, bir.Imm32(9U), 0);
        s.Goto(body, merge);
        s.EndIf(merge);
        s.Place(merge);
        s.Return();
        ASSERT_TRUE(Interp::PassKeepsOutputs(f.program, Wave(ud0), "WholeWaveBranchPass", RunPass));
        EXPECT_EQ(CountBallots(f.program), 0U);
    }
}

// The start of a counting loop: the entry block works out the lane's trip count
// n = ((id >> shift) & 7) + ud0 and falls into the header, whose phis h (the lane's EXEC bit),
// j and acc start at true, 0 and 0; `CloseLoop` adds what comes round from the continue block.
struct CountingLoop {
    Block* entry;
    Block* header;
    U32 n;
    Value h;
    Value j;
    Value acc;
};

CountingLoop StartLoop(Structured& s, u32 shift) {
    CountingLoop loop{s.NewBlock(), s.NewBlock(), {}, {}, {}, {}};
    IREmitter ir{*loop.entry};
    const U32 id = ir.GetAttributeU32(Attribute::LocalInvocationId);
    loop.n = ir.IAdd(ir.BitwiseAnd(ir.ShiftRightLogical(id, ir.Imm32(shift)), ir.Imm32(7U)),
                     ir.GetUserData(ScalarReg::S0));
    s.Place(loop.entry);
    s.Goto(loop.entry, loop.header);
    s.Place(loop.header);
    loop.h = Phi(loop.header, {{loop.entry, Value{true}}}, Type::U1);
    loop.j = Phi(loop.header, {{loop.entry, Value{0U}}});
    loop.acc = Phi(loop.header, {{loop.entry, Value{0U}}});
    return loop;
}

void CloseLoop(const CountingLoop& loop, Block* cont, const Value& h, const Value& j, const Value& acc) {
    loop.h.Inst()->AddPhiOperand(cont, h);
    loop.j.Inst()->AddPhiOperand(cont, j);
    loop.acc.Inst()->AddPhiOperand(cont, acc);
}

// if (guard) { acc += j * 3; j += 1 } after `from`: j and acc after it, in the join block.
struct Step {
    Block* join;
    Value j;
    Value acc;
};

Step GuardedStep(Structured& s, Block* from, const U1& guard, const Value& j, const Value& acc) {
    Block* const work = s.NewBlock();
    Step step{s.NewBlock(), {}, {}};
    s.If(from, guard, work, step.join);
    s.Place(work);
    IREmitter wir{*work};
    const U32 j1 = wir.IAdd(U32{j}, wir.Imm32(1U));
    const U32 acc1 = wir.IAdd(U32{acc}, wir.IMul(U32{j}, wir.Imm32(3U)));
    s.Goto(work, step.join);
    s.EndIf(step.join);
    s.Place(step.join);
    step.j = Phi(step.join, {{work, j1}, {from, j}});
    step.acc = Phi(step.join, {{work, acc1}, {from, acc}});
    return step;
}

// while: e = h && j < n; leave when no lane has e; if (e) step. The lanes still active step
// until none is. With `wave_counter`, a counter that every iteration advances, whatever the
// lane, leaves the loop too: its value is the wave's trip count, not the lane's.
void BuildWhileLoop(Fixture& f, bool wave_counter) {
    Structured s{f};
    const CountingLoop loop = StartLoop(s, 0);
    Block* const top = s.NewBlock();
    Block* const mid = s.NewBlock();
    Block* const cont = s.NewBlock();
    Block* const exit = s.NewBlock();
    s.Loop(loop.header, top, cont, exit);
    s.Place(top);
    const Value counter = Phi(loop.header, {{loop.entry, Value{0U}}});
    IREmitter tir{*top};
    const U1 e = tir.LogicalAnd(U1{loop.h}, tir.ILessThan(U32{loop.j}, loop.n, false));
    s.Break(top, NoLane(tir, e), exit, mid);
    s.Place(mid);
    const Step step = GuardedStep(s, mid, e, loop.j, loop.acc);
    s.Goto(step.join, cont);
    s.Place(cont);
    IREmitter cir{*cont};
    counter.Inst()->AddPhiOperand(cont, cir.IAdd(U32{counter}, cir.Imm32(1U)));
    s.Repeat(cont, cir.Imm1(true), loop.header, exit);
    CloseLoop(loop, cont, e, step.j, step.acc);
    s.Place(exit);
    IREmitter xir{*exit};
    Output(xir, U32{loop.acc}, 0);
    if (wave_counter) {
        Output(xir, U32{counter}, 1);
    }
    s.Return();
}

// do { if (h) step; e = h && j < n } while (some lane has e); Param0 = acc. With
// `unguarded_write`, every iteration also writes Param1 = j, whatever the lane.
void BuildDoWhileLoop(Fixture& f, bool unguarded_write) {
    Structured s{f};
    const CountingLoop loop = StartLoop(s, 3);
    Block* const top = s.NewBlock();
    Block* const cont = s.NewBlock();
    Block* const exit = s.NewBlock();
    s.Loop(loop.header, top, cont, exit);
    s.Place(top);
    const Step step = GuardedStep(s, top, U1{loop.h}, loop.j, loop.acc);
    IREmitter jir{*step.join};
    const U1 e = jir.LogicalAnd(U1{loop.h}, jir.ILessThan(U32{step.j}, loop.n, false));
    if (unguarded_write) {
        Output(jir, U32{step.j}, 1);
    }
    s.Goto(step.join, cont);
    s.Place(cont);
    IREmitter cir{*cont};
    s.Repeat(cont, AnyLane(cir, e), loop.header, exit);
    CloseLoop(loop, cont, e, step.j, step.acc);
    s.Place(exit);
    IREmitter xir{*exit};
    Output(xir, U32{step.acc}, 0);
    s.Return();
}

TEST(WholeWaveBranch, LoopsLeftPerLaneOnceTheirLanesGoIdle) {
    // Each loop with and without something that keeps it wave-wide, over trip counts that
    // start at 0 and that do not.
    struct Row {
        const char* what;
        void (*build)(Fixture&, bool);
    };
    const Row rows[] = {{"while", BuildWhileLoop}, {"do-while", BuildDoWhileLoop}};
    for (const Row& row : rows) {
        for (const bool wave_wide : {false, true}) {
            for (const u32 ud0 : {0U, 3U}) {
                SCOPED_TRACE(::testing::Message() << row.what << (wave_wide ? ", wave-wide" : "") << ", ud0 " << ud0);
                Fixture f;
                row.build(f, wave_wide);
                ASSERT_TRUE(Interp::PassKeepsOutputs(f.program, Wave(ud0), "WholeWaveBranchPass", RunPass));
                EXPECT_EQ(CountBallots(f.program), wave_wide ? 1U : 0U);
            }
        }
    }
}

} // namespace
} // namespace wave_branch_test
} // namespace Shader::IR
