/*
 * Builds and tears down the pipeline cache and describes the device to the shader recompiler.
 * Construction turns the driver's properties into one shader profile, creates the Vulkan pipeline
 * caches and starts two worker pools of equal size, one for shader capture and one for pipeline
 * compilation. Destruction runs in a strict order: the GPU and the background work come to rest
 * first, then pipelines go, then the shader modules they were built from. The remaining methods
 * choose between background and immediate compilation or forward to free functions of the same
 * names.
 */
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

#include <cstdlib>

#include "common/assert.h"
#include "common/log.h"
#include "shim/ps4_settings.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_cache_records.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_async.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_files.h"

namespace Vulkan {
namespace {

// Descriptor pool sizes of the pipelines' descriptor heap.
constexpr std::array<vk::DescriptorPoolSize, 5> DescriptorHeapSizes{{
    {vk::DescriptorType::eUniformBuffer, 512},
    {vk::DescriptorType::eStorageBuffer, 8192},
    {vk::DescriptorType::eSampledImage, 8192},
    {vk::DescriptorType::eStorageImage, 1024},
    {vk::DescriptorType::eSampler, 1024},
}};

constexpr std::size_t CompilerPoolCapacity = 8;
// VK_DRIVER_ID_MESA_KOSMICKRISP, newer than the installed headers.
constexpr auto DriverIdMesaKosmickrisp = static_cast<vk::DriverId>(28);

bool IsNvidiaProprietary(const Instance& instance) {
    return instance.GetDriverID() == vk::DriverId::eNvidiaProprietary;
}

// VARDENNE_INTERP_INT_FIX, when set, decides by its first character; otherwise the device does.
bool NeedsIntegerInterpolationFix(const Instance& instance) {
    // Only the first character counts: "1" forces the fix on, while "0" or an empty value forces
    // it off on any device.
    if (const char* value = std::getenv("VARDENNE_INTERP_INT_FIX")) {
        return value[0] == '1';
    }
    return !instance.IsFragmentShaderBarycentricSupported() && IsNvidiaProprietary(instance);
}

// Collects what the recompiler may emit on this device. Most fields copy a device query; the rest
// are fixed values or workarounds chosen by driver.
Shader::Profile MakeProfile(const Instance& instance, u32 sparse_page_shift) {
    const auto& controls = instance.GetVk12Properties();
    const bool nvidia = IsNvidiaProprietary(instance);
    const bool kosmickrisp = instance.GetDriverID() == DriverIdMesaKosmickrisp;
    Shader::Profile profile{};
    profile.max_viewport_width = instance.GetMaxViewportWidth();
    profile.max_viewport_height = instance.GetMaxViewportHeight();
    profile.max_shared_memory_size = instance.MaxComputeSharedMemorySize();
    // SPIR-V 1.6 in the standard's version encoding, with the major number in the third byte and
    // the minor in the second.
    profile.supported_spirv = 0x10600;
    profile.subgroup_size = instance.SubgroupSize();
    profile.sparse_page_shift = sparse_page_shift;
    profile.support_int8 = instance.IsShaderInt8Supported();
    profile.support_int16 = instance.IsShaderInt16Supported();
    profile.support_int64 = instance.IsShaderInt64Supported();
    profile.support_float16 = instance.IsShaderFloat16Supported();
    profile.support_float64 = instance.IsShaderFloat64Supported();
    // Independence limited to 32-bit floats also counts as support here, since anything but eNone
    // passes.
    profile.supports_denorm_behavior_independence =
        controls.denormBehaviorIndependence != vk::ShaderFloatControlsIndependence::eNone;
    profile.supports_rounding_mode_independence =
        controls.roundingModeIndependence != vk::ShaderFloatControlsIndependence::eNone;
    profile.support_fp16_denorm_preserve = controls.shaderDenormPreserveFloat16;
    profile.support_fp16_denorm_flush = controls.shaderDenormFlushToZeroFloat16;
    profile.support_fp16_round_to_zero = controls.shaderRoundingModeRTZFloat16;
    profile.support_fp32_denorm_preserve = controls.shaderDenormPreserveFloat32;
    profile.support_fp32_denorm_flush = controls.shaderDenormFlushToZeroFloat32;
    profile.support_fp32_round_to_zero = controls.shaderRoundingModeRTZFloat32;
    profile.support_fp64_denorm_preserve = controls.shaderDenormPreserveFloat64;
    profile.support_fp64_denorm_flush = controls.shaderDenormFlushToZeroFloat64;
    profile.support_fp64_round_to_zero = controls.shaderRoundingModeRTZFloat64;
    profile.support_fp16_signed_zero_inf_nan_preserve =
        controls.shaderSignedZeroInfNanPreserveFloat16;
    profile.support_fp32_signed_zero_inf_nan_preserve =
        controls.shaderSignedZeroInfNanPreserveFloat32;
    profile.support_fp64_signed_zero_inf_nan_preserve =
        controls.shaderSignedZeroInfNanPreserveFloat64;
    profile.supports_image_load_store_lod = instance.IsImageLoadStoreLodSupported();
    // Cube face and coordinate instructions come from the AMD GCN shader extension, so that
    // extension decides this field.
    profile.supports_native_cube_calc = instance.IsAmdGcnShaderSupported();
    profile.supports_trinary_minmax = instance.IsAmdShaderTrinaryMinMaxSupported();
    profile.supports_buffer_fp32_atomic_min_max =
        instance.IsShaderAtomicFloatBuffer32MinMaxSupported();
    profile.supports_image_fp32_atomic_min_max =
        instance.IsShaderAtomicFloatImage32MinMaxSupported();
    profile.supports_buffer_int64_atomics = instance.IsBufferInt64AtomicsSupported();
    profile.supports_shared_int64_atomics = instance.IsSharedInt64AtomicsSupported();
    profile.supports_workgroup_explicit_memory_layout =
        instance.IsWorkgroupMemoryExplicitLayoutSupported();
    profile.supports_amd_shader_explicit_vertex_parameter =
        instance.IsAmdShaderExplicitVertexParameterSupported();
    profile.supports_fragment_shader_barycentric = instance.IsFragmentShaderBarycentricSupported();
    profile.supports_shader_subgroup_clock = instance.IsShaderSubgroupClockSupported();
    profile.has_broken_spirv_clamp = false;
    profile.lower_left_origin_mode = false;
    // Without the environment override, this and the integer fix below exclude each other on the
    // proprietary NVIDIA driver: this one needs barycentric support, the other its absence.
    profile.needs_manual_interpolation = instance.IsFragmentShaderBarycentricSupported() && nvidia;
    profile.needs_integer_interpolation_fix = NeedsIntegerInterpolationFix(instance);
    profile.needs_lds_barriers = nvidia || kosmickrisp;
    // Guest buffers can start at any dword, but a binding offset must be a multiple of the
    // device's alignment. An alignment of 4 needs no correction; 16 does.
    profile.needs_buffer_offsets = instance.StorageMinAlignment() > 4;
    profile.needs_unorm_fixup = kosmickrisp;
    profile.needs_clip_distance_emulation = nvidia;
    profile.supports_shader_stencil_export = instance.IsShaderStencilExportSupported();
    // The device is created without formatless storage-image reads, so written images that are
    // read declare their format.
    profile.supports_image_read_without_format = false;
    return profile;
}

vk::UniquePipelineCache CreatePipelineCache(vk::Device device) {
    auto [result, cache] = device.createPipelineCacheUnique({});
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create pipeline cache: {}",
               vk::to_string(result));
    // A structured binding is not moved implicitly on return, and the unique handle cannot be
    // copied, so the move is spelled out.
    return std::move(cache);
}

} // namespace

// Members are initialized in the order the class declares them, not the order written here. The
// liverpool pointer is dereferenced in the body and must not be null.
PipelineCache::PipelineCache(const Instance& instance_, Scheduler& scheduler_,
                             AmdGpu::Liverpool* liverpool_, u32 sparse_page_shift)
    : instance{instance_}, scheduler{scheduler_}, liverpool{liverpool_},
      desc_heap{instance_, scheduler_.GetWorkSemaphore(), DescriptorHeapSizes, 1024},
      pipeline_cache{CreatePipelineCache(instance_.GetDevice())},
      profile{MakeProfile(instance_, sparse_page_shift)}, compiler_pools{CompilerPoolCapacity} {
    // The maps grow once half full, trading memory for shorter probe sequences in the lookups made
    // for draws and dispatches.
    program_cache.max_load_factor(0.5f);
    pending_graphics.max_load_factor(0.5f);
    compute_pipelines.max_load_factor(0.5f);
    graphics_pipelines.max_load_factor(0.5f);
    // The selection points at the live registers rather than a copy, so a key refresh sees the
    // state of the moment. The Liverpool object must stay alive as long as this selection is used.
    sel.regs = &liverpool->regs;

    // One count sizes the cache vector and both pools. Compile workers find their own pipeline
    // cache by worker number, so the vector must not be shorter than the compile pool.
    const std::size_t workers = CompilerWorkerCount();
    worker_pipeline_caches.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        // The worker caches start empty; SeedWorkerCaches gives them the main cache's contents
        // later.
        auto [result, cache] = instance.GetDevice().createPipelineCacheUnique({});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create compiler pipeline cache");
        worker_pipeline_caches.push_back(std::move(cache));
    }
    capture_compiler = MakeCapturePool(workers);
    compiler = MakeCompilePool(workers);
    // The patch folder is listed once here: a stage looks its patch up in the listing.
    ReloadShaderPatches();
    LOG_INFO(Render_Vulkan, "ps4: async graphics compilation ready ({} capture, {} compile workers)",
             workers, workers);
}

PipelineCache::~PipelineCache() {
    // Pipelines are destroyed at once, so the GPU must be done with every command buffer that
    // may use them.
    scheduler.Finish();
    // The warm-up merges stored stages into the program map, so it has to end before that map is
    // taken apart.
    StopWarmUp();
    // Every accepted job runs to its end and is published, so that no compilation record
    // outlives the cache.
    FinishCompilations();
    sel.fetch_shader.reset();
    // The last draw's record holds raw pointers to a pipeline and to programs, which dangle once
    // the maps below are cleared.
    last_draw.valid = false;
    // Pipelines go before the modules and programs they were made from.
    graphics_pipelines.clear();
    compute_pipelines.clear();
    // These are plain pointers into program_cache, dropped before their owners are.
    pending_programs.clear();
    // The programs never destroy their modules; nothing outlives the cache that uses them.
    const vk::Device device = instance.GetDevice();
    for (const auto& [hash, program] : program_cache) {
        for (const Program::Module& module : program->modules) {
            PatchedModules::Destroy(device, module.module);
        }
    }
    // Retired permutations have left their programs' lists, so the loop above did not reach them
    // and their modules are destroyed here.
    for (const Program::Module& module : retired_permutations) {
        PatchedModules::Destroy(device, module.module);
    }
    retired_permutations.clear();
    // The modules must be destroyed before this, because the programs hold the only list of their
    // handles.
    program_cache.clear();
    pending_graphics.clear();
    worker_pipeline_caches.clear();
    capture_compiler.reset();
    compiler.reset();
}

// The setting is loaded on each call, so switching it takes effect at the next lookup. The
// tessellation bit comes from the live registers, not from a selection's own.
bool PipelineCache::IsBackgroundMode(Shader::HwStage hw_stage) const {
    return compiler != nullptr && Ps4Settings::Get().async_shaders.load() &&
           hw_stage != Shader::HwStage::Compute && !liverpool->regs.stage_enable.hs_en.Value();
}

std::string PipelineCache::GetShaderName(Shader::HwStage stage, u64 hash,
                                         std::optional<u64> permutation) {
    // The namespace qualifier is needed here and in the forwarders below: an unqualified name
    // would find the member itself and recurse without end.
    return Vulkan::GetShaderName(stage, hash, permutation);
}

void PipelineCache::DumpShader(std::span<const u32> code, u64 hash, Shader::HwStage stage,
                               std::size_t perm_idx, std::string_view ext) {
    Vulkan::DumpShader(code, hash, stage, perm_idx, ext);
}

std::optional<std::vector<u32>> PipelineCache::GetShaderPatch(u64 hash, Shader::HwStage stage,
                                                              std::size_t perm_idx,
                                                              std::string_view ext) {
    return Vulkan::GetShaderPatch(hash, stage, perm_idx, ext);
}

void PipelineCache::RegisterShaderMeta(const Shader::Info& base, const Shader::Info& effective,
                                       const std::optional<Shader::Gcn::FetchShaderData>& fetch,
                                       const Shader::StageSpecialization& spec, u64 perm_hash,
                                       u64 perm_idx, u64 module_hash) {
    Vulkan::RegisterShaderMeta(base, effective, fetch, spec, perm_hash, perm_idx, module_hash);
}

u64 PipelineCache::RegisterShaderBinary(std::vector<u32>&& spirv, u64 pgm_hash, u64 perm_idx) {
    // A named rvalue reference is an lvalue, so the move is repeated to hand the words on without
    // copying them. Callers should treat their vector as given away.
    return Vulkan::RegisterShaderBinary(std::move(spirv), pgm_hash, perm_idx);
}

} // namespace Vulkan
