/*
 * Pins the opcode table: the numeric value and name of chosen opcodes, their result and operand
 * types, and which of them report side effects. The tests walk the table by casting integers from
 * 0 up to NUM_OPCODES to Opcode, so they rely on the values being contiguous. Inserting, removing
 * or moving an opcode shifts the ones after it, and the count, the landmarks and the side-effect
 * ranges then have to be updated together.
 */
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {
namespace {

TEST(IrOpcodes, CountNamesAndFamilyBoundaries) {
    // One more than the last landmark, Memtime at 415, since numbering starts at 0.
    EXPECT_EQ(Detail::NUM_OPCODES, 416U);
    // The first (and some last) members of each family at their documented values.
    struct Landmark {
        u32 value;
        const char* name;
    };
    // Neighbouring pairs fix where one group ends and the next begins, such as 97 and 98 for
    // buffer loads and stores, or 130 and 131 for buffer atomics and composites. When an opcode is
    // inserted, the landmarks above it still pass and those below it fail, which narrows down the
    // place.
    const Landmark landmarks[] = {
        {0, "Phi"},
        {1, "Void"},
        {15, "EmitPrimitive"},
        {16, "LoadSharedU16"},
        {19, "WriteSharedU16"},
        {45, "SharedAtomicCmpSwap64"},
        {46, "GetUserData"},
        {58, "SetAttribute"},
        {60, "SetPatch"},
        {62, "SetTcsGenericAttribute"},
        {63, "ReadTcsGenericOuputAttribute"},
        {76, "SetM0"},
        {77, "UndefU1"},
        {86, "LoadBufferU8"},
        {97, "LoadBufferFormatF32"},
        {98, "StoreBufferU8"},
        {130, "BufferAtomicFCmpSwap32"},
        {131, "CompositeConstructU32x2"},
        {157, "SelectU1"},
        {161, "BitCastU16F16"},
        {197, "FPAbs32"},
        {274, "FPCmpClass32"},
        {275, "IAdd32"},
        {349, "UGreaterThanEqual64"},
        {350, "LogicalOr"},
        {354, "ConvertS32F32"},
        {372, "ConvertS32S16"},
        {373, "ImageHandle"},
        {385, "ImageWrite"},
        {399, "ImageAtomicCmpSwap32"},
        {400, "CubeFaceIndex"},
        {415, "Memtime"},
    };
    for (const Landmark& landmark : landmarks) {
        EXPECT_EQ(NameOf(static_cast<Opcode>(landmark.value)), landmark.name) << landmark.value;
    }
    EXPECT_EQ(fmt::format("{}", Opcode::FPAdd32), "FPAdd32");

    std::set<std::string_view> names;
    for (u32 op = 0; op < Detail::NUM_OPCODES; ++op) {
        // insert reports false for a name already in the set, so two opcodes sharing a name fail
        // here with the later value printed. The set stores views, so the names must outlive the
        // loop.
        EXPECT_TRUE(names.insert(NameOf(static_cast<Opcode>(op))).second) << op;
    }
}

TEST(IrOpcodes, ResultAndArgumentTypes) {
    struct Row {
        Opcode op;
        Type result;
        std::vector<Type> args;
    };
    using enum Type;
    // Within this function U32, F32 and the like mean Type enumerators and hide the typed values
    // of the same names in Shader::IR. Signed operations use the unsigned types: ConvertS32S8
    // takes U8 and yields U32.
    const Row rows[] = {
        {Opcode::Phi, Opaque, {}},
        {Opcode::LaneId, U32, {}},
        {Opcode::UndefU32x3, U32x3, {}},
        {Opcode::DebugPrint, Type::Void, {StringLiteral, Opaque, Opaque, Opaque, Opaque}},
        {Opcode::ImageWrite, Type::Void, {Opaque, Opaque, U32, U32, F32x4}},
        {Opcode::ImageSampleRaw, F32x4, {Opaque, Opaque, F32x4, F32x4, F32x4, F32}},
        {Opcode::CompositeShuffleU32x4, U32x4, {U32x4, U32x4, U32, U32, U32, U32}},
        {Opcode::CompositeConstructF32x2x2, F32x4, {F32x2, F32x2}},
        {Opcode::CompositeExtractF32x3, F32, {F32x3, U32}},
        {Opcode::SharedAtomicCmpSwap64, U64, {U32, U64, U64}},
        {Opcode::SharedAtomicDec32, U32, {U32, U32}},
        {Opcode::BufferAtomicFCmpSwap32, F32, {Opaque, Opaque, F32, F32}},
        {Opcode::BufferAtomicInc32, U32, {Opaque, Opaque, U32}},
        {Opcode::BufferAtomicSMax64, U64, {Opaque, Opaque, U64}},
        {Opcode::StoreBufferFormatF32, Type::Void, {Opaque, Opaque, F32x4}},
        {Opcode::GetVirtualRegister, Opaque, {VirtualReg}},
        {Opcode::SetVirtualRegister, Type::Void, {VirtualReg, Opaque}},
        {Opcode::GetAttribute, F32, {Attribute, U32, U32}},
        {Opcode::SetPatch, Type::Void, {Patch, F32}},
        {Opcode::UnpackUfloat10_11_11, F32x3, {U32}},
        {Opcode::PackSnorm2_10_10_10, U32, {F32x4}},
        {Opcode::PackHalf2x16, U32, {F32x2}},
        {Opcode::FPFrexpExp64, U32, {F64}},
        {Opcode::FPUnordGreaterThanEqual64, U1, {F64, F64}},
        {Opcode::FPLdexp, F32, {F32, U32}},
        {Opcode::FPMedTri32, F32, {F32, F32, F32}},
        {Opcode::IAddCarry32, U32x2, {U32, U32}},
        {Opcode::BitFieldInsert64, U64, {U64, U64, U32, U32}},
        {Opcode::ShiftRightArithmetic64, U64, {U64, U32}},
        {Opcode::MaskedBitCount32, U32, {U32, U32, U1}},
        {Opcode::UClamp32, U32, {U32, U32, U32}},
        {Opcode::INotEqual64, U1, {U64, U64}},
        {Opcode::ConvertS32S8, U32, {U8}},
        {Opcode::ConvertF64U32, F64, {U32}},
        {Opcode::ConvertF16F32, F16, {F32}},
        {Opcode::ImageHandle, Opaque, {U32x4, U32x4}},
        {Opcode::ImageAtomicFMin32, F32, {Opaque, Opaque, F32}},
        {Opcode::ImageAtomicCmpSwap32, U32, {Opaque, Opaque, U32, U32}},
        {Opcode::ImageQueryDimensions, U32x4, {Opaque, U32, U1}},
        {Opcode::InverseBallot, U1, {U64}},
        {Opcode::Memtime, U64, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(NameOf(row.op));
        EXPECT_EQ(TypeOf(row.op), row.result);
        // A wrong operand count ends the whole test, so the rows after it are not checked in that
        // run.
        ASSERT_EQ(NumArgsOf(row.op), row.args.size());
        for (std::size_t i = 0; i < Detail::MAX_ARGS; ++i) {
            // Slots past the last operand must read as Void, up to MAX_ARGS. For ConvertS32S8,
            // slot 0 is U8 and the rest are Void; for LaneId every slot is Void.
            EXPECT_EQ(ArgTypeOf(row.op, i), i < row.args.size() ? row.args[i] : Type::Void) << i;
        }
    }
}

TEST(IrOpcodes, SideEffects) {
    // The documented ranges: 2..7, 10..15, 19..45, 58, 60, 62, 98..130 and 385..399.
    const auto expected = [](u32 op) {
        // The ranges line up with the landmarks: 19 to 45 runs from WriteSharedU16 to
        // SharedAtomicCmpSwap64, 98 to 130 covers buffer stores and atomics, and 385 to 399 covers
        // ImageWrite through ImageAtomicCmpSwap32. The single values 58, 60 and 62 are
        // SetAttribute, SetPatch and SetTcsGenericAttribute.
        return (op >= 2 && op <= 7) || (op >= 10 && op <= 15) || (op >= 19 && op <= 45) ||
               op == 58 || op == 60 || op == 62 || (op >= 98 && op <= 130) ||
               (op >= 385 && op <= 399);
    };
    u32 count = 0;
    for (u32 op = 0; op < Detail::NUM_OPCODES; ++op) {
        const Opcode opcode = static_cast<Opcode>(op);
        // A phi keeps its operand storage; every other opcode takes the plain slots.
        Inst inst{opcode, 0};
        EXPECT_EQ(inst.MayHaveSideEffects(), expected(op)) << NameOf(opcode);
        count += inst.MayHaveSideEffects() ? 1 : 0;
    }
    // The ranges add up to 6 + 6 + 27 + 3 + 33 + 15 = 90. This total also catches an edit that
    // changes the lambda and the opcode list in the same way.
    EXPECT_EQ(count, 90U);
    // Register writes and lane appends count as free of side effects.
    for (const Opcode op : {Opcode::SetScalarRegister, Opcode::SetVirtualRegister,
                            Opcode::SetGotoVariable, Opcode::SetM0, Opcode::DataAppend}) {
        EXPECT_FALSE(Inst(op, 0).MayHaveSideEffects()) << NameOf(op);
    }
}

} // namespace
} // namespace Shader::IR
