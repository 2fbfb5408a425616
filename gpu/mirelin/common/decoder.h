// Decoding and Intel-syntax text of host x86-64 instructions (Zydis), for faults inside
// generated code.
#pragma once

#include <string>

#include <Zydis/Zydis.h>

#include "common/types.h"

namespace Common {

class DecoderImpl {
public:
    // Longest x86-64 instruction.
    static constexpr u64 kMaxInstructionLength = ZYDIS_MAX_INSTRUCTION_LENGTH;

    DecoderImpl();

    // Decodes one instruction with all its operands from at most `length` bytes at `code`.
    ZyanStatus decodeInstruction(ZydisDecodedInstruction& instruction,
                                 ZydisDecodedOperand* operands, const void* code,
                                 u64 length = kMaxInstructionLength);
    // The instruction's Intel-syntax text at the given run-time address (at most 255 characters).
    std::string disassembleInst(const ZydisDecodedInstruction& instruction,
                                const ZydisDecodedOperand* operands, u64 address);

private:
    ZydisDecoder decoder;
    ZydisFormatter formatter;
};

} // namespace Common
