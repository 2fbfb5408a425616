// Vector ALU dispatch and floating-point translation: instructions assembled by LLVM (the
// 16-bit and mixed-precision forms of later generations as hand-built words), translated, and
// their IR compared with the operations the translation must produce.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/format.h"
#include "translate_fixture.h"

namespace GcnTest {
namespace valu_test {
namespace {

using Shader::Gcn::GcnInst;
namespace IR = Shader::IR;

// Vector register `reg` read as F32 as instructions %n and %n+1 (the value).
std::string R(int n, int reg) {
    // Takes two numbers, and the value to pass on is the second one. R(2, 2) prints %2 as the raw
    // read of VGPR2 and %3 as its F32 view, so the operation uses %3 and the next instruction
    // starts at %4. The arguments are easy to swap: the first is the instruction number, the
    // second the register.
    return fmt::format("%{0} = GetVectorRegister VGPR{2}\n%{1} = BitCastF32U32 %{0}\n", n, n + 1, reg);
}

// %value written as F32 to vector register `reg` as instructions %n and %n+1.
std::string W(int n, int value, int reg) {
    // Only the bit cast carries a number in the text; the register store prints none. After a
    // two-source operation numbered %4, the write is W(5, 4, 0).
    return fmt::format("%{0} = BitCastU32F32 %{1}\nSetVectorRegister VGPR{2}, %{0}\n", n, value, reg);
}

// A 64-bit read of v[reg:reg+1] as a double, instructions %n .. %n+3 (the value).
std::string R64(int n, int reg) {
    // Takes four numbers and leaves the double in the last, so R64(0, 2) reads v2 and v3 into %3
    // and a second read starts at %4. The low dword comes from the lower register and is element 0
    // of the pair.
    return fmt::format("%{0} = GetVectorRegister VGPR{4}\n%{1} = GetVectorRegister VGPR{5}\n"
                       "%{2} = CompositeConstructU32x2 %{0}, %{1}\n%{3} = PackDouble2x32 %{2}\n",
                       n, n + 1, n + 2, n + 3, reg, reg + 1);
}

// %value written as a double to v[reg:reg+1], instructions %n .. %n+4: high dword first.
std::string W64(int n, int value, int reg) {
    // Element 1, the high dword, goes to reg + 1 before element 0 goes to reg. For W64(9, 8, 0),
    // %9 is the unpacked pair, %10 the low and %11 the high dword; VGPR1 receives %11 first, then
    // VGPR0 receives %10. The order matters because the tests compare the whole text.
    return fmt::format("%{0} = UnpackDouble2x32 %{1}\n%{2} = CompositeExtractU32x2 %{0}, 0u\n"
                       "%{3} = CompositeExtractU32x2 %{0}, 1u\nSetVectorRegister VGPR{4}, %{3}\n"
                       "SetVectorRegister VGPR{5}, %{2}\n",
                       n, value, n + 1, n + 2, reg + 1, reg);
}

// The largest finite F32 spelled exactly as the dump prints it. It stays text so that a format
// string can put a minus sign in front for the negative bound.
constexpr const char* kMax = "3.4028235e+38f";

// Runs one instruction stream through decoder and translator and returns the IR as text. Both
// Translate overloads are public because ExpectCases, a free function, calls them from outside the
// fixture.
class ValuTest : public TranslateTest {
public:
    // Anything the translator writes to stderr fails the test, so this suits only instructions
    // that must translate. The check does not abort: the text is still returned and compared by
    // the caller. The translator is made anew on each call, after the test has adjusted the
    // profile.
    std::string Translate(std::span<const std::uint32_t> words) {
        const std::vector<GcnInst> insts = Decode(words);
        auto t = MakeTranslator();
        // The capture has to be closed by GetCapturedStderr before another one begins, as
        // GoogleTest allows one stderr capture at a time. Nothing between the two calls may return
        // early.
        testing::internal::CaptureStderr();
        const std::string text = DumpBlock(*TranslateBlock(*t, insts));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log, "");
        return text;
    }
    // Chosen for string labels; hand-built words in arrays or vectors convert to the span overload
    // instead.
    std::string Translate(std::string_view label) {
        return Translate(cases.Words(label));
    }

protected:
    AssembledCases cases{"valu"};
};

// A label in the assembled cases and the complete dump expected for it. The comparison is exact,
// so instruction order and numbering count as well as the operations.
struct Case {
    const char* label;
    std::string expected;
};

// Each mismatch is reported with its label and the loop goes on, so one run shows every failing
// row of the table.
void ExpectCases(ValuTest& test, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(test.Translate(c.label), c.expected) << c.label;
    }
}

TEST_F(ValuTest, Arithmetic) {
    // Reading the numbers: two F32 reads take %0 to %3 with values %1 and %3, the operation is %4
    // and the write starts at %5. In subrev_f32 the operands swap, giving source 1 minus source 0.
    // In add_mods the absolute value comes before the negation, giving -|v1|, and these two extra
    // steps push the second read to %4. The ldexp exponent is an integer, so its read has no bit
    // cast and takes one number. A nop must leave the block empty.
    ExpectCases(*this, {
        {"add_f32", R(0, 1) + R(2, 2) + "%4 = FPAdd32 %1, %3\n" + W(5, 4, 0)},
        {"subrev_f32", R(0, 1) + R(2, 2) + "%4 = FPSub32 %3, %1\n" + W(5, 4, 0)},
        // Input modifiers on the read, output modifiers (omod, then clamp) on the write.
        {"add_mods", R(0, 1) + "%2 = FPAbs32 %1\n%3 = FPNeg32 %2\n" + R(4, 2) +
                         "%6 = FPAdd32 %3, %5\n%7 = FPMul32 %6, 2f\n%8 = FPSaturate32 %7\n" + W(9, 8, 0)},
        {"max_f32", R(0, 1) + R(2, 2) + "%4 = FPMax32 %1, %3\n" + W(5, 4, 0)},
        {"add_f64", R64(0, 2) + R64(4, 4) + "%8 = FPAdd64 %3, %7\n" + W64(9, 8, 0)},
        {"med3_f32", R(0, 1) + R(2, 2) + R(4, 3) + "%6 = FPMedTri32 %1, %3, %5\n" + W(7, 6, 0)},
        {"ldexp", R(0, 1) + "%2 = GetVectorRegister VGPR2\n%3 = FPLdexp %1, %2\n" + W(4, 3, 0)},
        {"nop", ""},
    });
}

// Zero times anything is +0.0; the legacy minimum returns the second source when either is NaN.
TEST_F(ValuTest, LegacyRules) {
    // The product is computed in any case and then replaced, so 0 * infinity gives 0 rather than
    // NaN. In mad_legacy the replacement comes before the addition: 0 * infinity + 3 gives 3. For
    // min_legacy the position of the NaN matters: sources (NaN, 1) give 1, while (1, NaN) give
    // NaN, because %3 is chosen in both cases.
    ExpectCases(*this, {
        {"mul_legacy", R(0, 1) + R(2, 2) +
                           "%4 = FPOrdEqual32 %1, 0f\n%5 = FPOrdEqual32 %3, 0f\n%6 = LogicalOr %4, %5\n"
                           "%7 = FPMul32 %1, %3\n%8 = SelectF32 %6, 0f, %7\n" + W(9, 8, 0)},
        {"min_legacy", R(0, 1) + R(2, 2) +
                           "%4 = FPIsNan32 %1\n%5 = FPIsNan32 %3\n%6 = LogicalOr %4, %5\n%7 = FPMin32 %1, %3\n"
                           "%8 = SelectF32 %6, %3, %7\n" + W(9, 8, 0)},
        {"mad_legacy", R(0, 1) + R(2, 2) + R(4, 3) +
                           "%6 = FPOrdEqual32 %1, 0f\n%7 = FPOrdEqual32 %3, 0f\n%8 = LogicalOr %6, %7\n"
                           "%9 = FPMul32 %1, %3\n%10 = SelectF32 %8, 0f, %9\n%11 = FPAdd32 %10, %5\n" + W(12, 11, 0)},
    });
}

// Unfused multiply-add is a multiply and an add; V_MADAK is fused; V_MAC reads the
// destination's old value.
TEST_F(ValuTest, MultiplyAdd) {
    // The third read of both mac cases is VGPR0, the destination. In mac_self that register is
    // also the first source and is read twice, as %0 and %4, both before the write. The literal 2
    // is the addend in madak but a factor in madmk: v1 * v2 + 2 against v1 * 2 + v2. The three
    // double reads of fma_f64 take %0 to %11, so its single fused operation is %12.
    ExpectCases(*this, {
        {"mad_f32", R(0, 1) + R(2, 2) + R(4, 3) + "%6 = FPMul32 %1, %3\n%7 = FPAdd32 %6, %5\n" + W(8, 7, 0)},
        {"mac_f32", R(0, 1) + R(2, 2) + R(4, 0) + "%6 = FPMul32 %1, %3\n%7 = FPAdd32 %6, %5\n" + W(8, 7, 0)},
        {"mac_self", R(0, 0) + R(2, 1) + R(4, 0) + "%6 = FPMul32 %1, %3\n%7 = FPAdd32 %6, %5\n" + W(8, 7, 0)},
        // Rounded after the product and again after the sum, like V_MAD_F32.
        {"madak", R(0, 1) + R(2, 2) + "%4 = FPMul32 %1, %3\n%5 = FPAdd32 %4, 2f\n" + W(6, 5, 0)},
        {"madmk", R(0, 1) + R(2, 2) + "%4 = FPMul32 %1, 2f\n%5 = FPAdd32 %4, %3\n" + W(6, 5, 0)},
        {"fma_f64", R64(0, 2) + R64(4, 4) + R64(8, 6) + "%12 = FPFma64 %3, %7, %11\n" + W64(13, 12, 0)},
    });
}

TEST_F(ValuTest, OneSourceOperations) {
    // In log_clamp the bound is picked by sign but used only when the result is infinite: the
    // logarithm of 0 is -infinity and becomes -3.4028235e+38, while finite values and NaN pass
    // through. In rcp_legacy the sign is taken from bit 31, so an input of -0 has the reciprocal
    // -infinity and ends as -0. The frexp_exp_f64 result is an integer and is stored without a bit
    // cast.
    ExpectCases(*this, {
        {"exp_f32", R(0, 1) + "%2 = FPExp2 %1\n" + W(3, 2, 0)},
        {"rcp_iflag", R(0, 1) + "%2 = FPRecip32 %1\n" + W(3, 2, 0)},
        {"sin_f32", R(0, 1) + "%2 = FPSin %1\n" + W(3, 2, 0)},
        {"fract_f64", R64(0, 2) + "%4 = FPFract64 %3\n" + W64(5, 4, 0)},
        {"frexp_exp_f64", R64(0, 2) + "%4 = FPFrexpExp64 %3\nSetVectorRegister VGPR0, %4\n"},
        // Infinite results clamped to the largest finite value of their sign.
        {"log_clamp", R(0, 1) + fmt::format("%2 = FPLog2 %1\n%3 = FPOrdLessThan32 %2, 0f\n"
                                            "%4 = SelectF32 %3, -{0}, {0}\n%5 = FPIsInf32 %2\n%6 = SelectF32 %5, %4, %2\n",
                                            kMax) +
                          W(7, 6, 0)},
        // A zero input gives +0.0 without looking at the root.
        {"rsq_legacy", R(0, 1) + fmt::format("%2 = FPOrdEqual32 %1, 0f\n%3 = FPRecipSqrt32 %1\n"
                                             "%4 = FPOrdLessThan32 %3, 0f\n%5 = SelectF32 %4, -{0}, {0}\n"
                                             "%6 = FPIsInf32 %3\n%7 = SelectF32 %6, %5, %3\n%8 = SelectF32 %2, 0f, %7\n",
                                             kMax) +
                           W(9, 8, 0)},
        // An infinite reciprocal becomes a zero with the reciprocal's sign bit.
        {"rcp_legacy", R(0, 1) + "%2 = FPRecip32 %1\n%3 = FPIsInf32 %2\n%4 = BitCastU32F32 %2\n"
                                 "%5 = ShiftRightLogical32 %4, 31u\n%6 = INotEqual32 %5, 0u\n%7 = SelectF32 %6, -0f, 0f\n"
                                 "%8 = SelectF32 %3, %7, %2\n" + W(9, 8, 0)},
    });
}

// The major axis decides; ties go to z over x and y, and to y over x.
TEST_F(ValuTest, CubeOperations) {
    // The three coordinates take %0 to %5, leaving x in %1, y in %3 and z in %5; the instructions
    // of each case start at %6.
    const std::string reads = R(0, 1) + R(2, 2) + R(4, 3);
    // Builds the nine instructions that choose among three per-axis results, numbered n to n + 8
    // with the choice in n + 8. The inner select settles y against x, and the outer one replaces
    // that by the z result when |z| is at least as large as both. For (1, -1, 0.5), z fails
    // against x, y ties with x and wins, so the y result is chosen.
    const auto select = [](int n, int x, int y, int z, int x_res, int y_res, int z_res) {
        // The arguments do not follow the order of the text: y_res stands before x_res because the
        // inner select takes the y result when |y| >= |x|.
        return fmt::format("%{0} = FPAbs32 %{7}\n%{1} = FPAbs32 %{8}\n%{2} = FPAbs32 %{9}\n"
                           "%{3} = FPOrdGreaterThanEqual32 %{2}, %{0}\n%{4} = FPOrdGreaterThanEqual32 %{2}, %{1}\n"
                           "%{5} = LogicalAnd %{3}, %{4}\n%{6} = FPOrdGreaterThanEqual32 %{1}, %{0}\n"
                           "%{10} = SelectF32 %{6}, %{11}, %{12}\n%{13} = SelectF32 %{5}, %{14}, %{10}\n",
                           n, n + 1, n + 2, n + 3, n + 4, n + 5, n + 6, x, y, z, n + 7, y_res, x_res, n + 8, z_res);
    };
    // All three axis candidates are computed first and select only picks one. For cubeid these are
    // 0 or 1 for x, 2 or 3 for y and 4 or 5 for z, the odd number standing for a negative axis;
    // (1, -4, 2) gives 3. For cubesc they are z or -z by the sign of x, plain x for y, and -x or x
    // by the sign of z. cubema doubles the chosen coordinate and keeps its sign, so -3 gives -6.
    ExpectCases(*this, {
        {"cubeid", reads +
                       "%6 = FPOrdLessThan32 %1, 0f\n%7 = SelectF32 %6, 1f, 0f\n%8 = FPOrdLessThan32 %3, 0f\n"
                       "%9 = SelectF32 %8, 3f, 2f\n%10 = FPOrdLessThan32 %5, 0f\n%11 = SelectF32 %10, 5f, 4f\n" +
                       select(12, 1, 3, 5, 7, 9, 11) + W(21, 20, 0)},
        {"cubesc", reads +
                       "%6 = FPOrdLessThan32 %1, 0f\n%7 = FPNeg32 %5\n%8 = SelectF32 %6, %5, %7\n"
                       "%9 = FPOrdLessThan32 %5, 0f\n%10 = FPNeg32 %1\n%11 = SelectF32 %9, %10, %1\n" +
                       select(12, 1, 3, 5, 8, 1, 11) + W(21, 20, 0)},
        {"cubema", reads + "%6 = FPMul32 %1, 2f\n%7 = FPMul32 %3, 2f\n%8 = FPMul32 %5, 2f\n" +
                       select(9, 1, 3, 5, 6, 7, 8) + W(18, 17, 0)},
    });
    // A host with the face index operation uses it.
    profile.supports_native_cube_calc = true;
    // Runs after the table because the flag stays set for the rest of the test and changes what
    // cubeid produces. The new translator made by this call sees it.
    EXPECT_EQ(Translate("cubeid"),
              reads + "%6 = CompositeConstructF32x3 %1, %3, %5\n%7 = CubeFaceIndex %6\n" + W(8, 7, 0));
}

// V_ADD_F16 v1, v2, v3 (two-source encoding, opcode 50) and V_MIN3_F16 v1, v2, v3, v4 (long
// form, opcode 849): widened halves in, a half out, the other half of v1 kept.
TEST_F(ValuTest, HalfPrecisionForms) {
    // The first source is a nine-bit field in which vector registers start at 256, so 258 is v2.
    // The second source field holds vector registers only and takes the plain number 3.
    const std::uint32_t add_f16[] = {(50u << 25) | (1u << 17) | (3u << 9) | 258u};
    // Each half takes three numbers, with the F32 value in the third: %2 for v2 and %5 for v3.
    // Element 0 of the unpacked pair is the low half.
    const std::string half_reads = "%0 = GetVectorRegister VGPR2\n%1 = UnpackHalf2x16 %0\n%2 = CompositeExtractF32x2 %1, 0u\n"
                                   "%3 = GetVectorRegister VGPR3\n%4 = UnpackHalf2x16 %3\n%5 = CompositeExtractF32x2 %4, 0u\n";
    // Placeholder 1 is the F32 value to store; the others are the new instruction numbers in
    // order. The old VGPR1 is read back and only its 16 bits from bit 0 are replaced, which keeps
    // the upper half. A plain register write would lose it.
    const std::string half_write = "%{0} = ConvertF16F32 %{1}\n%{2} = BitCastU16F16 %{0}\n%{3} = ConvertU32U16 %{2}\n"
                                   "%{4} = GetVectorRegister VGPR1\n%{5} = BitFieldInsert32 %{4}, %{3}, 0u, 16u\n"
                                   "SetVectorRegister VGPR1, %{5}\n";
    // The sum is done in F32 and narrowed only on the write. The template is a runtime string, so
    // it needs fmt::runtime to get past the compile-time format check.
    EXPECT_EQ(Translate(add_f16),
              half_reads + "%6 = FPAdd32 %2, %5\n" + fmt::format(fmt::runtime(half_write), 7, 6, 8, 9, 10, 11));
    // 849 is 512 + 337, too wide for the nine bits starting at bit 17. The mask leaves 337 there
    // and keeps the 512 from spilling into bit 26; bit 16 is set separately. The second word holds
    // three nine-bit sources, v2, v3 and v4 as 258, 259 and 260.
    const std::uint32_t min3_f16[] = {0xD0000000u | (1u << 16) | ((849u & 0x1FF) << 17) | 1u,
                                      258u | (259u << 9) | (260u << 18)};
    // The first two sources are again v2 and v3, so half_reads is reused and the third half
    // follows as %6 to %8. That makes the minimum %9 and starts the write at %10.
    EXPECT_EQ(Translate(min3_f16),
              half_reads + "%6 = GetVectorRegister VGPR4\n%7 = UnpackHalf2x16 %6\n%8 = CompositeExtractF32x2 %7, 0u\n"
                           "%9 = FPMinTri32 %2, %5, %8\n" +
                  fmt::format(fmt::runtime(half_write), 10, 9, 11, 12, 13, 14));
}

// V_MAD_MIXLO_F16 / V_MAD_MIXHI_F16 v1, v2, v3, v4 with F16 sources (op_sel_hi set on all):
// the F16 result goes into one half of v1, the other half keeps its bits.
TEST_F(ValuTest, MixedPrecision) {
    // Encodes a mixed-precision instruction for a given opcode. The op_sel_hi bits are split over
    // the two words: bit 14 of the first holds one source's bit, bits 27 and 28 of the second hold
    // the other two. The returned vector lives until the end of the full expression, long enough
    // for the span that Translate receives.
    const auto mix = [](std::uint32_t op) {
        return std::vector<std::uint32_t>{0xCC000000u | (op << 16) | (1u << 14) | 1u,
                                          258u | (259u << 9) | (260u << 18) | (3u << 27)};
    };
    std::string reads;
    // Three numbers per source, with the widened value in the last: %2 from v2, %5 from v3 and %8
    // from v4.
    for (int i = 0; i < 3; ++i) {
        reads += fmt::format("%{0} = GetVectorRegister VGPR{3}\n%{1} = UnpackHalf2x16 %{0}\n"
                             "%{2} = CompositeExtractF32x2 %{1}, 0u\n",
                             3 * i, 3 * i + 1, 3 * i + 2, 2 + i);
    }
    // The product and the sum are separate F32 operations, the same for all three opcodes; only
    // the write differs.
    const std::string sum = "%9 = FPMul32 %2, %5\n%10 = FPAdd32 %9, %8\n";
    // The one open placeholder is the bit offset of the insert: 0 replaces the low half of VGPR1
    // and 16 the high half.
    const std::string insert = "%11 = ConvertF16F32 %10\n%12 = BitCastU16F16 %11\n%13 = ConvertU32U16 %12\n"
                               "%14 = GetVectorRegister VGPR1\n%15 = BitFieldInsert32 %14, %13, {}u, 16u\n"
                               "SetVectorRegister VGPR1, %15\n";
    // Opcode 33 writes the low half and 34 the high half. Opcode 32 produces a full F32, so it
    // overwrites the register without reading its old value.
    EXPECT_EQ(Translate(mix(33)), reads + sum + fmt::format(fmt::runtime(insert), 0));
    EXPECT_EQ(Translate(mix(34)), reads + sum + fmt::format(fmt::runtime(insert), 16));
    EXPECT_EQ(Translate(mix(32)), reads + sum + W(11, 10, 1));
}

// The complete dispatch: the 259 opcodes the recompiler understands, by name. Every vector ALU
// row of the format tables is translated exactly when it is one of them, and reported otherwise.
const char* const kDispatched[] = {
    // Floating point.
    "V_ADD_F32", "V_SUB_F32", "V_SUBREV_F32", "V_MUL_F32", "V_MUL_LEGACY_F32", "V_MAC_F32", "V_MAC_LEGACY_F32",
    "V_MADMK_F32", "V_MADAK_F32", "V_MAD_F32", "V_MAD_LEGACY_F32", "V_FMA_F32", "V_FMA_F64", "V_ADD_F64",
    "V_MUL_F64", "V_MIN_F32", "V_MAX_F32", "V_MIN_LEGACY_F32", "V_MAX_LEGACY_F32", "V_MIN_F64", "V_MAX_F64",
    "V_MIN3_F32", "V_MAX3_F32", "V_MED3_F32", "V_ADD_F16", "V_SUB_F16", "V_MUL_F16", "V_MIN_F16", "V_MAX_F16",
    "V_MIN3_F16", "V_MAX3_F16", "V_MED3_F16", "V_EXP_F32", "V_LOG_F32", "V_LOG_CLAMP_F32", "V_RCP_F32",
    "V_RCP_IFLAG_F32", "V_RCP_CLAMP_F32", "V_RCP_LEGACY_F32", "V_RCP_F64", "V_RSQ_F32", "V_RSQ_CLAMP_F32",
    "V_RSQ_LEGACY_F32", "V_SQRT_F32", "V_SIN_F32", "V_COS_F32", "V_FRACT_F32", "V_FRACT_F64", "V_TRUNC_F32",
    "V_TRUNC_F64", "V_CEIL_F32", "V_RNDNE_F32", "V_FLOOR_F32", "V_FLOOR_F64", "V_LDEXP_F32", "V_FREXP_MANT_F32",
    "V_FREXP_MANT_F64", "V_FREXP_EXP_I32_F32", "V_FREXP_EXP_I32_F64", "V_CUBEID_F32", "V_CUBESC_F32",
    "V_CUBETC_F32", "V_CUBEMA_F32", "V_MAD_MIX_F32", "V_MAD_MIXLO_F16", "V_MAD_MIXHI_F16",
    // Floating-point compares.
    "V_CMP_F_F32", "V_CMP_LT_F32", "V_CMP_EQ_F32", "V_CMP_LE_F32", "V_CMP_GT_F32", "V_CMP_LG_F32", "V_CMP_GE_F32",
    "V_CMP_U_F32", "V_CMP_NGE_F32", "V_CMP_NGT_F32", "V_CMP_NLE_F32", "V_CMP_NEQ_F32", "V_CMP_NLT_F32",
    "V_CMPX_F_F32", "V_CMPX_LT_F32", "V_CMPX_EQ_F32", "V_CMPX_LE_F32", "V_CMPX_GT_F32", "V_CMPX_LG_F32",
    "V_CMPX_GE_F32", "V_CMPX_NGE_F32", "V_CMPX_NLG_F32", "V_CMPX_NGT_F32", "V_CMPX_NLE_F32", "V_CMPX_NEQ_F32",
    "V_CMPX_NLT_F32", "V_CMPX_TRU_F32", "V_CMP_F_F64", "V_CMP_LT_F64", "V_CMP_EQ_F64", "V_CMP_LE_F64",
    "V_CMP_GT_F64", "V_CMP_LG_F64", "V_CMP_GE_F64", "V_CMP_U_F64", "V_CMP_NGE_F64", "V_CMP_NGT_F64",
    "V_CMP_NLE_F64", "V_CMP_NEQ_F64", "V_CMP_NLT_F64", "V_CMP_CLASS_F32",
    // Integer compares.
    "V_CMP_LT_I32", "V_CMP_EQ_I32", "V_CMP_LE_I32", "V_CMP_GT_I32", "V_CMP_NE_I32", "V_CMP_GE_I32",
    "V_CMPX_LT_I32", "V_CMPX_EQ_I32", "V_CMPX_LE_I32", "V_CMPX_GT_I32", "V_CMPX_NE_I32", "V_CMPX_GE_I32",
    "V_CMP_F_U32", "V_CMP_LT_U32", "V_CMP_EQ_U32", "V_CMP_LE_U32", "V_CMP_GT_U32", "V_CMP_NE_U32", "V_CMP_GE_U32",
    "V_CMP_TRU_U32", "V_CMPX_F_U32", "V_CMPX_LT_U32", "V_CMPX_EQ_U32", "V_CMPX_LE_U32", "V_CMPX_GT_U32",
    "V_CMPX_NE_U32", "V_CMPX_GE_U32", "V_CMPX_TRU_U32", "V_CMP_F_I64", "V_CMP_LT_I64", "V_CMP_EQ_I64",
    "V_CMP_LE_I64", "V_CMP_GT_I64", "V_CMP_NE_I64", "V_CMP_GE_I64", "V_CMP_TRU_I64", "V_CMPX_EQ_I64",
    "V_CMP_LT_U64", "V_CMP_EQ_U64", "V_CMP_GT_U64", "V_CMP_NE_U64", "V_CMPX_EQ_U64", "V_CMPX_NE_U64",
    // Integer, carry, select, bits.
    "V_CNDMASK_B32", "V_ADD_I32", "V_SUB_I32", "V_SUBREV_I32", "V_ADDC_U32", "V_SUBB_U32", "V_SUBBREV_U32",
    "V_MUL_LO_U32", "V_MUL_LO_I32", "V_MUL_HI_U32", "V_MUL_HI_I32", "V_MUL_I32_I24", "V_MUL_U32_U24",
    "V_MAD_I32_I24", "V_MAD_U32_U24", "V_MAD_U64_U32", "V_ADD3_U32", "V_LSHL_ADD_U32", "V_ADD_LSHL_U32",
    "V_MIN_I32", "V_MAX_I32", "V_MIN_U32", "V_MAX_U32", "V_MIN3_I32", "V_MIN3_U32", "V_MAX3_I32", "V_MAX3_U32",
    "V_MED3_I32", "V_MED3_U32", "V_SAD_U32", "V_LSHL_B32", "V_LSHLREV_B32", "V_LSHR_B32", "V_LSHRREV_B32",
    "V_ASHR_I32", "V_ASHRREV_I32", "V_LSHL_B64", "V_LSHR_B64", "V_ASHR_I64", "V_LSHLREV_B16", "V_LSHRREV_B16",
    "V_ASHRREV_I16", "V_AND_B32", "V_OR_B32", "V_XOR_B32", "V_NOT_B32", "V_AND_OR_B32", "V_OR3_B32",
    "V_LSHL_OR_B32", "V_BFM_B32", "V_BFE_U32", "V_BFE_I32", "V_BFI_B32", "V_ALIGNBIT_B32", "V_ALIGNBYTE_B32",
    "V_BCNT_U32_B32", "V_MBCNT_LO_U32_B32", "V_MBCNT_HI_U32_B32", "V_BFREV_B32", "V_FFBH_U32", "V_FFBH_I32",
    "V_FFBL_B32",
    // Moves, conversions, packed.
    "V_MOV_B32", "V_MOVRELD_B32", "V_MOVRELS_B32", "V_MOVRELSD_B32", "V_CVT_F32_I32", "V_CVT_F32_U32",
    "V_CVT_I32_F32", "V_CVT_U32_F32", "V_CVT_F64_I32", "V_CVT_F64_U32", "V_CVT_I32_F64", "V_CVT_F32_F64",
    "V_CVT_F64_F32", "V_CVT_F16_F32", "V_CVT_F32_F16", "V_CVT_FLR_I32_F32", "V_CVT_RPI_I32_F32",
    "V_CVT_OFF_F32_I4", "V_CVT_F32_UBYTE0", "V_CVT_F32_UBYTE1", "V_CVT_F32_UBYTE2", "V_CVT_F32_UBYTE3",
    "V_CVT_PKNORM_I16_F32", "V_CVT_PKNORM_U16_F32", "V_CVT_PKRTZ_F16_F32", "V_CVT_PK_U16_U32", "V_CVT_PK_I16_I32",
    "V_CVT_PK_U8_F32", "V_PK_MUL_LO_U16", "V_PK_ADD_I16", "V_PK_SUB_I16", "V_PK_LSHLREV_B16", "V_PK_LSHRREV_B16",
    "V_PK_MAD_U16", "V_PK_ADD_U16", "V_PK_SUB_U16", "V_PK_MAX_U16", "V_PK_MIN_U16", "V_PK_FMA_F16", "V_PK_ADD_F16",
    "V_PK_MUL_F16", "V_PK_MIN_F16", "V_PK_MAX_F16",
    // Lanes, and the instruction that does nothing.
    "V_READLANE_B32", "V_WRITELANE_B32", "V_READFIRSTLANE_B32", "V_NOP",
};

// Compares the list with the translator in both directions. Each vector ALU opcode in the format
// tables is fed in once as a synthetic instruction and must either emit IR or be reported as
// unknown. It calls TranslateBlock directly because the fixture's Translate would fail on those
// reports.
TEST_F(ValuTest, DispatchIsExactlyThePartsList) {
    using Shader::Gcn::InstEncoding;
    using Shader::Gcn::OperandField;
    using Shader::Gcn::Opcode;
    std::set<Opcode> expected;
    for (const char* name : kDispatched) {
        Opcode opcode{};
        // An unknown name ends the test here, since the opcode would otherwise keep its
        // zero-initialised value and enter the set as a wrong entry.
        ASSERT_TRUE(Shader::Gcn::OpcodeFromName(name, opcode)) << name;
        EXPECT_TRUE(expected.insert(opcode).second) << name << " listed twice";
    }
    // Adding or removing a supported opcode means changing both the list and this count.
    EXPECT_EQ(expected.size(), 259u);

    // Twelve registers, v0 to v11, cover the operands below, including a 64-bit result in v8 and
    // v9.
    runtime_info.props.num_allocated_vgprs = 12;
    // An opcode can be reached through more than one encoding; it is tested only in the first one
    // met, in the order of the loop below.
    std::set<Opcode> seen;
    std::set<Opcode> translated;
    for (const InstEncoding encoding : {InstEncoding::VOP1, InstEncoding::VOP2, InstEncoding::VOPC,
                                        InstEncoding::VOP3, InstEncoding::VOP3P}) {
        for (std::uint32_t local = 0; local < Shader::Gcn::InstructionFormatRowCount(encoding); ++local) {
            const Shader::Gcn::InstFormat format = Shader::Gcn::InstructionFormat(encoding, local);
            const Opcode opcode = Shader::Gcn::MapLocalOpcode(encoding, local);
            // The category is checked first, so a row outside the vector ALU never marks its
            // opcode as seen.
            if (format.inst_category != Shader::Gcn::InstCategory::VectorALU || !seen.insert(opcode).second) {
                continue;
            }
            // The instruction is filled in by hand from the format row, without the decoder, so
            // every opcode can be tried without a valid encoding for it.
            GcnInst inst{};
            inst.opcode = opcode;
            inst.encoding = encoding;
            inst.category = format.inst_category;
            inst.inst_class = format.inst_class;
            inst.length = 8;
            inst.src_count = format.src_count;
            inst.dst_count = format.dst_count;
            // Source registers are two apart so that 64-bit operands use separate pairs: v2:3,
            // v4:5 and v6:7, with the result in v8:9.
            inst.src[0] = {.field = OperandField::VectorGPR, .code = 2};
            inst.src[1] = {.field = OperandField::VectorGPR, .code = 4};
            inst.src[2] = {.field = OperandField::VectorGPR, .code = 6};
            inst.dst[0] = {.field = OperandField::VectorGPR, .code = 8};
            // A second result, such as a carry out, goes to a scalar register.
            inst.dst[1] = {.field = OperandField::ScalarGPR, .code = 10};
            // The flag lives in the shared info and would stay set after the first unsupported
            // opcode, so it is cleared before each translation.
            info.translation_failed = false;
            auto t = MakeTranslator();
            testing::internal::CaptureStderr();
            const IR::Block* block = TranslateBlock(*t, std::span<const GcnInst>{&inst, 1});
            const std::string log = testing::internal::GetCapturedStderr();
            // Both signs are required: the failure flag and the message in the log. An opcode that
            // fails for a different reason does not count as reported.
            const bool reported = info.translation_failed && log.find("Unknown opcode") != std::string::npos;
            const std::string_view name = Shader::Gcn::OpcodeName(opcode);
            // Emitting IR and also reporting the opcode as unknown would be contradictory.
            EXPECT_FALSE(!block->empty() && reported) << name;
            if (!block->empty()) {
                // Any emitted instruction counts as translated; whether it is the right one is
                // left to the tests above.
                translated.insert(opcode);
            } else if (opcode != Opcode::V_NOP) {
                // Catches an opcode that is silently dropped. V_NOP is exempt because an empty
                // block is its correct result.
                EXPECT_TRUE(reported) << name << " is neither translated nor reported";
            }
        }
    }
    // Its empty block kept it out of the set in the loop, yet it is in the expected list, so
    // without this line it would be counted as missing.
    translated.insert(Opcode::V_NOP);
    // Both differences are collected in full before checking, so a failure names all affected
    // opcodes at once.
    std::vector<std::string_view> missing;
    std::vector<std::string_view> extra;
    for (const Opcode opcode : expected) {
        if (!translated.contains(opcode)) {
            missing.push_back(Shader::Gcn::OpcodeName(opcode));
        }
    }
    for (const Opcode opcode : translated) {
        if (!expected.contains(opcode)) {
            extra.push_back(Shader::Gcn::OpcodeName(opcode));
        }
    }
    EXPECT_TRUE(missing.empty()) << "not translated: " << fmt::format("{}", fmt::join(missing, ", "));
    EXPECT_TRUE(extra.empty()) << "translated but not in the list: " << fmt::format("{}", fmt::join(extra, ", "));
}

} // namespace
} // namespace valu_test
} // namespace GcnTest
