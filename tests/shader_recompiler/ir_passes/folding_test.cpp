// Constant propagation and dead code elimination. Every fold on immediates must give what the
// interpreter computes for the unfolded instruction.
#include <bit>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pass_check.h"
#include "program_generator.h"
#include "program_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/tests/ir_test_util.h"

namespace Shader::IR {
namespace folding_test {
namespace {

using Interp::Inputs;
using Interp::PassKeepsOutputs;
using Optimization::ConstantPropagationPass;
using Optimization::DeadCodeEliminationPass;
using Fixture = Shader::IR::Test::ProgramFixture;

// Fixture for the folding and dead code tests. A test either builds in the inherited program or,
// when it needs several, makes local Fixture objects; the static helpers work with both. Output
// gives a value a reader and an observable result, and Id supplies an operand that the passes
// cannot know.
struct Folding : Fixture, ::testing::Test {
    // Writes a value of any scalar type to Param0 (two components for 64-bit values).
    static void Output(IREmitter& ir, const Value& value) {
        switch (value.Type()) {
        case Type::U1:
            // A U1 cannot be written to an attribute directly, so it becomes 1 or 0 first, and
            // those bits are then carried as an F32.
            ir.SetAttribute(Attribute::Param0,
                            ir.BitCast<F32>(U32{ir.Select(U1{value}, ir.Imm32(1U), ir.Imm32(0U))}));
            break;
        case Type::U32:
            ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(U32{value}));
            break;
        case Type::F32:
            ir.SetAttribute(Attribute::Param0, F32{value});
            break;
        case Type::U64: {
            // The low half goes to component 0 and the high half to component 1, so a fold that
            // gets only the upper 32 bits wrong is still seen.
            const Value halves = ir.UnpackUint2x32(U64{value});
            ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(U32{ir.CompositeExtract(halves, 0)}), 0);
            ir.SetAttribute(Attribute::Param0, ir.BitCast<F32>(U32{ir.CompositeExtract(halves, 1)}), 1);
            break;
        }
        default:
            // FAIL returns from this helper alone; the calling test carries on with the failure
            // recorded.
            FAIL() << fmt::format("no output for {}", value.Type());
        }
    }

    // Adapts the pass, which takes the block list, to the callable on a whole program that
    // PassKeepsOutputs expects.
    static void Fold(Program& program) {
        ConstantPropagationPass(program.post_order_blocks);
    }

    // The invocation's id is known only at run time and differs between invocations, so an
    // expression built on it can be rewritten by its shape but not computed.
    static U32 Id(IREmitter& ir) {
        return ir.GetAttributeU32(Attribute::LocalInvocationId);
    }
};

TEST_F(Folding, ImmediateFoldsEqualTheInterpreter) {
    // The literal's C++ type decides the type of the Value, so these helpers keep a plain 1 from
    // becoming an immediate of the wrong width for its opcode.
    const auto u = [](u32 v) { return Value{v}; };
    const auto q = [](u64 v) { return Value{v}; };
    const auto f = [](f32 v) { return Value{v}; };
    const auto b = [](bool v) { return Value{v}; };
    struct Row {
        Opcode op;
        std::vector<Value> args;
    };
    // The rows lean on edges. 0xFFFFFFFF + 1 wraps to 0, 0x10000 * 0x10001 keeps only 0x10000, and
    // 16777217 is 2^24 + 1, which an f32 cannot hold. 0xFFFFFFFF is -1 in signed comparisons but
    // the largest value in unsigned ones. 2^40 > 1 fails if only the low halves are compared.
    // Shift counts of 33 and 35 exceed the operand's width, and extracting four bits at offset 4
    // from 240 gives 0xF, which sign-extends to -1.
    const std::vector<Row> rows = {
        {Opcode::IAdd32, {u(0xFFFFFFFF), u(1)}},
        {Opcode::IMul32, {u(0x10000), u(0x10001)}},
        {Opcode::ISub32, {u(1), u(2)}},
        {Opcode::ConvertF32U32, {u(0xFFFFFFFF)}},
        {Opcode::ConvertF32U32, {u(16777217)}},
        {Opcode::UDiv32, {u(100), u(7)}},
        {Opcode::UMod32, {u(100), u(7)}},
        {Opcode::ShiftLeftLogical32, {u(1), u(33)}},
        {Opcode::ShiftRightLogical32, {u(0x80000000), u(35)}},
        {Opcode::ShiftRightArithmetic32, {u(0x80000000), u(4)}},
        {Opcode::FPNeg32, {f(0.0f)}},
        {Opcode::FPNeg32, {f(-2.5f)}},
        {Opcode::UMin32, {u(0xFFFFFFFF), u(3)}},
        {Opcode::UMax32, {u(0xFFFFFFFF), u(3)}},
        {Opcode::SLessThan32, {u(0xFFFFFFFF), u(0)}},
        {Opcode::SLessThanEqual32, {u(5), u(5)}},
        {Opcode::SGreaterThan32, {u(0xFFFFFFFF), u(0)}},
        {Opcode::SGreaterThanEqual32, {u(0x80000000), u(0x7FFFFFFF)}},
        {Opcode::ULessThan32, {u(0xFFFFFFFF), u(0)}},
        {Opcode::ULessThanEqual32, {u(5), u(4)}},
        {Opcode::UGreaterThan32, {u(0xFFFFFFFF), u(0)}},
        {Opcode::UGreaterThanEqual32, {u(4), u(4)}},
        {Opcode::SLessThan64, {q(~u64{0}), q(0)}},
        {Opcode::SLessThanEqual64, {q(u64{1} << 63), q(0)}},
        {Opcode::SGreaterThan64, {q(1), q(~u64{0})}},
        {Opcode::SGreaterThanEqual64, {q(7), q(8)}},
        {Opcode::ULessThan64, {q(~u64{0}), q(0)}},
        {Opcode::ULessThanEqual64, {q(3), q(3)}},
        {Opcode::UGreaterThan64, {q(u64{1} << 40), q(1)}},
        {Opcode::UGreaterThanEqual64, {q(0), q(1)}},
        {Opcode::IEqual32, {u(3), u(3)}},
        {Opcode::INotEqual32, {u(3), u(3)}},
        {Opcode::IEqual64, {q(u64{1} << 33), q(2)}},
        {Opcode::INotEqual64, {q(u64{1} << 33), q(2)}},
        {Opcode::BitwiseAnd32, {u(0xF0F0), u(0xFF00)}},
        {Opcode::BitwiseOr32, {u(0xF0F0), u(0xFF00)}},
        {Opcode::BitwiseXor32, {u(0xF0F0), u(0xFF00)}},
        {Opcode::BitwiseAnd64, {q(0xF0F0'0000'0000ULL), q(0xFF00'0000'0001ULL)}},
        {Opcode::BitwiseOr64, {q(0xF0F0'0000'0000ULL), q(0xFF00'0000'0001ULL)}},
        {Opcode::BitwiseNot32, {u(0x0F0F0F0F)}},
        {Opcode::BitReverse32, {u(0x00000001)}},
        {Opcode::BitReverse32, {u(0x12345678)}},
        {Opcode::BitCount32, {u(0xF00F0001)}},
        {Opcode::BitCount64, {q(~u64{0})}},
        {Opcode::BitFieldUExtract, {u(0x12345678), u(0), u(32)}},
        {Opcode::BitFieldUExtract, {u(0x12345678), u(8), u(0)}},
        {Opcode::BitFieldUExtract, {u(0x12345678), u(4), u(12)}},
        {Opcode::BitFieldSExtract, {u(240), u(4), u(4)}},
        {Opcode::BitFieldSExtract, {u(0x12345678), u(0), u(32)}},
        // An empty field (v_bfe_i32 v3, 64, 4, 0): 0, as the hardware gives.
        {Opcode::BitFieldSExtract, {u(64), u(4), u(0)}},
        {Opcode::BitFieldInsert32, {u(0), u(255), u(4), u(4)}},
        {Opcode::BitFieldInsert32, {u(0xFFFFFFFF), u(0), u(8), u(8)}},
        {Opcode::BitFieldInsert64, {q(~u64{0}), q(1), u(40), u(4)}},
        {Opcode::SelectU32, {b(false), u(1), u(2)}},
        {Opcode::SelectF32, {b(true), f(1.5f), f(2.5f)}},
        {Opcode::SelectU1, {b(false), b(true), b(false)}},
        {Opcode::BitCastU32F32, {f(-1.0f)}},
        {Opcode::BitCastF32U32, {u(0x3F800000)}},
        {Opcode::LogicalAnd, {b(true), b(false)}},
        {Opcode::LogicalOr, {b(false), b(true)}},
        {Opcode::LogicalNot, {b(false)}},
        {Opcode::InverseBallot, {q(~u64{0})}},
        {Opcode::InverseBallot, {q(0)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{}", row.op));
        Fixture p;
        Block* const block = p.AddBlock();
        // Inserting before end() appends. The instruction is created by opcode so that one helper
        // serves operations of different arity.
        Inst& inst =
            *block->PrependNewInst(block->end(), row.op, std::span<const Value>(row.args));
        IREmitter ir{*block};
        // The result needs a reader, both to give the interpreter something to compare and to
        // check that the reader receives the folded immediate.
        Output(ir, Value{&inst});
        p.Finish();
        EXPECT_TRUE(PassKeepsOutputs(p.program, {}, "ConstantPropagationPass", Fold));
        // A pass that did nothing would also keep the outputs, so the test asks as well that the
        // instruction was replaced and left as Void.
        EXPECT_EQ(inst.GetOpcode(), Opcode::Void) << "not folded";
    }
}

TEST_F(Folding, UndefinedFoldsStop) {
    // The instruction has no reader, yet the fold must still stop: the check lies in evaluating
    // the immediates and does not depend on the result being used.
    const auto fold = [](Opcode op, std::vector<Value> args) {
        Fixture p;
        Block* const block = p.AddBlock();
        (void)block->PrependNewInst(block->end(), op, std::span<const Value>(args));
        p.Finish();
        ConstantPropagationPass(p.program.post_order_blocks);
    };
    EXPECT_FATAL(fold(Opcode::UDiv32, {Value{u32{1}}, Value{u32{0}}}),
                 "Folding UDiv32 with divisor 0");
    EXPECT_FATAL(fold(Opcode::UMod32, {Value{u32{1}}, Value{u32{0}}}),
                 "Folding UMod32 with modulo 0");
    // A field must end within 32 bits. Offset 20 with width 16 ends at 36, 30 with 4 ends at 34,
    // and 32 with 1 ends at 33. Offset 0 with width 32 ends exactly at the limit and is folded in
    // the table above.
    EXPECT_FATAL(fold(Opcode::BitFieldUExtract, {Value{u32{1}}, Value{u32{20}}, Value{u32{16}}}),
                 "Undefined result in BitFieldUExtract(1, 20, 16)");
    EXPECT_FATAL(fold(Opcode::BitFieldSExtract, {Value{u32{1}}, Value{u32{30}}, Value{u32{4}}}),
                 "Undefined result in BitFieldSExtract(1, 30, 4)");
    EXPECT_FATAL(fold(Opcode::BitFieldInsert32,
                      {Value{u32{1}}, Value{u32{2}}, Value{u32{32}}, Value{u32{1}}}),
                 "Undefined result in BitFieldInsert32(1, 2, 32, 1)");
}

// The shapes the folds rewrite without computing a value.
TEST_F(Folding, Reassociation) {
    Block* const block = AddBlock();
    IREmitter ir{*block};
    const U32 x = Id(ir);
    // The immediates of nested adds are gathered, so (x + 3) + 5 becomes x + 8 in the outer
    // instruction, which stays an add.
    const U32 sum = ir.IAdd(ir.IAdd(x, ir.Imm32(3U)), ir.Imm32(5U));
    // For a commutative operation the immediate is moved to the second argument. Patterns that
    // look for a constant then need to check one position only.
    const U32 swapped = ir.IAdd(ir.Imm32(3U), x);
    const U32 plus_zero = ir.IAdd(x, ir.Imm32(0U));
    const U32 times_one = ir.IMul(x, ir.Imm32(1U));
    const U32 times_zero = ir.IMul(x, ir.Imm32(0U));
    // Combines both rewrites: the outer immediate comes first and the inner one second, and the
    // result must still be x * 8.
    const U32 product = ir.IMul(ir.Imm32(4U), ir.IMul(x, ir.Imm32(2U)));
    const U1 any = ir.IEqual(x, ir.Imm32(2U));
    const U1 and_true = ir.LogicalAnd(ir.Imm1(true), any);
    // False decides the result whatever the other operand is, even when that operand is itself an
    // unfolded expression.
    const U1 and_false = ir.LogicalAnd(ir.Imm1(false), ir.LogicalAnd(any, ir.IEqual(x, x)));
    const U1 or_false = ir.LogicalOr(any, ir.Imm1(false));
    const U1 not_not = ir.LogicalNot(ir.LogicalNot(any));
    // Choosing true when the condition holds and false when it does not is the condition itself,
    // so readers can use it directly.
    const U1 select = U1{ir.Select(any, ir.Imm1(true), ir.Imm1(false))};
    for (const U32& v : {sum, swapped, plus_zero, times_one, times_zero, product}) {
        Output(ir, v);
    }
    for (const U1& v : {and_true, and_false, or_false, not_not, select}) {
        Output(ir, v);
    }
    Finish();
    Inputs inputs;
    // Four invocations make the comparison with 2 true in one of them and false in the others, so
    // both outcomes are run.
    inputs.workgroup_size = 4;
    ASSERT_TRUE(PassKeepsOutputs(program, inputs, "ConstantPropagationPass", Fold));
    // Rewritten instructions stay in place with new arguments, so the handles taken before the
    // pass can still be inspected here. The instructions checked further down were replaced
    // altogether.
    EXPECT_EQ(sum.Inst()->Arg(0), x);
    EXPECT_EQ(sum.Inst()->Arg(1), Value{u32{8}});
    EXPECT_EQ(swapped.Inst()->Arg(0), x);
    EXPECT_EQ(swapped.Inst()->Arg(1), Value{u32{3}});
    EXPECT_EQ(product.Inst()->Arg(0), x);
    EXPECT_EQ(product.Inst()->Arg(1), Value{u32{8}});
    // Replaced instructions: their users read the replacement.
    for (const Inst* replaced : {plus_zero.Inst(), times_one.Inst(), times_zero.Inst(),
                                 and_true.Inst(), and_false.Inst(), or_false.Inst(),
                                 not_not.Inst(), select.Inst()}) {
        EXPECT_EQ(replaced->GetOpcode(), Opcode::Void);
    }
}

TEST_F(Folding, CompositesBallotsAndDiscards) {
    Block* const block = AddBlock();
    IREmitter ir{*block};
    const U32 x = Id(ir);
    const Value vec = ir.CompositeConstruct(x, ir.IAdd(x, ir.Imm32(1U)), ir.Imm32(7U));
    const Value inserted = ir.CompositeInsert(vec, ir.Imm32(9U), 1);
    // The insert wrote component 1, so reading component 2 must look past it to the 7 in the
    // constructed vector. Reading component 1 below must stop at the insert and give 9.
    const U32 through_insert = U32{ir.CompositeExtract(inserted, 2)};
    const U32 from_insert = U32{ir.CompositeExtract(inserted, 1)};
    // A vector no fold sees through: the halves of a ballot.
    const Value lanes = ir.UnpackUint2x32(ir.Ballot(ir.IEqual(x, ir.Imm32(2U))));
    // Rebuilding a vector from its own components in their own order is that vector, so it can be
    // replaced by the source. In the crossed one the two components trade places, so it has to
    // stay.
    const Value same = ir.CompositeConstruct(ir.CompositeExtract(lanes, 0),
                                             ir.CompositeExtract(lanes, 1));
    const Value crossed = ir.CompositeConstruct(ir.CompositeExtract(lanes, 1),
                                                ir.CompositeExtract(lanes, 0));
    // An index past the vector's end stays.
    Inst& past = *block->PrependNewInst(block->end(), Opcode::CompositeExtractU32x3,
                                        {vec, Value{u32{3}}});
    // A 64-bit immediate splits at once: component 0 is the low half, 0x55667788, and component 1
    // is the high half, 0x11223344.
    const Value halves = ir.UnpackUint2x32(ir.Imm64(u64{0x1122334455667788ULL}));
    // A ballot gathers one bit per invocation, and the inverse reads back the invocation's own
    // bit, which is the condition it put in.
    const U1 ballot_back = ir.InverseBallot(ir.Ballot(ir.IEqual(x, ir.Imm32(1U))));
    // Here the answer depends on which lane asks, so this mask cannot fold. The all-ones and zero
    // masks in the immediate table give one answer for every lane and do fold.
    const U1 low_lanes = ir.InverseBallot(ir.Imm64(u64{0xFFFFFFFF}));
    Output(ir, through_insert);
    Output(ir, from_insert);
    Output(ir, U32{ir.CompositeExtract(same, 1)});
    Output(ir, U32{ir.CompositeExtract(crossed, 0)});
    Output(ir, U32{ir.CompositeExtract(halves, 0)});
    Output(ir, U32{ir.CompositeExtract(halves, 1)});
    Output(ir, ballot_back);
    Output(ir, low_lanes);
    // A discard whose condition is false can have no effect, so the pass removes it despite the
    // variable's name: Void is expected below.
    Inst& kept_discard =
        *block->PrependNewInst(block->end(), Opcode::DiscardCond, {Value{false}});
    Finish();
    Inputs inputs;
    inputs.workgroup_size = 4;
    ASSERT_TRUE(PassKeepsOutputs(program, inputs, "ConstantPropagationPass", Fold));
    EXPECT_EQ(through_insert.Inst()->GetOpcode(), Opcode::Void);
    EXPECT_EQ(from_insert.Inst()->GetOpcode(), Opcode::Void);
    EXPECT_EQ(same.Inst()->GetOpcode(), Opcode::Void);
    // Checks the exact opcode and not merely that it is not Void, since the crossed vector must
    // remain a construct.
    EXPECT_EQ(crossed.Inst()->GetOpcode(), Opcode::CompositeConstructU32x2);
    EXPECT_EQ(past.GetOpcode(), Opcode::CompositeExtractU32x3);
    EXPECT_EQ(halves.Inst()->GetOpcode(), Opcode::Void);
    EXPECT_EQ(ballot_back.Inst()->GetOpcode(), Opcode::Void);
    EXPECT_EQ(low_lanes.Inst()->GetOpcode(), Opcode::InverseBallot);
    EXPECT_EQ(kept_discard.GetOpcode(), Opcode::Void);

    // The true condition gets its own program, because an unconditional discard would interfere
    // with the outputs compared above. It is expected to turn into a plain Discard.
    Fixture p;
    Block* const discard = p.AddBlock();
    (void)discard->PrependNewInst(discard->end(), Opcode::DiscardCond, {Value{true}});
    p.Finish();
    ConstantPropagationPass(p.program.post_order_blocks);
    EXPECT_EQ(p.program.blocks[0]->begin()->GetOpcode(), Opcode::Discard);
}

// Which pack/unpack pairs give back every input, decided per component over every code by the
// interpreter's pack semantics; exactly those must fold.
TEST_F(Folding, OnlyExactRoundTripsFold) {
    struct Pair {
        Opcode pack;
        Opcode unpack;
        // The bit fields of the packed word. They drive the search over codes, and their number
        // also tells how many components the pair's vector has.
        std::vector<std::pair<u32, u32>> fields; // offset, width
    };
    const std::vector<std::pair<u32, u32>> f4x8{{0, 8}, {8, 8}, {16, 8}, {24, 8}};
    const std::vector<std::pair<u32, u32>> f2x16{{0, 16}, {16, 16}};
    const std::vector<std::pair<u32, u32>> f10x3{{0, 10}, {10, 10}, {20, 10}, {30, 2}};
    const std::vector<std::pair<u32, u32>> f11{{0, 11}, {11, 11}, {22, 10}};
    const Pair pairs[] = {
        {Opcode::PackUnorm4x8, Opcode::UnpackUnorm4x8, f4x8},
        {Opcode::PackSnorm4x8, Opcode::UnpackSnorm4x8, f4x8},
        {Opcode::PackUint4x8, Opcode::UnpackUint4x8, f4x8},
        {Opcode::PackSint4x8, Opcode::UnpackSint4x8, f4x8},
        {Opcode::PackUnorm2x16, Opcode::UnpackUnorm2x16, f2x16},
        {Opcode::PackSnorm2x16, Opcode::UnpackSnorm2x16, f2x16},
        {Opcode::PackUint2x16, Opcode::UnpackUint2x16, f2x16},
        {Opcode::PackSint2x16, Opcode::UnpackSint2x16, f2x16},
        {Opcode::PackHalf2x16, Opcode::UnpackHalf2x16, f2x16},
        {Opcode::PackUnorm2_10_10_10, Opcode::UnpackUnorm2_10_10_10, f10x3},
        {Opcode::PackSnorm2_10_10_10, Opcode::UnpackSnorm2_10_10_10, f10x3},
        {Opcode::PackUint2_10_10_10, Opcode::UnpackUint2_10_10_10, f10x3},
        {Opcode::PackSint2_10_10_10, Opcode::UnpackSint2_10_10_10, f10x3},
        {Opcode::PackUfloat10_11_11, Opcode::UnpackUfloat10_11_11, f11},
    };
    // Each invocation tests one code, so this is the largest workgroup used for a run. A 16-bit
    // field takes 65536 / 4096 = 16 runs and an 8-bit field takes one run of 256.
    constexpr u32 Chunk = 4096;
    std::string folding;
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(fmt::format("{}", pair.pack));
        // Pack(Unpack(w)) over every code of every field, the other fields zero.
        Fixture p;
        Block* const block = p.AddBlock();
        IREmitter ir{*block};
        // The word comes from an attribute, so the pass cannot compute the result and can only
        // recognise the pair of operations.
        const U32 word = ir.GetAttributeU32(Attribute::Param1);
        const Value unpacked{&*block->PrependNewInst(block->end(), pair.unpack, {Value{word}})};
        Inst& packed = *block->PrependNewInst(block->end(), pair.pack, {unpacked});
        Output(ir, Value{&packed});
        p.Finish();
        // Starts true and is cleared by the first code that does not come back; the loops then
        // stop early. Snorm shows why this can happen: 0x80 and 0x81 both unpack to -1.0, so
        // packing cannot tell them apart.
        bool exact = true;
        // Each component is converted independently, so testing one field at a time is enough. For
        // 4x8 that means 4 * 256 codes in place of all 2^32 words.
        for (const auto& [offset, width] : pair.fields) {
            for (u32 first = 0; first < (1U << width) && exact; first += Chunk) {
                const u32 count = std::min(Chunk, (1U << width) - first);
                Inputs inputs;
                inputs.workgroup_size = count;
                // Holds one word per invocation for component 0 of Param1, in invocation order, so
                // words[i] is both the input of invocation i and the result expected from it.
                std::vector<u32>& words = inputs.attributes[{Attribute::Param1, 0}];
                for (u32 i = 0; i < count; ++i) {
                    words.push_back((first + i) << offset);
                }
                // This has to run before the pass below, which may remove the very pair whose
                // behaviour is being measured.
                const Interp::Result result = Interp::Run(p.program, inputs);
                ASSERT_EQ(result.error, "");
                for (u32 i = 0; i < count && exact; ++i) {
                    exact = result.outputs.attributes.at({i, Attribute::Param0, 0}) == words[i];
                }
            }
        }
        // Runs on the same program after the search, so the fold is judged against what the
        // interpreter has just found.
        ConstantPropagationPass(p.program.post_order_blocks);
        const bool folded = packed.GetOpcode() == Opcode::Void;
        // Checks both directions: an exact pair left alone is a missed fold, and an inexact pair
        // that folds changes results.
        EXPECT_EQ(folded, exact) << (exact ? "exact but not folded" : "folded but not exact");
        if (exact) {
            folding += fmt::format(" {}({})", pair.pack, pair.unpack);
        }
        // Unpack(Pack(v)) clamps and quantises: never folded.
        Fixture q;
        Block* const qblock = q.AddBlock();
        IREmitter qir{*qblock};
        // The vector must have as many components as the pack takes, so its size follows the field
        // count: two, three or four. 2.0 and -3.0 lie outside the normalised ranges and 0.3 falls
        // between codes (0.3 * 255 = 76.5), so packing loses information.
        const Value vector = pair.fields.size() == 2
                                 ? qir.CompositeConstruct(qir.Imm32(0.3f), qir.Imm32(2.0f))
                             : pair.fields.size() == 3
                                 ? qir.CompositeConstruct(qir.Imm32(0.3f), qir.Imm32(2.0f),
                                                          qir.Imm32(0.1f))
                                 : qir.CompositeConstruct(qir.Imm32(0.3f), qir.Imm32(2.0f),
                                                          qir.Imm32(0.1f), qir.Imm32(-3.0f));
        Inst& pack = *qblock->PrependNewInst(qblock->end(), pair.pack, {vector});
        Inst& unpack = *qblock->PrependNewInst(qblock->end(), pair.unpack, {Value{&pack}});
        Output(qir, qir.CompositeExtract(Value{&unpack}, 0));
        q.Finish();
        ConstantPropagationPass(q.program.post_order_blocks);
        // Had the pair been folded, the reader would receive the unrounded vector, so the unpack
        // must keep its opcode.
        EXPECT_EQ(unpack.GetOpcode(), pair.unpack);
    }
    std::printf("Pack/unpack pairs that fold:%s\n", folding.c_str());
}

TEST_F(Folding, HalfConversionsFoldOneWayOnly) {
    Block* const block = AddBlock();
    IREmitter ir{*block};
    const F32 x = ir.BitCast<F32>(Id(ir));
    // The chain F32 to F16 to F32 to F16 contains both round trips: wide closes the lossy one and
    // again closes the exact one. The middle conversion belongs to both, so the pass must tell
    // them apart by direction.
    Inst& narrow = *block->PrependNewInst(block->end(), Opcode::ConvertF16F32, {Value{x}});
    Inst& wide = *block->PrependNewInst(block->end(), Opcode::ConvertF32F16, {Value{&narrow}});
    Inst& again = *block->PrependNewInst(block->end(), Opcode::ConvertF16F32, {Value{&wide}});
    Output(ir, Value{&wide});
    (void)again;
    Finish();
    // Calls the pass directly, as the test only asks which of the conversions survive.
    ConstantPropagationPass(program.post_order_blocks);
    EXPECT_EQ(wide.GetOpcode(), Opcode::ConvertF32F16);  // F32 -> F16 -> F32 rounds
    EXPECT_EQ(again.GetOpcode(), Opcode::Void);          // F16 -> F32 -> F16 is exact
}

// ---------------------------------------------------------------------------------------------
// Dead code elimination

TEST_F(Folding, DeadCodeElimination) {
    Block* const entry = AddBlock();
    Block* const header = AddBlock();
    Block* const body = AddBlock();
    Block* const exit = AddBlock();
    IREmitter ir{*entry};
    const U32 x = Id(ir);
    // A chain nobody reads.
    const U32 a = ir.IAdd(x, ir.Imm32(1U));
    // The subtraction reads both this product and the sum before it. Removing the unread
    // subtraction is what leaves the product without readers, and then the sum, so the pass has to
    // work back through the chain.
    const U32 b2 = ir.IMul(a, ir.Imm32(3U));
    (void)ir.ISub(b2, a);
    // An atomic whose result nobody reads, and what feeds it.
    const U32 address = ir.ShiftLeftLogical(x, ir.Imm32(2U));
    (void)ir.SharedAtomicIAdd(address, ir.Imm32(5U));
    entry->AddBranch(header);
    // Two phis of a loop that only read each other.
    Inst& p1 = *header->PrependNewInst(header->end(), Opcode::Phi);
    Inst& p2 = *header->PrependNewInst(header->end(), Opcode::Phi);
    // A phi carries its type in its flags, since the opcode alone does not tell it.
    p1.SetFlags(Type::U32);
    p2.SetFlags(Type::U32);
    IREmitter hir{*header};
    // True for every invocation, so the loop leaves on its first visit to the header. The back
    // edge still exists in the graph and keeps the phis tied in a cycle.
    const U1 cond = hir.IEqual(x, x);
    Branch(header, cond, exit, body);
    IREmitter bir{*body};
    // This add closes the cycle: p1 reads p2, p2 reads the add, and the add reads p1. Each has a
    // reader, so removing only unread instructions would never free them; liveness must start from
    // instructions with effects.
    const U32 next = bir.IAdd(U32{Value{&p1}}, bir.Imm32(1U));
    body->AddBranch(header);
    // Operands are added last because the value from the body exists only once the body has been
    // built.
    p1.AddPhiOperand(entry, Value{u32{0}});
    p1.AddPhiOperand(body, Value{&p2});
    p2.AddPhiOperand(entry, Value{u32{0}});
    p2.AddPhiOperand(body, next);
    IREmitter eir{*exit};
    Output(eir, x);
    Finish();
    Inputs inputs;
    inputs.workgroup_size = 2;
    // The atomic addresses id * 4, which is 0 and 4 for the two invocations, well inside these 64
    // bytes.
    inputs.shared_memory_size = 64;
    ASSERT_TRUE(PassKeepsOutputs(program, inputs, "DeadCodeEliminationPass",
                                 DeadCodeEliminationPass));
    // Gathers what is left across the whole program, so that an instruction surviving in an
    // unexpected block is counted too.
    std::vector<Opcode> remaining;
    for (const Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            remaining.push_back(inst.GetOpcode());
        }
    }
    // The body's add fed only the dead phis: the body stays as an empty block.
    EXPECT_TRUE(body->empty());
    EXPECT_EQ(std::count(remaining.begin(), remaining.end(), Opcode::Phi), 0);
    EXPECT_EQ(std::count(remaining.begin(), remaining.end(), Opcode::IMul32), 0);
    EXPECT_EQ(std::count(remaining.begin(), remaining.end(), Opcode::ISub32), 0);
    // The atomic changes shared memory, so it stays although nobody reads its result, and with it
    // stays the shift that computes its address.
    EXPECT_EQ(std::count(remaining.begin(), remaining.end(), Opcode::SharedAtomicIAdd32), 1);
    EXPECT_EQ(std::count(remaining.begin(), remaining.end(), Opcode::ShiftLeftLogical32), 1);
    // The condition feeds no output, but control flow depends on it, so one reference to it has to
    // remain.
    EXPECT_EQ(std::count(remaining.begin(), remaining.end(), Opcode::ConditionRef), 1);
}


// ---------------------------------------------------------------------------------------------
// Phi simplification

namespace phi_tests {

using Optimization::PhiSimplificationPass;

std::size_t CountOps(const Program& program, Opcode op) {
    std::size_t count = 0;
    for (const Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            count += inst.GetOpcode() == op ? 1 : 0;
        }
    }
    return count;
}

// Inserts at the front so that phis stand ahead of the block's other instructions. Phis made one
// after another therefore end up in reverse order of creation, which matters to tests that depend
// on which one is first.
Inst* NewPhi(Block* block, Type type) {
    Inst* const phi = &*block->PrependNewInst(block->begin(), Opcode::Phi);
    phi->SetFlags(type);
    return phi;
}

// entry: x = id; x < 2 ? left : right; both go to merge, where a phi takes `make(x)` from each
// arm (left with x + 1, right with x * 3) and its value is written out.
struct Diamond : Fixture {
    // Both pointers stay set after construction so that a test can look at the phi and at what
    // follows it once the pass has run.
    Inst* phi = nullptr;
    Block* merge = nullptr;

    // Finishes the program itself, so a Diamond is ready to run. The type must match what make
    // returns, as it becomes the type of the phi.
    Diamond(const std::function<Value(IREmitter&, const U32&)>& make, Type type) {
        Block* const entry = AddBlock();
        Block* const left = AddBlock();
        Block* const right = AddBlock();
        merge = AddBlock();
        IREmitter ir{*entry};
        const U32 x = ir.GetAttributeU32(Attribute::LocalInvocationId);
        // With four invocations, 0 and 1 go left and carry 1 and 2, while 2 and 3 go right and
        // carry 6 and 9, so both phi operands are exercised.
        Branch(entry, ir.ILessThan(x, ir.Imm32(2U), false), left, right);
        IREmitter l{*left};
        const Value a = make(l, l.IAdd(x, l.Imm32(1U)));
        left->AddBranch(merge);
        IREmitter r{*right};
        const Value b = make(r, r.IMul(x, r.Imm32(3U)));
        right->AddBranch(merge);
        phi = NewPhi(merge, type);
        phi->AddPhiOperand(left, a);
        phi->AddPhiOperand(right, b);
        IREmitter m{*merge};
        // Reduces the phi to a U32 for the output. A U32 is used as it is and an F32 is bit cast.
        // Anything else is treated as a U64, and only whether its low half is zero is written, as
        // 1 or 2, so a new type needs a branch of its own.
        const Value out = Value{phi}.Type() == Type::U32 ? Value{phi}
                          : Value{phi}.Type() == Type::F32
                              ? Value{m.BitCast<U32>(F32{Value{phi}})}
                              : Value{m.Select(U1{m.IEqual(
                                                   U32{m.CompositeExtract(
                                                       m.UnpackUint2x32(U64{Value{phi}}), 0)},
                                                   m.Imm32(0U))},
                                               m.Imm32(1U), m.Imm32(2U))};
        m.SetAttribute(Attribute::Param0, m.BitCast<F32>(U32{out}));
        Finish();
    }
};

TEST(PhiSimplification, HoistsPureOperationsOnly) {
    Inputs inputs;
    inputs.workgroup_size = 4;
    // The shared-load row masks its address with 12, which gives the aligned offsets 0, 4, 8 and
    // 12, all inside this memory.
    inputs.shared_memory_size = 64;
    struct Row {
        const char* what;
        std::function<Value(IREmitter&, const U32&)> make;
        Type type;
        bool hoisted;
        Opcode op;
    };
    const Row rows[] = {
        {"bit casts", [](IREmitter& ir, const U32& v) { return Value{ir.BitCast<F32>(v)}; },
         Type::F32, true, Opcode::BitCastF32U32},
        {"conversions",
         [](IREmitter& ir, const U32& v) { return Value{ir.ConvertUToF(32, 32, v)}; },
         Type::F32, true, Opcode::ConvertF32U32},
        {"the same component of vectors",
         [](IREmitter& ir, const U32& v) {
             // Both arms extract component 2 of different vectors. The extract can therefore move
             // below a phi of the vectors, as the index is the same on either edge.
             return ir.CompositeExtract(ir.CompositeConstruct(v, v, ir.IAdd(v, v), v), 2);
         },
         Type::U32, true, Opcode::CompositeExtractU32x4},
        {"ballots depend on the active invocations",
         [](IREmitter& ir, const U32& v) {
             // Inside an arm only the invocations that took it vote, while after the merge all
             // four would, so moving the ballot would change its mask.
             return Value{ir.Ballot(ir.IEqual(v, ir.Imm32(1U)))};
         },
         Type::U64, false, Opcode::Ballot},
        {"shared loads depend on memory",
         [](IREmitter& ir, const U32& v) {
             // Memory could change between the arm and the merge block, so a load has to stay
             // where it was issued.
             return ir.LoadShared(32, false, U32{ir.BitwiseAnd(v, ir.Imm32(12U))});
         },
         Type::U32, false, Opcode::LoadSharedU32},
        {"lane reads", [](IREmitter& ir, const U32& v) { return Value{ir.ReadFirstLane(v)}; },
         Type::U32, false, Opcode::ReadFirstLane},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Diamond d{row.make, row.type};
        ASSERT_TRUE(PassKeepsOutputs(d.program, inputs, "PhiSimplificationPass",
                                     PhiSimplificationPass));
        // The operation now stands once, after the phi, in the merge block.
        const Inst& after_phi = *std::next(d.merge->begin());
        // Compares the finding with the expectation as booleans, so the rows that must stay fail
        // if the operation turns up after the phi.
        EXPECT_EQ(after_phi.GetOpcode() == row.op && after_phi.Arg(0) == Value{d.phi},
                  row.hoisted);
        if (row.hoisted) {
            // Once the operation is below it, the phi merges the operation's inputs, so its type
            // must change too: for the bit cast it goes from F32 to U32.
            EXPECT_EQ(d.phi->Type(), ArgTypeOf(row.op, 0));
        }
    }
}

TEST(PhiSimplification, MixedOperandsStay) {
    // Components 2 and 3, an immediate on one edge, inverse ballots.
    Fixture f;
    Block* const entry = f.AddBlock();
    Block* const left = f.AddBlock();
    Block* const right = f.AddBlock();
    Block* const merge = f.AddBlock();
    IREmitter ir{*entry};
    const U32 x = ir.GetAttributeU32(Attribute::LocalInvocationId);
    Fixture::Branch(entry, ir.ILessThan(x, ir.Imm32(2U), false), left, right);
    IREmitter l{*left};
    // The sum is component 2 here and component 3 in the other arm. The extracted values are
    // alike, but one extract after the merge could not use two different indices.
    const Value vec_l = l.CompositeConstruct(x, x, l.IAdd(x, x), x);
    const Value two = l.CompositeExtract(vec_l, 2);
    const Value inv_l = l.InverseBallot(l.Ballot(l.IEqual(x, x)));
    left->AddBranch(merge);
    IREmitter r{*right};
    const Value vec_r = r.CompositeConstruct(x, x, x, r.IAdd(x, x));
    const Value three = r.CompositeExtract(vec_r, 3);
    const Value inv_r = r.InverseBallot(r.Ballot(r.IEqual(x, r.Imm32(0U))));
    right->AddBranch(merge);
    Inst* const extracts = NewPhi(merge, Type::U32);
    extracts->AddPhiOperand(left, two);
    extracts->AddPhiOperand(right, three);
    Inst* const immediate = NewPhi(merge, Type::F32);
    immediate->AddPhiOperand(left, l.BitCast<F32>(U32{two}));
    // One edge brings a constant, so there is no matching cast on that side to move below the phi.
    immediate->AddPhiOperand(right, Value{1.0f});
    // An inverse ballot reads the invocation's own lane bit. The phi over two of them is expected
    // to stay a U1 and not become a phi of masks.
    Inst* const ballots = NewPhi(merge, Type::U1);
    ballots->AddPhiOperand(left, inv_l);
    ballots->AddPhiOperand(right, inv_r);
    f.Finish();
    PhiSimplificationPass(f.program);
    EXPECT_EQ(extracts->Type(), Type::U32);
    EXPECT_EQ(immediate->Type(), Type::F32);
    EXPECT_EQ(ballots->Type(), Type::U1);
    EXPECT_EQ(merge->begin()->GetOpcode(), Opcode::Phi);
    // The block must end right after its three phis: nothing was hoisted into it, and no phi was
    // dropped.
    EXPECT_EQ(std::next(merge->begin(), 3), merge->end());
}

// A loop header with two single-phi components of the same structure (the same value on entry,
// themselves on the back edge) and a bit cast of each: the later phi's uses move to the earlier
// one and the two casts merge.
TEST(PhiSimplification, DuplicateComponentsMerge) {
    Fixture f;
    Block* const entry = f.AddBlock();
    Block* const header = f.AddBlock();
    Block* const body = f.AddBlock();
    Block* const exit = f.AddBlock();
    IREmitter ir{*entry};
    const U32 x = ir.GetAttributeU32(Attribute::LocalInvocationId);
    entry->AddBranch(header);
    // NewPhi inserts at the front, so creating counter, second and first in this order leaves
    // first ahead of second in the block. The checks below rely on the earlier phi being the one
    // that survives in use.
    Inst* const counter = NewPhi(header, Type::U32);
    Inst* const second = NewPhi(header, Type::U32);
    Inst* const first = NewPhi(header, Type::U32);
    IREmitter h{*header};
    const F32 cast_first = h.BitCast<F32>(U32{Value{first}});
    const F32 cast_second = h.BitCast<F32>(U32{Value{second}});
    const U32 next = h.IAdd(U32{Value{counter}}, h.Imm32(1U));
    // The counter goes 0, 1, 2 and the exit is taken when next reaches 3, so the header runs three
    // times and the back-edge operands are really used.
    Fixture::Branch(header, h.IEqual(next, h.Imm32(3U)), exit, body);
    body->AddBranch(header);
    counter->AddPhiOperand(entry, Value{u32{0}});
    counter->AddPhiOperand(body, next);
    // Each phi takes x on entry and itself on the back edge, so both hold x throughout. Neither
    // names the other, so equality shows only when their structures are compared.
    for (Inst* const phi : {first, second}) {
        phi->AddPhiOperand(entry, x);
        phi->AddPhiOperand(body, Value{phi});
    }
    IREmitter e{*exit};
    // The casts go to separate components, so the outputs still cover both after they merge.
    e.SetAttribute(Attribute::Param0, cast_first, 0);
    e.SetAttribute(Attribute::Param0, cast_second, 1);
    f.Finish();
    Inputs inputs;
    inputs.workgroup_size = 3;
    ASSERT_TRUE(PassKeepsOutputs(f.program, inputs, "PhiSimplificationPass",
                                 PhiSimplificationPass));
    EXPECT_FALSE(second->HasUses() && cast_second.Inst()->GetOpcode() != Opcode::Void);
    EXPECT_EQ(cast_second.Inst()->GetOpcode(), Opcode::Void);
    EXPECT_EQ(cast_first.Inst()->Arg(0), Value{first});
    // Merging moves the uses and leaves the instructions: counter, first and the now redundant
    // second are all still there.
    EXPECT_EQ(CountOps(f.program, Opcode::Phi), 3U);
}

} // namespace phi_tests

// Generated programs in SSA form keep what they do through each of the three passes.
TEST(FoldingPasses, GeneratedProgramsKeepTheirOutputs) {
    // The fixed seed gives the same programs on every run, and since the generator's state carries
    // over between iterations, each iteration draws a new program.
    std::mt19937 rng{0xC0FFEE};
    int checked = 0;
    for (int n = 0; n < 60; ++n) {
        SCOPED_TRACE(n);
        Fixture f;
        Shader::IR::Test::Generator{f.pools, f.program, rng, false}.Build();
        // The generated program has to be put into SSA form before the other passes see it, since
        // they follow values through arguments and phis.
        Optimization::SsaRewritePass(f.program);
        Inputs inputs;
        inputs.workgroup_size = 4;
        inputs.subgroup_size = 4;
        // Bounds the interpreter, so that an endless loop comes back as an error instead of
        // hanging the test.
        inputs.max_steps = 200'000;
        // Some generated loops never end (their exit test never holds): skip those.
        if (!Interp::Run(f.program, inputs).error.empty()) {
            continue;
        }
        ++checked;
        const auto fold = [](Program& program) {
            ConstantPropagationPass(program.post_order_blocks);
        };
        // The passes act on the same program in turn, so phi simplification sees already folded
        // code and dead code elimination sees what both have left behind.
        ASSERT_TRUE(PassKeepsOutputs(f.program, inputs, "ConstantPropagationPass", fold));
        ASSERT_TRUE(PassKeepsOutputs(f.program, inputs, "PhiSimplificationPass",
                                     Optimization::PhiSimplificationPass));
        ASSERT_TRUE(PassKeepsOutputs(f.program, inputs, "DeadCodeEliminationPass",
                                     DeadCodeEliminationPass));
    }
    // Skipped programs check nothing, so at least half of the 60 must have run to the end for the
    // test to count.
    EXPECT_GE(checked, 30);
}

} // namespace
} // namespace folding_test
} // namespace Shader::IR
