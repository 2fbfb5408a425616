// The embedded shader programs: their stored words against the same programs assembled by LLVM's
// AMDGPU assembler, compared through the project's GCN decoder where the two encodings differ in
// form only; their footers; and the setters that bind them.

#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnm_setters.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "shader_recompiler/frontend/decode.h"

namespace embedded_shaders_test {
namespace {

using namespace Libraries::GnmDriver;
using Shader::Gcn::GcnCodeSlice;
using Shader::Gcn::GcnDecodeContext;
using Shader::Gcn::GcnInst;
using Shader::Gcn::Opcode;
using Shader::Gcn::OperandField;

// The assembled programs, split at each s_endpgm.
std::vector<std::vector<u32>> AssembledPrograms() {
    std::ifstream listing{EMBEDDED_LISTING};
    EXPECT_TRUE(listing.is_open());
    const std::regex encoding{R"(encoding: \[([^\]]*)\])"};
    // Starts with one open program. Each s_endpgm opens another, so an empty one is left at the
    // end and removed before returning.
    std::vector<std::vector<u32>> programs(1);
    for (std::string line; std::getline(listing, line);) {
        std::smatch match;
        // Lines without an encoding, such as labels and directives, add no words.
        if (!std::regex_search(line, match, encoding)) {
            continue;
        }
        std::vector<u8> bytes;
        std::string list = match[1];
        // Splits the byte list at its commas; stoul accepts the 0x prefix. For the last byte, end
        // is npos, and substr cuts the huge length down to what remains.
        for (std::size_t at = 0; at < list.size();) {
            const std::size_t end = list.find(',', at);
            bytes.push_back(static_cast<u8>(std::stoul(list.substr(at, end - at), nullptr, 16)));
            at = end == std::string::npos ? list.size() : end + 1;
        }
        // The bytes are listed lowest first, so on a little-endian host 0x80,0x03,0xeb,0xbe
        // becomes 0xBEEB0380. An eight-byte instruction gives two words.
        for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            u32 word;
            std::memcpy(&word, bytes.data() + i, 4);
            programs.back().push_back(word);
        }
        // Tested after the words are added, so the terminator belongs to the program it ends.
        if (line.find("s_endpgm") != std::string::npos) {
            programs.emplace_back();
        }
    }
    programs.pop_back();
    return programs;
}

// The value an operand stands for: a literal and the same inline integer are equal.
u32 OperandValue(const Shader::Gcn::InstOperand& op) {
    // Inline integers from 0 up are encoded from 128, so code 129 stands for 1 and equals a
    // literal 1. Other fields are compared by their plain code.
    if (op.field == OperandField::SignedConstIntPos) {
        return op.code >= 128 ? op.code - 128 : op.code;
    }
    return op.code;
}

// Counts the instructions whose words differ; fails unless each of them means the same.
int CompareMeaning(std::span<const u32> stored, std::span<const u32> assembled) {
    // Both streams advance by one instruction per turn, each at its own pace in words: a literal
    // form takes two words where the inline form takes one.
    GcnCodeSlice a{stored}, b{assembled};
    GcnDecodeContext decoder;
    int differing = 0;
    while (!a.atEnd() && !b.atEnd()) {
        const u32* a_at = a.position();
        const u32* b_at = b.position();
        const GcnInst x = decoder.decodeInstruction(a);
        const GcnInst y = decoder.decodeInstruction(b);
        // Decoding moves the slice, so the start saved before and the position after it bound the
        // words of this instruction.
        const std::vector<u32> a_words(a_at, a.position()), b_words(b_at, b.position());
        if (a_words == b_words) {
            continue;
        }
        ++differing;
        EXPECT_EQ(x.opcode, y.opcode);
        if (x.opcode == Opcode::EXP) {
            EXPECT_EQ(x.control.exp.en, y.control.exp.en);
            EXPECT_EQ(x.control.exp.target, y.control.exp.target);
            EXPECT_EQ(x.control.exp.compr, y.control.exp.compr);
            EXPECT_EQ(x.control.exp.done, y.control.exp.done);
            EXPECT_EQ(x.control.exp.vm, y.control.exp.vm);
            // Bit i of the enable mask switches source i on. A source that is off may hold any
            // register without changing the export, so it is not compared.
            for (u32 i = 0; i < 4; ++i) {
                if ((x.control.exp.en >> i) & 1) {
                    EXPECT_EQ(x.src[i].code, y.src[i].code) << "source " << i;
                }
            }
        } else {
            // Only the first destination and first source are compared, which is enough for the
            // moves that are expected to differ.
            EXPECT_EQ(x.dst[0].field, y.dst[0].field);
            EXPECT_EQ(x.dst[0].code, y.dst[0].code);
            EXPECT_EQ(OperandValue(x.src[0]), OperandValue(y.src[0]));
        }
    }
    // The loop stops when either stream ends, so a longer program shows only here.
    EXPECT_TRUE(a.atEnd() && b.atEnd()) << "the same number of instructions";
    return differing;
}

TEST(EmbeddedShaders, StoredWordsAreTheAssembledSource) {
    const auto assembled = AssembledPrograms();
    ASSERT_EQ(assembled.size(), 3u);
    struct Row {
        EmbeddedProgram program;
        int differing; // s_mov_b32 vcc_hi: literal here, inline constant there; ps1's export
                       // carries v2 in its unused sources
    };
    // The rows have to follow the order of the programs in the listing, since both are indexed by
    // i.
    const Row rows[] = {{EmbeddedProgram::Ps0, 1}, {EmbeddedProgram::Ps1, 2}, {EmbeddedProgram::Vs, 1}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto stored = EmbeddedCode(rows[i].program);
        EXPECT_EQ(CompareMeaning(stored, assembled[i]), rows[i].differing);
        // The first word is the literal form; the assembler chose the inline constant.
        EXPECT_EQ(stored[0], 0xBEEB03FFu);
        // Source code 0xFF announces a literal in the next word, while 0x80 plus the value is the
        // inline form. The OR gives that sum because the value is small: a literal 1 would give
        // 0x81.
        EXPECT_EQ(assembled[i][0], 0xBEEB0380u | stored[1]);
    }
    EXPECT_EQ(EmbeddedCode(EmbeddedProgram::Vs)[4], 0x360000C2u) << "v_and_b32 v0, -2, v0";
}

TEST(EmbeddedShaders, PlacedAlignedLowWithTheirOwnFooters) {
    std::vector<u64> hashes;
    for (const auto program : {EmbeddedProgram::Ps0, EmbeddedProgram::Ps1, EmbeddedProgram::Vs}) {
        const auto code = EmbeddedCode(program);
        const auto address = reinterpret_cast<uintptr_t>(code.data());
        // The setters store the address shifted right by 8. Alignment to 256 keeps that lossless,
        // and an address below 2^40 leaves at most 32 bits, one register word.
        EXPECT_EQ(address % 256, 0u);
        EXPECT_LT(address, uintptr_t{1} << 40);
        // The footer follows the last instruction directly and is not part of the returned span.
        const auto* footer = reinterpret_cast<const u8*>(code.data() + code.size());
        EXPECT_EQ(std::memcmp(footer, "OrbShdr", 7), 0);
        EXPECT_EQ(footer[7], 7);
        u32 length_word;
        std::memcpy(&length_word, footer + 8, 4);
        // The length in bytes sits in the upper 24 bits of the word at offset 8; the low byte is
        // left out of the comparison.
        EXPECT_EQ(length_word >> 8, code.size() * 4);
        u64 hash;
        std::memcpy(&hash, footer + 16, 8);
        hashes.push_back(hash);
    }
    // Inequality does not carry over from pair to pair, so all three pairs are compared.
    EXPECT_NE(hashes[0], hashes[1]);
    EXPECT_NE(hashes[1], hashes[2]);
    EXPECT_NE(hashes[0], hashes[2]);
}

TEST(EmbeddedShaders, SettersBindTheProgramsByIdentifier) {
    const auto address = [](EmbeddedProgram p) {
        return static_cast<u32>(reinterpret_cast<uintptr_t>(EmbeddedCode(p).data()) >> 8);
    };
    std::vector<u32> run(40, 0xCCCCCCCC);
    ASSERT_EQ(sceGnmSetEmbeddedPsShader(run.data(), 40, 0, 0), 0);
    EXPECT_EQ(run[2], address(EmbeddedProgram::Ps0));
    EXPECT_EQ(run[3], 0u);
    EXPECT_EQ(run[6], 0x000C0000u);
    EXPECT_EQ(run[7], 4u);
    EXPECT_EQ(run[27], 0xFu) << "colour shader mask";
    // Reuses the buffer of program 0, so the words checked next also show that program 1 replaces
    // its values.
    ASSERT_EQ(sceGnmSetEmbeddedPsShader(run.data(), 40, 1, 0), 0);
    EXPECT_EQ(run[2], address(EmbeddedProgram::Ps1));
    EXPECT_EQ(run[6], 0x00002000u);
    EXPECT_EQ(run[27], 3u);
    std::vector<u32> vs(29, 0xCCCCCCCC);
    ASSERT_EQ(sceGnmSetEmbeddedVsShader(vs.data(), 29, 0, 0), 0);
    EXPECT_EQ(vs[2], address(EmbeddedProgram::Vs));
    EXPECT_EQ(vs[10], 0u) << "vs_output_control from word [6]";
    EXPECT_EQ(vs[13], 0u) << "vs_output_config from word [4]";
    EXPECT_EQ(vs[16], 4u) << "shader_pos_format from word [5]";
    // A size one short is refused before anything is written, so the whole canary has to survive.
    std::vector<u32> small(40, 0xCCCCCCCC);
    EXPECT_EQ(sceGnmSetEmbeddedPsShader(small.data(), 39, 0, 0), -1);
    EXPECT_EQ(sceGnmSetEmbeddedVsShader(nullptr, 29, 0, 0), -1);
    EXPECT_EQ(small, std::vector<u32>(40, 0xCCCCCCCC));
}

} // namespace
} // namespace embedded_shaders_test
