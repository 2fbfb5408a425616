// The background warm-up's state: stored pipelines read by one low-priority worker, built by the
// others, and handed to the pipeline cache a few at a time on the GPU thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <tsl/robin_map.h>

#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_warmup.h"

namespace Vulkan {

// A queue between threads.
template <typename T>
class WarmupInbox {
public:
    void Push(T item) {
        std::scoped_lock lock{mutex};
        items.push_back(std::move(item));
    }
    // Up to `count` items from the front.
    std::vector<T> Take(std::size_t count) {
        std::scoped_lock lock{mutex};
        const std::size_t n = std::min(count, items.size());
        std::vector<T> taken;
        taken.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            taken.push_back(std::move(items.front()));
            items.pop_front();
        }
        return taken;
    }
    bool Empty() const {
        std::scoped_lock lock{mutex};
        return items.empty();
    }

private:
    mutable std::mutex mutex;
    std::deque<T> items;
};

// One stored shader stage, read once and shared by every pipeline that uses it. Its loader (a
// warm-up worker, or the GPU thread when a draw needs the stage first) fills it and then sets
// `ready`; from then on only the GPU thread changes it.
struct PipelineCache::WarmStage {
    WarmStage(vk::Device device, u64 hash);
    ~WarmStage();
    WarmStage(const WarmStage&) = delete;
    WarmStage& operator=(const WarmStage&) = delete;

    // The empty records its loader decodes into.
    void MakeRecords();
    // Runs its loader's `load` (true when loaded) and returns what it did. A load that throws
    // (out of memory) is logged and leaves the stage without a module, as an unreadable one, so
    // that its loader still sets `ready` and a draw that waits for the stage compiles the
    // permutation itself.
    template <typename Load>
    bool TryLoad(Load&& load) noexcept {
        try {
            return load();
        } catch (const std::exception& e) {
            Unloaded(e.what());
        } catch (...) {
            Unloaded(nullptr);
        }
        return false;
    }

    vk::Device device;
    u64 hash = 0; // the permutation hash: the name of its metadata blob
    // Made by its loader (on a worker).
    std::unique_ptr<Program> program;
    std::unique_ptr<Shader::Info> effective_info;
    Shader::StageSpecialization spec{};
    std::optional<Shader::Gcn::FetchShaderData> fetch;
    std::size_t perm_idx = 0;
    u64 module_hash = 0; // of its SPIR-V, as its metadata carries it
    vk::ShaderModule module{};
    // Set (release) once loaded, with or without a module.
    std::atomic<bool> ready{false};
    // Handled by the GPU thread (or never to be: no module).
    bool merged = false;
    // The module belongs to a program of the cache now.
    bool module_kept = false;
    // Set by a successful merge: the effective record and the module a pipeline uses.
    const Shader::Info* info = nullptr;
    vk::ShaderModule result{};

private:
    void Unloaded(const char* what) noexcept;
};

struct PipelineCache::BackgroundWarmup {
    using Clock = std::chrono::steady_clock;

    // One pipeline read from its key blob.
    struct Entry {
        Clock::time_point queued{};
        bool compute = false;
        GraphicsPipelineKey graphics_key{};
        ComputePipelineKey compute_key{};
        GraphicsPipeline::SerializationSupport sdata{};
        std::array<std::shared_ptr<WarmStage>, Shader::NumLogicalStages> stages{};
    };
    // One pipeline built on a worker.
    // A finished build; without a pipeline when it failed, with the stage records it used.
    struct Built {
        GraphicsPipelineKey graphics_key{};
        ComputePipelineKey compute_key{};
        std::unique_ptr<GraphicsPipeline> graphics;
        std::unique_ptr<ComputePipeline> compute;
        std::array<const Shader::Info*, Shader::NumLogicalStages> failed_stages{};
    };

    // One stored permutation of a program, as the folder lists its SPIR-V.
    struct StoredPermutation {
        u64 index = 0;
        u64 hash = 0;         // its permutation hash
        bool settled = false; // merged, refused or unreadable: no longer held for the restore
    };

    // Every stored stage claimed by a loader, by permutation hash; guarded by `stages_mutex`.
    std::mutex stages_mutex;
    tsl::robin_map<u64, std::shared_ptr<WarmStage>> stages;
    // The stored permutations of each program (GPU thread only, after the start): a live
    // compilation takes none of their indices until they are settled.
    tsl::robin_map<u64, std::vector<StoredPermutation>> stored;
    std::vector<Entry> group; // read by the reader, waiting for their stages to load
    WarmupInbox<Entry> read;
    WarmupInbox<Built> built;
    std::atomic<u32> total{0};
    std::atomic<u32> done{0};
    std::atomic<bool> reading{true};
    std::atomic<bool> stopping{false};
    std::atomic<u64> reader_ns{0}, entry_ns{0}, shader_io_ns{0}, module_ns{0}, read_queue_ns{0},
        build_queue_ns{0}, build_ns{0};
    std::atomic<u32> entries{0}, modules{0}, submitted{0}, completed{0};
    // GPU thread only from here on.
    u64 pump_ns = 0;
    u64 pump_max_ns = 0;
    u64 pump_gap_max_ns = 0;
    u32 batches = 0;
    bool finished = false;
    u32 loaded = 0;
    u32 threads = 0;
    Clock::time_point started{};
    Clock::time_point last_batch{};
    std::optional<Clock::time_point> last_pump;
    Clock::time_point last_report{};
    // Last: its workers stop before the rest of the state goes.
    std::unique_ptr<WarmupPool> pool;
};

// Workers of the background warm-up: 1 below 5 hardware threads, else hardware threads - 2, at
// most 6.
[[nodiscard]] u32 BackgroundWarmupWorkers(u32 hardware_threads);

} // namespace Vulkan
