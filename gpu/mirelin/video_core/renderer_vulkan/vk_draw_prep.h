// Draw preparation: follows the register state through every submitted graphics command buffer
// on threads of its own and prepares each draw ahead of the command processor, which later uses a
// prepared record only when its register checksum equals the live one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/gpu_services.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_prepared.h"

namespace AmdGpu {

struct Buffer;

// The register blocks one submission changed, with their final values.
struct RegDelta {
    bool reset = false;        // the submission held a clear-state packet
    std::vector<u16> blocks;   // block numbers, ascending
    std::vector<u32> words;    // RegDirty::BlockWords words per listed block, same sequence

    void Capture(const Regs& regs, const RegDirty& dirty);
    void Apply(Regs& regs) const;
};

} // namespace AmdGpu

namespace Vulkan {

class PipelineCache;

// Per-worker storage for the arrays a prepared draw points to. Chunks move to the submission in
// one step, so pointers into them stay valid as long as the submission lives.
class FlatArena {
public:
    static constexpr u32 ChunkWords = 16384;

    // Copies the elements into the arena (8-byte aligned) and returns the copy's address.
    template <typename T>
    const T* AppendArray(std::span<const T> items) {
        static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 8);
        u32* const dst = Reserve((items.size_bytes() + 3) / 4);
        if (!items.empty()) {
            std::memcpy(dst, items.data(), items.size_bytes());
        }
        return reinterpret_cast<const T*>(dst);
    }

    // Hands the chunks over and empties the arena.
    std::vector<std::unique_ptr<u32[]>> TakeChunks();
    void Clear();

    [[nodiscard]] std::size_t NumChunks() const {
        return chunks.size();
    }

private:
    u32* Reserve(u64 words);

    std::vector<std::unique_ptr<u32[]>> chunks;
    u64 used = 0; // words used in the last chunk
};

// A guest address range [base, end) of vertex buffer memory.
struct VertexRange {
    VAddr base;
    VAddr end;
};

// The vertex memory ranges of a draw's buffers: sorted and merged (touching ranges join), and for
// every buffer with memory (non-zero base and size) the position of its merged range. Sizes are
// max(stride, 1) * num_records in 64 bits, so a large buffer never loses its range.
void MergeVertexRanges(std::span<const AmdGpu::Buffer> buffers, std::vector<VertexRange>& ranges,
                       std::vector<u8>& range_index);

// What a worker does for one draw once the register file holds the state right after the draw
// packet. Fills the record's key and stages (arrays into the arena); false when the draw cannot
// be prepared. Guest memory it reads may fault: the worker guards the whole call.
class DrawPreparer {
public:
    virtual ~DrawPreparer() = default;
    virtual bool Prepare(const AmdGpu::Regs& regs, PreparedDraw& draw, FlatArena& arena) = 0;
};

class DrawPreparation {
public:
    static constexpr u32 MaxWorkers = 16;
    static constexpr u64 MaxScanLag = 64;
    static constexpr u64 NoPosition = ~u64{0};

    struct Submission : AmdGpu::DrawSubmission {
        u64 seq = 0;
        std::vector<u32> commands;
        std::unique_ptr<PreparedDraw[]> draws;
        u32 num_draws = 0;
        std::vector<std::unique_ptr<u32[]>> flat_chunks;
        u64 start_checksum = 0;
        u64 end_checksum = 0;
        AmdGpu::RegDelta delta;
        std::atomic<bool> scanned{false};
        std::atomic<bool> claimed{false};
        std::atomic<bool> gpu_done{false};
    };

    // Makes one preparer per worker, called on the constructing thread.
    using PreparerFactory = std::function<std::unique_ptr<DrawPreparer>(u32 index)>;

    // Reads VARDENNE_PREP_WORKERS, starts the threads and prints the start-up line.
    explicit DrawPreparation(PreparerFactory factory);
    ~DrawPreparation();

    DrawPreparation(const DrawPreparation&) = delete;
    DrawPreparation& operator=(const DrawPreparation&) = delete;

    // The worker count a VARDENNE_PREP_WORKERS value asks for: decimal, clamped to 0..16; unset or
    // not a number gives 0.
    static u32 ParseWorkerCount(const char* value);

    // Submitting thread: a private copy of the command buffer with one record per draw packet
    // (null when the feature is off).
    std::shared_ptr<Submission> Build(std::span<const u32> commands) const;
    void Enqueue(u64 seq, std::shared_ptr<Submission> submission);

    // Command-processor thread.
    void BeginSubmission(u64 seq, const AmdGpu::Regs& regs, u64 checksum);
    const PreparedDraw* NextDraw();
    std::shared_ptr<void> KeepCurrent() const;
    void EndSubmission();
    void Count(bool was_used);

    [[nodiscard]] bool Enabled() const {
        return worker_count != 0;
    }
    [[nodiscard]] u32 WorkerCount() const {
        return worker_count;
    }
    [[nodiscard]] u64 Rebases();
    [[nodiscard]] u64 Used() const {
        return used;
    }
    [[nodiscard]] u64 Unused() const {
        return unused;
    }
    // Draws the workers have finished: prepared, and refused by the preparer (or ended by a
    // fault while preparing).
    [[nodiscard]] u64 PreparedDraws() const {
        return prepared_draws.load(std::memory_order_acquire);
    }
    [[nodiscard]] u64 RefusedDraws() const {
        return refused_draws.load(std::memory_order_acquire);
    }
    // Workers between claiming a submission and finishing its walk.
    [[nodiscard]] u32 BusyWorkers() const {
        return busy_workers.load(std::memory_order_acquire);
    }
    // The submission the command processor is executing (or last began).
    [[nodiscard]] u64 GpuSeq() const {
        return gpu_seq.load(std::memory_order_acquire);
    }

    // The command processor's view of this object.
    AmdGpu::DrawPreparationInterface& CommandProcessorSide() {
        return bridge;
    }
    // Submissions queued and not yet collected.
    [[nodiscard]] std::size_t Queued();

private:
    class Bridge final : public AmdGpu::DrawPreparationInterface {
    public:
        explicit Bridge(DrawPreparation& prep_) : prep{prep_} {}
        std::shared_ptr<AmdGpu::DrawSubmission> Build(std::span<const u32> dcb) override {
            return prep.Build(dcb);
        }
        void Enqueue(u64 seq, std::shared_ptr<AmdGpu::DrawSubmission> submission) override {
            prep.Enqueue(seq, std::static_pointer_cast<Submission>(std::move(submission)));
        }
        void BeginSubmission(u64 seq, const AmdGpu::Regs& regs, u64 checksum) override {
            prep.BeginSubmission(seq, regs, checksum);
        }
        const AmdGpu::PreparedDraw* NextDraw() override {
            return prep.NextDraw();
        }
        void EndSubmission() override {
            prep.EndSubmission();
        }

    private:
        DrawPreparation& prep;
    };

    void Collect(); // under mutex
    void ScannerLoop(std::stop_token stop);
    void WorkerLoop(std::stop_token stop, u32 index, std::unique_ptr<DrawPreparer> preparer);
    bool PrepareGuarded(DrawPreparer& preparer, const AmdGpu::Regs& regs, PreparedDraw& draw,
                        FlatArena& arena);

    std::unique_ptr<AmdGpu::Regs> initial_regs;
    u64 initial_checksum = 0;
    u64 baseline_seq = 0;
    std::unique_ptr<AmdGpu::Regs> tail_regs;
    u64 tail_seq = 0;
    u64 tail_checksum = 0;
    u64 rebases = 0;
    bool baseline_ready = false;
    std::mutex mutex;
    std::condition_variable_any cv;
    std::deque<std::shared_ptr<Submission>> submissions;
    std::atomic<u64> gpu_seq{0};
    std::shared_ptr<Submission> current;
    u32 current_draw = 0;
    u64 used = 0;
    u64 unused = 0;
    u32 worker_count = 0;
    bool frame_stats = false;
    bool stats_started = false;
    std::chrono::steady_clock::time_point stats_since{};
    std::atomic<u64> prepared_draws{0};
    std::atomic<u64> refused_draws{0};
    std::atomic<u32> busy_workers{0};
    Bridge bridge{*this};
    std::jthread scanner;
    std::vector<std::jthread> workers;
};

// One preparer per worker over the pipeline cache: the draw's key and stages, the stages' guest
// descriptors and image hashes, and the draw's vertex input.
DrawPreparation::PreparerFactory CachePreparers(PipelineCache& cache);

} // namespace Vulkan
