// Decoder behaviour that the assembled corpus cannot show: the operand rules code by code, the
// encoding detection, refusals, truncated code, and the forms the assembler has no syntax for.

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {
namespace {

// Decodes the first instruction in `words` with a new context, so no state passes from one case to
// the next. The slice is gone on return, so callers learn how much was read from the result's
// length. They also read the result after their temporary vector has died, so it must not point
// into the words.
DecodeResult DecodeOne(const std::vector<std::uint32_t>& words) {
    GcnCodeSlice slice{words};
    GcnDecodeContext context;
    return context.tryDecodeInstruction(slice);
}

// S_MOV_B32 s1 with source code `code`.
std::uint32_t MovFrom(std::uint32_t code) {
    // The constant holds the SOP1 prefix, destination 1 in bits 16 to 22 and opcode 3 in bits 8 to
    // 15. `code` must stay below 256, since a ninth bit would change the opcode. Codes 249, 250
    // and 255 need a second word after this one.
    return 0xBE810300u | code;
}

// Neighbouring rows such as 192 and 193 stand on both sides of a range's bound, so a limit that is
// off by one shows up. Codes 249, 250 and 255 are absent because each pulls in another word, and
// these cases supply a single one.
TEST(GcnDecode, ScalarSourceCodes) {
    const struct {
        std::uint32_t code;
        // A code that names no operand is expected back as its own number cast to the enum, as
        // with 104 or 209. Such a code is therefore decoded, not refused.
        OperandField field;
    } cases[] = {
        {0, OperandField::ScalarGPR},
        {103, OperandField::ScalarGPR},
        {104, static_cast<OperandField>(104)},
        {105, static_cast<OperandField>(105)},
        {106, OperandField::VccLo},
        {107, OperandField::VccHi},
        {108, static_cast<OperandField>(108)},
        {123, static_cast<OperandField>(123)},
        {124, OperandField::M0},
        {125, static_cast<OperandField>(125)},
        {126, OperandField::ExecLo},
        {127, OperandField::ExecHi},
        {128, OperandField::ConstZero},
        {129, OperandField::SignedConstIntPos},
        {192, OperandField::SignedConstIntPos},
        {193, OperandField::SignedConstIntNeg},
        {208, OperandField::SignedConstIntNeg},
        {209, static_cast<OperandField>(209)},
        {239, static_cast<OperandField>(239)},
        {240, OperandField::ConstFloatPos_0_5},
        {247, OperandField::ConstFloatNeg_4_0},
        {248, OperandField::Inv2Pi},
        {251, OperandField::VccZ},
        {252, OperandField::ExecZ},
        {253, OperandField::Scc},
        {254, OperandField::LdsDirect},
    };
    for (const auto& c : cases) {
        const DecodeResult result = DecodeOne({MovFrom(c.code)});
        // A refusal ends the test here, because the checks below read the instruction through the
        // result.
        ASSERT_TRUE(result.ok()) << c.code;
        EXPECT_EQ(result->opcode, Opcode::S_MOV_B32);
        EXPECT_EQ(result->src[0].field, c.field) << c.code;
        // The operand keeps the raw code. For 193 the field says SignedConstIntNeg and the code is
        // still 193, so turning it into a number is left to whoever uses the operand.
        EXPECT_EQ(result->src[0].code, c.code);
        EXPECT_EQ(result->length, 4u) << c.code;
        EXPECT_EQ(GcnDecodeContext::getOperandField(c.code), c.field) << c.code;
    }
}

// The VOP1 source field has nine bits. Codes from 256 up name vector registers and are reported
// with the 256 taken off, so 511 becomes register 255. Codes below 256 follow the scalar rules and
// keep their number, as 193 does.
TEST(GcnDecode, VectorSourceCodesUseNineBits) {
    const struct {
        std::uint32_t code;
        OperandField field;
        std::uint32_t number;
    } cases[] = {
        {256, OperandField::VectorGPR, 0},
        {511, OperandField::VectorGPR, 255},
        {5, OperandField::ScalarGPR, 5},
        {193, OperandField::SignedConstIntNeg, 193},
    };
    for (const auto& c : cases) {
        // V_MOV_B32 v7, <code>
        const DecodeResult result = DecodeOne({0x7E0E0200u | c.code});
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result->opcode, Opcode::V_MOV_B32);
        EXPECT_EQ(result->src[0].field, c.field) << c.code;
        EXPECT_EQ(result->src[0].code, c.number) << c.code;
        EXPECT_EQ(result->dst[0].code, 7u);
    }
}

TEST(GcnDecode, LiteralWords) {
    // S_MOV_B32 vcc_hi, literal.
    const DecodeResult mov = DecodeOne({0xBEEB03FF, 0x12345678});
    ASSERT_TRUE(mov.ok());
    EXPECT_EQ(mov->opcode, Opcode::S_MOV_B32);
    EXPECT_EQ(mov->dst[0].field, OperandField::VccHi);
    EXPECT_EQ(mov->dst[0].code, 107u);
    EXPECT_EQ(mov->src[0].field, OperandField::LiteralConst);
    // The literal replaces the code 255 that asked for it, so `code` holds a full 32-bit value
    // here. The field has to be looked at before `code` is taken for a register number.
    EXPECT_EQ(mov->src[0].code, 0x12345678u);
    // The length is in bytes and includes the literal: two words give 8.
    EXPECT_EQ(mov->length, 8u);

    // Two sources naming the literal share the one word that follows.
    const DecodeResult both = DecodeOne({0x8001FFFF, 0xCAFEF00D, 0xBF810000});
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(both->opcode, Opcode::S_ADD_U32);
    EXPECT_EQ(both->src[0].code, 0xCAFEF00Du);
    EXPECT_EQ(both->src[1].field, OperandField::LiteralConst);
    // Had the second source read a word of its own, the S_ENDPGM word would have been swallowed
    // too and the length would be 12.
    EXPECT_EQ(both->length, 8u);

    // The two-dword forms take no literal: the code stays 255 and nothing more is read.
    // V_MAD_F32 v1, literal, v2, v3.
    const std::uint64_t mad = (std::uint64_t{0xD2820001}) |
                              (std::uint64_t{255 | (258u << 9) | (259u << 18)} << 32);
    // The low half goes first, which is the order of the two words in code. The sources sit in the
    // high half, nine bits each: 255, then 258 for v2 and 259 for v3.
    const DecodeResult vop3 = DecodeOne({static_cast<std::uint32_t>(mad),
                                         static_cast<std::uint32_t>(mad >> 32)});
    ASSERT_TRUE(vop3.ok());
    EXPECT_EQ(vop3->opcode, Opcode::V_MAD_F32);
    EXPECT_EQ(vop3->src[0].field, OperandField::LiteralConst);
    EXPECT_EQ(vop3->src[0].code, 255u);
    // These 8 bytes are the instruction's own two words; with a literal the length would be 12.
    EXPECT_EQ(vop3->length, 8u);
}

// Prefixes differ in length and the short ones contain the long ones. VOP2 is any word with the
// top bit clear, except that 0x7C and 0x7E starts belong to VOPC and VOP1; SOP1, SOPC and SOPP are
// cut out of the SOPK and SOP2 area in the same way. The longer prefix has to win. The paired rows
// give the first and last word of a range, and the ILLEGAL rows are six-bit prefixes that no
// encoding uses.
TEST(GcnDecode, EncodingDetection) {
    const struct {
        std::uint32_t word;
        InstEncoding encoding;
    } cases[] = {
        {0x00000000, InstEncoding::VOP2},   {0x7BFFFFFF, InstEncoding::VOP2},
        {0x7C000000, InstEncoding::VOPC},   {0x7DFFFFFF, InstEncoding::VOPC},
        {0x7E000000, InstEncoding::VOP1},   {0x7FFFFFFF, InstEncoding::VOP1},
        {0x80000000, InstEncoding::SOP2},   {0xAFFFFFFF, InstEncoding::SOP2},
        {0xB0000000, InstEncoding::SOPK},   {0xBE7FFFFF, InstEncoding::SOPK},
        {0xBE800000, InstEncoding::SOP1},   {0xBEFFFFFF, InstEncoding::SOP1},
        {0xBF000000, InstEncoding::SOPC},   {0xBF800000, InstEncoding::SOPP},
        {0xBFFFFFFF, InstEncoding::SOPP},   {0xC0000000, InstEncoding::SMRD},
        {0xC7FFFFFF, InstEncoding::SMRD},   {0xC8000000, InstEncoding::VINTRP},
        {0xCC000000, InstEncoding::VOP3P},  {0xD0000000, InstEncoding::VOP3},
        {0xD8000000, InstEncoding::DS},     {0xE0000000, InstEncoding::MUBUF},
        {0xE8000000, InstEncoding::MTBUF},  {0xF0000000, InstEncoding::MIMG},
        {0xF8000000, InstEncoding::EXP},    {0xD4000000, InstEncoding::ILLEGAL},
        {0xDC000000, InstEncoding::ILLEGAL}, {0xE4000000, InstEncoding::ILLEGAL},
        {0xEC000000, InstEncoding::ILLEGAL}, {0xF4000000, InstEncoding::ILLEGAL},
        {0xFFFFFFFF, InstEncoding::ILLEGAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetInstructionEncoding(c.word), c.encoding) << fmt::format("{:#x}", c.word);
    }
}

// Each kind of refusal must report its kind and text and must not move the slice. The numbers in
// the texts are global opcodes: S_CBRANCH_JOIN is SOP1 local 50 and SOP1 starts at 67, which gives
// 117. SOP2 local 50 would land on a number of the next encoding, so it has to be printed as
// UNKNOWN and not under that instruction's name. In the DPP case 0x130 comes from bits 8 to 16 of
// 0x00013002.
TEST(GcnDecode, RefusedCodeLeavesTheSliceWhereItWas) {
    const struct {
        std::vector<std::uint32_t> words;
        DecodeErrorKind kind;
        std::string message;
    } cases[] = {
        {{0xD4000000, 0}, DecodeErrorKind::IllegalEncoding, "illegal encoding: 0xd4000000"},
        {{0xFC123456, 0}, DecodeErrorKind::IllegalEncoding, "illegal encoding: 0xfc123456"},
        // S_CBRANCH_JOIN s4: a named instruction without types.
        {{0xBE803204}, DecodeErrorKind::IncompleteFormat,
         "Instruction format table incomplete for opcode S_CBRANCH_JOIN (117, encoding = 0xbe800000)"},
        // SOP2 local 50: past the end of its table and of its opcode slots.
        {{0x80000000u | (50u << 23)}, DecodeErrorKind::IncompleteFormat,
         "Instruction format table incomplete for opcode UNKNOWN (50, encoding = 0x80000000)"},
        // The short form of V_LDEXP_F16 (VOP2 local 59) has no row.
        {{59u << 25}, DecodeErrorKind::IncompleteFormat,
         "Instruction format table incomplete for opcode V_LDEXP_F16 (472, encoding = 0x0)"},
        // S_MOV_B32 with a DPP word whose control names no operation.
        {{MovFrom(250), 0x00013002}, DecodeErrorKind::MalformedDpp, "malformed dpp_ctrl: 0x130"},
    };
    for (const auto& c : cases) {
        // The slice is built here and not through DecodeOne because its position is compared
        // afterwards with the start of the same vector.
        GcnCodeSlice slice{c.words};
        GcnDecodeContext context;
        const DecodeResult result = context.tryDecodeInstruction(slice);
        ASSERT_FALSE(result.ok()) << c.message;
        EXPECT_EQ(result.error().kind, c.kind) << c.message;
        // Only the start of the text is compared, so the decoder may add detail after it.
        EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
        EXPECT_EQ(slice.position(), c.words.data());
    }
}

// The nine-bit control is a quad permute up to 0xFF, with the whole low byte as its value. From
// 0x101 to 0x12F the upper part picks the row operation and the low four bits the amount, so 0x114
// is a right shift by 4. An amount of 0 is refused, hence 0x100, 0x110 and 0x120. The two mirror
// codes carry no amount.
TEST(GcnDecode, DppControlValues) {
    const struct {
        std::uint32_t ctrl;
        bool valid;
        DppCtrl op;
        std::uint16_t value;
    } cases[] = {
        {0x000, true, DppCtrl::DppQuadPerm, 0},   {0x0FF, true, DppCtrl::DppQuadPerm, 0xFF},
        {0x100, false, {}, 0},                   {0x101, true, DppCtrl::DppRowShl, 1},
        {0x10F, true, DppCtrl::DppRowShl, 15},   {0x110, false, {}, 0},
        {0x114, true, DppCtrl::DppRowShr, 4},    {0x120, false, {}, 0},
        {0x12F, true, DppCtrl::DppRowRor, 15},   {0x130, false, {}, 0},
        {0x13F, false, {}, 0},                   {0x140, true, DppCtrl::DppRowMirror, 0},
        {0x141, true, DppCtrl::DppRowHalfMirror, 0}, {0x142, false, {}, 0},
        {0x1FF, false, {}, 0},
    };
    for (const auto& c : cases) {
        // Control goes in bits 8 to 16, bc in bit 19, the bank mask in bits 24 to 27 and the row
        // mask in bits 28 to 31. The masks 0x5 and 0xA differ, so a mix-up of the two would be
        // noticed.
        const Dpp word{(c.ctrl << 8) | (1u << 19) | (0x5u << 24) | (0xAu << 28)};
        DppOperation operation{};
        ASSERT_EQ(word.GetOperation(operation), c.valid) << fmt::format("{:#x}", c.ctrl);
        // For a refused control the rest of the row is filler, and `operation` is not looked at.
        if (c.valid) {
            EXPECT_EQ(operation.op, c.op);
            EXPECT_EQ(operation.value, c.value);
            EXPECT_TRUE(operation.bc);
            EXPECT_EQ(operation.bank_mask, 0x5);
            EXPECT_EQ(operation.row_mask, 0xA);
        }
    }
}

TEST(GcnDecode, ExtraWordsOutsideTheVectorForms) {
    // An SDWA word after a scalar instruction is consumed with a warning; operands stay as read.
    testing::internal::CaptureStderr();
    const DecodeResult sdwa = DecodeOne({MovFrom(249), 0xFFFFFFFF});
    // Fetching the text also ends the capture. It comes before the assertions so that a failing
    // one cannot leave stderr captured.
    const std::string warning = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(sdwa.ok());
    EXPECT_EQ(sdwa->length, 8u);
    EXPECT_EQ(sdwa->src[0].field, OperandField::Sdwa);
    // None of the set bits in the second word reach the operand: the selector stays Invalid and
    // the field still names the SDWA code.
    EXPECT_EQ(sdwa->src[0].sdwa_sel, SdwaSelector::Invalid);
    EXPECT_NE(warning.find("GPU [Render.Recompiler] <Warning>"), std::string::npos) << warning;
    EXPECT_NE(warning.find("illegal instruction: SDWA used outside VOP1/VOP2/VOPC"),
              std::string::npos)
        << warning;

    // Every DPP instruction is reported as unhandled.
    testing::internal::CaptureStderr();
    // V_MOV_B32 v1, dpp(v2) row_shr:4, bound_ctrl, row_mask 0xf, bank_mask 0x3.
    const DecodeResult dpp = DecodeOne({0x7E0202FA, 0xF3091402});
    const std::string error = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dpp.ok());
    // Unlike the SDWA case above, the operand is replaced: the low byte of the second word, 2,
    // becomes the vector register in place of code 250.
    EXPECT_EQ(dpp->src[0].field, OperandField::VectorGPR);
    EXPECT_EQ(dpp->src[0].code, 2u);
    EXPECT_NE(error.find("<Error>"), std::string::npos) << error;
    // The control in the word is 0x114, but the message prints the operation under its enumerator
    // value 0x111 and gives the amount 4 separately. The masks are printed in binary without
    // leading zeros.
    EXPECT_NE(error.find("unhandled DPP operation: DppRowShr (0x111), value 4, bc true, "
                         "row_mask 0b1111, bank_mask 0b11"),
              std::string::npos)
        << error;
}

// The packed and 16-bit forms of later generations, which the assembler of this generation
// cannot write: words built from the field positions.
TEST(GcnDecode, PackedAndLaterGenerationForms) {
    // V_PK_FMA_F16 v3, v4, s5, v6 with neg (src0, src2), neg_hi (src1), op_sel (src2),
    // op_sel_hi (src0, src2) and clamp.
    const std::uint32_t low = 0xCC000000u | (14u << 16) | (1u << 15) | (1u << 14) | (1u << 13) |
                              (1u << 9) | 3u;
    // op_sel_hi is split over the two words: bit 27 here is src0, bit 28 would be src1, and src2
    // has bit 14 of the low word. Bits 29 to 31 negate src0 to src2, so bits 29 and 31 give the
    // negations expected below.
    const std::uint32_t high = (260u) | (5u << 9) | (262u << 18) | (1u << 27) | (1u << 29) |
                               (1u << 31);
    const DecodeResult pk = DecodeOne({low, high});
    ASSERT_TRUE(pk.ok());
    EXPECT_EQ(pk->opcode, Opcode::V_PK_FMA_F16);
    EXPECT_EQ(pk->encoding, InstEncoding::VOP3P);
    EXPECT_EQ(pk->src_count, 3u);
    // The record counts no destination for this form although dst[0] is filled in, so code that
    // walks destinations by dst_count will not meet it.
    EXPECT_EQ(pk->dst_count, 0u);
    EXPECT_EQ(pk->dst[0].field, OperandField::VectorGPR);
    EXPECT_EQ(pk->dst[0].code, 3u);
    EXPECT_TRUE(pk->dst[0].output_modifier.clamp);
    const struct {
        OperandField field;
        std::uint32_t code;
        bool neg, neg_hi, op_sel, op_sel_hi;
    } sources[] = {
        {OperandField::VectorGPR, 4, true, false, false, true},
        {OperandField::ScalarGPR, 5, false, true, false, false},
        {OperandField::VectorGPR, 6, true, false, true, true},
    };
    for (int i = 0; i < 3; ++i) {
        const InstOperand& src = pk->src[i];
        EXPECT_EQ(src.field, sources[i].field) << i;
        EXPECT_EQ(src.code, sources[i].code) << i;
        EXPECT_EQ(src.type, ScalarType::Float16) << i;
        EXPECT_EQ(src.input_modifier.neg, sources[i].neg) << i;
        EXPECT_EQ(src.input_modifier.neg_hi, sources[i].neg_hi) << i;
        EXPECT_EQ(src.op_sel.op_sel, sources[i].op_sel) << i;
        EXPECT_EQ(src.op_sel.op_sel_hi, sources[i].op_sel_hi) << i;
    }

    // V_ADD3_U32 v1, v2, v3, v4: ten-bit opcode 877 (bit 16 holds its highest bit).
    const std::uint32_t add3 = 0xD0000000u | (1u << 16) | ((877u & 0x1FF) << 17) | 1u;
    // 877 is 512 + 365. The low nine bits go to bit 17 and up, and the 512 goes to bit 16. If bit
    // 16 were dropped, the word would name local 365, a different long-form instruction.
    const DecodeResult wide = DecodeOne({add3, 258u | (259u << 9) | (260u << 18)});
    ASSERT_TRUE(wide.ok());
    EXPECT_EQ(wide->opcode, Opcode::V_ADD3_U32);
    EXPECT_EQ(wide->src_count, 3u);
    EXPECT_EQ(wide->src[2].code, 4u);

    // V_LSHLREV_B16 v1, v2, v3 with op_sel on src1 and the destination.
    const std::uint32_t shift = 0xD0000000u | (1u << 16) | ((788u & 0x1FF) << 17) | (1u << 13) |
                                (1u << 15) | 1u;
    // In this encoding bit 13 selects for src1 and bit 15 for the destination. In the packed word
    // above the same bits mean op_sel of src2 and clamp, so the two layouts must not share one
    // reader.
    const DecodeResult sel = DecodeOne({shift, 258u | (259u << 9)});
    ASSERT_TRUE(sel.ok());
    EXPECT_EQ(sel->opcode, Opcode::V_LSHLREV_B16);
    EXPECT_EQ(sel->src_count, 2u);
    EXPECT_FALSE(sel->src[0].op_sel.op_sel);
    EXPECT_TRUE(sel->src[1].op_sel.op_sel);
    EXPECT_TRUE(sel->dst[0].op_sel.op_sel);
    EXPECT_EQ(sel->src[0].type, ScalarType::Uint16);

    // V_ADD_F16 in its short form (VOP2 local 50).
    const DecodeResult half = DecodeOne({(50u << 25) | (1u << 17) | (3u << 9) | 258u});
    ASSERT_TRUE(half.ok());
    EXPECT_EQ(half->opcode, Opcode::V_ADD_F16);
    EXPECT_EQ(half->dst[0].type, ScalarType::Float16);
}

// Code placed so that it ends exactly at an unreadable page: any read past its end faults.
class GuardedCode {
public:
    // Maps two pages in one piece and then takes all access away from the second, so the boundary
    // between them is where readable code ends.
    GuardedCode() {
        // Protection works on whole pages, so the size is asked of the system instead of being
        // assumed.
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* memory = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0);
        // GoogleTest's fatal ASSERT macros cannot be used in a constructor, so the checks here
        // only record a failure.
        EXPECT_NE(memory, MAP_FAILED);
        base_ = static_cast<std::uint8_t*>(memory);
        EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
    }
    ~GuardedCode() {
        munmap(base_, 2 * page_);
    }

    // Copies the words so that the last one touches the guard page. With 4096-byte pages two words
    // start at offset 4088 and one word at 4092. A count of 0 gives an empty slice at the
    // boundary. Each call writes over the tail of the page, so a slice from an earlier call no
    // longer holds its own code, and no slice may outlive this object.
    GcnCodeSlice Place(const std::uint32_t* words, std::size_t count) {
        auto* end = reinterpret_cast<std::uint32_t*>(base_ + page_);
        std::memcpy(end - count, words, count * sizeof(std::uint32_t));
        return GcnCodeSlice{end - count, end};
    }

private:
    std::size_t page_ = 0;
    // Start of both pages, owned by this object and released by the destructor.
    std::uint8_t* base_ = nullptr;
};

TEST(GcnDecode, TruncatedCodeIsAnErrorAndNothingPastItsEndIsRead) {
    // The second word is needed for different reasons: a source code 255, an opcode that demands a
    // constant, an encoding of two words, or an SDWA or DPP code. Each reason has to check the
    // remaining length before it reads.
    const std::vector<std::vector<std::uint32_t>> instructions = {
        {0xBEEB03FF, 0x12345678},             // literal
        {0xBA80F801, 0xABCD1234},             // S_SETREG_IMM32_B32 with its literal
        {0x40020702, 0x40000000},             // V_MADMK_F32 with its constant
        {0xC00202FF, 0x00012345},             // S_LOAD_DWORD with a literal offset
        {0xD2820001, 0x04120702},             // VOP3
        {0xD8DC0804, 0x01000003},             // DS
        {0xE0301010, 0x01010102},             // MUBUF
        {0xEBEA200C, 0x01010104},             // MTBUF
        {0xF0800F00, 0x00610102},             // MIMG
        {0xF80008CF, 0x04030201},             // EXP
        {0x7E0202F9, 0x00051102},             // VOP1 with an SDWA word
        {0x060206FA, 0xFF911402},             // VOP2 with a DPP word
    };
    GuardedCode guard;
    for (const auto& words : instructions) {
        const std::string where = fmt::format("{:#010x}", words[0]);
        // Whole: decodes and ends exactly at the guard.
        GcnCodeSlice whole = guard.Place(words.data(), words.size());
        // The same context also decodes the cut versions below, so what it keeps from a complete
        // decode must not make up for a missing word.
        GcnDecodeContext context;
        const DecodeResult full = context.tryDecodeInstruction(whole);
        ASSERT_TRUE(full.ok()) << where << ": " << full.error().message;
        EXPECT_TRUE(whole.atEnd()) << where;
        EXPECT_EQ(full->length, 4 * words.size()) << where;
        // Every shorter prefix is truncated and leaves the slice alone.
        for (std::size_t count = 0; count < words.size(); ++count) {
            // The count starts at 0, so empty code is covered too and has to be reported as
            // truncated.
            GcnCodeSlice part = guard.Place(words.data(), count);
            const std::uint32_t* start = part.position();
            const DecodeResult result = context.tryDecodeInstruction(part);
            ASSERT_FALSE(result.ok()) << where << " cut to " << count << " words";
            EXPECT_EQ(result.error().kind, DecodeErrorKind::Truncated) << where;
            EXPECT_EQ(part.position(), start) << where;
        }
    }
}

TEST(GcnDecode, ProgramDecodesInstructionByInstruction) {
    // s_load_dwordx4 s[4:7], s[2:3], 0x10; s_waitcnt lgkmcnt(0); v_mov_b32 v1, 1.5 (literal);
    // v_mad_f32 v1, v2, v3, v4; exp pos0 v1, v2, v3, v4 done; s_endpgm
    const std::vector<std::uint32_t> program = {
        0xC0820310, 0xBF8C007F, 0x7E0202FF, 0x3FC00000, 0xD2820001,
        0x04120702, 0xF80008CF, 0x04030201, 0xBF810000,
    };
    const Opcode expected[] = {Opcode::S_LOAD_DWORDX4, Opcode::S_WAITCNT, Opcode::V_MOV_B32,
                               Opcode::V_MAD_F32, Opcode::EXP, Opcode::S_ENDPGM};
    GcnCodeSlice slice{program};
    GcnDecodeContext context;
    std::size_t index = 0;
    std::uint32_t pc = 0;
    while (!slice.atEnd()) {
        // Keeps `expected[index]` in bounds if the decoder splits the program into more
        // instructions than planned.
        ASSERT_LT(index, std::size(expected));
        const std::uint32_t* before = slice.position();
        const DecodeResult result = context.tryDecodeInstruction(slice);
        ASSERT_TRUE(result.ok()) << index << ": " << result.error().message;
        EXPECT_EQ(result->opcode, expected[index]) << index;
        // Pointer differences count words, hence the factor 4 to compare with the length in bytes.
        EXPECT_EQ(static_cast<std::uint32_t>(slice.position() - before) * 4, result->length);
        pc += result->length;
        ++index;
    }
    EXPECT_EQ(index, std::size(expected));
    // The six instructions take 1, 1, 2, 2, 2 and 1 words, so the 9 words give 36 bytes.
    EXPECT_EQ(pc, 4 * program.size());

    // The slice is now at its end. A new context shows that the refusal comes from the empty slice
    // and not from state left by the loop.
    GcnDecodeContext fresh;
    const DecodeResult none = fresh.tryDecodeInstruction(slice);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind, DecodeErrorKind::Truncated);
}

} // namespace
} // namespace Shader::Gcn

namespace Shader::Gcn {
namespace {

TEST(GcnDecode, DecodeInstructionReturnsTheRecord) {
    const std::vector<std::uint32_t> words = {0xBEEB03FF, 0x12345678, 0xBF810000};
    GcnCodeSlice slice{words};
    GcnDecodeContext context;
    // This call hands back the record itself, without a result to test, and moves the slice past
    // the literal, so the next call starts at the third word.
    const GcnInst mov = context.decodeInstruction(slice);
    EXPECT_EQ(mov.opcode, Opcode::S_MOV_B32);
    EXPECT_EQ(mov.length, 8u);
    const GcnInst end = context.decodeInstruction(slice);
    EXPECT_EQ(end.opcode, Opcode::S_ENDPGM);
    EXPECT_TRUE(slice.atEnd());
}

TEST(GcnDecodeDeathTest, RefusedCodeStopsTheProcess) {
    // The threadsafe style runs the test binary again for each child process, so the child does
    // not inherit a half-copied state of other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto decode = [](std::vector<std::uint32_t> words) {
        GcnCodeSlice slice{words};
        GcnDecodeContext context;
        context.decodeInstruction(slice);
    };
    // The expected text is a regular expression, which is why the parentheses below are escaped. A
    // malformed DPP control ends under the heading "Unreachable code!", the other refusals under
    // "Assertion Failed!", and both exit with code 23.
    EXPECT_EXIT(decode({0xD4000000, 0}), testing::ExitedWithCode(23),
                "Assertion Failed!\nillegal encoding: 0xd4000000");
    EXPECT_EXIT(decode({0xBE803204}), testing::ExitedWithCode(23),
                "Assertion Failed!\nInstruction format table incomplete for opcode S_CBRANCH_JOIN "
                "\\(117, encoding = 0xbe800000\\)");
    EXPECT_EXIT(decode({MovFrom(250), 0x00013002}), testing::ExitedWithCode(23),
                "Unreachable code!\nmalformed dpp_ctrl");
    EXPECT_EXIT(decode({0xD2820001}), testing::ExitedWithCode(23),
                "Assertion Failed!\ntruncated instruction: the code ends inside the VOP3 "
                "instruction 0xd2820001");
    // With no word at all there is no encoding or instruction to name, so only the common start of
    // the message is checked.
    EXPECT_EXIT(decode({}), testing::ExitedWithCode(23), "truncated instruction");
}

} // namespace
} // namespace Shader::Gcn
