// The process-wide x86-64 instruction decoder and formatter (64-bit mode, Intel syntax), used to
// inspect generated host code: the walker fault handler and the walker dumps.
#pragma once

#include <string>

#include <Zydis/Zydis.h>

#include "common/types.h"

namespace Common {

class DecoderImpl {
public:
    DecoderImpl();

    // The process-wide instance, made on first use (thread-safe).
    static DecoderImpl& Instance();

    // Decodes one instruction of at most `max_length` bytes; a negative status on failure.
    // Touches no shared state: safe inside a fault handler once the instance exists.
    ZyanStatus decodeInstruction(ZydisDecodedInstruction& instruction,
                                 ZydisDecodedOperand (&operands)[ZYDIS_MAX_OPERAND_COUNT],
                                 const void* code, std::size_t max_length = 15) const noexcept;

    // The instruction as Intel-syntax text (visible operands only), at most 255 characters.
    std::string disassembleInst(const ZydisDecodedInstruction& instruction,
                                const ZydisDecodedOperand* operands, u64 address) const;

private:
    ZydisDecoder decoder_;
    ZydisFormatter formatter_;
};

} // namespace Common
