// The host instruction decoder against LLVM's x86-64 assembler: every line of a small corpus is
// assembled with llvm-mc, and its encoding must decode to the line's length and mnemonic.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/decoder.h"

namespace decoder_test {
namespace {

// One source line with the bytes that the assembler gave for it.
struct Assembled {
    std::string source;
    std::vector<u8> bytes;
};

// Runs llvm-mc over the lines and reads back each instruction's encoding.
std::vector<Assembled> Assemble(const std::vector<std::string>& lines) {
    const std::string input = ::testing::TempDir() + "decoder_corpus.s";
    {
        // The stream lives in its own block so that it is flushed and closed before llvm-mc reads
        // the file.
        std::ofstream file{input};
        file << ".intel_syntax noprefix\n";
        for (const auto& line : lines) {
            file << line << "\n";
        }
    }
    // Error output is joined to the normal output; its lines hold no encoding and are passed over
    // below.
    const std::string command = std::string{LLVM_MC} +
                                " -triple=x86_64 -x86-asm-syntax=intel -show-encoding '" + input +
                                "' 2>&1";
    std::vector<Assembled> result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        // An empty result makes the caller's size check fail, so a missing assembler cannot pass
        // as a good run.
        return result;
    }
    char buffer[1024];
    std::size_t line = 0;
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        const std::string text{buffer};
        const auto at = text.find("encoding: [");
        // Encodings are matched to source lines by their order alone. A line that does not
        // assemble shifts the later pairs, but it also leaves the result shorter than the input,
        // which the caller checks before it uses any pair.
        if (at == std::string::npos || line >= lines.size()) {
            continue;
        }
        Assembled assembled{lines[line++], {}};
        // 11 is the length of "encoding: [", so the text starts at the first byte.
        std::stringstream bytes{text.substr(at + 11)};
        std::string item;
        while (std::getline(bytes, item, ',')) {
            // strtoul takes the 0x prefix and stops at the first character that is no hex digit,
            // so the closing bracket after the last byte does no harm.
            assembled.bytes.push_back(static_cast<u8>(std::strtoul(item.c_str(), nullptr, 16)));
        }
        result.push_back(std::move(assembled));
    }
    pclose(pipe);
    return result;
}

TEST(Decoder, DecodesWhatLlvmAssembled) {
    const std::vector<std::string> lines = {
        "mov rax, qword ptr [rbx + 8]",
        "mov dword ptr [rdi + 4*rcx + 16], 0x12345678",
        "movabs r11, 0x1122334455667788",
        "lea rsi, [rip + 0x1000]",
        "add r12d, -1",
        "vmovdqu ymm3, ymmword ptr [rdx]",
        "movaps xmm1, xmmword ptr [rsp + 0x40]",
        "call qword ptr [rax + 0x18]",
        "ret",
        "push r15",
        "xchg eax, eax",
        "lock cmpxchg qword ptr [r8], r9",
        "movzx ecx, byte ptr [rsi]",
        "jmp qword ptr [rip + 0x12345678]",
        "vpbroadcastd zmm2, dword ptr [rcx]",
        "nop word ptr cs:[rax + rax]",
    };
    const auto corpus = Assemble(lines);
    // This must stop the test, since the pairs below can be trusted to match only when no line is
    // missing.
    ASSERT_EQ(corpus.size(), lines.size()) << "llvm-mc did not assemble the corpus";
    Common::DecoderImpl decoder;
    for (const auto& entry : corpus) {
        ZydisDecodedInstruction instruction;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        ASSERT_TRUE(ZYAN_SUCCESS(decoder.decodeInstruction(instruction, operands, entry.bytes.data(),
                                                           entry.bytes.size())))
            << entry.source;
        EXPECT_EQ(instruction.length, entry.bytes.size()) << entry.source;
        const std::string mnemonic = ZydisMnemonicGetString(instruction.mnemonic);
        // The source's mnemonic, past a lock prefix; LLVM's movabs is a mov.
        std::stringstream words{entry.source};
        std::string first;
        std::string expected;
        words >> first;
        // The two words differ for a lock prefix: the decoder's mnemonic is compared with
        // "cmpxchg", while the disassembled text must begin with "lock".
        expected = first;
        if (first == "lock") {
            words >> expected;
        } else if (first == "movabs") {
            first = expected = "mov";
        }
        EXPECT_EQ(mnemonic, expected) << entry.source;
        const std::string text = decoder.disassembleInst(instruction, operands, 0x1000);
        // With a position of 0, rfind can match only at the start of the text, so this is a prefix
        // check.
        EXPECT_EQ(text.rfind(first, 0), 0u) << entry.source << " -> " << text;
    }
}

TEST(Decoder, TooFewBytesIsAnErrorNotAGuess) {
    // mov rax, qword ptr [rbx + 8] is 4 bytes; 3 of them are not an instruction.
    const u8 bytes[] = {0x48, 0x8B, 0x43, 0x08};
    Common::DecoderImpl decoder;
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    EXPECT_TRUE(ZYAN_SUCCESS(decoder.decodeInstruction(instruction, operands, bytes, 4)));
    // The status has to be the one for input that ends too early, so a caller can tell a cut
    // instruction from an invalid one.
    EXPECT_EQ(decoder.decodeInstruction(instruction, operands, bytes, 3), ZYDIS_STATUS_NO_MORE_DATA);
}

} // namespace
} // namespace decoder_test
