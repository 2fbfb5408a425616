// Buffer and image translation: instructions assembled by LLVM, translated, their IR compared
// with the operations the translation must produce, and the flag word of each memory operation
// unpacked field by field and compared with the instruction's own fields.
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/format.h"
#include "translate_fixture.h"

namespace GcnTest {
namespace vmem_test {
namespace {

using Shader::Gcn::GcnInst;
using Shader::Gcn::Opcode;
namespace IR = Shader::IR;

// The buffer flag word, bit positions as the IR documents them.
struct BufferFields {
    // The members stand in ascending bit order, and UnpackBuffer names them in the same order. C++
    // requires designated initializers to follow declaration order, so a new field must be
    // inserted at the matching place in both.
    bool index_enable, voffset_enable;
    std::uint32_t inst_offset;
    bool system_coherent, globally_coherent, typed;
    std::uint32_t data_fmt, num_fmt;
    bool sharp_source;
    std::uint32_t pc, flatbuf_off_dw;
};

// Shifts and masks each field out of the word. Worked example: 0xf50001 has bit 0 set, so
// index_enable; bit 16 set, so typed; bits 17 to 20 give (0xf5 >> 1) & 0xF = 10 for data_fmt; bits
// 21 to 23 give 0xf5 >> 5 = 7 for num_fmt. The offset and both coherence bits come out as zero.
BufferFields UnpackBuffer(std::uint64_t w) {
    return {.index_enable = (w & 1) != 0,
            .voffset_enable = ((w >> 1) & 1) != 0,
            .inst_offset = static_cast<std::uint32_t>((w >> 2) & 0xFFF),
            .system_coherent = ((w >> 14) & 1) != 0,
            .globally_coherent = ((w >> 15) & 1) != 0,
            .typed = ((w >> 16) & 1) != 0,
            .data_fmt = static_cast<std::uint32_t>((w >> 17) & 0xF),
            .num_fmt = static_cast<std::uint32_t>((w >> 21) & 0x7),
            .sharp_source = ((w >> 24) & 1) != 0,
            .pc = static_cast<std::uint32_t>((w >> 32) & 0xFFFF),
            .flatbuf_off_dw = static_cast<std::uint32_t>(w >> 48)};
}

// The image flag word.
struct TextureFields {
    // None of the members has a default initializer, yet expectations may name only the fields
    // they care about: in aggregate initialization the omitted ones become false or 0.
    // TextureFields{} therefore stands for an all-zero word.
    bool is_depth, has_bias, has_lod_clamp, force_level0, has_lod, has_offset;
    std::uint32_t gather_comp;
    bool has_derivatives, is_array, is_unnormalized, is_gather, is_r128;
    // Kept to 16 bits in the word, so an expected value has to be cut to 16 bits before it is
    // compared.
    std::uint32_t pc;
    // Compares every member, so an expectation also asserts that the fields it leaves out are
    // clear, pc included.
    bool operator==(const TextureFields&) const = default;
};

// Worked example: 0x80880 has bit 11 set, so is_gather; bits 6 and 7 give 2 for gather_comp; the
// upper half gives pc 8. Bits 13 to 15 are not unpacked, so only the dumped "[flags ...]" text
// would show something set there.
TextureFields UnpackTexture(std::uint64_t w) {
    const auto bit = [w](int n) { return ((w >> n) & 1) != 0; };
    return {.is_depth = bit(0), .has_bias = bit(1), .has_lod_clamp = bit(2), .force_level0 = bit(3),
            .has_lod = bit(4), .has_offset = bit(5), .gather_comp = static_cast<std::uint32_t>((w >> 6) & 3),
            .has_derivatives = bit(8), .is_array = bit(9), .is_unnormalized = bit(10), .is_gather = bit(11),
            .is_r128 = bit(12), .pc = static_cast<std::uint32_t>((w >> 16) & 0xFFFF)};
}

// GoogleTest finds this operator through the type's namespace and uses it to print both sides of a
// failed comparison field by field; without it the message would show raw bytes.
std::ostream& operator<<(std::ostream& os, const TextureFields& f) {
    return os << fmt::format("depth={} bias={} clamp={} level0={} lod={} offset={} comp={} deriv={} array={} "
                             "unnorm={} gather={} r128={} pc={:#x}",
                             f.is_depth, f.has_bias, f.has_lod_clamp, f.force_level0, f.has_lod, f.has_offset,
                             f.gather_comp, f.has_derivatives, f.is_array, f.is_unnormalized, f.is_gather,
                             f.is_r128, f.pc);
}

// Recognizes by name prefix the operations whose flag word the fixture keeps. ImageHandle shares
// the "Image" prefix but only joins descriptor halves; counting it would give every image case two
// memory operations. ReadConst matches no prefix, which is what lets the addr64 test assert that
// no buffer operation was made.
bool IsMemoryOp(std::string_view name) {
    for (const std::string_view prefix : {"LoadBuffer", "StoreBuffer", "BufferAtomic", "Image"}) {
        if (name.starts_with(prefix) && name != "ImageHandle") {
            return true;
        }
    }
    return false;
}

// Each Translate call overwrites inst, flags and last_log, and the checking helpers read those
// members instead of taking arguments. They therefore describe the latest translated case and must
// be called before the next Translate.
class VmemTest : public TranslateTest {
public:
    // Translates one case at byte offset `pc`; keeps the decoded instruction, the memory
    // operation's flag word and the error log.
    std::string Translate(std::string_view label, std::uint32_t pc = 0) {
        // A label has to name exactly one instruction, since the flag checks compare against a
        // single decoded inst.
        const std::vector<GcnInst> insts = Decode(cases.Words(label));
        EXPECT_EQ(insts.size(), 1u) << label;
        // The size check above does not stop the function, so at() is used: on an empty result it
        // throws, where operator[] would read out of bounds.
        inst = insts.at(0);
        auto t = MakeTranslator();
        // The capture encloses only the translation, so last_log holds nothing from decoding or
        // from building the translator. GoogleTest permits one stderr capture at a time, so each
        // must be collected before another starts.
        testing::internal::CaptureStderr();
        const IR::Block* block = TranslateBlock(*t, insts, pc);
        last_log = testing::internal::GetCapturedStderr();
        // Cleared for each case; otherwise one that emits no memory operation would appear to have
        // the word of the case before it.
        flags.reset();
        for (const IR::Inst& ir_inst : *block) {
            if (IsMemoryOp(IR::NameOf(ir_inst.GetOpcode()))) {
                // A second memory operation fails the test but does not end the loop, so flags
                // then holds the word of the last one found.
                EXPECT_FALSE(flags.has_value()) << label << ": more than one memory operation";
                // Read as the full 64 bits, because the buffer word has fields above bit 31 that
                // ExpectBufferFlags must see to be zero.
                flags = ir_inst.Flags<std::uint64_t>();
            }
        }
        // The text is empty when nothing was emitted, and the tests of unsupported opcodes compare
        // with "" for that reason.
        return DumpBlock(*block);
    }

    // The buffer flag word agrees with the instruction's control fields.
    void ExpectBufferFlags(std::string_view label, bool typed, std::uint32_t dfmt = 0, std::uint32_t nfmt = 0) {
        // ASSERT returns from this helper only. The calling test goes on, but the dereference
        // below is never reached with an empty optional.
        ASSERT_TRUE(flags.has_value()) << label;
        const BufferFields f = UnpackBuffer(*flags);
        // The mubuf view is used for the typed buffer instructions as well. The format numbers are
        // not taken from it: the caller passes dfmt and nfmt, and leaving them out asserts that
        // both are 0.
        const auto& c = inst.control.mubuf;
        EXPECT_EQ(f.index_enable, c.idxen != 0) << label;
        EXPECT_EQ(f.voffset_enable, c.offen != 0) << label;
        EXPECT_EQ(f.inst_offset, c.offset) << label;
        EXPECT_EQ(f.system_coherent, c.slc != 0) << label;
        EXPECT_EQ(f.globally_coherent, c.glc != 0) << label;
        EXPECT_EQ(f.typed, typed) << label;
        EXPECT_EQ(f.data_fmt, dfmt) << label;
        EXPECT_EQ(f.num_fmt, nfmt) << label;
        // The descriptor in these cases is read from scalar registers, and the bit is expected
        // clear for all of them.
        EXPECT_FALSE(f.sharp_source) << label;
        // Only the low 32 bits of the buffer word reach the instruction.
        EXPECT_EQ(f.pc, 0u) << label;
        EXPECT_EQ(f.flatbuf_off_dw, 0u) << label;
    }

    // With no memory operation this records a failure and decodes a zero word, so the caller's
    // comparison still runs instead of reading an empty optional.
    TextureFields Texture() {
        EXPECT_TRUE(flags.has_value());
        return UnpackTexture(flags.value_or(0));
    }

    // The assembled words, looked up by label. Several tests declare a local vector that is also
    // called cases; it hides this member inside the test body, while Translate still uses the
    // member.
    AssembledCases cases{"vmem"};
    GcnInst inst{};
    // Empty means that the last translation produced no operation accepted by IsMemoryOp, which is
    // different from a word of 0.
    std::optional<std::uint64_t> flags;
    std::string last_log;
};

// Depending on the test, expected is either the whole dump or only the part that follows a common
// prefix of address and descriptor reads.
struct Case {
    const char* label;
    std::string expected;
};

// The buffer descriptor s[8:11] read into %a..%a+3 and joined at %a+4.
std::string Descriptor(int a) {
    // Uses five ids, a to a+4, and the joined descriptor is the last. Descriptor(2) thus fills %2
    // to %6, and the text after it continues at %7.
    return fmt::format("%{} = GetScalarRegister SGPR8\n%{} = GetScalarRegister SGPR9\n"
                       "%{} = GetScalarRegister SGPR10\n%{} = GetScalarRegister SGPR11\n"
                       "%{} = CompositeConstructU32x4 %{}, %{}, %{}, %{}\n",
                       a, a + 1, a + 2, a + 3, a + 4, a, a + 1, a + 2, a + 3);
}

// The ids in the expected text count every instruction, including those that print no result. In
// ld_idx, SetVectorRegister silently takes number 9, so the second extract is %10. Inserting or
// removing any instruction shifts all later ids.
TEST_F(VmemTest, BufferAddressing) {
    // The address is a triple of index, offset and scalar offset, with 0u for each part the
    // instruction does not use. The immediate offset is not added to it but travels in the flag
    // word: 0x21 in ld_idx is bit 0 for idxen plus an offset of 0x21 >> 2 = 8.
    const std::vector<Case> cases = {
        // idxen and offen: index from v0, offset from v1; soffset s2.
        {"ld_idx_off", "%0 = GetVectorRegister VGPR0\n%1 = GetVectorRegister VGPR1\n%2 = GetScalarRegister SGPR2\n"
                       "%3 = CompositeConstructU32x3 %0, %1, %2\n" + Descriptor(4) +
                           "%9 = LoadBufferU32 %8, %3 [flags 0xffff]\nSetVectorRegister VGPR4, %9\n"},
        // Only offen: index 0, offset from v0.
        {"ld_off", "%0 = GetVectorRegister VGPR0\n%1 = CompositeConstructU32x3 0u, %0, 0u\n" + Descriptor(2) +
                       "%7 = LoadBufferU32 %6, %1 [flags 0x2]\nSetVectorRegister VGPR4, %7\n"},
        // Neither: no address register is read.
        {"ld_none", "%0 = GetScalarRegister SGPR2\n%1 = CompositeConstructU32x3 0u, 0u, %0\n" + Descriptor(2) +
                        "%7 = LoadBufferU32 %6, %1\nSetVectorRegister VGPR4, %7\n"},
        // Only idxen, two dwords.
        {"ld_idx", "%0 = GetVectorRegister VGPR0\n%1 = CompositeConstructU32x3 %0, 0u, 0u\n" + Descriptor(2) +
                       "%7 = LoadBufferU32x2 %6, %1 [flags 0x21]\n%8 = CompositeExtractU32x2 %7, 0u\n"
                       "SetVectorRegister VGPR4, %8\n%10 = CompositeExtractU32x2 %7, 1u\nSetVectorRegister VGPR5, %10\n"},
    };
    // The nonzero start address matters: ExpectBufferFlags requires the pc field to be 0, and
    // starting at 0 would make that check weaker.
    for (const Case& c : cases) {
        EXPECT_EQ(Translate(c.label, 0x12340), c.expected) << c.label;
        ExpectBufferFlags(c.label, false);
        // A supported instruction must translate without writing anything to stderr, warnings
        // included.
        EXPECT_EQ(last_log, "") << c.label;
    }
    // offset 0xFFF whole, glc and slc.
    Translate("ld_idx_off");
    // The loop ended on another case, so ld_idx_off had to be translated again to bring its word
    // back into flags. Here the values are literals, which does not depend on the decoder having
    // read the control fields correctly.
    const BufferFields f = UnpackBuffer(*flags);
    EXPECT_EQ(f.inst_offset, 0xFFFu);
    EXPECT_TRUE(f.globally_coherent && f.system_coherent);
}

TEST_F(VmemTest, FormatsAndWidths) {
    // Both prefixes leave the address triple in %1 and the descriptor in %6, so the tails below
    // start at %7. They differ only in whether v0 fills the offset or the index slot.
    const std::string off = "%0 = GetVectorRegister VGPR0\n%1 = CompositeConstructU32x3 0u, %0, 0u\n" + Descriptor(2);
    const std::string idx = "%0 = GetVectorRegister VGPR0\n%1 = CompositeConstructU32x3 %0, 0u, 0u\n" + Descriptor(2);
    // Typed loads: four F32 components, as many written as the opcode names.
    const std::string xy = "%8 = CompositeExtractF32x4 %7, 0u\n%9 = BitCastU32F32 %8\nSetVectorRegister VGPR4, %9\n"
                           "%11 = CompositeExtractF32x4 %7, 1u\n%12 = BitCastU32F32 %11\nSetVectorRegister VGPR5, %12\n";
    // The load yields an F32 vector while the vector registers are written as U32, hence a bit
    // cast before each write. Only x and y are extracted, although the loaded value has four
    // components.
    EXPECT_EQ(Translate("tld_xy"), idx + "%7 = LoadBufferFormatF32 %6, %1 [flags 0xf50001]\n" + xy);
    ExpectBufferFlags("tld_xy", true, 10, 7);
    // The untyped format load gives the same IR and also sets the typed bit, but both format
    // numbers stay 0: 0x10001 is just bit 16 and bit 0.
    EXPECT_EQ(Translate("ld_fmt_xy"), idx + "%7 = LoadBufferFormatF32 %6, %1 [flags 0x10001]\n" + xy);
    ExpectBufferFlags("ld_fmt_xy", true);

    // Narrow loads widen by their sign.
    const std::vector<Case> narrow = {
        {"ld_sbyte", "%7 = LoadBufferU8 %6, %1 [flags 0x2]\n%8 = ConvertS32S8 %7\n"},
        {"ld_ubyte", "%7 = LoadBufferU8 %6, %1 [flags 0x2]\n%8 = ConvertU32U8 %7\n"},
        {"ld_sshort", "%7 = LoadBufferU16 %6, %1 [flags 0x2]\n%8 = ConvertS32S16 %7\n"},
        {"ld_ushort", "%7 = LoadBufferU16 %6, %1 [flags 0x2]\n%8 = ConvertU32U16 %7\n"},
    };
    // The signed and unsigned variants share one load operation and one flag word, so the
    // conversion at %8 is the only place where the sign shows.
    for (const Case& c : narrow) {
        EXPECT_EQ(Translate(c.label), off + c.expected + "SetVectorRegister VGPR4, %8\n") << c.label;
        ExpectBufferFlags(c.label, false);
    }

    // A format store always has four components, zero-padded.
    EXPECT_EQ(Translate("st_fmt_x"), idx + "%7 = GetVectorRegister VGPR4\n%8 = BitCastF32U32 %7\n"
                                           "%9 = CompositeConstructF32x4 %8, 0f, 0f, 0f\n"
                                           "StoreBufferFormatF32 %6, %1, %9 [flags 0x10001]\n");
    ExpectBufferFlags("st_fmt_x", true);
    // Written out in full because s2 is read for the scalar offset, which pushes the descriptor to
    // %3 to %7 and the address to %2. The low part of the flags, 0x32, is bit 1 for offen plus an
    // offset of 0x32 >> 2 = 12; the missing fourth component is filled with 0f.
    EXPECT_EQ(Translate("tst_xyz"),
              "%0 = GetVectorRegister VGPR0\n%1 = GetScalarRegister SGPR2\n%2 = CompositeConstructU32x3 0u, %0, %1\n" +
                  Descriptor(3) +
                  "%8 = GetVectorRegister VGPR4\n%9 = BitCastF32U32 %8\n%10 = GetVectorRegister VGPR5\n"
                  "%11 = BitCastF32U32 %10\n%12 = GetVectorRegister VGPR6\n%13 = BitCastF32U32 %12\n"
                  "%14 = CompositeConstructF32x4 %9, %11, %13, 0f\n"
                  "StoreBufferFormatF32 %7, %2, %14 [flags 0xf50032]\n");
    ExpectBufferFlags("tst_xyz", true, 10, 7);

    // Raw stores: narrow ones take the low bits of the register.
    const std::vector<Case> stores = {
        {"st_short", "%7 = GetVectorRegister VGPR4\n%8 = ConvertU16U32 %7\nStoreBufferU16 %6, %1, %8 [flags 0x2]\n"},
        {"st_byte", "%7 = GetVectorRegister VGPR4\n%8 = ConvertU8U32 %7\nStoreBufferU8 %6, %1, %8 [flags 0x2]\n"},
        {"st_dword", "%7 = GetVectorRegister VGPR4\nStoreBufferU32 %6, %1, %7 [flags 0x2]\n"},
        {"st_x3", "%7 = GetVectorRegister VGPR4\n%8 = GetVectorRegister VGPR5\n%9 = GetVectorRegister VGPR6\n"
                  "%10 = CompositeConstructU32x3 %7, %8, %9\nStoreBufferU32x3 %6, %1, %10 [flags 0x2]\n"},
    };
    // The stores print no id of their own and write no register, so each expected text ends at the
    // store.
    for (const Case& c : stores) {
        EXPECT_EQ(Translate(c.label), off + c.expected) << c.label;
        ExpectBufferFlags(c.label, false);
    }
}

// addr64: dword reads through the 64-bit address in v0, v1, no buffer operation.
TEST_F(VmemTest, Address64) {
    // The byte offset is the immediate 16 plus s2, shifted right by 2 because ReadConst counts in
    // dwords. The second dword is therefore read at the shifted offset plus 1, not plus 4.
    EXPECT_EQ(Translate("addr64"),
              "%0 = GetVectorRegister VGPR0\n%1 = GetVectorRegister VGPR1\n%2 = CompositeConstructU32x2 %0, %1\n"
              "%3 = GetScalarRegister SGPR2\n%4 = IAdd32 16u, %3\n%5 = ShiftRightLogical32 %4, 2u\n"
              "%6 = ReadConst %2, %5 [flags 0x100000000]\nSetVectorRegister VGPR4, %6\n"
              "%8 = IAdd32 %5, 1u\n%9 = ReadConst %2, %8 [flags 0x100000000]\nSetVectorRegister VGPR5, %9\n");
    // ReadConst is not a name IsMemoryOp accepts, so flags stays empty here; a LoadBuffer
    // operation in the block would have filled it.
    EXPECT_FALSE(flags.has_value());
    // A constant soffset folds: (16 + 0) >> 2.
    EXPECT_EQ(Translate("addr64_const"),
              "%0 = GetVectorRegister VGPR0\n%1 = GetVectorRegister VGPR1\n%2 = CompositeConstructU32x2 %0, %1\n"
              "%3 = ReadConst %2, 4u [flags 0x100000000]\nSetVectorRegister VGPR4, %3\n");
}

TEST_F(VmemTest, BufferAtomics) {
    // Every atomic case is addressed by index from v0 with the descriptor in %6, so the case texts
    // begin with the data register at %7.
    const std::string head = "%0 = GetVectorRegister VGPR0\n%1 = CompositeConstructU32x3 %0, 0u, 0u\n" + Descriptor(2);
    // In the flag words 0x1 is idxen alone and 0x8001 adds bit 15 for glc. The register write at
    // the end of a case must appear exactly when that bit is set. Float operations work on F32, so
    // their operands and result pass through bit casts; 64-bit ones pack two registers and unpack
    // the result.
    const std::vector<Case> cases = {
        // Without glc the old value is dropped; with it, it lands in VDATA.
        {"at_add", "%7 = GetVectorRegister VGPR4\n%8 = BufferAtomicIAdd32 %6, %1, %7 [flags 0x1]\n"},
        {"at_add_glc", "%7 = GetVectorRegister VGPR4\n%8 = BufferAtomicIAdd32 %6, %1, %7 [flags 0x8001]\n"
                       "SetVectorRegister VGPR4, %8\n"},
        // New value from v4, compare value from v5.
        {"at_cmpswap", "%7 = GetVectorRegister VGPR4\n%8 = GetVectorRegister VGPR5\n"
                       "%9 = BufferAtomicCmpSwap32 %6, %1, %7, %8 [flags 0x8001]\nSetVectorRegister VGPR4, %9\n"},
        // Float compare-and-swap: both operands as F32.
        {"at_fcmpswap", "%7 = GetVectorRegister VGPR4\n%8 = BitCastF32U32 %7\n%9 = GetVectorRegister VGPR5\n"
                        "%10 = BitCastF32U32 %9\n%11 = BufferAtomicFCmpSwap32 %6, %1, %8, %10 [flags 0x8001]\n"
                        "%12 = BitCastU32F32 %11\nSetVectorRegister VGPR4, %12\n"},
        // No data operand.
        {"at_inc", "%7 = GetVectorRegister VGPR4\n%8 = BufferAtomicInc32 %6, %1, %7 [flags 0x1]\n"},
        {"at_fmax", "%7 = GetVectorRegister VGPR4\n%8 = BitCastF32U32 %7\n%9 = BufferAtomicFMax32 %6, %1, %8 [flags 0x8001]\n"
                    "%10 = BitCastU32F32 %9\nSetVectorRegister VGPR4, %10\n"},
        // 64-bit: the pair, low dword first; with glc the old value's halves go back to v4, v5.
        {"at_smin_x2", "%7 = GetVectorRegister VGPR4\n%8 = GetVectorRegister VGPR5\n%9 = CompositeConstructU32x2 %7, %8\n"
                       "%10 = PackUint2x32 %9\n%11 = BufferAtomicSMin64 %6, %1, %10 [flags 0x8001]\n"
                       "%12 = UnpackUint2x32 %11\n%13 = CompositeExtractU32x2 %12, 0u\nSetVectorRegister VGPR4, %13\n"
                       "%15 = CompositeExtractU32x2 %12, 1u\nSetVectorRegister VGPR5, %15\n"},
        {"at_umax_x2", "%7 = GetVectorRegister VGPR4\n%8 = GetVectorRegister VGPR5\n%9 = CompositeConstructU32x2 %7, %8\n"
                       "%10 = PackUint2x32 %9\n%11 = BufferAtomicUMax64 %6, %1, %10 [flags 0x1]\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Translate(c.label), head + c.expected) << c.label;
        ExpectBufferFlags(c.label, false);
        EXPECT_EQ(last_log, "") << c.label;
    }
    // Opcodes that decode but have no translation: the block stays empty, the name is logged and
    // the failure flag is raised, while the test run itself continues.
    for (const char* label : {"at_sub", "at_add_x2"}) {
        // Cleared on each pass, or the flag left by the first opcode would satisfy the check for
        // the second.
        info.translation_failed = false;
        EXPECT_EQ(Translate(label), "") << label;
        // Only the common start of the name is searched for, so one check serves both labels.
        EXPECT_NE(last_log.find("Unknown opcode BUFFER_ATOMIC_"), std::string::npos) << last_log;
        EXPECT_TRUE(info.translation_failed) << label;
    }
}

// The image descriptor s[8:15] (or s[8:11] with r128) and the sampler s[16:19].
std::string ImageHandle(int a, bool r128) {
    // The full form takes eleven ids and leaves the handle in a+10; the r128 form takes six and
    // leaves it in a+5. Callers must start the next piece of text accordingly: after
    // ImageHandle(0, false) it is %11, after ImageHandle(0, true) it is %6.
    std::string out = fmt::format("%{} = GetScalarRegister SGPR8\n%{} = GetScalarRegister SGPR9\n"
                                  "%{} = GetScalarRegister SGPR10\n%{} = GetScalarRegister SGPR11\n"
                                  "%{} = CompositeConstructU32x4 %{}, %{}, %{}, %{}\n",
                                  a, a + 1, a + 2, a + 3, a + 4, a, a + 1, a + 2, a + 3);
    if (r128) {
        // The second operand prints as "_", since no upper four registers are read.
        return out + fmt::format("%{} = ImageHandle %{}, _\n", a + 5, a + 4);
    }
    // The upper half is read only after the lower one has been joined. The handle then takes the
    // two joined vectors, a+4 and a+9, as operands.
    out += fmt::format("%{} = GetScalarRegister SGPR12\n%{} = GetScalarRegister SGPR13\n"
                       "%{} = GetScalarRegister SGPR14\n%{} = GetScalarRegister SGPR15\n"
                       "%{} = CompositeConstructU32x4 %{}, %{}, %{}, %{}\n%{} = ImageHandle %{}, %{}\n",
                       a + 5, a + 6, a + 7, a + 8, a + 9, a + 5, a + 6, a + 7, a + 8, a + 10, a + 4, a + 9);
    return out;
}

std::string Sampler(int a) {
    // Takes five ids and leaves the sampler in a+4. After the full image handle, Sampler(11) puts
    // it in %15 and the address registers start at %16.
    return fmt::format("%{} = GetScalarRegister SGPR16\n%{} = GetScalarRegister SGPR17\n"
                       "%{} = GetScalarRegister SGPR18\n%{} = GetScalarRegister SGPR19\n"
                       "%{} = CompositeConstructU32x4 %{}, %{}, %{}, %{}\n",
                       a, a + 1, a + 2, a + 3, a + 4, a, a + 1, a + 2, a + 3);
}

// The raw address of a sample: `n` registers from v`base` (0.0 past v255), the rest 0.0, in
// groups of four; the registers read start at %`a`. Returns the text and sets the ids of
// the four bodies.
std::string RawAddress(int a, int n, int base, std::array<std::string, 4>& bodies) {
    // A register costs two ids, its read and its bit cast, and the three vectors follow all of
    // them. With a = 16 and n = 4 the registers use %16 to %23, so the vectors are %24, %25 and
    // %26; a fifth register moves them to %26, %27 and %28.
    std::string out;
    std::vector<std::string> regs;
    int next = a;
    // There are always thirteen slots, three groups of four and one single, whatever n is. Unused
    // slots become constants and consume no ids.
    for (int i = 0; i < 13; ++i) {
        // With base 252 and n = 6, slots 0 to 3 read v252 to v255, and slots 4 and 5 fail the
        // second condition and become 0f, because there are only 256 vector registers.
        if (i < n && base + i < 256) {
            out += fmt::format("%{} = GetVectorRegister VGPR{}\n%{} = BitCastF32U32 %{}\n", next, base + i,
                               next + 1, next);
            // The id of the bit cast is recorded, not that of the register read, because the
            // vectors are built from F32 values.
            regs.push_back(fmt::format("%{}", next + 1));
            next += 2;
        } else {
            regs.push_back("0f");
        }
    }
    for (int g = 0; g < 3; ++g) {
        out += fmt::format("%{} = CompositeConstructF32x4 {}, {}, {}, {}\n", next, regs[4 * g], regs[4 * g + 1],
                           regs[4 * g + 2], regs[4 * g + 3]);
        // The increment has to come after the line above, which prints the same id as the vector's
        // result.
        bodies[g] = fmt::format("%{}", next++);
    }
    // The thirteenth slot is passed as a single value, not as a vector; it is 0f unless n reaches
    // 13.
    bodies[3] = regs[12];
    return out;
}

TEST_F(VmemTest, SampleAddressCounts) {
    // registers is the number of address registers the instruction is expected to read, counted
    // from v0. flags leaves pc at 0, and the loop fills it in.
    struct CountCase {
        const char* label;
        int registers;
        TextureFields flags;
    };
    // The counts follow a pattern: four coordinate registers, one more each for an offset, a bias
    // or a compare value, and six for derivatives. sample_c_lz_o is 4 + 1 + 1 = 6, and sample_d_o
    // is 4 + 1 + 6 = 11.
    const std::vector<CountCase> cases = {
        {"sample", 4, {}},
        {"sample_c", 5, {.is_depth = true}},
        {"sample_b", 5, {.has_bias = true}},
        {"sample_d_o", 11, {.has_offset = true, .has_derivatives = true, .is_array = true}},
        {"sample_cd", 10, {.has_derivatives = true}},
        {"sample_c_lz_o", 6, {.is_depth = true, .force_level0 = true, .has_offset = true}},
        {"gather", 4, {.gather_comp = 2, .is_gather = true}},
    };
    for (const CountCase& c : cases) {
        // The start address lies above 0x10000 so that the test shows the pc being cut to its
        // field; from a small address a missing mask would go unnoticed.
        const std::string text = Translate(c.label, 0x10008);
        std::array<std::string, 4> b;
        const std::string prefix = ImageHandle(0, false) + Sampler(11) + RawAddress(16, c.registers, 0, b);
        // Only the start of the dump is compared, as the register writes after the sample differ
        // from case to case. An extra or missing address register changes this prefix, because the
        // vector ids move with it.
        EXPECT_EQ(text.substr(0, prefix.size()), prefix) << c.label;
        // Ties the operands to the handle in %10, the sampler in %15 and the four address bodies.
        // The flag value is left out of the search, since Texture() checks it below.
        EXPECT_NE(text.find(fmt::format(" = ImageSampleRaw %10, %15, {}, {}, {}, {} [flags", b[0], b[1], b[2], b[3])),
                  std::string::npos)
            << c.label << "\n" << text;
        // The translator's pc addresses the next instruction: 0x10010, of which 16 bits are kept.
        TextureFields expected = c.flags;
        expected.pc = 0x0010;
        EXPECT_EQ(Texture(), expected) << c.label;
    }
}

TEST_F(VmemTest, SampleResults) {
    std::array<std::string, 4> b;
    // The ids add up as follows: image handle %0 to %10, sampler %11 to %15, registers %16 to %23,
    // vectors %24 to %26, so the sample itself is %27. In its flags 0x80000 is pc 8, the address
    // after an 8-byte instruction at 0.
    const std::string head = ImageHandle(0, false) + Sampler(11) + RawAddress(16, 4, 0, b);
    // dmask 0b1010: y to v4, w to v5.
    EXPECT_EQ(Translate("sample"),
              head + "%27 = ImageSampleRaw %10, %15, %24, %25, %26, 0f [flags 0x80000]\n"
                     "%28 = CompositeExtractF32x4 %27, 1u\n%29 = BitCastU32F32 %28\nSetVectorRegister VGPR4, %29\n"
                     "%31 = CompositeExtractF32x4 %27, 3u\n%32 = BitCastU32F32 %31\nSetVectorRegister VGPR5, %32\n");

    // Depth compare: the compare result to x, y, z and 1.0 to w.
    const std::string head_c = ImageHandle(0, false) + Sampler(11) + RawAddress(16, 5, 0, b);
    // The compare result is extracted once, as %30, and cast again for each of the three
    // registers. The fourth register gets the constant 1f without any extract from the sample.
    EXPECT_EQ(Translate("sample_c"),
              head_c + "%29 = ImageSampleRaw %10, %15, %26, %27, %28, 0f [flags 0x80001]\n"
                       "%30 = CompositeExtractF32x4 %29, 0u\n%31 = BitCastU32F32 %30\nSetVectorRegister VGPR4, %31\n"
                       "%33 = BitCastU32F32 %30\nSetVectorRegister VGPR5, %33\n"
                       "%35 = BitCastU32F32 %30\nSetVectorRegister VGPR6, %35\n"
                       "%37 = BitCastU32F32 1f\nSetVectorRegister VGPR7, %37\n");

    // r128 (with unorm): four descriptor registers, the high half empty.
    const std::string head_r = ImageHandle(0, true) + Sampler(6) + RawAddress(11, 4, 0, b);
    // The shorter handle moves everything down by five: handle %5, sampler %10, vectors %19 to
    // %21. 0x81400 is pc 8 with bit 12 for r128 and bit 10 for unnormalized coordinates.
    EXPECT_EQ(Translate("sample_r128"),
              head_r + "%22 = ImageSampleRaw %5, %10, %19, %20, %21, 0f [flags 0x81400]\n"
                       "%23 = CompositeExtractF32x4 %22, 0u\n%24 = BitCastU32F32 %23\nSetVectorRegister VGPR4, %24\n");
    EXPECT_EQ(Texture(), (TextureFields{.is_unnormalized = true, .is_r128 = true, .pc = 8}));

    // Six address registers from v252: v256 and v257 read as 0.0.
    const std::string head_h = ImageHandle(0, false) + Sampler(11) + RawAddress(16, 6, 252, b);
    EXPECT_EQ(Translate("sample_high").substr(0, head_h.size()), head_h);
    // Checks the id arithmetic of the helper: four real registers take %16 to %23, so the second
    // vector is %25. Had v256 and v257 been counted as reads, it would be %29.
    EXPECT_EQ(b[1], "%25");
    EXPECT_EQ(last_log, "");
}

TEST_F(VmemTest, Gathers) {
    std::array<std::string, 4> b;
    const std::string head = ImageHandle(0, false) + Sampler(11) + RawAddress(16, 4, 0, b);
    // Each component takes three ids: the extract, the bit cast and the register write, which
    // prints none. That is the step of 3 from %28 on, and the targets run from v4 to v7.
    std::string writes;
    for (int i = 0; i < 4; ++i) {
        writes += fmt::format("%{} = CompositeExtractF32x4 %27, {}u\n%{} = BitCastU32F32 %{}\nSetVectorRegister VGPR{}, %{}\n",
                              28 + 3 * i, i, 29 + 3 * i, 28 + 3 * i, 4 + i, 29 + 3 * i);
    }
    // dmask z: component 2, four registers written.
    EXPECT_EQ(Translate("gather"), head + "%27 = ImageSampleRaw %10, %15, %24, %25, %26, 0f [flags 0x80880]\n" + writes);

    // Depth-compare gather of x: five registers, four results.
    const std::string head_c = ImageHandle(0, false) + Sampler(11) + RawAddress(16, 5, 0, b);
    const std::string text = Translate("gather_c_x");
    // The prefix proves that a fifth address register was read; the search for VGPR7 then shows
    // that the results reach the fourth target register even though dmask has one bit.
    EXPECT_EQ(text.substr(0, head_c.size()), head_c);
    EXPECT_NE(text.find("SetVectorRegister VGPR7"), std::string::npos);
    // gather_comp is left out and so must be 0, matching the x component. The pc is 8 because
    // Translate starts at 0 by default.
    EXPECT_EQ(Texture(), (TextureFields{.is_depth = true, .is_gather = true, .pc = 8}));

    // Depth-compare gather of another component: reported.
    info.translation_failed = false;
    // Unlike the invalid mask further down, this is an unsupported form: translation logs the
    // opcode, emits nothing and returns normally.
    EXPECT_EQ(Translate("gather_c_y"), "");
    EXPECT_NE(last_log.find("Unknown opcode IMAGE_GATHER4_C"), std::string::npos) << last_log;
    EXPECT_TRUE(info.translation_failed);

    // Two dmask bits end the run.
    const std::vector<GcnInst> two = Decode(cases.Words("gather_two"));
    EXPECT_TRANSLATION_STOPS(
        {
            auto t = MakeTranslator();
            TranslateBlock(*t, two);
        },
        "Unexpected bits in gather dmask");
}

// The queries take no sampler, so the ids after the image handle go straight to the address
// registers. The LOD case starts at 0x40 so that a pc put into the flags would be visible.
TEST_F(VmemTest, Queries) {
    // LOD: four coordinates as F32, dmask x and y.
    EXPECT_EQ(Translate("get_lod", 0x40),
              ImageHandle(0, false) +
                  "%11 = GetVectorRegister VGPR0\n%12 = BitCastF32U32 %11\n%13 = GetVectorRegister VGPR1\n"
                  "%14 = BitCastF32U32 %13\n%15 = GetVectorRegister VGPR2\n%16 = BitCastF32U32 %15\n"
                  "%17 = GetVectorRegister VGPR3\n%18 = BitCastF32U32 %17\n"
                  "%19 = CompositeConstructF32x4 %12, %14, %16, %18\n%20 = ImageQueryLod %10, %19\n"
                  "%21 = CompositeExtractF32x4 %20, 0u\n%22 = BitCastU32F32 %21\nSetVectorRegister VGPR4, %22\n"
                  "%24 = CompositeExtractF32x4 %20, 1u\n%25 = BitCastU32F32 %24\nSetVectorRegister VGPR5, %25\n");
    // Only the queries' own fields, no pc.
    EXPECT_EQ(Texture(), TextureFields{});

    // Size: only w, the mip count, asked for and written to v4.
    EXPECT_EQ(Translate("resinfo_w"),
              "%0 = GetVectorRegister VGPR0\n" + ImageHandle(1, false) +
                  "%12 = ImageQueryDimensions %11, %0, true\n%13 = CompositeExtractU32x4 %12, 3u\n"
                  "SetVectorRegister VGPR4, %13\n");
    // The last operand is false because w, the mip count, is not asked for; in the case above it
    // is true. v0 is read before the descriptor, hence ImageHandle(1, ...), and the r128 form
    // leaves the handle in %6. 0x1200 is bit 12 for r128 plus bit 9 for the array.
    EXPECT_EQ(Translate("resinfo_xyz"),
              "%0 = GetVectorRegister VGPR0\n" + ImageHandle(1, true) +
                  "%7 = ImageQueryDimensions %6, %0, false [flags 0x1200]\n%8 = CompositeExtractU32x4 %7, 0u\n"
                  "SetVectorRegister VGPR4, %8\n%10 = CompositeExtractU32x4 %7, 1u\nSetVectorRegister VGPR5, %10\n"
                  "%12 = CompositeExtractU32x4 %7, 2u\nSetVectorRegister VGPR6, %12\n");
    EXPECT_EQ(Texture(), (TextureFields{.is_array = true, .is_r128 = true}));
}

std::string Coordinates(int a, int base) {
    // Unlike RawAddress, these are plain U32 values, so a register costs one id and the padding is
    // 0u. Coordinates(11, 0) reads into %11 to %14 and leaves the vector in %15.
    std::string out;
    std::vector<std::string> regs;
    for (int i = 0; i < 4; ++i) {
        // Registers past v255 are not read and take no id, so the joined vector moves to a lower
        // id when base is near the end.
        if (base + i < 256) {
            out += fmt::format("%{} = GetVectorRegister VGPR{}\n", a, base + i);
            // a is advanced only here, after the read has been printed with it; after the loop it
            // is the id of the joined vector.
            regs.push_back(fmt::format("%{}", a++));
        } else {
            regs.push_back("0u");
        }
    }
    return out + fmt::format("%{} = CompositeConstructU32x4 {}, {}, {}, {}\n", a, regs[0], regs[1], regs[2], regs[3]);
}

// Loads and stores pack registers tightly: each set dmask bit uses the next register from v4,
// whichever component it stands for. A load with x and w fills v4 and v5; a store with y and w
// takes its y from v4 and its w from v5, with 0f in the components not selected.
TEST_F(VmemTest, LoadsAndStores) {
    // dmask x and w into v4, v5; always four coordinate registers.
    const std::string load_writes = "%17 = CompositeExtractF32x4 %16, 0u\n%18 = BitCastU32F32 %17\nSetVectorRegister VGPR4, %18\n"
                                    "%20 = CompositeExtractF32x4 %16, 3u\n%21 = BitCastU32F32 %20\nSetVectorRegister VGPR5, %21\n";
    // The start address of 0x40 would show in the upper half of the flags if the pc were stored;
    // the expected 0x200 is the array bit alone.
    EXPECT_EQ(Translate("load", 0x40), ImageHandle(0, false) + Coordinates(11, 0) +
                                           "%16 = ImageRead %10, %15, _, _ [flags 0x200]\n" + load_writes);
    // Only the loads' own fields, no pc.
    EXPECT_EQ(Texture(), TextureFields{.is_array = true});
    // From v254: v256 and v257 read as zero.
    EXPECT_EQ(Translate("load_high"), ImageHandle(0, false) + "%11 = GetVectorRegister VGPR254\n"
                                                              "%12 = GetVectorRegister VGPR255\n"
                                                              "%13 = CompositeConstructU32x4 %11, %12, 0u, 0u\n"
                                                              "%14 = ImageRead %10, %13, _, _\n"
                                                              "%15 = CompositeExtractF32x4 %14, 0u\n%16 = BitCastU32F32 %15\n"
                                                              "SetVectorRegister VGPR4, %16\n"
                                                              "%18 = CompositeExtractF32x4 %14, 3u\n%19 = BitCastU32F32 %18\n"
                                                              "SetVectorRegister VGPR5, %19\n");
    // Only the read itself is looked for. With an r128 handle in %5 the coordinates use %6 to %9
    // and are joined in %10, and 0x1010 is bit 12 for r128 plus bit 4 for the explicit mip level.
    const std::string mip = Translate("load_mip");
    EXPECT_NE(mip.find("ImageRead %5, %10, _, _ [flags 0x1010]"), std::string::npos) << mip;
    EXPECT_EQ(Texture(), (TextureFields{.has_lod = true, .is_r128 = true}));

    // dmask x: (v4, 0, 0, 0).
    EXPECT_EQ(Translate("store_x"), ImageHandle(0, false) + Coordinates(11, 0) +
                                        "%16 = GetVectorRegister VGPR4\n%17 = BitCastF32U32 %16\n"
                                        "%18 = CompositeConstructF32x4 %17, 0f, 0f, 0f\n"
                                        "ImageWrite %10, %15, _, _, %18\n");
    // dmask y and w with a mip level: (0, v4, 0, v5).
    EXPECT_EQ(Translate("store_mip_yw"), ImageHandle(0, false) + Coordinates(11, 0) +
                                             "%16 = GetVectorRegister VGPR4\n%17 = BitCastF32U32 %16\n"
                                             "%18 = GetVectorRegister VGPR5\n%19 = BitCastF32U32 %18\n"
                                             "%20 = CompositeConstructF32x4 0f, %17, 0f, %19\n"
                                             "ImageWrite %10, %15, _, _, %20 [flags 0x10]\n");
}

TEST_F(VmemTest, ImageAtomics) {
    // The data register is read before the descriptor, which makes it %0 and shifts the handle to
    // %11 and the coordinates to %16. The float case adds a bit cast in front and so needs a head
    // of its own, one id further on.
    const std::string head = "%0 = GetVectorRegister VGPR4\n" + ImageHandle(1, false) + Coordinates(12, 0);
    // Without glc nothing is written back.
    EXPECT_EQ(Translate("at_img_add"), head + "%17 = ImageAtomicIAdd32 %11, %16, %0\n");
    // New value v4, compare value v5; the old value to v4.
    EXPECT_EQ(Translate("at_img_cmp"), head + "%17 = GetVectorRegister VGPR5\n%18 = ImageAtomicCmpSwap32 %11, %16, %0, %17\n"
                                              "SetVectorRegister VGPR4, %18\n");
    // The exchange carries its flags like every other image atomic (da here).
    EXPECT_EQ(Translate("at_img_swap"),
              head + "%17 = ImageAtomicExchange32 %11, %16, %0 [flags 0x200]\nSetVectorRegister VGPR4, %17\n");
    // Integer operations use the register value directly and write the old value back without a
    // cast, in contrast to the float case below.
    EXPECT_EQ(Translate("at_img_smin"), head + "%17 = ImageAtomicSMin32 %11, %16, %0\nSetVectorRegister VGPR4, %17\n");
    // Float minimum and maximum take the register's bits as F32.
    EXPECT_EQ(Translate("at_img_fmax"), "%0 = GetVectorRegister VGPR4\n%1 = BitCastF32U32 %0\n" + ImageHandle(2, false) +
                                            Coordinates(13, 0) + "%18 = ImageAtomicFMax32 %12, %17, %1\n"
                                            "%19 = BitCastU32F32 %18\nSetVectorRegister VGPR4, %19\n");
    // Reset before provoking the failure, so that no earlier state of the flag is carried into
    // this translation.
    info.translation_failed = false;
    EXPECT_EQ(Translate("at_img_sub"), "");
    EXPECT_NE(last_log.find("Unknown opcode IMAGE_ATOMIC_SUB"), std::string::npos) << last_log;
}

// The complete dispatch, by name: every vector memory row is translated exactly when it is one
// of these, and reported otherwise.
const char* const kDispatched[] = {
    "BUFFER_LOAD_FORMAT_X", "BUFFER_LOAD_FORMAT_XY", "BUFFER_LOAD_FORMAT_XYZ", "BUFFER_LOAD_FORMAT_XYZW",
    "TBUFFER_LOAD_FORMAT_X", "TBUFFER_LOAD_FORMAT_XY", "TBUFFER_LOAD_FORMAT_XYZ", "TBUFFER_LOAD_FORMAT_XYZW",
    "BUFFER_LOAD_UBYTE", "BUFFER_LOAD_SBYTE", "BUFFER_LOAD_USHORT", "BUFFER_LOAD_SSHORT", "BUFFER_LOAD_DWORD",
    "BUFFER_LOAD_DWORDX2", "BUFFER_LOAD_DWORDX3", "BUFFER_LOAD_DWORDX4", "BUFFER_STORE_FORMAT_X",
    "BUFFER_STORE_FORMAT_XY", "BUFFER_STORE_FORMAT_XYZ", "BUFFER_STORE_FORMAT_XYZW", "TBUFFER_STORE_FORMAT_X",
    "TBUFFER_STORE_FORMAT_XY", "TBUFFER_STORE_FORMAT_XYZ", "TBUFFER_STORE_FORMAT_XYZW", "BUFFER_STORE_BYTE",
    "BUFFER_STORE_SHORT", "BUFFER_STORE_DWORD", "BUFFER_STORE_DWORDX2", "BUFFER_STORE_DWORDX3",
    "BUFFER_STORE_DWORDX4", "BUFFER_ATOMIC_SWAP", "BUFFER_ATOMIC_CMPSWAP", "BUFFER_ATOMIC_ADD", "BUFFER_ATOMIC_SMIN",
    "BUFFER_ATOMIC_UMIN", "BUFFER_ATOMIC_SMAX", "BUFFER_ATOMIC_UMAX", "BUFFER_ATOMIC_AND", "BUFFER_ATOMIC_OR",
    "BUFFER_ATOMIC_XOR", "BUFFER_ATOMIC_INC", "BUFFER_ATOMIC_DEC", "BUFFER_ATOMIC_FCMPSWAP", "BUFFER_ATOMIC_FMIN",
    "BUFFER_ATOMIC_FMAX", "BUFFER_ATOMIC_SMIN_X2", "BUFFER_ATOMIC_UMIN_X2", "BUFFER_ATOMIC_SMAX_X2",
    "BUFFER_ATOMIC_UMAX_X2",
    "IMAGE_SAMPLE", "IMAGE_SAMPLE_L", "IMAGE_SAMPLE_B", "IMAGE_SAMPLE_LZ", "IMAGE_SAMPLE_D", "IMAGE_SAMPLE_CD",
    "IMAGE_SAMPLE_C", "IMAGE_SAMPLE_C_LZ", "IMAGE_SAMPLE_O", "IMAGE_SAMPLE_L_O", "IMAGE_SAMPLE_B_O",
    "IMAGE_SAMPLE_LZ_O", "IMAGE_SAMPLE_D_O", "IMAGE_SAMPLE_C_O", "IMAGE_SAMPLE_C_LZ_O", "IMAGE_GATHER4",
    "IMAGE_GATHER4_L", "IMAGE_GATHER4_LZ", "IMAGE_GATHER4_C", "IMAGE_GATHER4_C_LZ", "IMAGE_GATHER4_O",
    "IMAGE_GATHER4_LZ_O", "IMAGE_GATHER4_C_O", "IMAGE_GATHER4_C_LZ_O", "IMAGE_GET_LOD", "IMAGE_GET_RESINFO",
    "IMAGE_LOAD", "IMAGE_LOAD_MIP", "IMAGE_STORE", "IMAGE_STORE_MIP", "IMAGE_ATOMIC_SWAP", "IMAGE_ATOMIC_CMPSWAP",
    "IMAGE_ATOMIC_ADD", "IMAGE_ATOMIC_SMIN", "IMAGE_ATOMIC_UMIN", "IMAGE_ATOMIC_SMAX", "IMAGE_ATOMIC_UMAX",
    "IMAGE_ATOMIC_AND", "IMAGE_ATOMIC_OR", "IMAGE_ATOMIC_XOR", "IMAGE_ATOMIC_INC", "IMAGE_ATOMIC_DEC",
    "IMAGE_ATOMIC_FMIN", "IMAGE_ATOMIC_FMAX",
};

// Feeds one synthetic instruction per table row to the translator and compares the outcome with
// the list above in both directions. Whoever adds or removes a translation must change the list as
// well, or this test fails.
TEST_F(VmemTest, EveryRowIsTranslatedOrReported) {
    using Shader::Gcn::InstEncoding;
    using Shader::Gcn::OperandField;
    std::set<Opcode> expected;
    for (const char* name : kDispatched) {
        Opcode opcode{};
        // ASSERT and not EXPECT: with an unresolved name the default opcode would be inserted, and
        // all later comparisons would be misleading.
        ASSERT_TRUE(Shader::Gcn::OpcodeFromName(name, opcode)) << name;
        // insert() reports false for an element already present. A set would otherwise swallow a
        // duplicate entry in the list without notice.
        EXPECT_TRUE(expected.insert(opcode).second) << name << " listed twice";
    }
    std::set<Opcode> translated;
    for (const InstEncoding encoding : {InstEncoding::MUBUF, InstEncoding::MTBUF, InstEncoding::MIMG}) {
        for (std::uint32_t local = 0; local < Shader::Gcn::InstructionFormatRowCount(encoding); ++local) {
            const Shader::Gcn::InstFormat format = Shader::Gcn::InstructionFormat(encoding, local);
            // Rows of any other category are outside this test and are neither expected to
            // translate nor to be reported.
            if (format.inst_category != Shader::Gcn::InstCategory::VectorMemory) {
                continue;
            }
            // Built by hand, not decoded from words, so every field the translation relies on has
            // to be set here. This local hides the fixture's inst, which stays untouched.
            GcnInst inst{};
            inst.opcode = Shader::Gcn::MapLocalOpcode(encoding, local);
            inst.encoding = encoding;
            inst.category = format.inst_category;
            inst.inst_class = format.inst_class;
            inst.length = 8;
            inst.src_count = format.src_count;
            inst.dst_count = format.dst_count;
            // One operand set serves all three encodings. All four source slots are filled
            // whatever src_count says, so a translation reading any of them finds a valid
            // register.
            inst.src[0] = {.field = OperandField::VectorGPR, .code = 0};
            inst.src[1] = {.field = OperandField::VectorGPR, .code = 4};
            inst.src[2] = {.field = OperandField::ScalarGPR, .code = 2};
            inst.src[3] = {.field = OperandField::ScalarGPR, .code = 4};
            inst.dst[0] = {.field = OperandField::VectorGPR, .code = 4};
            // With glc, so that the atomics write their results back too.
            if (encoding == InstEncoding::MIMG) {
                inst.control.mimg.glc = 1;
                // Exactly one bit, and it must be x: a gather with two bits stops the run, and a
                // depth-compare gather of another component is reported as unknown, which would
                // contradict the list.
                inst.control.mimg.dmask = 1;
                // The modifiers are derived from the opcode here because this instruction never
                // passes through the decoder.
                inst.control.mimg.mod = Shader::Gcn::MimgModifierMask(inst.opcode);
            } else {
                // Covers both MUBUF and MTBUF, which are set through the same control view.
                inst.control.mubuf.glc = 1;
            }
            // Without the reset, the first reported row would leave the flag set and weaken the
            // check for every row after it.
            info.translation_failed = false;
            auto t = MakeTranslator();
            testing::internal::CaptureStderr();
            const IR::Block* block = TranslateBlock(*t, std::span<const GcnInst>{&inst, 1});
            const std::string log = testing::internal::GetCapturedStderr();
            // Both signs are required, the flag and the message, so a row that fails silently does
            // not count as reported.
            const bool reported = info.translation_failed && log.find("Unknown opcode") != std::string::npos;
            const std::string_view name = Shader::Gcn::OpcodeName(inst.opcode);
            // Exactly one of the two must hold. A row that emits code and is also reported fails
            // here, and so does one that does neither.
            EXPECT_NE(!block->empty(), reported) << name;
            // Checked row by row so that a mismatch names the opcode concerned.
            EXPECT_EQ(!block->empty(), expected.contains(inst.opcode)) << name;
            if (!block->empty()) {
                translated.insert(inst.opcode);
            }
        }
    }
    // Catches what the loop cannot: a listed opcode that no row of the three encodings maps to
    // would never have been visited, and only shows as missing from translated.
    EXPECT_EQ(translated, expected);
}

} // namespace
} // namespace vmem_test
} // namespace GcnTest
