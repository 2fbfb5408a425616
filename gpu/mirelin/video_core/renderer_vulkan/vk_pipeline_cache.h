// The pipeline cache: turns the guest GPU's register state and shader programs into pipeline
// keys, finds or compiles each stage's program permutation, and keeps the programs for the life
// of the cache. Key refreshes and the stage lookups run on the command processor's thread.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <future>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <tsl/robin_map.h>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/vk_async_compiler.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_descriptor_heap.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_keys.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_prepared.h"
#include "video_core/renderer_vulkan/vk_program.h"
#include "video_core/renderer_vulkan/vk_shader_compilation.h"

namespace Serialization {
struct Archive;
}

namespace AmdGpu {
class Liverpool;
union Regs;
struct VsOutputControl;
} // namespace AmdGpu

namespace Vulkan {

class Instance;
class Scheduler;
class ComputePipeline;
class GraphicsPipeline;
struct AsyncGraphicsCompilation;

// User-SGPR slots of an indirect draw's vertex and instance offsets.
struct DrawIndirectParams {
    u16 vertex_sgpr_offset;
    u32 instance_sgpr_offset;
};

// The working record of one key refresh: the cache's own (GPU thread) or a draw-preparation
// worker's. Rebuilt from scratch by every refresh; the Info and module pointers stay valid as
// long as the programs that own them.
struct PipelineSelection {
    const AmdGpu::Regs* regs = nullptr;
    std::array<Shader::RuntimeInfo, Shader::NumLogicalStages> runtime_infos{};
    std::array<const Shader::Info*, Shader::NumLogicalStages> infos{};
    std::array<vk::ShaderModule, Shader::NumLogicalStages> modules{};
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    GraphicsPipelineKey graphics_key{};
    bool motion = false; // never set
    bool compilation_pending = false;
    DrawIndirectParams draw_indirect_params{};
    PrepWorker* worker = nullptr;
};

// Fills the special-output rows of a vertex-like stage; returns the number of rows used (0-3).
u32 MapOutputs(std::span<Shader::OutputMap, Shader::MaxPosExports> outputs,
               const AmdGpu::VsOutputControl& ctl);

class PipelineCache {
public:
    // The Info the pipeline uses for the stage (null when no permutation is ready), its module,
    // a copy of its fetch shader and the permutation hash.
    using Result = std::tuple<const Shader::Info*, vk::ShaderModule,
                              std::optional<Shader::Gcn::FetchShaderData>, u64>;

    PipelineCache(const Instance& instance, Scheduler& scheduler, AmdGpu::Liverpool* liverpool,
                  u32 sparse_page_shift);
    // Finishes every compilation and waits for the GPU before anything is freed.
    ~PipelineCache();
    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    // The pipeline of the current draw (params {0, 0} for direct draws; `prepared`, when given,
    // is tried first); null skips the draw. In asynchronous mode a missing pipeline is queued on
    // the compile pool and the draw is skipped until it is published. GPU thread only.
    const GraphicsPipeline* GetGraphicsPipeline(DrawIndirectParams params,
                                                const PreparedDraw* prepared);
    // The prepared draw whose pipeline the last graphics lookup returned, else null.
    const PreparedDraw* UsedPrepared() const {
        return used_prepared;
    }
    // The pipeline of the current dispatch, always built on this thread; null skips it.
    const ComputePipeline* GetComputePipeline();
    // The existing pipeline of a validated prepared draw; null when the draw does not match the
    // registers or its pipeline is not built. Compiles nothing.
    const GraphicsPipeline* TryPreparedPipeline(const PreparedDraw& prepared);

    // Stops both pools, publishes everything they finished and merges the compile workers'
    // pipeline caches into the main one.
    void FinishCompilations();
    // Prints the queue depths, queue waits and IR pool use of the two pools.
    void ReportCompilerStats();

    // Fills the selection's key, Infos, modules, runtime infos and fetch shader from its
    // registers; false when the draw cannot get a pipeline now (`compilation_pending` tells
    // whether a stage is still compiling).
    bool RefreshGraphicsKey(PipelineSelection& sel);
    // The current compute queue's program: fills `compute_key` and index 0 of the selection.
    bool RefreshComputeKey();

    // Entry l_stage of the selection's runtime infos, rebuilt from its registers.
    Shader::RuntimeInfo& BuildRuntimeInfo(PipelineSelection& sel, Shader::HwStage stage,
                                          Shader::SwStage l_stage);

    // Finds or compiles the permutation of one stage; advances binding past the stage on a
    // non-empty result.
    Result GetProgram(PipelineSelection& sel, Shader::HwStage hw_stage, Shader::SwStage sw_stage,
                      const Shader::ShaderParams& params, Shader::Backend::Bindings& binding);

    // Translates, emits and creates the module of one permutation on this thread, and stores its
    // SPIR-V; `module_hash` receives the stored words' hash.
    vk::ShaderModule CompileModule(Shader::Info& info, Shader::RuntimeInfo& runtime_info,
                                   std::span<const u32> code, std::size_t perm_idx,
                                   Shader::Backend::Bindings& binding, u64& module_hash);

    // Starts the background compilation of one program permutation on the capture pool; false
    // when no capture worker is idle. Blocks until the job has read what it needs of guest
    // memory.
    bool QueueShader(Program& program, Shader::HwStage stage, Shader::SwStage l_stage,
                     const Shader::ShaderParams& params, Shader::RuntimeInfo runtime_info,
                     Shader::Backend::Bindings binding, std::size_t permutation, bool initial,
                     std::optional<Shader::StageSpecialization> specialization);
    // Adds the permutations finished in the background to their programs (with wait: after
    // waiting for every pending job).
    void PublishShaders(bool wait);

    // On a draw-preparation worker, with its own selection: true when the worker may record a
    // prepared draw from the selection's key and its recorded stages.
    bool PrepareGraphicsPipeline(PipelineSelection& worker_sel);
    // On the command processor's thread: the prepared draw is ready, its register checksum is
    // current and every prepared stage still matches the live program (header hash, program
    // base and flattened user data, which are refreshed into the stage's Info).
    bool PreparedDrawMatches(const PreparedDraw& prepared);

    static std::string GetShaderName(Shader::HwStage stage, u64 hash,
                                     std::optional<u64> permutation = std::nullopt);
    static void DumpShader(std::span<const u32> code, u64 hash, Shader::HwStage stage,
                           std::size_t perm_idx, std::string_view ext);
    static std::optional<std::vector<u32>> GetShaderPatch(u64 hash, Shader::HwStage stage,
                                                          std::size_t perm_idx,
                                                          std::string_view ext);

    const Shader::Profile& GetProfile() const {
        return profile;
    }
    // The descriptor sets of every pipeline that does not push its descriptors.
    DescriptorHeap& GetDescriptorHeap() {
        return desc_heap;
    }
    PipelineSelection& Selection() {
        return sel;
    }
    const ComputePipelineKey& ComputeKey() const {
        return compute_key;
    }
    // Starts rebuilding the stored pipelines on low-priority workers while the game runs; false
    // when that mode is unavailable.
    bool StartBackgroundWarmUp();
    struct BackgroundWarmup;
    struct WarmStage;
    // The running background warm-up, else null.
    const BackgroundWarmup* Background() const {
        return background.get();
    }

    // Pipelines created or published since construction.
    u32 NumNewPipelines() const {
        return num_new_pipelines;
    }

    // Graphics lookups that took the last lookup's pipeline again (no register it was chosen
    // from changed since, and the stages' user data still selects the same permutations), and
    // those that worked the key out in full.
    struct LookupCounts {
        u64 reused = 0;
        u64 full = 0;
        // Reuse checks that made a stage's specialization again, its inputs having changed.
        u64 respecialized = 0;
    };
    const LookupCounts& GraphicsLookups() const {
        return lookups;
    }

private:
    friend class PipelineCacheTestAccess;
    friend class PipelineWarmup;

    bool RefreshGraphicsStages(PipelineSelection& sel);
    // Binds one hardware stage as a logical stage; false when it has no ready program.
    bool BindStage(PipelineSelection& sel, Shader::HwStage hw_stage, Shader::SwStage sw_stage,
                   Shader::Backend::Bindings& binding);
    // The background mode of the stage lookup: the compile pool exists, shaders are compiled
    // asynchronously, and neither a compute stage nor a tessellated draw asks.
    bool IsBackgroundMode(Shader::HwStage hw_stage) const;
    Result GetProgramWorker(PipelineSelection& sel, Shader::HwStage hw_stage,
                            const Shader::ShaderParams& params,
                            Shader::Backend::Bindings& binding,
                            const Shader::RuntimeInfo& runtime);
    Result GetProgramGpu(PipelineSelection& sel, Shader::HwStage hw_stage,
                         Shader::SwStage sw_stage, const Shader::ShaderParams& params,
                         Shader::Backend::Bindings& binding, Shader::RuntimeInfo& runtime);

    // Cache records of a compiled permutation; stored once the blob store keeps them.
    void RegisterShaderMeta(const Shader::Info& base, const Shader::Info& effective,
                            const std::optional<Shader::Gcn::FetchShaderData>& fetch,
                            const Shader::StageSpecialization& spec, u64 perm_hash,
                            u64 perm_idx, u64 module_hash);
    // Returns the stored words' hash.
    u64 RegisterShaderBinary(std::vector<u32>&& spirv, u64 pgm_hash, u64 perm_idx);

    // Adds the graphics pipelines finished on the compile pool to the map (with wait: after
    // waiting for every pending job); reports a failed build once and keeps its key pending.
    void PublishGraphics(bool wait);
    // Gives every compile worker's pipeline cache the main cache's contents, once.
    void SeedWorkerCaches();
    // Queues the current selection's pipeline on the compile pool.
    void QueueGraphicsPipeline();
    // The body of one background pipeline build, on a compile worker.
    void BuildInBackground(AsyncGraphicsCompilation& job);
    // Results of the background warm-up, merged at every lookup; stopping it. Nothing while no
    // warm-up runs.
    void PumpWarmUp();
    void StopWarmUp();
    // The reader's step for one pipeline key blob: its entry joins the reader's group, and the
    // stages it claimed (which it must load) join `to_load`; an unreadable blob counts as done.
    void ReadWarmEntry(BackgroundWarmup& state, std::vector<u8>&& blob,
                       std::vector<std::shared_ptr<WarmStage>>& to_load);
    // One stored stage into the program map (GPU thread, `programs_mutex` held exclusively).
    bool MergeWarmStage(WarmStage& stage);
    // One stored stage: its metadata decoded from `meta` and checked against the name it was
    // loaded under. False (critical line for a damaged blob) leaves the stage without a module.
    bool DecodeWarmStage(WarmStage& stage, Serialization::Archive& meta) const;
    // The decoded stage's SPIR-V, checked against the hash its metadata carries (a damaged blob is
    // refused and reported), and its module; `module_ns` gets the module's creation time.
    bool FinishWarmStage(WarmStage& stage, u64& module_ns) const;
    // DecodeWarmStage over the stage's metadata blob read from the store.
    // `quiet`: a damaged blob is not reported (the stage is only looked into).
    bool LoadWarmMeta(WarmStage& stage, bool quiet = false) const;
    // Both, over the stage's metadata blob read from the store (one read per file).
    bool LoadWarmStage(WarmStage& stage, u64& module_ns) const;
    // What a loader thread reports of each stage it loaded: the stage, whether it got a module,
    // the module's creation time and the whole load's time.
    using WarmStageLoaded = std::function<void(WarmStage&, bool, u64, u64)>;
    // Starts up to `count` helper jobs that each run `job`; a pool may refuse some (the loading
    // thread does what no helper takes).
    using WarmStageHelper = std::function<void(std::function<void()> job, std::size_t count)>;
    // Loads the stages on this thread and up to `helpers` jobs handed to `submit`, in parallel;
    // returns when every one is ready. Each stage is loaded by exactly one thread, which calls
    // `loaded` (may be empty) before it marks the stage ready. `between` (may be empty) runs on
    // this thread after each stage it loaded and while it waits for the helpers' last ones.
    void LoadWarmStages(u32 helpers, const WarmStageHelper& submit,
                        std::span<const std::shared_ptr<WarmStage>> stages, WarmStageLoaded loaded,
                        const std::function<void()>& between = {}) const;
    // The same with up to `helpers` workers of the capture and compile pools (as many as they
    // have for UINT32_MAX), which no compilation needs while a blocking warm-up runs: the
    // capture pool's first, which run at normal priority as the blocking warm-up's helpers do,
    // then the compile pool's.
    void LoadWarmStagesOnIdlePools(u32 helpers, std::span<const std::shared_ptr<WarmStage>> stages,
                                   WarmStageLoaded loaded,
                                   const std::function<void()>& between = {}) const;
    // The same on the background pool, counted in its statistics.
    void LoadWarmStages(BackgroundWarmup& state, std::span<const std::shared_ptr<WarmStage>> stages);
    // The background warm-up's stage of a permutation hash; `claimed` is set when the caller made
    // it (or gave it: `made`) and must load it.
    std::shared_ptr<WarmStage> ClaimWarmStage(BackgroundWarmup& state, u64 hash, bool& claimed,
                                              std::shared_ptr<WarmStage> made = nullptr);
    // The stage a loader claimed for a permutation hash, else null.
    std::shared_ptr<WarmStage> FindWarmStage(BackgroundWarmup& state, u64 hash);
    // Whether a draw uses a stored permutation, given the program's stored base record and the
    // permutation's stored specialization.
    using StoredPermutationUse =
        std::function<bool(const Shader::Info& base, const Shader::StageSpecialization& stored)>;
    // GPU thread, while the background warm-up runs, before a permutation of the program is
    // compiled: its stored permutations not settled yet are merged when loaded already. Of the
    // others, only the one the draw uses (`used`, asked with the stored metadata) is loaded now,
    // or awaited a little while when a worker loads it; the rest keep their indices and come in
    // with the background warm-up, and the draw never waits for their modules. True when any
    // merged; `loading` when a worker still loads the one the draw uses (a draw in background
    // mode is then skipped, and nothing is compiled; any other asks again until it is loaded).
    bool RestoreStoredPermutations(u64 pgm_hash, const StoredPermutationUse& used, bool& loading);
    // The slot of the next new permutation of a program (null: not in the map yet): the first one
    // without a module that the background warm-up does not hold for a stored permutation.
    std::size_t NewPermutationSlot(const Program* program, u64 pgm_hash) const;
    // One stored permutation into the program map, the same for both warm-ups. `stored` is the
    // program as read (its Info the stored base record, the specialization's Info); it moves
    // into the map when its hash is not there yet. A program of that hash takes the permutation
    // when no equal one is there and its stored slot is free, and shares an equal one at that
    // slot. Refused (null) while the program compiles in the background, when an equal
    // permutation sits at another slot (a warning) and when another one holds the slot.
    // `make_module` is called only when the permutation is taken in (`taken` is then set). The
    // permutation's template is made by the first lookup that uses it.
    const Program::Module* RestorePermutation(std::unique_ptr<Program>& stored,
                                              Shader::StageSpecialization& spec,
                                              std::size_t perm_idx,
                                              std::unique_ptr<Shader::Info>& effective,
                                              const std::function<vk::ShaderModule()>& make_module,
                                              bool& taken);
    // Restored permutations whose pipelines could not be built: each one (by its effective stage
    // record) that no pipeline of the maps uses leaves its program's list, and its slot is retired,
    // so that the next draw that needs it translates it again into that slot. The module and the
    // stage record stay alive until the cache is destroyed: a background build still under way
    // may share them (it then builds its pipeline from them; the next draw that needs the stage
    // translates it again). Takes `programs_mutex`.
    void RetireUnusedPermutations(std::span<const Shader::Info* const> infos);
    // The body of one background shader compilation, on a capture worker.
    std::shared_ptr<AsyncShaderCompilation> CompileInBackground(
        const std::shared_ptr<AsyncShaderCompilation>& record,
        const std::shared_ptr<std::promise<void>>& guest_reads_done);

    // What the last graphics lookup found over a vertex and a pixel stage (or a vertex stage
    // alone): the register generation it read, and per stage in binding order the program, the
    // permutation it took and the runtime information its specialization was made with.
    struct LastDraw {
        struct Stage {
            Shader::HwStage hw_stage{};
            Program* program = nullptr;
            std::size_t permutation = 0;
            vk::ShaderModule module{};
            const Shader::Info* info = nullptr;
            u64 hash = 0;
            Shader::RuntimeInfo runtime{};
            // What the specialization last found to hold for this stage was made from.
            Shader::StageInputs inputs{};
        };
        bool valid = false;
        u64 generation = 0;
        DrawIndirectParams params{};
        const GraphicsPipeline* pipeline = nullptr;
        u32 num_stages = 0;
        std::array<Stage, 2> stages{};
    };
    // The last lookup's pipeline when the registers it was chosen from are unchanged and each
    // stage's user data (the V#s it points at included) still selects the permutation it took
    // then, pointing the permutations at this draw as the full lookup does; else null.
    const GraphicsPipeline* ReuseLastPipeline(DrawIndirectParams params);
    // Keeps what a full lookup found for ReuseLastPipeline, when its stages allow.
    void NoteLastPipeline(const GraphicsPipeline* pipeline);

    const Instance& instance;
    Scheduler& scheduler;
    AmdGpu::Liverpool* liverpool;
    DescriptorHeap desc_heap;
    vk::UniquePipelineCache pipeline_cache;
    Shader::Profile profile{};
    Shader::Pools pools;
    CompilerPool<Shader::Pools> compiler_pools;
    std::unique_ptr<AsyncCompiler> compiler;         // the compile pool (graphics pipelines)
    std::unique_ptr<AsyncCompiler> capture_compiler; // the capture pool (shader compilations)
    std::vector<vk::UniquePipelineCache> worker_pipeline_caches; // by compile worker number
    bool worker_caches_seeded = false;
    tsl::robin_map<GraphicsPipelineKey, std::shared_ptr<AsyncGraphicsCompilation>>
        pending_graphics;
    tsl::robin_map<u64, std::unique_ptr<Program>> program_cache;
    std::vector<Program*> pending_programs;
    std::shared_mutex programs_mutex;
    const PreparedDraw* used_prepared = nullptr;
    tsl::robin_map<ComputePipelineKey, std::unique_ptr<ComputePipeline>> compute_pipelines;
    tsl::robin_map<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>> graphics_pipelines;
    PipelineSelection sel;
    ComputePipelineKey compute_key{};
    u32 num_new_pipelines = 0;
    std::shared_ptr<BackgroundWarmup> background; // null while no background warm-up runs
    std::vector<Program::Module> retired_permutations;
    LastDraw last_draw;
    LookupCounts lookups;
};

} // namespace Vulkan
