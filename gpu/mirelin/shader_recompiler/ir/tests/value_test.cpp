/*
 * Checks the value layer of the IR: how type sets print and compare, when two values are equal and
 * hash alike, which typed wrapper accepts which value, and where register arithmetic stops. Tables
 * drive the comparisons, so a new kind usually needs just one more row. Expectations of a fatal
 * stop live in suites aliased to the shared IrTest fixture, which also supplies blocks for
 * instructions with a real result type. Where identity or a type is enough, an instruction is
 * built directly on the stack.
 */
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/tests/ir_test_util.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {
namespace {

using Test::IrTest;

TEST(IrType, NamesJoinSetBitsLowestFirst) {
    // The member names by bit number, as the IR's type table gives them.
    const char* const names[] = {
        "Opaque", "ScalarReg", "VectorReg", "VirtualReg", "Attribute", "Patch", "U1",
        "U8",     "U16",       "U32",       "U64",        "F16",       "F32",   "F64",
        "U32x2",  "U32x3",     "U32x4",     "F16x2",      "F16x3",     "F16x4", "F32x2",
        "F32x3",  "F32x4",     "F64x2",     "F64x3",      "F64x4",     "StringLiteral"};
    std::string all;
    // Each bit is tested alone first, so a name that is out of order fails on its own bit. The
    // joined string grows alongside and serves as the expected name of the full mask, (1 << 27) -
    // 1.
    for (u32 bit = 0; bit < 27; ++bit) {
        EXPECT_EQ(NameOf(static_cast<Type>(1U << bit)), names[bit]);
        all += (bit == 0 ? "" : "|");
        all += names[bit];
    }
    EXPECT_EQ(NameOf(static_cast<Type>((1U << 27) - 1)), all);
    EXPECT_EQ(NameOf(Type::Void), "Void");
    // Output follows bit order, not operand order: U32 is bit 9 and F32 is bit 12, so U32 is
    // printed first although F32 is written first.
    EXPECT_EQ(NameOf(Type::F32 | Type::U32), "U32|F32");
    EXPECT_EQ(fmt::format("{}", Type::U64 | Type::F64), "U64|F64");
}

TEST(IrType, Compatibility) {
    struct Case {
        Type a, b;
        bool compatible;
    };
    // Compatibility is equality with Opaque as a wildcard, not a subset test. The last row pins
    // this: U32 is a member of U32|F32, yet the two are incompatible.
    const Case cases[] = {
        {Type::Opaque, Type::F32, true},  {Type::F32, Type::Opaque, true},
        {Type::U32, Type::U32, true},     {Type::U32, Type::F32, false},
        {Type::Void, Type::Void, true},   {Type::U32, Type::U32 | Type::F32, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AreTypesCompatible(c.a, c.b), c.compatible) << NameOf(c.a) << " " << NameOf(c.b);
    }
}

TEST(IrValue, EqualityAndHashByKind) {
    // The exponent bits are all ones and the mantissa is not zero, so this is a NaN. Float
    // comparison would call it unequal even to itself; equality of values must go by bits.
    const float nan_a = std::bit_cast<float>(0x7FC00123U);
    const float nan_b = std::bit_cast<float>(0x7FC00123U);
    // Two texts with equal content at different addresses.
    char text_a[] = "x = {}";
    char text_b[] = "x = {}";
    // With one shared address the "equal strings" row would pass on pointer comparison alone and
    // prove nothing about content.
    ASSERT_NE(static_cast<void*>(text_a), static_cast<void*>(text_b));
    Inst inst_a{Opcode::GetScc, 0};
    Inst inst_b{Opcode::GetScc, 0};

    struct Case {
        const char* what;
        Value a, b;
        bool equal;
    };
    // Floats differ when their bits do: +0 is 0x00000000 and -0 is 0x80000000. The kind also takes
    // part, so 7 as u32 and 7 as u64 are different values, as are an empty value and a u32 zero.
    const Case cases[] = {
        {"void", Value{}, Value{}, true},
        {"f32 +0 and -0", Value{0.0f}, Value{-0.0f}, false},
        {"f32 same NaN bits", Value{nan_a}, Value{nan_b}, true},
        {"f64 +0 and -0", Value{0.0}, Value{-0.0}, false},
        {"equal strings", Value{static_cast<const char*>(text_a)},
         Value{static_cast<const char*>(text_b)}, true},
        {"different strings", Value{"a"}, Value{"b"}, false},
        {"same instruction", Value{&inst_a}, Value{&inst_a}, true},
        {"different instructions", Value{&inst_a}, Value{&inst_b}, false},
        {"u32 and u64 of one number", Value{u32{7}}, Value{u64{7}}, false},
        {"u32", Value{u32{0xDEADBEEF}}, Value{u32{0xDEADBEEF}}, true},
        {"u16", Value{u16{5}}, Value{u16{6}}, false},
        {"u8", Value{u8{200}}, Value{u8{200}}, true},
        {"u1", Value{true}, Value{false}, false},
        {"sgpr", Value{ScalarReg::S3}, Value{ScalarReg::S3}, true},
        {"vgpr", Value{VectorReg::V3}, Value{VectorReg::V4}, false},
        {"attribute", Value{Attribute::Param7}, Value{Attribute::Param7}, true},
        {"u64", Value{~u64{0}}, Value{~u64{0}}, true},
        {"void and u32 0", Value{}, Value{u32{0}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
        // Equal values must hash alike, or a hash map would miss them. String literals are left
        // out because Hash passes them to PayloadBits, which has no case for that kind.
        if (c.equal && c.a.Kind() != Type::StringLiteral) {
            EXPECT_EQ(c.a.Hash(), c.b.Hash());
            EXPECT_EQ(std::hash<Value>{}(c.a), c.a.Hash());
        }
    }
    // Void is 0, so both inputs of Mix are 0 and its additive constant is all that remains.
    EXPECT_EQ(Value{}.Hash(), 0x9E3779B9U);
    // An instruction hashes to its own address, without mixing.
    EXPECT_EQ(Value{&inst_a}.Hash(), reinterpret_cast<uptr>(&inst_a));
    EXPECT_NE(Value{0.0f}.Hash(), Value{-0.0f}.Hash());
    EXPECT_NE(Value{u32{1}}.Hash(), Value{u32{2}}.Hash());
}

TEST(IrValue, ReadersAndKinds) {
    // The second constructor argument carries the result type of a phi, which is why Type() below
    // gives F32 although the phi has no operands.
    Inst phi{Opcode::Phi, static_cast<u64>(Type::F32)};
    const Value phi_value{&phi};
    EXPECT_TRUE(phi_value.IsPhi());
    EXPECT_FALSE(phi_value.IsImmediate());
    EXPECT_EQ(phi_value.Type(), Type::F32);
    EXPECT_EQ(phi_value.TryInst(), &phi);

    const Value imm{u32{42}};
    EXPECT_TRUE(imm.IsImmediate());
    EXPECT_FALSE(imm.IsPhi());
    EXPECT_EQ(imm.TryInst(), nullptr);
    EXPECT_EQ(imm.U32(), 42U);
    EXPECT_TRUE(Value{}.IsEmpty());
    // An empty value counts as immediate too, so IsImmediate alone does not show that there is a
    // constant to read.
    EXPECT_TRUE(Value{}.IsImmediate());
    EXPECT_EQ(Value{VirtualReg(9, Type::U64)}.VirtualReg(), VirtualReg(9, Type::U64));
    EXPECT_EQ(Value{Patch::Component3}.Patch(), Patch::Component3);
    EXPECT_EQ(Value{2.5}.F64(), 2.5);
    EXPECT_STREQ(Value{"fmt"}.StringLiteral(), "fmt");
}

using IrValueDeath = IrTest;

// Equal kinds go on to PayloadBits, which stops on Patch and VirtualReg. Even comparing a value
// with itself is fatal, as there is no shortcut for identity. Values of different kinds return
// false before that point.
TEST_F(IrValueDeath, KindsWithoutEqualityAreFatal) {
    const Value patch{Patch::TessellationLodTop};
    const Value reg{VirtualReg{1, Type::U32}};
    EXPECT_FATAL((void)(patch == patch), "Invalid type Patch");
    EXPECT_FATAL((void)(reg == reg), "Invalid type VirtualReg");
    EXPECT_FATAL((void)reg.Hash(), "Invalid type VirtualReg");
    EXPECT_FATAL((void)patch.Hash(), "Invalid type Patch");
}

TEST_F(IrValueDeath, TypedValuesCheckTheirMask) {
    Block* const block = NewBlock();
    // The two results come from real instructions, so the wrappers have to ask the instruction for
    // its type; the value itself is tagged Opaque.
    const Value u32_result{&*block->AppendNewInst(Opcode::GetVccLo, {})};
    const Value f32_result{&*block->AppendNewInst(Opcode::FPSqrt, {Value{1.0f}})};
    EXPECT_EQ(U32{u32_result}.Inst(), u32_result.Inst());
    EXPECT_EQ(U32F32{f32_result}.Type(), Type::F32);
    // The message names the accepted mask first and the type found second.
    EXPECT_FATAL((void)U32{f32_result}, "Incompatible types U32 and F32");
    EXPECT_FATAL((void)F32F64{Value{u32{1}}}, "Incompatible types F32|F64 and U32");
    // An empty value is refused as well, so a typed wrapper cannot stand for an absent operand.
    EXPECT_FATAL((void)U32{Value{}}, "Incompatible types U32 and Void");
    // Narrowing a union-typed value checks what it holds.
    const U32F32 either{f32_result};
    EXPECT_EQ(F32{either}.Inst(), f32_result.Inst());
    EXPECT_FATAL((void)U32{either}, "Incompatible types U32 and F32");
}

TEST_F(IrValueDeath, VirtualRegisterOfOpaqueTypeIsFatal) {
    EXPECT_FATAL((void)VirtualReg(1, Type::Opaque), "Assertion Failed!");
}

TEST(IrRegisters, ArithmeticStaysInRange) {
    EXPECT_EQ(ScalarReg::S0 + 103, ScalarReg::S103);
    EXPECT_EQ(ScalarReg::S10 + -10, ScalarReg::S0);
    EXPECT_EQ(VectorReg::V200 + 55u, VectorReg::V255);
    // Arithmetic moves by numeric value and may pass from one group of attributes to another:
    // Param0 lies 32 above RenderTarget0.
    EXPECT_EQ(Attribute::RenderTarget0 + 32, Attribute::Param0);
    EXPECT_EQ(Attribute::Param30 + 1, Attribute::Param31);
    EXPECT_EQ(Attribute::Position3 + -3, Attribute::Position0);
}

using IrRegistersDeath = IrTest;

TEST_F(IrRegistersDeath, ArithmeticOutOfRangeIsFatal) {
    const char* const overflow = "Overflow on register arithmetic";
    const char* const underflow = "Underflow on register arithmetic";
    EXPECT_FATAL((void)(ScalarReg::S103 + 1), overflow);
    EXPECT_FATAL((void)(ScalarReg::S0 + -1), underflow);
    EXPECT_FATAL((void)(VectorReg::V255 + 1), overflow);
    // The low 32 bits of this offset are all zero, so an offset cut to 32 bits would give V1 again
    // and look valid.
    EXPECT_FATAL((void)(VectorReg::V1 + std::numeric_limits<s64>::min()), underflow);
    // Wrapping 64-bit addition would give 1 + (2^64 - 1) = 0, which is V0. The range check
    // therefore has to catch the offset before it can wrap.
    EXPECT_FATAL((void)(VectorReg::V1 + std::numeric_limits<u64>::max()), overflow);
    EXPECT_FATAL((void)(Attribute::Param31 + 1), overflow);
    EXPECT_FATAL((void)(Attribute::RenderTarget0 + -1), underflow);
}

TEST(IrRegisters, NamesAndSlots) {
    EXPECT_EQ(fmt::format("{}", ScalarReg::S5), "SGPR5");
    EXPECT_EQ(fmt::format("{}", VectorReg::V255), "VGPR255");
    EXPECT_EQ(fmt::format("{}", VirtualReg{3, Type::U32}), "REG3_U32");

    EXPECT_EQ(NameOf(Attribute::Depth), "Depth");
    EXPECT_EQ(NameOf(Attribute::IsHelperInvocation), "IsHelperInvocation");
    // Numbers without a member still print, with the number in the text, so a dump shows them.
    EXPECT_EQ(NameOf(static_cast<Attribute>(10)), "<reserved attribute 10>");
    EXPECT_EQ(NameOf(static_cast<Attribute>(31)), "<reserved attribute 31>");
    EXPECT_EQ(fmt::format("{}", Attribute::Param31), "Param31");
    EXPECT_EQ(NameOf(Patch::TessellationLodLeft), "TessellationLodLeft");
    EXPECT_EQ(NameOf(Patch::TessellationLodInteriorV), "TessellationLodInteriorV");
    EXPECT_EQ(NameOf(static_cast<Patch>(6)), "Component0");
    // Component n has the number 6 + n, so 125 is Component119.
    EXPECT_EQ(NameOf(static_cast<Patch>(125)), "Component119");
    EXPECT_EQ(fmt::format("{}", Patch::Component7), "Component7");

    // Slots of the per-block SSA array: SGPRs, VGPRs, then SCC..M0.
    EXPECT_EQ(RegTag::Scalar(ScalarReg::S103).Slot(), 103U);
    // The 104 SGPRs take slots 0 to 103. The 256 VGPRs follow from 104 to 359, and Scc to M0 take
    // 360 to 364.
    EXPECT_EQ(RegTag::Vector(VectorReg::V0).Slot(), 104U);
    EXPECT_EQ(RegTag::Vector(VectorReg::V255).Slot(), 359U);
    EXPECT_EQ(RegTag::Special(RegType::Scc).Slot(), 360U);
    EXPECT_EQ(RegTag::Special(RegType::M0).Slot(), 364U);
    EXPECT_FALSE(RegTag::Goto(3).HasSlot());
    EXPECT_FALSE(RegTag{}.HasSlot());
    EXPECT_EQ(RegTag::Virtual(VirtualReg{1, Type::U32}), RegTag::Virtual(VirtualReg{1, Type::U32}));
    // The type is part of a virtual register's identity: index 1 as U32 and index 1 as F32 are
    // separate variables.
    EXPECT_NE(RegTag::Virtual(VirtualReg{1, Type::U32}), RegTag::Virtual(VirtualReg{1, Type::F32}));
}

} // namespace
} // namespace Shader::IR
