// Pipeline lookup: the graphics and compute pipelines of the current draw or dispatch, built on
// this thread or on the compile pool, the publication of background builds, and the compile
// workers' own Vulkan pipeline caches.
#include <chrono>
#include <cstdio>

#include "common/elapsed.h"
#include "common/assert.h"
#include "common/log.h"
#include "shim/ps4_settings.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_async.h"
#include "video_core/renderer_vulkan/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/vk_pipeline_stats.h"

namespace Vulkan {

namespace {

using Clock = std::chrono::steady_clock;

using Common::ElapsedNs;

constexpr std::size_t VertexStage = static_cast<std::size_t>(Shader::SwStage::Vertex);

} // namespace

// Tries the cheapest answer first: the prepared draw, then the last pipeline, then a full key
// refresh with a map lookup, and only then a build. Null means there is no pipeline for this draw
// yet, either because the key could not be refreshed or because its pipeline is left to the
// compile pool.
const GraphicsPipeline* PipelineCache::GetGraphicsPipeline(DrawIndirectParams params,
                                                           const PreparedDraw* prepared) {
    // Work finished since the last lookup: shaders, then pipelines, then warm-up results.
    SeedWorkerCaches();
    PublishShaders(false);
    PublishGraphics(false);
    PumpWarmUp();

    // Cleared up front so that after the call it is set only if this lookup took the prepared
    // draw.
    used_prepared = nullptr;
    if (prepared != nullptr) {
        if (const GraphicsPipeline* pipeline = TryPreparedPipeline(*prepared)) {
            used_prepared = prepared;
            return pipeline;
        }
    }

    if (const GraphicsPipeline* pipeline = ReuseLastPipeline(params)) {
        ++lookups.reused;
        return pipeline;
    }
    ++lookups.full;
    // The refresh below overwrites `sel`, so the remembered draw is dropped first. The paths below
    // that return a pipeline call NoteLastPipeline; a null return leaves nothing to reuse.
    last_draw.valid = false;

    sel.draw_indirect_params = params;
    if (!RefreshGraphicsKey(sel)) {
        // Only a refresh held up by a running compilation counts as a pending draw; other refusals
        // return null uncounted.
        if (sel.compilation_pending) {
            g_ps4_pending_draws.fetch_add(1, std::memory_order_relaxed);
        }
        return nullptr;
    }
    const GraphicsPipelineKey& key = sel.graphics_key;

    // Draws with the hull stage enabled are built on this thread even when asynchronous shaders
    // are on.
    const bool background = compiler != nullptr && Ps4Settings::Get().async_shaders.load() &&
                            !liverpool->regs.stage_enable.hs_en.Value();
    if (background) {
        if (const auto it = graphics_pipelines.find(key); it != graphics_pipelines.end()) {
            NoteLastPipeline(it->second.get());
            return it->second.get();
        }
        // One job per key: a key already pending is not queued again. With the pool full nothing
        // is recorded, so a later draw with the same key tries again.
        if (!pending_graphics.contains(key) && compiler->HasCapacity()) {
            QueueGraphicsPipeline();
        }
        g_ps4_pending_draws.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }

    // A single map operation both finds an existing pipeline and claims the slot for a new one.
    // The iterator is held across the build, so the build must not insert into this map.
    auto [it, inserted] = graphics_pipelines.try_emplace(key);
    if (!inserted) {
        NoteLastPipeline(it->second.get());
        return it->second.get();
    }
    const auto start = Clock::now();
    const u64 hash = key.Hash();
    LOG_INFO(Render_Vulkan, "Compiling graphics pipeline {:#x}", hash);
    GraphicsPipeline::SerializationSupport data{};
    // The serialization data is cleared inside the callback, so each attempt starts empty and what
    // gets registered below belongs to the attempt that produced the pipeline.
    it.value() = BuildWithPatchFallback(sel.modules, [&](FreshRefusal refusal) {
        data = {};
        return std::make_unique<GraphicsPipeline>(instance, scheduler, desc_heap, profile, key,
                                                  *pipeline_cache, sel.infos, sel.runtime_infos,
                                                  sel.fetch_shader, sel.modules, data, false,
                                                  refusal);
    });
    const GraphicsPipeline* built = it->second.get();
    RegisterPipelineData(key, hash, data);
    ++num_new_pipelines;
    sel.fetch_shader.reset();
    g_ps4_compile_ns.fetch_add(ElapsedNs(start), std::memory_order_relaxed);
    g_ps4_compiles.fetch_add(1, std::memory_order_relaxed);
    NoteLastPipeline(built);
    return built;
}

// Detaches the build from state that the next draw will overwrite: the selection, Infos, user data
// and fetch shader descriptors are all copied here, before the task starts. The time spent is
// counted separately from the build itself.
void PipelineCache::QueueGraphicsPipeline() {
    const auto start = Clock::now();
    auto job = std::make_shared<AsyncGraphicsCompilation>();
    job->selection = sel;
    // The registers go on changing while the job waits, so the worker gets no pointer to them;
    // what it needs from them is already in the key and runtime infos.
    job->selection.regs = nullptr;
    // Taken from `sel`, not from the job's selection, whose Info pointers are redirected to the
    // private copies in the loop below.
    job->live_infos = sel.infos;
    for (std::size_t s = 0; s < Shader::NumLogicalStages; ++s) {
        if (sel.infos[s] == nullptr) {
            continue;
        }
        job->infos[s] = std::make_unique<Shader::Info>(*sel.infos[s]);
        job->user_data[s].assign(sel.infos[s]->user_data.begin(), sel.infos[s]->user_data.end());
        // The copied Info would otherwise still refer to the original user data, so it is pointed
        // at the job's own vector. That vector must not be resized afterwards.
        job->infos[s]->user_data = job->user_data[s];
        job->selection.infos[s] = job->infos[s].get();
        job->fetch[s].Capture(*job->infos[s]);
    }
    // The task holds its own reference to the job, so the job outlives this function whatever
    // becomes of the local pointer.
    const bool started = job->job.Start(
        *compiler,
        [this, job] {
            BuildInBackground(*job);
            return job;
        },
        false);
    // A job that did not start is not entered as pending, which leaves the key free to be queued
    // by a later draw.
    if (started) {
        pending_graphics.emplace(sel.graphics_key, std::move(job));
    }
    g_ps4_snapshot_ns.fetch_add(ElapsedNs(start), std::memory_order_relaxed);
}

// Runs on a compile worker and touches only the job's copies for the draw's state. The result
// stays in the job until PublishGraphics moves it into the pipeline map.
void PipelineCache::BuildInBackground(AsyncGraphicsCompilation& job) {
    const auto start = Clock::now();
    // Vertex-buffer descriptors come from the snapshot, not from guest memory that the game may
    // have rewritten since the draw.
    const Shader::Gcn::ScopedFetchShaderSnapshot snapshot{job.fetch[VertexStage]};
    PipelineSelection& selection = job.selection;
    // Each worker builds with the cache at its own index, so concurrent builds do not share one.
    const vk::PipelineCache worker_cache = *worker_pipeline_caches[AsyncCompiler::WorkerIndex()];
    job.pipeline = BuildWithPatchFallback(selection.modules, [&](FreshRefusal refusal) {
        job.data = {};
        return std::make_unique<GraphicsPipeline>(
            instance, scheduler, desc_heap, profile, selection.graphics_key, worker_cache,
            selection.infos, selection.runtime_infos, selection.fetch_shader, selection.modules,
            job.data, false, refusal);
    });
    g_ps4_async_ns.fetch_add(ElapsedNs(start), std::memory_order_relaxed);
}

// Moves finished background builds into the pipeline map. With `wait` false it takes only those
// already done; with `wait` true it blocks on each job in turn.
void PipelineCache::PublishGraphics(bool wait) {
    for (auto it = pending_graphics.begin(); it != pending_graphics.end();) {
        AsyncGraphicsCompilation& job = *it->second;
        if (wait) {
            job.job.Wait();
        }
        if (job.job.Poll()) {
            std::unique_ptr<GraphicsPipeline> pipeline = std::move(job.pipeline);
            // The pipeline was built against the job's private Infos, which die with the job.
            // Every stage is repointed to the programs' own Info, null for unused stages, before
            // the entry is erased.
            for (std::size_t s = 0; s < Shader::NumLogicalStages; ++s) {
                pipeline->SetStage(static_cast<Shader::SwStage>(s), job.live_infos[s]);
            }
            const GraphicsPipelineKey& key = it->first;
            const u64 hash = key.Hash();
            RegisterPipelineData(key, hash, job.data);
            // A key built meanwhile on this thread keeps its pipeline.
            graphics_pipelines.try_emplace(key, std::move(pipeline));
            ++num_new_pipelines;
            // Erasing comes last because `key` and `job` refer into this entry; the returned
            // iterator already names the next one, hence no increment.
            it = pending_graphics.erase(it);
            continue;
        }
        if (job.job.Failed() && !job.failure_logged) {
            // The key stays pending: it is never built again and its draws stay skipped.
            LOG_ERROR(Render_Vulkan, "ps4: pipeline {:#x} compilation failed: {}", it->first.Hash(),
                      job.job.Error());
            job.failure_logged = true;
        }
        ++it;
    }
}

// Dispatches are never deferred to the pool here: a missing pipeline is built on the calling
// thread. Null is returned only when the key refresh fails.
const ComputePipeline* PipelineCache::GetComputePipeline() {
    PublishShaders(false);
    PublishGraphics(false);
    PumpWarmUp();

    if (!RefreshComputeKey()) {
        return nullptr;
    }
    auto [it, inserted] = compute_pipelines.try_emplace(compute_key);
    if (!inserted) {
        return it->second.get();
    }
    const auto start = Clock::now();
    LOG_INFO(Render_Vulkan, "Compiling compute pipeline {:#x}", compute_key.value);
    ComputePipeline::SerializationSupport data{};
    // A compute program occupies slot 0 alone, so only the first module is passed on.
    it.value() = BuildWithPatchFallback(std::span{sel.modules}.first(1), [&](FreshRefusal refusal) {
        return std::make_unique<ComputePipeline>(instance, scheduler, desc_heap, profile,
                                                 *pipeline_cache, compute_key, *sel.infos[0],
                                                 sel.modules[0], data, false, refusal);
    });
    const ComputePipeline* built = it->second.get();
    RegisterPipelineData(compute_key, data);
    ++num_new_pipelines;
    g_ps4_compile_ns.fetch_add(ElapsedNs(start), std::memory_order_relaxed);
    g_ps4_compiles.fetch_add(1, std::memory_order_relaxed);
    return built;
}

const GraphicsPipeline* PipelineCache::TryPreparedPipeline(const PreparedDraw& prepared) {
    // This check does more than compare: it also refreshes the stages' own Infos from the current
    // registers and guest memory. It therefore has to precede handing out the pipeline.
    if (!PreparedDrawMatches(prepared)) {
        return nullptr;
    }
    const auto it = graphics_pipelines.find(prepared.key);
    return it != graphics_pipelines.end() ? it->second.get() : nullptr;
}

// Copies the main cache's contents into each worker's cache once, on the first graphics lookup and
// so before that lookup can queue a build. Without a compiler there is nothing to seed.
void PipelineCache::SeedWorkerCaches() {
    if (compiler == nullptr || worker_caches_seeded) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    const vk::PipelineCache source = *pipeline_cache;
    for (const vk::UniquePipelineCache& cache : worker_pipeline_caches) {
        const vk::Result result = device.mergePipelineCaches(*cache, 1, &source);
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to seed compiler pipeline cache");
    }
    worker_caches_seeded = true;
}

// Order matters: the workers are stopped, then their results published, and only then are their
// caches merged back into the main one, when no build is writing to them.
void PipelineCache::FinishCompilations() {
    if (compiler == nullptr) {
        return;
    }
    capture_compiler->Stop();
    compiler->Stop();
    PublishShaders(true);
    PublishGraphics(true);
    std::vector<vk::PipelineCache> sources;
    sources.reserve(worker_pipeline_caches.size());
    for (const vk::UniquePipelineCache& cache : worker_pipeline_caches) {
        sources.push_back(*cache);
    }
    const vk::Result result = instance.GetDevice().mergePipelineCaches(
        *pipeline_cache, static_cast<u32>(sources.size()), sources.data());
    // Unlike a failed seeding, a failed merge is only logged; the published pipelines are
    // unaffected.
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "ps4: compiler cache merge failed: {}", vk::to_string(result));
    }
}

void PipelineCache::ReportCompilerStats() {
    if (compiler == nullptr) {
        return;
    }
    const std::size_t capture_queue = capture_compiler->Depth();
    const std::size_t compile_queue = compiler->Depth();
    const u64 capture_wait_ns = capture_compiler->QueueWaitNs();
    const u64 compile_wait_ns = compiler->QueueWaitNs();
    const std::size_t retained = compiler_pools.Retained();
    // Reading also resets the counter, so each report shows the reuses since the previous one.
    const u64 reuses = g_ps4_pool_reuses.exchange(0, std::memory_order_relaxed);
    // Waits are converted from nanoseconds to milliseconds: 2,500,000 ns prints as 2.5 ms.
    std::printf("Compiler stats: capture queue %zu, compile queue %zu; queue waits: capture %.1f "
                "ms, compile %.1f ms; pools retained %zu, reused %u\n",
                capture_queue, compile_queue, static_cast<double>(capture_wait_ns) / 1e6,
                static_cast<double>(compile_wait_ns) / 1e6, retained, static_cast<u32>(reuses));
    std::fflush(stdout);
}

} // namespace Vulkan
