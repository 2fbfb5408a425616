// Stage programs: finding the permutation of one stage for the current draw, and compiling a
// permutation on this thread when none fits.
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "common/elapsed.h"
#include "common/log.h"
#include "common/thread.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/recompiler/recompiler.h"
#include "toggle/toggle.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_binary_info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_stats.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_files.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

using Clock = std::chrono::steady_clock;

using Common::ElapsedNs;

// The Info of a permutation follows the draw: its program base, user data and flattened
// user-data buffer.
void PointAtDraw(Shader::Info& info, const Shader::ShaderParams& params) {
    info.pgm_base = reinterpret_cast<VAddr>(params.code.data());
    info.user_data = params.user_data;
    info.RefreshFlatBuf();
}

PipelineCache::Result PermutationResult(const Program& program, std::size_t index, u64 hash) {
    const Program::Module& perm = program.modules[index];
    return {perm.info.get(), perm.module, perm.spec.fetch_shader_data,
            PermutationHash(hash, index)};
}

} // namespace

PipelineCache::Result PipelineCache::GetProgram(PipelineSelection& sel, Shader::HwStage hw_stage,
                                                Shader::SwStage sw_stage,
                                                const Shader::ShaderParams& params,
                                                Shader::Backend::Bindings& binding) {
    Shader::RuntimeInfo runtime = BuildRuntimeInfo(sel, hw_stage, sw_stage);
    if (sel.worker != nullptr) {
        return GetProgramWorker(sel, hw_stage, params, binding, runtime);
    }
    return GetProgramGpu(sel, hw_stage, sw_stage, params, binding, runtime);
}

PipelineCache::Result PipelineCache::GetProgramGpu(PipelineSelection&, Shader::HwStage hw_stage,
                                                   Shader::SwStage sw_stage,
                                                   const Shader::ShaderParams& params,
                                                   Shader::Backend::Bindings& binding,
                                                   Shader::RuntimeInfo& runtime) {
    const u64 hash = params.hash;
    const bool background = IsBackgroundMode(hw_stage);
    // A draw that may be skipped (background mode) is, while a worker still loads the stored
    // permutation it uses; any other draw or dispatch waits for that worker (a slow one on a busy
    // machine takes longer than the short wait of one look).
    const auto restore = [&](const StoredPermutationUse& used, bool& loading) {
        bool merged = RestoreStoredPermutations(hash, used, loading);
        while (loading && !background) {
            merged = RestoreStoredPermutations(hash, used, loading) || merged;
        }
        return merged;
    };
    // Only this thread changes the map, so it reads it without the lock.
    auto found = program_cache.find(hash);
    Program* program = found != program_cache.end() ? found->second.get() : nullptr;
    if (program == nullptr) {
        // The background warm-up has not come to the program's stored permutations yet: the
        // loaded ones are taken in now, and the one this draw uses is loaded (or awaited while a
        // worker loads it); the others keep their indices.
        bool loading = false;
        const auto used = [&](const Shader::Info& base, const Shader::StageSpecialization& stored) {
            Shader::Info info{base};
            PointAtDraw(info, params);
            return stored == Shader::StageSpecialization{info, runtime, profile, binding};
        };
        if (restore(used, loading)) {
            found = program_cache.find(hash);
            program = found != program_cache.end() ? found->second.get() : nullptr;
        }
        if (program == nullptr && loading) {
            return {};
        }
    }

    if (!background && program != nullptr && program->pending) {
        // Compute stages and tessellated draws wait for the program's background compilation.
        const auto start = Clock::now();
        program->pending->job.Wait();
        g_ps4_compile_wait_ns.fetch_add(ElapsedNs(start), std::memory_order_relaxed);
        PublishShaders(false);
    }
    if (!background && program != nullptr && program->modules.empty() &&
        !program->compilation_failed) {
        // A program that never got a permutation is compiled again on the spot.
        std::unique_lock lock{programs_mutex};
        program_cache.erase(hash);
        program = nullptr;
    }
    if (program != nullptr && program->compilation_failed) {
        return {};
    }

    if (program == nullptr) {
        // A stored permutation that the background warm-up has not settled keeps its index:
        // the first compilation takes the first free one.
        const std::size_t first = NewPermutationSlot(nullptr, hash);
        auto made = std::make_unique<Program>(hw_stage, sw_stage, params);
        if (background) {
            // Queued or not, the program is known from now on; a later draw queues it again.
            QueueShader(*made, hw_stage, sw_stage, params, runtime, binding, first, true,
                        std::nullopt);
            std::unique_lock lock{programs_mutex};
            program_cache.emplace(hash, std::move(made));
            return {};
        }
        const Shader::Backend::Bindings saved = binding;
        u64 module_hash = 0;
        const vk::ShaderModule module =
            CompileModule(made->info, runtime, params.code, first, binding, module_hash);
        Shader::StageSpecialization spec{made->info, runtime, profile, saved};
        auto meta = std::make_unique<Shader::Info>(made->info);
        RegisterShaderMeta(made->info, *meta, spec.fetch_shader_data, spec,
                           PermutationHash(hash, first), first, module_hash);
        made->InsertPermut(module, std::move(spec), first, std::move(meta));
        made->info_template = std::make_unique<Shader::Info>(made->info);
        Program* const added = made.get();
        {
            std::unique_lock lock{programs_mutex};
            program_cache.emplace(hash, std::move(made));
        }
        return PermutationResult(*added, first, hash);
    }

    if (program->modules.empty()) {
        // Only in background mode: its first compilation is in flight or must be queued again.
        if (!program->pending) {
            QueueShader(*program, hw_stage, sw_stage, params, runtime, binding,
                        NewPermutationSlot(program, hash), true, std::nullopt);
        }
        return {};
    }
    if (!program->info_template) {
        std::unique_lock lock{programs_mutex};
        program->info_template = std::make_unique<Shader::Info>(program->info);
    }
    PointAtDraw(program->info, params);
    Shader::StageSpecialization spec{program->info, runtime, profile, binding};

    // The last match first, then every permutation from the first.
    const auto find_match = [&] {
        if (program->last_used < program->modules.size() &&
            program->modules[program->last_used].spec == spec) {
            return program->last_used;
        }
        for (std::size_t i = 0; i < program->modules.size(); ++i) {
            if (program->modules[i].spec == spec) {
                return i;
            }
        }
        return std::numeric_limits<std::size_t>::max();
    };
    std::size_t match = find_match();
    bool loading = false;
    const auto used = [&spec](const Shader::Info&, const Shader::StageSpecialization& stored) {
        return stored == spec;
    };
    if (match == std::numeric_limits<std::size_t>::max() && !program->pending &&
        restore(used, loading)) {
        // Stored permutations the background warm-up had not come to yet: one may fit.
        match = find_match();
    }
    if (match != std::numeric_limits<std::size_t>::max()) {
        program->last_used = match;
        Program::Module& perm = program->modules[match];
        if (!perm.info_template) {
            // A restored permutation's first use: the workers copy its template from now on.
            std::unique_lock lock{programs_mutex};
            perm.MakeTemplate();
        }
        Shader::Info& info = *perm.info;
        PointAtDraw(info, params);
        info.AddBindings(binding);
        return PermutationResult(*program, match, hash);
    }

    if (program->pending) {
        return {};
    }
    for (const Shader::StageSpecialization& failed : program->failed_permutations) {
        if (failed == spec) {
            return {};
        }
    }
    if (loading) {
        return {};
    }
    const std::size_t perm_idx = NewPermutationSlot(program, hash);
    if (background) {
        QueueShader(*program, hw_stage, sw_stage, params, runtime, binding, perm_idx, false,
                    std::move(spec));
        return {};
    }
    auto fresh = std::make_unique<Shader::Info>(hw_stage, sw_stage, params);
    u64 module_hash = 0;
    const vk::ShaderModule module =
        CompileModule(*fresh, runtime, params.code, perm_idx, binding, module_hash);
    RegisterShaderMeta(program->info, *fresh, spec.fetch_shader_data, spec,
                       PermutationHash(hash, perm_idx), perm_idx, module_hash);
    {
        std::unique_lock lock{programs_mutex};
        program->InsertPermut(module, std::move(spec), perm_idx, std::move(fresh));
    }
    PointAtDraw(*program->modules[perm_idx].info, params);
    return PermutationResult(*program, perm_idx, hash);
}

vk::ShaderModule PipelineCache::CompileModule(Shader::Info& info,
                                              Shader::RuntimeInfo& runtime_info,
                                              std::span<const u32> code, std::size_t perm_idx,
                                              Shader::Backend::Bindings& binding,
                                              u64& module_hash) {
    LOG_INFO(Render_Vulkan, "Compiling {} shader {:#x} {}", info.hw_stage, info.pgm_hash,
             perm_idx != 0 ? "(permutation)" : "");
    DumpShader(code, info.pgm_hash, info.hw_stage, perm_idx, "bin");

    const auto start = Clock::now();
    vk::ShaderModule module{};
    {
        Shader::IR::Program program =
            Shader::TranslateProgram(code, pools, info, runtime_info, profile);
        std::vector<u32> words =
            Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, binding);
        DumpShader(words, info.pgm_hash, info.hw_stage, perm_idx, "spv");
        // The cache keeps the translation: a patch applies whenever it is there, also to a
        // stored stage, and taking it away takes it out of the next run.
        const auto patch = FindShaderPatch(words, info.pgm_hash, info.hw_stage, perm_idx);
        module = MakeStageModule(words, patch, instance.GetDevice());
        module_hash = RegisterShaderBinary(std::move(words), info.pgm_hash, perm_idx);
        SetObjectName(instance.GetDevice(), module,
                      GetShaderName(info.hw_stage, info.pgm_hash, perm_idx));
    }
    g_ps4_compile_ns.fetch_add(ElapsedNs(start), std::memory_order_relaxed);
    g_ps4_compiles.fetch_add(1, std::memory_order_relaxed);
    return module;
}

bool PipelineCache::QueueShader(Program& program, Shader::HwStage stage, Shader::SwStage l_stage,
                                const Shader::ShaderParams& params,
                                Shader::RuntimeInfo runtime_info,
                                Shader::Backend::Bindings binding, std::size_t permutation,
                                bool initial,
                                std::optional<Shader::StageSpecialization> specialization) {
    // Only when it can start at once: a compilation never waits behind another.
    if (!capture_compiler->HasIdleWorker()) {
        return false;
    }
    const auto snapshot_start = Clock::now();
    auto record = std::make_shared<AsyncShaderCompilation>(Shader::Info{stage, l_stage, params},
                                                           &compiler_pools, instance.GetDevice());
    record->code.assign(params.code.begin(), params.code.end());
    record->user_data.assign(params.user_data.begin(), params.user_data.end());
    record->info.user_data = record->user_data;
    record->runtime = runtime_info;
    if (stage == Shader::HwStage::Geometry && !runtime_info.hw.gs.vs_copy.empty()) {
        record->geometry_code.assign(runtime_info.hw.gs.vs_copy.begin(),
                                     runtime_info.hw.gs.vs_copy.end());
        record->runtime.hw.gs.vs_copy = record->geometry_code;
    }
    record->binding = binding;
    record->permutation = permutation;
    record->initial = initial;
    if (specialization) {
        record->spec = std::move(*specialization);
    }
    g_ps4_snapshot_ns.fetch_add(ElapsedNs(snapshot_start), std::memory_order_relaxed);

    auto guest_reads_done = std::make_shared<std::promise<void>>();
    std::future<void> reads_done = guest_reads_done->get_future();
    const bool started = record->job.Start(
        *capture_compiler,
        [this, record, guest_reads_done] { return CompileInBackground(record, guest_reads_done); },
        true);
    if (!started) {
        return false;
    }

    // The job reads the guest state of this draw: wait until it has. A read of a page that is
    // watched for readback posts work to the command processor's thread, which may be this
    // one, so that work runs between short waits.
    const auto wait_start = Clock::now();
    const bool on_processor_thread =
        std::this_thread::get_id() == liverpool->GetGpuCommandProcessorThread();
    while (reads_done.wait_for(std::chrono::milliseconds{1}) != std::future_status::ready) {
        if (on_processor_thread) {
            liverpool->RunPostedCommands();
        }
    }
    g_ps4_guest_wait_ns.fetch_add(ElapsedNs(wait_start), std::memory_order_relaxed);
    program.pending = std::move(record);
    pending_programs.push_back(&program);
    return true;
}

std::shared_ptr<AsyncShaderCompilation> PipelineCache::CompileInBackground(
    const std::shared_ptr<AsyncShaderCompilation>& record,
    const std::shared_ptr<std::promise<void>>& guest_reads_done) {
    Common::SetCurrentThreadPriority(Common::ThreadPriority::High);
    // On every way out, also by an exception: the timers are added up and the submitting
    // thread is released.
    struct Phases {
        const std::shared_ptr<std::promise<void>>& reads_done;
        Clock::time_point capture_start = Clock::now();
        bool capturing = true;
        bool signalled = false;
        std::optional<Clock::time_point> compile_start;

        void EndCapture() {
            if (capturing) {
                capturing = false;
                g_ps4_capture_ns.fetch_add(ElapsedNs(capture_start), std::memory_order_relaxed);
            }
        }
        void Signal() {
            if (!signalled) {
                signalled = true;
                Common::SetCurrentThreadPriority(Common::ThreadPriority::Low);
                reads_done->set_value();
            }
        }
        ~Phases() {
            if (compile_start) {
                g_ps4_async_ns.fetch_add(ElapsedNs(*compile_start), std::memory_order_relaxed);
            }
            EndCapture();
            Signal();
        }
    } phases{guest_reads_done};

    auto [pools, reused] = compiler_pools.Acquire();
    record->pools = std::move(pools);
    if (reused) {
        g_ps4_pool_reuses.fetch_add(1, std::memory_order_relaxed);
    }
    record->ir.emplace(Shader::TranslateProgram(record->code, *record->pools, record->info,
                                                record->runtime, profile, [&] {
                                                    record->fetch.Capture(record->info);
                                                    phases.EndCapture();
                                                    phases.Signal();
                                                }));
    phases.compile_start = Clock::now();
    const Shader::Gcn::ScopedFetchShaderSnapshot snapshot{record->fetch};
    if (record->initial) {
        record->spec = Shader::StageSpecialization{record->info, record->runtime, profile,
                                                   record->binding};
    }
    Shader::Backend::Bindings binding = record->binding;
    std::vector<u32> words =
        Shader::Backend::SPIRV::EmitSPIRV(profile, record->runtime, *record->ir, binding);
    const u64 hash = record->info.pgm_hash;
    const Shader::HwStage stage = record->info.hw_stage;
    DumpShader(record->code, hash, stage, record->permutation, "bin");
    DumpShader(words, hash, stage, record->permutation, "spv");
    // The translation is what the cache keeps, as in CompileModule.
    const auto patch = FindShaderPatch(words, hash, stage, record->permutation);
    record->module = MakeStageModule(words, patch, record->device);
    record->binary = std::move(words);
    record->ir.reset();
    compiler_pools.Recycle(std::move(record->pools));
    return record;
}

void PipelineCache::PublishShaders(bool wait) {
    for (std::size_t i = 0; i < pending_programs.size();) {
        Program& program = *pending_programs[i];
        const std::shared_ptr<AsyncShaderCompilation> record = program.pending;
        if (wait) {
            record->job.Wait();
        }
        const u64 pgm_hash = program.info.pgm_hash;
        const std::size_t permutation = record->permutation;
        if (record->job.Poll()) {
            SetObjectName(instance.GetDevice(), record->module,
                          GetShaderName(record->info.hw_stage, pgm_hash, permutation));
            const u64 module_hash =
                RegisterShaderBinary(std::move(record->binary), pgm_hash, permutation);
            std::unique_lock lock{programs_mutex};
            auto effective = std::make_unique<Shader::Info>(std::move(record->info));
            effective->user_data = {};
            if (record->initial) {
                program.info = *effective;
                program.info.user_data = {};
                program.info_template = std::make_unique<Shader::Info>(program.info);
            }
            record->spec.info = &program.info;
            RegisterShaderMeta(program.info, *effective, record->spec.fetch_shader_data,
                               record->spec, PermutationHash(pgm_hash, permutation), permutation,
                               module_hash);
            program.InsertPermut(record->module, std::move(record->spec), permutation,
                                 std::move(effective));
            record->module = vk::ShaderModule{};
            program.pending.reset();
        } else if (record->job.Failed()) {
            if (record->initial) {
                program.compilation_failed = true;
            } else {
                record->spec.info = &program.info;
                program.failed_permutations.push_back(record->spec);
            }
            program.pending.reset();
            LOG_ERROR(Render_Vulkan, "ps4: shader {:#x}/{} compilation failed: {}", pgm_hash,
                      permutation, record->job.Error());
        } else {
            ++i;
            continue;
        }
        pending_programs[i] = pending_programs.back();
        pending_programs.pop_back();
    }
}

void PipelineCache::NoteLastPipeline(const GraphicsPipeline* pipeline) {
    const AmdGpu::Regs& regs = *sel.regs;
    last_draw.valid = false;
    // A vertex and a pixel stage only: the other stage sets read more than registers and user
    // data (the local stage reads the hull stage's constants from memory).
    if (pipeline == nullptr || sel.regs != &liverpool->regs ||
        regs.stage_enable.raw != static_cast<u32>(AmdGpu::ShaderStageEnable::VgtStages::Vs)) {
        return;
    }
    u32 count = 0;
    // The stages in the sequence the full lookup binds them in: the binding numbers follow it.
    for (const auto& [hw_stage, sw_stage] :
         {std::pair{Shader::HwStage::Fragment, Shader::SwStage::Fragment},
          std::pair{Shader::HwStage::Vertex, Shader::SwStage::Vertex}}) {
        const Shader::Info* info = sel.infos[static_cast<std::size_t>(sw_stage)];
        if (info == nullptr) {
            if (sw_stage == Shader::SwStage::Vertex) {
                return;
            }
            continue;
        }
        if (pipeline->GetStage(sw_stage) != info) {
            return;
        }
        const AmdGpu::ShaderProgram* block = regs.ProgramForStage(static_cast<u32>(hw_stage));
        const auto* code =
            reinterpret_cast<const u32*>(static_cast<VAddr>(block->address.Value()) << 8);
        const u64 hash = AmdGpu::SearchBinaryInfo(code)->shader_hash;
        const auto found = program_cache.find(hash);
        if (found == program_cache.end()) {
            return;
        }
        Program& program = *found->second;
        std::size_t index = 0;
        while (index < program.modules.size() && program.modules[index].info.get() != info) {
            ++index;
        }
        if (index == program.modules.size()) {
            return;
        }
        last_draw.stages[count++] = {
            .hw_stage = hw_stage,
            .program = &program,
            .permutation = index,
            .module = program.modules[index].module,
            .info = info,
            .hash = hash,
            .runtime = sel.runtime_infos[static_cast<std::size_t>(sw_stage)],
        };
    }
    last_draw.num_stages = count;
    last_draw.generation = liverpool->gfx_pipeline_generation;
    last_draw.params = sel.draw_indirect_params;
    last_draw.pipeline = pipeline;
    last_draw.valid = true;
}

const GraphicsPipeline* PipelineCache::ReuseLastPipeline(DrawIndirectParams params) {
    if (!last_draw.valid || Ps4Toggle::Disabled(Ps4Toggle::LastPipelineReuse) ||
        last_draw.generation != liverpool->gfx_pipeline_generation ||
        last_draw.params.vertex_sgpr_offset != params.vertex_sgpr_offset ||
        last_draw.params.instance_sgpr_offset != params.instance_sgpr_offset) {
        return nullptr;
    }
    const AmdGpu::Regs& regs = liverpool->regs;
    Shader::Backend::Bindings binding{};
    const Shader::Info* vertex = nullptr;
    const Program::Module* vertex_perm = nullptr;
    for (u32 i = 0; i < last_draw.num_stages; ++i) {
        LastDraw::Stage& stage = last_draw.stages[i];
        Program& program = *stage.program;
        if (stage.permutation >= program.modules.size()) {
            return nullptr;
        }
        Program::Module& perm = program.modules[stage.permutation];
        if (perm.module != stage.module || perm.info.get() != stage.info) {
            return nullptr; // retired or taken over since
        }
        // The same registers, but the code at the program's address may have been replaced.
        const AmdGpu::ShaderProgram* block =
            regs.ProgramForStage(static_cast<u32>(stage.hw_stage));
        const auto* code =
            reinterpret_cast<const u32*>(static_cast<VAddr>(block->address.Value()) << 8);
        const AmdGpu::BinaryInfo* header = AmdGpu::SearchBinaryInfo(code);
        if (header->shader_hash != stage.hash) {
            return nullptr;
        }
        const Shader::ShaderParams draw{
            .user_data = std::span<const u32, Shader::NumShaderUserData>{block->user_data},
            .code = AmdGpu::GuestShaderCode(code, *header),
            .hash = stage.hash,
        };
        // The user data and what it points at decide the specialization, as in the full lookup;
        // it is made again only when what it reads differs from what the last one read.
        PointAtDraw(program.info, draw);
        if (!stage.inputs.Match(program.info, binding)) {
            ++lookups.respecialized;
            const Shader::StageSpecialization spec{program.info, stage.runtime, profile, binding};
            if (!(perm.spec == spec)) {
                return nullptr;
            }
            stage.inputs.Keep(program.info, spec);
        }
        program.last_used = stage.permutation;
        PointAtDraw(*perm.info, draw);
        perm.info->AddBindings(binding);
        if (stage.hw_stage == Shader::HwStage::Vertex) {
            vertex = perm.info.get();
            vertex_perm = &perm;
        }
    }
    if (!instance.IsVertexInputDynamicState() && vertex != nullptr &&
        vertex_perm->spec.fetch_shader_data) {
        // Without dynamic vertex input the key holds the attributes' formats, from their V#s.
        const auto& attributes = vertex_perm->spec.fetch_shader_data->attributes;
        const auto& formats = last_draw.pipeline->GetGraphicsKey().vertex_buffer_formats;
        if (attributes.size() > formats.size()) {
            return nullptr;
        }
        for (std::size_t n = 0; n < attributes.size(); ++n) {
            const AmdGpu::Buffer sharp = attributes[n].GetSharp(*vertex);
            if (LiverpoolToVK::SurfaceFormat(sharp.GetDataFmt(), sharp.GetNumberFmt()) !=
                formats[n]) {
                return nullptr;
            }
        }
    }
    return last_draw.pipeline;
}

} // namespace Vulkan
