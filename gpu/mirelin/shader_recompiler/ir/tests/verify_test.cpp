/*
 * Exercises the IR verifier on a small control flow diamond that starts out well formed. Tests
 * break one property at a time and look for the matching text among the problems that FindProblems
 * returns. Reports name an instruction by block position and index within the block, so the order
 * in which blocks and instructions are created is part of what the expected texts rely on. Other
 * tests cover what must be accepted, such as loop phis, absent optional operands and uses in
 * unreachable blocks, and the fatal stop in VerifyBlocks.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/tests/ir_test_util.h"
#include "shader_recompiler/ir/verify.h"

namespace Shader::IR {
namespace {

// A diamond with a phi at the join:
//   entry: x = GetVccLo; y = IAdd32(x, 1)     left: l = IMul32(y, y)
//   right: r = ISub32(y, x)                    join: p = phi(left: l, right: r); SetVccHi(p)
struct Diamond {
    Diamond() {
        // Creation order fixes the numbers in reports: entry is block 0, left 1, right 2 and join
        // 3.
        entry = NewBlock();
        left = NewBlock();
        right = NewBlock();
        join = NewBlock();
        entry->AddBranch(left);
        entry->AddBranch(right);
        left->AddBranch(join);
        right->AddBranch(join);

        x = &*entry->AppendNewInst(Opcode::GetVccLo, {});
        y = &*entry->AppendNewInst(Opcode::IAdd32, {Value{x}, Value{u32{1}}});
        l = &*left->AppendNewInst(Opcode::IMul32, {Value{y}, Value{y}});
        r = &*right->AppendNewInst(Opcode::ISub32, {Value{y}, Value{x}});
        // A phi takes its result type from the flags argument, here U32, and gets its operands
        // afterwards, one for each incoming edge.
        p = &*join->PrependNewInst(join->begin(), Opcode::Phi, {}, static_cast<u64>(Type::U32));
        p->AddPhiOperand(left, Value{l});
        p->AddPhiOperand(right, Value{r});
        store = &*join->AppendNewInst(Opcode::SetVccHi, {Value{p}});
    }

    Block* NewBlock() {
        return blocks.emplace_back(pools.block_pool.Create(pools.inst_pool));
    }

    // Matches a part of the text, so callers can leave out details such as the position of the
    // instruction.
    bool Reports(std::string_view text, const VerifyOptions& options = {}) const {
        for (const std::string& problem : FindProblems(blocks, options)) {
            if (problem.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The blocks and their instructions are created from these pools, while the list below holds
    // plain pointers. The pools must therefore outlive each use of the list.
    Pools pools;
    BlockList blocks;
    Block *entry, *left, *right, *join;
    Inst *x, *y, *l, *r, *p, *store;
};

// gtest builds a new fixture object for each test, so each one gets its own diamond and may damage
// it freely.
class IrVerify : public ::testing::Test, public Diamond {
protected:
    static void SetUpTestSuite() {
        // In this style gtest runs the test binary anew for the child process of a death test,
        // instead of going on from a bare fork.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(IrVerify, WellFormedDiamondHasNoProblems) {
    EXPECT_EQ(FindProblems(blocks), std::vector<std::string>{});
    // A phi operand may be defined in its own block when it arrives over that block's edge.
    Block* const loop = NewBlock();
    join->AddBranch(loop);
    // The edge to itself gives the loop two predecessors, join and loop, so its phi needs exactly
    // two operands.
    loop->AddBranch(loop);
    Inst* const counter =
        &*loop->PrependNewInst(loop->begin(), Opcode::Phi, {}, static_cast<u64>(Type::U32));
    // The phi and the addition refer to each other. The phi is created empty first, and its
    // operands are added once the addition exists.
    Inst* const next = &*loop->AppendNewInst(Opcode::IAdd32, {Value{counter}, Value{u32{1}}});
    counter->AddPhiOperand(join, Value{p});
    counter->AddPhiOperand(loop, Value{next});
    EXPECT_EQ(FindProblems(blocks), std::vector<std::string>{});
}

TEST_F(IrVerify, ReportsEachKindOfDamage) {
    // A damage function gets its own diamond and changes it in place; the report is text that must
    // then occur in at least one problem.
    struct Case {
        const char* what;
        std::function<void(Diamond&)> damage;
        const char* report;
    };
    const Case cases[] = {
        {"missing use record", [](Diamond& t) { t.l->UndoUse(t.y, 0); },
         "refers to block 0 #1 IAdd32, which has no use record of it"},
        {"stray use record", [](Diamond& t) { t.r->Use(t.x, 0); },
         "has a use record of argument 0 of block 2 #0 ISub32, which does not refer to it"},
        {"argument of the wrong type",
         [](Diamond& t) { t.y->SetArg(1, Value{1.0f}); },
         "argument 1 of block 0 #1 IAdd32 has type F32, the opcode takes U32"},
        {"empty argument", [](Diamond& t) { t.y->SetArg(1, Value{}); },
         "has type Void, the opcode takes U32"},
        {"phi operand of the wrong type", [](Diamond& t) { t.p->SetArg(1, Value{u64{2}}); },
         "operand 1 of block 3 #0 Phi has type U64, the phi is U32"},
        {"use before definition in one block",
         [](Diamond& t) {
             // GetVccLo has no arguments, so the opcode changes first. Afterwards #0 reads the
             // result of #1 in the same block.
             t.x->ReplaceOpcode(Opcode::IAdd32);
             t.x->SetArg(0, Value{t.y});
             t.x->SetArg(1, Value{t.y});
         },
         "argument 0 of block 0 #0 IAdd32 is used before block 0 #1 IAdd32 defines it"},
        {"definition in a sibling block", [](Diamond& t) { t.r->SetArg(1, Value{t.l}); },
         "block 1 #0 IMul32 does not dominate its use as argument 1 of block 2 #0 ISub32"},
        {"phi operand not dominating its edge", [](Diamond& t) { t.p->SetArg(1, Value{t.l}); },
         "does not dominate its use as argument 1 of block 3 #0 Phi"},
        {"phi after another instruction",
         [](Diamond& t) {
             // The new instruction becomes #0 and pushes the phi to #1, the index that the report
             // names.
             t.join->PrependNewInst(t.join->begin(), Opcode::GetScc, {});
         },
         "block 3 #1 Phi follows a non-phi instruction"},
        {"phi operands not matching the predecessors",
         [](Diamond& t) { t.p->AddPhiOperand(t.entry, Value{u32{0}}); },
         "come from 3 blocks that are not exactly its block's 2 predecessors"},
        {"reference to an unlinked instruction",
         [](Diamond& t) { t.left->instructions.erase(t.left->instructions.iterator_to(*t.l)); },
         "argument 0 of block 3 #0 Phi refers to removed instruction"},
        {"reference left beyond the argument count",
         [](Diamond& t) {
             // Four arguments are filled in, then the opcode becomes one that takes two. Slot 2 is
             // the first one left holding a value past the new count.
             Inst* const insert = &*t.entry->AppendNewInst(
                 Opcode::BitFieldInsert32, {Value{t.y}, Value{t.y}, Value{t.y}, Value{t.y}});
             insert->ReplaceOpcode(Opcode::IAdd32);
         },
         "unused argument slot 2 of block 0 #2 IAdd32 is not empty"},
        {"opcode outside the table",
         [](Diamond& t) { t.r->ReplaceOpcode(static_cast<Opcode>(999)); },
         "block 2 #0 <opcode 999> has no valid opcode"},
        {"wrong parent", [](Diamond& t) { t.r->SetParent(t.left); },
         "block 2 #0 ISub32 has parent"},
        {"one-sided edge", [](Diamond& t) { t.left->imm_successors.push_back(t.right); },
         "block 2 is a successor of block 1 but does not list it once as a predecessor"},
        {"phi in the entry block",
         [](Diamond& t) {
             // The entry has no predecessors, so a phi without operands matches its edge count.
             // Its place in the entry block is what has to be reported.
             t.entry->PrependNewInst(t.entry->begin(), Opcode::Phi, {},
                                     static_cast<u64>(Type::U32));
         },
         "stands in the entry block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Diamond fixture;
        // Starting without problems shows that the report found below comes from the damage.
        ASSERT_TRUE(FindProblems(fixture.blocks).empty());
        c.damage(fixture);
        const std::vector<std::string> problems = FindProblems(fixture.blocks);
        bool found = false;
        for (const std::string& problem : problems) {
            // One kind of damage can break several rules at once, so other problems beside the
            // expected one are accepted.
            found = found || problem.find(c.report) != std::string::npos;
        }
        EXPECT_TRUE(found) << "got: " << fmt::format("{}", fmt::join(problems, "\n"));
    }
}

TEST_F(IrVerify, EmptyOperandOnlyWhereItMayBeAbsent) {
    // These pools hide those of the fixture, and the list has a single block, so positions in the
    // reports start again at block 0.
    Pools pools;
    Block* const block = pools.block_pool.Create(pools.inst_pool);
    const BlockList list{block};
    const Value dwords{&*block->AppendNewInst(Opcode::UndefU32x4, {})};
    const Value coords{&*block->AppendNewInst(Opcode::UndefU32x2, {})};
    // A 128-bit descriptor has no high half; a read without level or sample index.
    const Value handle{&*block->AppendNewInst(Opcode::ImageHandle, {dwords, Value{}})};
    block->AppendNewInst(Opcode::ImageRead, {handle, coords, Value{}, Value{}});
    EXPECT_EQ(FindProblems(list), std::vector<std::string>{});

    // The written colour and the low descriptor half are never optional.
    block->AppendNewInst(Opcode::ImageWrite, {handle, coords, Value{}, Value{}, Value{}});
    block->AppendNewInst(Opcode::ImageHandle, {Value{}, dwords});
    // Comparing the whole list also proves that the empty slots 2 and 3 of ImageWrite are
    // accepted. The indices count all instructions so far: two undefs, a handle and a read are #0
    // to #3.
    EXPECT_EQ(FindProblems(list),
              (std::vector<std::string>{
                  "argument 4 of block 0 #4 ImageWrite has type Void, the opcode takes F32x4",
                  "argument 0 of block 0 #5 ImageHandle has type Void, the opcode takes U32x4"}));
}

TEST_F(IrVerify, ControlFlowChecksCanBeLeftOut) {
    // While edges are rebuilt the lists are empty; only the edge-free checks apply.
    for (Block* const block : blocks) {
        // Both directions are cleared, since an edge kept on one side would be a problem of its
        // own. The phi still has two operands, which now face 0 predecessors.
        block->imm_predecessors.clear();
        block->imm_successors.clear();
    }
    EXPECT_TRUE(Reports("not exactly its block's 0 predecessors"));
    const VerifyOptions no_cfg{.control_flow = false};
    EXPECT_EQ(FindProblems(blocks, no_cfg), std::vector<std::string>{});
    // Type checks need no edges, so a float argument to IAdd32 is still found with the control
    // flow checks off.
    y->SetArg(0, Value{1.5f});
    EXPECT_TRUE(Reports("has type F32", no_cfg));
}

TEST_F(IrVerify, UsesInUnreachableBlocksAreNotDominanceChecked) {
    Block* const dead = NewBlock();
    // The definition in the left branch does not dominate this block, but nothing reaches the
    // block, so the use is accepted.
    dead->AppendNewInst(Opcode::SetVccLo, {Value{l}});
    EXPECT_EQ(FindProblems(blocks), std::vector<std::string>{});
    // A definition there used from reachable code is reported.
    Inst* const dead_def = &*dead->AppendNewInst(Opcode::GetM0, {});
    // The rule is not symmetric: here the use is reachable and the definition is not, so no path
    // could have produced the value.
    store->SetArg(0, Value{dead_def});
    EXPECT_TRUE(Reports("argument 0 of block 3 #1 SetVccHi is defined in an unreachable block"));
}

TEST_F(IrVerify, VerifyStopsOnProblems) {
    VerifyBlocks(blocks, "a clean pass");
    // Just one of the two use records for y is removed, the one for argument 1, which gives the
    // count of 1 in the message.
    l->UndoUse(y, 1);
    EXPECT_FATAL(VerifyBlocks(blocks, "TestPass"), "IR is malformed after TestPass: 1 problems");
}

} // namespace
} // namespace Shader::IR
