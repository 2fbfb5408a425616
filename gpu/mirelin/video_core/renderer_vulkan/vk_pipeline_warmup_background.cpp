// The background warm-up: a reader worker turns the stored pipeline keys into entries with their
// shader modules, the GPU thread merges the entries' stages into the program map and queues
// their builds, and finished pipelines reach the cache's maps a few at a time.
#include "video_core/renderer_vulkan/vk_pipeline_warmup_background.h"

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "shim/ps4_overlay.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/vk_cache_records.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_binary.h"
#include "video_core/renderer_vulkan/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/vk_pipeline_stats.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_files.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {
namespace {

using Clock = std::chrono::steady_clock;
using Shader::SwStage;

constexpr std::size_t NumStages = Shader::NumLogicalStages;
// Bounds the finished pipelines one pump moves into the maps; the rest stay queued for the next
// call.
constexpr u32 MaxBuiltPerPump = 64;
// Serves both ends of the queue: the reader flushes a group of this size, and the GPU thread takes
// at most this many entries in a batch. With a batch every 4 ms at the soonest, that is up to 8000
// entries a second.
constexpr u32 MaxEntriesPerBatch = 32;
constexpr auto BatchInterval = std::chrono::milliseconds{4};
constexpr auto ReportInterval = std::chrono::seconds{1};
// The longest the GPU thread sleeps on one stage that a worker is still loading.
constexpr auto StageWaitLimit = std::chrono::milliseconds{50};

u64 NsSince(Clock::time_point start, Clock::time_point now = Clock::now()) {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count());
}

double Seconds(u64 ns) {
    return static_cast<double>(ns) / 1e9;
}

// The input of the empty records a stored stage is read into.
constexpr std::array<u32, Shader::NumShaderUserData> NoUserData{};
constexpr Shader::ShaderParams NoParams{NoUserData, {}, 0};

// Run-time records every byte zero: background builds have no draw to take them from.
const std::array<Shader::RuntimeInfo, NumStages>& NoRuntimeInfos() {
    // A local static is initialised once, even when several workers get here first at the same
    // time; afterwards they share it read-only.
    static const std::array<Shader::RuntimeInfo, NumStages> no_runtime_infos = [] {
        std::array<Shader::RuntimeInfo, NumStages> infos;
        std::memset(static_cast<void*>(infos.data()), 0, sizeof(infos));
        return infos;
    }();
    return no_runtime_infos;
}

// A compute key's slot 0 holds the compute stage; a graphics key's slot s the stage s.
bool StageFitsSlot(SwStage stage, std::size_t slot, bool compute) {
    return compute ? stage == SwStage::Compute : stage == static_cast<SwStage>(slot);
}

} // namespace

// A stage that a worker loads is ready within a fraction of a millisecond; the GPU thread
// waits for it a little while rather than translate the permutation again.
static bool AwaitStage(const PipelineCache::WarmStage& stage) {
    const auto limit = Clock::now() + StageWaitLimit;
    // The acquire pairs with the release store that follows a load, so the stage's plain members
    // can be read once this is true. A stage that is ready already costs no sleep.
    while (!stage.ready.load(std::memory_order_acquire)) {
        if (Clock::now() >= limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds{50});
    }
    return true;
}

u32 BackgroundWarmupWorkers(u32 hardware_threads) {
    // Machines with fewer than 5 threads, and an unknown count of 0, get one worker, which also
    // keeps the subtraction from wrapping. 5 threads give 3, 8 give 6, and 16 are cut to 6.
    return hardware_threads < 5 ? 1 : std::min(hardware_threads - 2, 6u);
}

PipelineCache::WarmStage::WarmStage(vk::Device device_, u64 hash_)
    : device{device_}, hash{hash_} {}

void PipelineCache::WarmStage::MakeRecords() {
    // Both made in place: the stored bytes are copied over them.
    program = std::make_unique<Program>(Shader::HwStage{}, Shader::SwStage{}, NoParams);
    effective_info = std::make_unique<Shader::Info>(Shader::HwStage{}, Shader::SwStage{}, NoParams);
    // Points into `program`, so the specialization is usable only as long as that record exists;
    // MergeWarmStage releases the record after its last use of `spec`.
    spec.info = &program->info;
}

void PipelineCache::WarmStage::Unloaded(const char* what) noexcept {
    // A stage without a module is how a failed load is recognised later. The handle is cleared as
    // well, or the destructor would destroy the module a second time.
    if (module) {
        PatchedModules::Destroy(device, module);
        module = vk::ShaderModule{};
    }
    // Formatting or logging may throw, and an exception leaving a noexcept function would end the
    // process.
    try {
        LOG_WARNING(Render_Vulkan, "Stored stage {:#018x} could not be loaded ({}); it is compiled "
                                   "when a draw needs it",
                    hash, what != nullptr ? what : "unknown error");
    } catch (...) {
    }
}

PipelineCache::WarmStage::~WarmStage() {
    // Once the program map has taken the module over, `module_kept` is set and the module must
    // outlive this stage.
    if (module && !module_kept) {
        PatchedModules::Destroy(device, module);
    }
}

bool PipelineCache::StartBackgroundWarmUp() {
    const bool available = Storage::DataBase::ConcurrentReads();
    // False means only that this mode is unavailable, and the profile, whose test may clear the
    // store, is then not looked at. With an unusable profile the answer is still true: the mode
    // stands, there is just nothing to restore.
    if (!available || !PipelineWarmup{*this}.CheckCacheProfile()) {
        return available;
    }
    auto state = std::make_shared<BackgroundWarmup>();
    state->started = Clock::now();
    state->last_report = state->started;
    state->threads = BackgroundWarmupWorkers(std::thread::hardware_concurrency());

    // What the folder holds, listed once: the keys for the reader, and each program's stored
    // permutations (named by their SPIR-V), which live compilations leave alone until they are
    // settled. The maps are sized for it once.
    Storage::DataBase& store = Storage::DataBase::Instance();
    auto keys = std::make_shared<std::vector<std::string>>(
        store.ListBlobs(Storage::BlobType::PipelineKey));
    const std::vector<std::string> binaries = store.ListBlobs(Storage::BlobType::ShaderBinary);
    for (const std::string& name : binaries) {
        unsigned long long program = 0;
        unsigned long long index = 0;
        char tail = 0;
        // The trailing %c catches names with more text after the index. "0x12ab_3" converts two
        // fields and is accepted; "0x12ab_3x" converts three and is skipped.
        if (std::sscanf(name.c_str(), "0x%16llx_%llu%c", &program, &index, &tail) != 2 ||
            index >= MaxStoredPermutationIndex) {
            continue;
        }
        // Starts unsettled, which makes NewPermutationSlot keep this index away from live
        // compilations.
        state->stored[program].push_back({index, PermutationHash(program, index), false});
    }
    state->total.store(static_cast<u32>(keys->size()));
    state->stages.reserve(binaries.size());
    {
        std::unique_lock lock{programs_mutex};
        program_cache.reserve(program_cache.size() + state->stored.size());
    }
    // The names do not tell compute from graphics keys, so each map is given room for the whole
    // list.
    graphics_pipelines.reserve(graphics_pipelines.size() + keys->size());
    compute_pipelines.reserve(compute_pipelines.size() + keys->size());

    // Set before the reader starts. The jobs use a raw pointer to the state: the state owns the
    // pool, and a worker dropping the last shared reference would have to join itself.
    background = state;
    state->pool = std::make_unique<WarmupPool>(state->threads, true);
    BackgroundWarmup* const raw = state.get();
    state->pool->Push([this, raw, keys] {
        const auto start = Clock::now();
        Storage::DataBase& store = Storage::DataBase::Instance();
        // Keys are read in groups; the new stages of a group are loaded in parallel before its
        // entries go to the GPU thread.
        std::vector<BackgroundWarmup::Entry>& group = raw->group;
        std::vector<std::shared_ptr<WarmStage>> to_load;
        // On every way out, a throw too: the walk is over, and a stage claimed and never loaded
        // is settled without a module (a draw that waits for it compiles it).
        struct WalkEnd {
            BackgroundWarmup& state;
            const std::vector<std::shared_ptr<WarmStage>>& claimed;
            Clock::time_point start;
            // Runs before `to_load` is destroyed, as it is declared after it. `reading` goes false
            // last, after the reader's final push, which is what the end test in PumpWarmUp builds
            // on.
            ~WalkEnd() {
                for (const std::shared_ptr<WarmStage>& stage : claimed) {
                    stage->ready.store(true, std::memory_order_release);
                }
                state.reader_ns.store(NsSince(start));
                state.reading.store(false);
            }
        } walk_end{*raw, to_load, start};
        // Enough stages to keep the workers busy, but at least 8: one or two threads give 8, three
        // give 12 and six give 24.
        const std::size_t stage_batch = std::max<std::size_t>(8, 4 * std::size_t{raw->threads});
        const auto flush = [&] {
            // Stages first, entries second: an entry that reached the GPU thread with its stages
            // unloaded would only be put back in the queue.
            LoadWarmStages(*raw, to_load);
            to_load.clear();
            for (BackgroundWarmup::Entry& entry : group) {
                entry.queued = Clock::now();
                raw->read.Push(std::move(entry));
            }
            group.clear();
        };
        for (const std::string& name : *keys) {
            // Tested for each key so that StopWarmUp waits for the work in hand and not for the
            // rest of the folder.
            if (raw->stopping.load()) {
                break;
            }
            std::vector<u8> blob;
            store.Load(Storage::BlobType::PipelineKey, name, blob);
            const auto entry_start = Clock::now();
            if (blob.empty()) {
                // An unreadable key counts as dealt with, so that the progress can still reach its
                // total.
                raw->done.fetch_add(1);
            } else {
                ReadWarmEntry(*raw, std::move(blob), to_load);
            }
            raw->entry_ns.fetch_add(NsSince(entry_start));
            raw->entries.fetch_add(1);
            // Either limit flushes. Keys with many new stages reach the stage limit first; keys
            // that share stages claimed earlier add nothing to `to_load` and are sent on at 32
            // entries.
            if (to_load.size() >= stage_batch || group.size() >= MaxEntriesPerBatch) {
                flush();
            }
        }
        // The remainder after the last full group. When stopping it is left out, and WalkEnd marks
        // the stages that were claimed but not loaded.
        if (!raw->stopping.load()) {
            flush();
        }
        return true;
    });
    std::printf("Pipeline warm-up: loading in the background (%u threads)\n", state->threads);
    std::fflush(stdout);
    return true;
}

// Whoever gets `claimed` true must load the stage and set `ready`, whatever the outcome; others
// share the same object and wait on that flag. Claiming under the mutex means that one thread
// loads a given hash, even when the reader and a draw want it together.
std::shared_ptr<PipelineCache::WarmStage> PipelineCache::ClaimWarmStage(
    BackgroundWarmup& state, u64 hash, bool& claimed, std::shared_ptr<WarmStage> made) {
    std::scoped_lock lock{state.stages_mutex};
    auto [it, added] = state.stages.try_emplace(hash);
    if (added) {
        // The map's iterators give const access through `->`, so the new entry is filled through
        // value(). `made` lets a caller hand in records it has already decoded.
        it.value() = made ? std::move(made) : std::make_shared<WarmStage>(instance.GetDevice(), hash);
    }
    claimed = added;
    return it->second;
}

std::shared_ptr<PipelineCache::WarmStage> PipelineCache::FindWarmStage(BackgroundWarmup& state,
                                                                      u64 hash) {
    std::scoped_lock lock{state.stages_mutex};
    const auto it = state.stages.find(hash);
    // A shared pointer is returned, so the stage stays alive for the caller even if the table is
    // cleared.
    return it != state.stages.end() ? it->second : nullptr;
}

void PipelineCache::LoadWarmStages(BackgroundWarmup& state,
                                   std::span<const std::shared_ptr<WarmStage>> stages) {
    BackgroundWarmup* const raw = &state;
    WarmupPool* const pool = raw->pool.get();
    // The reader itself occupies one worker, so at most threads - 1 helpers are asked for; with a
    // single thread the reader loads the stages alone.
    LoadWarmStages(raw->threads > 0 ? raw->threads - 1 : 0,
                   [pool](std::function<void()> job, std::size_t count) {
                       for (std::size_t i = 0; i < count; ++i) {
                           pool->Push([job] {
                               job();
                               return true;
                           });
                       }
                   },
                   stages,
                   [raw](WarmStage&, bool ok, u64 module_time, u64 load_time) {
                       if (ok) {
                           raw->module_ns.fetch_add(module_time);
                           raw->modules.fetch_add(1);
                       }
                       // What is left of the load time after the module's creation is booked as
                       // reading and decoding.
                       raw->shader_io_ns.fetch_add(load_time - module_time);
                   });
}

// Turns one key blob into an entry of the current group. Stages that no other key has claimed go
// into `to_load`: two keys sharing a vertex stage point to the same object, and it is loaded once.
// A rejected key is counted as done and leaves no entry.
void PipelineCache::ReadWarmEntry(BackgroundWarmup& state, std::vector<u8>&& blob,
                                  std::vector<std::shared_ptr<WarmStage>>& to_load) {
    Serialization::Archive archive{std::move(blob)};
    const auto vertex_format = [this](vk::Format format) {
        // Lets the key reader ask whether this device supports a format for vertex buffers.
        return instance.IsFormatSupported(format, vk::FormatFeatureFlagBits2::eVertexBuffer);
    };
    u32 kind = 0;
    StoredPipelineKey stored;
    if (!ReadPipelineKeyHeader(archive, kind) ||
        !ReadStoredPipelineKey(archive, kind, stored, vertex_format)) {
        state.done.fetch_add(1);
        return;
    }
    BackgroundWarmup::Entry entry;
    entry.compute = stored.compute;
    entry.compute_key = stored.compute_key;
    entry.graphics_key = stored.graphics_key;
    entry.sdata = std::move(stored.sdata);
    // Room first: a stage claimed is always one to load.
    to_load.reserve(to_load.size() + NumStages);
    const std::array<u64, NumStages>& hashes = stored.stage_hashes;
    for (std::size_t slot = 0; slot < NumStages; ++slot) {
        if (hashes[slot] != 0) {
            bool claimed = false;
            entry.stages[slot] = ClaimWarmStage(state, hashes[slot], claimed);
            if (claimed) {
                to_load.push_back(entry.stages[slot]);
            }
        }
    }
    state.group.push_back(std::move(entry));
}

// The caller holds programs_mutex, since this may change the program map. On success `info` and
// `result` name the record and module the map holds; on failure `info` stays null, which is how
// the pump sees that a slot could not be restored.
bool PipelineCache::MergeWarmStage(WarmStage& stage) {
    // Set before the outcome is known: a stage gets one attempt, and callers skip it afterwards.
    stage.merged = true;
    if (background != nullptr && stage.program != nullptr) {
        // Settled either way: when the stored permutation does not come in, a live compilation
        // may take its index from now on.
        if (const auto it = background->stored.find(stage.program->info.pgm_hash);
            it != background->stored.end()) {
            for (BackgroundWarmup::StoredPermutation& stored : it.value()) {
                // `||` keeps permutations settled earlier as they are and adds the one whose hash
                // matches.
                stored.settled = stored.settled || stored.hash == stage.hash;
            }
        }
    }
    if (!stage.module) {
        return false;
    }
    bool taken = false;
    const Program::Module* restored = RestorePermutation(
        stage.program, stage.spec, stage.perm_idx, stage.effective_info,
        [&stage] { return stage.module; }, taken);
    // What was read and not taken in is no longer needed.
    stage.program.reset();
    stage.effective_info.reset();
    if (restored == nullptr) {
        return false;
    }
    // A permutation restored already keeps its module; the stage's own goes with the stage.
    stage.module_kept = taken;
    stage.info = restored->info.get();
    stage.result = restored->module;
    return true;
}

// Brings in stored permutations of one program for a live lookup. True means that at least one was
// restored, so a new search of the program can succeed; `loading` means that one the draw uses is
// still with a worker, and its index must not be taken.
bool PipelineCache::RestoreStoredPermutations(u64 pgm_hash, const StoredPermutationUse& used,
                                              bool& loading) {
    loading = false;
    BackgroundWarmup* const state = background.get();
    if (state == nullptr || state->finished) {
        return false;
    }
    const auto it = state->stored.find(pgm_hash);
    if (it == state->stored.end()) {
        return false;
    }
    bool merged = false;
    for (std::size_t i = 0; i < it->second.size(); ++i) {
        const BackgroundWarmup::StoredPermutation stored = it->second[i];
        if (stored.settled) {
            continue;
        }
        std::shared_ptr<WarmStage> stage = FindWarmStage(*state, stored.hash);
        // A stage that is ready skips the metadata test and is merged below whether the draw uses
        // it or not, as its loading cost is already paid.
        if (stage == nullptr || !stage->ready.load(std::memory_order_acquire)) {
            // Not loaded yet: its metadata tells whether the draw uses it. One it does not use
            // keeps its index and comes in with the background warm-up; nothing waits for it.
            auto looked = std::make_shared<WarmStage>(instance.GetDevice(), stored.hash);
            const bool decoded = LoadWarmMeta(*looked, true);
            // Left alone in two cases: the draw does not use it, or it cannot be decoded while
            // another thread already has it in hand and will settle it.
            if ((decoded && !used(looked->program->info, looked->spec)) ||
                (!decoded && stage != nullptr)) {
                continue;
            }
            if (stage == nullptr) {
                // Loaded here, from the records just decoded (a damaged one is decoded again to
                // be reported, and settled below).
                bool claimed = false;
                // A worker may have claimed the hash since the lookup above. Then `looked` is
                // dropped, `stage` is the worker's object, and the wait below applies.
                stage = ClaimWarmStage(*state, stored.hash, claimed, looked);
                if (claimed) {
                    u64 module_time = 0;
                    stage->TryLoad([&] {
                        return decoded ? FinishWarmStage(*stage, module_time) : LoadWarmMeta(*stage);
                    });
                    // Set after a failed load too; without it others would wait for the full limit
                    // and entries naming this stage would keep going round the queue.
                    stage->ready.store(true, std::memory_order_release);
                }
            }
            if (!AwaitStage(*stage)) {
                // A worker is still loading the one the draw uses: the index stays held.
                loading = true;
                continue;
            }
        }
        if (stage->merged) {
            continue;
        }
        std::unique_lock lock{programs_mutex};
        if (!stage->module) {
            stage->merged = true;
            // Written through the table because `stored` is a copy. MergeWarmStage cannot do it
            // here, as it finds the program through records that an unreadable stage may lack.
            it.value()[i].settled = true; // unreadable: a live compilation rewrites it
            continue;
        }
        merged = MergeWarmStage(*stage) || merged;
    }
    return merged;
}

// Finds the lowest index with neither a module nor a stored permutation still to come. With a
// module at 0, an unsettled one stored for 1 and a settled one without a module for 2, the answer
// is 2. A null program has no occupied index, and once the warm-up has finished nothing is held
// back.
std::size_t PipelineCache::NewPermutationSlot(const Program* program, u64 pgm_hash) const {
    const auto held = [&](std::size_t index) {
        if (background == nullptr || background->finished) {
            return false;
        }
        const auto it = background->stored.find(pgm_hash);
        return it != background->stored.end() &&
               std::ranges::any_of(it->second, [index](const auto& stored) {
                   return stored.index == index && !stored.settled;
               });
    };
    for (std::size_t index = 0;; ++index) {
        const bool occupied = program != nullptr && index < program->modules.size() &&
                              program->modules[index].module;
        if (!occupied && !held(index)) {
            return index;
        }
    }
}

// The GPU thread's share of the work. A call first moves finished pipelines into the maps; at most
// every 4 ms it also merges the stages of entries the reader delivered, queues their builds and
// tests whether the warm-up is over.
void PipelineCache::PumpWarmUp() {
    BackgroundWarmup* const state = background.get();
    if (state == nullptr || state->finished) {
        return;
    }
    const auto now = Clock::now();
    if (state->last_pump) {
        state->pump_gap_max_ns = std::max(state->pump_gap_max_ns, NsSince(*state->last_pump, now));
    }
    state->last_pump = now;

    for (BackgroundWarmup::Built& item : state->built.Take(MaxBuiltPerPump)) {
        bool added = false;
        // Not added to `done`: the job rethrew its exception, so the pool's `failed` counter has
        // it, and the progress adds the two.
        if (!item.graphics && !item.compute) {
            // The build failed: its restored stages that no pipeline uses are translated again.
            RetireUnusedPermutations(item.failed_stages);
            continue;
        }
        if (item.graphics) {
            // A draw may have built the same pipeline meanwhile. Its entry then stays, the
            // restored one goes with the item, and `loaded` does not count it although `done`
            // does.
            added = graphics_pipelines.try_emplace(item.graphics_key, std::move(item.graphics))
                        .second;
        } else if (item.compute) {
            added =
                compute_pipelines.try_emplace(item.compute_key, std::move(item.compute)).second;
        }
        state->loaded += added ? 1 : 0;
        state->done.fetch_add(1);
    }

    if (now - state->last_batch >= BatchInterval) {
        state->last_batch = now;
        ++state->batches;
        // For example 40 done and 2 failed show as 42; the total is raised if it would be the
        // smaller number.
        const u32 dealt = state->done.load() + state->pool->failed.load();
        Ps4Overlay::SetBackgroundLoading(dealt, std::max(state->total.load(), dealt));

        for (BackgroundWarmup::Entry& entry : state->read.Take(MaxEntriesPerBatch)) {
            state->read_queue_ns.fetch_add(NsSince(entry.queued, now));
            // A draw was faster: the entry is finished without touching its stages.
            const bool present = entry.compute ? compute_pipelines.contains(entry.compute_key)
                                               : graphics_pipelines.contains(entry.graphics_key);
            if (present) {
                state->done.fetch_add(1);
                continue;
            }
            // `shared` points to the program map's records, `copies` are what the worker reads, so
            // that a build does not depend on records the GPU thread goes on using.
            struct Job {
                std::array<const Shader::Info*, NumStages> shared{};
                std::array<std::shared_ptr<const Shader::Info>, NumStages> copies{};
                std::array<vk::ShaderModule, NumStages> modules{};
                std::optional<Shader::Gcn::FetchShaderData> fetch;
            };
            // An entry with a stage of a program that compiles in the background waits for the
            // compilation: merged now, the stage would be refused for good, and the slot it left
            // empty would make a draw that needs it compile it again under another index.
            const bool compiling = std::ranges::any_of(entry.stages, [this](const auto& stage) {
                if (stage == nullptr || stage->merged) {
                    // An empty slot or a stage already merged cannot be refused any more and holds
                    // nothing up.
                    return false;
                }
                if (!stage->ready.load(std::memory_order_acquire)) {
                    return true; // still being loaded
                }
                if (stage->program == nullptr) {
                    return false; // its load failed before its records were made
                }
                const auto it = program_cache.find(stage->program->info.pgm_hash);
                return it != program_cache.end() && it->second->pending != nullptr;
            });
            if (compiling) {
                // The wait so far has been booked above, so the clock restarts. The entry goes
                // back to the queue for a later batch and keeps the end test from succeeding.
                entry.queued = now;
                state->read.Push(std::move(entry));
                continue;
            }
            auto job = std::make_shared<Job>();
            bool restored = false;
            {
                std::unique_lock lock{programs_mutex};
                restored = RestoreEveryStage([&](std::size_t slot) {
                    WarmStage* const stage = entry.stages[slot].get();
                    if (stage == nullptr) {
                        return true;
                    }
                    // A stage record must be of the stage the key's slot names.
                    const Shader::Info* record =
                        stage->merged ? stage->info : stage->effective_info.get();
                    if (record != nullptr && stage->module &&
                        !StageFitsSlot(record->sw_stage, slot, entry.compute)) {
                        Serialization::LogRejectedBlob(
                            fmt::format("stage record of {:#x}/{} in slot {}", record->pgm_hash,
                                        stage->perm_idx, slot));
                        // Refused before the merge, so the stage remains usable for a key that
                        // names it in its proper slot.
                        return false;
                    }
                    if (!stage->merged) {
                        MergeWarmStage(*stage);
                    }
                    job->shared[slot] = stage->info;
                    job->modules[slot] = stage->result;
                    if (stage->fetch) {
                        job->fetch = stage->fetch;
                    }
                    // Null when the module is missing or the permutation was not restored, now or
                    // for an earlier key.
                    return stage->info != nullptr;
                });
            }
            if (!restored) {
                // The pipeline is given up, but the stages that did come in stay in the program
                // map for other pipelines and draws.
                state->done.fetch_add(1);
                continue;
            }
            for (std::size_t slot = 0; slot < NumStages; ++slot) {
                if (job->shared[slot] != nullptr) {
                    // Copied on the GPU thread before the job is queued, not on the worker.
                    job->copies[slot] = std::make_shared<const Shader::Info>(*job->shared[slot]);
                }
            }
            state->submitted.fetch_add(1);
            const auto made = Clock::now();
            state->pool->Push([this, state, made, job, compute = entry.compute,
                               graphics_key = entry.graphics_key, compute_key = entry.compute_key,
                               sdata = std::move(entry.sdata)]() mutable {
                const auto start = Clock::now();
                state->build_queue_ns.fetch_add(NsSince(made, start));
                struct Account {
                    BackgroundWarmup* state;
                    Clock::time_point start;
                    // A destructor, so that failed builds are timed and counted as completed too.
                    ~Account() {
                        state->build_ns.fetch_add(NsSince(start));
                        state->completed.fetch_add(1);
                    }
                } account{state, start};
                BackgroundWarmup::Built result{graphics_key, compute_key, nullptr, nullptr, {}};
                try {
                    if (compute) {
                        ComputePipeline::SerializationSupport none{};
                        result.compute = BuildWithPatchFallback(
                            std::span{job->modules}.first(1), [&](FreshRefusal) {
                                return std::make_unique<ComputePipeline>(
                                    instance, scheduler, desc_heap, profile,
                                    pipeline_cache.get(), compute_key, *job->copies[0],
                                    job->modules[0], none, true);
                            });
                        // The pipeline was constructed from a copy that goes with the job; from
                        // here on it names the record in the program map.
                        result.compute->SetStage(SwStage::Compute, job->shared[0]);
                    } else {
                        std::array<const Shader::Info*, NumStages> copies{};
                        for (std::size_t slot = 0; slot < NumStages; ++slot) {
                            copies[slot] = job->copies[slot].get();
                        }
                        result.graphics =
                            BuildWithPatchFallback(job->modules, [&](FreshRefusal) {
                                return std::make_unique<GraphicsPipeline>(
                                    instance, scheduler, desc_heap, profile, graphics_key,
                                    pipeline_cache.get(), copies, NoRuntimeInfos(), job->fetch,
                                    job->modules, sdata, true);
                            });
                        for (std::size_t slot = 0; slot < NumStages; ++slot) {
                            result.graphics->SetStage(static_cast<SwStage>(slot),
                                                      job->shared[slot]);
                        }
                    }
                } catch (...) {
                    // The GPU thread retires the stages; the pool reports the failure.
                    result.failed_stages = job->shared;
                    // Pushed before the rethrow. Only when the exception reaches the pool does the
                    // job stop counting as running, so an idle pool implies that this item is
                    // already in `built`.
                    state->built.Push(std::move(result));
                    throw;
                }
                state->built.Push(std::move(result));
                return true;
            });
        }

        if (now - state->last_report >= ReportInterval) {
            state->last_report = now;
            std::printf("Warm-up progress: %.2f s, read %u, submitted %u, completed %u, done "
                        "%u/%u, batches %u, reading %u\n",
                        std::chrono::duration<double>(now - state->started).count(),
                        state->entries.load(), state->submitted.load(), state->completed.load(),
                        state->done.load(), state->total.load(), state->batches,
                        state->reading.load() ? 1u : 0u);
            std::fflush(stdout);
        }

        // The order of the tests matters. Once `reading` is false the reader pushes no more
        // entries, so an empty `read` is final; once the pool is idle its results have been
        // pushed, so an empty `built` is final. Testing a queue before its producer could miss a
        // late item.
        if (!state->reading.load() && state->read.Empty() && state->pool->Idle() &&
            state->built.Empty()) {
            const double seconds = std::chrono::duration<double>(now - state->started).count();
            std::printf("Pipeline warm-up: %u of %u pipelines in %.2f s in the background (%u "
                        "threads)\n",
                        state->loaded, state->total.load(), seconds, state->threads);
            std::fflush(stdout);
            LOG_INFO(Render, "Preloaded {} pipelines in the background", state->loaded);
            ReportPipelineBinaryCache();
            const auto ms = [](u64 ns) { return static_cast<double>(ns) / 1e6; };
            std::printf("Warm-up profile: reader wall %.3f s, entries %.3f s, shader IO/meta "
                        "%.3f s, modules %.3f s (%u); GPU pump %.3f s, max %.3f ms, gap max "
                        "%.3f ms, batches %u; builds %.3f thread-s, read queue %.3f item-s, "
                        "build queue %.3f item-s\n",
                        Seconds(state->reader_ns), Seconds(state->entry_ns),
                        Seconds(state->shader_io_ns), Seconds(state->module_ns),
                        state->modules.load(), Seconds(state->pump_ns), ms(state->pump_max_ns),
                        ms(state->pump_gap_max_ns), state->batches, Seconds(state->build_ns),
                        Seconds(state->read_queue_ns), Seconds(state->build_queue_ns));
            const PipelineBinaryCounters& binary = GetPipelineBinaryCounters();
            std::printf("Pipeline binary profile: keys %.3f thread-s, disk/decode/migration %.3f "
                        "thread-s, binary handles %.3f thread-s, driver restore %.3f thread-s, "
                        "driver compile %.3f thread-s\n",
                        Seconds(binary.binary_key_ns), Seconds(binary.binary_load_ns),
                        Seconds(binary.binary_handles_ns), Seconds(binary.binary_restore_ns),
                        Seconds(binary.binary_compile_ns));
            const u32 built = g_ps4_pipelines_built.load();
            const u64 total_ns = g_ps4_pipeline_total_ns.load();
            const u64 driver_ns = g_ps4_pipeline_driver_ns.load();
            // Avoids dividing by zero when no graphics pipeline was built.
            const double divisor = built == 0 ? 1.0 : static_cast<double>(built);
            std::printf("Pipeline build time: %u graphics pipelines, %.1f ms each (driver %.1f "
                        "ms, the rest %.1f ms), %.1f s in all\n",
                        built, ms(total_ns) / divisor, ms(driver_ns) / divisor,
                        ms(total_ns - std::min(driver_ns, total_ns)) / divisor,
                        Seconds(total_ns));
            std::fflush(stdout);
            // From here on pumps return at once, stored permutations are no longer looked up, and
            // their indices are free for live compilations.
            state->finished = true;
            {
                std::scoped_lock lock{state->stages_mutex};
                // Drops the table's references; a stage that nothing else holds destroys its
                // module now unless the program map kept it.
                state->stages.clear();
            }
            Ps4Overlay::SetBackgroundLoading(0, 0);
            Storage::DataBase::Instance().FinishPreload();
        }
    }

    const u64 spent = NsSince(now);
    state->pump_ns += spent;
    state->pump_max_ns = std::max(state->pump_max_ns, spent);
}

void PipelineCache::StopWarmUp() {
    if (!background) {
        return;
    }
    // Must come before Drain, which waits for the running reader: the flag makes it leave its loop
    // at the next key.
    background->stopping.store(true);
    background->pool->Drain();
    // Freed here, with its workers idle: nothing runs on the state any more.
    background.reset();
    Ps4Overlay::SetBackgroundLoading(0, 0);
}

} // namespace Vulkan
