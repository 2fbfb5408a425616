// Restoring stored pipelines at start-up: the device-profile test that decides whether the
// stored data may be used, the restoring of shader stages and pipelines from their blobs into the
// pipeline cache, the blocking warm-up (optionally with worker threads) and the choice of the
// start-up mode that the presenter makes once before any guest code runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <tsl/robin_map.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_keys.h"

namespace Serialization {
struct Archive;
}

namespace Vulkan {

class PipelineCache;

// A fixed set of worker threads that run jobs (callables returning bool) in arrival order.
// A background pool's workers are named "PS4:ShaderWarmup" and run at low priority; a blocking
// pool's keep no name and normal priority.
class WarmupPool {
public:
    using Job = std::function<bool()>;

    WarmupPool(u32 num_threads, bool background);
    // Drops the jobs not yet started and joins the workers after their current job.
    ~WarmupPool();
    WarmupPool(const WarmupPool&) = delete;
    WarmupPool& operator=(const WarmupPool&) = delete;

    void Push(Job job);
    // Returns when no job is queued or running; calls `tick` after every finished job and at
    // least every 50 ms while waiting.
    void Wait(const std::function<void()>& tick);
    // Drops the queued jobs and waits for the running ones.
    void Drain();
    // No job queued and none running.
    bool Idle();

    // Jobs that returned true; jobs that returned false or threw.
    std::atomic<u32> built{0};
    std::atomic<u32> failed{0};

private:
    void Run(bool background);

    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable idle;
    std::deque<Job> jobs;
    std::vector<std::thread> threads;
    u32 running = 0;
    bool closing = false;
};

// Workers of a parallel blocking warm-up: max(hardware threads, 3) - 2, at most 6; a count the
// platform cannot tell (0) is taken as 3.
[[nodiscard]] u32 BlockingWarmupWorkers(u32 hardware_threads);

// Restores stored pipelines into a pipeline cache and its pipeline maps. Runs on the thread that
// starts the renderer, while no draw is processed; warm-up workers only build pipelines from
// copies.
class PipelineWarmup {
public:
    using Progress = std::function<void(u32 done, u32 total)>;

    explicit PipelineWarmup(PipelineCache& cache);
    ~PipelineWarmup();
    PipelineWarmup(const PipelineWarmup&) = delete;
    PipelineWarmup& operator=(const PipelineWarmup&) = delete;

    // Opens the blob store and tests the stored device profile: true only when the stored data
    // was made for this device. A missing or different profile clears the store's files and
    // writes the current one. False without touching anything while the cache is switched off.
    bool CheckCacheProfile();
    // Start-up without restoring anything: the store is opened and its profile renewed.
    void StartOnDemand();
    // Restores every stored pipeline before returning. `progress` (may be empty) gets the done and
    // total counts while it runs. VARDENNE_PARALLEL_WARMUP (first character other than "0")
    // builds the pipelines on worker threads.
    void WarmUp(const Progress& progress);

    // One stored shader stage into the program map and into slot `stage` of the cache's current
    // selection; `permutation_hash` is the name the blob was loaded under.
    bool LoadPipelineStage(Serialization::Archive& archive, u32 stage, u64 permutation_hash);
    // A pipeline key blob positioned after its kind word. Both leave the selection's stage
    // records, modules and fetch-shader data empty.
    bool LoadComputePipeline(Serialization::Archive& archive);
    bool LoadGraphicsPipeline(Serialization::Archive& archive);

    // The stored stages of the given permutation hashes that this warm-up has not loaded yet:
    // each read, decoded and given its module once, on this thread and up to `helpers` of the
    // capture and compile pools' workers in parallel. A stage goes into the program map when a
    // key uses it. `between` (may be empty) runs on this thread after each stage it loaded and
    // while it waits for the helpers: it may take in what is ready (StageReady) meanwhile.
    void LoadStages(std::span<const u64> permutation_hashes, u32 helpers,
                    const std::function<void()>& between = {});
    // A stage of this warm-up is loaded (with or without a module); false when it is not yet, or
    // not one of this warm-up's.
    bool StageReady(u64 permutation_hash) const;
    // The stages of the given permutation hashes loaded as the blocking warm-up loads them, on
    // at most `threads` threads (this one and the capture and compile pools' workers), and
    // merged into the program map. Returns the number merged.
    u32 RestoreStages(std::span<const u64> permutation_hashes, u32 threads);

    // The background warm-up's hand-over and its end, as a lookup and the cache's destruction
    // run them (GPU thread).
    void PumpBackground();
    void StopBackground();

    // The cache's pipeline maps, where restored pipelines land.
    tsl::robin_map<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>>& GraphicsPipelines();
    tsl::robin_map<ComputePipelineKey, std::unique_ptr<ComputePipeline>>& ComputePipelines();

private:
    std::unique_ptr<ComputePipeline> BuildCompute(const ComputePipelineKey& key,
                                                  const Shader::Info& info,
                                                  vk::ShaderModule module) const;
    std::unique_ptr<GraphicsPipeline> BuildGraphics(
        const GraphicsPipelineKey& key, std::span<const Shader::Info* const, 6> infos,
        std::span<const Shader::RuntimeInfo, 6> runtime_infos,
        const std::optional<Shader::Gcn::FetchShaderData>& fetch_shader,
        std::span<const vk::ShaderModule, 6> modules,
        GraphicsPipeline::SerializationSupport& sdata) const;
    // Moves the workers' results into the tables and drops the entries whose build failed, and
    // the restored permutations that only failed builds used.
    void CollectWarmupResults();
    // A worker's build that failed: its stage records, for CollectWarmupResults.
    void NoteFailedBuild(std::span<const Shader::Info* const> stages);
    // The stored stage of a permutation hash into slot `stage` of the selection: read and
    // decoded once per warm-up however many keys name it.
    bool RestoreStage(u32 stage, u64 permutation_hash);
    // A loaded stage into the program map (once) and into slot `stage` of the selection; a stage
    // of another slot is refused on `archive`.
    bool UseStage(PipelineCache::WarmStage& loaded, u32 stage, Serialization::Archive& archive);

    PipelineCache& cache;
    WarmupPool* warmup_pool = nullptr;
    std::mutex warmup_results_mutex;
    std::vector<std::pair<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>>> warmup_graphics;
    std::vector<std::pair<ComputePipelineKey, std::unique_ptr<ComputePipeline>>> warmup_compute;
    std::vector<const Shader::Info*> warmup_failed_stages;
    // The stages loaded by this warm-up, by permutation hash.
    tsl::robin_map<u64, std::shared_ptr<PipelineCache::WarmStage>> stages;
};

// Restores every stage of one stored pipeline: `restore` is called for each of the six stage
// slots, also after one that failed, so that a readable stage which other pipelines use with
// other stages is not translated again because another stage of this one is damaged. True when
// every slot restored (`restore` answers true for a slot without a stage).
template <typename Restore>
bool RestoreEveryStage(Restore&& restore) {
    bool all = true;
    for (std::size_t slot = 0; slot < Shader::NumLogicalStages; ++slot) {
        all = restore(slot) && all;
    }
    return all;
}

// How the pipeline cache was started.
enum class PipelineStartup {
    OnDemand,   // pipeline binaries; nothing restored
    Background, // restoring on background workers (or nothing, with the cache switched off)
    Blocking,   // restored behind the loading screen
};

// What the presenter gives the start-up: the loading screen, one loading frame and the clock.
struct LoadingScreen {
    using Clock = std::chrono::steady_clock;

    // The overlay's loading screen state (on, done, total).
    std::function<void(bool, u32, u32)> set_loading;
    // Presents one frame of the loading screen.
    std::function<void()> present_frame;
    // Starts the background warm-up; false when that mode is unavailable. Empty: unavailable.
    std::function<bool()> start_background;
    // Empty: the steady clock.
    std::function<Clock::time_point()> now;
};

// The start-up choice, made once before any guest code runs: on demand when pipeline binaries are
// wanted (VARDENNE_PIPELINE_BINARIES unset or on, the cache on) and the device has a global
// pipeline-binary key, unless both VARDENNE_PIPELINE_BINARY_ISOLATED and
// VARDENNE_PIPELINE_CAPTURE_ONLY are on; otherwise the background warm-up unless
// VARDENNE_BACKGROUND_WARMUP begins with "0"; when that is off or unavailable, the blocking
// warm-up behind the loading screen, whose bar and frame are refreshed at most every 250 ms.
PipelineStartup StartPipelineCache(PipelineWarmup& warmup, bool has_global_binary_key,
                                   const LoadingScreen& screen);

} // namespace Vulkan
