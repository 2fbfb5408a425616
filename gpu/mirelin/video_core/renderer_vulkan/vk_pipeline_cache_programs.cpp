// Stage programs: finding the permutation of one stage for the current draw, and compiling a
// permutation on this thread when none fits.
#include <chrono>
#include <limits>
#include <mutex>

#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler/recompiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_stats.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_files.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

using Clock = std::chrono::steady_clock;

u64 ElapsedNs(Clock::time_point start) {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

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
    return GetProgramGpu(sel, hw_stage, sw_stage, params, binding, runtime);
}

PipelineCache::Result PipelineCache::GetProgramGpu(PipelineSelection&, Shader::HwStage hw_stage,
                                                   Shader::SwStage sw_stage,
                                                   const Shader::ShaderParams& params,
                                                   Shader::Backend::Bindings& binding,
                                                   Shader::RuntimeInfo& runtime) {
    const u64 hash = params.hash;
    const bool background = IsBackgroundMode(hw_stage);
    // Only this thread changes the map, so it reads it without the lock.
    auto found = program_cache.find(hash);
    Program* program = found != program_cache.end() ? found->second.get() : nullptr;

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
        auto made = std::make_unique<Program>(Shader::Info{hw_stage, sw_stage, params});
        const Shader::Backend::Bindings saved = binding;
        const vk::ShaderModule module = CompileModule(made->info, runtime, params.code, 0, binding);
        Shader::StageSpecialization spec{made->info, runtime, profile, saved};
        auto meta = std::make_unique<Shader::Info>(made->info);
        RegisterShaderMeta(made->info, *meta, spec.fetch_shader_data, spec,
                           PermutationHash(hash, 0), 0);
        made->AddPermut(module, std::move(spec), std::move(meta));
        made->info_template = std::make_unique<Shader::Info>(made->info);
        Program* const added = made.get();
        {
            std::unique_lock lock{programs_mutex};
            program_cache.emplace(hash, std::move(made));
        }
        return PermutationResult(*added, 0, hash);
    }

    if (!program->info_template) {
        std::unique_lock lock{programs_mutex};
        program->info_template = std::make_unique<Shader::Info>(program->info);
    }
    PointAtDraw(program->info, params);
    Shader::StageSpecialization spec{program->info, runtime, profile, binding};

    // The last match first, then every permutation from the first.
    std::size_t match = std::numeric_limits<std::size_t>::max();
    if (program->last_used < program->modules.size() &&
        program->modules[program->last_used].spec == spec) {
        match = program->last_used;
    } else {
        for (std::size_t i = 0; i < program->modules.size(); ++i) {
            if (program->modules[i].spec == spec) {
                match = i;
                break;
            }
        }
    }
    if (match != std::numeric_limits<std::size_t>::max()) {
        program->last_used = match;
        Shader::Info& info = *program->modules[match].info;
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
    const std::size_t perm_idx = program->modules.size();
    auto fresh = std::make_unique<Shader::Info>(hw_stage, sw_stage, params);
    const vk::ShaderModule module = CompileModule(*fresh, runtime, params.code, perm_idx, binding);
    RegisterShaderMeta(program->info, *fresh, spec.fetch_shader_data, spec,
                       PermutationHash(hash, perm_idx), perm_idx);
    {
        std::unique_lock lock{programs_mutex};
        program->AddPermut(module, std::move(spec), std::move(fresh));
    }
    PointAtDraw(*program->modules[perm_idx].info, params);
    return PermutationResult(*program, perm_idx, hash);
}

vk::ShaderModule PipelineCache::CompileModule(Shader::Info& info,
                                              Shader::RuntimeInfo& runtime_info,
                                              std::span<const u32> code, std::size_t perm_idx,
                                              Shader::Backend::Bindings& binding) {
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
        ApplyShaderPatch(words, info.pgm_hash, info.hw_stage, perm_idx);
        module = CompileSPV(words, instance.GetDevice());
        RegisterShaderBinary(std::move(words), info.pgm_hash, perm_idx);
        SetObjectName(instance.GetDevice(), module,
                      GetShaderName(info.hw_stage, info.pgm_hash, perm_idx));
    }
    g_ps4_compile_ns.fetch_add(ElapsedNs(start), std::memory_order_relaxed);
    g_ps4_compiles.fetch_add(1, std::memory_order_relaxed);
    return module;
}

} // namespace Vulkan
