// Readlane elimination, inverse-ballot elimination and the hardware-intrinsic lowering, on
// programs run by a 64-wide subgroup before and after each pass.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "pass_check.h"
#include "program_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/tests/ir_test_util.h"

namespace Shader::IR {
namespace lane_passes_test {
namespace {

using Interp::Inputs;
using Interp::PassKeepsOutputs;

using Test::Count;

// A program built by one table row: the fixture, and the values the row wants to look at.
struct Built {
    // The instruction the pass is expected to act on, and the value its user should read
    // afterwards. An empty expected value means the replacement is not compared, either because
    // the instruction stays or because the pass creates the new value itself.
    Value result;
    Value expected;
};

// Supplies the inputs and small emit helpers shared by the tests below. Each test builds a
// program, runs the pass through PassKeepsOutputs to compare results, then inspects the rewritten
// instructions, since equal outputs do not prove that anything was eliminated.
class LanePasses : public ::testing::Test {
protected:
    // The default of 64 invocations fills one subgroup, so every lane a row writes or reads has an
    // invocation behind it.
    static Inputs Wave(u32 size = 64) {
        Inputs inputs;
        inputs.workgroup_size = size;
        inputs.subgroup_size = 64;
        // Uniform values: two lane values, a lane number, a branch switch and a loop count.
        inputs.user_data = {0xAAAA, 0xBBBB, 3, 1, 4};
        // Needed by the row whose chain ends in a shared memory load.
        inputs.shared_memory_size = 16;
        inputs.max_steps = 1'000'000;
        return inputs;
    }

    // Differs between invocations, which makes values derived from it vary by lane; a wrong
    // replacement for a lane read then shows up in the outputs.
    static U32 Id(IREmitter& ir) {
        return ir.GetAttributeU32(Attribute::LocalInvocationId);
    }

    // The bit cast carries the integer through the float attribute with its bits unchanged.
    static void Output(IREmitter& ir, const U32& value, u32 comp = 0) {
        ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(value), comp);
    }
};

// ---------------------------------------------------------------------------------------------
// Readlane elimination

struct ReadLaneRow {
    const char* what;
    // Builds the program; returns the read and, when it must go, the value that replaces it.
    std::function<Built(IR::Test::ProgramFixture&)> build;
    // Decides whether the read must end up as Void or still be a ReadLane.
    bool eliminated;
    // Phis the program holds after the pass.
    std::size_t phis_after;
};

TEST_F(LanePasses, ReadLaneElimination) {
    // Two nested writes, to lane 3 and then to lane 5. Reading lane 5 finds b at the outer write;
    // reading lane 3 has to step past that write to find a. Expected values are right only for
    // these two lanes.
    const auto straight = [](IR::Test::ProgramFixture& f, u32 lane) {
        IREmitter ir{*f.AddBlock()};
        const U32 a = ir.GetUserData(ScalarReg::S0);
        const U32 b = ir.GetUserData(ScalarReg::S1);
        const U32 v = ir.IMul(Id(ir), ir.Imm32(7U));
        const U32 w = ir.WriteLane(ir.WriteLane(v, a, ir.Imm32(3U)), b, ir.Imm32(5U));
        const U32 read = ir.ReadLane(w, ir.Imm32(lane));
        Output(ir, read);
        return Built{read, lane == 3 ? Value{a} : Value{b}};
    };
    // A diamond on a uniform switch: `left` and `right` give the merged value's two operands.
    const auto diamond = [](IR::Test::ProgramFixture& f,
                            const std::function<Value(IREmitter&, const U32&)>& left,
                            const std::function<Value(IREmitter&, const U32&)>& right) {
        Block* const entry = f.AddBlock();
        Block* const l = f.AddBlock();
        Block* const r = f.AddBlock();
        Block* const join = f.AddBlock();
        IREmitter ir{*entry};
        // Computed in the entry block, which dominates both arms, so either arm may use it as the
        // base of its write.
        const U32 v = ir.IMul(Id(ir), ir.Imm32(7U));
        // S3 is 1 in Wave, so the left arm is the one that runs. The right arm affects only what
        // the pass can prove, not the outputs compared.
        IR::Test::ProgramFixture::Branch(
            entry, ir.INotEqual(ir.GetUserData(ScalarReg::S3), ir.Imm32(0U)), l, r);
        IREmitter lir{*l};
        const Value lv = left(lir, v);
        l->AddBranch(join);
        IREmitter rir{*r};
        const Value rv = right(rir, v);
        r->AddBranch(join);
        // The phi is appended before anything else in the join block, and its type is set by hand
        // because the raw append receives no operands to take one from.
        Inst* const phi = &*join->AppendNewInst(Opcode::Phi, {});
        phi->SetFlags(Type::U32);
        phi->AddPhiOperand(l, lv);
        phi->AddPhiOperand(r, rv);
        IREmitter jir{*join};
        const U32 read = jir.ReadLane(U32{Value{phi}}, jir.Imm32(3U));
        Output(jir, read);
        // When the read goes, its replacement is a phi made by the pass, so there is no existing
        // value to name here. The phi count checks it instead.
        return Built{read, {}};
    };
    // Gives an arm that writes the chosen register to lane 3, the lane the join block reads.
    const auto write = [](u32 reg) {
        return [reg](IREmitter& ir, const U32& v) -> Value {
            return ir.WriteLane(v, ir.GetUserData(static_cast<ScalarReg>(reg)), ir.Imm32(3U));
        };
    };
    // The phi counts include phis that were there before. A successful diamond ends with 2, the
    // original and the new one merging the lane 3 values, while a refused one keeps just the
    // original and must not leave a half-built phi behind.
    const ReadLaneRow rows[] = {
        {"chain, lane 3",
         [&](auto& f) {
             return straight(f, 3);
         },
         true, 0},
        {"chain, lane 5",
         [&](auto& f) {
             return straight(f, 5);
         },
         true, 0},
        {"lane not an immediate",
         [](IR::Test::ProgramFixture& f) {
             IREmitter ir{*f.AddBlock()};
             const U32 w = ir.WriteLane(Id(ir), ir.GetUserData(ScalarReg::S0), ir.Imm32(3U));
             // S2 holds 3 at run time, the very lane that was written, but the pass cannot know
             // that and has to leave the read alone.
             const U32 read = ir.ReadLane(w, ir.GetUserData(ScalarReg::S2));
             Output(ir, read);
             return Built{read, {}};
         },
         false, 0},
        {"writes in both branches",
         [&](auto& f) {
             return diamond(f, write(0), write(1));
         },
         true, 2},
        {"undefined on one path",
         [&](auto& f) {
             // The undefined operand does not block the elimination: the new phi merges S0 with an
             // undefined value.
             return diamond(f, write(0), [](IREmitter& ir, const U32&) -> Value {
                 return Value{&*ir.block->AppendNewInst(Opcode::UndefU32, {})};
             });
         },
         true, 2},
        {"web holding a lane read",
         [&](auto& f) {
             // The right operand is neither a write to follow nor a value the pass accepts as the
             // end of a chain, so the whole read stays even though the left arm could be resolved.
             return diamond(f, write(0), [](IREmitter& ir, const U32& v) -> Value {
                 return ir.ReadLane(v, ir.Imm32(1U));
             });
         },
         false, 1},
        {"chain ending in a load",
         [](IR::Test::ProgramFixture& f) {
             IREmitter ir{*f.AddBlock()};
             // The write touches lane 5 only, so lane 3 still holds the loaded value. The pass
             // does not replace a lane read with a load, and the read stays.
             const U32 loaded = U32{ir.LoadShared(32, false, ir.Imm32(0U))};
             const U32 read =
                 ir.ReadLane(ir.WriteLane(loaded, ir.Imm32(1U), ir.Imm32(5U)), ir.Imm32(3U));
             Output(ir, read);
             return Built{read, {}};
         },
         false, 0},
        {"chain ending in a constant",
         [](IR::Test::ProgramFixture& f) {
             IREmitter ir{*f.AddBlock()};
             // Lane 3 is not written, so the search reaches the constant. A constant is the same
             // in every lane, which makes 77 the answer whatever lane is read.
             const U32 w = ir.WriteLane(ir.Imm32(77U), ir.GetUserData(ScalarReg::S0), ir.Imm32(5U));
             const U32 read = ir.ReadLane(w, ir.Imm32(3U));
             Output(ir, read);
             return Built{read, Value{u32{77}}};
         },
         true, 0},
        {"loop writing another lane",
         [](IR::Test::ProgramFixture& f) {
             Block* const entry = f.AddBlock();
             Block* const header = f.AddBlock();
             Block* const body = f.AddBlock();
             Block* const exit = f.AddBlock();
             IREmitter ir{*entry};
             const U32 a = ir.GetUserData(ScalarReg::S0);
             // Lane 3 gets its value before the loop; nothing inside the loop writes that lane
             // again.
             const U32 w0 = ir.WriteLane(Id(ir), a, ir.Imm32(3U));
             entry->AddBranch(header);
             // Both phis are created empty and filled in once the body exists, because their
             // back-edge operands, w1 and next, are emitted later.
             Inst* const value = &*header->AppendNewInst(Opcode::Phi, {});
             Inst* const count = &*header->AppendNewInst(Opcode::Phi, {});
             value->SetFlags(Type::U32);
             count->SetFlags(Type::U32);
             IREmitter hir{*header};
             // S4 is 4, so the body runs four times before the exit block reads the lane.
             IR::Test::ProgramFixture::Branch(
                 header, hir.ILessThan(U32{Value{count}}, hir.GetUserData(ScalarReg::S4), false),
                 body, exit);
             IREmitter bir{*body};
             // Writing lane 5 makes the loop value change on the back edge while its lane 3 stays
             // the same. The pass has to follow the phi around the cycle and end without looping
             // forever.
             const U32 w1 = bir.WriteLane(U32{Value{value}}, bir.Imm32(9U), bir.Imm32(5U));
             const U32 next = bir.IAdd(U32{Value{count}}, bir.Imm32(1U));
             body->AddBranch(header);
             value->AddPhiOperand(entry, w0);
             value->AddPhiOperand(body, w1);
             count->AddPhiOperand(entry, Value{u32{0}});
             count->AddPhiOperand(body, next);
             IREmitter eir{*exit};
             const U32 read = eir.ReadLane(U32{Value{value}}, eir.Imm32(3U));
             Output(eir, read);
             // The new header phi stands for lane 3 only and is trivial: the entry's value.
             return Built{read, Value{a}};
         },
         true, 2},
    };
    for (const ReadLaneRow& row : rows) {
        SCOPED_TRACE(row.what);
        IR::Test::ProgramFixture f;
        const Built built = row.build(f);
        const Inst* const read = built.result.Inst();
        // The uses are copied before the pass because eliminating the read takes them away from
        // it. The saved user and operand index later show what took the read's place.
        const std::vector<Use> uses(read->Uses().begin(), read->Uses().end());
        f.Finish();
        ASSERT_TRUE(PassKeepsOutputs(f.program, Wave(), "ReadLaneEliminationPass",
                                     Optimization::ReadLaneEliminationPass));
        // An eliminated instruction is still reachable through the old pointer and has become
        // Void.
        EXPECT_EQ(read->GetOpcode(), row.eliminated ? Opcode::Void : Opcode::ReadLane);
        EXPECT_EQ(Count(f.program, Opcode::Phi), row.phis_after);
        if (row.eliminated && !built.expected.IsEmpty()) {
            // Each builder passes the read to Output, so there is at least one use to look at.
            EXPECT_EQ(uses.front().user->Arg(uses.front().operand), built.expected);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Inverse-ballot elimination

struct BallotRow {
    const char* what;
    // Builds the program; returns an inverse ballot and what must replace it (empty: it stays).
    std::function<Built(IR::Test::ProgramFixture&)> build;
};

TEST_F(LanePasses, InverseBallotElimination) {
    // A per-invocation condition: id % k == r.
    const auto cond = [](IREmitter& ir, u32 k, u32 r) {
        // For k = 3 and r = 0 this holds in lanes 0, 3, 6 and so on, giving ballots that are
        // neither empty nor full.
        return ir.IEqual(ir.IMod(Id(ir), ir.Imm32(k), false), ir.Imm32(r));
    };
    const auto single = [](const std::function<U64(IREmitter&)>& mask,
                           const std::function<Value(IREmitter&)>& expected) {
        // Captures by value, so the returned builder owns copies of both callables and can be run
        // later from the table.
        return [=](IR::Test::ProgramFixture& f) {
            IREmitter ir{*f.AddBlock()};
            const U64 m = mask(ir);
            const U1 inverse = ir.InverseBallot(m);
            Output(ir, ir.BitCast<U32>(inverse));
            return Built{inverse, expected(ir)};
        };
    };
    const BallotRow rows[] = {
        {"ballot",
         [&](auto& f) {
             // Written out instead of using single, because the expected value is the condition
             // itself, created inside this same program.
             IREmitter ir{*f.AddBlock()};
             const U1 c = cond(ir, 3, 0);
             const U1 inverse = ir.InverseBallot(ir.Ballot(c));
             Output(ir, ir.BitCast<U32>(inverse));
             return Built{inverse, c};
         }},
        {"a and not b", single(
                            [&](IREmitter& ir) {
                                // True for even ids that are not multiples of 3, such as 2, 4 and
                                // 8. The pass has to build new boolean logic for this, so no
                                // existing value can be named as expected.
                                return U64{ir.BitwiseAnd(ir.Ballot(cond(ir, 2, 0)),
                                                         ir.BitwiseNot(ir.Ballot(cond(ir, 3, 0))))};
                            },
                            [](IREmitter&) {
                                return Value{};
                            })},
        {"select of masks",
         single(
             [&](IREmitter& ir) {
                 // Lanes with id % 5 == 1 use the first mask and the others use the XOR. Lane 1
                 // takes the first and is odd, so it gives true; lane 8 takes the second, where 8
                 // % 3 == 2 and 8 % 4 == 0 both hold and cancel to false. The OR with 0 changes no
                 // lane but puts a constant mask inside the tree.
                 return U64{ir.Select(
                     cond(ir, 5, 1), ir.Ballot(cond(ir, 2, 1)),
                     ir.BitwiseXor(ir.Ballot(cond(ir, 3, 2)),
                                   ir.BitwiseOr(ir.Ballot(cond(ir, 4, 0)), ir.Imm64(u64{0}))))};
             },
             [](IREmitter&) {
                 return Value{};
             })},
        {"all lanes", single(
                          [](IREmitter& ir) {
                              // A full mask answers true in whichever lane asks, so it folds to a
                              // constant, as the empty mask below folds to false.
                              return ir.Imm64(~u64{0});
                          },
                          [](IREmitter&) {
                              return Value{true};
                          })},
        {"no lane", single(
                        [](IREmitter& ir) {
                            return ir.Imm64(u64{0});
                        },
                        [](IREmitter&) {
                            return Value{false};
                        })},
        {"mask from a register", single(
                                     [](IREmitter& ir) {
                                         // These bits come from registers and not from a ballot,
                                         // so there is no per-lane condition to recover and the
                                         // inverse ballot must stay.
                                         return ir.PackUint2x32(
                                             ir.CompositeConstruct(ir.GetUserData(ScalarReg::S0),
                                                                   ir.GetUserData(ScalarReg::S1)));
                                     },
                                     [](IREmitter&) {
                                         return Value{};
                                     })},
    };
    const auto Kept = [](const Inst* inverse) {
        return inverse->GetOpcode() == Opcode::InverseBallot;
    };
    for (const BallotRow& row : rows) {
        SCOPED_TRACE(row.what);
        IR::Test::ProgramFixture f;
        const Built built = row.build(f);
        const Inst* const inverse = built.result.Inst();
        // Saved before the pass for the same reason as in the lane read test: the replaced
        // instruction loses its uses.
        const std::vector<Use> uses(inverse->Uses().begin(), inverse->Uses().end());
        f.Finish();
        ASSERT_TRUE(PassKeepsOutputs(f.program, Wave(), "InverseBallotEliminationPass",
                                     Optimization::InverseBallotEliminationPass));
        // The row is recognised by its text, so renaming it in the table means changing this
        // string as well.
        const bool stays = std::string_view{row.what} == "mask from a register";
        EXPECT_EQ(Kept(inverse), stays);
        if (!built.expected.IsEmpty()) {
            EXPECT_EQ(uses.front().user->Arg(uses.front().operand), built.expected);
        }
        if (!stays) {
            // Every inverse ballot the pass made was resolved too.
            EXPECT_EQ(Count(f.program, Opcode::InverseBallot), 0U);
        }
    }
}

TEST_F(LanePasses, InverseBallotOfLoopMaskAndConstants) {
    // m = ballot(id even); loop n times: m ^= ballot(id % 3 == 0); out = inverse(m).
    IR::Test::ProgramFixture f;
    Block* const entry = f.AddBlock();
    Block* const header = f.AddBlock();
    Block* const body = f.AddBlock();
    Block* const exit = f.AddBlock();
    IREmitter ir{*entry};
    const U32 id = Id(ir);
    const U64 m0 = ir.Ballot(ir.IEqual(ir.BitwiseAnd(id, ir.Imm32(1U)), ir.Imm32(0U)));
    // Two equal ballots in one block become one.
    const U64 twin = ir.Ballot(ir.IEqual(id, ir.Imm32(0U)));
    // Taking the condition from the first ballot's operand makes both ballots use the very same
    // instruction, not merely an equal one.
    const U64 twin2 = ir.Ballot(U1{twin.Inst()->Arg(0)});
    entry->AddBranch(header);
    // The mask phi comes before the counter phi, but the boolean phi the pass adds is expected
    // ahead of both, at the front of the header.
    Inst* const mask = &*header->AppendNewInst(Opcode::Phi, {});
    Inst* const count = &*header->AppendNewInst(Opcode::Phi, {});
    mask->SetFlags(Type::U64);
    count->SetFlags(Type::U32);
    IREmitter hir{*header};
    IR::Test::ProgramFixture::Branch(
        header, hir.ILessThan(U32{Value{count}}, hir.GetUserData(ScalarReg::S4), false), body,
        exit);
    IREmitter bir{*body};
    // The XOR uses the mask phi and is also its back-edge operand, so the conversion to U1 has to
    // handle a value that depends on itself.
    const U64 m1 = U64{
        bir.BitwiseXor(U64{Value{mask}},
                       bir.Ballot(bir.IEqual(bir.IMod(id, bir.Imm32(3U), false), bir.Imm32(0U))))};
    const U32 next = bir.IAdd(U32{Value{count}}, bir.Imm32(1U));
    // The same ballot in another block stays a second one.
    const U64 other_twin = bir.Ballot(U1{twin.Inst()->Arg(0)});
    body->AddBranch(header);
    mask->AddPhiOperand(entry, m0);
    mask->AddPhiOperand(body, m1);
    count->AddPhiOperand(entry, Value{u32{0}});
    count->AddPhiOperand(body, next);
    IREmitter eir{*exit};
    Output(eir, eir.BitCast<U32>(eir.InverseBallot(U64{Value{mask}})));
    // Using both twins gives each of them a use, so the merge has to redirect an operand and not
    // just drop an unused ballot.
    Output(eir, eir.BitCast<U32>(eir.InverseBallot(eir.BitwiseOr(twin, twin2))), 1);
    Output(eir, eir.BitCast<U32>(eir.InverseBallot(other_twin)), 2);
    // A constant mask of some lanes only: guest code can load one into VCC.
    const U1 some = eir.InverseBallot(eir.Imm64(u64{0x5}));
    Output(eir, eir.BitCast<U32>(some), 3);
    f.Finish();

    ASSERT_TRUE(PassKeepsOutputs(f.program, Wave(), "InverseBallotEliminationPass",
                                 Optimization::InverseBallotEliminationPass));
    // The later twin is the one removed; the first stays and serves both operands of the OR.
    EXPECT_EQ(twin2.Inst()->GetOpcode(), Opcode::Void);
    EXPECT_EQ(other_twin.Inst()->GetOpcode(), Opcode::Ballot);
    EXPECT_EQ(some.Inst()->GetOpcode(), Opcode::InverseBallot);
    // The loop mask became a U1 phi whose back edge is itself through the body's XOR.
    const Inst& bool_phi = header->instructions.front();
    ASSERT_EQ(bool_phi.GetOpcode(), Opcode::Phi);
    EXPECT_EQ(bool_phi.Type(), Type::U1);
    // The one left is the constant mask 0x5; the loop mask and both ballot outputs were resolved.
    EXPECT_EQ(Count(f.program, Opcode::InverseBallot), 1U);
}

// ---------------------------------------------------------------------------------------------
// Hardware intrinsics

TEST_F(LanePasses, MaskedBitCountAndAncillaryFields) {
    IR::Test::ProgramFixture f;
    IREmitter ir{*f.AddBlock()};
    const U32 id = Id(ir);
    // Gives each invocation a different mask, with 0 for id 0, so the counts are not compared on a
    // single pattern.
    const U32 mask = ir.IMul(id, ir.Imm32(0x9E3779B9U));
    // The two instructions differ in both their second operand, 5 or 0, and their last, false or
    // true, so each setting of the flag goes through the lowering.
    const Value lo{
        &*ir.block->AppendNewInst(Opcode::MaskedBitCount32, {mask, ir.Imm32(5U), Value{false}})};
    const Value hi{
        &*ir.block->AppendNewInst(Opcode::MaskedBitCount32, {mask, ir.Imm32(0U), Value{true}})};
    Output(ir, U32{lo}, 0);
    Output(ir, U32{hi}, 1);
    const U32 packed = ir.GetAttributeU32(Attribute::PackedAncillary);
    // The sample index, two of its bits, then the render-target index from the same word, and
    // another use of the word itself.
    Output(ir, ir.BitFieldExtract(packed, ir.Imm32(8U), ir.Imm32(4U)), 2);
    // Bits 9 and 10 of the word are bits 1 and 2 of the sample index, so the extract has to be
    // moved to the start of its field: offset 9 - 8 = 1. Likewise the extract at 18 below starts
    // at bit 2 of the target index.
    Output(ir, ir.BitFieldExtract(packed, ir.Imm32(9U), ir.Imm32(2U)), 3);
    Output(ir, ir.BitFieldExtract(packed, ir.Imm32(16U), ir.Imm32(11U)), 4);
    Output(ir, ir.BitFieldExtract(packed, ir.Imm32(18U), ir.Imm32(3U)), 5);
    // This use needs the complete word, so the packed attribute has to remain available beside the
    // separate ones.
    Output(ir, ir.BitwiseXor(packed, ir.Imm32(1U)), 6);
    f.Finish();

    Inputs inputs = Wave();
    std::vector<u32> sample, target, ancillary;
    // The ranges match the field widths, 4 bits for the sample and 11 for the target, so neither
    // spills over. For i = 20 the sample is 4 and the target 740, which packs to 0x02E40400; the
    // two partial extracts then give 2 and 1.
    for (u32 i = 0; i < 64; ++i) {
        sample.push_back(i % 16);
        target.push_back((i * 37) % 2048);
        ancillary.push_back((sample.back() << 8) | (target.back() << 16));
    }
    // The program reads the packed word before the pass and the separate attributes after it.
    // Outputs can match only if all three lists describe the same values.
    inputs.attributes[{Attribute::SampleIndex, 0}] = sample;
    inputs.attributes[{Attribute::RenderTargetIndex, 0}] = target;
    inputs.attributes[{Attribute::PackedAncillary, 0}] = ancillary;
    ASSERT_TRUE(PassKeepsOutputs(f.program, inputs, "LowerHardwareIntrinsics",
                                 Optimization::LowerHardwareIntrinsics));
    EXPECT_EQ(Count(f.program, Opcode::MaskedBitCount32), 0U);
    // Extracts covering a whole field become the plain attribute; the two partial ones still need
    // a bit-field extract.
    EXPECT_EQ(Count(f.program, Opcode::BitFieldUExtract), 2U);

    // An extract outside both fields stops.
    IR::Test::ProgramFixture bad;
    // Bits 4 to 7 lie below the sample index, which starts at bit 8. The lowering has no attribute
    // for them and must stop with a message naming the offset and width. A separate program is
    // used so that the checks above are unaffected.
    IREmitter bir{*bad.AddBlock()};
    Output(bir, bir.BitFieldExtract(bir.GetAttributeU32(Attribute::PackedAncillary), bir.Imm32(4U),
                                    bir.Imm32(4U)));
    EXPECT_FATAL(Optimization::LowerHardwareIntrinsics(bad.program),
                 "Unhandled bitfield extract from ancillary VGPR offset=4, bits=4");
}

} // namespace
} // namespace lane_passes_test
} // namespace Shader::IR
