/*
 * Keeps the newest writes into guest memory in a fixed ring and prints the relevant ones when the
 * game faults. Note and NoteIntent filter by mode and pass on to Record, which claims a slot by
 * advancing an atomic count. Writes that contain kPattern are also copied to a second, smaller
 * ring, where other writes cannot push them out. The dump takes the fault's registers, then
 * searches both rings around their values.
 */
#include "shim/ps4_write_log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>
#include <x86intrin.h>

#include "fault/fault.h"
#include "fault/fault_host.h"

namespace Ps4WriteLog {

namespace {

// Works as a modulus because kRingEntries is a power of two: write number 2^20 lands in slot 0
// again, over the oldest entry.
constexpr u64 kRingMask = kRingEntries - 1;
// A fixed rate, not measured on the host, so printed ages are estimates: 1,500,000,000 ticks print
// as 0.500 s.
constexpr double kTscPerSecond = 3'000'000'000.0;
// The three block values belong together: 18 words of 8 bytes are 144 bytes, the 48 before rax
// plus the 96 from it on.
constexpr u64 kBlockBefore = 48;
constexpr u64 kBlockAfter = 96;
constexpr int kBlockWords = 18;
constexpr int kInBlockLines = 200;
constexpr int kValueLines = 40;
constexpr int kNearLines = 64;
constexpr u64 kNear = 4096;
constexpr u64 kHitScanLimit = 64;

// Static and never allocated: logging must work inside any thread at any time.
Entry ring[kRingEntries];
Entry hits[kHitEntries];
// Counts the writes ever logged and is no slot number; the newest entry is number head - 1,
// masked.
std::atomic<u64> head{0};
std::atomic<u64> hits_head{0};

u32 ThreadId() {
    thread_local const u32 tid = static_cast<u32>(gettid());
    return tid;
}

struct Register {
    const char* name;
    int index; // in FaultRecord::Reg order
};
// rax must stay first, since the dump takes values[0] as its block address, and the eight rows
// match the size of its array.
constexpr Register kRegisters[] = {{"rax", 0}, {"rbx", 3}, {"rcx", 1},  {"rdx", 2},
                                   {"rsi", 6}, {"rdi", 7}, {"r14", 14}, {"r15", 15}};

void PrintEntry(const char* label, const Entry& entry, u64 now) {
    const double age = static_cast<double>(now - entry.tsc) / kTscPerSecond;
    std::fprintf(stderr, "Write log: %s %s %#llx +%llu first %#llx tid %u, %.3f s before the fault\n",
                 label, SourceName(entry.source), static_cast<unsigned long long>(entry.address),
                 static_cast<unsigned long long>(entry.size),
                 static_cast<unsigned long long>(entry.first), entry.tid, age);
}

// Walks the newest entries, newest first, printing those that match, up to `limit` lines.
template <typename Match>
void Scan(const char* label, int limit, u64 now, Match&& match) {
    const u64 count = head.load(std::memory_order_acquire);
    // After a wrap only the newest 2^20 entries remain: with a count of 2^20 + 5, the walk ends at
    // write number 5.
    const u64 oldest = count > kRingEntries ? count - kRingEntries : 0;
    int printed = 0;
    for (u64 n = count; n > oldest && printed < limit; --n) {
        const Entry& entry = ring[(n - 1) & kRingMask];
        if (match(entry)) {
            PrintEntry(label, entry, now);
            ++printed;
        }
    }
}

} // namespace

int Mode() {
    static const int mode = [] {
        const char* value = std::getenv("VARDENNE_WRITE_LOG");
        return value != nullptr ? std::atoi(value) : 0;
    }();
    return mode;
}

bool Enabled() {
    // False in mode 2 as well, although NoteIntent is logging then.
    return Mode() == 1;
}

void Note(u64 address, const void* data, u64 size, Source source) {
    if (Mode() == 1) {
        Record(address, data, size, source);
    }
}

void NoteIntent(u64 address, const void* data, u64 size, Source source) {
    if (Mode() == 2) {
        Record(address, data, size, source);
    }
}

void Record(u64 address, const void* data, u64 size, Source source) {
    u64 first = 0;
    if (data != nullptr && size != 0) {
        std::memcpy(&first, data, size < 8 ? size : 8);
    }
    const u64 tsc = __rdtsc();
    const u32 tid = ThreadId();
    // Each caller gets its own write number, so threads fill different slots without a lock until
    // the count has gone once round the ring.
    Entry& slot = ring[head.fetch_add(1, std::memory_order_acq_rel) & kRingMask];
    slot.address = address;
    slot.size = size;
    slot.first = first;
    slot.tsc = tsc;
    slot.source = static_cast<u32>(source);
    slot.tid = tid;

    if (data == nullptr || size > kHitScanLimit) {
        return;
    }
    const auto* bytes = static_cast<const u8*>(data);
    // Only words aligned in guest memory are compared. A 16-byte write at 0x1004 checks 0x1008
    // (data bytes 4 to 11) and stops, as 0x1010 + 8 passes its end at 0x1014. The last condition
    // stops the loop when rounding up wraps past the top address.
    for (u64 word = (address + 7) & ~u64{7}; word + 8 <= address + size && word >= address;
         word += 8) {
        u64 value = 0;
        std::memcpy(&value, bytes + (word - address), 8);
        if (value == kPattern) {
            // A hit keeps the address of the matching word, not the start of the write, while the
            // size stays that of the whole write.
            hits[hits_head.fetch_add(1, std::memory_order_acq_rel) % kHitEntries] =
                Entry{word, size, kPattern, tsc, static_cast<u32>(source), tid};
        }
    }
}

const char* SourceName(u32 source) {
    switch (source) {
    case 0:
        return "backing";
    case 1:
        return "WriteData";
    case 2:
        return "fence";
    case 3:
        return "EOP (decoded)";
    case 4:
        return "WriteData (decoded)";
    case 5:
        return "EOS (decoded)";
    default:
        return "?";
    }
}

namespace Detail {

u64 Head() {
    return head.load(std::memory_order_acquire);
}

Entry At(u64 n) {
    // A number older than the ring's length yields the newer write that took its slot.
    return ring[n & kRingMask];
}

u64 HitsHead() {
    return hits_head.load(std::memory_order_acquire);
}

Entry HitAt(u64 n) {
    return hits[n % kHitEntries];
}

} // namespace Detail

} // namespace Ps4WriteLog

extern "C" void ps4gpu_dump_guest_writes(void* context) {
    using namespace Ps4WriteLog;
    if (Mode() == 0 || context == nullptr) {
        return;
    }
    const auto& record = *static_cast<const FaultRecord*>(context);
    const u64 now = __rdtsc();

    u64 values[8];
    for (int i = 0; i < 8; ++i) {
        values[i] = record.Reg(kRegisters[i].index);
        std::fprintf(stderr, "Write log: %s=%#llx\n", kRegisters[i].name,
                     static_cast<unsigned long long>(values[i]));
    }

    const u64 total_hits = hits_head.load(std::memory_order_acquire);
    const u64 shown_hits = total_hits < kHitEntries ? total_hits : kHitEntries;
    // Oldest first, unlike Scan: after 300 hits this prints numbers 44 to 299.
    for (u64 n = total_hits - shown_hits; n < total_hits; ++n) {
        PrintEntry("pattern", hits[n % kHitEntries], now);
    }

    // rax may hold anything: every word is read without faulting.
    const u64 rax = values[0];
    for (int i = 0; i < kBlockWords; ++i) {
        const u64 address = rax - kBlockBefore + static_cast<u64>(i) * 8;
        u64 word = 0;
        if (fault_host::SafeRead(address, &word, sizeof(word))) {
            std::fprintf(stderr, "Write log: [%#llx] = %#llx\n",
                         static_cast<unsigned long long>(address),
                         static_cast<unsigned long long>(word));
        } else {
            std::fprintf(stderr, "Write log: [%#llx] = unreadable\n",
                         static_cast<unsigned long long>(address));
        }
    }

    // Clamped, because a wrapped lower bound would be huge and match almost nothing: rax 0x10
    // gives the range 0 to 0x70.
    const u64 block_low = rax >= kBlockBefore ? rax - kBlockBefore : 0;
    const u64 block_high = rax + kBlockAfter;
    Scan("in block", kInBlockLines, now, [&](const Entry& entry) {
        return entry.address < block_high && entry.address + entry.size > block_low;
    });
    Scan("value 0x53", kValueLines, now, [](const Entry& entry) {
        // Wider than the pattern ring: either 32-bit half of the first eight bytes may hold the
        // value, so kPattern matches by its upper half.
        return static_cast<u32>(entry.first) == 0x53 || static_cast<u32>(entry.first >> 32) == 0x53;
    });
    Scan("near", kNearLines, now, [&](const Entry& entry) {
        for (const u64 r : values) {
            // A 16-byte write at 0x10000 matches register values from 0xF001 to 0x1100F.
            if (r + kNear > entry.address && r < entry.address + entry.size + kNear) {
                return true;
            }
        }
        return false;
    });
    std::fprintf(stderr, "Write log: %llu writes logged\n",
                 static_cast<unsigned long long>(head.load(std::memory_order_acquire)));
}
