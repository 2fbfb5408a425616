// FP64 lowering and the float class tests of the hardware-intrinsic lowering.
#include <bit>
#include <cfenv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pass_check.h"
#include "program_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR {
namespace fp_passes_test {
namespace {

using Interp::Inputs;
using Interp::PassKeepsOutputs;

// Looks up one component of Param0 for one invocation. A missing entry fails the test without
// stopping it, and the fallback 0xDEADBEEF keeps the end iterator from being dereferenced, so the
// caller's comparison still runs.
u32 Output0(const Interp::Result& result, u32 invocation = 0, u32 comp = 0) {
    const auto it = result.outputs.attributes.find({invocation, Attribute::Param0, comp});
    EXPECT_NE(it, result.outputs.attributes.end());
    return it == result.outputs.attributes.end() ? 0xDEADBEEF : it->second;
}

using Test::Output;

// The F32 a double becomes when rounded toward zero.
u32 CastTowardZero(f64 value) {
    const int saved = std::fegetround();
    std::fesetround(FE_TOWARDZERO);
    // The volatile reads and writes force the conversion to happen at run time, between the two
    // fesetround calls. A conversion folded at compile time would ignore the mode just set.
    const volatile f64 input = value;
    const volatile f32 narrowed = static_cast<f32>(input);
    // The rounding mode belongs to the thread, so it is restored before returning. Otherwise later
    // host float arithmetic in the test would also round toward zero.
    std::fesetround(saved);
    return std::bit_cast<u32>(static_cast<f32>(narrowed));
}

// The pass runs once and the lowered program is then run on every pattern. Expected values come
// from the host cast or from the table, not from the program before lowering, because the lowering
// is held to its own rules for rounding, NaNs and small values.
TEST(Fp64Lowering, DoublePatternsBecomeF32) {
    // out = ConvertF32F64(PackDouble2x32(lo, hi)) as bits.
    IR::Test::ProgramFixture f;
    IREmitter ir{*f.AddBlock()};
    const Value pattern =
        ir.CompositeConstruct(ir.GetUserData(ScalarReg::S0), ir.GetUserData(ScalarReg::S1));
    const F64 d = ir.PackDouble2x32(pattern);
    Output(ir, ir.BitCast<U32>(F32{ir.FPConvert(32, d)}));
    f.Finish();
    Optimization::LowerFp64ToFp32(f.program);
    ASSERT_EQ(FindProblems(f.program), std::vector<std::string>{});

    // S0 takes the low word and S1 the high word, matching the order in which the pattern is
    // constructed. For 1.0 that is S0 = 0 and S1 = 0x3FF00000.
    const auto run = [&](u64 bits) {
        Inputs inputs;
        inputs.user_data = {static_cast<u32>(bits), static_cast<u32>(bits >> 32)};
        const Interp::Result result = Interp::Run(f.program, inputs);
        EXPECT_EQ(result.error, "");
        return Output0(result);
    };
    // In range: the cast rounded toward zero.
    for (const f64 value : {1.0, -2.5, 3.141592653589793, 1e-30, -6.5e37, 3.4028235677973366e38,
                            1.1754943508222875e-38, 123456789.123456789, -0.1}) {
        SCOPED_TRACE(value);
        // The rounding direction matters for values such as 3.4028235677973366e38, which lies
        // halfway between the largest F32 and 2^128: toward zero gives 0x7F7FFFFF, where round to
        // nearest would give infinity.
        EXPECT_EQ(run(std::bit_cast<u64>(value)), CastTowardZero(value));
    }
    // Expectations are bit patterns because a float comparison would treat both zeros as equal and
    // a NaN as unequal to itself.
    struct Row {
        const char* what;
        u64 bits;
        u32 expected;
    };
    // The range rows follow from the exponent. 0x47E is 1150, and 1150 - 1023 = 127 still fits an
    // F32, while 0x47F gives 128 and becomes infinity. 0x381 gives -126, the smallest normal
    // exponent, while 0x380 gives -127 and becomes zero however large its fraction. The low 29
    // fraction bits are dropped, so 0x3FF000001FFFFFFF is still 1.0.
    const Row rows[] = {
        {"1.0", 0x3FF0000000000000, 0x3F800000},
        {"positive zero", 0, 0},
        {"negative zero", 0x8000000000000000, 0x80000000},
        {"infinity", 0x7FF0000000000000, 0x7F800000},
        {"negative infinity", 0xFFF0000000000000, 0xFF800000},
        {"NaN with a high fraction bit", 0x7FF8000000000000, 0x7FC00000},
        {"NaN with low fraction bits only", 0x7FF0000000000001, 0x7FC00000},
        {"negative NaN with low bits only", 0xFFF00000000000FF, 0xFFC00000},
        {"too large", std::bit_cast<u64>(1e300), 0x7F800000},
        {"too large, negative", std::bit_cast<u64>(-1e300), 0xFF800000},
        {"too small", std::bit_cast<u64>(1e-300), 0},
        {"too small, negative", std::bit_cast<u64>(-1e-300), 0x80000000},
        {"largest exponent kept", 0x47EFFFFFE0000000, 0x7F7FFFFF},
        {"first exponent past the range", 0x47F0000000000000, 0x7F800000},
        {"smallest exponent kept", 0x3810000000000000, 0x00800000},
        {"first exponent below the range", 0x380FFFFFFFFFFFFF, 0},
        // Exponent 0 keeps the top fraction bits as an F32 subnormal, so that an F32 subnormal
        // written out as a double comes back unchanged.
        {"subnormal", 0x0000000020000000, 0x00000001},
        {"fraction below the kept bits", 0x3FF000001FFFFFFF, 0x3F800000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(run(row.bits), row.expected);
    }
}

TEST(Fp64Lowering, F32ToPackedF64) {
    // out = UnpackDouble2x32(ConvertF64F32(x)) for x from an attribute, one per invocation.
    IR::Test::ProgramFixture f;
    IREmitter ir{*f.AddBlock()};
    const F32 x = ir.GetAttribute(Attribute::Param1);
    const Value halves = ir.UnpackDouble2x32(F64{ir.FPConvert(64, x)});
    // Component 0 is the low word of the double and component 1 the high word.
    Output(ir, U32{ir.CompositeExtract(halves, 0)}, 0);
    Output(ir, U32{ir.CompositeExtract(halves, 1)}, 1);
    f.Finish();
    const std::vector<f32> values{
        1.0f,        -2.5f, 0.0f, -0.0f, 3.0e38f, -1.0e-37f, std::numeric_limits<f32>::infinity(),
        0.333333343f};
    Inputs inputs;
    // The attribute holds one value per invocation, so the workgroup size has to match the length
    // of the list.
    inputs.workgroup_size = static_cast<u32>(values.size());
    for (const f32 v : values) {
        inputs.attributes[{Attribute::Param1, 0}].push_back(std::bit_cast<u32>(v));
    }
    // Normal values, zeros and infinities convert exactly: the outputs stay the same.
    ASSERT_TRUE(
        PassKeepsOutputs(f.program, inputs, "LowerFp64ToFp32", Optimization::LowerFp64ToFp32));

    // A subnormal keeps exponent 0 with its fraction moved into place; a NaN stays a NaN.
    inputs.workgroup_size = 2;
    // These two inputs stay out of the before-and-after comparison. Converted exactly, 0x00000001
    // is 2^-149, a normal double with high word 0x36A00000, whereas the lowered program keeps
    // exponent 0. The program was already lowered in place above, so it is run directly against
    // fixed results.
    inputs.attributes[{Attribute::Param1, 0}] = {0x00000001, 0x7FC00001};
    const Interp::Result result = Interp::Run(f.program, inputs);
    ASSERT_EQ(result.error, "");
    // An F32 fraction has 23 bits and an F64 fraction 52, so fraction bit 0 moves up by 29 and
    // stays in the low word.
    EXPECT_EQ(Output0(result, 0, 0), 1U << 29);
    EXPECT_EQ(Output0(result, 0, 1), 0U);
    EXPECT_EQ(Output0(result, 1, 0), 1U << 29);
    // The fraction 0x400001 shifted by 29 leaves 1 << 29 in the low word and 0x80000 in the high
    // word, which joins the all-ones exponent 0x7FF00000.
    EXPECT_EQ(Output0(result, 1, 1), 0x7FF80000U);
}

TEST(Fp64Lowering, OperationsNarrowWithTheirImmediates) {
    // ((d + 0.25) * d) compared, converted and unpacked: exact in both widths for these values.
    IR::Test::ProgramFixture f;
    IREmitter ir{*f.AddBlock()};
    const F64 d{ir.FPConvert(64, ir.GetAttribute(Attribute::Param1))};
    const F32F64 sum = ir.FPAdd(d, ir.Imm64(0.25));
    const F32F64 product = ir.FPMul(sum, d);
    const F32F64 clamped = ir.FPClamp(product, ir.Imm64(-4.0), ir.Imm64(100.0));
    const U1 less = ir.FPLessThan(clamped, ir.Imm64(2.0));
    Output(ir, ir.BitCast<U32>(less), 0);
    Output(ir, U32{ir.ConvertFToS(32, clamped)}, 1);
    // Only the high word is output. Its 20 fraction bits are enough to hold the short fractions of
    // these results.
    const Value halves = ir.UnpackDouble2x32(F64{clamped});
    Output(ir, U32{ir.CompositeExtract(halves, 1)}, 2);
    Output(ir, ir.BitCast<U32>(F32{ir.FPConvert(32, F64{ir.FPFloor(product)})}), 3);
    f.Finish();
    Inputs inputs;
    inputs.workgroup_size = 4;
    // The products are 2.625, 8.25, 0.75 and 147. Only 0.75 is below 2.0, and only 147 is changed
    // by the clamp, to 100, so both outcomes of the comparison and of the upper bound are covered.
    for (const f32 v : {1.5f, -3.0f, 0.75f, 12.0f}) {
        inputs.attributes[{Attribute::Param1, 0}].push_back(std::bit_cast<u32>(v));
    }
    ASSERT_TRUE(
        PassKeepsOutputs(f.program, inputs, "LowerFp64ToFp32", Optimization::LowerFp64ToFp32));
    // Equal outputs alone would not show that anything was narrowed. The handles taken while
    // building still refer to the rewritten instructions, so the opcodes and the immediate, now an
    // F32, can be checked directly.
    EXPECT_EQ(sum.Inst()->GetOpcode(), Opcode::FPAdd32);
    EXPECT_EQ(sum.Inst()->Arg(1), Value{0.25f});
    EXPECT_EQ(less.Inst()->GetOpcode(), Opcode::FPOrdLessThan32);
}

// ---------------------------------------------------------------------------------------------
// Float class tests

// One value of each class, in class-bit order.
constexpr std::array<u32, 10> CLASS_VALUES{
    0x7F800001, // signalling NaN
    0x7FC00000, // quiet NaN
    0xFF800000, // negative infinity
    0xBFC00000, // negative normal
    0x80000001, // negative denormal
    0x80000000, // negative zero
    0x00000000, // positive zero
    0x00000001, // positive denormal
    0x40000000, // positive normal
    0x7F800000, // positive infinity
};

// The class bit of a value, from the standard library's view of it.
u32 ClassBit(u32 bits) {
    const f32 v = std::bit_cast<f32>(bits);
    const bool negative = std::signbit(v);
    switch (std::fpclassify(v)) {
    case FP_NAN:
        // fpclassify does not separate the two kinds of NaN, so the top fraction bit decides:
        // 0x7FC00000 has it set and gives 1, 0x7F800001 does not and gives 0.
        return (bits & 0x400000U) != 0 ? 1 : 0;
    case FP_INFINITE:
        return negative ? 2 : 9;
    case FP_NORMAL:
        return negative ? 3 : 8;
    case FP_SUBNORMAL:
        return negative ? 4 : 7;
    // Only zeros are left here. signbit tells them apart, which a comparison with 0 could not.
    default:
        return negative ? 5 : 6;
    }
}

// Builds a one-instruction class test, feeds it one value of each class and checks every answer
// against the mask. The tests differ in whether the mask is an immediate or is read from S0 at run
// time.
class ClassMasks : public ::testing::Test {
protected:
    // out = FPCmpClass32(x, mask) with x one class value per invocation.
    static IR::Test::ProgramFixture* Build(IR::Test::ProgramFixture& f, const Value& mask_imm) {
        IREmitter ir{*f.AddBlock()};
        const F32 x = ir.GetAttribute(Attribute::Param1);
        // An empty value selects the run-time form, which lets one program serve for all masks.
        const Value mask = mask_imm.IsEmpty() ? Value{ir.GetUserData(ScalarReg::S0)} : mask_imm;
        const U1 test{Value{&*ir.block->AppendNewInst(Opcode::FPCmpClass32, {x, mask})}};
        Output(ir, ir.BitCast<U32>(test));
        f.Finish();
        return &f;
    }

    static Inputs ClassInputs(u32 mask) {
        Inputs inputs;
        inputs.workgroup_size = CLASS_VALUES.size();
        // Set for both forms; a program with an immediate mask does not read it.
        inputs.user_data = {mask};
        inputs.attributes[{Attribute::Param1, 0}] = {CLASS_VALUES.begin(), CLASS_VALUES.end()};
        return inputs;
    }

    // A failed ASSERT leaves only this helper, so a caller looping over masks goes on to the next
    // one.
    static void ExpectClasses(const Interp::Result& result, u32 mask) {
        ASSERT_EQ(result.error, "");
        for (u32 i = 0; i < CLASS_VALUES.size(); ++i) {
            // With mask 0x204, bits 2 and 9, the two infinities give 1 and the other eight values
            // give 0.
            ASSERT_EQ(Output0(result, i), (mask >> ClassBit(CLASS_VALUES[i])) & 1)
                << "mask " << mask << " value " << std::hex << CLASS_VALUES[i];
        }
    }
};

TEST_F(ClassMasks, EveryMaskAsAnImmediate) {
    // Ten class bits make 1024 masks. The pass rewrites the program in place, so each mask needs a
    // new one.
    for (u32 mask = 0; mask < 1024; ++mask) {
        IR::Test::ProgramFixture f;
        Build(f, Value{mask});
        Optimization::LowerHardwareIntrinsics(f.program);
        ASSERT_EQ(FindProblems(f.program), std::vector<std::string>{}) << mask;
        ExpectClasses(Interp::Run(f.program, ClassInputs(mask)), mask);
    }
}

TEST_F(ClassMasks, EveryMaskAtRunTime) {
    IR::Test::ProgramFixture f;
    Build(f, Value{});
    // The pass sees the mask only as a register read. Its result is compared once with the
    // original behaviour, using 0x207, and the same lowered program must then answer correctly for
    // every mask.
    ASSERT_TRUE(PassKeepsOutputs(f.program, ClassInputs(0x207), "LowerHardwareIntrinsics",
                                 Optimization::LowerHardwareIntrinsics));
    for (u32 mask = 0; mask < 1024; ++mask) {
        ExpectClasses(Interp::Run(f.program, ClassInputs(mask)), mask);
    }
}

TEST_F(ClassMasks, ShortFormsForExactMasks) {
    struct Row {
        u32 mask;
        Opcode op;
    };
    // 0x3 is both NaN bits, 0x204 both infinities, 0x1F8 the six finite classes, and 0x207 the
    // remaining four, NaNs and infinities together. Wrong output is covered by the other tests;
    // this one pins the form chosen.
    for (const Row& row : {Row{0x3, Opcode::FPIsNan32}, Row{0x204, Opcode::FPIsInf32},
                           Row{0x1F8, Opcode::LogicalNot}, Row{0x207, Opcode::INotEqual32}}) {
        IR::Test::ProgramFixture f;
        Build(f, Value{row.mask});
        Optimization::LowerHardwareIntrinsics(f.program);
        // The output's bit cast reads the lowered test.
        const Inst* output = nullptr;
        // The U1 to U32 bit cast appears in the block as a SelectU32 with the test as its
        // condition. The last match is kept, so the output's select must stay the last one in the
        // block.
        for (const Inst& inst : *f.program.blocks.front()) {
            if (inst.GetOpcode() == Opcode::SelectU32) {
                output = &inst;
            }
        }
        ASSERT_NE(output, nullptr);
        EXPECT_EQ(output->Arg(0).Inst()->GetOpcode(), row.op) << row.mask;
    }
}

} // namespace
} // namespace fp_passes_test
} // namespace Shader::IR
