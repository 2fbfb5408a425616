// The control-flow graph and the structurizer on programs assembled by LLVM: block layouts,
// syntax lists, and on every result the IR blocks' edges, post order and dominators against
// the control flow the syntax list describes.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/ir/post_order.h"
#include "translate_fixture.h"

namespace GcnTest {
namespace cfg_test {
namespace {

using Shader::Gcn::Block;
using Shader::Gcn::CFG;
using Shader::Gcn::GcnInst;
namespace IR = Shader::IR;
using Node = IR::AbstractSyntaxNode;

std::string_view CondName(IR::Condition cond) {
    switch (cond) {
    case IR::Condition::False: return "False";
    case IR::Condition::True: return "True";
    case IR::Condition::Scc0: return "Scc0";
    case IR::Condition::Scc1: return "Scc1";
    case IR::Condition::Vccz: return "Vccz";
    case IR::Condition::Vccnz: return "Vccnz";
    case IR::Condition::Execz: return "Execz";
    case IR::Condition::Execnz: return "Execnz";
    case IR::Condition::LaneActive: return "LaneActive";
    }
    return "?";
}

// One line per block: "0x0-0x8 [0..1] Scc1 -> 0x10 | 0x8 preds 0", or "exit" for a block that
// ends the program.
std::string LayoutText(const CFG& cfg) {
    std::string out;
    for (const Block& block : cfg) {
        out += fmt::format("{:#x}-{:#x} [{}..{}] {}", block.begin, block.end, block.begin_index, block.end_index,
                           CondName(block.cond));
        if (block.end_class == Shader::Gcn::EndClass::Exit) {
            out += " exit";
        } else {
            out += fmt::format(" -> {:#x}", block.branch_true->begin);
            if (block.branch_false != nullptr) {
                out += fmt::format(" | {:#x}", block.branch_false->begin);
            }
        }
        out += fmt::format(" preds {}\n", block.num_predecessors);
    }
    return out;
}

class CfgTest : public TranslateTest {
protected:
    // Decodes, builds the graph and returns its layout.
    std::string Layout(std::string_view label) {
        insts = Decode(cases.Words(label));
        cfg = std::make_unique<CFG>(block_pool, insts);
        return LayoutText(*cfg);
    }

    // Translates every block of the graph, structurizes it and returns the syntax list as text;
    // the IR blocks are then checked against it.
    std::string Structure(std::string_view label) {
        Layout(label);
        auto translator = MakeTranslator();
        testing::internal::CaptureStderr(); // the categories report their instructions as missing
        for (Block& block : *cfg) {
            IR::Block* const ir_block = pools.block_pool.Create(pools.inst_pool);
            ir_block->cfg_block = &block;
            block.ir_block = ir_block;
            const auto body = std::span<const GcnInst>{insts}.subspan(block.begin_index,
                                                                      block.end_index - block.begin_index + 1);
            translator->Translate(ir_block, block.begin, block.cond, body);
        }
        (void)testing::internal::GetCapturedStderr();
        asl = Shader::Gcn::BuildASL(pools, *cfg, info);
        Name();
        CheckAgainstSyntaxList();
        return AslText();
    }

    // Names the IR blocks "bN" in the order of their Block nodes.
    void Name() {
        names.clear();
        blocks.clear();
        for (const Node& node : asl) {
            if (node.type == Node::Type::Block && !names.contains(node.data.block)) {
                names.emplace(node.data.block, fmt::format("b{}", names.size()));
                blocks.push_back(node.data.block);
            }
        }
    }

    std::string N(const IR::Block* block) const {
        const auto it = names.find(block);
        return it == names.end() ? "b?" : it->second;
    }

    std::string AslText() const {
        std::string out;
        for (const Node& node : asl) {
            switch (node.type) {
            case Node::Type::Block: {
                const IR::Block* block = node.data.block;
                out += "Block " + N(block);
                if (block->cfg_block != nullptr) {
                    out += fmt::format(" @{:#x}", block->cfg_block->begin);
                }
                break;
            }
            case Node::Type::If:
                out += "If then " + N(node.data.if_node.body) + " merge " + N(node.data.if_node.merge);
                break;
            case Node::Type::EndIf: out += "EndIf " + N(node.data.end_if.merge); break;
            case Node::Type::Loop:
                out += "Loop body " + N(node.data.loop.body) + " continue " + N(node.data.loop.continue_block) +
                       " merge " + N(node.data.loop.merge);
                break;
            case Node::Type::Repeat:
                out += "Repeat header " + N(node.data.repeat.loop_header) + " merge " + N(node.data.repeat.merge);
                break;
            case Node::Type::Break:
                out += "Break merge " + N(node.data.break_node.merge) + " skip " + N(node.data.break_node.skip);
                break;
            case Node::Type::Return: out += "Return"; break;
            case Node::Type::Unreachable: out += "Unreachable"; break;
            }
            out += '\n';
        }
        return out;
    }

    std::string Edges() const {
        std::string out;
        for (const IR::Block* block : blocks) {
            out += N(block) + " ->";
            for (const IR::Block* next : block->imm_successors) {
                out.append(" ").append(N(next));
            }
            out += '\n';
        }
        return out;
    }

    // The IR blocks' edges realise the control flow the syntax list describes, every block is
    // reached from the entry, and each construct's entry dominates what it governs.
    void CheckAgainstSyntaxList() {
        ASSERT_FALSE(blocks.empty());
        const IR::BlockList post_order = IR::PostOrder(blocks.front());
        IR::ComputeDominators(post_order);
        for (const IR::Block* block : blocks) {
            EXPECT_NE(std::ranges::find(post_order, block), post_order.end()) << N(block) << " is not reached";
        }
        const auto dominates = [](const IR::Block* a, const IR::Block* b) {
            for (const IR::Block* node = b;; node = node->immediate_dominator) {
                if (node == a) {
                    return true;
                }
                if (node == nullptr || node->immediate_dominator == node) {
                    return false;
                }
            }
        };
        const auto successors = [](const IR::Block* block) {
            return std::vector<const IR::Block*>(block->imm_successors.begin(), block->imm_successors.end());
        };
        // The block a condition is evaluated in.
        const auto cond_block = [](const IR::U1& cond) { return cond.Inst()->GetParent(); };
        for (std::size_t i = 0; i < asl.size(); ++i) {
            const Node& node = asl[i];
            switch (node.type) {
            case Node::Type::Block:
                // A block followed by another block falls into it.
                if (i + 1 < asl.size() && asl[i + 1].type == Node::Type::Block) {
                    EXPECT_EQ(successors(node.data.block), std::vector<const IR::Block*>{asl[i + 1].data.block})
                        << N(node.data.block) << " does not fall into " << N(asl[i + 1].data.block);
                }
                break;
            case Node::Type::If: {
                const IR::Block* from = cond_block(node.data.if_node.cond);
                EXPECT_EQ(successors(from),
                          (std::vector<const IR::Block*>{node.data.if_node.body, node.data.if_node.merge}))
                    << "if in " << N(from);
                EXPECT_TRUE(dominates(from, node.data.if_node.body)) << N(from);
                EXPECT_TRUE(dominates(from, node.data.if_node.merge)) << N(from);
                break;
            }
            case Node::Type::Loop: {
                ASSERT_GT(i, 0u);
                const IR::Block* header = asl[i - 1].data.block;
                EXPECT_EQ(successors(header), std::vector<const IR::Block*>{node.data.loop.body}) << N(header);
                EXPECT_EQ(successors(node.data.loop.continue_block),
                          (std::vector<const IR::Block*>{header, node.data.loop.merge}));
                EXPECT_TRUE(dominates(header, node.data.loop.body));
                EXPECT_TRUE(dominates(header, node.data.loop.continue_block));
                EXPECT_TRUE(dominates(header, node.data.loop.merge));
                break;
            }
            case Node::Type::Repeat:
                EXPECT_EQ(cond_block(node.data.repeat.cond), asl[i - 1].data.block) << "repeat condition";
                break;
            case Node::Type::Break: {
                const IR::Block* from = cond_block(node.data.break_node.cond);
                EXPECT_EQ(successors(from),
                          (std::vector<const IR::Block*>{node.data.break_node.merge, node.data.break_node.skip}));
                break;
            }
            case Node::Type::Return:
                EXPECT_TRUE(asl[i - 1].data.block->imm_successors.empty());
                break;
            default:
                break;
            }
        }
    }

    // Condition values can be used outside the blocks that define them until the SSA repair
    // that follows the structurizer routes them through registers: check all but dominance.
    void TearDown() override {
        const std::vector<std::string> problems = IR::FindProblems(blocks, {.control_flow = false});
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
        blocks.clear();
    }

    AssembledCases cases{"cfg"};
    Common::ObjectPool<Block> block_pool{64};
    std::vector<GcnInst> insts;
    std::unique_ptr<CFG> cfg;
    IR::AbstractSyntaxList asl;
    std::map<const IR::Block*, std::string> names;
};

TEST_F(CfgTest, SingleExitBlock) {
    EXPECT_EQ(Layout("case_endpgm"), "0x0-0x4 [0..0] True exit preds 0\n");
    EXPECT_EQ(Structure("case_endpgm"), "Block b0 @0x0\nBlock b1\nReturn\n");
    EXPECT_EQ(Edges(), "b0 -> b1\nb1 ->\n");
    // The return block ends the program.
    EXPECT_EQ(DumpBlock(*blocks[1]), "Epilogue\n");
}

TEST_F(CfgTest, WordsAfterTheEndBelongToNoBlock) {
    EXPECT_EQ(Layout("case_words_after_end"), "0x0-0x8 [0..1] True exit preds 0\n");
}

TEST_F(CfgTest, BranchToTheNextInstruction) {
    EXPECT_EQ(Layout("case_branch_to_next"),
              "0x0-0x4 [0..0] Scc0 -> 0x8 | 0x4 preds 0\n"
              "0x4-0x8 [1..1] True -> 0x8 preds 1\n"
              "0x8-0xc [2..2] True exit preds 2\n");
    Structure("case_branch_to_next");
}

TEST_F(CfgTest, ForwardBranchBecomesAnIf) {
    EXPECT_EQ(Layout("case_forward"),
              "0x0-0x8 [0..1] Scc1 -> 0x10 | 0x8 preds 0\n"
              "0x8-0x10 [2..3] True -> 0x10 preds 1\n"
              "0x10-0x14 [4..4] True exit preds 2\n");
    EXPECT_EQ(Structure("case_forward"),
              "Block b0 @0x0\nIf then b1 merge b2\nBlock b1 @0x8\nEndIf b2\nBlock b2 @0x10\nBlock b3\nReturn\n");
    EXPECT_EQ(Edges(), "b0 -> b1 b2\nb1 -> b2\nb2 -> b3\nb3 ->\n");
    // The if runs its body when the branch is not taken; the branch condition was consumed.
    EXPECT_TRUE(blocks[0]->branch_cond.IsEmpty());
    const IR::Inst* cond = asl[1].data.if_node.cond.Inst();
    EXPECT_EQ(cond->GetOpcode(), IR::Opcode::ConditionRef);
    EXPECT_EQ(cond->Arg(0).Inst()->GetOpcode(), IR::Opcode::LogicalNot);
    EXPECT_EQ(cond->Arg(0).Inst()->Arg(0).Inst()->GetOpcode(), IR::Opcode::GetScc);
}

TEST_F(CfgTest, BackwardBranchBecomesALoop) {
    EXPECT_EQ(Layout("case_backward"),
              "0x0-0xc [0..2] Scc1 -> 0x0 | 0xc preds 1\n"
              "0xc-0x10 [3..3] True exit preds 1\n");
    EXPECT_EQ(Structure("case_backward"),
              "Block b0\nBlock b1\nLoop body b2 continue b3 merge b4\nBlock b2 @0x0\nBlock b3\n"
              "Repeat header b1 merge b4\nBlock b4 @0xc\nBlock b5\nReturn\n");
    EXPECT_EQ(Edges(), "b0 -> b1\nb1 -> b2\nb2 -> b3\nb3 -> b1 b4\nb4 -> b5\nb5 ->\n");
    // The loop repeats on the branch condition, evaluated in the continue block.
    const IR::Inst* repeat = asl[5].data.repeat.cond.Inst();
    EXPECT_EQ(repeat->GetOpcode(), IR::Opcode::ConditionRef);
    EXPECT_EQ(repeat->Arg(0).Inst()->GetOpcode(), IR::Opcode::GetScc);
}

// A branch into an if body: a goto variable is set before the if and or-ed into its condition.
TEST_F(CfgTest, BranchIntoAnIfBody) {
    Structure("case_into_if");
    // The opcodes of a condition's expression.
    const auto expression = [](const IR::U1& cond) {
        std::vector<IR::Opcode> ops;
        std::vector<const IR::Inst*> stack{cond.Inst()};
        while (!stack.empty()) {
            const IR::Inst* inst = stack.back();
            stack.pop_back();
            ops.push_back(inst->GetOpcode());
            for (std::size_t arg = 0; arg < inst->NumArgs(); ++arg) {
                if (!inst->Arg(arg).IsImmediate()) {
                    stack.push_back(inst->Arg(arg).Inst());
                }
            }
        }
        return ops;
    };
    const auto entered = std::ranges::find_if(asl, [&](const Node& node) {
        if (node.type != Node::Type::If) {
            return false;
        }
        const std::vector<IR::Opcode> ops = expression(node.data.if_node.cond);
        return std::ranges::find(ops, IR::Opcode::LogicalOr) != ops.end() &&
               std::ranges::find(ops, IR::Opcode::GetGotoVariable) != ops.end();
    });
    ASSERT_NE(entered, asl.end()) << AslText();
    // The variable is set before the if: in a block that dominates the one testing it.
    const IR::Block* tester = entered->data.if_node.cond.Inst()->GetParent();
    bool set_before = false;
    for (const IR::Block* node = tester; node != nullptr; node = node->immediate_dominator) {
        set_before |= std::ranges::any_of(*node, [](const IR::Inst& inst) {
            return inst.GetOpcode() == IR::Opcode::SetGotoVariable && inst.Arg(1).IsImmediate() == false;
        });
        if (node->immediate_dominator == node) {
            break;
        }
    }
    EXPECT_TRUE(set_before) << AslText();
}

// V_CMPX, scalar move | two vector instructions | EXEC restore and branch.
TEST_F(CfgTest, DivergenceScopeIsCutIntoThreeBlocks) {
    EXPECT_EQ(Layout("case_cmpx_scope"),
              "0x0-0x8 [0..1] LaneActive -> 0x8 | 0x10 preds 0\n"
              "0x8-0x10 [2..3] True -> 0x10 preds 1\n"
              "0x10-0x18 [4..5] True -> 0x18 preds 2\n"
              "0x18-0x1c [6..6] True exit preds 1\n");
    EXPECT_EQ(Structure("case_cmpx_scope"),
              "Block b0 @0x0\nIf then b1 merge b2\nBlock b1 @0x8\nEndIf b2\nBlock b2 @0x10\nBlock b3 @0x18\n"
              "Block b4\nReturn\n");
}

// Any scalar write to EXEC starts a stretch that only its active lanes run, and ends the one
// before it.
TEST_F(CfgTest, EveryExecWriteStartsAScope) {
    EXPECT_EQ(Layout("case_exec_writes"),
              "0x0-0x4 [0..0] LaneActive -> 0x4 | 0x8 preds 0\n"
              "0x4-0x8 [1..1] True -> 0x8 preds 1\n"
              "0x8-0xc [2..2] LaneActive -> 0xc | 0x10 preds 2\n"
              "0xc-0x10 [3..3] True -> 0x10 preds 1\n"
              "0x10-0x14 [4..4] True exit preds 2\n");
}

// The barrier is met by every lane; the work before and after it is skippable on its own.
TEST_F(CfgTest, BarrierSplitsAScope) {
    EXPECT_EQ(Layout("case_barrier_in_scope"),
              "0x0-0x4 [0..0] LaneActive -> 0x4 | 0x8 preds 0\n"
              "0x4-0x8 [1..1] True -> 0x8 preds 1\n"
              "0x8-0xc [2..2] LaneActive -> 0xc | 0x10 preds 2\n"
              "0xc-0x10 [3..3] True -> 0x10 preds 1\n"
              "0x10-0x18 [4..5] True exit preds 2\n");
}

// Only the vector work of a narrowed stretch is skippable: the scalar add between the two moves
// stays where every lane runs it.
TEST_F(CfgTest, ScalarWorkInAScopeIsNotSkipped) {
    EXPECT_EQ(Layout("case_scalar_in_scope"),
              "0x0-0x4 [0..0] LaneActive -> 0x4 | 0x8 preds 0\n"
              "0x4-0x8 [1..1] True -> 0x8 preds 1\n"
              "0x8-0xc [2..2] LaneActive -> 0xc | 0x10 preds 2\n"
              "0xc-0x10 [3..3] True -> 0x10 preds 1\n"
              "0x10-0x18 [4..5] True exit preds 2\n");
    Structure("case_scalar_in_scope");
}

// The stretch goes on across the loop's label: the loop begins with an empty block that tests the
// lane's EXEC bit before the vector add, on entry and on every pass.
TEST_F(CfgTest, AScopeGoesOnIntoALoop) {
    EXPECT_EQ(Layout("case_loop_in_scope"),
              "0x0-0x8 [0..1] True -> 0x8 preds 0\n"
              "0x8-0x8 [2..1] LaneActive -> 0x8 | 0xc preds 2\n"
              "0x8-0xc [2..2] True -> 0xc preds 1\n"
              "0xc-0x18 [3..5] Scc1 -> 0x8 | 0x18 preds 2\n"
              "0x18-0x20 [6..7] True exit preds 1\n");
    const auto guard = std::next(cfg->begin());
    EXPECT_EQ(guard->NumInsts(), 0u);
    EXPECT_EQ(std::prev(cfg->end(), 2)->branch_true, &*guard) << "the loop goes back to the guard";
    Structure("case_loop_in_scope");
}

TEST_F(CfgTest, LaneReadAloneCausesNoSplit) {
    EXPECT_EQ(Layout("case_cmpx_lane_read"), "0x0-0x10 [0..3] True exit preds 0\n");
}

// A compare writing EXEC that ends a fall-through block leaves it a plain fall-through.
TEST_F(CfgTest, CompareBeforeALabelFallsThrough) {
    EXPECT_EQ(Layout("case_cmpx_before_label"),
              "0x0-0x4 [0..0] Scc0 -> 0x8 | 0x4 preds 0\n"
              "0x4-0x8 [1..1] True -> 0x8 preds 1\n"
              "0x8-0xc [2..2] True exit preds 2\n");
    EXPECT_EQ(Structure("case_cmpx_before_label"),
              "Block b0 @0x0\nIf then b1 merge b2\nBlock b1 @0x4\nEndIf b2\nBlock b2 @0x8\nBlock b3\nReturn\n");
}

// Blocks nothing reaches from the first one are dropped, including one reached only from a
// dropped block, each with a warning.
TEST_F(CfgTest, UnreachableBlocksAreRemoved) {
    testing::internal::CaptureStderr();
    const std::string layout = Layout("case_unreachable");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(layout,
              "0x0-0x4 [0..0] True -> 0x10 preds 0\n"
              "0x10-0x14 [4..4] True exit preds 1\n");
    EXPECT_NE(log.find("Removing unreachable block begin=0x4"), std::string::npos) << log;
    EXPECT_NE(log.find("Removing unreachable block begin=0xc"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST_F(CfgTest, SetPcPatternJumps) {
    struct Jump {
        const char* label;
        std::uint32_t target;
    };
    for (const Jump& jump : {Jump{"case_setpc_inline", 0x144}, Jump{"case_setpc_literal", 0x14c}}) {
        Layout(jump.label);
        const auto jumper = std::ranges::find_if(*cfg, [](const Block& block) {
            return block.end_inst.opcode == Shader::Gcn::Opcode::S_SETPC_B64;
        });
        ASSERT_NE(jumper, cfg->end()) << jump.label;
        EXPECT_EQ(jumper->branch_true->begin, jump.target) << jump.label;
        // Everything between the jump and its target is dead.
        EXPECT_EQ(cfg->size(), 2u) << LayoutText(*cfg);
    }
    EXPECT_EQ(Layout("case_setpc_sub"),
              "0x0-0x4 [0..0] True -> 0x8 preds 0\n"
              "0x4-0x8 [1..1] True exit preds 1\n"
              "0x8-0x18 [2..5] True -> 0x4 preds 1\n");
    Structure("case_setpc_sub");
}

TEST_F(CfgTest, BadJumpsStop) {
    EXPECT_TRANSLATION_STOPS(Layout("case_setpc_clobbered"),
                             "S_SETPC_B64 without a resolvable offset at PC 0xc (Index 3)");
    // S_BRANCH past the end of the code, and S_BRANCH into the literal of S_MOV_B32 s0, 0x1234.
    const std::vector<std::uint32_t> past_end{0xBF820064u, 0xBF810000u};
    EXPECT_TRANSLATION_STOPS(
        {
            insts = Decode(past_end);
            CFG graph(block_pool, insts);
        },
        "Branch target 0x194 of S_BRANCH at PC 0x0 is not the start of an instruction of the program");
    const std::vector<std::uint32_t> into_literal{0xBE8003FFu, 0x1234u, 0xBF82FFFEu, 0xBF810000u};
    EXPECT_TRANSLATION_STOPS(
        {
            insts = Decode(into_literal);
            CFG graph(block_pool, insts);
        },
        "Branch target 0x4 of S_BRANCH at PC 0x8 is not the start of an instruction of the program");
}

} // namespace
} // namespace cfg_test
} // namespace GcnTest
