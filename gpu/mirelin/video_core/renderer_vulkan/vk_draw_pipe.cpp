#include "video_core/renderer_vulkan/vk_draw_pipe.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/thread.h"

namespace Vulkan {

thread_local bool DrawPipe::on_stage_b = false;

namespace {

constexpr u32 SlotLimit = 4u << 20;
// Pauses (a few microseconds) a waiting producer spends before it sleeps: a drain that the
// recorder is about to finish costs no sleep and wake-up.
constexpr u32 DrainPauses = 256;

u32 AffinityCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return 0;
    }
    return static_cast<u32>(CPU_COUNT(&set));
}

u32 SpinMicros() {
    static const u32 micros = PipeSpinMicros(std::getenv("VARDENNE_PIPE_SPIN_US"), AffinityCount(),
                                             std::thread::hardware_concurrency());
    return micros;
}

} // namespace

u32 PipeSpinMicros(const char* value, u32 affinity_count, u32 hardware_concurrency) {
    if (value != nullptr) {
        char* end = nullptr;
        const long long parsed = std::strtoll(value, &end, 10);
        if (end != value) {
            return parsed < 1 ? 0u : static_cast<u32>(std::min<long long>(parsed, 0xFFFFFFFFll));
        }
    }
    u32 processors = affinity_count != 0 ? affinity_count : std::max(hardware_concurrency, 1u);
    return processors < 12 ? 50u : 200u;
}

DrawPipe::DrawPipe(Handler handler_, void* context_, u64 capacity_)
    : capacity{capacity_}, handler{handler_}, context{context_},
      ring{std::make_unique<u8[]>(capacity_)} {
    ASSERT_MSG(capacity >= 256 && (capacity & (capacity - 1)) == 0,
               "Draw pipe capacity {} is not a power of two of at least 256", capacity);
    std::memset(ring.get(), 0, capacity);
    thread = std::jthread([this](std::stop_token stop) { Run(stop); });
}

DrawPipe::~DrawPipe() {
    Drain(ReasonRasterizer);
    thread.request_stop();
    // The increment releases the stop request: a recorder that reads the new count sees it, and
    // one that read the old count is woken by the change.
    wake.fetch_add(1, std::memory_order_seq_cst);
    wake.notify_one();
    thread.join();
}

void DrawPipe::WakeRecorder() {
    unwoken_packets = 0;
    unwoken_bytes = 0;
    ++wakes;
    wake.fetch_add(1, std::memory_order_seq_cst);
    wake.notify_one();
}

void DrawPipe::WaitConsumed(u64 position) {
    if (consumed.load(std::memory_order_acquire) >= position) {
        return;
    }
    // Packets may wait for a batch that will not come now. A recorder that went to sleep had
    // caught up with `published` when it looked last, so it needs the wake-up only when it
    // sleeps (the exchange of `published` and the load of `sleeping` pair with the recorder's
    // exchange of `sleeping` and its load of `published`).
    if (sleeping.load(std::memory_order_seq_cst)) {
        WakeRecorder();
    }
    for (u32 spins = 0; spins < DrainPauses; ++spins) {
        if (consumed.load(std::memory_order_acquire) >= position) {
            return;
        }
        _mm_pause();
    }
    ++waits;
    for (;;) {
        const u32 seen = progress.load(std::memory_order_seq_cst);
        wanted.store(position, std::memory_order_seq_cst);
        if (consumed.load(std::memory_order_seq_cst) >= position) {
            break;
        }
        progress.wait(seen, std::memory_order_seq_cst);
    }
    wanted.store(0, std::memory_order_relaxed);
}

void DrawPipe::ReportProgress(u64 at) {
    u64 awaited = wanted.load(std::memory_order_seq_cst);
    if (awaited != 0 && at >= awaited &&
        wanted.compare_exchange_strong(awaited, 0, std::memory_order_seq_cst)) {
        progress.fetch_add(1, std::memory_order_seq_cst);
        progress.notify_one();
    }
}

u8* DrawPipe::Begin(u32 size) {
    const u64 slot = (u64{size} + sizeof(Header) + 63) & ~u64{63};
    ASSERT_MSG(slot <= SlotLimit && slot <= capacity / 4,
               "Draw pipe packet of {} bytes is larger than a quarter of the ring", size);
    const u64 place = head & (capacity - 1);
    if (place + slot > capacity) {
        // The rest of this lap is too short: close it with an empty header once the consumer has
        // left the part of the next lap that the new packet will reuse.
        const u64 next_lap = head - place + capacity;
        WaitConsumed(next_lap - capacity);
        auto* end_header = reinterpret_cast<Header*>(ring.get() + place);
        end_header->size = 0;
        end_header->payload = 0;
        head = next_lap;
        published.exchange(head, std::memory_order_seq_cst);
    }
    if (head + slot > capacity) {
        WaitConsumed(head + slot - capacity);
    }
    pending_size = static_cast<u32>(slot);
    auto* header = reinterpret_cast<Header*>(ring.get() + (head & (capacity - 1)));
    header->size = pending_size;
    header->payload = 0;
    return reinterpret_cast<u8*>(header + 1);
}

void DrawPipe::Commit(u32 payload) {
    ASSERT_MSG(u64{payload} + sizeof(Header) <= pending_size,
               "Draw pipe packet wrote {} bytes into a slot of {}", payload, pending_size);
    reinterpret_cast<Header*>(ring.get() + (head & (capacity - 1)))->payload = payload;
    head += pending_size;
    published.exchange(head, std::memory_order_seq_cst);
    ++packets;
    if (!sleeping.load(std::memory_order_seq_cst)) {
        // An awake recorder finds the packet itself.
        unwoken_packets = 0;
        unwoken_bytes = 0;
        return;
    }
    // A sleeping recorder is woken once per batch; whoever waits for it wakes it sooner.
    ++unwoken_packets;
    unwoken_bytes += pending_size;
    if (unwoken_packets >= WakeBatch || unwoken_bytes >= capacity / 8) {
        WakeRecorder();
    }
}

void DrawPipe::Kick() {
    if (unwoken_packets != 0 && sleeping.load(std::memory_order_seq_cst)) {
        WakeRecorder();
    }
}

u64 DrawPipe::Drain(u32 reason) {
    if (consumed.load(std::memory_order_acquire) == head) {
        return 0;
    }
    const u32 index = std::min<u32>(reason, ReasonRasterizer);
    drains.store(drains.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    ++drains_by_reason[index];
    const u64 start = __rdtsc();
    WaitConsumed(head);
    const u64 cycles = __rdtsc() - start;
    drain_cycles += cycles;
    cycles_by_reason[index] += cycles;
    return cycles;
}

void DrawPipe::Run(std::stop_token stop) {
    Common::ClearInheritedThreadPointer();
    Common::SetCurrentThreadName("ps4:DrawRec");
    on_stage_b = true;
    stage_b_tid.store(static_cast<u32>(syscall(SYS_gettid)), std::memory_order_release);
    const auto spin_time = std::chrono::microseconds{SpinMicros()};
    u64 at = 0;
    for (;;) {
        if (at == published.load(std::memory_order_acquire)) {
            auto spin_start = std::chrono::steady_clock::now();
            u32 spins = 0;
            while (at == published.load(std::memory_order_acquire)) {
                if (stop.stop_requested()) {
                    return;
                }
                _mm_pause();
                if (++spins % 256 != 0) {
                    continue;
                }
                if (std::chrono::steady_clock::now() - spin_start < spin_time) {
                    // Other runnable threads of this processor (the producer among them, when
                    // the machine is busy) go first; alone, the yield returns at once.
                    std::this_thread::yield();
                    continue;
                }
                const u32 seen = wake.load(std::memory_order_seq_cst);
                sleeping.exchange(true, std::memory_order_seq_cst);
                if (at == published.load(std::memory_order_seq_cst) && !stop.stop_requested()) {
                    wake.wait(seen, std::memory_order_seq_cst);
                }
                sleeping.store(false, std::memory_order_release);
                spin_start = std::chrono::steady_clock::now();
            }
        }
        const auto* header = reinterpret_cast<const Header*>(ring.get() + (at & (capacity - 1)));
        if (header->size == 0) {
            at = (at | (capacity - 1)) + 1;
        } else {
            const u64 start = __rdtsc();
            handler(context, reinterpret_cast<const u8*>(header + 1), header->payload);
            busy_cycles.fetch_add(__rdtsc() - start, std::memory_order_relaxed);
            at += header->size;
        }
        consumed.store(at, std::memory_order_seq_cst);
        ReportProgress(at);
    }
}

} // namespace Vulkan
