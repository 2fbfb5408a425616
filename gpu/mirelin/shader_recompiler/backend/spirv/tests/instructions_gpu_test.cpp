// Instruction families run on the software device, validation on, against CPU references
// written from what the operations mean: every row is (opcode, operands, expected words).
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_support/device_profile.h"
#include "gpu_support/spirv_validate.h"
#include "gpu_support/vulkan_harness.h"
#include "test_util.h"

namespace Shader::Backend::SPIRV {
namespace instructions_gpu_test {
namespace {

using namespace Test;
using IR::Opcode;
using IR::Type;

// Gives the bit pattern of a float, so operand and result tables can hold floats and integers
// alike as 32-bit words. F(1.0f) is 0x3F800000, and F(-0.0f) differs from F(0.0f), which lets
// exact rows check the sign of zero.
u32 F(f32 value) {
    return std::bit_cast<u32>(value);
}
// A quiet NaN. As an expected word it stands for every NaN, because RunRows then tests only that
// the result is some NaN and ignores its payload.
constexpr u32 NaN = 0x7FC00000;
const u32 Inf = F(std::numeric_limits<f32>::infinity());
const u32 NegInf = F(-std::numeric_limits<f32>::infinity());

// How a result is compared: bit for bit (a NaN matches any NaN), within `ulp` units in the last
// place, or within an absolute tolerance.
struct Row {
    Opcode op;
    // Operands wider than a word take several entries, low word first for U64. The total must
    // equal the word count of the opcode's operand types, since RowProgram numbers its loads from
    // those types; a short or long list shifts the operands of every later row.
    std::vector<u32> args; // operand words, in the operand types' layout
    std::vector<u32> want; // result words
    // Zero means an exact comparison. RunRows looks at a NaN expectation first, then at the
    // tolerance, then at this field, so it has no effect in a row that also sets a tolerance.
    u32 ulp = 0;
    f32 tolerance = 0.0f;
    // An immediate still takes its one word in args. For CompositeExtractU32x3 the vector is
    // operand 0 and the index operand 1, so the mask is 0b10 although the index is the fourth
    // word.
    u32 immediate_args = 0; // bit i: operand i is an immediate (indexes, selectors), one word
};

// Number of 32-bit words a value takes in the buffers. U1, U8 and U16 fall to the default because
// Load and Store widen them to a full word. The counts must agree with the words Store writes, as
// RunRows checks each row's expected words against them.
u32 Words(Type type) {
    switch (type) {
    case Type::U64:
    case Type::U32x2:
    case Type::F32x2:
        return 2;
    case Type::U32x3:
    case Type::F32x3:
        return 3;
    case Type::U32x4:
    case Type::F32x4:
        return 4;
    default:
        return 1;
    }
}

// A compute program of one invocation that runs every row in sequence: buffer 0 holds the
// operands, buffer 1 receives the results.
class RowProgram {
public:
    // Builds the whole program up front, in one block: each row becomes loads, the opcode under
    // test and stores. Buffer words are handed out by running counters, so the position of a row's
    // data depends on all rows before it.
    explicit RowProgram(const std::vector<Row>& rows) {
        BufferResource input{};
        input.used_types = Type::U32 | Type::F32;
        // The order of the two pushes fixes the buffer indexes: the loads name buffer 0, the
        // stores name buffer 1, and Run binds its resources in the same order.
        stage.info.buffers.push_back(input);
        BufferResource output = input;
        output.is_written = true;
        stage.info.buffers.push_back(output);
        // One invocation per group, and Run leaves the job's group count alone, so no two
        // invocations write the same result word.
        stage.runtime.hw.cs.workgroup_size = {1, 1, 1};
        block = stage.NewBlock();
        stage.Node(block);
        Append(Opcode::Prologue, {});
        for (const Row& row : rows) {
            std::vector<IR::Value> args;
            // Remembers where this row's words begin, so that next_input - first_input is the
            // index into row.args of the operand being built, even after operands of several
            // words.
            first_input = next_input;
            for (std::size_t i = 0; i < IR::NumArgsOf(row.op); ++i) {
                if ((row.immediate_args >> i) & 1) {
                    // The value goes into the instruction itself instead of being loaded, for
                    // operands such as component indexes. The counter still advances, because the
                    // word is also copied into the input buffer and later loads must stay in step
                    // with it.
                    args.push_back(IR::Value{row.args[next_input - first_input]});
                    ++next_input;
                } else {
                    args.push_back(Load(IR::ArgTypeOf(row.op, i)));
                }
            }
            const IR::Value result = Append(row.op, args);
            Store(IR::TypeOf(row.op), result);
            // The two small-float conversions need their flag in the stage info, and it has to be
            // set before Emit is called.
            if (row.op == Opcode::PackUfloat10_11_11) {
                stage.info.uses_pack_10_11_11 = true;
            }
            if (row.op == Opcode::UnpackUfloat10_11_11) {
                stage.info.uses_unpack_10_11_11 = true;
            }
            // Appended for every row, immediates included, so that the size of inputs matches
            // next_input at the start of the next row.
            inputs.insert(inputs.end(), row.args.begin(), row.args.end());
        }
        Append(Opcode::Epilogue, {});
        stage.Node(NodeType::Return);
    }

    // The result words of every row, in row sequence.
    std::vector<u32> Run(const Profile& profile) {
        const std::vector<u32> words = stage.Emit(profile);
        EXPECT_TRUE(GpuTest::IsValidSpirv(words));
        GpuTest::ComputeJob job;
        job.module = words;
        std::vector<u32> padded = inputs;
        // One spare word keeps the input buffer from being empty when no row has operands. The
        // output buffer gets a spare word as well, which the return statement cuts off again.
        padded.push_back(0);
        job.resources = {GpuTest::Resource::Buffer(0, padded),
                         GpuTest::Resource::ZeroBuffer(1, (next_output + 1) * 4)};
        const auto out = GpuTest::RunCompute(job)[1].As<u32>();
        return {out.begin(), out.begin() + next_output};
    }

    // Public so that a test can emit the program with a profile of its own and look at the module
    // without running it.
    Stage stage;

private:
    // Adds an instruction at the end of the single block and returns it as a value for later
    // operands. In nested calls the inner Append runs first, so an operand is defined ahead of the
    // instruction that uses it.
    IR::Value Append(Opcode op, std::vector<IR::Value> args) {
        IR::Inst* inst = &*block->PrependNewInst(block->end(), op, std::span<const IR::Value>(args));
        return IR::Value{inst};
    }
    // Takes the next input word. The address is a constant fixed while the program is built, not
    // something computed on the device.
    IR::Value LoadWord() {
        return Append(Opcode::LoadBufferU32, {IR::Value{0U}, IR::Value{next_input++}});
    }
    IR::Value LoadFloat() {
        return Append(Opcode::LoadBufferF32, {IR::Value{0U}, IR::Value{next_input++}});
    }
    // Rebuilds an operand of the given type from consecutive input words and moves next_input on
    // by as many words as it reads. Narrow types are made by converting a full word, so a U8
    // operand given as 0x1FF arrives as 0xFF.
    IR::Value Load(Type type) {
        switch (type) {
        case Type::U1:
            // Any nonzero word counts as true.
            return Append(Opcode::INotEqual32, {LoadWord(), IR::Value{0U}});
        case Type::U8:
            return Append(Opcode::ConvertU8U32, {LoadWord()});
        case Type::U16:
            return Append(Opcode::ConvertU16U32, {LoadWord()});
        case Type::F32:
            return LoadFloat();
        case Type::U64:
            // The braced list evaluates its elements from left to right, which is what makes the
            // first word the low half. Plain function arguments would give no such order, and the
            // same holds for the vector cases below.
            return Append(Opcode::PackUint2x32, {Append(Opcode::CompositeConstructU32x2, {LoadWord(), LoadWord()})});
        case Type::U32x2:
            return Append(Opcode::CompositeConstructU32x2, {LoadWord(), LoadWord()});
        case Type::U32x3:
            return Append(Opcode::CompositeConstructU32x3, {LoadWord(), LoadWord(), LoadWord()});
        case Type::U32x4:
            return Append(Opcode::CompositeConstructU32x4, {LoadWord(), LoadWord(), LoadWord(), LoadWord()});
        case Type::F32x2:
            return Append(Opcode::CompositeConstructF32x2, {LoadFloat(), LoadFloat()});
        case Type::F32x3:
            return Append(Opcode::CompositeConstructF32x3, {LoadFloat(), LoadFloat(), LoadFloat()});
        case Type::F32x4:
            return Append(Opcode::CompositeConstructF32x4, {LoadFloat(), LoadFloat(), LoadFloat(), LoadFloat()});
        default:
            return LoadWord();
        }
    }
    void StoreWord(IR::Value value) {
        Append(Opcode::StoreBufferU32, {IR::Value{1U}, IR::Value{next_output++}, value});
    }
    void StoreFloat(IR::Value value) {
        Append(Opcode::StoreBufferF32, {IR::Value{1U}, IR::Value{next_output++}, value});
    }
    // Mirror of Load: splits a result into words at consecutive output positions. Each case has to
    // write exactly Words(type) words, or RunRows would compare later rows with the wrong results.
    void Store(Type type, IR::Value value) {
        switch (type) {
        case Type::U1:
            // Booleans are written as 1 or 0, which is why comparison rows expect 1U or 0U.
            return StoreWord(Append(Opcode::SelectU32, {value, IR::Value{1U}, IR::Value{0U}}));
        case Type::U8:
            return StoreWord(Append(Opcode::ConvertU32U8, {value}));
        case Type::U16:
            return StoreWord(Append(Opcode::ConvertU32U16, {value}));
        case Type::F32:
            return StoreFloat(value);
        case Type::U64: {
            // The low half is stored first, matching Load: 0x100000000 comes back as the words 0,
            // 1.
            const IR::Value pair = Append(Opcode::UnpackUint2x32, {value});
            StoreWord(Append(Opcode::CompositeExtractU32x2, {pair, IR::Value{0U}}));
            return StoreWord(Append(Opcode::CompositeExtractU32x2, {pair, IR::Value{1U}}));
        }
        case Type::U32x2:
            for (u32 i = 0; i < 2; ++i) {
                StoreWord(Append(Opcode::CompositeExtractU32x2, {value, IR::Value{i}}));
            }
            return;
        case Type::U32x3:
            for (u32 i = 0; i < 3; ++i) {
                StoreWord(Append(Opcode::CompositeExtractU32x3, {value, IR::Value{i}}));
            }
            return;
        case Type::U32x4:
            for (u32 i = 0; i < 4; ++i) {
                StoreWord(Append(Opcode::CompositeExtractU32x4, {value, IR::Value{i}}));
            }
            return;
        case Type::F32x2:
            for (u32 i = 0; i < 2; ++i) {
                StoreFloat(Append(Opcode::CompositeExtractF32x2, {value, IR::Value{i}}));
            }
            return;
        case Type::F32x3:
            for (u32 i = 0; i < 3; ++i) {
                StoreFloat(Append(Opcode::CompositeExtractF32x3, {value, IR::Value{i}}));
            }
            return;
        case Type::F32x4:
            for (u32 i = 0; i < 4; ++i) {
                StoreFloat(Append(Opcode::CompositeExtractF32x4, {value, IR::Value{i}}));
            }
            return;
        default:
            return StoreWord(value);
        }
    }

    IR::Block* block;
    std::vector<u32> inputs;
    // Next free word of buffer 0 while the program is being built; LoadWord, LoadFloat and
    // immediates each advance it by one.
    u32 next_input = 0;
    u32 first_input = 0;
    // Next free word of buffer 1; once the constructor is done it is the total number of result
    // words, which Run uses to size the buffer.
    u32 next_output = 0;
};

// Exponent bits all set and a nonzero mantissa; with a zero mantissa the pattern is an infinity,
// which must still compare exactly.
bool IsNan(u32 bits) {
    return (bits & 0x7F800000) == 0x7F800000 && (bits & 0x7FFFFF) != 0;
}

// Distance of two floats in units in the last place (same sign assumed by the callers).
u64 UlpDistance(u32 a, u32 b) {
    // Puts float patterns on one integer line where neighbouring floats are one apart and both
    // zeros map to 0. So 0x3E800001 and 0x3E800000 are 1 apart, and the smallest positive and
    // negative subnormals are 2 apart.
    const auto ordered = [](u32 bits) -> s64 {
        return (bits & 0x80000000) ? -static_cast<s64>(bits & 0x7FFFFFFF) : static_cast<s64>(bits);
    };
    // Done in 64 bits because the distance between a large positive and a large negative value
    // does not fit in 32 signed bits.
    const s64 d = ordered(a) - ordered(b);
    return static_cast<u64>(d < 0 ? -d : d);
}

// Runs all rows as one program and walks the flat result list in the same order. Value mismatches
// are only recorded, so one run reports every bad row, but a wrong number of expected words ends
// the walk.
void RunRows(const std::vector<Row>& rows, const Profile& profile) {
    RowProgram program{rows};
    const std::vector<u32> got = program.Run(profile);
    std::size_t at = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        // `at` moves on by the number of expected words, so a row listing too many or too few
        // would put every later row out of step.
        ASSERT_EQ(Words(IR::TypeOf(row.op)), row.want.size()) << "row " << r << " " << IR::NameOf(row.op);
        for (std::size_t w = 0; w < row.want.size(); ++w, ++at) {
            ASSERT_LT(at, got.size());
            const u32 want = row.want[w];
            const u32 have = got[at];
            // A lambda, so the message is built only when an expectation fails. It shows each word
            // both in hex and as a float, since the row's type may be either.
            const auto where = [&] {
                return ::testing::Message() << "row " << r << " " << IR::NameOf(row.op) << " word " << w
                                            << ": got 0x" << std::hex << have << " (" << std::bit_cast<f32>(have)
                                            << "), want 0x" << want << " (" << std::bit_cast<f32>(want) << ")";
            };
            // The order of these tests matters: a NaN never lies within a tolerance, not even of
            // another NaN, so it has to be handled before the numeric comparisons.
            if (IsNan(want)) {
                EXPECT_TRUE(IsNan(have)) << where();
            } else if (row.tolerance > 0) {
                EXPECT_NEAR(std::bit_cast<f32>(have), std::bit_cast<f32>(want), row.tolerance) << where();
            } else if (row.ulp > 0) {
                EXPECT_LE(UlpDistance(have, want), row.ulp) << where();
            } else {
                EXPECT_EQ(have, want) << where();
            }
        }
    }
}

class InstructionsGpu : public GpuTest::VulkanTest {
protected:
    // Returned by value, so a test can change fields of its own copy, as ClampReplacement does.
    static Profile DeviceProfile() {
        Profile profile = GpuTest::DeviceProfile();
        return profile;
    }
};

// --- Arithmetic, comparison, logic and selection -------------------------------------------

TEST_F(InstructionsGpu, FloatingPoint) {
    using O = Opcode;
    // Sine and cosine operands are counted in whole turns, not radians: 0.25 is a quarter turn
    // with sine 1, and the cosine row uses 0.5, half a turn, for -1.
    const f32 sin_arg = 0.25f;
    // Rows without a trailing number are exact. The NaN rows fix which operand wins: maximum of
    // NaN, -1, 2 is 2, the median of NaN, 3, 1 is the smaller number 1, and saturating NaN gives
    // 0. Fract is x - floor(x), so -1.25 gives 0.75. Frexp keeps the significand in [0.5, 1): 8 is
    // 0.5 * 2^4 and 0.375 is 0.75 * 2^-1.
    std::vector<Row> rows = {
        {O::FPAdd32, {F(1.5f), F(2.25f)}, {F(3.75f)}},
        {O::FPAdd32, {Inf, NegInf}, {NaN}},
        {O::FPSub32, {F(1.0f), F(3.5f)}, {F(-2.5f)}},
        {O::FPMul32, {F(-3.0f), F(0.5f)}, {F(-1.5f)}},
        {O::FPMul32, {F(0.0f), Inf}, {NaN}},
        {O::FPDiv32, {F(1.0f), F(3.0f)}, {F(1.0f / 3.0f)}, 3},
        {O::FPFma32, {F(2.0f), F(3.0f), F(-1.0f)}, {F(5.0f)}},
        {O::FPMax32, {F(-2.0f), F(7.5f)}, {F(7.5f)}},
        {O::FPMin32, {F(-2.0f), F(7.5f)}, {F(-2.0f)}},
        {O::FPMinTri32, {F(3.0f), F(-1.0f), F(2.0f)}, {F(-1.0f)}},
        {O::FPMaxTri32, {F(3.0f), F(-1.0f), F(9.0f)}, {F(9.0f)}},
        {O::FPMaxTri32, {NaN, F(-1.0f), F(2.0f)}, {F(2.0f)}},
        {O::FPMedTri32, {F(3.0f), F(1.0f), F(2.0f)}, {F(2.0f)}},
        {O::FPMedTri32, {NaN, F(3.0f), F(1.0f)}, {F(1.0f)}},
        {O::FPAbs32, {F(-0.0f)}, {F(0.0f)}},
        {O::FPAbs32, {NegInf}, {Inf}},
        {O::FPNeg32, {F(2.5f)}, {F(-2.5f)}},
        {O::FPNeg32, {F(0.0f)}, {F(-0.0f)}},
        {O::FPRecip32, {F(4.0f)}, {F(0.25f)}, 3},
        {O::FPRecip32, {F(-0.0f)}, {NegInf}},
        {O::FPRecipSqrt32, {F(16.0f)}, {F(0.25f)}, 4},
        {O::FPSqrt, {F(6.25f)}, {F(2.5f)}, 4},
        {O::FPSin, {F(sin_arg)}, {F(1.0f)}, 0, 1e-3f},
        {O::FPCos, {F(0.5f)}, {F(-1.0f)}, 0, 1e-3f},
        {O::FPExp2, {F(3.0f)}, {F(8.0f)}, 16},
        {O::FPLog2, {F(32.0f)}, {F(5.0f)}, 0, 1e-5f},
        {O::FPPow, {F(2.0f), F(10.0f)}, {F(1024.0f)}, 0, 1e-1f},
        {O::FPLdexp, {F(1.5f), 4U}, {F(24.0f)}},
        {O::FPSaturate32, {NaN}, {F(0.0f)}},
        {O::FPSaturate32, {F(-0.5f)}, {F(0.0f)}},
        {O::FPSaturate32, {F(7.0f)}, {F(1.0f)}},
        {O::FPSaturate32, {F(0.375f)}, {F(0.375f)}},
        {O::FPClamp32, {F(5.0f), F(-1.0f), F(2.0f)}, {F(2.0f)}},
        {O::FPRoundEven32, {F(2.5f)}, {F(2.0f)}},
        {O::FPRoundEven32, {F(-3.5f)}, {F(-4.0f)}},
        {O::FPFloor32, {F(-1.25f)}, {F(-2.0f)}},
        {O::FPCeil32, {F(-1.25f)}, {F(-1.0f)}},
        {O::FPTrunc32, {F(-1.75f)}, {F(-1.0f)}},
        {O::FPFract32, {F(-1.25f)}, {F(0.75f)}},
        {O::FPFrexpSig32, {F(8.0f)}, {F(0.5f)}},
        {O::FPFrexpExp32, {F(8.0f)}, {4U}},
        {O::FPFrexpExp32, {F(0.375f)}, {static_cast<u32>(-1)}},
        {O::FPIsNan32, {NaN}, {1U}},
        {O::FPIsNan32, {Inf}, {0U}},
        {O::FPIsInf32, {NegInf}, {1U}},
        {O::FPIsInf32, {F(3.0f)}, {0U}},
    };
    // Comparisons: ordered ones are false with a NaN, unordered ones true.
    const struct {
        Opcode ordered, unordered;
        // Expected results for 1 against 2, 2 against 2 and 3 against 2, shared by the ordered and
        // the unordered opcode, which differ only when a NaN takes part.
        bool less, equal, greater;
    } compares[] = {
        {O::FPOrdEqual32, O::FPUnordEqual32, false, true, false},
        {O::FPOrdNotEqual32, O::FPUnordNotEqual32, true, false, true},
        {O::FPOrdLessThan32, O::FPUnordLessThan32, true, false, false},
        {O::FPOrdGreaterThan32, O::FPUnordGreaterThan32, false, false, true},
        {O::FPOrdLessThanEqual32, O::FPUnordLessThanEqual32, true, true, false},
        {O::FPOrdGreaterThanEqual32, O::FPUnordGreaterThanEqual32, false, true, true},
    };
    // Each pair adds eight rows, four per opcode, the last with a NaN on the left. They join the
    // rows above, so everything runs in a single program.
    for (const auto& c : compares) {
        for (const Opcode op : {c.ordered, c.unordered}) {
            rows.push_back({op, {F(1.0f), F(2.0f)}, {c.less ? 1U : 0U}});
            rows.push_back({op, {F(2.0f), F(2.0f)}, {c.equal ? 1U : 0U}});
            rows.push_back({op, {F(3.0f), F(2.0f)}, {c.greater ? 1U : 0U}});
            rows.push_back({op, {NaN, F(2.0f)}, {op == c.unordered ? 1U : 0U}});
        }
    }
    RunRows(rows, DeviceProfile());
}

TEST_F(InstructionsGpu, IntegerLogicAndSelection) {
    using O = Opcode;
    constexpr u32 IntMin = 0x80000000;
    constexpr u32 Ones = 0xFFFFFFFF;
    // Writes a negative operand as its two's complement word: s(-2) is 0xFFFFFFFE. Signed opcodes
    // read it as -2, unsigned ones as a very large number.
    const auto s = [](s32 v) { return static_cast<u32>(v); };
    // Signed and unsigned forms share operands where the reading matters: the median of 5, -2, 3
    // is 3 signed but 5 unsigned. High products come from the 64-bit result, so 0x80000000 * 2 is
    // -2^32 with high word 0xFFFFFFFF. The 64-bit rows cross the word boundary: 1 << 40 sets bit 8
    // of the high word, 0x100, and 0x100000000 < 0xFFFFFFFF would wrongly hold if only low words
    // were compared.
    const std::vector<Row> rows = {
        {O::IAdd32, {Ones, 2U}, {1U}},
        {O::ISub32, {0U, 1U}, {Ones}},
        {O::IMul32, {0x10000U, 0x10000U}, {0U}},
        {O::SMulHi, {Ones, 1U}, {Ones}},
        {O::SMulHi, {IntMin, 2U}, {Ones}},
        {O::UMulHi, {Ones, 2U}, {1U}},
        {O::SDiv32, {s(-7), 2U}, {s(-3)}},
        {O::UDiv32, {Ones, 16U}, {0x0FFFFFFFU}},
        {O::SMod32, {7U, 3U}, {1U}},
        {O::UMod32, {17U, 5U}, {2U}},
        {O::INeg32, {IntMin}, {IntMin}},
        {O::IAbs32, {s(-5)}, {5U}},
        {O::ShiftLeftLogical32, {3U, 30U}, {0xC0000000U}},
        {O::ShiftRightLogical32, {IntMin, 31U}, {1U}},
        {O::ShiftRightArithmetic32, {IntMin, 31U}, {Ones}},
        {O::BitwiseAnd32, {0xF0F0U, 0xFF00U}, {0xF000U}},
        {O::BitwiseOr32, {0xF0F0U, 0x0F00U}, {0xFFF0U}},
        {O::BitwiseXor32, {Ones, 0x0F0FU}, {0xFFFFF0F0U}},
        {O::BitwiseNot32, {0U}, {Ones}},
        {O::SMin32, {s(-1), 1U}, {s(-1)}},
        {O::UMin32, {s(-1), 1U}, {1U}},
        {O::SMax32, {s(-1), 1U}, {1U}},
        {O::UMax32, {s(-1), 1U}, {Ones}},
        {O::SMinTri32, {5U, s(-2), 3U}, {s(-2)}},
        {O::UMinTri32, {5U, s(-2), 3U}, {3U}},
        {O::SMaxTri32, {5U, s(-2), 9U}, {9U}},
        {O::UMaxTri32, {5U, s(-2), 9U}, {s(-2)}},
        {O::SMedTri32, {5U, s(-2), 3U}, {3U}},
        {O::UMedTri32, {5U, s(-2), 3U}, {5U}},
        {O::SClamp32, {s(-9), s(-5), 5U}, {s(-5)}},
        {O::UClamp32, {9U, 2U, 5U}, {5U}},
        {O::SLessThan32, {s(-1), 0U}, {1U}},
        {O::ULessThan32, {s(-1), 0U}, {0U}},
        {O::IEqual32, {7U, 7U}, {1U}},
        {O::INotEqual32, {7U, 7U}, {0U}},
        {O::SLessThanEqual32, {IntMin, IntMin}, {1U}},
        {O::ULessThanEqual32, {Ones, 0U}, {0U}},
        {O::SGreaterThan32, {0U, s(-1)}, {1U}},
        {O::UGreaterThan32, {0U, s(-1)}, {0U}},
        {O::SGreaterThanEqual32, {s(-3), s(-3)}, {1U}},
        {O::UGreaterThanEqual32, {1U, 2U}, {0U}},
        {O::LogicalOr, {0U, 1U}, {1U}},
        {O::LogicalAnd, {1U, 0U}, {0U}},
        {O::LogicalXor, {1U, 1U}, {0U}},
        {O::LogicalNot, {0U}, {1U}},
        {O::SelectU32, {1U, 11U, 22U}, {11U}},
        {O::SelectF32, {0U, F(1.0f), F(2.0f)}, {F(2.0f)}},
        {O::SelectU1, {0U, 1U, 0U}, {0U}},
        {O::IAdd64, {Ones, 0U, 1U, 0U}, {0U, 1U}},
        {O::ISub64, {0U, 1U, 1U, 0U}, {Ones, 0U}},
        {O::ShiftLeftLogical64, {1U, 0U, 40U}, {0U, 0x100U}},
        {O::ShiftRightArithmetic64, {0U, IntMin, 63U}, {Ones, Ones}},
        {O::ULessThan64, {0U, 1U, Ones, 0U}, {0U}},
        {O::SLessThan64, {0U, IntMin, 0U, 0U}, {1U}},
        {O::SelectU64, {1U, 1U, 2U, 3U, 4U}, {1U, 2U}},
    };
    RunRows(rows, DeviceProfile());
}

// Hosts whose clamp instruction is unreliable get min and max instead; with the minimum above
// the maximum the result is the minimum.
TEST_F(InstructionsGpu, ClampReplacement) {
    Profile profile = DeviceProfile();
    profile.has_broken_spirv_clamp = true;
    const auto s = [](s32 v) { return static_cast<u32>(v); };
    // Value 5 with minimum 10 and maximum 0 shows the order of the replacement: min(5, 0) is 0,
    // then max(0, 10) is 10. Applying the maximum last would give 0. The other rows have ordinary
    // bounds and clamp as usual.
    RunRows({{Opcode::SClamp32, {5U, 10U, 0U}, {10U}},
             {Opcode::SClamp32, {s(-9), s(-5), 5U}, {s(-5)}},
             {Opcode::UClamp32, {5U, 10U, 0U}, {10U}},
             {Opcode::UClamp32, {3U, 1U, 5U}, {3U}}},
            profile);
}

// Needs no device, since the module is only emitted, validated and disassembled. The rows can
// leave their operands empty because the loads are built from the opcode's argument types, and the
// input words matter only to Run.
TEST(InstructionsValidation, TrinaryMinMaxOnAmdHosts) {
    RowProgram program{{{Opcode::SMinTri32, {}, {}}, {Opcode::UMedTri32, {}, {}}}};
    Profile profile = BareProfile();
    profile.supports_trinary_minmax = true;
    const std::vector<u32> words = program.stage.Emit(profile);
    EXPECT_TRUE(GpuTest::IsValidSpirv(words));
    const std::string text = GpuTest::DisassembleSpirv(words);
    // The instructions come from the AMD trinary min/max extension, where the median is called
    // Mid. Finding the names shows that the profile flag selects them.
    EXPECT_NE(text.find("SMin3AMD"), std::string::npos) << text;
    EXPECT_NE(text.find("UMid3AMD"), std::string::npos);
}

// --- Conversions, bit casts, packing, bit operations and composites ---------------------------

TEST_F(InstructionsGpu, ConversionsAndBitOperations) {
    using O = Opcode;
    constexpr u32 Ones = 0xFFFFFFFF;
    // Packed values list the lowest field first. Unorm 0.5 in ten bits is 511.5, expected as 512;
    // snorm -1 is -511, stored as 1024 - 511 = 513. The ten-bit snorm pattern 0x200 is expected as
    // -512/511, not clamped to -1. Bit searches on zero expect all ones, and FindSMsb32 of -2
    // expects 0, the highest bit that differs from the sign. The shuffle indexes 0, 5, 2, 7 count
    // through both vectors in turn, picking 1, 6, 3, 8.
    const std::vector<Row> rows = {
        {O::BitCastU32F32, {F(1.0f)}, {0x3F800000U}},
        {O::BitCastF32U32, {0xC0000000U}, {F(-2.0f)}},
        {O::PackUint2x32, {1U, 2U}, {1U, 2U}},
        {O::ConvertS32F32, {F(-1.5f)}, {Ones}},
        {O::ConvertU32F32, {F(3.75f)}, {3U}},
        {O::ConvertF32S32, {static_cast<u32>(-7)}, {F(-7.0f)}},
        {O::ConvertF32U32, {Ones}, {F(4294967296.0f)}},
        {O::ConvertF32U16, {0xFFFFU}, {F(65535.0f)}},
        {O::ConvertU16U32, {0x12345U}, {0x2345U}},
        {O::ConvertU8U32, {0x1FFU}, {0xFFU}},
        {O::ConvertS32S8, {0x1FFU}, {Ones}},
        {O::ConvertS32S16, {0x8000U}, {0xFFFF8000U}},
        {O::ConvertU64U32, {Ones}, {Ones, 0U}},
        {O::PackUnorm2x16, {F(1.0f), F(0.0f)}, {0xFFFFU}},
        {O::UnpackSnorm2x16, {0x80017FFFU}, {F(1.0f), F(-1.0f)}},
        {O::PackHalf2x16, {F(1.0f), F(-2.0f)}, {0xC0003C00U}},
        {O::UnpackHalf2x16, {0x3C00C000U}, {F(-2.0f), F(1.0f)}},
        {O::PackUnorm4x8, {F(1.0f), F(0.0f), F(1.0f), F(0.0f)}, {0x00FF00FFU}},
        {O::UnpackSnorm4x8, {0x7F81007FU}, {F(1.0f), F(0.0f), F(-1.0f), F(1.0f)}},
        {O::PackUint2x16, {0x1234U, 0xABCD5678U}, {0x56781234U}},
        {O::UnpackUint2x16, {0xFFFF0001U}, {1U, 0xFFFFU}},
        {O::UnpackSint2x16, {0xFFFF0001U}, {1U, Ones}},
        {O::PackUint4x8, {1U, 2U, 3U, 0x1FFU}, {0xFF030201U}},
        {O::UnpackSint4x8, {0x80FF7F01U}, {1U, 0x7FU, Ones, 0xFFFFFF80U}},
        {O::PackUint2_10_10_10, {1U, 2U, 3U, 3U}, {1U | (2U << 10) | (3U << 20) | (3U << 30)}},
        {O::UnpackSint2_10_10_10, {0x200U | (0x1FFU << 10) | (3U << 30)}, {0xFFFFFE00U, 0x1FFU, 0U, Ones}},
        {O::PackUnorm2_10_10_10, {F(1.0f), F(0.5f), F(0.0f), F(1.0f)},
         {1023U | (512U << 10) | (0U << 20) | (3U << 30)}},
        {O::PackSnorm2_10_10_10, {F(-1.0f), F(1.0f), F(0.0f), F(-1.0f)},
         {513U | (511U << 10) | (0U << 20) | (3U << 30)}},
        {O::UnpackUnorm2_10_10_10, {1023U | (3U << 30)}, {F(1.0f), F(0.0f), F(0.0f), F(1.0f)}},
        {O::UnpackSnorm2_10_10_10, {0x200U | (511U << 10) | (1U << 30)},
         {F(-512.0f / 511.0f), F(1.0f), F(0.0f), F(1.0f)}, 1},
        {O::BitFieldInsert32, {0xFFFFFFFFU, 0U, 8U, 8U}, {0xFFFF00FFU}},
        {O::BitFieldSExtract, {0x0000F000U, 12U, 4U}, {Ones}},
        {O::BitFieldUExtract, {0x0000F000U, 12U, 4U}, {0xFU}},
        {O::BitReverse32, {1U}, {0x80000000U}},
        {O::BitCount32, {0xF0F0U}, {8U}},
        {O::BitCount64, {Ones, Ones}, {64U}},
        {O::FindSMsb32, {static_cast<u32>(-2)}, {0U}},
        {O::FindUMsb32, {0x00010000U}, {16U}},
        {O::FindUMsb32, {0U}, {Ones}},
        {O::FindILsb32, {0x00010000U}, {16U}},
        {O::FindUMsb64, {1U, 0U}, {0U}},
        {O::FindUMsb64, {0U, 0x80000000U}, {63U}},
        {O::FindUMsb64, {0U, 0U}, {Ones}},
        {O::FindILsb64, {0U, 0x100U}, {40U}},
        {O::FindILsb64, {0U, 0U}, {Ones}},
        {O::CompositeConstructU32x3, {1U, 2U, 3U}, {1U, 2U, 3U}},
        {O::CompositeInsertF32x4, {F(1.0f), F(2.0f), F(3.0f), F(4.0f), F(9.0f), 2U},
         {F(1.0f), F(2.0f), F(9.0f), F(4.0f)}, 0, 0.0f, 0b100},
        {O::CompositeShuffleU32x4, {1U, 2U, 3U, 4U, 5U, 6U, 7U, 8U, 0U, 5U, 2U, 7U}, {1U, 6U, 3U, 8U},
         0, 0.0f, 0b111100},
        {O::CompositeExtractU32x3, {7U, 8U, 9U, 1U}, {8U}, 0, 0.0f, 0b10},
    };
    RunRows(rows, DeviceProfile());
}

// A program run once per work group: group g reads its operands at `in_words` * g and writes its
// results at `out_words` * g, through one opcode.
std::vector<u32> RunPerGroup(Opcode op, const std::vector<u32>& inputs, u32 in_words, u32 out_words) {
    Stage stage;
    stage.runtime.hw.cs.workgroup_size = {1, 1, 1};
    // Declares that the x component of the group id is read, which the GetAttributeU32 below
    // relies on.
    stage.info.loads.Set(IR::Attribute::WorkgroupId, 0);
    // Both flags are set whatever the opcode, so the same function serves packing and unpacking.
    stage.info.uses_pack_10_11_11 = stage.info.uses_unpack_10_11_11 = true;
    BufferResource input{};
    input.used_types = Type::U32 | Type::F32;
    stage.info.buffers.push_back(input);
    BufferResource output = input;
    output.is_written = true;
    stage.info.buffers.push_back(output);
    IR::Block* block = stage.NewBlock();
    stage.Node(block);
    const auto append = [&](Opcode o, std::initializer_list<IR::Value> args) {
        return IR::Value{&*block->PrependNewInst(block->end(), o, args)};
    };
    append(Opcode::Prologue, {});
    const IR::Value group =
        append(Opcode::GetAttributeU32, {IR::Value{IR::Attribute::WorkgroupId}, IR::Value{0U}});
    // Emits group * words + k, computed on the device because the group id is known only there.
    // Group 5 with three words per record and k = 2 reads word 17.
    const auto address = [&](u32 words, u32 k) {
        return append(Opcode::IAdd32, {append(Opcode::IMul32, {group, IR::Value{words}}), IR::Value{k}});
    };
    IR::Value operand;
    if (in_words == 1) {
        operand = append(Opcode::LoadBufferU32, {IR::Value{0U}, address(1, 0)});
    } else {
        operand = append(Opcode::CompositeConstructF32x3,
                         {append(Opcode::LoadBufferF32, {IR::Value{0U}, address(3, 0)}),
                          append(Opcode::LoadBufferF32, {IR::Value{0U}, address(3, 1)}),
                          append(Opcode::LoadBufferF32, {IR::Value{0U}, address(3, 2)})});
    }
    const IR::Value result = append(op, {operand});
    if (out_words == 1) {
        append(Opcode::StoreBufferU32, {IR::Value{1U}, address(1, 0), result});
    } else {
        for (u32 k = 0; k < 3; ++k) {
            append(Opcode::StoreBufferF32,
                   {IR::Value{1U}, address(3, k), append(Opcode::CompositeExtractF32x3, {result, IR::Value{k}})});
        }
    }
    append(Opcode::Epilogue, {});
    stage.Node(NodeType::Return);
    const std::vector<u32> words = stage.Emit(GpuTest::DeviceProfile());
    EXPECT_TRUE(GpuTest::IsValidSpirv(words));
    // One group per record, so inputs should hold a whole number of records; a remainder would be
    // dropped by the division.
    const u32 groups = static_cast<u32>(inputs.size() / in_words);
    GpuTest::ComputeJob job;
    job.module = words;
    job.groups = {groups, 1, 1};
    job.resources = {GpuTest::Resource::Buffer(0, inputs), GpuTest::Resource::ZeroBuffer(1, groups * out_words * 4)};
    return GpuTest::RunCompute(job)[1].As<u32>();
}

// The small-float helper functions, both ways, over every 11- and 10-bit pattern and the edge
// values of the formats.
TEST_F(InstructionsGpu, SmallFloatHelpersOverEveryPattern) {
    // Reference: the value of an unsigned float with m mantissa bits.
    const auto to_float = [](u32 bits, u32 m) -> f32 {
        const u32 exponent = (bits >> m) & 31;
        const u32 mantissa = bits & ((1U << m) - 1);
        if (exponent == 0) {
            // Exponent 0 means no implied leading one: the value is mantissa * 2^(-14 - m), so the
            // smallest nonzero 11-bit value is 2^-20.
            return std::ldexp(static_cast<f32>(mantissa), -14 - static_cast<int>(m));
        }
        if (exponent == 31) {
            return mantissa == 0 ? std::numeric_limits<f32>::infinity() : std::numeric_limits<f32>::quiet_NaN();
        }
        return std::ldexp(1.0f + static_cast<f32>(mantissa) / static_cast<f32>(1U << m),
                          static_cast<int>(exponent) - 15);
    };
    // Compares bits, so a wrong sign on a zero counts as a mismatch, while any NaN equals any
    // other.
    const auto same = [](f32 a, f32 b) { return (std::isnan(a) && std::isnan(b)) || F(a) == F(b); };

    // Unpack: x and y carry the 11-bit pattern, z the 10-bit one.
    std::vector<u32> words;
    // The fields sit at bits 0, 11 and 22. All 2048 patterns of eleven bits are covered, and the
    // mask makes each ten-bit pattern appear twice.
    for (u32 bits = 0; bits < 2048; ++bits) {
        words.push_back(bits | (bits << 11) | ((bits & 0x3FF) << 22));
    }
    std::vector<u32> out = RunPerGroup(Opcode::UnpackUfloat10_11_11, words, 1, 3);
    for (u32 bits = 0; bits < 2048; ++bits) {
        EXPECT_TRUE(same(std::bit_cast<f32>(out[3 * bits]), to_float(bits, 6))) << "uf11 " << bits;
        EXPECT_TRUE(same(std::bit_cast<f32>(out[3 * bits + 2]), to_float(bits & 0x3FF, 5))) << "uf10 " << (bits & 0x3FF);
    }

    // Pack: every pattern's value packs back to itself (NaNs to the canonical NaN), and edges.
    struct Pack {
        f32 x, z;
        u32 want_x, want_z;
    };
    std::vector<Pack> packs;
    for (u32 bits = 0; bits < 2048; ++bits) {
        const u32 z = bits & 0x3FF;
        // to_float turns every NaN pattern into the same NaN, so the mantissa cannot survive the
        // round trip and packing is expected to give mantissa 1: 0x7FF becomes 0x7C1 for m = 6.
        // Infinity has a zero mantissa and stays as it is.
        const auto canonical = [](u32 b, u32 m) {
            return ((b >> m) & 31) == 31 && (b & ((1U << m) - 1)) != 0 ? (31U << m) | 1 : b;
        };
        packs.push_back({to_float(bits, 6), to_float(z, 5), canonical(bits, 6), canonical(z, 5)});
    }
    packs.push_back({1.0f, 1.0f, 0x3C0, 0x1E0});
    // The format has no sign bit, so negative input is expected as zero, including negative
    // infinity in the next row.
    packs.push_back({0.5f, -1.0f, 0x380, 0});
    packs.push_back({-0.0f, -std::numeric_limits<f32>::infinity(), 0, 0});
    // 2^-20 is the smallest 11-bit subnormal, pattern 1. Half of it, in the next row, lies exactly
    // between patterns 0 and 1 and goes to the even one, 0.
    packs.push_back({std::ldexp(1.0f, -20), 0.0f, 1, 0});
    packs.push_back({std::ldexp(1.0f, -21), 0.0f, 0, 0});                                   // ties to even
    // The float just below 2^-14 is nearer to 2^-14 than to the largest subnormal, so rounding
    // carries out of the six mantissa bits into the exponent and gives 1 << 6.
    packs.push_back({std::nextafter(std::ldexp(1.0f, -14), 0.0f), 0.0f, 1U << 6, 0});       // rounds up to normal
    packs.push_back({65536.0f, 1e10f, 0x7C0, 0x3E0});                                       // 2^16 on: infinity
    // The top exponent, 30, with a full mantissa: (1 + 63/64) * 2^15 is 65024 and (1 + 31/32) *
    // 2^15 is 64512.
    packs.push_back({65024.0f, 64512.0f, (30U << 6) | 63, (30U << 5) | 31});                // largest finite
    words.clear();
    for (const Pack& p : packs) {
        // x is used for the first two components, so both 11-bit fields are checked against the
        // same expected pattern.
        words.insert(words.end(), {F(p.x), F(p.x), F(p.z)});
    }
    out = RunPerGroup(Opcode::PackUfloat10_11_11, words, 3, 1);
    for (std::size_t k = 0; k < packs.size(); ++k) {
        const u32 want = packs[k].want_x | (packs[k].want_x << 11) | (packs[k].want_z << 22);
        EXPECT_EQ(out[k], want) << "pack " << k << " x " << packs[k].x << " z " << packs[k].z;
    }
}

// sum = 0; for (i = 0; i < n; ++i) { sum += (i & 1) ? i : 2 * i; if (sum > limit) break; }
TEST_F(InstructionsGpu, CountedLoopWithDiamondAndBreak) {
    const auto reference = [](u32 n, u32 limit) {
        u32 sum = 0;
        for (u32 i = 0; i < n; ++i) {
            sum += (i & 1) ? i : 2 * i;
            if (sum > limit) {
                break;
            }
        }
        return sum;
    };
    // The four cases take different ways out. With 10 and 1000 the loop runs to the end with sum
    // 65; with 10 and 20 it breaks at i = 5 with 21; with n = 0 it leaves before the body; with 1
    // and 0 the sum stays 0, which is not above the limit, so the count ends it. Both numbers are
    // constants in the code, hence a new program per case.
    for (const auto& [n, limit] : {std::pair{10U, 1000U}, {10U, 20U}, {0U, 5U}, {1U, 0U}}) {
        Stage stage;
        stage.runtime.hw.cs.workgroup_size = {1, 1, 1};
        BufferResource output{};
        output.used_types = Type::U32;
        output.is_written = true;
        stage.info.buffers.push_back(output);
        IR::Block* entry = stage.NewBlock();
        IR::Block* header = stage.NewBlock();
        IR::Block* check = stage.NewBlock();
        IR::Block* body = stage.NewBlock();
        IR::Block* odd = stage.NewBlock();
        IR::Block* join = stage.NewBlock();
        IR::Block* cont = stage.NewBlock();
        IR::Block* exit = stage.NewBlock();
        const auto append = [](IR::Block* b, Opcode op, std::initializer_list<IR::Value> args) {
            return IR::Value{&*b->PrependNewInst(b->end(), op, args)};
        };
        append(entry, Opcode::Prologue, {});
        // The loop phis start with only the value from entry, because the values coming round from
        // cont are made by instructions that do not exist yet. Their second operands are added
        // once those are built.
        IR::Inst* i = Stage::Phi(header, Type::U32, {{entry, IR::Value{0U}}});
        IR::Inst* sum = Stage::Phi(header, Type::U32, {{entry, IR::Value{0U}}});
        // Computed in the header, though the Break that uses it is placed after the check block;
        // the header runs before check on every iteration.
        const IR::Value done = append(header, Opcode::UGreaterThanEqual32, {IR::Value{i}, IR::Value{n}});
        const IR::Value is_odd = append(
            body, Opcode::INotEqual32,
            {append(body, Opcode::BitwiseAnd32, {IR::Value{i}, IR::Value{1U}}), IR::Value{0U}});
        // The even sum is computed in body for every i, and only odd values go through the odd
        // block. With i = 3 and sum = 5, body makes 11, odd makes 8, and the phi in join picks 8.
        const IR::Value even_sum = append(
            body, Opcode::IAdd32,
            {IR::Value{sum}, append(body, Opcode::IMul32, {IR::Value{i}, IR::Value{2U}})});
        const IR::Value odd_sum = append(odd, Opcode::IAdd32, {IR::Value{sum}, IR::Value{i}});
        IR::Inst* joined = Stage::Phi(join, Type::U32, {{odd, odd_sum}, {body, even_sum}});
        const IR::Value over =
            append(join, Opcode::UGreaterThan32, {IR::Value{joined}, IR::Value{limit}});
        const IR::Value next = append(cont, Opcode::IAdd32, {IR::Value{i}, IR::Value{1U}});
        // Closes the loop: the next iteration sees i + 1 and the joined sum. Without these
        // operands the header phis would have no value for the edge from cont.
        i->AddPhiOperand(cont, next);
        sum->AddPhiOperand(cont, IR::Value{joined});
        // One operand for each block that can lead to exit. From check the current iteration has
        // added nothing, so the header's sum is right; from join the new sum must be kept, as the
        // reference adds before it breaks. The Repeat node also names exit, so cont is listed
        // although its condition is always true.
        IR::Inst* result = Stage::Phi(exit, Type::U32,
                                      {{check, IR::Value{sum}}, {join, IR::Value{joined}}, {cont, IR::Value{joined}}});
        append(exit, Opcode::StoreBufferU32, {IR::Value{0U}, IR::Value{0U}, IR::Value{result}});
        append(exit, Opcode::Epilogue, {});

        // The syntax list has to follow the control flow of the blocks above, with each control
        // node right after the block it ends. The one data value is refilled before each control
        // node.
        AbstractSyntaxNode::Data data{};
        stage.Node(entry);
        stage.Node(header);
        // Names the loop's body start, its continue block and the block reached on leaving; the
        // Break and Repeat nodes below must agree with these.
        data.loop = {check, cont, exit};
        stage.Node(NodeType::Loop, data);
        stage.Node(check);
        // Leaves to exit when done is true, otherwise goes on to body. The second Break has the
        // same form, with cont as the block that follows.
        data.break_node = {IR::U1{done}, exit, body};
        stage.Node(NodeType::Break, data);
        stage.Node(body);
        // A true condition enters odd, a false one goes straight from body to join, which is why
        // the phi in join lists body as a predecessor.
        data.if_node = {IR::U1{is_odd}, odd, join};
        stage.Node(NodeType::If, data);
        stage.Node(odd);
        data.end_if = {join};
        stage.Node(NodeType::EndIf, data);
        stage.Node(join);
        data.break_node = {IR::U1{over}, exit, cont};
        stage.Node(NodeType::Break, data);
        stage.Node(cont);
        // The constant true condition always returns to the header, so the loop ends only through
        // one of the two Breaks.
        data.repeat = {IR::U1{IR::Value{true}}, header, exit};
        stage.Node(NodeType::Repeat, data);
        stage.Node(exit);
        stage.Node(NodeType::Return);

        const std::vector<u32> words = stage.Emit(GpuTest::DeviceProfile());
        // A fatal check, so an invalid module is not sent to the device.
        ASSERT_TRUE(GpuTest::IsValidSpirv(words)) << n << " " << limit;
        GpuTest::ComputeJob job;
        job.module = words;
        job.resources = {GpuTest::Resource::ZeroBuffer(0, 16)};
        const auto out = GpuTest::RunCompute(job)[0].As<u32>();
        EXPECT_EQ(out[0], reference(n, limit)) << "n " << n << " limit " << limit;
    }
}

} // namespace
} // namespace instructions_gpu_test
} // namespace Shader::Backend::SPIRV
