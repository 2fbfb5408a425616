// Stages warmed up from the pipeline cache's files against the same stages translated cold, in
// one run, for two sets: the compute corpus's programs at workgroups of 64 and 256, and a
// synthetic cache of 2,000 stages made by varying the literal constants of the corpus programs.
//
// Each set is first compiled once with the store open, which writes its files (not timed). Then,
// in every round: cold, the key refresh of each dispatch into a new cache as a first run does it
// (translation, emission, module creation; the store closed, so the records' encoding, which a
// first run also does, is left out of the cold side), per stage; warm, a new cache restores the
// same stages from the files as the blocking warm-up loads them (metadata and SPIR-V read once
// each, decoded, checked, modules created, merged into the program map), on one thread and on
// this thread with the capture and compile pools' workers. The ratio is cold per stage over warm
// per stage with all of them (the one-thread figure is printed beside it). Pipelines are left out
// on both sides: their creation is the same driver work either way.
//
// Usage: bench_pipeline_warmup [rounds] (default 5; the median round of each figure is printed,
// and the machine's load average beside it: on a busy machine the workers get fewer cores).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>

#include "common/path_util.h"
#include "compat/compat.h"
#include "compute_corpus.h"
#include "gpu_fixture.h"
#include "memory/memory.h"
#include "shim/elf_info.h"
#include "shim/ps4_settings.h"
#include "test_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/cache_files.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/vk_cache_records.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_binary_info.h"
#include "video_core/renderer_vulkan/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/vk_pipeline_warmup.h"
#include "shader_recompiler/frontend/decode.h"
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
// The processor time of every thread of the process.
u64 ProcessCpuNs() {
    u64 user_us = 0;
    u64 kernel_us = 0;
    compat_cpu_times(0, &user_us, &kernel_us);
    return (user_us + kernel_us) * 1000;
}

// Minor page faults of the process so far: pages it touched for the first time.
u64 ProcessMinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<u64>(usage.ru_minflt);
}

double Ms(u64 ns) {
    return static_cast<double>(ns) / 1e6;
}

// One dispatch's program and registers.
struct Dispatch {
    GcnCorpus::Case c;
    std::vector<u32> binary; // code, then the binary header
};

Dispatch WithHeader(GcnCorpus::Case c, u64 hash) {
    Dispatch d{std::move(c), {}};
    d.binary = d.c.shader.code;
    AmdGpu::BinaryInfo header{};
    std::copy(AmdGpu::BinaryInfo::Signature.begin(), AmdGpu::BinaryInfo::Signature.end(),
              header.signature.begin());
    header.version = 7;
    header.length.Assign(static_cast<u32>(d.c.shader.code.size() * 4));
    header.shader_hash = hash;
    d.binary.resize(d.binary.size() + sizeof(header) / 4);
    std::memcpy(d.binary.data() + d.c.shader.code.size(), &header, sizeof(header));
    return d;
}

std::vector<Dispatch> MakeDispatches() {
    std::vector<Dispatch> dispatches;
    for (const GcnCorpus::Program& program : GcnCorpus::Programs()) {
        for (const u32 workgroup : {64u, 256u}) {
            GcnCorpus::Case c = program.make(workgroup, 256);
            const u64 hash = c.shader.hash;
            dispatches.push_back(WithHeader(std::move(c), hash));
        }
    }
    return dispatches;
}

// Where the literal constants of a program's code sit (the dword after an instruction that
// carries one).
std::vector<std::size_t> LiteralPositions(std::span<const u32> code) {
    std::vector<std::size_t> positions;
    Shader::Gcn::GcnDecodeContext decoder;
    Shader::Gcn::GcnCodeSlice slice{code};
    while (!slice.atEnd()) {
        const u32* at = slice.position();
        const Shader::Gcn::DecodeResult inst = decoder.tryDecodeInstruction(slice);
        if (!inst) {
            break;
        }
        // A vector ALU instruction with a literal operand (source 0xFF): data, never an
        // address or a branch target.
        const std::size_t words = static_cast<std::size_t>(slice.position() - at);
        const Shader::Gcn::InstEncoding encoding = Shader::Gcn::GetInstructionEncoding(*at);
        const bool vector = encoding == Shader::Gcn::InstEncoding::VOP1 ||
                            encoding == Shader::Gcn::InstEncoding::VOP2 ||
                            encoding == Shader::Gcn::InstEncoding::VOPC;
        const u32 src0 = *at & 0x1FF;
        if (vector && words == 2 && src0 == 0xFF) {
            positions.push_back(static_cast<std::size_t>(at - code.data()) + 1);
        }
    }
    return positions;
}

// `count` dispatches of programs that differ from the corpus's in one literal constant each (and
// so in their hash), round robin over the programs that have literals.
std::vector<Dispatch> MakeSynthetic(u32 count) {
    std::vector<Dispatch> dispatches;
    std::vector<std::pair<const GcnCorpus::Program*, std::vector<std::size_t>>> varied;
    for (const GcnCorpus::Program& program : GcnCorpus::Programs()) {
        const GcnCorpus::Case c = program.make(64, 256);
        std::vector<std::size_t> literals = LiteralPositions(c.shader.code);
        if (!literals.empty()) {
            varied.emplace_back(&program, std::move(literals));
        }
    }
    if (varied.empty()) {
        return dispatches;
    }
    for (u32 n = 0; n < count; ++n) {
        const auto& [program, literals] = varied[n % varied.size()];
        GcnCorpus::Case c = program->make(64, 256);
        const u32 variant = n / static_cast<u32>(varied.size()) + 1;
        c.shader.code[literals[variant % literals.size()]] += variant;
        c.program.code = c.shader.code;
        const u64 hash = c.shader.hash ^ (u64{variant} << 40) ^ (u64{n} << 20);
        c.program.hash = hash;
        dispatches.push_back(WithHeader(std::move(c), hash));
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
    u64 cold_ns = 0;        // every stage translated
    u64 warm_ns = 0;        // every stage restored with all workers (wall time)
    u64 warm_serial_ns = 0; // on one thread
    u64 warm_cpu_ns = 0;    // the processor time of the restore with all workers, all threads
    // Minor page faults of each phase.
    u64 cold_faults = 0;
    u64 warm_faults = 0;
    u64 warm_serial_faults = 0;
    // System calls of the file reads of the restore on one thread (the same on all).
    u64 warm_calls = 0;
    u32 stages = 0;
    u32 restored = 0;
};

struct Bench {
    Instance& instance;
    Scheduler& scheduler;
    AmdGpu::Liverpool liverpool;
    u32 workers = 1; // this thread and the capture and compile pools' workers

    std::unique_ptr<PipelineCache> NewCache() {
        Storage::DataBase::Instance().Close();
        return std::make_unique<PipelineCache>(instance, scheduler, &liverpool, 16);
    }

    // Translates every dispatch's stage into a new cache; returns the permutation hashes and
    // puts the time in `cold_ns`. With `store`, into a fresh store whose files it writes.
    std::vector<u64> Cold(const std::vector<Dispatch>& dispatches, bool store, u64& cold_ns,
                          u64* faults = nullptr) {
        Storage::DataBase::Instance().Close();
        auto cache = NewCache();
        PipelineWarmup warmup{*cache};
        if (store) {
            fs::remove_all(Common::FS::GetUserPath(Common::FS::PathType::CacheDir) /
                           Common::ElfInfo::Instance().GameSerial());
            warmup.CheckCacheProfile(); // opens the store; the files are written from here on
        }
        std::vector<u64> hashes;
        u64 total = 0;
        u64 fault_count = 0;
        for (const Dispatch& d : dispatches) {
            SetUpRegisters(liverpool, d);
            const u64 faults_before = ProcessMinorFaults();
            const auto start = Clock::now();
            if (!cache->RefreshComputeKey()) {
                std::fprintf(stderr, "no program for %#llx\n",
                             static_cast<unsigned long long>(d.c.program.hash));
                std::exit(1);
            }
            total += NsSince(start);
            fault_count += ProcessMinorFaults() - faults_before;
            hashes.push_back(cache->ComputeKey().value);
        }
        cold_ns = total;
        if (faults != nullptr) {
            *faults = fault_count;
        }
        return hashes;
    }

    u64 Warm(const std::vector<u64>& hashes, u32 threads, u32& restored, u64& faults,
             u64* cpu_ns = nullptr, u64* calls = nullptr) {
        auto cache = NewCache();
        PipelineWarmup warmup{*cache};
        if (!warmup.CheckCacheProfile()) {
            std::fprintf(stderr, "the stored profile does not fit\n");
            std::exit(1);
        }
        // The new cache's capture and compile workers start before the clock does.
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        // What earlier rounds freed goes back to the system, so that the restore touches new
        // pages as a process that starts does, rather than memory the bench used before.
        malloc_trim(0);
        const u64 faults_before = ProcessMinorFaults();
        const u64 calls_before = Storage::ReadCallCount();
        const u64 cpu_start = ProcessCpuNs();
        const auto start = Clock::now();
        restored = warmup.RestoreStages(hashes, threads);
        const u64 wall = NsSince(start);
        faults = ProcessMinorFaults() - faults_before;
        if (calls != nullptr) {
            *calls = Storage::ReadCallCount() - calls_before;
        }
        if (cpu_ns != nullptr) {
            *cpu_ns = ProcessCpuNs() - cpu_start;
        }
        return wall;
    }

    // The set's files, written once.
    std::vector<u64> Store(const std::vector<Dispatch>& dispatches) {
        u64 unused = 0;
        std::vector<u64> hashes = Cold(dispatches, true, unused);
        Storage::DataBase::Instance().Close(); // every file on disk
        return hashes;
    }

    Figures Run(const std::vector<Dispatch>& dispatches, const std::vector<u64>& stored) {
        Figures f;
        const std::vector<u64> hashes = Cold(dispatches, false, f.cold_ns, &f.cold_faults);
        if (hashes != stored) {
            std::fprintf(stderr, "a cold round gave other permutations than the stored ones\n");
            std::exit(1);
        }
        f.stages = static_cast<u32>(hashes.size());
        f.warm_serial_ns =
            Warm(hashes, 1, f.restored, f.warm_serial_faults, nullptr, &f.warm_calls);
        f.warm_ns = Warm(hashes, workers, f.restored, f.warm_faults, &f.warm_cpu_ns);
        return f;
    }
};

// The median round of each figure (the processor time goes with the median wall time).
Figures Median(std::vector<Figures> all) {
    const auto median = [&all](auto member) {
        std::vector<u64> values;
        for (const Figures& f : all) {
            values.push_back(f.*member);
        }
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    Figures m = all.front();
    m.cold_ns = median(&Figures::cold_ns);
    m.warm_serial_ns = median(&Figures::warm_serial_ns);
    m.cold_faults = median(&Figures::cold_faults);
    m.warm_serial_faults = median(&Figures::warm_serial_faults);
    std::sort(all.begin(), all.end(),
              [](const Figures& a, const Figures& b) { return a.warm_ns < b.warm_ns; });
    m.warm_ns = all[all.size() / 2].warm_ns;
    m.warm_cpu_ns = all[all.size() / 2].warm_cpu_ns;
    m.warm_faults = all[all.size() / 2].warm_faults;
    for (const Figures& f : all) {
        m.restored = std::min(m.restored, f.restored);
    }
    return m;
}

void Print(const char* set, const Figures& f, u32 workers, int rounds) {
    const double n = std::max(1.0, static_cast<double>(f.stages));
    const double cold = static_cast<double>(f.cold_ns) / n / 1e3;
    const double warm = static_cast<double>(f.warm_ns) / n / 1e3;
    const double serial = static_cast<double>(f.warm_serial_ns) / n / 1e3;
    std::printf("%s: %u stages (%u restored), median of %d rounds\n", set, f.stages, f.restored,
                rounds);
    std::printf("  cold translate: %8.1f us per stage (%.1f ms in all)\n", cold, Ms(f.cold_ns));
    std::printf("  warm restore:   %8.1f us per stage on %u threads (%.1f ms wall), %.1f us on "
                "one thread\n",
                warm, workers, Ms(f.warm_ns), serial);
    // Processor time over wall time: below the worker count when the machine had no cores free.
    std::printf("  processor time of the restore on %u threads: %.1f us per stage, %.1f cores "
                "busy on average\n",
                workers, static_cast<double>(f.warm_cpu_ns) / n / 1e3,
                static_cast<double>(f.warm_cpu_ns) / static_cast<double>(std::max<u64>(f.warm_ns, 1)));
    std::printf("  page faults per stage: cold %.1f, warm %.1f on %u threads, %.1f on one thread\n",
                static_cast<double>(f.cold_faults) / n, static_cast<double>(f.warm_faults) / n,
                workers, static_cast<double>(f.warm_serial_faults) / n);
    std::printf("  ratio cold / warm: %.1fx on %u threads, %.1fx on one thread (goal: at least "
                "10x)\n",
                cold / std::max(warm, 1e-3), workers, cold / std::max(serial, 1e-3));
    // Opens, reads, size queries and closes of the cache files (a stage has a .meta and a .spv
    // file) and of patch files; nothing else of the restore calls the system per stage.
    std::printf("  system calls per restored stage: %.1f (file reads; goal: at most 7)\n",
                static_cast<double>(f.warm_calls) / std::max(1.0, static_cast<double>(f.restored)));
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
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

    const std::vector<Dispatch> corpus = MakeDispatches();
    const std::vector<Dispatch> synthetic = MakeSynthetic(2000);
    Bench bench{instance, scheduler, {}};
    bench.workers = 2 * static_cast<u32>(CompilerWorkerCount()) + 1;
    std::memset(static_cast<void*>(&bench.liverpool.regs), 0, sizeof(bench.liverpool.regs));
    // Each set in a title folder of its own, written once.
    std::vector<Figures> corpus_rounds, synthetic_rounds;
    elf.game_serial = "CUSA00001";
    const std::vector<u64> corpus_stored = bench.Store(corpus);
    elf.game_serial = "CUSA00002";
    const std::vector<u64> synthetic_stored = bench.Store(synthetic);
    for (int round = 0; round < rounds; ++round) {
        elf.game_serial = "CUSA00001";
        corpus_rounds.push_back(bench.Run(corpus, corpus_stored));
        elf.game_serial = "CUSA00002";
        synthetic_rounds.push_back(bench.Run(synthetic, synthetic_stored));
    }
    Storage::DataBase::Instance().Close();
    fs::remove_all(root);

    double load[3] = {};
    if (getloadavg(load, 3) < 1) {
        load[0] = -1;
    }
    std::printf("load average at the end: %.1f (%u hardware threads)\n", load[0],
                std::thread::hardware_concurrency());
    Print("corpus", Median(corpus_rounds), bench.workers, rounds);
    const Figures s = Median(synthetic_rounds);
    Print("synthetic cache", s, bench.workers, rounds);
    std::printf("  2,000-stage restore wall time on %u threads: %.1f ms (goal: under 1 s)\n",
                bench.workers, Ms(s.warm_ns));
    return 0;
}
