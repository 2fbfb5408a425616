// The few services of the GPU bridge that the command processor and the driver library use,
// gathered in one place: the guest memory range check, the console-model query and the thread
// set-up of GPU-half threads.
#pragma once

#include "common/types.h"

namespace AmdGpu::Bridge {

// Bytes of [address, address + size) that lie in consecutive mapped guest memory.
[[nodiscard]] u64 ClampRangeSize(VAddr address, u64 size);
// Non-zero on the enhanced console model; this runtime presents the base model.
[[nodiscard]] s32 IsNeoMode();
// Clears the GS base a host thread inherited from the thread that created it.
void ClearInheritedGsBase();
// User and kernel processor time of the calling thread, in microseconds.
void ThreadCpuTimes(u64& user_us, u64& sys_us);

} // namespace AmdGpu::Bridge
