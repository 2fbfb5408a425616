// A diagnostic record of the GPU half's writes into guest memory, printed next to the registers
// when the game later faults. Off unless VARDENNE_WRITE_LOG is 1 (log the writes themselves) or 2
// (log the writes as the command processor decodes them).
#pragma once

#include "common/types.h"

namespace Ps4WriteLog {

enum class Source : u32 {
    Backing = 0,
    WriteData = 1,
    Fence = 2,
    FenceIntent = 3,
    WriteDataIntent = 4,
    EosIntent = 5,
};

struct Entry {
    u64 address;
    u64 size;
    u64 first; // the first min(size, 8) bytes, little-endian, zero-padded
    u64 tsc;
    u32 source;
    u32 tid;
};

inline constexpr u64 kRingEntries = 1ull << 20;
inline constexpr u64 kHitEntries = 256;
// The value whose appearance in guest memory the log watches for.
inline constexpr u64 kPattern = 0x5300000000ull;

// VARDENNE_WRITE_LOG as an integer, read once (0 when unset).
int Mode();
bool Enabled();

// Records when the mode is 1.
void Note(u64 address, const void* data, u64 size, Source source);
// Records when the mode is 2.
void NoteIntent(u64 address, const void* data, u64 size, Source source);
// Records unconditionally.
void Record(u64 address, const void* data, u64 size, Source source);

const char* SourceName(u32 source);

namespace Detail {
// Writes ever logged, and the entry of write n (valid for the newest 2^20).
u64 Head();
Entry At(u64 n);
u64 HitsHead();
Entry HitAt(u64 n);
} // namespace Detail

} // namespace Ps4WriteLog

extern "C" {
// Prints the fault's registers, the memory around rax and the logged writes near them on standard
// error; nothing when the log is off. `context` is the guest runtime's fault record.
void ps4gpu_dump_guest_writes(void* context);
}
