// Draw preparation: the pre-scan of submissions, the scanner that turns each submission into a
// register delta, and the workers that prepare the draws.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "common/detail.h"
#include "common/thread.h"
#include "fault/fault.h"
#include "shader_recompiler/info.h"
#include "toggle/toggle.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"

namespace AmdGpu {

// Copies the final contents of the dirty blocks, so repeated writes to one block cost a single
// copy. The data is packed: the words of `blocks[i]` start at `i * BlockWords`, which Apply relies
// on.
void RegDelta::Capture(const Regs& regs, const RegDirty& dirty) {
    reset = dirty.reset;
    blocks.clear();
    words.clear();
    for (u32 b = 0; b < RegDirty::NumBlocks; ++b) {
        if (dirty.blocks.test(b)) {
            blocks.push_back(static_cast<u16>(b));
            const u32* src = regs.reg_array.data() + b * RegDirty::BlockWords;
            words.insert(words.end(), src, src + RegDirty::BlockWords);
        }
    }
}

// The defaults must go in first, since setting them afterwards would wipe the captured blocks.
// Blocks not listed keep what `regs` held before, so deltas have to be applied in submission
// order.
void RegDelta::Apply(Regs& regs) const {
    if (reset) {
        regs.SetDefaults();
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::memcpy(regs.reg_array.data() + u32{blocks[i]} * RegDirty::BlockWords,
                    words.data() + i * RegDirty::BlockWords, RegDirty::BlockWords * sizeof(u32));
    }
}

} // namespace AmdGpu

namespace Vulkan {

namespace {

constexpr u32 OpDrawIndex2 = 39;
constexpr u32 OpDrawIndexAuto = 45;
constexpr u32 OpDrawIndexOffset2 = 53;

// Build counts draws with this test and WorkerLoop numbers them with it. NextDraw hands them out
// by that number, so a new draw opcode must be added here for both at once.
bool IsDrawOpcode(u32 opcode) {
    return opcode == OpDrawIndex2 || opcode == OpDrawIndexAuto || opcode == OpDrawIndexOffset2;
}

// Walks the top-level packets: a type-2 header is one dword, a type-3 packet advances by
// ((count + 1) & 0x3FFF) + 1 dwords; a type-0 or type-1 header, a type-3 packet that runs past
// the end, or one shorter than its opcode's fields (where the command processor stops the run)
// ends the walk. `on_packet` gets each type-3 header and whether its whole body (count + 2
// dwords, at least the fields of its opcode) lies inside the buffer; only then may it be read.
template <typename F>
void WalkPackets(std::span<const u32> commands, F&& on_packet) {
    std::size_t pos = 0;
    while (pos < commands.size()) {
        const u32 header = commands[pos];
        const u32 type = header >> 30;
        if (type == 2) {
            ++pos;
            continue;
        }
        if (type != 3) {
            return;
        }
        const u32 count = (header >> 16) & 0x3FFF;
        // Count 0 advances by 2 dwords and count 0x3FFE by 0x4000, both equal to `length` below.
        // Only count 0x3FFF differs: it wraps to an advance of 1 while `length` is 0x4001.
        const std::size_t advance = ((count + 1) & 0x3FFF) + 1;
        if (advance > commands.size() - pos) {
            return;
        }
        const u64 length = u64{count} + 2;
        const auto opcode = static_cast<AmdGpu::PM4ItOpcode>((header >> 8) & 0xFF);
        if (length < AmdGpu::MinPacketDwords(AmdGpu::PM4Ring::Graphics, opcode)) {
            return;
        }
        const bool whole = length <= commands.size() - pos;
        on_packet(reinterpret_cast<const AmdGpu::PM4Type3Header*>(&commands[pos]), whole);
        pos += advance;
    }
}

// Applies a packet's register effects when its body is readable. A header whose count claims
// more than the buffer holds (count 0x3FFF advances by one dword) changes no register.
void ApplyPacket(AmdGpu::Regs& regs, const AmdGpu::PM4Type3Header* header, bool whole,
                 u64& checksum, AmdGpu::RegDirty* dirty) {
    if (whole) {
        AmdGpu::ApplyGraphicsRegisterPacket(regs, header, checksum, dirty);
    }
}

// Applies to the calling thread only; on Linux, setpriority given a thread ID changes that thread
// and not the whole process. Each background thread therefore calls it for itself.
void SetIdlePriority() {
#ifdef _WIN32
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
#else
    // Lowering a thread's priority needs no privilege.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
#endif
}

// Prefers the affinity mask, which can be smaller than the machine. The fallback may report 0 when
// the count is unknown, hence the minimum of 1.
u32 LogicalProcessors() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return static_cast<u32>(n);
        }
    }
#elif defined(_WIN32)
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
        process_mask != 0) {
        return static_cast<u32>(std::popcount(static_cast<u64>(process_mask)));
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

// Rounding `used` up to an even count keeps reservations at 8-byte offsets: after 5 words the next
// one starts at word 6. A request above ChunkWords gets a chunk of its own size, after which
// `used` exceeds ChunkWords; that is tested before the subtraction, which would otherwise wrap.
// Opening a new chunk leaves earlier pointers valid, because the arrays themselves do not move.
u32* FlatArena::Reserve(u64 words) {
    used = (used + 1) & ~u64{1};
    if (chunks.empty() || used > ChunkWords || ChunkWords - used < words) {
        const u64 size = std::max<u64>(ChunkWords, words);
        chunks.push_back(std::make_unique<u32[]>(size)); // zero-filled
        used = 0;
    }
    u32* const dst = chunks.back().get() + used;
    used += words;
    return dst;
}

// Ownership passes to the caller while the arrays stay where they are, so pointers from Reserve
// remain good as long as the result lives. Clear then makes the arena start over with a new chunk.
std::vector<std::unique_ptr<u32[]>> FlatArena::TakeChunks() {
    std::vector<std::unique_ptr<u32[]>> out = std::move(chunks);
    Clear();
    return out;
}

void FlatArena::Clear() {
    chunks.clear();
    used = 0;
}

// Joins overlapping or touching buffers into ranges and records the range of each non-empty
// buffer. Buffers at [0x1000, 0x1100) and [0x1100, 0x1200) give one range [0x1000, 0x1200) and the
// indices 0, 0. Empty buffers get no entry, so `range_index` is not parallel to `buffers`: a
// reader has to skip the same ones.
void MergeVertexRanges(std::span<const AmdGpu::Buffer> buffers, std::vector<VertexRange>& ranges,
                       std::vector<u8>& range_index) {
    ranges.clear();
    range_index.clear();
    const auto range_of = [](const AmdGpu::Buffer& buffer) -> VertexRange {
        // Stride 0 counts as one byte per record, so 64 records cover 64 bytes. A zero size or a
        // null base yields end equal to base, the mark for an empty buffer tested below.
        const u64 size = std::max<u64>(buffer.stride.Value(), 1) * u64{buffer.num_records.Value()};
        const VAddr base = buffer.base_address.Value();
        return {base, size == 0 || base == 0 ? base : base + size};
    };
    std::vector<VertexRange> sorted;
    for (const AmdGpu::Buffer& buffer : buffers) {
        const VertexRange r = range_of(buffer);
        if (r.end != r.base) {
            sorted.push_back(r);
        }
    }
    // Ordering by base lets the merge compare with the last range only; unsorted input could leave
    // overlapping ranges apart.
    std::sort(sorted.begin(), sorted.end(),
              [](const VertexRange& a, const VertexRange& b) { return a.base < b.base; });
    for (const VertexRange& r : sorted) {
        if (!ranges.empty() && r.base <= ranges.back().end) {
            ranges.back().end = std::max(ranges.back().end, r.end);
        } else {
            ranges.push_back(r);
        }
    }
    for (const AmdGpu::Buffer& buffer : buffers) {
        const VertexRange r = range_of(buffer);
        if (r.end == r.base) {
            continue;
        }
        // The search succeeds because each non-empty buffer went into one of the merged ranges.
        // The index is stored in 8 bits, so callers must stay within 256 ranges.
        std::size_t i = 0;
        while (i < ranges.size() && !(ranges[i].base <= r.base && r.base < ranges[i].end)) {
            ++i;
        }
        range_index.push_back(static_cast<u8>(i));
    }
}

// Null, empty, non-numeric, zero and negative text all give 0, which turns preparation off.
// Trailing text is ignored, and a number too large for strtoll saturates and is then capped at
// MaxWorkers.
u32 DrawPreparation::ParseWorkerCount(const char* value) {
    if (value == nullptr || *value == '\0') {
        return 0;
    }
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(value, &end, 10);
    if (end == value) {
        return 0;
    }
    if (n <= 0) {
        return 0; // also a large negative value that overflowed
    }
    return static_cast<u32>(std::min<long long>(n, MaxWorkers));
}

// With zero workers neither threads nor register copies are created, and the other methods return
// early on that count. The factory runs on the constructing thread; each preparer is then moved
// into its worker. The threads start at once but wait until BeginSubmission supplies the first
// register state.
DrawPreparation::DrawPreparation(PreparerFactory factory) {
    worker_count = ParseWorkerCount(std::getenv("VARDENNE_PREP_WORKERS"));
    frame_stats = std::getenv("VARDENNE_FRAME_STATS") != nullptr;
    if (worker_count != 0) {
        initial_regs = std::make_unique<AmdGpu::Regs>();
        tail_regs = std::make_unique<AmdGpu::Regs>();
        scanner = std::jthread([this](std::stop_token stop) { ScannerLoop(stop); });
        workers.reserve(worker_count);
        for (u32 i = 0; i < worker_count; ++i) {
            workers.emplace_back(
                [this, i, preparer = factory(i)](std::stop_token stop) mutable {
                    WorkerLoop(stop, i, std::move(preparer));
                });
        }
    }
    Common::Detail("GPU: draw preparation workers: {} (+1 scanner, {} hardware threads)", worker_count,
                   LogicalProcessors());
}

// Stop is requested from every thread before the first join, so they wind down together. The queue
// is released only after all of them have ended, because they index into it.
DrawPreparation::~DrawPreparation() {
    for (auto& worker : workers) {
        worker.request_stop();
    }
    scanner.request_stop();
    {
        std::lock_guard lock{mutex};
        cv.notify_all();
    }
    for (auto it = workers.rbegin(); it != workers.rend(); ++it) {
        if (it->joinable()) {
            it->join();
        }
    }
    if (scanner.joinable()) {
        scanner.join();
    }
    current.reset();
    submissions.clear();
}

// Copies the commands, so scanner and workers do not depend on the caller's buffer. It touches no
// shared state and needs no lock. Without workers it returns null, which Enqueue ignores.
std::shared_ptr<DrawPreparation::Submission> DrawPreparation::Build(
    std::span<const u32> commands) const {
    if (worker_count == 0) {
        return nullptr;
    }
    auto submission = std::make_shared<Submission>();
    submission->commands.assign(commands.begin(), commands.end());
    u32 draws = 0;
    WalkPackets(commands, [&](const AmdGpu::PM4Type3Header* header, bool) {
        draws += IsDrawOpcode((header->raw >> 8) & 0xFF) ? 1 : 0;
    });
    submission->num_draws = draws;
    submission->draws = std::make_unique<PreparedDraw[]>(draws);
    return submission;
}

// Other methods find a submission at index `seq - front->seq`, so sequence numbers must be
// enqueued in order and without gaps.
void DrawPreparation::Enqueue(u64 seq, std::shared_ptr<Submission> submission) {
    if (!submission) {
        return;
    }
    submission->seq = seq;
    std::lock_guard lock{mutex};
    submissions.push_back(std::move(submission));
    cv.notify_all();
}

// Call it before the submission's packets are executed, as `regs` and `checksum` must describe the
// state at its start. The first call supplies the baseline the threads wait for; later calls may
// move a lagging scanner forward. Finally it looks up the submission whose draws NextDraw will
// hand out.
void DrawPreparation::BeginSubmission(u64 seq, const AmdGpu::Regs& regs, u64 checksum) {
    current_draw = 0;
    current.reset();
    if (worker_count == 0) {
        return;
    }
    // Workers compare against this to pass over submissions already executed and to stop preparing
    // draws of one that has been overtaken.
    gpu_seq.store(seq, std::memory_order_release);
    std::lock_guard lock{mutex};
    if (!baseline_ready) {
        *initial_regs = regs;
        *tail_regs = regs;
        // `tail_regs` holds the registers just before submission `tail_seq`; adding the deltas
        // from there on rebuilds any later scanned state.
        initial_checksum = tail_checksum = checksum;
        baseline_seq = tail_seq = seq;
        baseline_ready = true;
        cv.notify_all();
    }
    // When the scanner lags by more than MaxScanLag, the backlog is dropped and the tail restarts
    // from the real registers. ScannerLoop notices that its position is below `tail_seq` and
    // reloads. A thread still working on a dropped submission holds its own reference.
    if (!submissions.empty() && tail_seq + MaxScanLag < seq && submissions.front()->seq < seq &&
        !submissions.front()->scanned.load(std::memory_order_acquire)) {
        *tail_regs = regs;
        tail_seq = seq;
        tail_checksum = checksum;
        while (!submissions.empty() && submissions.front()->seq < seq) {
            submissions.pop_front();
        }
        ++rebases;
        cv.notify_all();
    }
    if (!submissions.empty()) {
        // Testing the order first keeps the unsigned difference from wrapping. A submission that
        // is not queued leaves `current` null, and NextDraw then returns nothing.
        const u64 front = submissions.front()->seq;
        if (front <= seq && seq - front < submissions.size()) {
            current = submissions[seq - front];
        }
    }
}

// Must be called once per draw packet, in order. The index advances even while the toggle is off,
// so later draws still match their packets when it is turned on again. A returned draw may not be
// prepared yet; its `state` tells.
const PreparedDraw* DrawPreparation::NextDraw() {
    if (!current || current_draw >= current->num_draws) {
        return nullptr;
    }
    const PreparedDraw* draw = &current->draws[current_draw++];
    if (Ps4Toggle::Disabled(Ps4Toggle::DrawPreparation)) {
        return nullptr;
    }
    return draw;
}

// The type-erased reference keeps the prepared draws and their flat chunks alive after
// EndSubmission has let go of them.
std::shared_ptr<void> DrawPreparation::KeepCurrent() const {
    return current;
}

void DrawPreparation::EndSubmission() {
    if (current) {
        current->gpu_done.store(true, std::memory_order_release);
        current.reset();
    }
    if (worker_count == 0) {
        return;
    }
    std::lock_guard lock{mutex};
    Collect();
}

// Runs with the mutex held and removes finished submissions from the front. The delta of each one
// goes into `tail_regs` before removal, or the states of those behind it could no longer be
// rebuilt. An unscanned front stops the loop, as its delta does not exist yet; one older than the
// baseline is dropped unapplied, because the baseline already includes it.
void DrawPreparation::Collect() {
    while (!submissions.empty() && baseline_ready &&
           submissions.front()->gpu_done.load(std::memory_order_acquire)) {
        const Submission& front = *submissions.front();
        if (front.seq >= baseline_seq) {
            if (!front.scanned.load(std::memory_order_acquire)) {
                return;
            }
            front.delta.Apply(*tail_regs);
            tail_seq = front.seq + 1;
            tail_checksum = front.end_checksum;
        }
        submissions.pop_front();
    }
}

// The clock is read only at multiples of 1024 counted draws. The first such point just starts the
// timer; later ones print and reset the counters once 5 seconds have passed, and otherwise let
// them grow.
void DrawPreparation::Count(bool was_used) {
    ++(was_used ? used : unused);
    if (!frame_stats) {
        return;
    }
    const u32 sum = static_cast<u32>(used) + static_cast<u32>(unused);
    if (sum % 1024 != 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!stats_started) {
        stats_started = true;
        stats_since = now;
        return;
    }
    if (now - stats_since < std::chrono::seconds{5}) {
        return;
    }
    std::printf("Draw preparation: %llu prepared pipelines used, %llu not (%u workers, %llu "
                "scanner rebases)\n",
                static_cast<unsigned long long>(used), static_cast<unsigned long long>(unused),
                worker_count, static_cast<unsigned long long>(Rebases()));
    std::fflush(stdout);
    used = unused = 0;
    stats_since = now;
}

u64 DrawPreparation::Rebases() {
    std::lock_guard lock{mutex};
    return rebases;
}

std::size_t DrawPreparation::Queued() {
    std::lock_guard lock{mutex};
    return submissions.size();
}

// Decodes submissions strictly in sequence, carrying registers and checksum from one to the next.
// The lock is held to pick a submission and to publish the result, not while decoding.
void DrawPreparation::ScannerLoop(std::stop_token stop) {
    Common::ClearInheritedThreadPointer();
    SetIdlePriority(); // before the name, which marks the thread as started
    Common::SetCurrentThreadName("ps4:DrawScan");
    auto regs = std::make_unique<AmdGpu::Regs>();
    u64 checksum = 0;
    u64 next = 0;
    {
        std::unique_lock lock{mutex};
        if (!cv.wait(lock, stop, [&] { return baseline_ready; })) {
            return;
        }
        *regs = *initial_regs;
        checksum = initial_checksum;
        next = baseline_seq;
    }
    AmdGpu::RegDirty dirty;
    while (!stop.stop_requested()) {
        std::shared_ptr<Submission> submission;
        {
            std::unique_lock lock{mutex};
            const bool woke = cv.wait(lock, stop, [&] {
                return next < tail_seq ||
                       (!submissions.empty() && submissions.front()->seq <= next &&
                        submissions.back()->seq >= next);
            });
            if (!woke) {
                return;
            }
            // The tail was moved past the scanner by a rebase. After the reload the wait is
            // repeated, because submission `tail_seq` may not be queued.
            if (next < tail_seq) {
                *regs = *tail_regs;
                checksum = tail_checksum;
                next = tail_seq;
                continue;
            }
            submission = submissions[next - submissions.front()->seq];
        }
        // Lets a worker compute the checksum at each draw without replaying earlier submissions.
        submission->start_checksum = checksum;
        dirty.Clear();
        WalkPackets(submission->commands, [&](const AmdGpu::PM4Type3Header* header, bool whole) {
            ApplyPacket(*regs, header, whole, checksum, &dirty);
        });
        submission->delta.Capture(*regs, dirty);
        submission->end_checksum = checksum;
        {
            std::lock_guard lock{mutex};
            // Delta and checksums are complete before this store, so a reader that sees the flag
            // with acquire may use them. Holding the mutex keeps a waiter from missing the change
            // between its check and its sleep.
            submission->scanned.store(true, std::memory_order_release);
            cv.notify_all();
        }
        ++next;
    }
}

bool DrawPreparation::PrepareGuarded(DrawPreparer& preparer, const AmdGpu::Regs& regs,
                                     PreparedDraw& draw, FlatArena& arena) {
    // The guest memory the preparer reads (programs, resource tables, descriptors, vertex
    // buffers) may have been unmapped since submission: a fault ends this draw only.
    // A guest read that fails without faulting (memory the guest unmapped) ends it the same way
    // instead of stopping the process.
    const bool declined = VideoCore::ThreadDeclinesPageFaults();
    const bool escaping = Shader::Detail::GuestReadFailuresEscape();
    VideoCore::SetThreadDeclinesPageFaults(true);
    Shader::Detail::SetGuestReadFailuresEscape(true);
    // Stays false when recovery cuts the call short, so a fault counts as a refusal and WorkerLoop
    // marks the draw Unavailable.
    bool prepared = false;
    RunWithFaultRecovery([&] { prepared = preparer.Prepare(regs, draw, arena); });
    VideoCore::SetThreadDeclinesPageFaults(declined);
    Shader::Detail::SetGuestReadFailuresEscape(escaping);
    return prepared;
}

// Claims one scanned submission at a time, brings a private register copy to its start, then
// replays its packets and prepares each draw with the registers in force at that point. Several
// workers can thus handle different submissions at once.
void DrawPreparation::WorkerLoop(std::stop_token stop, u32 index,
                                 std::unique_ptr<DrawPreparer> preparer) {
    Common::ClearInheritedThreadPointer();
    runtime_fault_thread_init();
    SetIdlePriority();
    Common::SetCurrentThreadName(("ps4:DrawPrep" + std::to_string(index)).c_str());
    auto regs = std::make_unique<AmdGpu::Regs>();
    u64 position = NoPosition;
    FlatArena arena;
    std::vector<std::shared_ptr<Submission>> catch_up;
    while (!stop.stop_requested()) {
        std::shared_ptr<Submission> submission;
        {
            std::unique_lock lock{mutex};
            // Needs the mutex. With `gpu_seq` 7, `tail_seq` 6 and submissions 5 to 9 queued, 5 and
            // 6 are passed over; if 7 is claimed and 8 scanned, 8 is returned.
            const auto claimable = [&]() -> std::shared_ptr<Submission> {
                if (!baseline_ready) {
                    return nullptr;
                }
                const u64 gpu = gpu_seq.load(std::memory_order_acquire);
                for (const auto& s : submissions) {
                    if (s->seq < gpu || s->seq < tail_seq) {
                        continue;
                    }
                    if (!s->scanned.load(std::memory_order_acquire)) {
                        return nullptr; // scanned in sequence: none further on is
                    }
                    if (!s->claimed.load(std::memory_order_relaxed)) {
                        return s;
                    }
                }
                return nullptr;
            };
            if (!cv.wait(lock, stop, [&] { return (submission = claimable()) != nullptr; })) {
                return;
            }
            // Relaxed order suffices, since the flag is read and set under the mutex.
            submission->claimed.store(true, std::memory_order_relaxed);
            busy_workers.fetch_add(1, std::memory_order_relaxed);
            // The private copy is reusable only between the tail and the claimed submission. With
            // tail 5 and claim 8, position 6 needs deltas 6 and 7; position 4 is too old, so the
            // tail is copied and 5, 6 and 7 are applied.
            if (position == NoPosition || position < tail_seq || position > submission->seq) {
                *regs = *tail_regs;
                position = tail_seq;
            }
            catch_up.clear();
            const u64 front = submissions.front()->seq;
            for (u64 n = position; n < submission->seq; ++n) {
                // Holding references allows the deltas to be applied without the lock, even if the
                // queue drops these submissions meanwhile.
                catch_up.push_back(submissions[n - front]);
            }
        }
        for (const auto& skipped : catch_up) {
            skipped->delta.Apply(*regs);
        }
        catch_up.clear();
        u64 checksum = submission->start_checksum;
        arena.Clear();
        u32 i = 0;
        WalkPackets(submission->commands, [&](const AmdGpu::PM4Type3Header* header, bool whole) {
            // No dirty tracking is needed here, as the scanner has already captured the delta.
            ApplyPacket(*regs, header, whole, checksum, nullptr);
            if (!IsDrawOpcode((header->raw >> 8) & 0xFF)) {
                return;
            }
            // Checked again for each draw: once the GPU side has moved on, preparation stops, but
            // the walk continues so that the registers end up at the submission's end.
            if (i < submission->num_draws &&
                submission->seq >= gpu_seq.load(std::memory_order_acquire)) {
                PreparedDraw& draw = submission->draws[i];
                if (PrepareGuarded(*preparer, *regs, draw, arena)) {
                    draw.reg_checksum = checksum;
                    // Stored last with release, so a reader that acquires Ready also sees the
                    // checksum and the prepared data.
                    draw.state.store(PreparedDraw::Ready, std::memory_order_release);
                } else {
                    draw.state.store(PreparedDraw::Unavailable, std::memory_order_release);
                    refused_draws.fetch_add(1, std::memory_order_relaxed);
                }
                prepared_draws.fetch_add(1, std::memory_order_release);
            }
            // Counts skipped draws too, keeping the numbering equal to NextDraw's.
            ++i;
        });
        // The submission now owns the memory reserved for its draws; without this, the next
        // `arena.Clear()` would free it.
        submission->flat_chunks = arena.TakeChunks();
        // The private registers now hold the state just before the next submission, which the next
        // claim can build on.
        position = submission->seq + 1;
        busy_workers.fetch_sub(1, std::memory_order_release);
    }
}

} // namespace Vulkan
