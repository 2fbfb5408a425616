// The translator's core (block loop, dispatch, missing-opcode reports, fragment input layout)
// and its operand layer, on instructions assembled by LLVM and decoded by our decoder.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "translate_fixture.h"

namespace GcnTest {
namespace translate_test {
namespace {

using Shader::Gcn::GcnInst;
using Shader::Gcn::InstOperand;
using Shader::Gcn::OperandField;
namespace IR = Shader::IR;

// Later-generation forms that this generation's assembler cannot write, built from the field
// positions of their encodings.
// V_PK_FMA_F16 v3, v4, s5, v6: neg on src0 and src2, neg_hi on src1, op_sel on src2,
// op_sel_hi on src0 and src2, clamp.
constexpr std::uint32_t kPkFma[] = {
    0xCC000000u | (14u << 16) | (1u << 15) | (1u << 14) | (1u << 13) | (1u << 9) | 3u,
    260u | (5u << 9) | (262u << 18) | (1u << 27) | (1u << 29) | (1u << 31),
};
// V_LSHLREV_B16 v1, v2, v3 with op_sel on src1 and on the destination.
constexpr std::uint32_t kShiftB16HighHalf[] = {
    0xD0000000u | (1u << 16) | ((788u & 0x1FF) << 17) | (1u << 13) | (1u << 15) | 1u,
    258u | (259u << 9),
};
// V_MOV_B32 v0 with the inline constant 1/(2 pi) (code 248), which this generation lacks.
constexpr std::uint32_t kMovInv2Pi[] = {0x7E0002F8u};

// A case must decode to exactly one instruction. Any other count fails the test, yet the function
// still returns, with a default instruction for an empty result, so that front() is never called
// on an empty vector.
GcnInst DecodeWords(std::span<const std::uint32_t> words) {
    const std::vector<GcnInst> insts = Decode(words);
    EXPECT_EQ(insts.size(), 1u);
    return insts.empty() ? GcnInst{} : insts.front();
}

// Drives the operand layer alone. A test takes one decoded instruction, hands one of its operands
// to a read or write of the translator, and compares the dumped IR as text. The instruction itself
// is never translated, so its opcode matters only for the operands it encodes and for the name in
// a report.
class OperandTest : public TranslateTest {
protected:
    // The label has to name a case with a single instruction, since DecodeWords rejects any other
    // count.
    GcnInst Inst(std::string_view label) {
        return DecodeWords(cases.Words(label));
    }

    // The IR a read or write appends, followed by "=> <result>" for a read.
    template <typename Access>
    std::string Run(const GcnInst& inst, Access&& access) {
        // A new translator and a new block for each access keep cases apart, and value numbers
        // start again at %0. The block comes from NewBlock, so TearDown also checks that it is
        // well formed.
        auto translator = MakeTranslator();
        IR::Block* const block = NewBlock();
        // The translator needs the instruction as well as the block, because a report about an
        // unsupported operand names the instruction.
        translator->Into(*block, &inst);
        // The access has to finish before the block is dumped, as it is what appends the IR.
        // Written as one sum, the order of the two calls would not be fixed.
        std::string result = access(*translator, *block);
        return DumpBlock(*block) + result;
    }

    AssembledCases cases{"operands"};
};

// Names the typed read a case performs. U16 and S16 differ only in extension, the Pk entries read
// two halves at once, and Mix is the mixed-precision source. The table of unsupported fields also
// uses these values to pick the width of a write.
enum class Read { U32, F32, U16, S16, F16, U64, F64, PkU, PkS, PkF, Mix };

// Performs the read and renders what it returned. The value is printed against the block that
// holds it, so its %n agrees with the numbering in the dump. Constants produce no IR and show up
// as their value.
std::string ReadText(ProbeTranslator& t, IR::Block& block, const InstOperand& op, Read read) {
    const auto one = [&](const IR::Value& value) { return "=> " + ValueText(value, block); };
    // Packed reads return the low element first and the high one second.
    const auto two = [&](const auto& pair) {
        return "=> " + ValueText(pair.first, block) + ", " + ValueText(pair.second, block);
    };
    // There is no default label, so a compiler that checks enum switches can point out a new
    // enumerator without a case. The return after the switch is reached only for a value outside
    // the enum.
    switch (read) {
    case Read::U32: return one(t.GetSrc<IR::U32>(op));
    case Read::F32: return one(t.GetSrc<IR::F32>(op));
    // The flag chooses the extension of the 16-bit half: false extends with zeros and true with
    // the sign. The packed integer reads below take the same flag.
    case Read::U16: return one(t.GetSrc16<IR::U32>(op, false));
    case Read::S16: return one(t.GetSrc16<IR::U32>(op, true));
    case Read::F16: return one(t.GetSrc16<IR::F32>(op));
    case Read::U64: return one(t.GetSrc64<IR::U64>(op));
    case Read::F64: return one(t.GetSrc64<IR::F64>(op));
    case Read::PkU: return two(t.GetSrcPk<IR::U32>(op, false));
    case Read::PkS: return two(t.GetSrcPk<IR::U32>(op, true));
    case Read::PkF: return two(t.GetSrcPk<IR::F32>(op));
    case Read::Mix: return one(t.GetSrcMix(op));
    }
    return {};
}

// One row of the read table: decode the labelled instruction, adjust the operand if asked, read it
// and compare everything. As `expected` is the entire dump, an extra, missing or reordered IR
// instruction fails the row, not just a wrong result. Besides "pk_fma", the label "inv2pi" also
// stands for a hand-built word.
struct ReadCase {
    const char* label; // case of operands.s, or "pk_fma" for the hand-built packed word
    // Index into the instruction's source operands, which lets one instruction serve several rows:
    // each of the three sources of "pk_fma" carries different modifiers.
    int source;
    Read read;
    const char* expected;
    void (*tweak)(InstOperand&) = nullptr; // selection bits the instruction's generation lacks
};

// Every field a read accepts, the constant table in each width, and the input modifiers.
const ReadCase kReads[] = {
    // 32-bit reads as U32.
    {"op_sgpr", 0, Read::U32, "%0 = GetScalarRegister SGPR5\n=> %0"},
    {"op_vgpr", 0, Read::U32, "%0 = GetVectorRegister VGPR7\n=> %0"},
    {"op_vcc_lo", 0, Read::U32, "%0 = GetVccLo\n=> %0"},
    {"op_vcc_hi", 0, Read::U32, "%0 = GetVccHi\n=> %0"},
    {"op_m0", 0, Read::U32, "%0 = GetM0\n=> %0"},
    {"op_exec_lo", 0, Read::U32,
     "%0 = GetExec\n%1 = Ballot %0\n%2 = UnpackUint2x32 %1\n%3 = CompositeExtractU32x2 %2, 0u\n=> %3"},
    {"op_exec_hi", 0, Read::U32,
     "%0 = GetExec\n%1 = Ballot %0\n%2 = UnpackUint2x32 %1\n%3 = CompositeExtractU32x2 %2, 1u\n=> %3"},
    {"op_scc", 0, Read::U32, "%0 = GetScc\n%1 = SelectU32 %0, 1u, 0u\n=> %1"},
    {"op_zero", 0, Read::U32, "=> 0u"},
    {"op_int_1", 0, Read::U32, "=> 1u"},
    {"op_int_64", 0, Read::U32, "=> 64u"},
    {"op_int_m1", 0, Read::U32, "=> 0xffffffffu"},
    {"op_int_m16", 0, Read::U32, "=> 0xfffffff0u"},
    {"op_f_0_5", 0, Read::U32, "=> 0x3f000000u"},
    {"op_f_m0_5", 0, Read::U32, "=> 0xbf000000u"},
    {"op_f_1_0", 0, Read::U32, "=> 0x3f800000u"},
    {"op_f_m1_0", 0, Read::U32, "=> 0xbf800000u"},
    {"op_f_2_0", 0, Read::U32, "=> 0x40000000u"},
    {"op_f_m2_0", 0, Read::U32, "=> 0xc0000000u"},
    {"op_f_4_0", 0, Read::U32, "=> 0x40800000u"},
    {"op_f_m4_0", 0, Read::U32, "=> 0xc0800000u"},
    {"inv2pi", 0, Read::U32, "=> 0x3e22f983u"},
    {"op_literal", 0, Read::U32, "=> 0x12345678u"},
    // abs clears the sign bit, then neg flips it: the sign is always set.
    {"op_abs_neg", 0, Read::U32,
     "%0 = GetVectorRegister VGPR1\n%1 = BitwiseAnd32 %0, 0x7fffffffu\n%2 = BitwiseXor32 %1, 0x80000000u\n=> %2"},
    {"op_abs_neg", 1, Read::U32, "%0 = GetVectorRegister VGPR2\n=> %0"},

    // 32-bit reads as F32: constants keep their bits, so an inline integer is a denormal.
    {"op_sgpr", 0, Read::F32, "%0 = GetScalarRegister SGPR5\n%1 = BitCastF32U32 %0\n=> %1"},
    {"op_vgpr", 0, Read::F32, "%0 = GetVectorRegister VGPR7\n%1 = BitCastF32U32 %0\n=> %1"},
    {"op_vcc_lo", 0, Read::F32, "%0 = GetVccLo\n%1 = BitCastF32U32 %0\n=> %1"},
    {"op_vcc_hi", 0, Read::F32, "%0 = GetVccHi\n%1 = BitCastF32U32 %0\n=> %1"},
    {"op_m0", 0, Read::F32, "%0 = GetM0\n%1 = BitCastF32U32 %0\n=> %1"},
    {"op_exec_hi", 0, Read::F32,
     "%0 = GetExec\n%1 = Ballot %0\n%2 = UnpackUint2x32 %1\n%3 = CompositeExtractU32x2 %2, 1u\n"
     "%4 = BitCastF32U32 %3\n=> %4"},
    {"op_int_1", 0, Read::F32, "=> 1e-45f"},
    {"op_int_m16", 0, Read::F32, "=> -nanf"},
    {"op_f_0_5", 0, Read::F32, "=> 0.5f"},
    {"op_f_m4_0", 0, Read::F32, "=> -4f"},
    {"inv2pi", 0, Read::F32, "=> 0.15915494f"},
    {"op_literal", 0, Read::F32, "=> 5.6904566e-28f"},
    {"op_abs_neg", 0, Read::F32,
     "%0 = GetVectorRegister VGPR1\n%1 = BitCastF32U32 %0\n%2 = FPAbs32 %1\n%3 = FPNeg32 %2\n=> %3"},

    // 16-bit reads: a register half, extended or widened; constants whole.
    {"op_f16", 0, Read::U16, "%0 = GetVectorRegister VGPR1\n%1 = BitFieldUExtract %0, 0u, 16u\n=> %1"},
    {"op_f16", 0, Read::S16, "%0 = GetVectorRegister VGPR1\n%1 = BitFieldSExtract %0, 16u, 16u\n=> %1",
     [](InstOperand& op) { op.op_sel.op_sel = true; }},
    {"op_f16", 0, Read::F16,
     "%0 = GetVectorRegister VGPR1\n%1 = UnpackHalf2x16 %0\n%2 = CompositeExtractF32x2 %1, 1u\n=> %2",
     [](InstOperand& op) { op.op_sel.op_sel = true; }},
    {"op_vcc_lo", 0, Read::U16, "%0 = GetVccLo\n%1 = BitFieldUExtract %0, 0u, 16u\n=> %1"},
    {"op_int_m16", 0, Read::S16, "=> 0xfffffff0u"},
    {"op_f_1_0", 0, Read::F16, "=> 1f"},
    // Modifiers after the extension.
    {"op_abs_neg", 0, Read::S16,
     "%0 = GetVectorRegister VGPR1\n%1 = BitFieldSExtract %0, 0u, 16u\n%2 = BitwiseAnd32 %1, 0x7fffffffu\n"
     "%3 = BitwiseXor32 %2, 0x80000000u\n=> %3"},
    {"op_abs_neg", 0, Read::F16,
     "%0 = GetVectorRegister VGPR1\n%1 = UnpackHalf2x16 %0\n%2 = CompositeExtractF32x2 %1, 0u\n"
     "%3 = FPAbs32 %2\n%4 = FPNeg32 %3\n=> %4"},

    // 64-bit reads.
    {"op_sgpr_pair", 0, Read::U64,
     "%0 = GetScalarRegister SGPR4\n%1 = GetScalarRegister SGPR5\n%2 = CompositeConstructU32x2 %0, %1\n"
     "%3 = PackUint2x32 %2\n=> %3"},
    {"op_vgpr_pair", 0, Read::F64,
     "%0 = GetVectorRegister VGPR2\n%1 = GetVectorRegister VGPR3\n%2 = CompositeConstructU32x2 %0, %1\n"
     "%3 = PackDouble2x32 %2\n=> %3"},
    {"op_vcc64", 0, Read::U64,
     "%0 = GetVccLo\n%1 = GetVccHi\n%2 = CompositeConstructU32x2 %0, %1\n%3 = PackUint2x32 %2\n=> %3"},
    {"op_vcc64", 0, Read::F64,
     "%0 = GetVccLo\n%1 = GetVccHi\n%2 = CompositeConstructU32x2 %0, %1\n%3 = PackDouble2x32 %2\n=> %3"},
    {"op_exec64", 0, Read::U64, "%0 = GetExec\n%1 = Ballot %0\n=> %1"},
    {"op_zero", 0, Read::F64, "=> 0d"},
    {"op_int_64", 0, Read::U64, "=> 64ull"},
    {"op_int_m16", 0, Read::U64, "=> 0xfffffffffffffff0ull"},
    {"op_int_1", 0, Read::F64, "=> 5e-324d"},
    {"op_f_m0_5", 0, Read::U64, "=> 0xbfe0000000000000ull"},
    {"op_f_2_0", 0, Read::F64, "=> 2d"},
    {"op_f_m4_0", 0, Read::F64, "=> -4d"},
    // A literal is zero-extended as an integer and the upper half of a double.
    {"op_literal64", 0, Read::U64, "=> 0x3f800000ull"},
    {"op_literal64", 0, Read::F64, "=> 0.0078125d"},
    // The sign of a U64 is bit 63 of the upper dword.
    {"op_abs_neg64", 0, Read::U64,
     "%0 = GetVectorRegister VGPR2\n%1 = GetVectorRegister VGPR3\n%2 = CompositeConstructU32x2 %0, %1\n"
     "%3 = PackUint2x32 %2\n%4 = UnpackUint2x32 %3\n%5 = CompositeExtractU32x2 %4, 0u\n"
     "%6 = CompositeExtractU32x2 %4, 1u\n%7 = BitwiseAnd32 %6, 0x7fffffffu\n%8 = BitwiseXor32 %7, 0x80000000u\n"
     "%9 = CompositeConstructU32x2 %5, %8\n%10 = PackUint2x32 %9\n=> %10"},
    {"op_abs_neg64", 0, Read::F64,
     "%0 = GetVectorRegister VGPR2\n%1 = GetVectorRegister VGPR3\n%2 = CompositeConstructU32x2 %0, %1\n"
     "%3 = PackDouble2x32 %2\n%4 = FPAbs64 %3\n%5 = FPNeg64 %4\n=> %5"},

    // Packed reads: v4 (neg, op_sel_hi), s5 (neg_hi), v6 (neg, op_sel, op_sel_hi).
    {"pk_fma", 0, Read::PkU,
     "%0 = GetVectorRegister VGPR4\n%1 = BitFieldUExtract %0, 0u, 16u\n%2 = BitFieldUExtract %0, 16u, 16u\n"
     "%3 = INeg32 %1\n=> %3, %2"},
    {"pk_fma", 1, Read::PkS,
     "%0 = GetScalarRegister SGPR5\n%1 = BitFieldSExtract %0, 0u, 16u\n%2 = BitFieldSExtract %0, 0u, 16u\n"
     "%3 = INeg32 %2\n=> %1, %3"},
    {"pk_fma", 2, Read::PkF,
     "%0 = GetVectorRegister VGPR6\n%1 = UnpackHalf2x16 %0\n%2 = CompositeExtractF32x2 %1, 1u\n"
     "%3 = CompositeExtractF32x2 %1, 1u\n%4 = FPNeg32 %2\n=> %4, %3"},
    // A constant fills the elements whose selection bit is clear.
    {"op_f_1_0", 0, Read::PkF, "=> 1f, 0f", [](InstOperand& op) { op.op_sel.op_sel_hi = true; }},
    {"op_int_m1", 0, Read::PkU, "=> 0u, 0xffffffffu", [](InstOperand& op) { op.op_sel.op_sel = true; }},

    // Mixed-precision sources: an F16 half with op_sel_hi, else the whole register; neg_hi is
    // the absolute value.
    {"pk_fma", 2, Read::Mix,
     "%0 = GetVectorRegister VGPR6\n%1 = UnpackHalf2x16 %0\n%2 = CompositeExtractF32x2 %1, 1u\n"
     "%3 = FPNeg32 %2\n=> %3"},
    {"pk_fma", 1, Read::Mix, "%0 = GetScalarRegister SGPR5\n%1 = BitCastF32U32 %0\n%2 = FPAbs32 %1\n=> %2"},
    {"op_f_m2_0", 0, Read::Mix, "=> -2f"},
};

// The expected constants follow from their bits. The literal 0x3f800000 read as F64 fills the
// upper dword, which gives the exponent field 0x3f8, or 1016, and so 2 to the power 1016 - 1023 =
// -7, printed as 0.0078125d. Read as U64 the same literal stays 0x3f800000.
TEST_F(OperandTest, ReadsEveryAcceptedField) {
    for (const ReadCase& c : kReads) {
        const std::string label = c.label;
        // Two labels are not looked up among the assembled cases but select words built by hand,
        // for forms this generation's assembler cannot write.
        GcnInst inst = label == "pk_fma" ? DecodeWords(kPkFma)
                       : label == "inv2pi" ? DecodeWords(kMovInv2Pi)
                                           : Inst(label);
        // A reference into the local copy of the instruction: a tweak changes the operand that is
        // then read, and the next row decodes afresh.
        InstOperand& op = inst.src[c.source];
        if (c.tweak) {
            c.tweak(op);
        }
        const std::string text = Run(inst, [&](ProbeTranslator& t, IR::Block& block) {
            return ReadText(t, block, op, c.read);
        });
        // The message names the label, the source and the read, because the label alone is not
        // unique in the table.
        EXPECT_EQ(text, c.expected) << label << " source " << c.source << " read " << static_cast<int>(c.read);
    }
    // A rejected field is replaced by zero, which would look just like the "=> 0u" expected of a
    // genuine zero operand. The flag tells the two apart, so it must still be clear after all
    // rows.
    EXPECT_FALSE(info.translation_failed);
}

// One row of the write table. The expected text is IR alone, as a write returns nothing. The write
// is a std::function, not a plain function pointer, because the helpers in the test return lambdas
// that capture a value.
struct WriteCase {
    const char* label;
    const char* expected;
    std::function<void(ProbeTranslator&, const InstOperand&)> write;
};

// Writes immediates through every kind of destination and compares the IR. The order of the stores
// is part of the expectation: general register pairs store the upper half first, VCC its lower
// half first, and EXEC takes the whole mask in a single store.
TEST_F(OperandTest, WritesEveryAcceptedField) {
    // Builds a write of a given integer. The inner lambda captures the value by copy, since it
    // runs long after this call has returned.
    const auto u32 = [](std::uint32_t v) {
        return [v](ProbeTranslator& t, const InstOperand& op) { t.SetDst(op, t.Emitter().Imm32(v)); };
    };
    // The float twin: the type of the immediate selects the other form of SetDst, the one that
    // applies the output modifiers. With a multiplier of 2 and clamp, 1.5 is first doubled and
    // then saturated.
    const auto f32 = [](float v) {
        return [v](ProbeTranslator& t, const InstOperand& op) { t.SetDst(op, t.Emitter().Imm32(v)); };
    };
    // Integers treat the clamp bit differently by width. A 32-bit integer write ignores it and
    // stores 7 unchanged, whereas a 16-bit one limits the value, to the range from 0xffff8000 to
    // 32767 when the flag is true and to at most 65535 when it is false. The multiplier affects
    // floats alone.
    const std::vector<WriteCase> writes = {
        {"op_dst_sgpr", "SetScalarRegister SGPR7, 7u\n", u32(7)},
        {"op_dst_sgpr", "%0 = BitCastU32F32 1.5f\nSetScalarRegister SGPR7, %0\n", f32(1.5f)},
        {"op_dst_vcc_lo", "SetVccLo 7u\n", u32(7)},
        {"op_dst_vcc_lo", "%0 = BitCastU32F32 1.5f\nSetVccLo %0\n", f32(1.5f)},
        {"op_dst_vcc_hi", "SetVccHi 7u\n", u32(7)},
        {"op_dst_m0", "SetM0 7u\n", u32(7)},
        // Float values are scaled, then clamped; integer values are stored unchanged.
        {"op_dst_clamp_mul2",
         "%0 = FPMul32 1.5f, 2f\n%1 = FPSaturate32 %0\n%2 = BitCastU32F32 %1\nSetVectorRegister VGPR0, %2\n",
         f32(1.5f)},
        {"op_dst_clamp_mul2", "SetVectorRegister VGPR0, 7u\n", u32(7)},
        {"op_dst_div2", "%0 = FPMul32 1.5f, 0.5f\n%1 = BitCastU32F32 %0\nSetVectorRegister VGPR0, %1\n",
         f32(1.5f)},
        // 64-bit: the upper register first.
        {"op_dst_pair",
         "%0 = UnpackUint2x32 0x200000001ull\n%1 = CompositeExtractU32x2 %0, 0u\n%2 = CompositeExtractU32x2 %0, 1u\n"
         "SetScalarRegister SGPR5, %2\nSetScalarRegister SGPR4, %1\n",
         [](ProbeTranslator& t, const InstOperand& op) { t.SetDst64(op, t.Emitter().Imm64(u64{0x200000001})); }},
        {"op_dst_vgpr_pair_mul4",
         "%0 = FPMul64 1.5d, 4d\n%1 = UnpackDouble2x32 %0\n%2 = CompositeExtractU32x2 %1, 0u\n"
         "%3 = CompositeExtractU32x2 %1, 1u\nSetVectorRegister VGPR1, %3\nSetVectorRegister VGPR0, %2\n",
         [](ProbeTranslator& t, const InstOperand& op) { t.SetDst64(op, t.Emitter().Imm64(1.5)); }},
        {"op_dst_vcc",
         "%0 = UnpackUint2x32 5ull\n%1 = CompositeExtractU32x2 %0, 0u\n%2 = CompositeExtractU32x2 %0, 1u\n"
         "SetVccLo %1\nSetVccHi %2\n",
         [](ProbeTranslator& t, const InstOperand& op) { t.SetDst64(op, t.Emitter().Imm64(u64{5})); }},
        {"op_dst_exec", "%0 = InverseBallot 5ull\nSetExec %0\n",
         [](ProbeTranslator& t, const InstOperand& op) { t.SetDst64(op, t.Emitter().Imm64(u64{5})); }},
        // 16-bit: a float is scaled, clamped, narrowed to F16 and inserted into its half.
        {"op_dst_clamp_mul2",
         "%0 = FPMul32 1.5f, 2f\n%1 = FPSaturate32 %0\n%2 = ConvertF16F32 %1\n%3 = BitCastU16F16 %2\n"
         "%4 = ConvertU32U16 %3\n%5 = GetVectorRegister VGPR0\n%6 = BitFieldInsert32 %5, %4, 0u, 16u\n"
         "SetVectorRegister VGPR0, %6\n",
         [](ProbeTranslator& t, const InstOperand& op) { t.SetDst16(op, t.Emitter().Imm32(1.5f)); }},
        {"op_dst_clamp_mul2",
         "%0 = SClamp32 7u, 0xffff8000u, 32767u\n%1 = GetVectorRegister VGPR0\n"
         "%2 = BitFieldInsert32 %1, %0, 0u, 16u\nSetVectorRegister VGPR0, %2\n",
         [](ProbeTranslator& t, const InstOperand& op) { t.SetDst16(op, t.Emitter().Imm32(7u), true); }},
        {"op_dst_clamp_mul2",
         "%0 = UMin32 7u, 65535u\n%1 = GetVectorRegister VGPR0\n%2 = BitFieldInsert32 %1, %0, 0u, 16u\n"
         "SetVectorRegister VGPR0, %2\n",
         [](ProbeTranslator& t, const InstOperand& op) { t.SetDst16(op, t.Emitter().Imm32(7u), false); }},
        {"op_dst_sgpr",
         "%0 = GetScalarRegister SGPR7\n%1 = BitFieldInsert32 %0, 7u, 0u, 16u\nSetScalarRegister SGPR7, %1\n",
         [](ProbeTranslator& t, const InstOperand& op) { t.SetDst16(op, t.Emitter().Imm32(7u)); }},
    };
    for (const WriteCase& c : writes) {
        const GcnInst inst = Inst(c.label);
        // The callback returns an empty string, so the text consists of nothing but the IR that
        // the write appended.
        const std::string text =
            Run(inst, [&](ProbeTranslator& t, IR::Block&) { c.write(t, inst.dst[0]); return std::string{}; });
        EXPECT_EQ(text, c.expected) << c.label;
    }
    // No row may have taken the path for unsupported destinations, which marks the program as
    // failed.
    EXPECT_FALSE(info.translation_failed);
}

// The hand-built forms with selection bits on the destination: the high half of a 16-bit
// write, and packed writes with clamp.
TEST_F(OperandTest, WritesHalvesAndPackedPairs) {
    // The selection bit on the destination moves the insertion to bit offset 16. The old register
    // is read first, so its low half survives the write.
    const GcnInst shift = DecodeWords(kShiftB16HighHalf);
    EXPECT_EQ(Run(shift, [&](ProbeTranslator& t, IR::Block&) {
                  t.SetDst16(shift.dst[0], t.Emitter().Imm32(7u));
                  return std::string{};
              }),
              "%0 = GetVectorRegister VGPR1\n%1 = BitFieldInsert32 %0, 7u, 16u, 16u\nSetVectorRegister VGPR1, %1\n");

    // The clamp bit of this instruction applies to both elements: 1.5 and 2.5 are each saturated
    // before the two are packed as halves into the one destination register.
    const GcnInst pk = DecodeWords(kPkFma);
    EXPECT_EQ(Run(pk, [&](ProbeTranslator& t, IR::Block&) {
                  t.SetDstPk(pk.dst[0], std::pair{t.Emitter().Imm32(1.5f), t.Emitter().Imm32(2.5f)});
                  return std::string{};
              }),
              "%0 = FPSaturate32 1.5f\n%1 = FPSaturate32 2.5f\n%2 = CompositeConstructF32x2 %0, %1\n"
              "%3 = PackHalf2x16 %2\nSetVectorRegister VGPR3, %3\n");
    // The second value, 0x12345 or 74565, does not fit in 16 bits, so the limit of 65535 matters
    // here. The integers reach the pack instruction as bit casts inside a float vector, which
    // changes their type but not their bits.
    EXPECT_EQ(Run(pk, [&](ProbeTranslator& t, IR::Block&) {
                  t.SetDstPk(pk.dst[0], std::pair{t.Emitter().Imm32(1u), t.Emitter().Imm32(0x12345u)}, false);
                  return std::string{};
              }),
              "%0 = UMin32 1u, 65535u\n%1 = UMin32 0x12345u, 65535u\n%2 = BitCastF32U32 %0\n%3 = BitCastF32U32 %1\n"
              "%4 = CompositeConstructF32x2 %2, %3\n%5 = PackUint2x16 %4\nSetVectorRegister VGPR3, %5\n");
    // With the flag set the same clamp bit uses the signed 16-bit range, so each element goes
    // through SClamp32 instead of UMin32.
    EXPECT_EQ(Run(pk, [&](ProbeTranslator& t, IR::Block&) {
                  t.SetDstPk(pk.dst[0], std::pair{t.Emitter().Imm32(1u), t.Emitter().Imm32(2u)}, true);
                  return std::string{};
              }),
              "%0 = SClamp32 1u, 0xffff8000u, 32767u\n%1 = SClamp32 2u, 0xffff8000u, 32767u\n"
              "%2 = BitCastF32U32 %0\n%3 = BitCastF32U32 %1\n%4 = CompositeConstructF32x2 %2, %3\n"
              "%5 = PackUint2x16 %4\nSetVectorRegister VGPR3, %5\n");
}

// Fields that valid guest code can carry but the layer cannot read or write are reported like
// a missing opcode, naming the instruction; a placeholder stands in and translation goes on.
TEST_F(OperandTest, UnsupportedFieldsAreReportedNotFatal) {
    // One row per field and width that the layer turns down. Support depends on both: SCC can be
    // read as U32 but not as F32, and the inline constant 1/(2 pi) works in 32 bits but not in 64.
    struct Unsupported {
        const char* label;
        bool destination;
        Read read;
        const char* line;
        const char* placeholder; // the read's result, or the IR of a dropped write
    };
    // This array hides the fixture member of the same name inside the test. Inst() is a member
    // function and still finds the assembled cases.
    const Unsupported cases[] = {
        {"op_vccz", false, Read::U32, "Unsupported operand VccZ of V_MOV_B32 (read as U32)", "=> 0u"},
        {"op_execz", false, Read::F32, "Unsupported operand ExecZ of V_MOV_B32 (read as F32)", "=> 0f"},
        {"op_lds_direct", false, Read::U32, "Unsupported operand LdsDirect of V_MOV_B32 (read as U32)", "=> 0u"},
        {"op_ttmp", false, Read::U32, "Unsupported operand code 112 of V_MOV_B32 (read as U32)", "=> 0u"},
        {"op_scc", false, Read::F32, "Unsupported operand Scc of V_MOV_B32 (read as F32)", "=> 0f"},
        {"op_vcc_hi", false, Read::U16, "Unsupported operand VccHi of S_MOV_B32 (read as 16 bits)", "=> 0u"},
        {"op_m0", false, Read::Mix, "Unsupported operand M0 of S_MOV_B32 (read as a mixed-precision source)",
         "=> 0f"},
        {"op_m0", false, Read::PkF, "Unsupported operand M0 of S_MOV_B32 (read as a packed pair)", "=> 0f, 0f"},
        {"op_exec_hi", false, Read::U64, "Unsupported operand ExecHi of S_MOV_B32 (read as U64)", "=> 0ull"},
        {"op_exec64", false, Read::F64, "Unsupported operand ExecLo of S_MOV_B64 (read as F64)", "=> 0d"},
        {"inv2pi", false, Read::U64, "Unsupported operand Inv2Pi of V_MOV_B32 (read as U64)", "=> 0ull"},
        {"op_dst_exec_lo", true, Read::U32, "Unsupported operand ExecLo of S_MOV_B32 (written with 32 bits)", ""},
        {"op_dst_m0", true, Read::U64, "Unsupported operand M0 of S_MOV_B32 (written with 64 bits)", ""},
        {"op_dst_exec_lo", true, Read::U16, "Unsupported operand ExecLo of S_MOV_B32 (written with 16 bits)", ""},
    };
    for (const Unsupported& c : cases) {
        // The flag belongs to the fixture's `info`, which all translators here share, and it stays
        // set once raised. Without the reset, the first report would satisfy the check of every
        // later row.
        info.translation_failed = false;
        const std::string label = c.label;
        const GcnInst inst = label == "inv2pi" ? DecodeWords(kMovInv2Pi) : Inst(label);
        // Capturing starts before the access and ends before the checks. Only one capture of
        // stderr can be active at a time, so each round has to close its own.
        testing::internal::CaptureStderr();
        const std::string text = Run(inst, [&](ProbeTranslator& t, IR::Block& block) -> std::string {
            if (!c.destination) {
                return ReadText(t, block, inst.src[0], c.read);
            }
            // For a destination, `read` merely picks the width: U64 writes 64 bits, U16 writes 16,
            // and everything else takes the 32-bit path. The value 1 is arbitrary, as the write is
            // dropped.
            if (c.read == Read::U64) {
                t.SetDst64(inst.dst[0], t.Emitter().Imm64(u64{1}));
            } else if (c.read == Read::U16) {
                t.SetDst16(inst.dst[0], t.Emitter().Imm32(1u));
            } else {
                t.SetDst(inst.dst[0], t.Emitter().Imm32(1u));
            }
            return {};
        });
        const std::string log = testing::internal::GetCapturedStderr();
        // The text must equal the placeholder exactly. A rejected read therefore leaves no IR
        // behind, just the zero it returns, and a rejected write leaves the block empty.
        EXPECT_EQ(text, c.placeholder) << label;
        // Searched for as a part of the log, because the logger puts its own text around the
        // message. The next check makes sure that the line appears under the recompiler's log
        // category.
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_NE(log.find("Render.Recompiler"), std::string::npos) << log;
        EXPECT_TRUE(info.translation_failed) << label;
    }
}

// These are misuses of the layer, not guest content, so they end the process instead of being
// reported. The default operand's code is all ones, printed as 4294967295. For the pair, code 103
// is still a register, but its upper half would be 104, one too many. Each statement runs in a
// child process and builds its own translator there.
TEST_F(OperandTest, InternalInvariantsStop) {
    // An operand the instruction does not have.
    EXPECT_TRANSLATION_STOPS(
        {
            auto t = MakeTranslator();
            t->Into(*NewBlock());
            (void)t->GetSrc<IR::U32>(InstOperand{});
        },
        "Unexpected operand: 4294967295");
    // A register pair past the last scalar register.
    EXPECT_TRANSLATION_STOPS(
        {
            auto t = MakeTranslator();
            t->Into(*NewBlock());
            (void)t->GetSrc64<IR::U64>(InstOperand{.field = OperandField::ScalarGPR, .code = 103});
        },
        "Overflow on register arithmetic");
}

// Scratch registers are handed out on first use and remembered by key. With ten allocated
// registers, v0 to v9, key 0 gets V10 and key 64 gets V11, whatever the distance between the keys.
// Asking for key 0 again returns V10 and takes no new register.
TEST_F(OperandTest, ScratchRegistersFollowTheAllocatedOnes) {
    runtime_info.props.num_allocated_vgprs = 10;
    auto t = MakeTranslator();
    EXPECT_EQ(t->GetScratchVgpr(0), IR::VectorReg::V10);
    EXPECT_EQ(t->GetScratchVgpr(64), IR::VectorReg::V11);
    EXPECT_EQ(t->GetScratchVgpr(0), IR::VectorReg::V10);

    // Now v0 to v254 are allocated and only V255 is left. Key 4 takes it and may ask again, while
    // key 8 would need another register and stops the process.
    runtime_info.props.num_allocated_vgprs = 255;
    EXPECT_TRANSLATION_STOPS(
        {
            auto full = MakeTranslator();
            EXPECT_EQ(full->GetScratchVgpr(4), IR::VectorReg::V255);
            EXPECT_EQ(full->GetScratchVgpr(4), IR::VectorReg::V255);
            (void)full->GetScratchVgpr(8);
        },
        "Out of VGPRs");
}

// The input registers of a fragment program hold the enabled barycentrics in a fixed order.
class FragmentLayoutTest : public TranslateTest {
protected:
    // The base fixture defaults to a compute stage, for which the interpolation table stays empty,
    // so these tests have to ask for a fragment stage.
    FragmentLayoutTest() : TranslateTest{Shader::HwStage::Fragment, Shader::SwStage::Fragment} {}
};

// Each set bit claims the next free registers, in order from bit 0 to bit 6, and bits that are
// clear leave no gap. Most barycentrics take two registers and the pull model takes three, so all
// seven need 6 * 2 + 3 = 15 of the 16 entries.
TEST_F(FragmentLayoutTest, BarycentricsFillTheInputRegistersInOrder) {
    using A = IR::Attribute;
    // The value that marks an input register without a barycentric. The table is compared as a
    // whole, so the unused entries have to hold it too.
    constexpr A none = A::RenderTarget0;
    struct Layout {
        std::uint32_t addr_flags;
        std::array<A, 16> expected;
    };
    // 0x22 sets bits 1 and 5, so linear_center starts at register 2, right behind persp_center.
    // With every flag set it starts at register 11, because five enabled inputs come before it.
    const Layout layouts[] = {
        {0x00, {none, none, none, none, none, none, none, none, none, none, none, none, none, none, none, none}},
        // persp_center and linear_center.
        {0x22,
         {A::BaryCoordSmooth, A::BaryCoordSmooth, A::BaryCoordNoPersp, A::BaryCoordNoPersp, none, none, none,
          none, none, none, none, none, none, none, none, none}},
        // persp_pull_model alone takes three registers.
        {0x08,
         {A::BaryCoordPullModel, A::BaryCoordPullModel, A::BaryCoordPullModel, none, none, none, none, none, none,
          none, none, none, none, none, none, none}},
        // All seven: 15 registers, the last entry stays empty. Bit 7 and above add nothing.
        {0xFFFF,
         {A::BaryCoordSmoothSample, A::BaryCoordSmoothSample, A::BaryCoordSmooth, A::BaryCoordSmooth,
          A::BaryCoordSmoothCentroid, A::BaryCoordSmoothCentroid, A::BaryCoordPullModel, A::BaryCoordPullModel,
          A::BaryCoordPullModel, A::BaryCoordNoPerspSample, A::BaryCoordNoPerspSample, A::BaryCoordNoPersp,
          A::BaryCoordNoPersp, A::BaryCoordNoPerspCentroid, A::BaryCoordNoPerspCentroid, none}},
    };
    for (const Layout& layout : layouts) {
        // The flags are written before the translator is made, and each layout gets a new
        // translator, so nothing computed for one layout can carry over.
        runtime_info.hw.fs.addr_flags.raw = layout.addr_flags;
        // The enable flags do not count: only the address layout does.
        runtime_info.hw.fs.en_flags.raw = 0x7F;
        EXPECT_EQ(MakeTranslator()->VgprToInterp(), layout.expected) << std::hex << layout.addr_flags;
    }
}

// Uses the base fixture with its compute stage. All address flags are set, and still each entry
// has to hold the empty marker.
TEST_F(TranslateTest, OtherStagesHaveNoInterpolationRegisters) {
    runtime_info.hw.fs.addr_flags.raw = 0x7F; // not read outside fragment programs
    std::array<IR::Attribute, 16> none;
    none.fill(IR::Attribute::RenderTarget0);
    EXPECT_EQ(MakeTranslator()->VgprToInterp(), none);
}

// Runs whole blocks through Translate, unlike the operand tests above, and so covers the
// instruction loop, the pc, the branch condition and the reports.
class BlockTest : public TranslateTest {
protected:
    AssembledCases cases{"blocks"};
};

// A block without instructions (the guard in front of lane-dependent work that begins a block)
// only tests its condition; without a condition it stays empty.
TEST_F(BlockTest, EmptyBlockOnlyTestsItsCondition) {
    auto t = MakeTranslator();
    // With no instructions to step over, the pc stays at the block's start address of 0x40. The
    // condition alone makes up the IR.
    const IR::Block* block = TranslateBlock(*t, {}, 0x40, IR::Condition::LaneActive);
    EXPECT_EQ(DumpBlock(*block), "%0 = GetExec\n%1 = ConditionRef %0\nbranch_cond %1\n");
    EXPECT_EQ(t->Pc(), 0x40u);
    EXPECT_TRUE(TranslateBlock(*t, {}, 0x40, IR::Condition::True)->empty());
}

// The branch condition is evaluated after the block's instructions; False and True set none.
TEST_F(BlockTest, BranchConditionFollowsTheInstructions) {
    // Hints produce no IR, so each dump shows nothing but the condition, and its value numbers
    // start at %0.
    const std::vector<GcnInst> hints = Decode(cases.Words("perf_hints"));
    struct Cond {
        IR::Condition cond;
        const char* expected;
    };
    // Scc0 is the negated Scc1. Vccnz joins both halves of VCC into 64 bits, compares them with
    // zero and negates the result, so one set bit in either half is enough to take the branch.
    const Cond conds[] = {
        {IR::Condition::True, ""},
        {IR::Condition::False, ""},
        {IR::Condition::Scc1, "%0 = GetScc\n%1 = ConditionRef %0\nbranch_cond %1\n"},
        {IR::Condition::Scc0, "%0 = GetScc\n%1 = LogicalNot %0\n%2 = ConditionRef %1\nbranch_cond %2\n"},
        {IR::Condition::LaneActive, "%0 = GetExec\n%1 = ConditionRef %0\nbranch_cond %1\n"},
        {IR::Condition::Vccnz,
         "%0 = GetVccLo\n%1 = GetVccHi\n%2 = CompositeConstructU32x2 %0, %1\n%3 = PackUint2x32 %2\n"
         "%4 = IEqual64 %3, 0ull\n%5 = LogicalNot %4\n%6 = ConditionRef %5\nbranch_cond %6\n"},
    };
    for (const Cond& c : conds) {
        auto t = MakeTranslator();
        EXPECT_EQ(DumpBlock(*TranslateBlock(*t, hints, 0, c.cond)), c.expected) << static_cast<int>(c.cond);
    }
}

// Performance hints and trace data produce no IR and no log line.
TEST_F(BlockTest, DebugProfileInstructionsAreDropped) {
    const std::vector<GcnInst> hints = Decode(cases.Words("perf_hints"));
    // The count is asserted because the final pc depends on it: three instructions of four bytes
    // each move it from 0x100 to 0x10C.
    ASSERT_EQ(hints.size(), 3u);
    auto t = MakeTranslator();
    testing::internal::CaptureStderr();
    const IR::Block* block = TranslateBlock(*t, hints, 0x100);
    // The captured log has to be empty as a whole, so a message of whatever wording would fail
    // here. The pc still advances over the dropped instructions.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(block->empty());
    EXPECT_FALSE(info.translation_failed);
    EXPECT_EQ(t->Pc(), 0x10Cu);
}

// pc addresses the instruction after the one being translated, literal included.
TEST_F(BlockTest, PcCountsTheLiteral) {
    const std::vector<GcnInst> insts = Decode(cases.Words("literal_first"));
    ASSERT_EQ(insts.size(), 1u);
    // The eight bytes are the four of the instruction and the four of its literal. Starting at
    // 0x20, the pc has to end at 0x28; leaving out the literal would give 0x24.
    ASSERT_EQ(insts[0].length, 8u);
    auto t = MakeTranslator();
    // Whatever this instruction logs is captured and thrown away, since only the pc matters here.
    testing::internal::CaptureStderr();
    TranslateBlock(*t, insts, 0x20);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(t->Pc(), 0x28u);
}

// Each untranslatable instruction is logged once and the program is marked as failed;
// translation goes on.
TEST_F(BlockTest, EveryMissingOpcodeIsLogged) {
    const std::vector<GcnInst> insts = Decode(cases.Words("two_missing"));
    ASSERT_EQ(insts.size(), 2u);
    auto t = MakeTranslator();
    testing::internal::CaptureStderr();
    // The condition makes the translator go on past both failed instructions to the end of the
    // block. The block is checked by TearDown like the others, so it has to be well formed even
    // after failures.
    TranslateBlock(*t, insts, 0, IR::Condition::Scc1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(info.translation_failed);
    // The number in the message is taken from the enum, so the expected text follows if the
    // opcodes are renumbered.
    const std::string first = fmt::format("Unknown opcode S_SENDMSGHALT ({}, category = FlowControl)",
                                          static_cast<std::uint32_t>(Shader::Gcn::Opcode::S_SENDMSGHALT));
    const std::string second = fmt::format("Unknown opcode S_SLEEP ({}, category = FlowControl)",
                                           static_cast<std::uint32_t>(Shader::Gcn::Opcode::S_SLEEP));
    EXPECT_NE(log.find(first), std::string::npos) << log;
    EXPECT_NE(log.find(second), std::string::npos) << log;
    // The reports have to come in program order. The line count below then rules out repeated
    // reports and further messages.
    EXPECT_LT(log.find(first), log.find(second));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST_F(BlockTest, UndefinedCategoryStops) {
    const std::vector<GcnInst> insts = Decode(cases.Words("no_category"));
    ASSERT_EQ(insts.size(), 1u);
    // Asserted first, because the test means something only if decoding left the category
    // undefined. An instruction with a known category but no translation would be logged, not
    // stopped.
    ASSERT_EQ(insts[0].category, Shader::Gcn::InstCategory::Undefined);
    EXPECT_TRANSLATION_STOPS(
        {
            auto t = MakeTranslator();
            TranslateBlock(*t, insts);
        },
        "Unreachable code!");
}

// The fetch-shader call belongs to the stages that fetch vertices.
TEST_F(BlockTest, FetchCallOnlyInVertexStages) {
    // The fixture's default compute stage does not fetch vertices, so this one instruction is
    // enough to trip the assertion. The translator is built inside the statement and thus lives in
    // the child process that stops.
    const std::vector<GcnInst> call = Decode(cases.Words("fetch_call"));
    ASSERT_EQ(call.size(), 1u);
    EXPECT_TRANSLATION_STOPS(
        {
            auto t = MakeTranslator();
            TranslateBlock(*t, call);
        },
        "Assertion Failed!");
}

} // namespace
} // namespace translate_test
} // namespace GcnTest
