/*
 * Drives an IR emitter against real blocks and checks which instructions come out, in which
 * sequence, with which operands and types. A test calls emitter methods, then reads the block back
 * through Opcodes and At, and in most cases hands its blocks to the verifier. The typed value an
 * emitter call returns refers to the instruction just appended or to an immediate, so results of
 * one call can be fed to the next and compared with operands later. Bad input is expected to end
 * the process, and those checks run in a child process, so nothing they emit reaches the blocks of
 * the running test.
 */
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/tests/ir_test_util.h"
#include "shader_recompiler/ir/verify.h"

namespace Shader::IR {
namespace {

// The base class is constructed first, so the pools and the block list already exist when NewBlock
// is called here. The emitter then starts on an empty block.
class IrEmitter : public Test::IrTest {
protected:
    IrEmitter() : block{NewBlock()}, ir{*block} {}

    std::vector<Opcode> Emitted() const {
        return Opcodes(*block);
    }

    // Covers every block made through NewBlock so far, not just the fixture's own one. Comparing
    // with an empty vector makes a failure print the problems found.
    void ExpectWellFormed() {
        EXPECT_EQ(FindProblems(blocks), std::vector<std::string>{});
    }

    // Must stay declared above ir: members are initialised in declaration order, and ir is built
    // from *block.
    Block* block;
    IREmitter ir;
};

using Ops = std::vector<Opcode>;

TEST_F(IrEmitter, AppendsToAnEmptyBlockInEmissionSequence) {
    const U1 scc = ir.GetScc();
    ir.SetExec(scc);
    ir.Barrier();
    EXPECT_EQ(Emitted(), (Ops{Opcode::GetScc, Opcode::SetExec, Opcode::Barrier}));
    EXPECT_EQ(At(*block, 1)->Arg(0), scc);
    ExpectWellFormed();
}

TEST_F(IrEmitter, InsertsBeforeItsPosition) {
    ir.Epilogue();
    // begin() points at Epilogue here, so this second emitter inserts in front of it while ir goes
    // on working on the same block.
    IREmitter before{*block, block->begin()};
    const U32 m0 = before.GetM0();
    before.SetVccLo(m0);
    EXPECT_EQ(Emitted(), (Ops{Opcode::GetM0, Opcode::SetVccLo, Opcode::Epilogue}));
    // The insertion point does not move: the next emission still lands right before Epilogue.
    before.Prologue();
    EXPECT_EQ(Emitted(),
              (Ops{Opcode::GetM0, Opcode::SetVccLo, Opcode::Prologue, Opcode::Epilogue}));
    ExpectWellFormed();
}

TEST_F(IrEmitter, Immediates) {
    // A signed argument keeps its bits but becomes a U32 immediate, so -1 reads back as
    // 0xFFFFFFFF. The 64-bit form does the same: -2 equals ~1.
    EXPECT_EQ(ir.Imm32(-1).U32(), 0xFFFFFFFFU);
    EXPECT_EQ(ir.Imm32(-1).Type(), Type::U32);
    EXPECT_EQ(ir.Imm32(1.5f).Type(), Type::F32);
    EXPECT_EQ(ir.Imm32(1.5f).F32(), 1.5f);
    EXPECT_EQ(ir.Imm64(s64{-2}).U64(), ~u64{1});
    EXPECT_EQ(ir.Imm64(0.25).Type(), Type::F64);
    EXPECT_EQ(ir.Imm16(0xBEEF).U16(), 0xBEEF);
    EXPECT_EQ(ir.Imm8(200).Type(), Type::U8);
    EXPECT_TRUE(ir.Imm1(true).U1());
    // Immediates are plain values and not instructions, so creating them must leave the block
    // untouched.
    EXPECT_TRUE(block->empty());
}

TEST_F(IrEmitter, BitCastsAndSelect) {
    const U1 scc = ir.GetScc();
    // A U1 has no bit pattern to reinterpret, so this cast becomes a select between 1 and 0 on the
    // condition.
    const U32 as_u32 = ir.BitCast<U32>(scc);
    const Inst* select = as_u32.Inst();
    EXPECT_EQ(select->GetOpcode(), Opcode::SelectU32);
    EXPECT_EQ(select->Arg(0), scc);
    EXPECT_EQ(select->Arg(1), Value{u32{1}});
    EXPECT_EQ(select->Arg(2), Value{u32{0}});

    const F32 as_f32 = ir.BitCast<F32>(as_u32);
    EXPECT_EQ(as_f32.Inst()->GetOpcode(), Opcode::BitCastF32U32);
    // Casting back appends a second instruction; the emitter does not fold the round trip into
    // as_u32.
    EXPECT_EQ(ir.BitCast<U32>(as_f32).Inst()->GetOpcode(), Opcode::BitCastU32F32);
    const F16 half = ir.BitCast<F16>(ir.Imm16(0x3C00));
    EXPECT_EQ(half.Inst()->GetOpcode(), Opcode::BitCastF16U16);
    EXPECT_EQ(ir.BitCast<U16>(half).Inst()->GetOpcode(), Opcode::BitCastU16F16);

    struct Case {
        Value value;
        Opcode op;
    };
    const Case cases[] = {
        {ir.Imm1(true), Opcode::SelectU1},
        {ir.Imm32(7U), Opcode::SelectU32},
        {ir.Imm64(u64{7}), Opcode::SelectU64},
        {ir.Imm32(7.0f), Opcode::SelectF32},
    };
    // Each case passes one value as both arms, so the type picks the opcode and the result type
    // has to follow the arms.
    for (const Case& c : cases) {
        const Value selected = ir.Select(scc, c.value, c.value);
        EXPECT_EQ(selected.Inst()->GetOpcode(), c.op);
        EXPECT_EQ(selected.Type(), c.value.Type());
        EXPECT_EQ(selected.Inst()->Arg(0), scc);
        EXPECT_EQ(selected.Inst()->Arg(1), c.value);
    }
    ExpectWellFormed();

    // The arms agree here, so the stop comes from U16 having no select opcode. The next check uses
    // two supported types that differ.
    EXPECT_FATAL((void)ir.Select(scc, ir.Imm16(1), ir.Imm16(2)), "Invalid type U16");
    EXPECT_FATAL((void)ir.Select(scc, ir.Imm32(1U), ir.Imm32(1.0f)),
                 "Mismatching types U32 and F32");
}

TEST_F(IrEmitter, RegisterAccess) {
    const U32 s103 = ir.GetScalarReg(ScalarReg::S103);
    EXPECT_EQ(s103.Inst()->GetOpcode(), Opcode::GetScalarRegister);
    EXPECT_EQ(s103.Inst()->Arg(0), Value{ScalarReg::S103});
    // Vector registers are read as U32, so asking for F32 gives two instructions, the read and a
    // bit cast, and the returned value refers to the cast.
    const F32 v255 = ir.GetVectorReg<F32>(VectorReg::V255);
    EXPECT_EQ(v255.Inst()->GetOpcode(), Opcode::BitCastF32U32);
    // Three instructions exist at this point: the scalar read, the vector read and its cast. The
    // tail compared below therefore starts at index 3.
    const std::size_t before = block->instructions.size();

    // Register writes take U32. The F32 values for V1 and S0 are each preceded by a cast, while
    // the U32 for V2 is written directly.
    ir.SetVectorReg(VectorReg::V1, v255);
    ir.SetVectorReg(VectorReg::V2, s103);
    ir.SetScalarReg(ScalarReg::S0, ir.Imm32(2.0f));
    const Ops all = Emitted();
    const Ops tail(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(tail, (Ops{Opcode::BitCastU32F32, Opcode::SetVectorRegister,
                         Opcode::SetVectorRegister, Opcode::BitCastU32F32,
                         Opcode::SetScalarRegister}));
    EXPECT_EQ(Emitted(), (Ops{Opcode::GetScalarRegister, Opcode::GetVectorRegister,
                              Opcode::BitCastF32U32, Opcode::BitCastU32F32,
                              Opcode::SetVectorRegister, Opcode::SetVectorRegister,
                              Opcode::BitCastU32F32, Opcode::SetScalarRegister}));
    // Index 5 is the write to V2: three reads and casts, then the cast and write for V1, come
    // before it.
    EXPECT_EQ(At(*block, 5)->Arg(1), s103);

    const VirtualReg reg{5, Type::U64};
    // The opcode itself yields Opaque, so the U64 type has to come from the register operand.
    const Value read = ir.GetVirtualReg(reg);
    EXPECT_EQ(read.Type(), Type::U64);
    ir.SetVirtualReg(reg, read);
    const U1 goto_var = ir.GetGotoVariable(3);
    EXPECT_EQ(goto_var.Inst()->Arg(0), Value{u32{3}});
    ir.SetGotoVariable(3, goto_var);
    EXPECT_EQ(ir.GetUserData(ScalarReg::S2).Inst()->Arg(0), Value{ScalarReg::S2});
    ExpectWellFormed();

    // S103 and V255 were accepted above, so 104 and 256 probe the first index past each range.
    // GetUserData checks its register as well.
    EXPECT_FATAL((void)ir.GetScalarReg(static_cast<ScalarReg>(104)), "Assertion Failed!");
    EXPECT_FATAL((void)ir.GetUserData(ScalarReg::Max), "Assertion Failed!");
    EXPECT_FATAL((void)ir.GetVectorReg(VectorReg::Max), "Assertion Failed!");
    EXPECT_FATAL(ir.SetScalarReg(ScalarReg::Max, s103), "Assertion Failed!");
    EXPECT_FATAL(ir.SetVectorReg(static_cast<VectorReg>(256), s103), "Assertion Failed!");
}

TEST_F(IrEmitter, Conditions) {
    using enum Opcode;
    struct Case {
        IR::Condition cond;
        Ops emitted;
    };
    // Each "nz" row is the matching "z" row plus a LogicalNot. For EXEC, Ballot collects the
    // lanes' bits into one 64-bit mask that is compared with zero, whereas LaneActive uses the bit
    // directly.
    const Case cases[] = {
        {IR::Condition::False, {}},
        {IR::Condition::True, {}},
        {IR::Condition::Scc0, {GetScc, LogicalNot}},
        {IR::Condition::Scc1, {GetScc}},
        // VCC and EXEC are tested whole, the same in every lane.
        {IR::Condition::Vccz, {GetVccLo, GetVccHi, CompositeConstructU32x2, PackUint2x32, IEqual64}},
        {IR::Condition::Vccnz,
         {GetVccLo, GetVccHi, CompositeConstructU32x2, PackUint2x32, IEqual64, LogicalNot}},
        {IR::Condition::Execz, {GetExec, Ballot, IEqual64}},
        {IR::Condition::Execnz, {GetExec, Ballot, IEqual64, LogicalNot}},
        // The guard of lane-dependent work: this lane's bit.
        {IR::Condition::LaneActive, {GetExec}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<u32>(c.cond));
        // A new block per case keeps the sequences apart, so each comparison starts at the first
        // instruction.
        Block* const fresh = NewBlock();
        IREmitter emitter{*fresh};
        const U1 result = emitter.Condition(c.cond);
        EXPECT_EQ(Opcodes(*fresh), c.emitted);
        if (c.emitted.empty()) {
            // True and False need no code and come back as U1 immediates, which is why their
            // expected sequences are empty.
            EXPECT_EQ(result, Value{c.cond == IR::Condition::True});
        } else {
            // The result is the last instruction, and each one feeds the next.
            EXPECT_EQ(result.Inst(), &fresh->instructions.back());
        }
    }
    ExpectWellFormed();

    // VCC is joined low half first.
    Block* const vcc = NewBlock();
    IREmitter emitter{*vcc};
    const U1 zero = emitter.Condition(IR::Condition::Vccz);
    // Positions follow the Vccz row: 0 and 1 read the halves, 2 joins them, 3 packs them into a
    // U64 and 4 compares that with zero.
    const Inst* const construct = At(*vcc, 2);
    EXPECT_EQ(construct->Arg(0).Inst(), At(*vcc, 0));
    EXPECT_EQ(construct->Arg(1).Inst(), At(*vcc, 1));
    EXPECT_EQ(zero.Inst()->Arg(0).Inst(), At(*vcc, 3));
    EXPECT_EQ(zero.Inst()->Arg(1), Value{u64{0}});

    // The value 9 matches none of the conditions tested above. A new condition that takes this
    // number would need another value here.
    EXPECT_FATAL((void)ir.Condition(static_cast<IR::Condition>(9)), "Unreachable code!");
}

TEST_F(IrEmitter, AttributesAndPatches) {
    // Component 2 and index 1 differ on purpose of the check: swapped operands would be noticed.
    const F32 value = ir.GetAttribute(Attribute::Param3, 2, 1);
    const Inst* get = value.Inst();
    EXPECT_EQ(get->Arg(0), Value{Attribute::Param3});
    EXPECT_EQ(get->Arg(1), Value{u32{2}});
    EXPECT_EQ(get->Arg(2), Value{u32{1}});
    ir.SetAttribute(Attribute::RenderTarget1, value, 3);
    const Inst* set = &block->instructions.back();
    EXPECT_EQ(set->GetOpcode(), Opcode::SetAttribute);
    EXPECT_EQ(set->Arg(1), value);
    EXPECT_EQ(set->Arg(2), Value{u32{3}});
    // Without an explicit component, operand 1 must be 0.
    EXPECT_EQ(ir.GetAttributeU32(Attribute::InstanceId).Inst()->Arg(1), Value{u32{0}});
    EXPECT_EQ(ir.GetAttributeU1(Attribute::IsFrontFace).Type(), Type::U1);

    const U32 index = ir.Imm32(1U);
    const F32 generic = ir.GetTessGenericAttribute(index, ir.Imm32(2U), ir.Imm32(3U));
    ir.SetTcsGenericAttribute(generic, index, ir.Imm32(0U));
    // The value is the first operand here, unlike SetAttribute, where the attribute comes first
    // and the value second.
    EXPECT_EQ(block->instructions.back().Arg(0), generic);
    EXPECT_EQ(ir.ReadTcsGenericOuputAttribute(index, index, index).Inst()->GetOpcode(),
              Opcode::ReadTcsGenericOuputAttribute);
    // The nested GetPatch is emitted before SetPatch, because arguments are evaluated before the
    // call, so the last instruction is the write.
    ir.SetPatch(Patch::Component5, ir.GetPatch(Patch::TessellationLodLeft));
    EXPECT_EQ(block->instructions.back().Arg(0).Patch(), Patch::Component5);
    EXPECT_EQ(ir.GetPcLo(index).Type(), Type::U32);
    EXPECT_EQ(ir.Memtime().Type(), Type::U64);
    ExpectWellFormed();
}

TEST_F(IrEmitter, ControlOperations) {
    // ConditionRef on a constant still emits an instruction. Discard then selects its opcode by
    // overload: DiscardCond with a condition, Discard without.
    const U1 cond = ir.ConditionRef(ir.Imm1(true));
    ir.Discard(cond);
    ir.Discard();
    ir.SubgroupBarrier();
    ir.WorkgroupMemoryBarrier();
    ir.DeviceMemoryBarrier();
    ir.EmitVertex();
    ir.EmitPrimitive();
    EXPECT_EQ(Emitted(),
              (Ops{Opcode::ConditionRef, Opcode::DiscardCond, Opcode::Discard,
                   Opcode::SubgroupBarrier, Opcode::WorkgroupMemoryBarrier,
                   Opcode::DeviceMemoryBarrier, Opcode::EmitVertex, Opcode::EmitPrimitive}));
    ExpectWellFormed();
}

TEST_F(IrEmitter, DebugPrintFillsFourSlots) {
    static const char text[] = "lane {} value {}";
    const U32 lane = ir.GetM0();
    ir.DebugPrint(text, {lane});
    // DebugPrint has a fixed operand count, so three Void instructions are emitted ahead of it to
    // fill the unused slots.
    EXPECT_EQ(Emitted(), (Ops{Opcode::GetM0, Opcode::Void, Opcode::Void, Opcode::Void,
                              Opcode::DebugPrint}));
    const Inst* const print = &block->instructions.back();
    // num_args counts the values passed, not the placeholders: the text has two, yet one argument
    // gives 1.
    EXPECT_EQ(print->Flags<DebugPrintFlags>().num_args, 1U);
    EXPECT_EQ(print->Arg(0).StringLiteral(), text);
    EXPECT_EQ(print->Arg(1), lane);
    // Slot 0 holds the text and slot 1 the lane, so slots 2, 3 and 4 refer to the fillers at
    // positions 1, 2 and 3.
    for (std::size_t slot = 2; slot <= 4; ++slot) {
        EXPECT_EQ(print->Arg(slot).Inst(), At(*block, slot - 1)) << slot;
    }
    ExpectWellFormed();

    Block* const full = NewBlock();
    IREmitter emitter{*full};
    const Value four[]{lane, lane, lane, lane};
    // Four values occupy all slots, so no filler precedes the print. A fifth is fatal below.
    emitter.DebugPrint(text, four);
    EXPECT_EQ(Opcodes(*full), (Ops{Opcode::DebugPrint}));
    EXPECT_EQ(full->instructions.back().Flags<DebugPrintFlags>().num_args, 4U);

    EXPECT_FATAL(ir.DebugPrint(text, {lane, lane, lane, lane, lane}),
                 "DebugPrint only supports up to 4 format args");
}

TEST_F(IrEmitter, TypeRulesShared) {
    const Value u32 = ir.Imm32(1U);
    const Value f32 = ir.Imm32(1.0f);
    // Matching types simply return. The fatal calls show that a difference in the middle or in the
    // last place is caught and that the message lists every type passed.
    Detail::RequireMatchingTypes(u32, u32, u32, u32);
    EXPECT_FATAL(Detail::RequireMatchingTypes(u32, f32, u32),
                 "Mismatching types U32, F32, and U32");
    EXPECT_FATAL(Detail::RequireMatchingTypes(u32, u32, u32, f32),
                 "Mismatching types U32, U32, U32, and F32");
    // The expected text stops at the equals sign because the match is a search within the output,
    // so the function name that follows is left open.
    EXPECT_FATAL(Detail::ThrowInvalidType(Type::U16), "Invalid type = U16, functionName = ");
    // A typed result whose instruction yields another type is rejected.
    EXPECT_FATAL((void)U32{ir.GetAttribute(Attribute::Param0)}, "Incompatible types U32 and F32");
}

} // namespace
} // namespace Shader::IR
