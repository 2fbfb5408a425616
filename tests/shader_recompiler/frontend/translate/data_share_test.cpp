// Local and global data share and lane translation: instructions assembled by LLVM, translated,
// and their IR compared with the operations the translation must produce.
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/format.h"
#include "translate_fixture.h"

namespace GcnTest {
namespace data_share_test {
namespace {

using Shader::Gcn::GcnInst;
namespace IR = Shader::IR;

// The fixture decodes a labelled program, translates it into a block and dumps that block as text,
// which the tests below compare with hand-written IR. Each call builds its own translator, while
// info and last_log belong to the fixture, so a test reads them before it calls Translate again.
class DataShareTest : public TranslateTest {
public:
    // Value numbers start again at %0 with each call, so an expected string doesn't depend on the
    // cases before it. The capture starts after MakeTranslator, so last_log holds only what
    // decoding's successor step, the translation and dump, wrote to stderr.
    std::string Translate(std::string_view label) {
        const std::vector<GcnInst> insts = Decode(cases.Words(label));
        auto t = MakeTranslator();
        testing::internal::CaptureStderr();
        const std::string text = DumpBlock(*TranslateBlock(*t, insts));
        last_log = testing::internal::GetCapturedStderr();
        return text;
    }

    AssembledCases cases{"ds"};
    // Replaced by each Translate call; a check on it has to come straight after the call it is
    // about.
    std::string last_log;
};

// The label picks the assembled program. The expected text is the whole dump, so an extra, missing
// or reordered instruction fails the comparison.
struct Case {
    const char* label;
    std::string expected;
};

// v0 (the address) read as %0.
constexpr const char* kAddress = "%0 = GetVectorRegister VGPR0\n";

TEST_F(DataShareTest, ReadsAndWrites) {
    // A store takes a value number although the dump prints none for it: WriteSharedU32 uses up
    // %3, so the second half of a pair goes on at %4. For write2, 4 and 12 are elements 1 and 3 of
    // 4 bytes; for write2st64 the unit is 64 * 4 = 256 bytes, so 256 and 768 are again 1 and 3.
    // The 64-bit pair counts in 8 bytes, so 8 and 16 are elements 1 and 2. In read_b32, 260 is 1 *
    // 256 + 4.
    const std::vector<Case> cases = {
        // Pairs: offsets in elements (4 bytes), or in 64-element strides.
        {"write2", std::string{kAddress} + "%1 = IAdd32 %0, 4u\n%2 = GetVectorRegister VGPR1\nWriteSharedU32 %1, %2\n"
                                           "%4 = IAdd32 %0, 12u\n%5 = GetVectorRegister VGPR2\nWriteSharedU32 %4, %5\n"},
        {"write2st64", std::string{kAddress} + "%1 = IAdd32 %0, 256u\n%2 = GetVectorRegister VGPR1\nWriteSharedU32 %1, %2\n"
                                               "%4 = IAdd32 %0, 768u\n%5 = GetVectorRegister VGPR2\nWriteSharedU32 %4, %5\n"},
        // Two 64-bit reads into four consecutive registers, low dwords first.
        {"read2_b64",
         std::string{kAddress} + "%1 = IAdd32 %0, 8u\n%2 = LoadSharedU64 %1\n%3 = UnpackUint2x32 %2\n"
                                 "%4 = CompositeExtractU32x2 %3, 0u\n%5 = CompositeExtractU32x2 %3, 1u\n"
                                 "SetVectorRegister VGPR4, %4\nSetVectorRegister VGPR5, %5\n"
                                 "%8 = IAdd32 %0, 16u\n%9 = LoadSharedU64 %8\n%10 = UnpackUint2x32 %9\n"
                                 "%11 = CompositeExtractU32x2 %10, 0u\n%12 = CompositeExtractU32x2 %10, 1u\n"
                                 "SetVectorRegister VGPR6, %11\nSetVectorRegister VGPR7, %12\n"},
        // The 16-bit offset: offset1 * 256 + offset0.
        {"read_b32", std::string{kAddress} + "%1 = IAdd32 %0, 260u\n%2 = LoadSharedU32 %1\nSetVectorRegister VGPR4, %2\n"},
        {"read_u16", std::string{kAddress} + "%1 = IAdd32 %0, 0u\n%2 = LoadSharedU16 %1\n%3 = ConvertU32U16 %2\n"
                                             "SetVectorRegister VGPR4, %3\n"},
        {"write_b64", std::string{kAddress} + "%1 = IAdd32 %0, 8u\n%2 = GetVectorRegister VGPR2\n%3 = GetVectorRegister VGPR3\n"
                                              "%4 = CompositeConstructU32x2 %2, %3\n%5 = PackUint2x32 %4\n"
                                              "WriteSharedU64 %1, %5\n"},
        {"write_b16", std::string{kAddress} + "%1 = IAdd32 %0, 0u\n%2 = GetVectorRegister VGPR1\n%3 = ConvertU16U32 %2\n"
                                              "WriteSharedU16 %1, %3\n"},
        // GDS: the flag on the access.
        {"write_gds", std::string{kAddress} + "%1 = IAdd32 %0, 0u\n%2 = GetVectorRegister VGPR1\n"
                                              "WriteSharedU32 %1, %2 [flags 0x1]\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Translate(c.label), c.expected) << c.label;
    }
}

TEST_F(DataShareTest, Atomics) {
    // The atomic has a result value in each case, but only the _rtn forms copy it to a vector
    // register. A 64-bit operand is first built from two consecutive registers, low dword first.
    // In the compare-and-swap, %2 is v1 and %3 is v2, and they reach the operation in reverse
    // order.
    const std::vector<Case> cases = {
        {"add_rtn", std::string{kAddress} + "%1 = IAdd32 %0, 16u\n%2 = GetVectorRegister VGPR1\n"
                                            "%3 = SharedAtomicIAdd32 %1, %2\nSetVectorRegister VGPR4, %3\n"},
        {"min_i32", std::string{kAddress} + "%1 = IAdd32 %0, 0u\n%2 = GetVectorRegister VGPR1\n%3 = SharedAtomicSMin32 %1, %2\n"},
        // The data register is the value at which the counter wraps.
        {"inc_u32", std::string{kAddress} + "%1 = IAdd32 %0, 0u\n%2 = GetVectorRegister VGPR1\n"
                                            "%3 = SharedAtomicInc32 %1, %2\n"},
        {"add_u64", std::string{kAddress} + "%1 = IAdd32 %0, 0u\n%2 = GetVectorRegister VGPR2\n%3 = GetVectorRegister VGPR3\n"
                                            "%4 = CompositeConstructU32x2 %2, %3\n%5 = PackUint2x32 %4\n"
                                            "%6 = SharedAtomicIAdd64 %1, %5\n"},
        // Memory takes the second data operand where it equals the first.
        {"cmpst_rtn", std::string{kAddress} + "%1 = IAdd32 %0, 0u\n%2 = GetVectorRegister VGPR1\n%3 = GetVectorRegister VGPR2\n"
                                              "%4 = SharedAtomicCmpSwap32 %1, %3, %2\nSetVectorRegister VGPR4, %4\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Translate(c.label), c.expected) << c.label;
        EXPECT_EQ(last_log, "") << c.label;
    }
    // The returning signed minimum is not translated; the plain one is.
    EXPECT_EQ(Translate("min_rtn_i32"), "");
    // A rejected opcode shows in three places: the block stays empty, the log names the opcode,
    // and translation_failed is set.
    EXPECT_NE(last_log.find("Unknown opcode DS_MIN_RTN_I32"), std::string::npos) << last_log;
    EXPECT_TRUE(info.translation_failed);
}

// Lane exchange patterns: quad broadcast, quad permutation, bit masks, and the masks that only
// flip lanes.
TEST_F(DataShareTest, Swizzle) {
    // The same text as kAddress, but here v0 is the data being exchanged and not an address.
    const std::string read = "%0 = GetVectorRegister VGPR0\n";
    // In swizzle_quad, 27 is 0b00011011, two bits of source lane for each lane of a quad. Lane 5
    // keeps 4 as its quad base and has 1 as its place in the quad, so it takes bits 2 and 3 of 27,
    // which are 2, and reads lane 6. In swizzle_mask the lane is already cut to 0..31, so the mask
    // 254 acts just like 30. Lane 37 becomes 5, then 4, 5 and 6 through and, or, xor; with its
    // group base 32 put back it reads lane 38.
    const std::vector<Case> cases = {
        {"swizzle_bcast", read + "%1 = QuadBroadcast %0, 2u\nSetVectorRegister VGPR4, %1\n"},
        {"swizzle_quad", read + "%1 = LaneId\n%2 = BitwiseAnd32 %1, 0xfffffffcu\n%3 = BitwiseAnd32 %1, 3u\n"
                                "%4 = ShiftLeftLogical32 %3, 1u\n%5 = BitFieldUExtract 27u, %4, 2u\n"
                                "%6 = BitwiseOr32 %2, %5\n%7 = Shuffle %0, %6\nSetVectorRegister VGPR4, %7\n"},
        {"swizzle_swap", read + "%1 = ShuffleXor %0, 1u\nSetVectorRegister VGPR4, %1\n"},
        {"swizzle_self", read + "%1 = ShuffleXor %0, 0u\nSetVectorRegister VGPR4, %1\n"},
        // 0x0C3E: and 30, or 1, xor 3.
        {"swizzle_mask", read + "%1 = LaneId\n%2 = BitwiseAnd32 %1, 31u\n%3 = BitwiseAnd32 %2, 254u\n"
                                "%4 = BitwiseOr32 %3, 1u\n%5 = BitwiseXor32 %4, 3u\n%6 = BitwiseAnd32 %1, 0xffffffe0u\n"
                                "%7 = BitwiseOr32 %5, %6\n%8 = Shuffle %0, %7\nSetVectorRegister VGPR4, %8\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Translate(c.label), c.expected) << c.label;
    }
}

TEST_F(DataShareTest, CountersAndLanes) {
    // For append, an M0 high half of 16 gives (16 + 8) / 4 = 6 as the dword index. The
    // readfirstlane select is needed because an empty mask has no lowest set bit to find.
    // WriteLane takes the old v0 as an operand because it replaces lane 5 alone and the other
    // lanes must keep their values.
    const std::vector<Case> cases = {
        // (M0 bits 16..31 + offset) / 4.
        {"append", "%0 = GetM0\n%1 = BitFieldUExtract %0, 16u, 16u\n%2 = IAdd32 %1, 8u\n%3 = ShiftRightLogical32 %2, 2u\n"
                   "%4 = GetExec\n%5 = DataAppend %3, %4\nSetVectorRegister VGPR4, %5\n"},
        // The first lane of EXEC, lane 0 when it is empty.
        {"readfirstlane", "%0 = GetExec\n%1 = Ballot %0\n%2 = BallotFindLsb %1\n%3 = IEqual64 %1, 0ull\n"
                          "%4 = SelectU32 %3, 0u, %2\n%5 = GetVectorRegister VGPR1\n%6 = ReadLane %5, %4\n"
                          "SetScalarRegister SGPR0, %6\n"},
        {"readlane", "%0 = GetVectorRegister VGPR1\n%1 = GetScalarRegister SGPR2\n%2 = ReadLane %0, %1\n"
                     "SetScalarRegister SGPR0, %2\n"},
        {"writelane", "%0 = GetVectorRegister VGPR0\n%1 = GetScalarRegister SGPR1\n%2 = WriteLane %0, %1, 5u\n"
                      "SetVectorRegister VGPR0, %2\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Translate(c.label), c.expected) << c.label;
    }
}

// A fragment program's LDS slots are scratch registers above the allocated ones.
class FragmentDataShareTest : public DataShareTest {
protected:
    // The stage is held in both info and runtime_info, and both have to say Fragment before a
    // translator is made. With 20 allocated registers, v0..v19 belong to the program and the first
    // scratch register is v20.
    FragmentDataShareTest() {
        info.hw_stage = Shader::HwStage::Fragment;
        runtime_info.hw_stage = Shader::HwStage::Fragment;
        runtime_info.props.num_allocated_vgprs = 20;
    }
};

TEST_F(FragmentDataShareTest, SlotsBecomeScratchRegisters) {
    std::vector<GcnInst> program = Decode(cases.Words("frag_write"));
    const std::vector<GcnInst> read = Decode(cases.Words("frag_read"));
    // Write and read are joined into one program, so a single translator handles both and the read
    // has to find the register the write chose, v20.
    program.insert(program.end(), read.begin(), read.end());
    auto t = MakeTranslator();
    EXPECT_EQ(DumpBlock(*TranslateBlock(*t, program)),
              "%0 = GetVectorRegister VGPR1\nSetVectorRegister VGPR20, %0\n"
              "%2 = GetVectorRegister VGPR20\nSetVectorRegister VGPR4, %2\n");
}

TEST_F(FragmentDataShareTest, UnalignedSlotStops) {
    // Decoding stays outside the checked statement, so the expected stop can only come from making
    // the translator or translating.
    const std::vector<GcnInst> write = Decode(cases.Words("frag_unaligned"));
    EXPECT_TRANSLATION_STOPS(
        {
            auto t = MakeTranslator();
            TranslateBlock(*t, write);
        },
        "Unexpected shared memory offset alignment: 4");
}

// Every data-share row is translated or reported.
TEST_F(DataShareTest, EveryRowIsTranslatedOrReported) {
    using Shader::Gcn::InstEncoding;
    using Shader::Gcn::OperandField;
    // Counts the rows that gave IR, for the total at the end.
    std::size_t translated = 0;
    for (std::uint32_t local = 0; local < Shader::Gcn::InstructionFormatRowCount(InstEncoding::DS); ++local) {
        const Shader::Gcn::InstFormat format = Shader::Gcn::InstructionFormat(InstEncoding::DS, local);
        if (format.inst_category != Shader::Gcn::InstCategory::DataShare) {
            continue;
        }
        // The instruction is built from its table row instead of assembled words, so a row needs
        // no test program of its own.
        GcnInst inst{};
        inst.opcode = Shader::Gcn::MapLocalOpcode(InstEncoding::DS, local);
        inst.encoding = InstEncoding::DS;
        inst.category = format.inst_category;
        inst.inst_class = format.inst_class;
        inst.length = 8;
        inst.src_count = format.src_count;
        inst.dst_count = format.dst_count;
        // Source registers are two apart so that 64-bit operands, v2:v3, v4:v5 and v6:v7, don't
        // overlap. The destination starts above them at v8.
        inst.src[0] = {.field = OperandField::VectorGPR, .code = 2};
        inst.src[1] = {.field = OperandField::VectorGPR, .code = 4};
        inst.src[2] = {.field = OperandField::VectorGPR, .code = 6};
        inst.dst[0] = {.field = OperandField::VectorGPR, .code = 8};
        // The flag would otherwise stay set from an earlier rejected row and make a translated one
        // look reported.
        info.translation_failed = false;
        auto t = MakeTranslator();
        testing::internal::CaptureStderr();
        const IR::Block* block = TranslateBlock(*t, std::span<const GcnInst>{&inst, 1});
        const std::string log = testing::internal::GetCapturedStderr();
        const bool reported = info.translation_failed && log.find("Unknown opcode") != std::string::npos;
        // Exactly one of the two must hold: a row that gives no IR and no report fails, and so
        // does one that gives both.
        EXPECT_NE(!block->empty(), reported) << Shader::Gcn::OpcodeName(inst.opcode);
        translated += block->empty() ? 0 : 1;
    }
    // The check in the loop still passes when a row changes from translated to reported; this
    // total catches that. It has to change whenever support for a row is added or removed.
    EXPECT_EQ(translated, 40u);
}

} // namespace
} // namespace data_share_test
} // namespace GcnTest
