// Draw preparation: the stage lookup of a draw-preparation worker, which only looks up and
// never compiles, the worker's refresh, and the command processor's check of a prepared draw.
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "fault/fault.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_binary_info.h"
#include "video_core/renderer_vulkan/vk_shader_files.h"

namespace Vulkan {

namespace {

// Reads guest memory with a recovery point armed and page faults declined on this thread, so
// that a fault ends the read instead of waiting for the command processor's thread (which may
// be waiting for the lock this worker holds). False when a fault interrupted `read`; what it
// built then is dropped without its destructors having run.
template <typename F>
bool ReadGuarded(F&& read) {
    const bool declined = VideoCore::ThreadDeclinesPageFaults();
    VideoCore::SetThreadDeclinesPageFaults(true);
    const bool completed = RunWithFaultRecovery(read);
    VideoCore::SetThreadDeclinesPageFaults(declined);
    return completed;
}

void PointAt(Shader::Info& info, const Shader::ShaderParams& params) {
    info.pgm_base = reinterpret_cast<VAddr>(params.code.data());
    info.user_data = params.user_data;
}

} // namespace

u64 PreparedImageHash(const AmdGpu::Image& sharp, const Shader::ImageResource& res) {
    constexpr u64 K = 0xff51afd7ed558ccdULL;
    const std::array<u64, 4> q{sharp.raw0, sharp.raw1, sharp.raw2, sharp.raw3};
    const u64 flags = u64{res.is_written} + 2 * u64{res.is_depth} + 4 * u64{res.is_array};
    u64 h = flags * 0x9e3779b97f4a7c15ULL;
    h = (h ^ q[0]) * K;
    for (u32 k = 1; k < 4; ++k) {
        h = (h ^ (h >> 32) ^ q[k]) * K;
    }
    return h ^ (h >> 32);
}

PipelineCache::Result PipelineCache::GetProgramWorker(PipelineSelection& sel,
                                                      Shader::HwStage hw_stage,
                                                      const Shader::ShaderParams& params,
                                                      Shader::Backend::Bindings& binding,
                                                      const Shader::RuntimeInfo& runtime) {
    PrepWorker& worker = *sel.worker;
    std::shared_lock lock{programs_mutex};
    const auto found = program_cache.find(params.hash);
    if (found == program_cache.end() || !found->second->info_template) {
        worker.failed = true;
        return {};
    }
    const Program& program = *found->second;
    Shader::Info& base =
        worker.lookup_infos.try_emplace(&program, *program.info_template).first->second;
    PointAt(base, params);

    // Engaged only when its construction completed.
    std::optional<Shader::StageSpecialization> spec;
    if (!ReadGuarded([&] {
            base.RefreshFlatBuf();
            spec.emplace(base, runtime, profile, binding);
        })) {
        worker.failed = true;
        return {};
    }

    std::size_t match = program.modules.size();
    for (std::size_t i = 0; i < program.modules.size(); ++i) {
        if (program.modules[i].spec == *spec) {
            match = i;
            break;
        }
    }
    if (match == program.modules.size()) {
        worker.failed = true;
        return {};
    }
    const Program::Module& perm = program.modules[match];
    if (!perm.info_template) {
        // Not used by a lookup yet: the GPU thread makes its template on the first one.
        worker.failed = true;
        return {};
    }
    Shader::Info& copy = worker.infos.try_emplace(perm.info.get(), *perm.info_template).first->second;
    PointAt(copy, params);
    // Image level counts of the bindings come from the guest's descriptors too.
    Shader::Backend::Bindings advanced = binding;
    if (!ReadGuarded([&] {
            copy.RefreshFlatBuf();
            copy.AddBindings(advanced);
        })) {
        worker.failed = true;
        return {};
    }
    binding = advanced;
    worker.stages.push_back({
        .program = &program,
        .info = perm.info.get(),
        .hash = params.hash,
        .hw_stage = hw_stage,
        .pgm_base = copy.pgm_base,
        .flat = &copy.flattened_ud_buf,
    });
    return {&copy, perm.module, perm.spec.fetch_shader_data, PermutationHash(params.hash, match)};
}

bool PipelineCache::PrepareGraphicsPipeline(PipelineSelection& worker_sel) {
    if (worker_sel.regs->stage_enable.hs_en.Value() != 0) {
        return false; // tessellated draws are never prepared
    }
    if (!RefreshGraphicsKey(worker_sel)) {
        return false;
    }
    return !worker_sel.worker->failed;
}

bool PipelineCache::PreparedDrawMatches(const PreparedDraw& prepared) {
    if (prepared.state.load(std::memory_order_acquire) != PreparedDraw::Ready ||
        prepared.reg_checksum != liverpool->gfx_reg_checksum) {
        return false;
    }
    const AmdGpu::Regs& regs = liverpool->regs;
    for (u32 i = 0; i < prepared.num_stages; ++i) {
        const PreparedStage& stage = prepared.stages[i];
        const AmdGpu::ShaderProgram* block = regs.ProgramForStage(static_cast<u32>(stage.hw_stage));
        if (block == nullptr || block->address.Value() == 0) {
            return false;
        }
        const auto* code = reinterpret_cast<const u32*>(static_cast<VAddr>(block->address.Value())
                                                        << 8);
        if (AmdGpu::SearchBinaryInfo(code)->shader_hash != stage.hash) {
            return false;
        }
        // The permutation's own Info, which only this thread writes.
        auto& info = const_cast<Shader::Info&>(*stage.info);
        info.pgm_base = reinterpret_cast<VAddr>(code);
        info.user_data = block->user_data;
        info.RefreshFlatBuf();
        if (info.pgm_base != stage.pgm_base || info.flattened_ud_buf.size() != stage.flat_size ||
            (stage.flat_size != 0 &&
             std::memcmp(info.flattened_ud_buf.data(), stage.flat, stage.flat_size * 4) != 0)) {
            return false;
        }
    }
    return true;
}

} // namespace Vulkan
