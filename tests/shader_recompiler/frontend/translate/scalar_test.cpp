// Scalar ALU, scalar flow and scalar memory translation: instructions assembled by LLVM,
// translated, and their IR compared with the operations the translation must produce.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/format.h"
#include "translate_fixture.h"

namespace GcnTest {
namespace scalar_test {
namespace {

using Shader::Gcn::GcnInst;
namespace IR = Shader::IR;

// A 64-bit read of s[reg:reg+1] as instructions %first.. %first+3; the value is %first+3.
std::string Pair(int first, int reg) {
    // Pair(4, 4) prints %4 and %5 as the reads of s4 and s5, %6 as the vector and %7 as the packed
    // value. The caller's next instruction is therefore numbered first + 4, here %8.
    return fmt::format("%{0} = GetScalarRegister SGPR{2}\n%{1} = GetScalarRegister SGPR{3}\n"
                       "%{4} = CompositeConstructU32x2 %{0}, %{1}\n%{5} = PackUint2x32 %{4}\n",
                       first, first + 1, reg, reg + 1, first + 2, first + 3);
}

// A 64-bit write of %value to s[reg:reg+1] as instructions %first.. %first+4: high dword first.
std::string Write64(int first, int value, int reg) {
    // An instruction without a result still uses up a number in the dump, though none is printed
    // for it. Write64(10, 9, 0) prints %10 to %12, the two register writes silently take 13 and
    // 14, and whatever follows starts at first + 5, here %15. A wrong start number makes the whole
    // text comparison fail.
    return fmt::format("%{0} = UnpackUint2x32 %{1}\n%{2} = CompositeExtractU32x2 %{0}, 0u\n"
                       "%{3} = CompositeExtractU32x2 %{0}, 1u\nSetScalarRegister SGPR{4}, %{3}\n"
                       "SetScalarRegister SGPR{5}, %{2}\n",
                       first, value, first + 1, first + 2, reg + 1, reg);
}

// s1 and s2 read as %0 and %1.
constexpr const char* kAB = "%0 = GetScalarRegister SGPR1\n%1 = GetScalarRegister SGPR2\n";
// The SCC of a non-zero 32-bit result at %value, written after it (instructions %first, +1).
std::string NonZero(int first, int value) {
    // A 32-bit SetScalarRegister sits between the value and this test, so callers pass a first
    // that is two above value: NonZero(5, 3) compares %3 in instruction %5, because the register
    // write took number 4.
    return fmt::format("%{0} = INotEqual32 %{1}, 0u\nSetScc %{0}\n", first, value);
}

// Fixture that turns one assembled case into IR text. Translate is public because ExpectCases, a
// free function, calls it through a reference, while the test bodies also call it directly when
// they expect log output.
class ScalarTest : public TranslateTest {
public:
    // Looks up the words assembled under label, decodes them and dumps the one translated block as
    // text. pc is the byte offset given to the first instruction; it shows only in IR that depends
    // on position, such as S_GETPC_B64.
    std::string Translate(std::string_view label, std::uint32_t pc = 0) {
        const std::vector<GcnInst> insts = Decode(cases.Words(label));
        // A new translator for each call keeps one case's translator state out of the next. The
        // fixture's info is not renewed here, so tests that check translation_failed more than
        // once clear it themselves.
        auto t = MakeTranslator();
        return DumpBlock(*TranslateBlock(*t, insts, pc));
    }

protected:
    // The test bodies declare a local vector that is also called cases and hides this member
    // inside them. Translate still reads this one, since the lookup in its own body finds the
    // member.
    AssembledCases cases{"scalar"};
};

// One row of a test: the label selects the assembled input and also names the row in failure
// messages.
struct Case {
    const char* label;
    // The complete dump, compared character by character, so instruction order, numbering and
    // final newlines all count. An empty string means that the block must hold no instruction.
    std::string expected;
};

// Checks rows that must translate quietly. Both the IR text and the log are compared, because an
// opcode that is reported as unknown also gives an empty dump and would otherwise look the same as
// one that rightly emits nothing.
void ExpectCases(ScalarTest& test, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Capture has to start before the translation and end before the checks. GoogleTest allows
        // only one stderr capture at a time, so each one must be collected before the next row
        // starts another.
        testing::internal::CaptureStderr();
        const std::string text = test.Translate(c.label);
        const std::string log = testing::internal::GetCapturedStderr();
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
        EXPECT_EQ(text, c.expected) << c.label;
        EXPECT_EQ(log, "") << c.label;
    }
}

TEST_F(ScalarTest, Arithmetic) {
    // Worked values for the flag logic. add_i32 with 0x7fffffff + 1 gives 0x80000000: operand
    // signs 0 and 0 agree and the result sign 1 differs, so SCC is 1. sub_i32 with 0x80000000 - 1
    // gives 0x7fffffff: signs 1 and 0 differ and the result sign 0 differs from the first, so SCC
    // is 1. addc_u32 with 0xffffffff + 0 and carry 1: the first sum does not wrap, the second
    // wraps to 0, and %8 catches it. subb_u32 with 0 - 0 and borrow 1 is caught by %8 in the same
    // way.
    const std::vector<Case> cases = {
        // Carry: D < a, unsigned. Borrow: b > a.
        {"add_u32", std::string{kAB} + "%2 = IAdd32 %0, %1\nSetScalarRegister SGPR0, %2\n"
                                       "%4 = ULessThan32 %2, %0\nSetScc %4\n"},
        {"sub_u32", std::string{kAB} + "%2 = ISub32 %0, %1\nSetScalarRegister SGPR0, %2\n"
                                       "%4 = UGreaterThan32 %1, %0\nSetScc %4\n"},
        // Signed overflow from the sign bits: same operand signs, result sign different.
        {"add_i32", std::string{kAB} + "%2 = IAdd32 %0, %1\nSetScalarRegister SGPR0, %2\n"
                                       "%4 = ShiftRightLogical32 %0, 31u\n%5 = ShiftRightLogical32 %1, 31u\n"
                                       "%6 = ShiftRightLogical32 %2, 31u\n%7 = IEqual32 %4, %5\n"
                                       "%8 = INotEqual32 %4, %6\n%9 = LogicalAnd %7, %8\nSetScc %9\n"},
        {"sub_i32", std::string{kAB} + "%2 = ISub32 %0, %1\nSetScalarRegister SGPR0, %2\n"
                                       "%4 = ShiftRightLogical32 %0, 31u\n%5 = ShiftRightLogical32 %1, 31u\n"
                                       "%6 = ShiftRightLogical32 %2, 31u\n%7 = INotEqual32 %4, %5\n"
                                       "%8 = INotEqual32 %6, %4\n%9 = LogicalAnd %7, %8\nSetScc %9\n"},
        // The carry in counts: a carry out of either addition.
        {"addc_u32", std::string{kAB} + "%2 = GetScc\n%3 = SelectU32 %2, 1u, 0u\n%4 = IAdd32 %0, %1\n"
                                        "%5 = IAdd32 %4, %3\nSetScalarRegister SGPR0, %5\n"
                                        "%7 = ULessThan32 %4, %0\n%8 = ULessThan32 %5, %4\n%9 = LogicalOr %7, %8\n"
                                        "SetScc %9\n"},
        {"subb_u32", std::string{kAB} + "%2 = GetScc\n%3 = SelectU32 %2, 1u, 0u\n%4 = ISub32 %0, %1\n"
                                        "%5 = ISub32 %4, %3\nSetScalarRegister SGPR0, %5\n"
                                        "%7 = UGreaterThan32 %1, %0\n%8 = UGreaterThan32 %3, %4\n"
                                        "%9 = LogicalOr %7, %8\nSetScc %9\n"},
        // SCC when the first source is strictly the smaller (the larger): equal sources clear it.
        {"min_i32", std::string{kAB} + "%2 = SMin32 %0, %1\nSetScalarRegister SGPR0, %2\n%4 = SLessThan32 %0, %1\n"
                                       "SetScc %4\n"},
        {"max_u32", std::string{kAB} + "%2 = UMax32 %0, %1\nSetScalarRegister SGPR0, %2\n%4 = UGreaterThan32 %0, %1\n"
                                       "SetScc %4\n"},
        {"mul_i32", std::string{kAB} + "%2 = IMul32 %0, %1\nSetScalarRegister SGPR0, %2\n"},
        {"absdiff_i32", std::string{kAB} + "%2 = ISub32 %0, %1\n%3 = IAbs32 %2\nSetScalarRegister SGPR0, %3\n" +
                            NonZero(5, 3)},
        {"abs_i32", "%0 = GetScalarRegister SGPR1\n%1 = IAbs32 %0\nSetScalarRegister SGPR0, %1\n" + NonZero(3, 1)},
    };
    ExpectCases(*this, cases);
}

TEST_F(ScalarTest, SelectionAndMoves) {
    // SCC picks the first source when set and the second when clear. In the 64-bit form both pairs
    // are read first, ending in %3 and %7, so SCC is %8, the selected value %9 and the split for
    // the write starts at %10. The moves leave SCC alone.
    const std::vector<Case> cases = {
        {"cselect_b32", std::string{kAB} + "%2 = GetScc\n%3 = SelectU32 %2, %0, %1\nSetScalarRegister SGPR0, %3\n"},
        {"cselect_b64", Pair(0, 2) + Pair(4, 4) + "%8 = GetScc\n%9 = SelectU64 %8, %3, %7\n" + Write64(10, 9, 0)},
        {"mov_b32", "%0 = GetScalarRegister SGPR1\nSetScalarRegister SGPR0, %0\n"},
        {"mov_b64", Pair(0, 2) + Write64(4, 3, 0)},
        // No IR for whole-quad mode.
        {"wqm_b64", ""},
    };
    // The empty row for wqm_b64 also requires an empty log, which tells an instruction that is
    // accepted without IR from one that is unknown.
    ExpectCases(*this, cases);
}

// Logic sets SCC when the result is not zero, the 64-bit forms before the result is written.
TEST_F(ScalarTest, Logic) {
    // The place of the inversion separates the variants: andn2 and orn2 invert the second source
    // before combining, while nand, nor and xnor invert the result. With s1 = 0xf and s2 = 0x3,
    // andn2 gives 0xc and nand gives 0xfffffffc. SCC is taken from the value after the inversion.
    // In the 64-bit rows the comparison and SetScc take two numbers, so Write64 starts two above
    // the comparison.
    const std::vector<Case> cases = {
        {"and_b32", std::string{kAB} + "%2 = BitwiseAnd32 %0, %1\nSetScalarRegister SGPR0, %2\n" + NonZero(4, 2)},
        {"andn2_b32", std::string{kAB} + "%2 = BitwiseNot32 %1\n%3 = BitwiseAnd32 %0, %2\nSetScalarRegister SGPR0, %3\n" +
                          NonZero(5, 3)},
        {"nand_b32", std::string{kAB} + "%2 = BitwiseAnd32 %0, %1\n%3 = BitwiseNot32 %2\nSetScalarRegister SGPR0, %3\n" +
                         NonZero(5, 3)},
        {"or_b32", std::string{kAB} + "%2 = BitwiseOr32 %0, %1\nSetScalarRegister SGPR0, %2\n" + NonZero(4, 2)},
        {"xor_b32", std::string{kAB} + "%2 = BitwiseXor32 %0, %1\nSetScalarRegister SGPR0, %2\n" + NonZero(4, 2)},
        {"not_b32", "%0 = GetScalarRegister SGPR1\n%1 = BitwiseNot32 %0\nSetScalarRegister SGPR0, %1\n" + NonZero(3, 1)},
        {"and_b64", Pair(0, 2) + Pair(4, 4) + "%8 = BitwiseAnd64 %3, %7\n%9 = INotEqual64 %8, 0ull\nSetScc %9\n" +
                        Write64(11, 8, 0)},
        {"nor_b64", Pair(0, 2) + Pair(4, 4) + "%8 = BitwiseOr64 %3, %7\n%9 = BitwiseNot64 %8\n"
                                              "%10 = INotEqual64 %9, 0ull\n"
                                              "SetScc %10\n" + Write64(12, 9, 0)},
        {"xnor_b64", Pair(0, 2) + Pair(4, 4) + "%8 = BitwiseXor64 %3, %7\n%9 = BitwiseNot64 %8\n"
                                               "%10 = INotEqual64 %9, 0ull\n"
                                               "SetScc %10\n" + Write64(12, 9, 0)},
        {"orn2_b64", Pair(0, 2) + Pair(4, 4) + "%8 = BitwiseNot64 %7\n%9 = BitwiseOr64 %3, %8\n"
                                               "%10 = INotEqual64 %9, 0ull\n"
                                               "SetScc %10\n" + Write64(12, 9, 0)},
        {"not_b64", Pair(0, 2) + "%4 = BitwiseNot64 %3\n%5 = INotEqual64 %4, 0ull\nSetScc %5\n" + Write64(7, 4, 0)},
    };
    ExpectCases(*this, cases);
}

TEST_F(ScalarTest, ShiftsAndBitFields) {
    // Worked values for the field operations. bfm_b32 with s1 = 4 and s2 = 8 builds (1 << 4) - 1 =
    // 0xf and shifts it to 0xf00. bfe_u32 with offset 24 and width 16 has only 32 - 24 = 8 bits
    // left, so the minimum cuts the width to 8. The literal 0x80004 of bfe_i32 means offset 4 and
    // width 8. flbit_b32 of 0x10000 finds bit 16 and returns 31 - 16 = 15. Unlike the 64-bit logic
    // rows, the 64-bit shifts write the result before they set SCC.
    const std::vector<Case> cases = {
        // The shift count is masked: a shift by 33 shifts by 1.
        {"lshl_b32", std::string{kAB} + "%2 = BitwiseAnd32 %1, 31u\n%3 = ShiftLeftLogical32 %0, %2\n"
                                        "SetScalarRegister SGPR0, %3\n" + NonZero(5, 3)},
        {"lshr_b32", std::string{kAB} + "%2 = BitwiseAnd32 %1, 31u\n%3 = ShiftRightLogical32 %0, %2\n"
                                        "SetScalarRegister SGPR0, %3\n" + NonZero(5, 3)},
        // 64-bit shifts read the count as 64 bits and keep six bits of it.
        {"lshl_b64", Pair(0, 2) + Pair(4, 4) + "%8 = BitwiseAnd64 %7, 63ull\n%9 = UnpackUint2x32 %8\n"
                                               "%10 = CompositeExtractU32x2 %9, 0u\n%11 = ShiftLeftLogical64 %3, %10\n" +
                         Write64(12, 11, 0) + "%17 = INotEqual64 %11, 0ull\nSetScc %17\n"},
        {"ashr_i64", Pair(0, 2) + Pair(4, 4) + "%8 = BitwiseAnd64 %7, 63ull\n%9 = UnpackUint2x32 %8\n"
                                               "%10 = CompositeExtractU32x2 %9, 0u\n%11 = ShiftRightArithmetic64 %3, %10\n" +
                         Write64(12, 11, 0) + "%17 = INotEqual64 %11, 0ull\nSetScc %17\n"},
        {"bfm_b32", std::string{kAB} + "%2 = BitwiseAnd32 %0, 31u\n%3 = ShiftLeftLogical32 1u, %2\n%4 = ISub32 %3, 1u\n"
                                       "%5 = BitwiseAnd32 %1, 31u\n%6 = ShiftLeftLogical32 %4, %5\n"
                                       "SetScalarRegister SGPR0, %6\n"},
        // The width (bits 16..22) is cut where the field would pass bit 31.
        {"bfe_u32", std::string{kAB} + "%2 = BitwiseAnd32 %1, 31u\n%3 = BitFieldUExtract %1, 16u, 7u\n"
                                       "%4 = ISub32 32u, %2\n%5 = UMin32 %3, %4\n%6 = BitFieldUExtract %0, %2, %5\n"
                                       "SetScalarRegister SGPR0, %6\n" + NonZero(8, 6)},
        {"bfe_i32", "%0 = GetScalarRegister SGPR1\n%1 = BitwiseAnd32 0x80004u, 31u\n"
                    "%2 = BitFieldUExtract 0x80004u, 16u, 7u\n%3 = ISub32 32u, %1\n%4 = UMin32 %2, %3\n"
                    "%5 = BitFieldSExtract %0, %1, %4\nSetScalarRegister SGPR0, %5\n" + NonZero(7, 5)},
        {"brev_b32", "%0 = GetScalarRegister SGPR1\n%1 = BitReverse32 %0\nSetScalarRegister SGPR0, %1\n"},
        {"bcnt1_b64", Pair(0, 2) + "%4 = BitCount64 %3\nSetScalarRegister SGPR0, %4\n" + NonZero(6, 4)},
        {"ff1_b32", "%0 = GetScalarRegister SGPR1\n%1 = FindILsb32 %0\nSetScalarRegister SGPR0, %1\n"},
        {"ff1_b64", Pair(0, 2) + "%4 = BallotFindLsb %3\nSetScalarRegister SGPR0, %4\n"},
        // Leading zeros, all ones for 0.
        {"flbit_b32", "%0 = GetScalarRegister SGPR1\n%1 = INotEqual32 %0, 0u\n%2 = FindUMsb32 %0\n%3 = ISub32 31u, %2\n"
                      "%4 = SelectU32 %1, %3, 0xffffffffu\nSetScalarRegister SGPR0, %4\n"},
        {"flbit_b64", Pair(0, 2) + "%4 = INotEqual64 %3, 0ull\n%5 = FindUMsb64 %3\n%6 = ISub32 63u, %5\n"
                                   "%7 = SelectU32 %4, %6, 0xffffffffu\nSetScalarRegister SGPR0, %7\n"},
        // One bit of D's old value; the index is masked.
        {"bitset1_b32", "%0 = GetScalarRegister SGPR0\n%1 = GetScalarRegister SGPR1\n%2 = BitwiseAnd32 %1, 31u\n"
                        "%3 = BitFieldInsert32 %0, 1u, %2, 1u\nSetScalarRegister SGPR0, %3\n"},
        {"bitset0_b64", Pair(0, 0) + "%4 = GetScalarRegister SGPR2\n%5 = BitwiseAnd32 %4, 63u\n"
                                     "%6 = BitFieldInsert64 %3, 0ull, %5, 1u\n" + Write64(7, 6, 0)},
    };
    ExpectCases(*this, cases);
}

// The old mask goes to D before EXEC changes; EXEC becomes this lane's bit of the new mask, SCC
// whether any lane is left.
TEST_F(ScalarTest, SaveExec) {
    // Ballot gathers the lanes' EXEC bits into one 64-bit mask and InverseBallot takes this lane's
    // bit back out. With an old mask of 0b1111 and a source of 0b0101, and_saveexec stores 0b1111
    // in s0:s1, leaves lanes 0 and 2 active and sets SCC. The source is read before D is written,
    // so a D that overlaps the source cannot change the operand. orn2 inverts the old mask, not
    // the source.
    const std::vector<Case> cases = {
        {"and_saveexec", Pair(0, 2) + "%4 = GetExec\n%5 = Ballot %4\n" + Write64(6, 5, 0) +
                             "%11 = BitwiseAnd64 %5, %3\n%12 = InverseBallot %11\nSetExec %12\n"
                             "%14 = INotEqual64 %11, 0ull\n"
                             "SetScc %14\n"},
        {"orn2_saveexec", Pair(0, 2) + "%4 = GetExec\n%5 = Ballot %4\n" + Write64(6, 5, 0) +
                              "%11 = BitwiseNot64 %5\n%12 = BitwiseOr64 %11, %3\n%13 = InverseBallot %12\nSetExec %13\n"
                              "%15 = INotEqual64 %12, 0ull\nSetScc %15\n"},
    };
    ExpectCases(*this, cases);
}

TEST_F(ScalarTest, Comparisons) {
    // Comparisons write SCC and no register. The bit tests mask the index, then compare the
    // selected bit with 1 or 0: bitcmp1_b32 with s0 = 0x20 and s1 = 37 uses 37 & 31 = 5, finds bit
    // 5 set and sets SCC. The 64-bit form still takes its index from one register, masked with 63,
    // and needs just the low dword after the shift because the wanted bit has moved to bit 0.
    const std::vector<Case> cases = {
        {"cmp_eq_u32", "%0 = GetScalarRegister SGPR0\n%1 = GetScalarRegister SGPR1\n%2 = IEqual32 %0, %1\nSetScc %2\n"},
        {"cmp_lt_i32", "%0 = GetScalarRegister SGPR0\n%1 = GetScalarRegister SGPR1\n%2 = SLessThan32 %0, %1\nSetScc %2\n"},
        {"cmp_ge_u32",
         "%0 = GetScalarRegister SGPR0\n%1 = GetScalarRegister SGPR1\n%2 = UGreaterThanEqual32 %0, %1\nSetScc %2\n"},
        {"bitcmp1_b32", "%0 = GetScalarRegister SGPR0\n%1 = GetScalarRegister SGPR1\n%2 = BitwiseAnd32 %1, 31u\n"
                        "%3 = ShiftRightLogical32 %0, %2\n%4 = BitwiseAnd32 %3, 1u\n%5 = IEqual32 %4, 1u\nSetScc %5\n"},
        {"bitcmp0_b64", Pair(0, 0) + "%4 = GetScalarRegister SGPR2\n%5 = BitwiseAnd32 %4, 63u\n"
                                     "%6 = ShiftRightLogical64 %3, %5\n%7 = UnpackUint2x32 %6\n"
                                     "%8 = CompositeExtractU32x2 %7, 0u\n%9 = BitwiseAnd32 %8, 1u\n"
                                     "%10 = IEqual32 %9, 0u\nSetScc %10\n"},
    };
    ExpectCases(*this, cases);
}

// The 16-bit immediate is sign-extended, also for the unsigned comparisons; D is also the
// first operand.
TEST_F(ScalarTest, SignExtendedImmediates) {
    // 4660 is 0x1234, which has bit 15 clear and stays as it is; 0xffff becomes 0xffffffff and
    // 0x8000 becomes 0xffff8000. cmovk always writes the register, putting the old value back when
    // SCC is clear. addk uses the overflow test of add_i32: s0 = 0x7ffffff8 plus 16 gives
    // 0x80000008, signs 0, 0 and 1, so SCC is 1. The sign shift of the constant 16 stays in the
    // expected text, as the dump is taken before any folding of constants.
    const std::vector<Case> cases = {
        {"movk", "SetScalarRegister SGPR0, 4660u\n"},
        {"movk_neg", "SetScalarRegister SGPR0, 0xffffffffu\n"},
        {"cmovk", "%0 = GetScalarRegister SGPR0\n%1 = GetScc\n%2 = SelectU32 %1, 5u, %0\nSetScalarRegister SGPR0, %2\n"},
        {"cmpk_gt_u32", "%0 = GetScalarRegister SGPR0\n%1 = UGreaterThan32 %0, 0xffffffffu\nSetScc %1\n"},
        {"cmpk_lt_i32", "%0 = GetScalarRegister SGPR0\n%1 = SLessThan32 %0, 0xffff8000u\nSetScc %1\n"},
        {"addk", "%0 = GetScalarRegister SGPR0\n%1 = IAdd32 %0, 16u\nSetScalarRegister SGPR0, %1\n"
                 "%3 = ShiftRightLogical32 %0, 31u\n%4 = ShiftRightLogical32 16u, 31u\n%5 = ShiftRightLogical32 %1, 31u\n"
                 "%6 = IEqual32 %3, %4\n%7 = INotEqual32 %3, %5\n%8 = LogicalAnd %6, %7\nSetScc %8\n"},
        {"mulk", "%0 = GetScalarRegister SGPR0\n%1 = IMul32 %0, 3u\nSetScalarRegister SGPR0, %1\n"},
    };
    ExpectCases(*this, cases);
}

// Covers three outcomes that can all leave a block empty: silently accepted, accepted with a
// warning, and reported as unknown. The log and translation_failed tell them apart.
TEST_F(ScalarTest, FlowControl) {
    // The offset of the instruction after S_GETPC_B64: 4 for the first instruction.
    EXPECT_EQ(Translate("getpc"), "%0 = GetPcLo 4u\nSetScalarRegister SGPR4, %0\nSetScalarRegister SGPR5, 0u\n");
    // 0x40 + 4 = 68, so the start offset passed to the block is added in. The high dword is the
    // constant 0 in both calls.
    EXPECT_EQ(Translate("getpc", 0x40), "%0 = GetPcLo 68u\nSetScalarRegister SGPR4, %0\nSetScalarRegister SGPR5, 0u\n");
    const std::vector<Case> cases = {
        {"barrier", "Barrier\n"},
        {"msg_emit", "EmitVertex\n"},
        {"msg_cut", "EmitPrimitive\n"},
        {"msg_done", ""},
        {"waitcnt_nop", ""},
    };
    ExpectCases(*this, cases);

    // This opcode logs a warning, which ExpectCases would count as a failure, so the capture is
    // done by hand.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Translate("setprio"), "");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Render.Vulkan] <Warning>"), std::string::npos) << log;
    EXPECT_NE(log.find("S_SETPRIO instruction!"), std::string::npos) << log;
    // The flag has not been cleared in this test, so this also covers the quiet translations
    // above: none of them may have set it.
    EXPECT_FALSE(info.translation_failed);

    // Flow instructions without a translation are reported, not fatal.
    for (const char* label : {"sleep", "msg_emit_cut"}) {
        // Cleared for each label, so that the check at the end of the loop cannot be met by a flag
        // left over from the label before.
        info.translation_failed = false;
        testing::internal::CaptureStderr();
        EXPECT_EQ(Translate(label), "") << label;
        log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Unknown opcode"), std::string::npos) << log;
        EXPECT_TRUE(info.translation_failed) << label;
    }
}

TEST_F(ScalarTest, ConstantLoads) {
    // The base address stays a two-dword vector for ReadConst; it is not packed into 64 bits as in
    // Pair.
    std::string load_imm = "%0 = GetScalarRegister SGPR2\n%1 = GetScalarRegister SGPR3\n%2 = CompositeConstructU32x2 %0, %1\n";
    for (int i = 0; i < 4; ++i) {
        // Each dword takes two numbers, one for the read and one for the register write, hence 3 +
        // 2 * i. For i = 2 this gives %7 = ReadConst %2, 6u, written to s10.
        load_imm += fmt::format("%{} = ReadConst %2, {}u\nSetScalarRegister SGPR{}, %{}\n", 3 + 2 * i, 4 + i, 8 + i,
                                3 + 2 * i);
    }
    // The four dwords of the buffer resource in s4 to s7, gathered into %4. Rows that use this
    // prefix continue at %5.
    const std::string buffer = "%0 = GetScalarRegister SGPR4\n%1 = GetScalarRegister SGPR5\n"
                               "%2 = GetScalarRegister SGPR6\n%3 = GetScalarRegister SGPR7\n"
                               "%4 = CompositeConstructU32x4 %0, %1, %2, %3\n";
    // Byte offsets are shifted right by 2 to get a dword index: 20 in s6 reads dword 5. Later
    // dwords add to the index after the shift, so M0 = 16 reads dwords 4 and 5. With a constant
    // offset the sum is already in the operand, as in 0x12345 and 0x12346, while a register offset
    // needs an IAdd32 in the IR.
    const std::vector<Case> cases = {
        // Immediate dword offset: dwords 4 to 7 into four consecutive registers.
        {"load_imm", load_imm},
        // A literal offset counts dwords too.
        {"load_literal", "%0 = GetScalarRegister SGPR2\n%1 = GetScalarRegister SGPR3\n%2 = CompositeConstructU32x2 %0, %1\n"
                         "%3 = ReadConst %2, 0x12345u\nSetScalarRegister SGPR0, %3\n%5 = ReadConst %2, 0x12346u\n"
                         "SetScalarRegister SGPR1, %5\n"},
        // A register holds a byte offset.
        {"load_reg", "%0 = GetScalarRegister SGPR2\n%1 = GetScalarRegister SGPR3\n%2 = CompositeConstructU32x2 %0, %1\n"
                     "%3 = GetScalarRegister SGPR6\n%4 = ShiftRightLogical32 %3, 2u\n%5 = ReadConst %2, %4\n"
                     "SetScalarRegister SGPR0, %5\n"},
        {"buffer_reg", buffer + "%5 = GetScalarRegister SGPR8\n%6 = ShiftRightLogical32 %5, 2u\n"
                                "%7 = ReadConstBuffer %4, %6\nSetScalarRegister SGPR0, %7\n"},
        // M0 as the offset register reads M0.
        {"buffer_m0", buffer + "%5 = GetM0\n%6 = ShiftRightLogical32 %5, 2u\n%7 = ReadConstBuffer %4, %6\n"
                               "SetScalarRegister SGPR0, %7\n%9 = IAdd32 %6, 1u\n%10 = ReadConstBuffer %4, %9\n"
                               "SetScalarRegister SGPR1, %10\n"},
        {"memtime", "%0 = Memtime\n" + Write64(1, 0, 0)},
    };
    ExpectCases(*this, cases);
}

// S_NOR_B32 has no translation and is reported; S_NOR_B64 is translated.
TEST_F(ScalarTest, MissingScalarOpcodesAreReported) {
    // Captured by hand because ExpectCases demands an empty log, and here the message is the point
    // of the test.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Translate("nor_b32"), "");
    const std::string log = testing::internal::GetCapturedStderr();
    // The number in the message is taken from the enum, so renumbering the opcodes does not break
    // the test, while the name and the category must match exactly.
    EXPECT_NE(log.find(fmt::format("Unknown opcode S_NOR_B32 ({}, category = ScalarALU)",
                                   static_cast<std::uint32_t>(Shader::Gcn::Opcode::S_NOR_B32))),
              std::string::npos)
        << log;
    EXPECT_TRUE(info.translation_failed);
}

// Every instruction of the scalar ALU category in the format tables is either translated (it
// emits IR) or reported; none is dropped silently. Only S_WQM_B64 emits nothing by design.
TEST_F(ScalarTest, EveryScalarAluRowIsTranslatedOrReported) {
    using Shader::Gcn::InstEncoding;
    // Counts the rows really examined, so that empty tables or a filter that rejects everything
    // cannot make the test pass without checking anything.
    std::size_t rows = 0;
    for (const InstEncoding encoding : {InstEncoding::SOP2, InstEncoding::SOPK, InstEncoding::SOP1, InstEncoding::SOPC}) {
        for (std::uint32_t local = 0; local < Shader::Gcn::InstructionFormatRowCount(encoding); ++local) {
            const Shader::Gcn::InstFormat format = Shader::Gcn::InstructionFormat(encoding, local);
            // The encodings can also hold rows of other categories, which are outside this test.
            if (format.inst_category != Shader::Gcn::InstCategory::ScalarALU) {
                continue;
            }
            ++rows;
            // The instruction is built from its table row instead of being assembled, so a new row
            // is covered without adding an assembled case. Fields not set below keep their zero or
            // default values.
            GcnInst inst{};
            inst.opcode = Shader::Gcn::MapLocalOpcode(encoding, local);
            inst.encoding = encoding;
            inst.category = format.inst_category;
            inst.inst_class = format.inst_class;
            // Four bytes, the size of one instruction word without a trailing literal.
            inst.length = 4;
            inst.src_count = format.src_count;
            inst.dst_count = format.dst_count;
            // Registers two apart give each 64-bit operand its own pair: s2:s3, s4:s5 and s6:s7.
            // They are filled in whatever the row's operand counts are.
            inst.src[0] = {.field = Shader::Gcn::OperandField::ScalarGPR, .code = 2};
            inst.src[1] = {.field = Shader::Gcn::OperandField::ScalarGPR, .code = 4};
            inst.dst[0] = {.field = Shader::Gcn::OperandField::ScalarGPR, .code = 6};
            // Reset for each row; a flag left set by an earlier row could make this one look
            // reported.
            info.translation_failed = false;
            auto t = MakeTranslator();
            testing::internal::CaptureStderr();
            const IR::Block* block = TranslateBlock(*t, std::span<const GcnInst>{&inst, 1});
            const std::string log = testing::internal::GetCapturedStderr();
            // A report needs both the flag and the message. A row that sets the flag without
            // logging counts as unreported and, if its block is empty, fails below.
            const bool reported = info.translation_failed && log.find("Unknown opcode") != std::string::npos;
            const std::string_view name = Shader::Gcn::OpcodeName(inst.opcode);
            // The exception has to be both empty and quiet. It then skips the general checks,
            // which an empty, unreported block would fail.
            if (inst.opcode == Shader::Gcn::Opcode::S_WQM_B64) {
                EXPECT_TRUE(block->empty() && !reported);
                continue;
            }
            // Passes when exactly one of the two holds: an empty block with a report, or a block
            // with IR and no report. An empty block without a report compares true with true and
            // fails. IR together with a report compares false with false and fails too, and the
            // next check then names that case.
            EXPECT_NE(block->empty(), !reported) << name << " is neither translated nor reported";
            EXPECT_FALSE(!block->empty() && reported) << name << " is both translated and reported";
        }
    }
    // A lower bound instead of an exact count lets the tables grow without an edit here. S_WQM_B64
    // is included, since rows are counted before the exception.
    EXPECT_GT(rows, 90u);
}

} // namespace
} // namespace scalar_test
} // namespace GcnTest
