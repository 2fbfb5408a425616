// What the GPU half's fault handlers read of a fault: the faulting instruction, whether it wrote,
// and the instruction's bytes, read without faulting again. `context` is the guest runtime's
// fault record (fault/fault.h: FaultRecord) that ps4gpu_handle_fault passes on.
#pragma once

#include <Zydis/Zydis.h>

#include "common/decoder.h"
#include "common/types.h"

namespace Common {

// The instruction pointer of the faulting thread.
void* GetRip(void* context);
// Whether the access violation was a write.
bool IsWriteError(void* context);

// Copies the readable prefix of the (at most 15) instruction bytes at `address` into `bytes`;
// returns how many were readable. Never faults.
u64 ReadInstructionBytes(u64 address, u8 (&bytes)[DecoderImpl::kMaxInstructionLength]);
// Decodes the instruction at `address` from its readable bytes: a cut-off instruction gives a
// decoding error, never a fault.
ZyanStatus DecodeInstructionAt(DecoderImpl& decoder, ZydisDecodedInstruction& instruction,
                               ZydisDecodedOperand* operands, u64 address);

} // namespace Common
