// Pipelines warmed up from the pipeline cache's files against the same pipelines compiled cold,
// in one run. The pipelines are the compute corpus's programs at workgroups of 64 and 256.
//
// Cold: the key refresh (translation, emission, module creation, the records written) and the
// pipeline, as a first run of the game does. Warm: a new cache's blocking warm-up over the files
// the cold pass wrote. The shader share compares the two without pipelines: translation and
// emission (cold) against reading the records and creating the modules (warm, the stage loader
// alone over the same files). Both sides pay the driver's pipeline creation (the software device
// has no pipeline binaries); its share is printed.
//
// Usage: bench_pipeline_warmup [rounds] (default 3; the best round of each figure is printed).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/path_util.h"
#include "compute_corpus.h"
#include "gpu_fixture.h"
#include "memory/memory.h"
#include "shim/elf_info.h"
#include "shim/ps4_settings.h"
#include "test_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/vk_cache_records.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_binary_info.h"
#include "video_core/renderer_vulkan/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/vk_pipeline_warmup.h"
#include "video_core/renderer_vulkan/vk_serialization.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace Vulkan;

constexpr VAddr GuestBase = 0x2000000000ULL;
constexpr VAddr ComputeAt = GuestBase + 0x20000;

u64 NsSince(Clock::time_point start) {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}
double Ms(u64 ns) {
    return static_cast<double>(ns) / 1e6;
}

// Time the driver spends creating shader modules and compute pipelines.
u64 module_ns = 0;
u64 driver_ns = 0;
PFN_vkCreateShaderModule real_module = nullptr;
PFN_vkCreateComputePipelines real_pipelines = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL TimedModule(VkDevice device, const VkShaderModuleCreateInfo* info,
                                           const VkAllocationCallbacks* allocator,
                                           VkShaderModule* module) {
    const auto start = Clock::now();
    const VkResult result = real_module(device, info, allocator, module);
    module_ns += NsSince(start);
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL TimedPipelines(VkDevice device, VkPipelineCache cache, u32 count,
                                              const VkComputePipelineCreateInfo* infos,
                                              const VkAllocationCallbacks* allocator,
                                              VkPipeline* pipelines) {
    const auto start = Clock::now();
    const VkResult result = real_pipelines(device, cache, count, infos, allocator, pipelines);
    driver_ns += NsSince(start);
    return result;
}

// One dispatch's program and registers.
struct Dispatch {
    GcnCorpus::Case c;
    std::vector<u32> binary; // code, then the binary header
};

std::vector<Dispatch> MakeDispatches() {
    std::vector<Dispatch> dispatches;
    for (const GcnCorpus::Program& program : GcnCorpus::Programs()) {
        for (const u32 workgroup : {64u, 256u}) {
            Dispatch d{program.make(workgroup, 256), {}};
            d.binary = d.c.shader.code;
            AmdGpu::BinaryInfo header{};
            std::copy(AmdGpu::BinaryInfo::Signature.begin(), AmdGpu::BinaryInfo::Signature.end(),
                      header.signature.begin());
            header.version = 7;
            header.length.Assign(static_cast<u32>(d.c.shader.code.size() * 4));
            header.shader_hash = d.c.shader.hash;
            d.binary.resize(d.binary.size() + sizeof(header) / 4);
            std::memcpy(d.binary.data() + d.c.shader.code.size(), &header, sizeof(header));
            dispatches.push_back(std::move(d));
        }
    }
    return dispatches;
}

void SetUpRegisters(AmdGpu::Liverpool& liverpool, const Dispatch& d) {
    for (const GcnRun::GuestBuffer& table : d.c.guest_tables) {
        std::memcpy(reinterpret_cast<void*>(table.address), table.data.data(), table.data.size());
    }
    std::memcpy(reinterpret_cast<void*>(ComputeAt), d.binary.data(), d.binary.size() * 4);
    const GcnRun::ComputeProgram& program = d.c.program;
    AmdGpu::ComputeProgram& cs = liverpool.GetCsRegs();
    cs.address = ComputeAt >> 8;
    cs.settings.raw = 0;
    cs.settings.num_vgprs = 8;
    cs.settings.num_user_regs = program.num_user_data;
    cs.settings.tgid_enable = (program.tgid_enable[0] ? 1 : 0) | (program.tgid_enable[1] ? 2 : 0) |
                              (program.tgid_enable[2] ? 4 : 0);
    cs.settings.lds_dwords = (program.shared_memory_size + 511) / 512;
    cs.num_thread_x.full = static_cast<u16>(program.workgroup_size[0]);
    cs.num_thread_y.full = static_cast<u16>(program.workgroup_size[1]);
    cs.num_thread_z.full = static_cast<u16>(program.workgroup_size[2]);
    std::copy(program.user_data.begin(), program.user_data.end(), cs.user_data.begin());
}

struct Figures {
    u64 total_ns = 0;
    u64 shader_ns = 0; // cold: translation and emission; warm: records and modules
    u64 module_ns = 0;
    u64 driver_ns = 0;
    u32 pipelines = 0;
};

struct Bench {
    Instance& instance;
    Scheduler& scheduler;
    AmdGpu::Liverpool liverpool;
    const std::vector<Dispatch>& dispatches;

    std::unique_ptr<PipelineCache> NewCache() {
        Storage::DataBase::Instance().Close();
        return std::make_unique<PipelineCache>(instance, scheduler, &liverpool, 16);
    }

    Figures Cold() {
        auto cache = NewCache();
        PipelineWarmup warmup{*cache};
        warmup.CheckCacheProfile(); // opens the store; the files are written from here on
        Figures f;
        module_ns = driver_ns = 0;
        const auto start = Clock::now();
        u64 refresh_ns = 0;
        for (const Dispatch& d : dispatches) {
            SetUpRegisters(liverpool, d);
            const auto refresh = Clock::now();
            if (!cache->RefreshComputeKey()) {
                std::fprintf(stderr, "no program for %#llx\n",
                             static_cast<unsigned long long>(d.c.shader.hash));
                std::exit(1);
            }
            refresh_ns += NsSince(refresh);
            const Shader::Info* info = cache->Selection().infos[0];
            ComputePipeline::SerializationSupport sdata{};
            auto pipeline = std::make_unique<ComputePipeline>(
                instance, scheduler, cache->GetDescriptorHeap(), cache->GetProfile(),
                vk::PipelineCache{}, cache->ComputeKey(), *info, cache->Selection().modules[0],
                sdata, false);
            RegisterPipelineData(cache->ComputeKey(), sdata);
            warmup.ComputePipelines().emplace(cache->ComputeKey(), std::move(pipeline));
        }
        f.total_ns = NsSince(start);
        f.module_ns = module_ns;
        f.shader_ns = refresh_ns - module_ns;
        f.driver_ns = driver_ns;
        f.pipelines = static_cast<u32>(warmup.ComputePipelines().size());
        warmup.ComputePipelines().clear();
        return f;
    }

    Figures Warm() {
        auto cache = NewCache();
        PipelineWarmup warmup{*cache};
        Figures f;
        module_ns = driver_ns = 0;
        const auto start = Clock::now();
        warmup.WarmUp({});
        f.total_ns = NsSince(start);
        f.driver_ns = driver_ns;
        f.pipelines = static_cast<u32>(warmup.ComputePipelines().size());
        warmup.ComputePipelines().clear();
        return f;
    }

    // The stage loader alone over the stored records: reading them and creating the modules.
    Figures WarmShaders() {
        auto cache = NewCache();
        PipelineWarmup warmup{*cache};
        if (!warmup.CheckCacheProfile()) {
            std::fprintf(stderr, "the stored profile does not fit\n");
            std::exit(1);
        }
        std::vector<u64> keys;
        Storage::DataBase::Instance().ForEachBlob(
            Storage::BlobType::PipelineKey, [&keys](std::vector<u8>&& blob) {
                Serialization::Archive archive{std::move(blob)};
                u32 kind = 0;
                ComputePipelineKey key{};
                if (ReadPipelineKeyHeader(archive, kind) && kind == PipelineKindCompute &&
                    Serialization::Deserialize(archive, key)) {
                    keys.push_back(key.value);
                }
            });
        Figures f;
        module_ns = driver_ns = 0;
        const auto start = Clock::now();
        for (const u64 key : keys) {
            std::vector<u8> meta;
            Storage::DataBase::Instance().Load(Storage::BlobType::ShaderMeta, ShaderMetaName(key),
                                               meta);
            Serialization::Archive archive{std::move(meta)};
            f.pipelines += warmup.LoadPipelineStage(archive, 0, key) ? 1 : 0;
        }
        f.total_ns = NsSince(start);
        f.shader_ns = f.total_ns;
        f.module_ns = module_ns;
        return f;
    }
};

Figures Best(const std::vector<Figures>& all) {
    return *std::ranges::min_element(all, {}, &Figures::total_ns);
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    setenv("VARDENNE_GPU_LOG", "error", 1);
    runtime_memory_reserve();
    VideoCore::Test::MapGuest(GuestBase, 0x100000);

    char pattern[] = "/tmp/vardenne_warmup_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const fs::path root = pattern;
    fs::create_directories(root / "cache");
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root / "cache");
    auto& elf = Common::ElfInfo::Instance();
    elf.game_serial = "CUSA00000";
    elf.initialized = true;
    Ps4Settings::Get().async_shaders.store(false);

    Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    Scheduler& scheduler = Vulkan::Testing::ProcessScheduler(instance);
    real_module = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule;
    real_pipelines = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateComputePipelines;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = &TimedModule;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateComputePipelines = &TimedPipelines;

    const std::vector<Dispatch> dispatches = MakeDispatches();
    Bench bench{instance, scheduler, {}, dispatches};
    std::memset(static_cast<void*>(&bench.liverpool.regs), 0, sizeof(bench.liverpool.regs));
    std::vector<Figures> cold, warm, shaders;
    for (int round = 0; round < rounds; ++round) {
        Storage::DataBase::Instance().Close();
        fs::remove_all(root / "cache" / "CUSA00000");
        cold.push_back(bench.Cold());
        warm.push_back(bench.Warm());
        shaders.push_back(bench.WarmShaders());
    }
    Storage::DataBase::Instance().Close();
    fs::remove_all(root);

    const Figures c = Best(cold);
    const Figures w = Best(warm);
    const Figures s = Best(shaders);
    std::printf("pipeline warm-up: %u corpus compute pipelines, best of %d rounds\n", c.pipelines,
                rounds);
    std::printf("  cold compile: %8.2f ms (translation and emission %.2f ms, modules %.2f ms, "
                "driver pipeline creation %.2f ms)\n",
                Ms(c.total_ns), Ms(c.shader_ns), Ms(c.module_ns), Ms(c.driver_ns));
    std::printf("  warm-up:      %8.2f ms for %u pipelines (driver pipeline creation %.2f ms)\n",
                Ms(w.total_ns), w.pipelines, Ms(w.driver_ns));
    std::printf("  ratio cold / warm-up: %.2fx\n",
                static_cast<double>(c.total_ns) / static_cast<double>(std::max<u64>(w.total_ns, 1)));
    std::printf("  shader share: translation and emission %.2f ms, records and modules %.2f ms "
                "(%u stages, modules %.2f ms): %.2fx (goal: at least 10x)\n",
                Ms(c.shader_ns), Ms(s.shader_ns), s.pipelines, Ms(s.module_ns),
                static_cast<double>(c.shader_ns) / static_cast<double>(std::max<u64>(s.shader_ns, 1)));
    std::printf("  driver pipeline creation share: cold %.1f%%, warm-up %.1f%%\n",
                100.0 * static_cast<double>(c.driver_ns) / static_cast<double>(std::max<u64>(c.total_ns, 1)),
                100.0 * static_cast<double>(w.driver_ns) / static_cast<double>(std::max<u64>(w.total_ns, 1)));
    return 0;
}
