/*
 * Wraps Zydis in one shared object whose constructor sets up decoder and formatter once, after
 * which both const methods only read them.
 */
#include "common/decoder.h"

namespace Common {

DecoderImpl::DecoderImpl() {
    ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisFormatterInit(&formatter_, ZYDIS_FORMATTER_STYLE_INTEL);
}

DecoderImpl& DecoderImpl::Instance() {
    static DecoderImpl instance;
    return instance;
}

ZyanStatus DecoderImpl::decodeInstruction(ZydisDecodedInstruction& instruction,
                                          ZydisDecodedOperand* operands, const void* code,
                                          u64 length) const noexcept {
    // The call gets no array size, so an `operands` array shorter than ZYDIS_MAX_OPERAND_COUNT
    // would be overrun.
    return ZydisDecoderDecodeFull(&decoder_, code, length, &instruction, operands);
}

std::string DecoderImpl::disassembleInst(const ZydisDecodedInstruction& instruction,
                                         const ZydisDecodedOperand* operands, u64 address) const {
    char text[256] = {};
    // The address turns relative operands into absolute ones: a 5-byte call at 0x1000 with
    // displacement 0x10 prints target 0x1015.
    if (ZYAN_FAILED(ZydisFormatterFormatInstruction(&formatter_, &instruction, operands,
                                                    instruction.operand_count_visible, text,
                                                    sizeof(text), address, ZYAN_NULL))) {
        return "(unformattable)";
    }
    return text;
}

} // namespace Common
