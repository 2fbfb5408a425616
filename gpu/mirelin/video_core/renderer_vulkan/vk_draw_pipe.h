// The draw pipe: a single-producer, single-consumer byte ring that carries self-contained draw,
// dispatch and task packets from the command-processor thread to the recording thread
// "ps4:DrawRec", which replays them while the command processor goes on decoding.
//
// Hand-over: a recorder that has run dry spins for a while (VARDENNE_PIPE_SPIN_US), giving the
// processor away between its clock checks, then sleeps. The producer wakes a sleeping recorder
// once per batch (WakeBatch packets or an eighth of the ring), not per packet, before it waits
// for anything else or turns to another queue (Kick), and whenever it must wait for the recorder
// itself (a drain, a full ring); such a wait pauses briefly (256 pauses, a few microseconds) and
// then sleeps until the recorder reports that it has passed the awaited position, so neither side
// holds a processor that other threads want while it waits.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <thread>

#include "common/types.h"

namespace Vulkan {

class alignas(64) DrawPipe {
public:
    // Replays one packet on the recording thread.
    using Handler = void (*)(void* context, const u8* payload, u32 size);

    struct Header {
        u32 size;    // slot length including this header, a multiple of 64; 0 ends the lap
        u32 payload; // bytes written after the header
    };

    // Drain reasons: 0..255 are the PM4 opcode that caused the drain.
    enum Reason : u32 {
        ReasonConstRam = 256,
        ReasonCommands = 257,
        ReasonCompute = 258,
        ReasonSubmissionEnd = 259,
        ReasonDraw = 260,
        ReasonRasterizer = 261,
        NumReasons = 262,
    };

    static constexpr u64 Capacity = 16777216;
    // A sleeping recorder is woken once this many packets wait, or a ring's eighth of bytes.
    static constexpr u32 WakeBatch = 16;

    // `capacity` (a power of two, at least 256 bytes) is for tests that need the ring to wrap.
    DrawPipe(Handler handler, void* context, u64 capacity = Capacity);
    ~DrawPipe();

    DrawPipe(const DrawPipe&) = delete;
    DrawPipe& operator=(const DrawPipe&) = delete;

    static void* operator new(std::size_t size) {
        return ::operator new(size, std::align_val_t{64});
    }
    static void operator delete(void* pointer) {
        ::operator delete(pointer, std::align_val_t{64});
    }

    // Producer side (command-processor thread): reserves a slot for up to `size` payload bytes
    // and returns where the payload goes; Commit publishes it with the bytes actually written.
    u8* Begin(u32 size);
    void Commit(u32 payload);

    // Waits until the recording thread has replayed everything committed and counts the drain
    // under `reason` (above 261 counted as 261). Returns the cycles waited, 0 when idle already.
    // Only the producer may call it.
    u64 Drain(u32 reason);
    // Wakes a sleeping recorder when packets wait for it that did not fill a batch yet. Only
    // the producer may call it, before it waits for something else or pauses.
    void Kick();

    u64 Head() const {
        return head;
    }
    bool Reached(u64 position) const {
        return consumed.load(std::memory_order_acquire) >= position;
    }
    bool Idle() const {
        return consumed.load(std::memory_order_acquire) == head;
    }
    static bool OnStageB() {
        return on_stage_b;
    }
    u32 StageBThreadId() const {
        return stage_b_tid.load(std::memory_order_acquire);
    }

    // Statistics, owned by the producer except `busy_cycles`.
    std::array<u64, NumReasons> drains_by_reason{};
    std::array<u64, NumReasons> cycles_by_reason{};
    u64 packets = 0;
    std::atomic<u64> drains{0}; // written by the producer only; others may watch it
    u64 drain_cycles = 0;
    u64 wakes = 0;       // wake-ups of a sleeping recorder
    u64 waits = 0;       // waits of the producer that went to sleep
    std::atomic<u64> busy_cycles{0};

private:
    void Run(std::stop_token stop);
    // Producer: waits until the recorder has passed `position`, waking it first when it sleeps.
    void WaitConsumed(u64 position);
    void WakeRecorder();
    // Recorder: tells a producer that waits for a position at or below `at`.
    void ReportProgress(u64 at);

    const u64 capacity;
    Handler handler;
    void* context;
    std::unique_ptr<u8[]> ring;
    u64 head = 0;
    u32 pending_size = 0;
    // Packets and bytes committed while the recorder slept, not yet followed by a wake-up.
    u32 unwoken_packets = 0;
    u64 unwoken_bytes = 0;

    alignas(64) std::atomic<u64> published{0};
    alignas(64) std::atomic<u64> consumed{0};
    alignas(64) std::atomic<u32> wake{0};
    std::atomic<bool> sleeping{false};
    // The position a sleeping producer waits for (0: none), and the count the recorder raises
    // when it passes it.
    alignas(64) std::atomic<u64> wanted{0};
    std::atomic<u32> progress{0};
    std::atomic<u32> stage_b_tid{0};
    std::jthread thread;

    static thread_local bool on_stage_b;
};

// Microseconds the recording thread spins before it sleeps: `value` (VARDENNE_PIPE_SPIN_US) as a
// decimal number, below 1 meaning 0; unset, 50 with fewer than 12 usable processors, else 200.
// `affinity_count` 0 means the affinity mask could not be read: `hardware_concurrency` decides.
u32 PipeSpinMicros(const char* value, u32 affinity_count, u32 hardware_concurrency);

} // namespace Vulkan
