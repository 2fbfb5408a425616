// Vector ALU integer, bit, carry, select, compare, conversion, move and packed translation:
// instructions assembled by LLVM (later-generation forms as hand-built words), translated, and
// their IR compared with the operations the translation must produce.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "translate_fixture.h"

namespace GcnTest {
namespace valu_integer_test {
namespace {

using Shader::Gcn::GcnInst;
using Shader::Gcn::InstOperand;
using Shader::Gcn::OperandField;
namespace IR = Shader::IR;

std::string V(int n, int reg) {
    return fmt::format("%{} = GetVectorRegister VGPR{}\n", n, reg);
}
std::string R(int n, int reg) {
    return fmt::format("%{0} = GetVectorRegister VGPR{2}\n%{1} = BitCastF32U32 %{0}\n", n, n + 1, reg);
}
std::string W(int n, int value, int reg) {
    return fmt::format("%{0} = BitCastU32F32 %{1}\nSetVectorRegister VGPR{2}, %{0}\n", n, value, reg);
}
// The float value %f brought to a half rounded toward zero, instructions %n .. %n+14 (the value).
std::string TowardZeroForHalf(int n, int f) {
    return fmt::format("%{0} = BitCastU32F32 %{15}\n%{1} = BitwiseAnd32 %{0}, 0x7fffffffu\n"
                       "%{2} = BitwiseAnd32 %{0}, 0xffffe000u\n%{3} = FPMul32 %{15}, 16777216f\n"
                       "%{4} = FPTrunc32 %{3}\n%{5} = FPMul32 %{4}, 5.9604645e-08f\n"
                       "%{6} = BitwiseAnd32 %{0}, 0x80000000u\n%{7} = BitwiseOr32 %{6}, 0x477fe000u\n"
                       "%{8} = UGreaterThanEqual32 %{1}, 0x47800000u\n%{9} = SelectU32 %{8}, %{7}, %{2}\n"
                       "%{10} = UGreaterThanEqual32 %{1}, 0x7f800000u\n%{11} = SelectU32 %{10}, %{0}, %{9}\n"
                       "%{12} = ULessThan32 %{1}, 0x38800000u\n%{13} = BitCastF32U32 %{11}\n"
                       "%{14} = SelectF32 %{12}, %{5}, %{13}\n",
                       n, n + 1, n + 2, n + 3, n + 4, n + 5, n + 6, n + 7, n + 8, n + 9, n + 10, n + 11, n + 12,
                       n + 13, n + 14, f);
}
// A 64-bit read of a register pair as instructions %n .. %n+3 (the value).
std::string Pair(int n, std::string_view kind, int reg, std::string_view pack = "PackUint2x32") {
    return fmt::format("%{0} = Get{4}Register {5}GPR{6}\n%{1} = Get{4}Register {5}GPR{7}\n"
                       "%{2} = CompositeConstructU32x2 %{0}, %{1}\n%{3} = {8} %{2}\n",
                       n, n + 1, n + 2, n + 3, kind == "S" ? "Scalar" : "Vector", kind, reg, reg + 1, pack);
}
// A 64-bit value written: to VCC (vcc true) or to a register pair, instructions %n .. %n+2 and
// the two writes.
std::string Write64(int n, int value, std::string_view target) {
    std::string out = fmt::format("%{0} = UnpackUint2x32 %{1}\n%{2} = CompositeExtractU32x2 %{0}, 0u\n"
                                  "%{3} = CompositeExtractU32x2 %{0}, 1u\n",
                                  n, value, n + 1, n + 2);
    if (target == "VCC") {
        return out + fmt::format("SetVccLo %{}\nSetVccHi %{}\n", n + 1, n + 2);
    }
    const int reg = std::stoi(std::string{target.substr(1)});
    const std::string_view kind = target[0] == 's' ? "Scalar" : "Vector";
    const std::string_view name = target[0] == 's' ? "SGPR" : "VGPR";
    return out + fmt::format("Set{0}Register {1}{2}, %{3}\nSet{0}Register {1}{4}, %{5}\n", kind, name, reg + 1, n + 2,
                             reg, n + 1);
}
// VCC read as one 64-bit mask, instructions %n .. %n+3.
std::string Vcc(int n) {
    return fmt::format("%{0} = GetVccLo\n%{1} = GetVccHi\n%{2} = CompositeConstructU32x2 %{0}, %{1}\n"
                       "%{3} = PackUint2x32 %{2}\n",
                       n, n + 1, n + 2, n + 3);
}

class ValuIntegerTest : public TranslateTest {
public:
    std::string Translate(std::span<const GcnInst> insts) {
        auto t = MakeTranslator();
        testing::internal::CaptureStderr();
        const std::string text = DumpBlock(*TranslateBlock(*t, insts));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log, "");
        return text;
    }
    std::string Translate(std::string_view label) {
        return Translate(Decode(cases.Words(label)));
    }
    GcnInst Inst(std::string_view label) {
        const std::vector<GcnInst> insts = Decode(cases.Words(label));
        return insts.at(0);
    }

protected:
    AssembledCases cases{"valu_int"};
};

struct Case {
    const char* label;
    std::string expected;
};

void ExpectCases(ValuIntegerTest& test, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(test.Translate(c.label), c.expected) << c.label;
    }
}

// Carries come from VCC in the short form and from the named pair in the long form, and go to
// the same places.
TEST_F(ValuIntegerTest, Carries) {
    ExpectCases(*this, {
        {"add_short", V(0, 1) + V(1, 2) + "%2 = IAdd32 %0, %1\nSetVectorRegister VGPR0, %2\n%4 = ULessThan32 %2, %0\n"
                                          "%5 = Ballot %4\n" + Write64(6, 5, "VCC")},
        {"add_long", V(0, 1) + V(1, 2) + "%2 = IAdd32 %0, %1\nSetVectorRegister VGPR0, %2\n%4 = ULessThan32 %2, %0\n"
                                         "%5 = Ballot %4\n" + Write64(6, 5, "s4")},
        {"addc_short", V(0, 1) + V(1, 2) + Vcc(2) +
                           "%6 = InverseBallot %5\n%7 = SelectU32 %6, 1u, 0u\n%8 = IAdd32 %0, %1\n%9 = IAdd32 %8, %7\n"
                           "SetVectorRegister VGPR0, %9\n%11 = ULessThan32 %8, %0\n%12 = ULessThan32 %9, %8\n"
                           "%13 = LogicalOr %11, %12\n%14 = Ballot %13\n" + Write64(15, 14, "VCC")},
        {"addc_long", V(0, 1) + V(1, 2) + Pair(2, "S", 6) +
                          "%6 = InverseBallot %5\n%7 = SelectU32 %6, 1u, 0u\n%8 = IAdd32 %0, %1\n%9 = IAdd32 %8, %7\n"
                          "SetVectorRegister VGPR0, %9\n%11 = ULessThan32 %8, %0\n%12 = ULessThan32 %9, %8\n"
                          "%13 = LogicalOr %11, %12\n%14 = Ballot %13\n" + Write64(15, 14, "s4")},
        // Reversed: (b - a) - borrow.
        {"subbrev", V(0, 1) + V(1, 2) + Vcc(2) +
                        "%6 = InverseBallot %5\n%7 = SelectU32 %6, 1u, 0u\n%8 = ISub32 %1, %0\n%9 = ISub32 %8, %7\n"
                        "SetVectorRegister VGPR0, %9\n%11 = UGreaterThan32 %0, %1\n%12 = UGreaterThan32 %7, %8\n"
                        "%13 = LogicalOr %11, %12\n%14 = Ballot %13\n" + Write64(15, 14, "VCC")},
        {"mad_u64", V(0, 2) + V(1, 3) + Pair(2, "V", 4) +
                        "%6 = ConvertU64U32 %0\n%7 = ConvertU64U32 %1\n%8 = IMul64 %6, %7\n%9 = IAdd64 %8, %5\n" +
                        Write64(10, 9, "v0") +
                        "%15 = ULessThan64 %9, %8\n%16 = ULessThan64 %9, %5\n%17 = LogicalOr %15, %16\n%18 = Ballot %17\n" +
                        Write64(19, 18, "s4")},
    });
}

TEST_F(ValuIntegerTest, ArithmeticShiftsAndBits) {
    ExpectCases(*this, {
        {"mul_i24", V(0, 1) + V(1, 2) + "%2 = BitFieldSExtract %0, 0u, 24u\n%3 = BitFieldSExtract %1, 0u, 24u\n"
                                        "%4 = IMul32 %2, %3\nSetVectorRegister VGPR0, %4\n"},
        // The amount from the first source, masked; the value from the second.
        {"lshlrev", V(0, 1) + V(1, 2) + "%2 = BitwiseAnd32 %0, 31u\n%3 = ShiftLeftLogical32 %1, %2\n"
                                        "SetVectorRegister VGPR0, %3\n"},
        {"lshl_b64", Pair(0, "V", 2) + Pair(4, "V", 4) + "%8 = BitwiseAnd64 %7, 63ull\n%9 = UnpackUint2x32 %8\n"
                                                          "%10 = CompositeExtractU32x2 %9, 0u\n%11 = ShiftLeftLogical64 %3, %10\n" +
                         Write64(12, 11, "v0")},
        // Constant offset and count keep five bits too: a count of 32 extracts nothing.
        {"bfe_const", V(0, 1) + "%1 = BitFieldUExtract %0, 4u, 0u\nSetVectorRegister VGPR0, %1\n"},
        // Register ones are masked, and the count stops at bit 31.
        {"bfe_reg", V(0, 1) + V(1, 2) + V(2, 3) +
                        "%3 = BitwiseAnd32 %1, 31u\n%4 = BitwiseAnd32 %2, 31u\n%5 = ISub32 32u, %3\n%6 = UMin32 %4, %5\n"
                        "%7 = BitFieldSExtract %0, %3, %6\nSetVectorRegister VGPR0, %7\n"},
        {"bfm", V(0, 1) + V(1, 2) + "%2 = BitFieldUExtract %0, 0u, 5u\n%3 = BitFieldUExtract %1, 0u, 5u\n"
                                    "%4 = ShiftLeftLogical32 1u, %2\n%5 = ISub32 %4, 1u\n%6 = ShiftLeftLogical32 %5, %3\n"
                                    "SetVectorRegister VGPR0, %6\n"},
        {"bfi", V(0, 1) + V(1, 2) + V(2, 3) + "%3 = BitwiseAnd32 %0, %1\n%4 = BitwiseNot32 %0\n%5 = BitwiseAnd32 %4, %2\n"
                                              "%6 = BitwiseOr32 %3, %5\nSetVectorRegister VGPR0, %6\n"},
        // Never a shift by 32: the first source is shifted by one, then by 31 - s.
        {"alignbit", V(0, 1) + V(1, 2) + V(2, 3) +
                         "%3 = BitwiseAnd32 %2, 31u\n%4 = ShiftRightLogical32 %1, %3\n%5 = ShiftLeftLogical32 %0, 1u\n"
                         "%6 = ISub32 31u, %3\n%7 = ShiftLeftLogical32 %5, %6\n%8 = BitwiseOr32 %4, %7\n"
                         "SetVectorRegister VGPR0, %8\n"},
        {"mbcnt_hi", V(0, 1) + V(1, 2) + "%2 = MaskedBitCount32 %0, %1, true\nSetVectorRegister VGPR0, %2\n"},
        {"ffbh_i32", V(0, 1) + "%1 = INotEqual32 %0, 0u\n%2 = INotEqual32 %0, 0xffffffffu\n%3 = LogicalAnd %1, %2\n"
                               "%4 = FindSMsb32 %0\n%5 = ISub32 31u, %4\n%6 = SelectU32 %3, %5, 0xffffffffu\n"
                               "SetVectorRegister VGPR0, %6\n"},
        {"sad", V(0, 1) + V(1, 2) + V(2, 3) + "%3 = UMax32 %0, %1\n%4 = UMin32 %0, %1\n%5 = ISub32 %3, %4\n"
                                              "%6 = IAdd32 %5, %2\nSetVectorRegister VGPR0, %6\n"},
        // A constant zero operand: no subtraction.
        {"sad_zero", V(0, 2) + V(1, 3) + "%2 = IAdd32 %0, %1\nSetVectorRegister VGPR0, %2\n"},
        {"med3_i32", V(0, 1) + V(1, 2) + V(2, 3) + "%3 = SMedTri32 %0, %1, %2\nSetVectorRegister VGPR0, %3\n"},
    });
}

// The data sources of the select are read as floats: the long form's abs acts on them.
TEST_F(ValuIntegerTest, Select) {
    ExpectCases(*this, {
        {"cndmask_short", Vcc(0) + "%4 = InverseBallot %3\n" + R(5, 1) + R(7, 2) + "%9 = SelectF32 %4, %8, %6\n" +
                              W(10, 9, 0)},
        {"cndmask_long", Pair(0, "S", 4) + "%4 = InverseBallot %3\n" + R(5, 1) + "%7 = FPAbs32 %6\n" + R(8, 2) +
                             "%10 = SelectF32 %4, %9, %7\n" + W(11, 10, 0)},
    });
}

// Compares write their mask to dst[1]: VCC in the short form, the named pair in the long form;
// the lanes outside EXEC give 0. The V_CMPX forms narrow EXEC and write the new EXEC as the mask.
TEST_F(ValuIntegerTest, CompareForms) {
    ExpectCases(*this, {
        {"cmp_gt_u32", V(0, 1) + V(1, 2) + "%2 = UGreaterThan32 %0, %1\n%3 = GetExec\n%4 = LogicalAnd %3, %2\n"
                                           "%5 = Ballot %4\n" + Write64(6, 5, "VCC")},
        {"cmpx_gt_u32", V(0, 1) + V(1, 2) + "%2 = UGreaterThan32 %0, %1\n%3 = GetExec\n%4 = LogicalAnd %3, %2\n"
                                            "SetExec %4\n%6 = Ballot %4\n" + Write64(7, 6, "VCC")},
        {"cmp_lt_f32_e64", R(0, 1) + R(2, 2) + "%4 = FPOrdLessThan32 %1, %3\n%5 = GetExec\n%6 = LogicalAnd %5, %4\n"
                                               "%7 = Ballot %6\n" + Write64(8, 7, "s4")},
    });
}

// Both compare tables, one row per opcode: the condition's IR operation (or a constant), and
// whether EXEC is narrowed. Sources v2 and v4, the mask to VCC.
TEST_F(ValuIntegerTest, CompareTables) {
    enum Kind { F32, F64, U32, U64 };
    struct Row {
        const char* name;
        Kind kind;
        const char* op; // IR operation, or "false", "true", "U" (either source NaN)
        bool exec;
    };
    const Row rows[] = {
        {"V_CMP_F_F32", F32, "false", false}, {"V_CMP_LT_F32", F32, "FPOrdLessThan32", false},
        {"V_CMP_EQ_F32", F32, "FPOrdEqual32", false}, {"V_CMP_LE_F32", F32, "FPOrdLessThanEqual32", false},
        {"V_CMP_GT_F32", F32, "FPOrdGreaterThan32", false}, {"V_CMP_LG_F32", F32, "FPOrdNotEqual32", false},
        {"V_CMP_GE_F32", F32, "FPOrdGreaterThanEqual32", false}, {"V_CMP_U_F32", F32, "U", false},
        {"V_CMP_NGE_F32", F32, "FPUnordLessThan32", false}, {"V_CMP_NGT_F32", F32, "FPUnordLessThanEqual32", false},
        {"V_CMP_NLE_F32", F32, "FPUnordGreaterThan32", false}, {"V_CMP_NEQ_F32", F32, "FPUnordNotEqual32", false},
        {"V_CMP_NLT_F32", F32, "FPUnordGreaterThanEqual32", false},
        {"V_CMPX_F_F32", F32, "false", true}, {"V_CMPX_LT_F32", F32, "FPOrdLessThan32", true},
        {"V_CMPX_EQ_F32", F32, "FPOrdEqual32", true}, {"V_CMPX_LE_F32", F32, "FPOrdLessThanEqual32", true},
        {"V_CMPX_GT_F32", F32, "FPOrdGreaterThan32", true}, {"V_CMPX_LG_F32", F32, "FPOrdNotEqual32", true},
        {"V_CMPX_GE_F32", F32, "FPOrdGreaterThanEqual32", true}, {"V_CMPX_NGE_F32", F32, "FPUnordLessThan32", true},
        {"V_CMPX_NLG_F32", F32, "FPUnordEqual32", true}, {"V_CMPX_NGT_F32", F32, "FPUnordLessThanEqual32", true},
        {"V_CMPX_NLE_F32", F32, "FPUnordGreaterThan32", true}, {"V_CMPX_NEQ_F32", F32, "FPUnordNotEqual32", true},
        {"V_CMPX_NLT_F32", F32, "FPUnordGreaterThanEqual32", true}, {"V_CMPX_TRU_F32", F32, "true", true},
        {"V_CMP_F_F64", F64, "false", false}, {"V_CMP_LT_F64", F64, "FPOrdLessThan64", false},
        {"V_CMP_EQ_F64", F64, "FPOrdEqual64", false}, {"V_CMP_LE_F64", F64, "FPOrdLessThanEqual64", false},
        {"V_CMP_GT_F64", F64, "FPOrdGreaterThan64", false}, {"V_CMP_LG_F64", F64, "FPOrdNotEqual64", false},
        {"V_CMP_GE_F64", F64, "FPOrdGreaterThanEqual64", false}, {"V_CMP_U_F64", F64, "U", false},
        {"V_CMP_NGE_F64", F64, "FPUnordLessThan64", false}, {"V_CMP_NGT_F64", F64, "FPUnordLessThanEqual64", false},
        {"V_CMP_NLE_F64", F64, "FPUnordGreaterThan64", false}, {"V_CMP_NEQ_F64", F64, "FPUnordNotEqual64", false},
        {"V_CMP_NLT_F64", F64, "FPUnordGreaterThanEqual64", false},
        {"V_CMP_LT_I32", U32, "SLessThan32", false}, {"V_CMP_EQ_I32", U32, "IEqual32", false},
        {"V_CMP_LE_I32", U32, "SLessThanEqual32", false}, {"V_CMP_GT_I32", U32, "SGreaterThan32", false},
        {"V_CMP_NE_I32", U32, "INotEqual32", false}, {"V_CMP_GE_I32", U32, "SGreaterThanEqual32", false},
        {"V_CMPX_LT_I32", U32, "SLessThan32", true}, {"V_CMPX_EQ_I32", U32, "IEqual32", true},
        {"V_CMPX_LE_I32", U32, "SLessThanEqual32", true}, {"V_CMPX_GT_I32", U32, "SGreaterThan32", true},
        {"V_CMPX_NE_I32", U32, "INotEqual32", true}, {"V_CMPX_GE_I32", U32, "SGreaterThanEqual32", true},
        {"V_CMP_F_U32", U32, "false", false}, {"V_CMP_LT_U32", U32, "ULessThan32", false},
        {"V_CMP_EQ_U32", U32, "IEqual32", false}, {"V_CMP_LE_U32", U32, "ULessThanEqual32", false},
        {"V_CMP_GT_U32", U32, "UGreaterThan32", false}, {"V_CMP_NE_U32", U32, "INotEqual32", false},
        {"V_CMP_GE_U32", U32, "UGreaterThanEqual32", false}, {"V_CMP_TRU_U32", U32, "true", false},
        {"V_CMPX_F_U32", U32, "false", true}, {"V_CMPX_LT_U32", U32, "ULessThan32", true},
        {"V_CMPX_EQ_U32", U32, "IEqual32", true}, {"V_CMPX_LE_U32", U32, "ULessThanEqual32", true},
        {"V_CMPX_GT_U32", U32, "UGreaterThan32", true}, {"V_CMPX_NE_U32", U32, "INotEqual32", true},
        {"V_CMPX_GE_U32", U32, "UGreaterThanEqual32", true}, {"V_CMPX_TRU_U32", U32, "true", true},
        {"V_CMP_F_I64", U64, "false", false}, {"V_CMP_LT_I64", U64, "SLessThan64", false},
        {"V_CMP_EQ_I64", U64, "IEqual64", false}, {"V_CMP_LE_I64", U64, "SLessThanEqual64", false},
        {"V_CMP_GT_I64", U64, "SGreaterThan64", false}, {"V_CMP_NE_I64", U64, "INotEqual64", false},
        {"V_CMP_GE_I64", U64, "SGreaterThanEqual64", false}, {"V_CMP_TRU_I64", U64, "true", false},
        {"V_CMPX_EQ_I64", U64, "IEqual64", true},
        {"V_CMP_LT_U64", U64, "ULessThan64", false}, {"V_CMP_EQ_U64", U64, "IEqual64", false},
        {"V_CMP_GT_U64", U64, "UGreaterThan64", false}, {"V_CMP_NE_U64", U64, "INotEqual64", false},
        {"V_CMPX_EQ_U64", U64, "IEqual64", true}, {"V_CMPX_NE_U64", U64, "INotEqual64", true},
    };
    EXPECT_EQ(std::size(rows), 83u); // with V_CMP_CLASS_F32, the 84 compares
    for (const Row& row : rows) {
        GcnInst inst{};
        ASSERT_TRUE(Shader::Gcn::OpcodeFromName(row.name, inst.opcode)) << row.name;
        inst.category = Shader::Gcn::InstCategory::VectorALU;
        inst.encoding = Shader::Gcn::InstEncoding::VOPC;
        inst.length = 4;
        inst.src_count = 2;
        inst.dst_count = 1;
        inst.src[0] = {.field = OperandField::VectorGPR, .code = 2};
        inst.src[1] = {.field = OperandField::VectorGPR, .code = 4};
        inst.dst[1] = {.field = OperandField::VccLo, .code = 106};
        std::string expected;
        int a = 0;
        int b = 0;
        int n = 0;
        switch (row.kind) {
        case F32: expected = R(0, 2) + R(2, 4); a = 1; b = 3; n = 4; break;
        case F64: expected = Pair(0, "V", 2, "PackDouble2x32") + Pair(4, "V", 4, "PackDouble2x32"); a = 3; b = 7; n = 8; break;
        case U32: expected = V(0, 2) + V(1, 4); a = 0; b = 1; n = 2; break;
        case U64: expected = Pair(0, "V", 2) + Pair(4, "V", 4); a = 3; b = 7; n = 8; break;
        }
        std::string cond;
        if (std::string_view{row.op} == "false" || std::string_view{row.op} == "true") {
            cond = row.op;
        } else if (std::string_view{row.op} == "U") {
            const char* width = row.kind == F32 ? "32" : "64";
            expected += fmt::format("%{0} = FPIsNan{3} %{4}\n%{1} = FPIsNan{3} %{5}\n%{2} = LogicalOr %{0}, %{1}\n", n,
                                    n + 1, n + 2, width, a, b);
            cond = fmt::format("%{}", n + 2);
            n += 3;
        } else {
            expected += fmt::format("%{} = {} %{}, %{}\n", n, row.op, a, b);
            cond = fmt::format("%{}", n);
            n += 1;
        }
        int mask = n;
        if (row.exec) {
            expected += fmt::format("%{0} = GetExec\n%{1} = LogicalAnd %{0}, {2}\nSetExec %{1}\n%{3} = Ballot %{1}\n", n,
                                    n + 1, cond, n + 3);
            mask = n + 3;
        } else {
            expected += fmt::format("%{0} = GetExec\n%{1} = LogicalAnd %{0}, {2}\n%{3} = Ballot %{1}\n", n, n + 1,
                                    cond, n + 2);
            mask = n + 2;
        }
        expected += Write64(mask + 1, mask, "VCC");
        EXPECT_EQ(Translate(std::span<const GcnInst>{&inst, 1}), expected) << row.name;
    }
}

// A constant class mask takes a single test only when it is exactly the NaN classes or exactly
// the infinities; every other mask, and a mask read at run time, the general class test.
TEST_F(ValuIntegerTest, ClassMasks) {
    const std::string read = R(0, 1);
    // The lanes outside EXEC give 0.
    const auto masked = [](int test) {
        return fmt::format("%{0} = GetExec\n%{1} = LogicalAnd %{0}, %{2}\n%{3} = Ballot %{1}\n", test + 1, test + 2,
                           test, test + 3) +
               Write64(test + 4, test + 3, "VCC");
    };
    const auto general = [&](std::string mask) {
        return read + fmt::format("%2 = FPCmpClass32 %1, {}\n", mask) + masked(2);
    };
    EXPECT_EQ(Translate("class_nan"), read + "%2 = FPIsNan32 %1\n" + masked(2));
    EXPECT_EQ(Translate("class_neg"), general("60u"));
    EXPECT_EQ(Translate("class_pzero"), general("64u"));
    EXPECT_EQ(Translate("class_reg"), read + "%2 = GetVectorRegister VGPR2\n%3 = FPCmpClass32 %1, %2\n" + masked(3));
    // Literal masks (the long form of this generation takes no literal): the instruction with its
    // mask operand replaced.
    GcnInst inst = Inst("class_sgpr");
    inst.src[1] = InstOperand{.field = OperandField::LiteralConst, .code = 0x204};
    EXPECT_EQ(Translate(std::span<const GcnInst>{&inst, 1}),
              read + "%2 = FPIsInf32 %1\n" + masked(2));
    inst.src[1].code = 0x3FF;
    EXPECT_EQ(Translate(std::span<const GcnInst>{&inst, 1}), general("1023u"));
}

TEST_F(ValuIntegerTest, Moves) {
    runtime_info.props.num_allocated_vgprs = 16;
    GcnInst mov = Inst("mov");
    EXPECT_EQ(Translate(std::span<const GcnInst>{&mov, 1}), R(0, 1) + W(2, 1, 0));
    // A move reads as a float: modifiers act as on floats.
    mov.src[0].input_modifier.abs = true;
    mov.src[0].input_modifier.neg = true;
    EXPECT_EQ(Translate(std::span<const GcnInst>{&mov, 1}), R(0, 1) + "%2 = FPAbs32 %1\n%3 = FPNeg32 %2\n" + W(4, 3, 0));

    // Relative source: v10 + M0 among v10..v15, v0 when M0 points past them.
    std::string rels = "%0 = GetM0\n%1 = GetVectorRegister VGPR0\n";
    int previous = 1;
    for (int i = 0; i < 6; ++i) {
        const int n = 2 + 3 * i;
        rels += fmt::format("%{0} = IEqual32 %0, {3}u\n%{1} = GetVectorRegister VGPR{4}\n%{2} = SelectU32 %{0}, %{1}, %{5}\n",
                            n, n + 1, n + 2, i, 10 + i, previous);
        previous = n + 2;
    }
    EXPECT_EQ(Translate("movrels"), rels + fmt::format("SetVectorRegister VGPR0, %{}\n", previous));

    // Relative destination: every reachable register keeps its value unless M0 picks it.
    std::string reld = "%0 = GetVectorRegister VGPR1\n%1 = GetM0\n";
    for (int i = 0; i < 6; ++i) {
        const int n = 2 + 4 * i;
        reld += fmt::format("%{0} = IEqual32 %1, {3}u\n%{1} = GetVectorRegister VGPR{4}\n%{2} = SelectU32 %{0}, %0, %{1}\n"
                            "SetVectorRegister VGPR{4}, %{2}\n",
                            n, n + 1, n + 2, i, 10 + i);
    }
    EXPECT_EQ(Translate("movreld"), reld);
    // A base past the allocated registers writes nothing.
    EXPECT_EQ(Translate("movreld_far"), "%0 = GetVectorRegister VGPR1\n%1 = GetM0\n");
}

TEST_F(ValuIntegerTest, Conversions) {
    ExpectCases(*this, {
        {"cvt_f32_i32", V(0, 1) + "%1 = ConvertF32S32 %0\n" + W(2, 1, 0)},
        // Halves round up: floor(a + 0.5); saturating at the int range, NaN giving 0.
        {"cvt_rpi", R(0, 1) + "%2 = FPAdd32 %1, 0.5f\n%3 = FPFloor32 %2\n%4 = ConvertS32F32 %3\n"
                              "%5 = FPOrdGreaterThanEqual32 %3, 2147483600f\n%6 = SelectU32 %5, 0x7fffffffu, %4\n"
                              "%7 = FPOrdLessThan32 %3, -2147483600f\n%8 = SelectU32 %7, 0x80000000u, %6\n"
                              "%9 = FPIsNan32 %3\n%10 = SelectU32 %9, 0u, %8\nSetVectorRegister VGPR0, %10\n"},
        {"cvt_ubyte2", V(0, 1) + "%1 = BitFieldUExtract %0, 16u, 8u\n%2 = ConvertF32U32 %1\n" + W(3, 2, 0)},
        // Without host 16-bit floats: through the pack and unpack operations; bits 16..31 zero.
        {"cvt_f16_f32", R(0, 1) + "%2 = CompositeConstructF32x2 %1, 0f\n%3 = PackHalf2x16 %2\n"
                                  "%4 = BitFieldUExtract %3, 0u, 16u\nSetVectorRegister VGPR0, %4\n"},
        {"cvt_f32_f16", V(0, 1) + "%1 = UnpackHalf2x16 %0\n%2 = CompositeExtractF32x2 %1, 0u\n" + W(3, 2, 0)},
        // A constant: its low nibble, signed, over 16 (8 is -0.5).
        {"cvt_off_const", "%0 = BitCastU32F32 -0.5f\nSetVectorRegister VGPR0, %0\n"},
        // A register: the same per lane.
        {"cvt_off_reg", V(0, 1) + "%1 = BitFieldSExtract %0, 0u, 4u\n%2 = ConvertF32S32 %1\n%3 = FPMul32 %2, 0.0625f\n" +
                            W(4, 3, 0)},
        // Each source first made a half rounded toward zero (largest half for finite values past
        // the range), so that the pack's own rounding cannot change it.
        {"cvt_pkrtz", R(0, 1) + R(2, 2) + TowardZeroForHalf(4, 1) + TowardZeroForHalf(19, 3) +
                          "%34 = CompositeConstructF32x2 %18, %33\n%35 = PackHalf2x16 %34\n"
                          "SetVectorRegister VGPR0, %35\n"},
        {"cvt_pk_i16", V(0, 1) + V(1, 2) + "%2 = BitCastF32U32 %0\n%3 = BitCastF32U32 %1\n"
                                           "%4 = CompositeConstructF32x2 %2, %3\n%5 = PackSint2x16 %4\n"
                                           "SetVectorRegister VGPR0, %5\n"},
        // Rounded to even, clamped, NaN to 0, into byte (b & 3) of the third source.
        {"cvt_pk_u8", R(0, 1) + V(2, 2) + V(3, 3) +
                          "%4 = FPRoundEven32 %1\n%5 = FPClamp32 %4, 0f, 255f\n%6 = FPIsNan32 %1\n%7 = SelectF32 %6, 0f, %5\n"
                          "%8 = ConvertU32F32 %7\n%9 = BitwiseAnd32 %2, 3u\n%10 = ShiftLeftLogical32 %9, 3u\n"
                          "%11 = BitFieldInsert32 %3, %8, %10, 8u\nSetVectorRegister VGPR0, %11\n"},
    });
    profile.support_float16 = true;
    ExpectCases(*this, {
        {"cvt_f16_f32", R(0, 1) + "%2 = ConvertF16F32 %1\n%3 = BitCastU16F16 %2\n%4 = ConvertU32U16 %3\n"
                                  "SetVectorRegister VGPR0, %4\n"},
        {"cvt_f32_f16", V(0, 1) + "%1 = ConvertU16U32 %0\n%2 = BitCastF16U16 %1\n%3 = ConvertF32F16 %2\n" + W(4, 3, 0)},
    });
}

// V_PK_LSHLREV_B16 v1, v2, v3 (high halves from the high halves): the amounts keep four bits.
// V_PK_ADD_F16 v1, v2, v3: each lane in F32, packed back as halves.
TEST_F(ValuIntegerTest, PackedOperations) {
    const auto pk = [](std::uint32_t op) {
        return std::vector<std::uint32_t>{0xCC000000u | (op << 16) | 1u, 258u | (259u << 9) | (3u << 27)};
    };
    const std::string halves = "%0 = GetVectorRegister VGPR2\n%1 = BitFieldUExtract %0, 0u, 16u\n%2 = BitFieldUExtract %0, 16u, 16u\n"
                               "%3 = GetVectorRegister VGPR3\n%4 = BitFieldUExtract %3, 0u, 16u\n%5 = BitFieldUExtract %3, 16u, 16u\n";
    EXPECT_EQ(Translate(Decode(pk(4))),
              halves + "%6 = BitwiseAnd32 %1, 15u\n%7 = ShiftLeftLogical32 %4, %6\n%8 = BitwiseAnd32 %2, 15u\n"
                       "%9 = ShiftLeftLogical32 %5, %8\n%10 = BitCastF32U32 %7\n%11 = BitCastF32U32 %9\n"
                       "%12 = CompositeConstructF32x2 %10, %11\n%13 = PackUint2x16 %12\nSetVectorRegister VGPR1, %13\n");
    EXPECT_EQ(Translate(Decode(pk(15))),
              "%0 = GetVectorRegister VGPR2\n%1 = UnpackHalf2x16 %0\n%2 = CompositeExtractF32x2 %1, 0u\n"
              "%3 = CompositeExtractF32x2 %1, 1u\n%4 = GetVectorRegister VGPR3\n%5 = UnpackHalf2x16 %4\n"
              "%6 = CompositeExtractF32x2 %5, 0u\n%7 = CompositeExtractF32x2 %5, 1u\n%8 = FPAdd32 %2, %6\n"
              "%9 = FPAdd32 %3, %7\n%10 = CompositeConstructF32x2 %8, %9\n%11 = PackHalf2x16 %10\n"
              "SetVectorRegister VGPR1, %11\n");
}

} // namespace
} // namespace valu_integer_test
} // namespace GcnTest
