// The few services of the GPU bridge that the command processor and the driver library use,
// gathered in one place: guest memory range checks and backing writes, the console-model
// query, the time-stamp counter, the guest-write log, the copy pool's ordering and the thread
// set-up of GPU-half threads.
#pragma once

#include <vector>

#include "common/types.h"
#include "common/unique_function.h"

namespace AmdGpu::Bridge {

// Bytes of [address, address + size) that lie in consecutive mapped guest memory.
[[nodiscard]] u64 ClampRangeSize(VAddr address, u64 size);
// Writes host data into guest memory through the backing view (guest protections do not
// apply); false when part of the range is not mapped.
[[nodiscard]] bool TryWriteBacking(VAddr address, const void* data, u64 size);
// Non-zero on the enhanced console model; this runtime presents the base model.
[[nodiscard]] s32 IsNeoMode();
// The emulated time-stamp counter and its frequency.
[[nodiscard]] u64 ReadTsc();
[[nodiscard]] u64 TscFrequency();
// Runs the callback once every guest/host copy queued so far has finished.
void AfterCopies(Common::UniqueFunction<void> callback);
// Clears the GS base a host thread inherited from the thread that created it.
void ClearInheritedGsBase();
// User and kernel processor time of the calling thread, in microseconds.
void ThreadCpuTimes(u64& user_us, u64& sys_us);

// The guest-write log: a diagnostic record of writes into guest memory that are performed
// (Note) or handed over to be performed later (NoteIntent).
enum class WriteSource : u32 {
    Backing = 0,
    WriteData = 1,
    Fence = 2,
    FenceIntent = 3,
    WriteDataIntent = 4,
    EosIntent = 5,
};
struct LoggedWrite {
    VAddr address;
    u64 size;
    u64 first; // the first min(size, 8) bytes, little-endian
    WriteSource source;
    bool intent;
};
void NoteWrite(VAddr address, const void* data, u64 size, WriteSource source);
void NoteWriteIntent(VAddr address, const void* data, u64 size, WriteSource source);
// The same writes are observed for tests while recording is on (off by default);
// TakeLoggedWrites returns and clears what was observed.
void RecordWrites(bool on);
std::vector<LoggedWrite> TakeLoggedWrites();

} // namespace AmdGpu::Bridge
