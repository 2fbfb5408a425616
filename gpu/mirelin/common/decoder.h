// The process-wide x86-64 instruction decoder and formatter (64-bit mode, Intel syntax), used to
// inspect host code at a fault: the shader walker's fault handler, walker dumps and fault reports.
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

    // The process-wide instance, made on first use (thread-safe).
    static DecoderImpl& Instance();

    // Decodes one instruction with all its operands (`operands` holds ZYDIS_MAX_OPERAND_COUNT
    // entries) from at most `length` bytes at `code`; a failed status when the bytes do not form
    // one. Touches no shared state: safe inside a fault handler once the instance exists.
    ZyanStatus decodeInstruction(ZydisDecodedInstruction& instruction,
                                 ZydisDecodedOperand* operands, const void* code,
                                 u64 length = kMaxInstructionLength) const noexcept;

    // The instruction's Intel-syntax text (visible operands) at the given run-time address, at
    // most 255 characters; "(unformattable)" when the formatter refuses it.
    std::string disassembleInst(const ZydisDecodedInstruction& instruction,
                                const ZydisDecodedOperand* operands, u64 address) const;

private:
    ZydisDecoder decoder_;
    ZydisFormatter formatter_;
};

} // namespace Common
