/*
 * Restores stored pipelines into a pipeline cache at start-up and picks the way it is done: on
 * demand, in the background or behind a loading screen. StartPipelineCache makes that choice; its
 * blocking branch calls WarmUp, which first has the stored device profile tested and stops there
 * unless it matches. WarmUp then walks the stored keys in groups, loads the shader stages a group
 * names and hands a key to its loader once those stages are ready. With a WarmupPool in use,
 * finished pipelines gather in lists under a mutex, and CollectWarmupResults moves them into the
 * cache's maps after the pool has run dry.
 */
#include "video_core/renderer_vulkan/vk_pipeline_warmup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

#include "common/log.h"
#include "common/path_util.h"
#include "common/thread.h"
#include "shim/ps4_settings.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/vk_cache_records.h"
#include "video_core/renderer_vulkan/vk_pipeline_binary.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_records.h"

namespace Vulkan {
namespace {

constexpr std::string_view ProfileBlobName = "profile";
// Used for a warning alone: whether the stored profile is accepted is decided by comparing its
// bytes with the current ones.
constexpr std::size_t ProfileSize = 64;
// Keys whose stages are loaded together by the blocking warm-up.
constexpr std::size_t KeysPerGroup = 64;

// The same bytes serve for the comparison and for the blob that is saved, so a profile stored by
// one run matches in the next as long as it serializes alike.
std::vector<u8> ProfileBytes(const Shader::Profile& profile) {
    Serialization::Archive archive;
    Serialization::Serialize(archive, profile);
    return std::move(archive.container);
}

// Set, and its first character neither "0" nor the end of the text.
bool ParallelWarmupRequested() {
    const char* value = std::getenv("VARDENNE_PARALLEL_WARMUP");
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

// An empty pointer marks a key whose pipeline did not get built. erase returns the iterator after
// the removed entry, so the loop steps forward by itself only past entries it keeps.
template <typename Map>
void EraseEmptyEntries(Map& map) {
    for (auto it = map.begin(); it != map.end();) {
        it = it->second ? std::next(it) : map.erase(it);
    }
}

// Adds the stage hashes a pipeline key blob names to `permutation_hashes`. The blob is only looked
// into (damage is not reported: its loader reads it again) and is left as it was.
void NoteKeyStages(Serialization::Archive& archive, std::vector<u64>& permutation_hashes) {
    // Only looked into: a damaged blob is reported when it is read for its pipeline.
    archive.quiet = true;
    u32 kind = 0;
    // A blob that cannot be decoded adds no hashes. WarmUp then sees an empty range for its key,
    // takes the key as ready and meets the damage when it reads the blob again.
    if (ReadPipelineKeyHeader(archive, kind)) {
        if (kind == PipelineKindCompute) {
            ComputePipelineKey key{};
            if (Serialization::Deserialize(archive, key)) {
                permutation_hashes.push_back(key.value);
            }
        } else {
            GraphicsPipelineKey key{};
            if (Serialization::Deserialize(archive, key)) {
                for (const u64 hash : key.stage_hashes) {
                    // Zero stands for a slot without a stage.
                    if (hash != 0) {
                        permutation_hashes.push_back(hash);
                    }
                }
            }
        }
    }
    // Back to the state of a fresh archive: WarmUp reads the header again from offset 0, a
    // leftover failure flag would spoil that read, and quiet must be off for damage to be reported
    // then.
    archive.offset = 0;
    archive.failed = false;
    archive.quiet = false;
}

} // namespace

WarmupPool::WarmupPool(u32 num_threads, bool background) {
    threads.reserve(num_threads);
    for (u32 i = 0; i < num_threads; ++i) {
        // Started in the body, when the members are all initialised; from the initialiser list Run
        // could read `running` and `closing`, declared after `threads`, too early. With
        // num_threads 0 a pushed job would not run and Wait would not return.
        threads.emplace_back([this, background] { Run(background); });
    }
}

WarmupPool::~WarmupPool() {
    {
        std::scoped_lock lock{mutex};
        // Run leaves only when it finds the queue empty, so jobs left here would still be worked
        // off before the join.
        jobs.clear();
        closing = true;
    }
    cv.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void WarmupPool::Push(Job job) {
    {
        std::scoped_lock lock{mutex};
        jobs.push_back(std::move(job));
    }
    cv.notify_one();
}

void WarmupPool::Wait(const std::function<void()>& tick) {
    std::unique_lock lock{mutex};
    // Both tests are needed: a job taken off the queue is no longer in `jobs` but may still be
    // running.
    while (!jobs.empty() || running != 0) {
        idle.wait_for(lock, std::chrono::milliseconds{50});
        // The tick runs unlocked so that workers can fetch and finish jobs meanwhile, and so that
        // it may call members that take the mutex. The loop condition is tested again under the
        // lock.
        lock.unlock();
        if (tick) {
            tick();
        }
        lock.lock();
    }
}

void WarmupPool::Drain() {
    std::unique_lock lock{mutex};
    // Jobs dropped here are counted neither as built nor as failed.
    jobs.clear();
    idle.wait(lock, [this] { return running == 0; });
}

bool WarmupPool::Idle() {
    std::scoped_lock lock{mutex};
    return jobs.empty() && running == 0;
}

void WarmupPool::Run(bool background) {
    if (background) {
        Common::SetCurrentThreadName("PS4:ShaderWarmup");
        Common::SetCurrentThreadPriority(Common::ThreadPriority::Low);
    }
    std::unique_lock lock{mutex};
    while (true) {
        cv.wait(lock, [this] { return closing || !jobs.empty(); });
        if (jobs.empty()) {
            return;
        }
        Job job = std::move(jobs.front());
        jobs.pop_front();
        // Raised under the same lock that took the job off the queue, so Idle, Wait and Drain
        // cannot see an empty queue with the job not yet counted.
        ++running;
        lock.unlock();
        bool ok = false;
        try {
            ok = job();
        } catch (const std::exception& e) {
            LOG_ERROR(Render_Vulkan, "ps4: warm-up pipeline failed: {}", e.what());
        } catch (...) {
            LOG_ERROR(Render_Vulkan, "ps4: warm-up pipeline failed");
        }
        (ok ? built : failed).fetch_add(1, std::memory_order_relaxed);
        // Releases what the job captured while the lock is open and before `running` drops. Once
        // Wait or Drain returns, no finished job holds on to its captures.
        job = nullptr;
        lock.lock();
        // Lowered after the built or failed counter went up, so a caller returning from Wait reads
        // final counts; WarmUp relies on this when it subtracts the failures.
        --running;
        idle.notify_all();
    }
}

u32 BlockingWarmupWorkers(u32 hardware_threads) {
    const u32 threads = hardware_threads == 0 ? 3 : hardware_threads;
    // The lower bound comes before the subtraction, since 1 - 2 would wrap in u32. 0 and 1 threads
    // give 1 worker, 4 give 2, 8 give 6, and 16 give 14, cut to 6.
    return std::min(std::max(threads, 3u) - 2, 6u);
}

PipelineWarmup::PipelineWarmup(PipelineCache& cache_) : cache{cache_} {}

PipelineWarmup::~PipelineWarmup() = default;

void PipelineWarmup::PumpBackground() {
    cache.PumpWarmUp();
}

void PipelineWarmup::StopBackground() {
    cache.StopWarmUp();
}

tsl::robin_map<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>>&
PipelineWarmup::GraphicsPipelines() {
    return cache.graphics_pipelines;
}

tsl::robin_map<ComputePipelineKey, std::unique_ptr<ComputePipeline>>&
PipelineWarmup::ComputePipelines() {
    return cache.compute_pipelines;
}

bool PipelineWarmup::CheckCacheProfile() {
    // Tested before the store is opened, so a switched-off cache leaves its files alone.
    if (!EmulatorSettingsImpl::IsPipelineCacheEnabled()) {
        return false;
    }
    Storage::DataBase& store = Storage::DataBase::Instance();
    store.Open();
    if (!store.IsOpened()) {
        return false;
    }
    const std::vector<u8> current = ProfileBytes(cache.profile);
    std::vector<u8> stored;
    // A first run has no profile yet: that is no error.
    if (!store.LoadIfPresent(Storage::BlobType::ShaderProfile, ProfileBlobName, stored)) {
        LOG_INFO(Render, "No pipeline cache yet in {}; this run makes it",
                 Common::FS::PathToUTF8String(store.CachePath()));
    }
    bool compatible = false;
    if (stored.empty()) {
        // Blobs without a profile were made for a device nobody knows: they are not used.
        const u64 others = store.CountBlobs(Storage::BlobType::ShaderMeta) +
                           store.CountBlobs(Storage::BlobType::ShaderBinary) +
                           store.CountBlobs(Storage::BlobType::PipelineKey);
        // An empty folder, as on a first run, has nothing to clear and gets no warning.
        if (others != 0) {
            LOG_WARNING(Render, "Pipeline cache isn't compatible with current system: rebuilding it");
            store.Clear();
        }
    } else {
        if (stored.size() != ProfileSize) {
            LOG_WARNING(Render, "Pipeline cache profile has unexpected size ({} != {})",
                        stored.size(), ProfileSize);
        }
        // All 64 bytes: the last one carries a flag of the profile too.
        compatible = stored == current;
        if (compatible) {
            return true;
        }
        LOG_WARNING(Render, "Pipeline cache isn't compatible with current system: rebuilding it");
        store.Clear();
    }
    // Reached when there is nothing to restore. The matching case returned above without ending
    // the preload, so there the caller has to call FinishPreload when it is done reading.
    store.FinishPreload();
    std::vector<u8> blob = current;
    store.Save(Storage::BlobType::ShaderProfile, ProfileBlobName, std::move(blob));
    return false;
}

void PipelineWarmup::StartOnDemand() {
    // The result does not matter here: the call is made for opening the store and renewing its
    // profile.
    CheckCacheProfile();
    Storage::DataBase::Instance().FinishPreload();
    std::printf("Pipeline startup: on demand, no bulk warm-up\n");
    std::fflush(stdout);
}

void PipelineWarmup::CollectWarmupResults() {
    std::unique_lock lock{warmup_results_mutex};
    for (auto& [key, pipeline] : warmup_graphics) {
        // Results go only to keys that are already in the map; one whose key is not there is
        // destroyed when the list is cleared.
        if (const auto it = cache.graphics_pipelines.find(key);
            it != cache.graphics_pipelines.end()) {
            it.value() = std::move(pipeline);
        }
    }
    for (auto& [key, pipeline] : warmup_compute) {
        if (const auto it = cache.compute_pipelines.find(key);
            it != cache.compute_pipelines.end()) {
            it.value() = std::move(pipeline);
        }
    }
    warmup_graphics.clear();
    warmup_compute.clear();
    EraseEmptyEntries(cache.graphics_pipelines);
    EraseEmptyEntries(cache.compute_pipelines);
    // Taken out under the lock and used after the unlock, so RetireUnusedPermutations runs without
    // the results mutex and on maps that no longer hold empty entries.
    const std::vector<const Shader::Info*> failed = std::move(warmup_failed_stages);
    warmup_failed_stages.clear();
    lock.unlock();
    cache.RetireUnusedPermutations(failed);
}

void PipelineWarmup::WarmUp(const Progress& progress) {
    if (!CheckCacheProfile()) {
        return;
    }
    Storage::DataBase& store = Storage::DataBase::Instance();
    const u64 expected = store.CountBlobs(Storage::BlobType::PipelineKey);
    const auto start = std::chrono::steady_clock::now();

    u32 workers = 0;
    std::unique_ptr<WarmupPool> pool;
    if (ParallelWarmupRequested()) {
        workers = BlockingWarmupWorkers(std::thread::hardware_concurrency());
        pool = std::make_unique<WarmupPool>(workers, false);
        warmup_pool = pool.get();
    }

    // The maps are sized once for what the folder holds.
    const u64 stored_stages = store.CountBlobs(Storage::BlobType::ShaderMeta);
    stages.reserve(stages.size() + stored_stages);
    {
        std::unique_lock lock{cache.programs_mutex};
        cache.program_cache.reserve(cache.program_cache.size() + stored_stages);
    }
    // Both maps get room for the full count, because whether a key is compute or graphics is known
    // only after its blob has been read.
    cache.graphics_pipelines.reserve(cache.graphics_pipelines.size() + expected);
    cache.compute_pipelines.reserve(cache.compute_pipelines.size() + expected);

    // The stored stages are loaded ahead of the keys that use them, a group of keys at a time,
    // on this thread and the compile pool's workers in parallel.
    u32 seen = 0;
    u32 loaded = 0;
    const auto report = [&] {
        if (!progress) {
            return;
        }
        // With workers, progress follows finished builds; without them, the keys read so far. The
        // total is raised to `seen` if the walk yields more than was counted: 201 seen of 200
        // expected reports 201.
        const u32 done = pool ? pool->built.load() + pool->failed.load() : seen;
        progress(done, static_cast<u32>(std::max<u64>(seen, expected)));
    };
    std::vector<Serialization::Archive> group;
    std::vector<u64> stage_hashes;
    std::vector<std::size_t> key_ends; // each key's stages end here in `stage_hashes`
    std::size_t next_key = 0;
    // The group's keys in order, each once every stage it names is loaded: while the workers
    // still load the group's later stages, and after.
    const auto load_ready_keys = [&] {
        // `next_key` survives between calls, so a call resumes at the key where the last one
        // stopped. With key_ends {2, 3}, key 0 owns hashes 0 and 1 and key 1 owns hash 2; if hash
        // 1 is not ready, key 1 waits too.
        for (; next_key < group.size(); ++next_key) {
            const std::size_t begin = next_key == 0 ? 0 : key_ends[next_key - 1];
            for (std::size_t i = begin; i < key_ends[next_key]; ++i) {
                if (!StageReady(stage_hashes[i])) {
                    return;
                }
            }
            Serialization::Archive& archive = group[next_key];
            u32 kind = 0;
            if (!ReadPipelineKeyHeader(archive, kind)) {
                continue;
            }
            const bool ok = kind == PipelineKindCompute ? LoadComputePipeline(archive)
                                                         : LoadGraphicsPipeline(archive);
            loaded += ok ? 1 : 0;
        }
    };
    const auto load_group = [&] {
        next_key = 0;
        LoadStages(stage_hashes, std::numeric_limits<u32>::max(), load_ready_keys);
        // Picks up the keys that were still waiting when the last callback ran. The three
        // containers are then cleared together, because key_ends indexes stage_hashes and runs
        // parallel to the group.
        load_ready_keys();
        stage_hashes.clear();
        key_ends.clear();
        group.clear();
    };
    store.ForEachBlob(Storage::BlobType::PipelineKey, [&](std::vector<u8>&& blob) {
        ++seen;
        report();
        group.emplace_back(std::move(blob));
        NoteKeyStages(group.back(), stage_hashes);
        key_ends.push_back(stage_hashes.size());
        if (group.size() >= KeysPerGroup) {
            load_group();
        }
    });
    // The last, partly filled group: 150 keys make two groups of 64 in the walk and 22 here.
    load_group();

    // Every stage taken in belongs to its program now; the rest go with their modules.
    stages.clear();
    if (pool) {
        pool->Wait(report);
        warmup_pool = nullptr;
        CollectWarmupResults();
        // A key was counted when its loader answered true, which for a queued build is before its
        // outcome is known; the failures come off once the pool is done.
        loaded -= pool->failed.load();
        pool.reset();
    }

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("Pipeline warm-up: %u of %u pipelines in %.2f s (%u threads)\n", loaded, seen,
                seconds, workers);
    std::fflush(stdout);
    LOG_INFO(Render, "Preloaded {} pipelines", loaded);
    ReportPipelineBinaryCache();
    if (loaded < seen) {
        LOG_WARNING(Render, "{} stale pipelines were found. Consider re-generating the cache",
                    seen - loaded);
    }
    store.FinishPreload();
}

PipelineStartup StartPipelineCache(PipelineWarmup& warmup, bool has_global_binary_key,
                                   const LoadingScreen& screen) {
    const bool binaries_wanted = EmulatorSettingsImpl::Flag("VARDENNE_PIPELINE_BINARIES", true) &&
                                 EmulatorSettingsImpl::IsPipelineCacheEnabled();
    const bool capture_isolated =
        EmulatorSettingsImpl::Flag("VARDENNE_PIPELINE_BINARY_ISOLATED", false) &&
        EmulatorSettingsImpl::Flag("VARDENNE_PIPELINE_CAPTURE_ONLY", false);
    if (binaries_wanted && has_global_binary_key && !capture_isolated) {
        warmup.StartOnDemand();
        return PipelineStartup::OnDemand;
    }
    const char* background = std::getenv("VARDENNE_BACKGROUND_WARMUP");
    // Only the first character counts, and an unset variable leaves the background mode on.
    const bool background_off = background != nullptr && background[0] == '0';
    if (!background_off && screen.start_background && screen.start_background()) {
        return PipelineStartup::Background;
    }

    const auto now = [&screen] {
        // Calling an empty std::function throws, so the three helpers test for one and fall back
        // to the steady clock or to doing nothing.
        return screen.now ? screen.now() : LoadingScreen::Clock::now();
    };
    const auto set_loading = [&screen](bool on, u32 done, u32 total) {
        if (screen.set_loading) {
            screen.set_loading(on, done, total);
        }
    };
    const auto present = [&screen] {
        if (screen.present_frame) {
            screen.present_frame();
        }
    };
    set_loading(true, 0, 0);
    present();
    auto last_update = now();
    warmup.WarmUp([&](u32 done, u32 total) {
        const auto at = now();
        // The time moves on only when a frame is shown: with reports 100, 200 and 260 ms after the
        // last frame, the third one draws.
        if (at - last_update < std::chrono::milliseconds{250}) {
            return;
        }
        last_update = at;
        set_loading(true, done, total);
        present();
    });
    set_loading(false, 0, 0);
    return PipelineStartup::Blocking;
}

} // namespace Vulkan
