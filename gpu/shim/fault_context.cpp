/*
 * Takes the instruction pointer and the kind of access from the fault record behind an untyped
 * context pointer, and decodes instructions from bytes fetched through SafeRead, whose result
 * tells whether the read worked.
 */
#include "shim/fault_context.h"

#include <algorithm>

#include "fault/fault.h"
#include "fault/fault_host.h"

namespace Common {

namespace {
constexpr u64 kHostPage = 4096;
} // namespace

void* GetRip(void* context) {
    return reinterpret_cast<void*>(static_cast<const FaultRecord*>(context)->Rip());
}

bool IsWriteError(void* context) {
    return static_cast<const FaultRecord*>(context)->access == FaultAccess::Write;
}

u64 ReadInstructionBytes(u64 address, u8 (&bytes)[DecoderImpl::kMaxInstructionLength]) {
    u64 length = DecoderImpl::kMaxInstructionLength;
    if (fault_host::SafeRead(address, bytes, length)) {
        return length;
    }
    // Readability changes only at page boundaries: the prefix is the rest of this page or nothing.
    length = std::min(length, kHostPage - address % kHostPage);
    // At page offset 4090 this second read asks for 6 bytes. Up to offset 4081 the 15 bytes lie
    // within one page, so the same read is repeated and a failure gives 0.
    return fault_host::SafeRead(address, bytes, length) ? length : 0;
}

ZyanStatus DecodeInstructionAt(DecoderImpl& decoder, ZydisDecodedInstruction& instruction,
                               ZydisDecodedOperand* operands, u64 address) {
    u8 bytes[DecoderImpl::kMaxInstructionLength] = {};
    const u64 length = ReadInstructionBytes(address, bytes);
    return decoder.decodeInstruction(instruction, operands, bytes, length);
}

} // namespace Common
