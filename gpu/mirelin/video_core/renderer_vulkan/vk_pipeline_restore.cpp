// Restoring shader stages and pipelines from the pipeline cache's blobs.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "common/log.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/vk_cache_records.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/vk_pipeline_warmup.h"
#include "video_core/renderer_vulkan/vk_pipeline_warmup_background.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_files.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {
namespace {

using Shader::SwStage;

constexpr std::size_t NumStages = Shader::NumLogicalStages;

// Empties the selection's stages and fetch-shader data when a pipeline load ends.
struct SelectionReset {
    PipelineSelection& sel;
    // Runs on each way out of the two pipeline loaders, so the raw Info pointers in the shared
    // selection do not stay behind for whoever uses it next. The key and the runtime infos are
    // left as they are.
    ~SelectionReset() {
        sel.infos.fill(nullptr);
        sel.modules.fill(vk::ShaderModule{});
        sel.fetch_shader.reset();
    }
};

// A read buffer that a thread keeps for its next read, unless it grew large.
template <typename T>
struct ReleaseLargeBuffer {
    std::vector<T>& buffer;
    ~ReleaseLargeBuffer() {
        if (buffer.capacity() * sizeof(T) > (std::size_t{1} << 20)) {
            buffer = {};
        }
    }
};

void LogFailedBuild(const char* what) {
    // fmt throws when it formats a null C string, so a missing message gets a line of its own.
    if (what != nullptr) {
        LOG_ERROR(Render_Vulkan, "ps4: warm-up pipeline failed: {}", what);
    } else {
        LOG_ERROR(Render_Vulkan, "ps4: warm-up pipeline failed");
    }
}

} // namespace

// Fills the stage's own records from its metadata blob and touches no cache table, so several
// threads can decode different stages at once. FinishWarmStage relies on the program hash, index
// and module hash found here.
bool PipelineCache::DecodeWarmStage(WarmStage& stage, Serialization::Archive& meta) const {
    u64 perm_idx = 0;
    u64 module_hash = 0;
    // The records must exist before the next call, which dereferences them as its targets.
    stage.MakeRecords();
    // An empty container means that no blob was read; this is a plain failure without a message
    // from here.
    if (meta.container.empty() ||
        !LoadShaderMeta(meta, stage.program->info, *stage.effective_info, stage.fetch, stage.spec,
                        perm_idx, module_hash)) {
        return false;
    }
    // The blob must describe the permutation it was loaded for: its name is the permutation's
    // hash, and both stage records belong to one stage of one program.
    const Shader::Info& base = stage.program->info;
    const Shader::Info& effective = *stage.effective_info;
    if (PermutationHash(base.pgm_hash, perm_idx) != stage.hash ||
        effective.sw_stage != base.sw_stage || effective.hw_stage != base.hw_stage ||
        effective.pgm_hash != base.pgm_hash) {
        return meta.Fail(fmt::format("stage record of {:#x}/{} under {:#x}", base.pgm_hash,
                                     perm_idx, stage.hash));
    }
    // Set only after the checks: a refused blob leaves the index and module hash as they were,
    // though the records may already hold its data.
    stage.perm_idx = static_cast<std::size_t>(perm_idx);
    stage.module_hash = module_hash;
    return true;
}

// Second half of a stage load, valid only after DecodeWarmStage succeeded. On failure `module_ns`
// is left unwritten, so a caller that reports it must have set it before.
bool PipelineCache::FinishWarmStage(WarmStage& stage, u64& module_ns) const {
    const Shader::Info& base = stage.program->info;
    // The words are needed only until the driver has its copy; each thread reuses its buffer.
    thread_local std::vector<u32> words;
    const bool read = LoadShaderBinary(base.pgm_hash, stage.perm_idx, stage.module_hash, words);
    const ReleaseLargeBuffer release_words{words};
    if (!read) {
        return false;
    }
    // The stored words are the translation; a patch takes their place as in a live compilation.
    const auto patch = FindShaderPatch(words, base.pgm_hash, base.hw_stage, stage.perm_idx);
    // The clock starts after the disk read and the patch lookup, so `module_ns` covers only making
    // the module and naming it.
    const auto start = std::chrono::steady_clock::now();
    const vk::Device device = instance.GetDevice();
    stage.module = MakeStageModule(words, patch, device);
    if (ObjectNamesEnabled()) {
        SetObjectName(device, stage.module,
                      GetShaderName(base.hw_stage, base.pgm_hash, stage.perm_idx));
    }
    module_ns = static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
    return true;
}

bool PipelineCache::LoadWarmMeta(WarmStage& stage, bool quiet) const {
    // Each thread reads the metadata into the same buffer, stage after stage.
    thread_local std::vector<u8> buffer;
    // The result of the load is not looked at: DecodeWarmStage takes an empty container for a
    // failure. Without this clear, the previous stage's bytes could be decoded under this stage's
    // hash.
    buffer.clear();
    Storage::DataBase::Instance().Load(Storage::BlobType::ShaderMeta, ShaderMetaName(stage.hash),
                                       buffer);
    Serialization::Archive meta{std::move(buffer)};
    meta.quiet = quiet;
    const bool ok = DecodeWarmStage(stage, meta);
    // The archive took the buffer's storage; moving it back lets the next call on this thread
    // reuse the allocation.
    buffer = std::move(meta.container);
    const ReleaseLargeBuffer release{buffer};
    return ok;
}

// A refused metadata blob stops here before the shader binary is read, and the time stays 0 for
// the `loaded` callback.
bool PipelineCache::LoadWarmStage(WarmStage& stage, u64& module_ns) const {
    module_ns = 0;
    return LoadWarmMeta(stage) && FinishWarmStage(stage, module_ns);
}

// Loads a batch on the calling thread and up to `helpers` jobs, and returns only when each stage
// has been tried. `loaded` runs on the thread that loaded the stage, possibly several at once;
// `between` runs only on the caller.
void PipelineCache::LoadWarmStages(u32 helpers, const WarmStageHelper& submit,
                                   std::span<const std::shared_ptr<WarmStage>> stages,
                                   WarmStageLoaded loaded,
                                   const std::function<void()>& between) const {
    if (stages.empty()) {
        return;
    }
    // Shared with the helper jobs: one that starts after the batch is done finds nothing left.
    struct Batch {
        // Owned copies, because a helper job may start after this function has returned and the
        // caller's span is gone.
        std::vector<std::shared_ptr<WarmStage>> stages;
        WarmStageLoaded loaded;
        // Index of the next stage to claim. It can run past the end: with 3 stages and 2 threads
        // it stops at 5, after three claims and two that find nothing.
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> finished{0};
        std::mutex mutex;
        std::condition_variable done;
    };
    auto batch = std::make_shared<Batch>();
    batch->stages.assign(stages.begin(), stages.end());
    batch->loaded = std::move(loaded);
    // The captured `this` is used only for a claimed stage, and the caller waits for all of those;
    // a late job looks at the batch alone.
    const auto work = [this](Batch& b, const std::function<void()>* after) {
        for (std::size_t i = b.next.fetch_add(1); i < b.stages.size(); i = b.next.fetch_add(1)) {
            WarmStage& stage = *b.stages[i];
            const auto start = std::chrono::steady_clock::now();
            u64 module_ns = 0;
            const bool ok = stage.TryLoad([&] { return LoadWarmStage(stage, module_ns); });
            if (b.loaded) {
                // Called before the stage is marked ready, so that whatever the callback writes
                // into the stage is visible to a thread that then sees `ready`.
                b.loaded(stage, ok,
                         module_ns,
                         static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count()));
            }
            // Pairs with the acquire load in StageReady: a thread that reads true also sees the
            // decoded records and the module. It is set for failed loads too.
            stage.ready.store(true, std::memory_order_release);
            if (b.finished.fetch_add(1) + 1 == b.stages.size()) {
                // The waiter tests its condition under this mutex. Without the lock, the
                // notification could fall between that test and the start of its sleep, and be
                // lost.
                std::scoped_lock lock{b.mutex};
                b.done.notify_all();
            }
            if (after != nullptr && *after) {
                (*after)();
            }
        }
    };
    // The caller works as well, so one stage fewer than the batch is the most that helpers can
    // need: 3 helpers and 2 stages give one job. The early return for an empty batch keeps the
    // subtraction from wrapping.
    const std::size_t jobs = std::min<std::size_t>(helpers, batch->stages.size() - 1);
    if (jobs != 0) {
        submit([batch, work] { work(*batch, nullptr); }, jobs);
    }
    work(*batch, &between);
    const auto all_done = [&] { return batch->finished.load() == batch->stages.size(); };
    std::unique_lock lock{batch->mutex};
    // Helpers may still be busy when the caller runs out of stages. It then wakes about every 200
    // microseconds to run `between`, with the mutex released so that the last helper can take it
    // to notify. Once the batch is done the loop ends without another call, so a caller that needs
    // a final pass must make it itself.
    if (between) {
        while (!batch->done.wait_for(lock, std::chrono::microseconds{200}, all_done)) {
            lock.unlock();
            between();
            lock.lock();
        }
    }
    // Blocks here when there is no `between`; after the loop above the condition already holds and
    // this returns at once.
    batch->done.wait(lock, all_done);
}

void PipelineCache::LoadWarmStagesOnIdlePools(u32 helpers,
                                              std::span<const std::shared_ptr<WarmStage>> stages,
                                              WarmStageLoaded loaded,
                                              const std::function<void()>& between) const {
    AsyncCompiler* const capture = capture_compiler.get();
    AsyncCompiler* const compile = compiler.get();
    // Either pool may be absent. The helper count is capped by the workers that exist: 8 wanted
    // with 2 and 3 workers gives 5. With no workers it is 0, nothing is submitted, and the caller
    // loads every stage itself.
    const std::size_t workers = (capture != nullptr ? capture->NumWorkers() : 0) +
                                (compile != nullptr ? compile->NumWorkers() : 0);
    LoadWarmStages(
        static_cast<u32>(std::min<std::size_t>(helpers, workers)),
        [capture, compile](std::function<void()> job, std::size_t count) {
            SubmitAcross(capture, compile, std::move(job), count);
        },
        stages, std::move(loaded), between);
}

// Restores one stage from a metadata archive the caller already holds, all on this thread and
// without an entry in `stages`. UseStage then merges it and puts it into the selection.
bool PipelineWarmup::LoadPipelineStage(Serialization::Archive& archive, u32 stage,
                                       u64 permutation_hash) {
    PipelineCache::WarmStage loaded{cache.instance.GetDevice(), permutation_hash};
    u64 module_ns = 0;
    if (!cache.DecodeWarmStage(loaded, archive) || !cache.FinishWarmStage(loaded, module_ns)) {
        return false;
    }
    return UseStage(loaded, stage, archive);
}

// Puts a loaded stage into the selection, merging it into the program cache first if that has not
// happened. False means that the pipeline naming it cannot be restored from the cache.
bool PipelineWarmup::UseStage(PipelineCache::WarmStage& loaded, u32 stage,
                              Serialization::Archive& archive) {
    PipelineSelection& sel = cache.sel;
    // After a merge the record to use is the one `info` points at; before it, the stage still has
    // its own. LoadStages also sets `merged` on a failed load, and if there is no info then, the
    // test below turns the key away.
    const Shader::Info* const record =
        loaded.merged ? loaded.info : loaded.effective_info.get();
    if (record == nullptr) {
        return false;
    }
    // Its stage records belong to the slot the key puts it in (slot 0 also takes the compute
    // stage, which its loader checks).
    const u64 pgm_hash = record->pgm_hash;
    const bool slot_fits = record->sw_stage == static_cast<SwStage>(stage) ||
                           (stage == 0 && record->sw_stage == SwStage::Compute);
    // The range test also protects the selection arrays, which are indexed with `stage` further
    // down.
    if (stage >= NumStages || !slot_fits) {
        return archive.Fail(fmt::format("stage record of {:#x}/{} in slot {}", pgm_hash,
                                        loaded.perm_idx, stage));
    }
    if (!loaded.merged && !cache.MergeWarmStage(loaded)) {
        return false;
    }
    if (loaded.info == nullptr) {
        return false;
    }
    // A permutation retired since (its pipeline could not be built) is translated again.
    const auto program = cache.program_cache.find(pgm_hash);
    // The record is compared by address: RetireUnusedPermutations empties the slot's info, so a
    // retired permutation no longer matches even though its index is still in range.
    if (program == cache.program_cache.end() ||
        loaded.perm_idx >= program->second->modules.size() ||
        program->second->modules[loaded.perm_idx].info.get() != loaded.info) {
        return false;
    }
    sel.infos[stage] = loaded.info;
    sel.modules[stage] = loaded.result;
    // Assigned only when present, so that a stage without fetch data does not erase what another
    // stage of the same pipeline has set.
    if (loaded.fetch) {
        sel.fetch_shader = loaded.fetch;
    }
    return true;
}

void PipelineWarmup::LoadStages(std::span<const u64> permutation_hashes, u32 helpers,
                                const std::function<void()>& between) {
    const vk::Device device = cache.instance.GetDevice();
    std::vector<std::shared_ptr<PipelineCache::WarmStage>> to_load;
    for (const u64 hash : permutation_hashes) {
        // A hash that occurs twice in the list, or was loaded by an earlier call, keeps its entry
        // and is not loaded again. The map is filled completely before loading starts, so
        // `between` can search it while helpers work on the stages through their own shared
        // pointers.
        auto [it, added] = stages.try_emplace(hash);
        if (added) {
            it.value() = std::make_shared<PipelineCache::WarmStage>(device, hash);
            to_load.push_back(it->second);
        }
    }
    cache.LoadWarmStagesOnIdlePools(helpers, to_load,
                                      [](PipelineCache::WarmStage& stage, bool ok, u64, u64) {
                                          // Never to be merged: every key that names it fails.
                                          stage.merged = stage.merged || !ok;
                                      },
                                      between);
}

// True once the load has ended, whether it succeeded or not; false for a hash that was never asked
// for.
bool PipelineWarmup::StageReady(u64 permutation_hash) const {
    const auto it = stages.find(permutation_hash);
    return it != stages.end() && it->second->ready.load(std::memory_order_acquire);
}

// Loads the stages in parallel but merges them only on the calling thread, and returns how many
// merges succeeded. Failed loads are stepped over and not counted.
u32 PipelineWarmup::RestoreStages(std::span<const u64> permutation_hashes, u32 threads) {
    stages.reserve(stages.size() + permutation_hashes.size());
    {
        // The lock ends with this block, because merge_ready takes the same mutex from within
        // LoadStages.
        std::unique_lock lock{cache.programs_mutex};
        cache.program_cache.reserve(cache.program_cache.size() + permutation_hashes.size());
    }
    // Merged in their order, each as soon as it and the ones before it are loaded, while the
    // helpers still load the rest.
    u32 merged = 0;
    // Kept between calls of merge_ready. If the first and third of three stages are ready, the
    // first is merged and `next` stays at 1; a later call goes on from the second once it is
    // loaded.
    std::size_t next = 0;
    const auto merge_ready = [&] {
        std::unique_lock lock{cache.programs_mutex};
        for (; next < permutation_hashes.size() && StageReady(permutation_hashes[next]); ++next) {
            PipelineCache::WarmStage& stage = *stages.find(permutation_hashes[next])->second;
            merged += !stage.merged && cache.MergeWarmStage(stage) ? 1 : 0;
        }
    };
    // `threads` counts the caller, so 4 threads mean 3 helpers; 0 and 1 both mean none.
    LoadStages(permutation_hashes, threads > 1 ? threads - 1 : 0, merge_ready);
    // Needed because a helper may finish the last stages after the final `between` call;
    // everything is ready by now, so this reaches the end of the list.
    merge_ready();
    return merged;
}

bool PipelineWarmup::RestoreStage(u32 stage, u64 permutation_hash) {
    auto it = stages.find(permutation_hash);
    if (it == stages.end()) {
        // Not among the stages loaded ahead: loaded now, on this thread.
        LoadStages({&permutation_hash, 1}, 0);
        // Searched again since the insertion made the old iterator unusable. The entry exists even
        // when the load failed, so it can be dereferenced.
        it = stages.find(permutation_hash);
    }
    // The metadata archive is gone by now; UseStage only needs one to report a failure through.
    Serialization::Archive none;
    return UseStage(*it->second, stage, none);
}

// Places a stored permutation at its fixed index. A null result refuses it; a result with `taken`
// false is a permutation that was already there, and the arguments are then still the caller's.
// The module comes from a callback so that it is made only once the slot is accepted.
const Program::Module* PipelineCache::RestorePermutation(
    std::unique_ptr<Program>& stored, Shader::StageSpecialization& spec, std::size_t perm_idx,
    std::unique_ptr<Shader::Info>& effective, const std::function<vk::ShaderModule()>& make_module,
    bool& taken) {
    taken = false;
    const u64 hash = stored->info.pgm_hash;
    Program* target = nullptr;
    if (const auto it = program_cache.find(hash); it != program_cache.end()) {
        target = it->second.get();
        if (target->pending != nullptr) {
            return nullptr;
        }
        std::size_t found = std::numeric_limits<std::size_t>::max();
        // The specialization decides, not the index. For index 2, a match in slot 2 is shared, a
        // match in slot 0 is a conflict, and no match leads on to the test of slot 2 itself.
        for (std::size_t i = 0; i < target->modules.size(); ++i) {
            if (target->modules[i].spec == spec) {
                found = i;
                break;
            }
        }
        if (found == perm_idx) {
            // Restored already for another pipeline: shared, nothing made.
            return &target->modules[found];
        }
        if (found != std::numeric_limits<std::size_t>::max()) {
            LOG_WARNING(Render_Vulkan,
                        "Cached permutation {} of {}_{:x} conflicts with index {}, skipping preload",
                        perm_idx, Shader::NameOf(target->info.hw_stage), hash, found);
            return nullptr;
        }
        // A slot taken by another permutation, or one whose stored permutation was refused.
        if (perm_idx < target->modules.size() &&
            (target->modules[perm_idx].module || target->modules[perm_idx].retired)) {
            return nullptr;
        }
        // The specialization must point at the info of the program that stays in the cache, since
        // `stored` remains with the caller in this branch.
        spec.info = &target->info;
    } else {
        // The raw pointer is taken before the move below. The program itself stays at its address
        // when its owner moves into the map, so `target` and `spec.info` remain valid.
        target = stored.get();
        spec.info = &target->info;
        program_cache.emplace(hash, std::move(stored));
    }
    target->InsertPermut(make_module(), std::move(spec), perm_idx, std::move(effective),
                         Program::Template::OnFirstUse);
    taken = true;
    // Looked up after the insertion, which has to grow `modules` when the index was past its end.
    return &target->modules[perm_idx];
}

// Withdraws the permutations in `infos` that no built pipeline uses, after a pipeline made from
// them failed. Matching is by the address of the Info, which is why pipelines built from copies
// are given the shared records through SetStage.
void PipelineCache::RetireUnusedPermutations(std::span<const Shader::Info* const> infos) {
    std::unordered_set<const Shader::Info*> used;
    const auto note = [&used](const Pipeline& pipeline) {
        for (std::size_t stage = 0; stage < NumStages; ++stage) {
            // Stages a pipeline lacks may put a null pointer into the set; that does no harm, as
            // null entries of `infos` are skipped before the set matters.
            used.insert(pipeline.GetStage(static_cast<SwStage>(stage)));
        }
    };
    for (const auto& [key, pipeline] : graphics_pipelines) {
        // An entry may be reserved with no pipeline yet, while its build is still queued; it keeps
        // no permutation in use.
        if (pipeline) {
            note(*pipeline);
        }
    }
    for (const auto& [key, pipeline] : compute_pipelines) {
        if (pipeline) {
            note(*pipeline);
        }
    }
    std::unique_lock lock{programs_mutex};
    for (const Shader::Info* info : infos) {
        if (info == nullptr || used.contains(info)) {
            continue;
        }
        const auto it = program_cache.find(info->pgm_hash);
        if (it == program_cache.end()) {
            continue;
        }
        Program& program = *it->second;
        for (std::size_t slot = 0; slot < program.modules.size(); ++slot) {
            Program::Module& module = program.modules[slot];
            if (module.info.get() != info) {
                continue;
            }
            LOG_WARNING(Render_Vulkan,
                        "Stored permutation {} could not be built into a pipeline; it is translated "
                        "again",
                        GetShaderName(info->hw_stage, info->pgm_hash, slot));
            // Moved aside instead of destroyed, as the selection and a repeated entry in `infos`
            // can still point at this Info. The slot itself stays, so the indices of the other
            // permutations do not shift.
            retired_permutations.push_back(std::move(module));
            // Left as a placeholder: no module, and a specialization that equals nothing.
            module.module = vk::ShaderModule{};
            module.spec.info = nullptr;
            module.info.reset();
            module.info_template.reset();
            // Makes RestorePermutation refuse this slot, so the same stored permutation is not put
            // back into it.
            module.retired = true;
            break;
        }
    }
}

std::unique_ptr<ComputePipeline> PipelineWarmup::BuildCompute(const ComputePipelineKey& key,
                                                              const Shader::Info& info,
                                                              vk::ShaderModule module) const {
    ComputePipeline::SerializationSupport sdata{};
    // The span and the lambda refer to the same local `module`, so a handle replaced through the
    // span is the one the next attempt builds with. The caller's handle does not change.
    return BuildWithPatchFallback({&module, 1}, [&](FreshRefusal) {
        return std::make_unique<ComputePipeline>(cache.instance, cache.scheduler, cache.desc_heap,
                                                 cache.profile, cache.pipeline_cache.get(), key,
                                                 info, module, sdata, true);
    });
}

// The spans have a fixed extent of 6, so passing the callers' NumStages arrays compiles only while
// that constant is 6.
std::unique_ptr<GraphicsPipeline> PipelineWarmup::BuildGraphics(
    const GraphicsPipelineKey& key, std::span<const Shader::Info* const, 6> infos,
    std::span<const Shader::RuntimeInfo, 6> runtime_infos,
    const std::optional<Shader::Gcn::FetchShaderData>& fetch_shader,
    std::span<const vk::ShaderModule, 6> stored_modules,
    GraphicsPipeline::SerializationSupport& sdata) const {
    // A local copy that both the fallback and the lambda use; the caller's modules stay as they
    // were.
    std::array<vk::ShaderModule, NumStages> modules{};
    std::copy(stored_modules.begin(), stored_modules.end(), modules.begin());
    return BuildWithPatchFallback(modules, [&](FreshRefusal) {
        return std::make_unique<GraphicsPipeline>(cache.instance, cache.scheduler, cache.desc_heap,
                                                  cache.profile, key, cache.pipeline_cache.get(),
                                                  infos, runtime_infos, fetch_shader, modules,
                                                  sdata, true);
    });
}

// Restores one compute pipeline from its key blob. With a warm-up pool, true only means that the
// build was queued: its result arrives in `warmup_compute`, or its stage in the list of failed
// ones.
bool PipelineWarmup::LoadComputePipeline(Serialization::Archive& archive) {
    PipelineSelection& sel = cache.sel;
    const SelectionReset reset{sel};
    StoredPipelineKey stored;
    if (!ReadStoredPipelineKey(archive, PipelineKindCompute, stored, {})) {
        return false;
    }
    const ComputePipelineKey key = stored.compute_key;
    cache.compute_key = key;
    if (!RestoreStage(0, key.value)) {
        return false;
    }
    // Slot 0 takes a compute stage as well as the graphics stage of that number, so UseStage alone
    // does not rule out the wrong kind.
    if (sel.infos[0]->sw_stage != SwStage::Compute) {
        return archive.Fail(fmt::format("compute key {:#x} names a graphics stage", key.value));
    }
    // Reserves the entry only after the stage is restored, so the failures above leave no empty
    // entry behind. A key that is already present is left alone.
    const auto [entry, added] = cache.compute_pipelines.try_emplace(key);
    if (!added) {
        return false;
    }
    const Shader::Info* shared = sel.infos[0];
    const vk::ShaderModule module = sel.modules[0];
    if (warmup_pool != nullptr) {
        // The job runs after the selection has been reset, so it carries its own copy of the
        // record to build from, and the shared address only to hand on.
        auto copy = std::make_shared<const Shader::Info>(*shared);
        warmup_pool->Push([this, key, copy, shared, module] {
            std::unique_ptr<ComputePipeline> pipeline;
            try {
                pipeline = BuildCompute(key, *copy, module);
            } catch (...) {
                // The stage is noted for the warm-up before the exception goes on to the pool.
                NoteFailedBuild({&shared, 1});
                throw;
            }
            // The build saw the copy, which dies with the job; from here on the pipeline refers to
            // the cache's record.
            pipeline->SetStage(SwStage::Compute, shared);
            std::scoped_lock lock{warmup_results_mutex};
            warmup_compute.emplace_back(key, std::move(pipeline));
            return true;
        });
        return true;
    }
    try {
        entry.value() = BuildCompute(key, *shared, module);
    } catch (const std::exception& e) {
        LogFailedBuild(e.what());
        cache.compute_pipelines.erase(key);
        cache.RetireUnusedPermutations({&shared, 1});
        return false;
    }
    return true;
}

bool PipelineWarmup::LoadGraphicsPipeline(Serialization::Archive& archive) {
    PipelineSelection& sel = cache.sel;
    const SelectionReset reset{sel};
    const Instance& instance = cache.instance;
    const auto vertex_format = [&instance](vk::Format format) {
        return instance.IsFormatSupported(format, vk::FormatFeatureFlagBits2::eVertexBuffer);
    };
    StoredPipelineKey stored;
    if (!ReadStoredPipelineKey(archive, PipelineKindGraphics, stored, vertex_format)) {
        return false;
    }
    const GraphicsPipelineKey& key = stored.graphics_key;
    GraphicsPipeline::SerializationSupport& sdata = stored.sdata;
    sel.graphics_key = key;
    const bool stages_restored = RestoreEveryStage([&](std::size_t s) {
        const u64 hash = key.stage_hashes[s];
        // A zero hash means that the key has no such stage; the slot stays null, which counts as
        // restored.
        if (hash == 0) {
            return true;
        }
        if (!RestoreStage(static_cast<u32>(s), hash)) {
            return false;
        }
        if (sel.infos[s]->sw_stage == SwStage::Compute) {
            return archive.Fail(fmt::format("graphics key names the compute stage {:#x}", hash));
        }
        return true;
    });
    if (!stages_restored) {
        return false;
    }
    const auto [entry, added] = cache.graphics_pipelines.try_emplace(key);
    if (!added) {
        return false;
    }
    if (warmup_pool != nullptr) {
        // Holds by value all that the build reads, because the stored key and the selection do not
        // outlive this call.
        struct Job {
            GraphicsPipelineKey key;
            std::array<const Shader::Info*, NumStages> shared;
            std::array<std::shared_ptr<const Shader::Info>, NumStages> copies;
            std::array<Shader::RuntimeInfo, NumStages> runtime_infos;
            std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
            std::array<vk::ShaderModule, NumStages> modules;
            GraphicsPipeline::SerializationSupport sdata;
        };
        auto job = std::make_shared<Job>(Job{key, sel.infos, {}, sel.runtime_infos,
                                             sel.fetch_shader, sel.modules, std::move(sdata)});
        for (std::size_t i = 0; i < NumStages; ++i) {
            // Absent stages keep an empty copy, which the job turns back into a null pointer for
            // the build.
            if (sel.infos[i] != nullptr) {
                job->copies[i] = std::make_shared<const Shader::Info>(*sel.infos[i]);
            }
        }
        warmup_pool->Push([this, job] {
            std::array<const Shader::Info*, NumStages> infos{};
            for (std::size_t i = 0; i < NumStages; ++i) {
                infos[i] = job->copies[i].get();
            }
            std::unique_ptr<GraphicsPipeline> pipeline;
            try {
                pipeline = BuildGraphics(job->key, infos, job->runtime_infos, job->fetch_shader,
                                         job->modules, job->sdata);
            } catch (...) {
                NoteFailedBuild(job->shared);
                throw;
            }
            for (std::size_t i = 0; i < NumStages; ++i) {
                pipeline->SetStage(static_cast<SwStage>(i), job->shared[i]);
            }
            std::scoped_lock lock{warmup_results_mutex};
            warmup_graphics.emplace_back(job->key, std::move(pipeline));
            return true;
        });
        return true;
    }
    try {
        entry.value() = BuildGraphics(key, sel.infos, sel.runtime_infos, sel.fetch_shader,
                                      sel.modules, sdata);
    } catch (const std::exception& e) {
        LogFailedBuild(e.what());
        cache.graphics_pipelines.erase(key);
        cache.last_draw.valid = false;
        cache.RetireUnusedPermutations(sel.infos);
        return false;
    }
    return true;
}

// Called from pool threads, so it only collects the pointers under the results mutex and leaves
// the pipeline tables alone. Null entries for absent stages go in as well;
// RetireUnusedPermutations skips such entries.
void PipelineWarmup::NoteFailedBuild(std::span<const Shader::Info* const> stages) {
    std::scoped_lock lock{warmup_results_mutex};
    warmup_failed_stages.insert(warmup_failed_stages.end(), stages.begin(), stages.end());
}

} // namespace Vulkan
