// Restoring stored pipelines at start-up. A first pipeline cache compiles the draws and the
// dispatch of a small stream (guest programs in reserved guest memory, registers of an idle
// command processor, pipelines built and drawn as the rasterizer does) into a temporary user
// tree; after it is gone, a second one warms up from the files and the same stream runs with no
// shader compiled and no pipeline created, giving the same pictures and results.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/path_util.h"
#include "compute_dispatch.h"
#include "gcn_runner.h"
#include "graphics_draw.h"
#include "pipeline_cache_fixture.h"
#include "refusing_driver.h"
#include "shim/elf_info.h"
#include "video_core/cache_files.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/vk_cache_records.h"
#include "video_core/renderer_vulkan/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/vk_pipeline_stats.h"
#include "shim/ps4_overlay_state.h"
#include "video_core/renderer_vulkan/vk_pipeline_warmup.h"
#include "video_core/renderer_vulkan/vk_pipeline_warmup_background.h"
#include "video_core/renderer_vulkan/vk_shader_files.h"

namespace Vulkan::Testing {
namespace {

namespace fs = std::filesystem;
using Storage::BlobType;
using Vec4 = std::array<float, 4>;

constexpr const char* Serial = "CUSA00000";
constexpr u32 Size = 16;
constexpr u32 Invocations = 256;
constexpr u32 SummedBuffers = 31;

std::vector<u8> ReadFile(const fs::path& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<u32> ReadWords(const fs::path& path) {
    const std::vector<u8> bytes = ReadFile(path);
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

void WriteFile(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream file{path, std::ios::binary | std::ios::trunc};
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string FileName(BlobType type, const std::string& name) {
    return name + "." + std::string{Storage::GetBlobFileExtension(type)};
}

// Sets or (null) unsets the switch for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name_, const char* value) : name{name_} {
        if (const char* old = std::getenv(name)) {
            saved = old;
        }
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() {
        saved ? setenv(name, saved->c_str(), 1) : unsetenv(name);
    }

private:
    const char* name;
    std::optional<std::string> saved;
};

// Counts the shader modules and graphics pipelines the device is asked for, and refuses the
// graphics pipelines whose topology is the one set in `refuse_topology`.
std::atomic<u32> modules_created{0};
std::optional<VkPrimitiveTopology> refuse_topology;
PFN_vkCreateShaderModule real_create_module = nullptr;
PFN_vkCreateGraphicsPipelines real_create_graphics = nullptr;

// While `hold_modules` is set, module creation waits (counted in `modules_held`) until it is
// cleared, except on the thread `hold_exempt` and, when `hold_words` is not empty, for every
// other module than the one of these words.
std::mutex hold_mutex;
std::condition_variable hold_cv;
bool hold_modules = false;
u32 modules_held = 0;
std::thread::id hold_exempt{};
std::vector<u32> hold_words;
// Set before the release: every creation that was held throws as out of memory.
bool fail_held = false;

VKAPI_ATTR VkResult VKAPI_CALL CountModule(VkDevice device, const VkShaderModuleCreateInfo* info,
                                           const VkAllocationCallbacks* allocator,
                                           VkShaderModule* module) {
    modules_created.fetch_add(1);
    {
        std::unique_lock lock{hold_mutex};
        const bool chosen =
            hold_words.empty() ||
            (info->codeSize == hold_words.size() * 4 &&
             std::memcmp(info->pCode, hold_words.data(), info->codeSize) == 0);
        if (hold_modules && chosen && std::this_thread::get_id() != hold_exempt) {
            ++modules_held;
            hold_cv.notify_all();
            hold_cv.wait(lock, [] { return !hold_modules; });
            if (fail_held) {
                throw std::bad_alloc{};
            }
        }
    }
    return real_create_module(device, info, allocator, module);
}

VKAPI_ATTR VkResult VKAPI_CALL MaybeRefuse(VkDevice device, VkPipelineCache cache, u32 count,
                                           const VkGraphicsPipelineCreateInfo* infos,
                                           const VkAllocationCallbacks* allocator,
                                           VkPipeline* pipelines) {
    if (refuse_topology && infos[0].pInputAssemblyState->topology == *refuse_topology) {
        for (u32 i = 0; i < count; ++i) {
            pipelines[i] = VK_NULL_HANDLE;
        }
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return real_create_graphics(device, cache, count, infos, allocator, pipelines);
}

// What one pass over the stream produced.
struct StreamResult {
    std::vector<std::vector<std::byte>> pictures;
    std::vector<u32> sums;
    friend bool operator==(const StreamResult&, const StreamResult&) = default;
};

class PipelineWarmupTest : public PipelineCacheTest {
protected:
    static constexpr VAddr FetchAt = GuestBase + 0x4000;
    static constexpr VAddr TableAt = GuestBase + 0x8000;
    static constexpr VAddr VerticesAt = GuestBase + 0xA000;
    static constexpr VAddr SharpsAt = GuestBase + 0x30000;
    static constexpr VAddr BuffersAt = GuestBase + 0x40000;

    static void SetUpTestSuite() {
        auto& elf = Common::ElfInfo::Instance();
        elf.game_serial = Serial;
        elf.initialized = true;
    }

    void SetUp() override {
        PipelineCacheTest::SetUp();
        // Tests watch standard error themselves (warnings of the warm-up), validation included.
        watch.reset();
        char pattern[] = "/tmp/vardenne_warmup_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directories(root / "cache");
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root / "cache");
        real_create_module = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule;
        real_create_graphics = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = &CountModule;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines = &MaybeRefuse;
        refuse_topology.reset();
        fail_held = false;
        MakeWarmup();
    }

    void TearDown() override {
        warmup.reset();
        PipelineCacheTest::TearDown();
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = real_create_module;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines = real_create_graphics;
        Storage::DataBase::Instance().Close();
        fs::remove_all(root);
    }

    void MakeWarmup() {
        warmup = std::make_unique<PipelineWarmup>(*cache);
    }

    // The next run of the game: the old cache and its pipelines go, the store's writes land, and
    // a new cache starts over the same folder.
    void Restart() {
        warmup.reset();
        cache.reset();
        Storage::DataBase::Instance().Close();
        cache = std::make_unique<PipelineCache>(*instance, ProcessScheduler(*instance),
                                                liverpool.get(), 16);
        MakeWarmup();
    }

    fs::path Folder() const {
        return root / "cache" / Serial;
    }

    // The warm-up with its standard output and error; validation messages fail the test.
    struct WarmUpOutput {
        std::string out;
        std::string err;
    };
    WarmUpOutput WarmUp(const PipelineWarmup::Progress& progress = {}) {
        StderrValidationWatch err;
        testing::internal::CaptureStdout();
        warmup->WarmUp(progress);
        WarmUpOutput output;
        output.out = testing::internal::GetCapturedStdout();
        output.err = err.Finish();
        return output;
    }

    // The lookup's part: the table's pipeline for the current key, or a new one built from the
    // selection and stored as the cache does on a miss.
    GraphicsPipeline* LookupGraphics() {
        if (!cache->RefreshGraphicsKey(Sel())) {
            return nullptr;
        }
        const GraphicsPipelineKey& key = Sel().graphics_key;
        if (const auto it = warmup->GraphicsPipelines().find(key);
            it != warmup->GraphicsPipelines().end()) {
            return it->second.get();
        }
        ++pipelines_created;
        GraphicsPipeline::SerializationSupport sdata;
        auto pipeline = std::make_unique<GraphicsPipeline>(
            *instance, ProcessScheduler(*instance), cache->GetDescriptorHeap(), cache->GetProfile(),
            key, vk::PipelineCache{}, Sel().infos, Sel().runtime_infos, Sel().fetch_shader,
            Sel().modules, sdata, false);
        RegisterPipelineData(key, key.Hash(), sdata);
        return warmup->GraphicsPipelines().emplace(key, std::move(pipeline)).first->second.get();
    }

    ComputePipeline* LookupCompute() {
        if (!cache->RefreshComputeKey()) {
            return nullptr;
        }
        const ComputePipelineKey key = cache->ComputeKey();
        if (const auto it = warmup->ComputePipelines().find(key);
            it != warmup->ComputePipelines().end()) {
            return it->second.get();
        }
        ++pipelines_created;
        ComputePipeline::SerializationSupport sdata{};
        auto pipeline = std::make_unique<ComputePipeline>(
            *instance, ProcessScheduler(*instance), cache->GetDescriptorHeap(), cache->GetProfile(),
            vk::PipelineCache{}, key, *Sel().infos[0], Sel().modules[0], sdata, false);
        RegisterPipelineData(key, sdata);
        return warmup->ComputePipelines().emplace(key, std::move(pipeline)).first->second.get();
    }

    // The fetching vertex program and the interpolating pixel program over `vertices`.
    void SetUpFetchDraw(AmdGpu::PrimitiveType type, const std::vector<Vec4>& vertices) {
        vertex_program = GuestProgram::Load("fetch_vs");
        pixel_program = GuestProgram::Load("interp_fs");
        SetUpDraw(vertex_program, &pixel_program);
        Regs().color_target_mask.raw = 0;
        Regs().color_shader_mask.raw = 0;
        Regs().color_export_format.raw = 0;
        BindColorTarget(0);
        AmdGpu::Regs& regs = Regs();
        regs.primitive_type = type;
        regs.vs_program.settings.num_user_regs = 4;
        regs.vs_program.user_data[0] = static_cast<u32>(FetchAt);
        regs.vs_program.user_data[1] = static_cast<u32>(FetchAt >> 32);
        regs.vs_program.user_data[2] = static_cast<u32>(TableAt);
        regs.vs_program.user_data[3] = static_cast<u32>(TableAt >> 32);
        const std::vector<u8> fetch =
            ReadFile(std::string{PIPELINE_PROGRAMS_DIR} + "/fetch_xyzw.bin");
        ASSERT_FALSE(fetch.empty());
        std::memcpy(reinterpret_cast<void*>(FetchAt), fetch.data(), fetch.size());
        const auto sharp = GcnRun::TypedBuffer(VerticesAt, sizeof(Vec4),
                                               static_cast<u32>(vertices.size()),
                                               AmdGpu::DataFormat::Format32_32_32_32,
                                               AmdGpu::NumberFormat::Float);
        std::memcpy(reinterpret_cast<void*>(TableAt), sharp.data(), sizeof(sharp));
        std::memcpy(reinterpret_cast<void*>(VerticesAt), vertices.data(),
                    vertices.size() * sizeof(Vec4));
        vertex_count = static_cast<u32>(vertices.size());
    }

    // A program that sums 30 buffers into the 31st, every V# in a guest table; the workgroup id
    // follows the 16 user-data registers.
    void SetUpSum() {
        compute_program = GuestProgram::Load("many_buffers_" + std::to_string(SummedBuffers));
        const std::array<u32, 2> user_data{static_cast<u32>(SharpsAt),
                                           static_cast<u32>(SharpsAt >> 32)};
        SetUpDispatch(compute_program, user_data);
        AmdGpu::ComputeProgram& cs = liverpool->GetCsRegs();
        cs.settings.num_vgprs = 8;
        cs.dim_x = Invocations / 64;
        cs.dim_y = 1;
        cs.dim_z = 1;
        for (u32 n = 0; n < SummedBuffers; ++n) {
            const VAddr at = BuffersAt + n * 0x1000;
            const auto sharp = GcnRun::RawBuffer(at, Invocations * 4);
            std::memcpy(reinterpret_cast<void*>(SharpsAt + n * 16), sharp.data(), sizeof(sharp));
            std::vector<u32> words(Invocations, 0);
            if (n + 1 < SummedBuffers) {
                for (u32 i = 0; i < Invocations; ++i) {
                    words[i] = (n + 1) * 0x10001u * (i + 3);
                }
            }
            std::memcpy(reinterpret_cast<void*>(at), words.data(), words.size() * 4);
        }
    }

    std::vector<std::byte> Draw(const GraphicsPipeline& pipeline) {
        DrawSetup setup;
        setup.width = Size;
        setup.height = Size;
        setup.vertex_count = vertex_count;
        return DrawGraphics(*instance, ProcessScheduler(*instance), pipeline, setup).colors.at(0);
    }

    // The stream: a triangle, two quads (drawn through the helper tessellation stages) and the
    // sum. A draw or dispatch without a pipeline adds a test failure.
    // The triangle or the quads (drawn through the helper tessellation stages); null when the
    // draw has no pipeline.
    GraphicsPipeline* SetUpShape(AmdGpu::PrimitiveType type) {
        const std::vector<Vec4> triangle{{-0.75f, -0.75f, 0.5f, 1.0f},
                                         {0.75f, -0.5f, 0.5f, 1.0f},
                                         {0.0f, 0.75f, 0.5f, 1.0f}};
        const std::vector<Vec4> quads{{-0.75f, -0.75f, 0.5f, 1.0f}, {0.25f, -0.75f, 0.5f, 1.0f},
                                      {0.25f, 0.25f, 0.5f, 1.0f},   {-0.75f, 0.25f, 0.5f, 1.0f},
                                      {0.5f, 0.5f, 0.5f, 1.0f},     {0.875f, 0.5f, 0.5f, 1.0f},
                                      {0.875f, 0.875f, 0.5f, 1.0f}, {0.5f, 0.875f, 0.5f, 1.0f}};
        SetUpFetchDraw(type, type == AmdGpu::PrimitiveType::TriangleList ? triangle : quads);
        return LookupGraphics();
    }

    StreamResult RunStream() {
        StreamResult result;
        for (const auto type : {AmdGpu::PrimitiveType::TriangleList, AmdGpu::PrimitiveType::QuadList}) {
            GraphicsPipeline* pipeline = SetUpShape(type);
            EXPECT_NE(pipeline, nullptr) << "primitive type " << static_cast<u32>(type);
            result.pictures.push_back(pipeline ? Draw(*pipeline) : std::vector<std::byte>{});
        }
        SetUpSum();
        if (ComputePipeline* pipeline = LookupCompute()) {
            DispatchCompute(*instance, ProcessScheduler(*instance), *pipeline,
                            {Invocations / 64, 1, 1}, 0);
            result.sums.resize(Invocations);
            std::memcpy(result.sums.data(),
                        reinterpret_cast<const void*>(BuffersAt + (SummedBuffers - 1) * 0x1000),
                        Invocations * 4);
        } else {
            ADD_FAILURE() << "no compute pipeline";
        }
        return result;
    }

    // The first run: the store opened by the warm-up (which finds no profile), then the stream
    // compiled and stored.
    StreamResult FirstRun() {
        const WarmUpOutput first = WarmUp();
        EXPECT_EQ(first.out, "");
        StreamResult result = RunStream();
        EXPECT_EQ(pipelines_created, 3u);
        // Every draw covered pixels, and the sum is the one expected.
        for (const auto& picture : result.pictures) {
            EXPECT_EQ(picture.size(), Size * Size * sizeof(Vec4));
            EXPECT_TRUE(std::ranges::any_of(picture, [](std::byte b) { return b != std::byte{}; }));
        }
        EXPECT_EQ(result.sums.size(), Invocations);
        for (u32 i = 0; i < result.sums.size(); ++i) {
            u32 want = 0;
            for (u32 n = 1; n < SummedBuffers; ++n) {
                want += n * 0x10001u * (i + 3);
            }
            EXPECT_EQ(result.sums[i], want) << i;
        }
        return result;
    }

    u32 Modules() const {
        u32 count = 0;
        for (const u64 hash : {vertex_program.hash, pixel_program.hash, compute_program.hash}) {
            if (const Program* program = PipelineCacheTestAccess::Find(*cache, hash)) {
                for (const Program::Module& module : program->modules) {
                    count += module.module ? 1 : 0;
                }
            }
        }
        return count;
    }

    fs::path root;
    std::unique_ptr<PipelineWarmup> warmup;
    GuestProgram vertex_program;
    GuestProgram pixel_program;
    GuestProgram compute_program;
    u32 vertex_count = 0;
    u32 pipelines_created = 0;
};

std::string Summary(u32 loaded, u32 seen) {
    return "Pipeline warm-up: " + std::to_string(loaded) + " of " + std::to_string(seen) +
           " pipelines in ";
}

std::string ThreadsText(u32 threads) {
    return "(" + std::to_string(threads) + " threads)";
}

class RestoredStream : public PipelineWarmupTest,
                       public testing::WithParamInterface<const char*> {
protected:
    u32 ExpectedThreads() const {
        const char* value = GetParam();
        const bool parallel = value != nullptr && value[0] != '\0' && value[0] != '0';
        return parallel ? BlockingWarmupWorkers(std::thread::hardware_concurrency()) : 0;
    }
};

TEST_P(RestoredStream, RunsWithoutCompilingAndGivesTheSamePictures) {
    const StreamResult first = FirstRun();
    const u32 distinct_modules = Modules();
    // Five stage slots (two per draw, the sum's) in four modules: the triangle and the quads
    // share one stage.
    ASSERT_EQ(distinct_modules, 4u);

    Restart();
    const ScopedEnv parallel{"VARDENNE_PARALLEL_WARMUP", GetParam()};
    modules_created = 0;
    std::vector<std::pair<u32, u32>> progress;
    const WarmUpOutput output =
        WarmUp([&](u32 done, u32 total) { progress.emplace_back(done, total); });
    EXPECT_NE(output.out.find(Summary(3, 3)), std::string::npos) << output.out;
    EXPECT_NE(output.out.find(ThreadsText(ExpectedThreads())), std::string::npos) << output.out;
    EXPECT_EQ(output.err.find("stale"), std::string::npos) << output.err;
    // Every stage that two pipelines share is compiled once; the quads' helper stages are the
    // two further modules.
    EXPECT_EQ(modules_created.load(), distinct_modules + 2);
    ASSERT_FALSE(progress.empty());
    for (const auto& [done, total] : progress) {
        EXPECT_LE(done, total);
        EXPECT_EQ(total, 3u);
    }
    EXPECT_EQ(warmup->GraphicsPipelines().size(), 2u);
    EXPECT_EQ(warmup->ComputePipelines().size(), 1u);
    // A restored permutation gets the template the draw-preparation workers copy from the first
    // lookup that uses it, not from the restore.
    const auto templates = [this] {
        u32 made = 0;
        for (const u64 hash : {vertex_program.hash, pixel_program.hash, compute_program.hash}) {
            const Program* program = PipelineCacheTestAccess::Find(*cache, hash);
            for (const Program::Module& module : program->modules) {
                if (module.info_template) {
                    EXPECT_TRUE(module.info_template->user_data.empty());
                    EXPECT_EQ(module.info_template->pgm_hash, hash);
                    ++made;
                }
            }
        }
        return made;
    };
    EXPECT_EQ(templates(), 0u);

    const u32 compiles = g_ps4_compiles.load();
    pipelines_created = 0;
    StderrValidationWatch err;
    const StreamResult second = RunStream();
    EXPECT_EQ(err.Finish().find("Compiling"), std::string::npos);
    EXPECT_EQ(g_ps4_compiles.load(), compiles);
    EXPECT_EQ(pipelines_created, 0u);
    EXPECT_TRUE(second == first);
    EXPECT_EQ(templates(), distinct_modules);
}

INSTANTIATE_TEST_SUITE_P(ParallelSwitch, RestoredStream,
                         testing::Values(nullptr, "", "0", "1"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             const char* v = info.param;
                             return v == nullptr ? std::string{"Unset"}
                                    : v[0] == '\0' ? std::string{"Empty"}
                                                   : std::string{"Value"} + v;
                         });

// Leaves `pattern` in stack and heap memory that later calls may get without initialising it.
[[gnu::noinline]] void DirtyMemory(u8 pattern) {
    volatile u8 stack[64 * 1024];
    for (std::size_t i = 0; i < sizeof(stack); ++i) {
        stack[i] = pattern;
    }
    std::vector<void*> blocks;
    for (std::size_t size = 16; size <= 256 * 1024; size *= 2) {
        for (u32 n = 0; n < 8; ++n) {
            void* block = std::malloc(size + n * 8);
            std::memset(block, pattern, size + n * 8);
            blocks.push_back(block);
        }
    }
    for (void* block : blocks) {
        std::free(block);
    }
}

// Every stored file, by name.
std::map<std::string, std::vector<u8>> StoredFiles(const fs::path& folder) {
    std::map<std::string, std::vector<u8>> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files.emplace(entry.path().filename().string(), ReadFile(entry.path()));
        }
    }
    return files;
}

// Stored records hold no byte of the memory they were made in: two saves of the same pipelines,
// each after other bytes were left in freed stack and heap memory, give the same files.
TEST_F(PipelineWarmupTest, TwoSavesOfTheSamePipelinesAreByteIdentical) {
    std::array<std::map<std::string, std::vector<u8>>, 2> saves;
    for (std::size_t save = 0; save < saves.size(); ++save) {
        Restart();
        Storage::DataBase::Instance().Close();
        fs::remove_all(Folder());
        DirtyMemory(save == 0 ? 0xA5 : 0x5A);
        pipelines_created = 0;
        FirstRun();
        Restart();
        saves[save] = StoredFiles(Folder());
    }
    ASSERT_EQ(saves[0].size(), saves[1].size());
    // The profile, three keys, four stages' metadata and SPIR-V.
    EXPECT_EQ(saves[0].size(), 12u);
    for (const auto& [name, bytes] : saves[0]) {
        const auto other = saves[1].find(name);
        ASSERT_NE(other, saves[1].end()) << name;
        EXPECT_EQ(bytes.size(), other->second.size()) << name;
        std::size_t differ = 0;
        std::size_t first = bytes.size();
        for (std::size_t i = 0; i < std::min(bytes.size(), other->second.size()); ++i) {
            if (bytes[i] != other->second[i]) {
                first = std::min(first, i);
                ++differ;
            }
        }
        EXPECT_EQ(differ, 0u) << name << ": " << differ << " bytes differ, the first at " << first;
    }
}

// The stored stages loaded as the blocking warm-up loads them, on one thread and on four: each
// readable one reaches the program map once with its module, however often it is named; a
// damaged one is refused and reported once, and leaves the others alone.
TEST_F(PipelineWarmupTest, StagesLoadOnSeveralThreadsAsOnOne) {
    FirstRun();
    Restart();
    std::vector<u64> hashes;
    for (const auto& entry : fs::directory_iterator(Folder())) {
        if (entry.path().extension() == ".meta") {
            hashes.push_back(std::stoull(entry.path().stem().string(), nullptr, 16));
        }
    }
    ASSERT_EQ(hashes.size(), 4u);
    std::ranges::sort(hashes);
    const u64 damaged = PermutationHash(compute_program.hash, 0);
    ASSERT_NE(std::ranges::find(hashes, damaged), hashes.end());
    const fs::path damaged_meta = Folder() / FileName(BlobType::ShaderMeta, ShaderMetaName(damaged));
    const std::vector<u8> meta = ReadFile(damaged_meta);
    WriteFile(damaged_meta, {meta.begin(), meta.begin() + meta.size() / 2});
    // Every stage twice, in two orders.
    std::vector<u64> named = hashes;
    named.insert(named.end(), hashes.rbegin(), hashes.rend());

    for (const u32 threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        Restart();
        ASSERT_TRUE(warmup->CheckCacheProfile());
        modules_created = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(warmup->RestoreStages(named, threads), 3u);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(modules_created.load(), 3u);
        const std::string rejected = "Invalid or corrupted deserialization container";
        const std::size_t first = err.find(rejected);
        EXPECT_NE(first, std::string::npos) << err;
        EXPECT_EQ(err.find(rejected, first + 1), std::string::npos) << err;
        EXPECT_EQ(PipelineCacheTestAccess::Find(*cache, compute_program.hash), nullptr);
        for (const u64 hash : {vertex_program.hash, pixel_program.hash}) {
            const Program* program = PipelineCacheTestAccess::Find(*cache, hash);
            ASSERT_NE(program, nullptr);
            ASSERT_FALSE(program->modules.empty());
            EXPECT_TRUE(program->modules[0].module);
        }
        EXPECT_EQ(Modules(), 3u);
    }
}

// A restored stage costs the system the fewest calls its two files allow: each opened by name in
// the folder opened once, read whole in one read and closed; the patch folder, listed when the
// cache opens, costs nothing per stage, whether it is missing, empty or has other patches.
TEST_F(PipelineWarmupTest, ARestoredStageCostsThreeSystemCallsAFile) {
    FirstRun();
    Restart(); // every file written
    std::vector<u64> hashes;
    for (const auto& entry : fs::directory_iterator(Folder())) {
        if (entry.path().extension() == ".meta") {
            hashes.push_back(std::stoull(entry.path().stem().string(), nullptr, 16));
        }
    }
    ASSERT_EQ(hashes.size(), 4u);
    const fs::path shader_dir = root / "shader";
    fs::create_directories(shader_dir);
    Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, shader_dir);
    const struct {
        const char* name;
        void (*make)(const fs::path& shader_dir);
    } folders[] = {
        {"no patch folder", [](const fs::path& dir) { fs::remove_all(dir / "patch"); }},
        {"an empty one", [](const fs::path& dir) { fs::create_directories(dir / "patch"); }},
        {"other patches",
         [](const fs::path& dir) {
             fs::create_directories(dir / "patch");
             WriteFile(dir / "patch" / "fs_0x0000000000000001_0.spv", {1, 2, 3, 4});
             WriteFile(dir / "patch" / "cs_0x0000000000000002_0.spv", {1, 2, 3, 4});
         }},
    };
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder.name);
        folder.make(shader_dir);
        Restart();
        ASSERT_TRUE(warmup->CheckCacheProfile());
        const u64 before = Storage::ReadCallCount();
        EXPECT_EQ(warmup->RestoreStages(hashes, 1), 4u);
        EXPECT_EQ(Storage::ReadCallCount() - before, 4u * 2 * 3);
    }
}

// A pipeline whose creation the driver refuses is counted as failed and left out, and the stored
// permutation that only it used (the vertex program's second) is dropped: its draw translates
// that stage again into the same slot and creates the pipeline live.
class RefusedCreation : public PipelineWarmupTest,
                        public testing::WithParamInterface<const char*> {};

TEST_P(RefusedCreation, IsLeftOutAndItsOwnStageIsTranslatedAgain) {
    const StreamResult first = FirstRun();
    Restart();
    const ScopedEnv parallel{"VARDENNE_PARALLEL_WARMUP", GetParam()};
    refuse_topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    const WarmUpOutput output = WarmUp();
    refuse_topology.reset();
    EXPECT_NE(output.out.find(Summary(2, 3)), std::string::npos) << output.out;
    EXPECT_NE(output.err.find("ps4: warm-up pipeline failed: Failed to create graphics pipeline"),
              std::string::npos)
        << output.err;
    EXPECT_NE(output.err.find("1 stale pipelines were found"), std::string::npos) << output.err;
    const std::string retired = fmt::format("Stored permutation vs_{:#018x}_1 could not be built", vertex_program.hash);
    EXPECT_NE(output.err.find(retired), std::string::npos) << output.err;
    EXPECT_EQ(warmup->GraphicsPipelines().size(), 1u);
    for (const auto& [key, pipeline] : warmup->GraphicsPipelines()) {
        EXPECT_NE(pipeline, nullptr);
    }
    const Program* program = PipelineCacheTestAccess::Find(*cache, vertex_program.hash);
    ASSERT_NE(program, nullptr);
    ASSERT_EQ(program->modules.size(), 2u);
    EXPECT_TRUE(program->modules[1].retired);
    EXPECT_FALSE(program->modules[1].module);

    const u32 compiles = g_ps4_compiles.load();
    pipelines_created = 0;
    const StreamResult second = RunStream();
    EXPECT_EQ(g_ps4_compiles.load(), compiles + 1) << "the dropped stage alone";
    EXPECT_EQ(pipelines_created, 1u);
    EXPECT_TRUE(second == first);
    EXPECT_EQ(program->modules.size(), 2u);
    EXPECT_FALSE(program->modules[1].retired);
    EXPECT_TRUE(program->modules[1].module);
}

INSTANTIATE_TEST_SUITE_P(ParallelSwitch, RefusedCreation, testing::Values(nullptr, "1"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string{info.param == nullptr ? "Serial" : "Parallel"};
                         });

// A stored stage whose patch the driver refuses: its restored pipelines are built again from
// the stored translation (none is left out as stale), with one warning naming the patch file,
// and the stream gives the first run's pictures without compiling anything, in the blocking
// warm-up (on this thread and on workers) and in the background one.
class RefusedPatch : public PipelineWarmupTest, public testing::WithParamInterface<const char*> {};

TEST_P(RefusedPatch, RestoredPipelinesAreBuiltFromTheStoredTranslation) {
    RefusingDriver driver;
    const StreamResult first = FirstRun();
    const std::vector<u32> translated = driver.LastModule(4);
    ASSERT_FALSE(translated.empty());
    const fs::path shader_dir = root / "shader";
    fs::create_directories(shader_dir);
    Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, shader_dir);
    const std::string name = GetShaderName(Shader::HwStage::Fragment, pixel_program.hash, 0);
    const fs::path file = shader_dir / "patch" / (name + ".spv");
    WritePatch(shader_dir, file.filename().string(), RefusingDriver::Marked(translated));
    Restart(); // lists the patch
    const std::string mode = GetParam();
    std::string out;
    std::string err;
    if (mode == "background") {
        StderrValidationWatch watch_err;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(cache->StartBackgroundWarmUp());
        const PipelineCache::BackgroundWarmup* state = cache->Background();
        ASSERT_NE(state, nullptr);
        for (u32 calls = 0; !state->finished; ++calls) {
            ASSERT_LT(calls, 100000u) << "the warm-up never finished";
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
            warmup->PumpBackground();
        }
        out = testing::internal::GetCapturedStdout();
        err = watch_err.Finish();
        EXPECT_EQ(state->loaded, 3u);
    } else {
        const ScopedEnv parallel{"VARDENNE_PARALLEL_WARMUP", mode == "parallel" ? "1" : nullptr};
        const WarmUpOutput output = WarmUp();
        out = output.out;
        err = output.err;
        EXPECT_NE(out.find(Summary(3, 3)), std::string::npos) << out;
    }
    EXPECT_GE(driver.Refused(), 1u);
    const std::string warning = "Shader patch " + file.string() + " was refused by the driver (";
    const std::size_t at = err.find(warning);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << err;
    EXPECT_EQ(err.find("stale"), std::string::npos) << err;
    EXPECT_EQ(err.find("warm-up pipeline failed"), std::string::npos) << err;

    const u32 compiles = g_ps4_compiles.load();
    pipelines_created = 0;
    const StreamResult second = RunStream();
    EXPECT_EQ(g_ps4_compiles.load(), compiles);
    EXPECT_EQ(pipelines_created, 0u);
    EXPECT_TRUE(second == first);
    warmup->StopBackground();
}

INSTANTIATE_TEST_SUITE_P(Modes, RefusedPatch, testing::Values("serial", "parallel", "background"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string{info.param};
                         });

// A stored permutation whose specialization sits at another index of a program restored
// already is refused with a warning; only its own pipeline is left out.
TEST_F(PipelineWarmupTest, PermutationConflictFailsOnePipelineOnly) {
    FirstRun();
    const Program* program = PipelineCacheTestAccess::Find(*cache, compute_program.hash);
    ASSERT_NE(program, nullptr);
    ASSERT_EQ(program->modules.size(), 1u);
    const u64 hash = compute_program.hash;
    const u64 second = PermutationHash(hash, 1);
    const Shader::Info base = program->info;
    const Shader::Info effective = *program->modules[0].info;
    Shader::StageSpecialization spec = program->modules[0].spec;
    Restart();
    // The copy of permutation 0's SPIR-V below carries its hash.
    const u64 module_hash = ShaderBinaryHash(
        ReadWords(Folder() / FileName(BlobType::ShaderBinary, ShaderBinaryName(hash, 0))));
    spec.info = &base;
    const std::vector<u8> meta = Detail::BuildShaderMeta(base, effective, spec, second, 1, module_hash,
                                                         CurrentShaderBinaryVersion());
    WriteFile(Folder() / FileName(BlobType::ShaderMeta, ShaderMetaName(second)), meta);
    fs::copy_file(Folder() / FileName(BlobType::ShaderBinary, ShaderBinaryName(hash, 0)),
                  Folder() / FileName(BlobType::ShaderBinary, ShaderBinaryName(hash, 1)));
    const ComputePipelineKey key{second};
    WriteFile(Folder() / FileName(BlobType::PipelineKey, ComputePipelineKeyName(key)),
              Detail::BuildPipelineKeyBlob(key, ComputePipeline::SerializationSupport{}));

    const WarmUpOutput output = WarmUp();
    EXPECT_NE(output.out.find(Summary(3, 4)), std::string::npos) << output.out;
    const std::string conflict = fmt::format("of cs_{:x} conflicts with index", hash);
    EXPECT_NE(output.err.find(conflict), std::string::npos) << output.err;
    EXPECT_EQ(output.err.find(conflict, output.err.find(conflict) + 1), std::string::npos);
    EXPECT_EQ(warmup->GraphicsPipelines().size(), 2u);
    EXPECT_EQ(warmup->ComputePipelines().size(), 1u);
}

// Damaged, stale and incomplete blobs next to good ones: each is skipped on its own and the good
// pipelines load.
TEST_F(PipelineWarmupTest, DamagedBlobsAreSkippedWhileTheRestLoads) {
    const StreamResult first = FirstRun();
    const u64 sum_key = PermutationHash(compute_program.hash, 0);
    Restart();
    const std::vector<u8> good_compute = ReadFile(
        Folder() / FileName(BlobType::PipelineKey, ComputePipelineKeyName(ComputePipelineKey{sum_key})));
    ASSERT_EQ(good_compute.size(), 16u);
    const std::vector<u8> good_meta =
        ReadFile(Folder() / FileName(BlobType::ShaderMeta, ShaderMetaName(sum_key)));
    ASSERT_GT(good_meta.size(), 1000u);

    const auto key_file = [&](u64 value) {
        return Folder() / FileName(BlobType::PipelineKey, ComputePipelineKeyName(ComputePipelineKey{value}));
    };
    const auto key_blob = [](u64 value) {
        return Detail::BuildPipelineKeyBlob(ComputePipelineKey{value},
                                            ComputePipeline::SerializationSupport{});
    };
    // Cut short after the kind word.
    WriteFile(key_file(0xA1), {good_compute.begin(), good_compute.begin() + 12});
    // Another format version.
    std::vector<u8> stale = good_compute;
    stale[0] = 9;
    WriteFile(key_file(0xA2), stale);
    // A graphics key cut inside its rebuild data.
    std::vector<u8> graphics;
    for (const auto& entry : fs::directory_iterator(Folder())) {
        if (entry.path().filename().string().starts_with("g_")) {
            graphics = ReadFile(entry.path());
        }
    }
    ASSERT_GE(graphics.size(), 1600u);
    WriteFile(Folder() / FileName(BlobType::PipelineKey, "g_0x00000000000000a3"),
              {graphics.begin(), graphics.begin() + 900});
    // No metadata for the key.
    WriteFile(key_file(0xA4), key_blob(0xA4));
    // Metadata cut in half.
    WriteFile(key_file(0xA5), key_blob(0xA5));
    WriteFile(Folder() / FileName(BlobType::ShaderMeta, ShaderMetaName(0xA5)),
              {good_meta.begin(), good_meta.begin() + good_meta.size() / 2});
    // Complete metadata stored under a name that is not its permutation's hash.
    WriteFile(key_file(0xA6), key_blob(0xA6));
    WriteFile(Folder() / FileName(BlobType::ShaderMeta, ShaderMetaName(0xA6)), good_meta);

    const WarmUpOutput output = WarmUp();
    EXPECT_NE(output.out.find(Summary(3, 9)), std::string::npos) << output.out;
    EXPECT_NE(output.err.find("6 stale pipelines were found"), std::string::npos) << output.err;
    EXPECT_EQ(warmup->GraphicsPipelines().size(), 2u);
    EXPECT_EQ(warmup->ComputePipelines().size(), 1u);

    // A graphics key whose pixel stage restores and whose vertex stage is missing leaves nothing
    // of the pixel stage in the selection for the next key.
    {
        Serialization::Archive archive{std::vector<u8>{graphics}};
        u32 kind = 0;
        ASSERT_TRUE(ReadPipelineKeyHeader(archive, kind));
        GraphicsPipelineKey key{};
        GraphicsPipeline::SerializationSupport sdata;
        ASSERT_TRUE(Serialization::Deserialize(archive, key));
        ASSERT_TRUE(Serialization::Deserialize(archive, sdata));
        ASSERT_NE(key.stage_hashes[static_cast<std::size_t>(Shader::SwStage::Fragment)], 0u);
        key.stage_hashes[static_cast<std::size_t>(Shader::SwStage::Vertex)] = 0xBAD;
        Serialization::Archive changed{Detail::BuildPipelineKeyBlob(key, sdata)};
        ASSERT_TRUE(ReadPipelineKeyHeader(changed, kind));
        EXPECT_FALSE(warmup->LoadGraphicsPipeline(changed));
        for (const Shader::Info* info : Sel().infos) {
            EXPECT_EQ(info, nullptr);
        }
        for (const vk::ShaderModule module : Sel().modules) {
            EXPECT_FALSE(module);
        }
        EXPECT_FALSE(warmup->GraphicsPipelines().contains(key));
    }

    const u32 compiles = g_ps4_compiles.load();
    pipelines_created = 0;
    EXPECT_TRUE(RunStream() == first);
    EXPECT_EQ(g_ps4_compiles.load(), compiles);
    EXPECT_EQ(pipelines_created, 0u);
}

// The stored device profile decides whether the files may be used: anything but the current
// profile's 64 bytes clears the folder's files and writes the current profile.
TEST_F(PipelineWarmupTest, DeviceProfileGuardsTheStore) {
    Storage::DataBase& store = Storage::DataBase::Instance();
    std::vector<u8> current;
    {
        Serialization::Archive archive;
        Serialization::Serialize(archive, cache->GetProfile());
        current = archive.container;
    }
    ASSERT_EQ(current.size(), 64u);
    const fs::path profile = Folder() / "profile.bin";
    const fs::path other = Folder() / FileName(BlobType::ShaderMeta, ShaderMetaName(0x1234));
    struct Case {
        const char* what;
        std::optional<std::vector<u8>> stored; // none: no profile file
        bool other_blobs;
        bool compatible;
        std::vector<std::string> warnings;
    };
    std::vector<u8> longer = current;
    longer.push_back(0);
    std::vector<u8> last_byte = current;
    last_byte[63] ^= 1;
    std::vector<u8> first_byte = current;
    first_byte[0] ^= 1;
    const std::string rebuilding = "Pipeline cache isn't compatible with current system: rebuilding it";
    const std::vector<Case> cases{
        {"empty folder", std::nullopt, false, false, {}},
        {"blobs without a profile", std::nullopt, true, false, {rebuilding}},
        {"65 bytes", longer, true, false,
         {"Pipeline cache profile has unexpected size (65 != 64)", rebuilding}},
        {"last byte differs", last_byte, true, false, {rebuilding}},
        {"first byte differs", first_byte, true, false, {rebuilding}},
        {"same device", current, true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store.Close();
        fs::remove_all(Folder());
        fs::create_directories(Folder());
        if (c.stored) {
            WriteFile(profile, *c.stored);
        }
        if (c.other_blobs) {
            WriteFile(other, {1, 2, 3});
        }
        StderrValidationWatch err;
        EXPECT_EQ(warmup->CheckCacheProfile(), c.compatible);
        const std::string text = err.Finish();
        for (const std::string& warning : c.warnings) {
            EXPECT_NE(text.find(warning), std::string::npos) << text;
        }
        if (c.warnings.empty()) {
            EXPECT_EQ(text.find(rebuilding), std::string::npos) << text;
        }
        store.Close();
        EXPECT_EQ(fs::exists(other), c.other_blobs && c.compatible);
        EXPECT_EQ(ReadFile(profile), current);
    }
}

TEST(BlockingWarmupWorkers, LeaveTwoThreadsAndNeverExceedSix) {
    const std::vector<std::pair<u32, u32>> cases{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2},
                                                 {5, 3}, {6, 4}, {7, 5}, {8, 6}, {64, 6}};
    for (const auto& [hardware, workers] : cases) {
        EXPECT_EQ(BlockingWarmupWorkers(hardware), workers) << hardware;
    }
}

TEST(WarmupPool, CountsResultsAndThrowsAsFailuresAndDrainDropsQueuedJobs) {
    StderrValidationWatch err;
    {
        WarmupPool pool{2, false};
        // The first job ends only once the waiter has ticked, so the jobs cannot all be done
        // before `Wait` starts (under load they were, and nothing was left to tick for).
        std::atomic<bool> ticked{false};
        pool.Push([&] {
            while (!ticked.load()) {
                std::this_thread::yield();
            }
            return true;
        });
        pool.Push([] { return false; });
        pool.Push([]() -> bool { throw std::runtime_error("refused"); });
        pool.Push([]() -> bool { throw 7; });
        u32 ticks = 0;
        pool.Wait([&] {
            ++ticks;
            ticked.store(true);
        });
        EXPECT_EQ(pool.built.load(), 1u);
        EXPECT_EQ(pool.failed.load(), 3u);
        EXPECT_GE(ticks, 1u);
    }
    const std::string text = err.Finish();
    EXPECT_NE(text.find("ps4: warm-up pipeline failed: refused"), std::string::npos) << text;
    EXPECT_NE(text.find("ps4: warm-up pipeline failed\n"), std::string::npos) << text;

}

// The start-up choice and the loading screen's refresh of at most every 250 ms.
TEST_F(PipelineWarmupTest, StartUpChoosesItsModeAndRefreshesTheLoadingScreenSparingly) {
    FirstRun();
    Restart();
    struct Event {
        bool on;
        u32 done;
        u32 total;
        bool operator==(const Event&) const = default;
    };
    std::vector<Event> events;
    u32 frames = 0;
    bool background_asked = false;
    auto clock = LoadingScreen::Clock::time_point{};
    LoadingScreen screen{
        .set_loading = [&](bool on, u32 done, u32 total) { events.push_back({on, done, total}); },
        .present_frame = [&] { ++frames; },
        .start_background = [&] { background_asked = true; return false; },
        // Every reading of the clock is 100 ms after the previous one.
        .now = [&] { return clock += std::chrono::milliseconds{100}; },
    };

    {
        // Pipeline binaries with a global key: on demand, nothing restored.
        const ScopedEnv binaries{"VARDENNE_PIPELINE_BINARIES", nullptr};
        testing::internal::CaptureStdout();
        EXPECT_EQ(StartPipelineCache(*warmup, true, screen), PipelineStartup::OnDemand);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Pipeline startup: on demand, no bulk warm-up\n");
        EXPECT_TRUE(events.empty());
        EXPECT_FALSE(background_asked);
        EXPECT_TRUE(warmup->GraphicsPipelines().empty());
    }
    {
        // Binary capture kept apart: the background warm-up is asked, which is unavailable, so
        // the blocking one runs behind the loading screen.
        const ScopedEnv isolated{"VARDENNE_PIPELINE_BINARY_ISOLATED", "1"};
        const ScopedEnv capture{"VARDENNE_PIPELINE_CAPTURE_ONLY", "yes"};
        testing::internal::CaptureStdout();
        EXPECT_EQ(StartPipelineCache(*warmup, true, screen), PipelineStartup::Blocking);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(Summary(3, 3)), std::string::npos) << out;
        EXPECT_TRUE(background_asked);
        // Readings: 100 at the start, then one per key blob at 200, 300 and 400 ms: only the
        // last is 250 ms after the previous update.
        EXPECT_EQ(events, (std::vector<Event>{{true, 0, 0}, {true, 3, 3}, {false, 0, 0}}));
        EXPECT_EQ(frames, 2u);
    }
    {
        // Background warm-up switched off: not even asked.
        background_asked = false;
        const ScopedEnv binaries{"VARDENNE_PIPELINE_BINARIES", "0"};
        const ScopedEnv background{"VARDENNE_BACKGROUND_WARMUP", "0"};
        testing::internal::CaptureStdout();
        EXPECT_EQ(StartPipelineCache(*warmup, true, screen), PipelineStartup::Blocking);
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(background_asked);
    }
    {
        // An available background warm-up: no loading screen.
        events.clear();
        screen.start_background = [] { return true; };
        EXPECT_EQ(StartPipelineCache(*warmup, false, screen), PipelineStartup::Background);
        EXPECT_TRUE(events.empty());
    }
}

// Run with VARDENNE_PIPELINE_CACHE=0 by its own test entry: nothing is opened, read, written or
// printed.
TEST_F(PipelineWarmupTest, CacheSwitchedOffRestoresNothing) {
    const char* value = std::getenv("VARDENNE_PIPELINE_CACHE");
    if (value == nullptr || value[0] != '0') {
        GTEST_SKIP() << "needs VARDENNE_PIPELINE_CACHE=0";
    }
    EXPECT_FALSE(warmup->CheckCacheProfile());
    const WarmUpOutput output = WarmUp();
    EXPECT_EQ(output.out, "");
    EXPECT_FALSE(Storage::DataBase::Instance().IsOpened());
    RunStream();
    EXPECT_FALSE(fs::exists(Folder()) && !fs::is_empty(Folder()));
    std::vector<bool> loading;
    const LoadingScreen screen{.set_loading = [&](bool on, u32, u32) { loading.push_back(on); }};
    testing::internal::CaptureStdout();
    EXPECT_EQ(StartPipelineCache(*warmup, true, screen), PipelineStartup::Blocking);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(loading, (std::vector<bool>{true, false}));
}

// The background warm-up: pumped as the lookups pump it, with the overlay's progress after every
// call, until it finishes.
class BackgroundWarmupTest : public PipelineWarmupTest {
protected:
    using State = PipelineCache::BackgroundWarmup;

    struct Output {
        std::string out;
        std::string err;
        std::vector<std::pair<u32, u32>> progress;
    };

    static std::pair<u32, u32> Overlay() {
        auto& overlay = Ps4Overlay::Detail::Get();
        return {overlay.background_done.load(), overlay.background_total.load()};
    }

    // One hand-over call, more than 4 ms after the one before, so that it runs a batch.
    void PumpBatch() {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
        warmup->PumpBackground();
    }

    // Pumps until the warm-up finishes; a batch runs at every call (more than 4 ms apart).
    void PumpUntilFinished(Output& output) {
        const State* state = cache->Background();
        ASSERT_NE(state, nullptr);
        for (u32 calls = 0; !state->finished; ++calls) {
            ASSERT_LT(calls, 100000u) << "the warm-up never finished";
            PumpBatch();
            output.progress.push_back(Overlay());
        }
    }

    Output RunBackground() {
        Output output;
        StderrValidationWatch err;
        testing::internal::CaptureStdout();
        const bool started = cache->StartBackgroundWarmUp();
        if (started && cache->Background() != nullptr) {
            PumpUntilFinished(output);
        }
        output.out = testing::internal::GetCapturedStdout();
        output.err = err.Finish();
        EXPECT_TRUE(started);
        return output;
    }

    static void WaitFor(const std::function<bool()>& done) {
        for (u32 polls = 0; !done(); ++polls) {
            ASSERT_LT(polls, 1000000u);
            std::this_thread::sleep_for(std::chrono::microseconds{200});
        }
    }

    // Starts the background warm-up with module creation held on every thread but this one, and
    // returns once the reader waits inside its first module.
    void StartWithReaderHeld() {
        {
            std::scoped_lock lock{hold_mutex};
            hold_modules = true;
            modules_held = 0;
            hold_exempt = std::this_thread::get_id();
        }
        ASSERT_TRUE(cache->StartBackgroundWarmUp());
        std::unique_lock lock{hold_mutex};
        hold_cv.wait(lock, [] { return modules_held >= 1; });
    }

    static void ReleaseReader() {
        {
            std::scoped_lock lock{hold_mutex};
            hold_modules = false;
            hold_exempt = {};
            hold_words.clear();
        }
        hold_cv.notify_all();
    }

    std::string BackgroundSummary(u32 loaded, u32 total) const {
        return fmt::format("Pipeline warm-up: {} of {} pipelines in ", loaded, total);
    }
};

// Stored pipelines rebuilt in the background reach the cache's maps; the stream then runs
// without compiling or creating anything and gives the same pictures (the vertex stage's fetch
// data survives the pixel stage that follows it without any). The overlay's total is never below
// its done count, and the overlay is cleared at the end.
TEST_F(BackgroundWarmupTest, RestoresTheStreamWhileItRuns) {
    const StreamResult first = FirstRun();
    Restart();
    modules_created = 0;
    const Output output = RunBackground();
    EXPECT_NE(output.out.find(fmt::format("Pipeline warm-up: loading in the background ({} threads)",
                                          BackgroundWarmupWorkers(std::thread::hardware_concurrency()))),
              std::string::npos)
        << output.out;
    EXPECT_NE(output.out.find(BackgroundSummary(3, 3)), std::string::npos) << output.out;
    EXPECT_NE(output.out.find(" in the background ("), std::string::npos) << output.out;
    for (const char* line : {"Warm-up profile: reader wall ", "Pipeline binary profile: keys ",
                             "Pipeline build time: ", "Pipeline binary cache"}) {
        EXPECT_NE(output.out.find(line), std::string::npos) << line << "\n" << output.out;
    }
    EXPECT_EQ(output.err.find("stale"), std::string::npos) << output.err;
    // Four distinct stages read once each, and the quads' two helper stages.
    EXPECT_EQ(modules_created.load(), 6u);
    ASSERT_FALSE(output.progress.empty());
    bool saw_total = false;
    for (const auto& [done, total] : output.progress) {
        EXPECT_LE(done, total);
        saw_total = saw_total || total == 3;
    }
    EXPECT_TRUE(saw_total);
    EXPECT_EQ(Overlay(), (std::pair<u32, u32>{0, 0}));
    EXPECT_EQ(warmup->GraphicsPipelines().size(), 2u);
    EXPECT_EQ(warmup->ComputePipelines().size(), 1u);
    const State& state = *cache->Background();
    EXPECT_EQ(state.loaded, 3u);
    EXPECT_EQ(state.done.load(), 3u);
    EXPECT_EQ(state.entries.load(), 3u);
    EXPECT_EQ(state.modules.load(), 4u);
    EXPECT_EQ(state.submitted.load(), 3u);
    EXPECT_EQ(state.completed.load(), 3u);

    // Pumping a finished warm-up changes nothing.
    const u32 batches = state.batches;
    warmup->PumpBackground();
    EXPECT_EQ(state.batches, batches);

    const u32 compiles = g_ps4_compiles.load();
    pipelines_created = 0;
    StderrValidationWatch err;
    const StreamResult second = RunStream();
    EXPECT_EQ(err.Finish().find("Compiling"), std::string::npos);
    EXPECT_EQ(g_ps4_compiles.load(), compiles);
    EXPECT_EQ(pipelines_created, 0u);
    EXPECT_TRUE(second == first);

    warmup->StopBackground();
    EXPECT_EQ(cache->Background(), nullptr);
}

// Nothing stored: the warm-up finishes at once with zero counts, and the build-time line divides
// by one, not by zero.
TEST_F(BackgroundWarmupTest, EmptyStoreFinishesWithZeroCounts) {
    WarmUp(); // writes the profile
    Restart();
    g_ps4_pipelines_built = 0;
    g_ps4_pipeline_total_ns = 0;
    g_ps4_pipeline_driver_ns = 0;
    const Output output = RunBackground();
    EXPECT_NE(output.out.find(BackgroundSummary(0, 0)), std::string::npos) << output.out;
    EXPECT_NE(output.out.find("Pipeline build time: 0 graphics pipelines, 0.0 ms each (driver 0.0 "
                              "ms, the rest 0.0 ms), 0.0 s in all\n"),
              std::string::npos)
        << output.out;
}

// A store made for another device, or the cache switched off: nothing runs and nothing is
// printed, yet the mode counts as available so that no blocking warm-up follows.
TEST_F(BackgroundWarmupTest, FailedProfileStartsNothing) {
    FirstRun();
    Restart();
    PipelineCacheTestAccess::Profile(*cache).max_viewport_width ^= 1;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(cache->StartBackgroundWarmUp());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(cache->Background(), nullptr);
}

// A stop while the reader walks the keys ends the walk after the blob in hand, drops the queued
// work and clears the overlay's progress.
TEST_F(BackgroundWarmupTest, StopWhileReadingEndsTheWalk) {
    FirstRun();
    Restart();
    modules_created = 0;
    testing::internal::CaptureStdout();
    // The reader's workers are inside the first group's modules.
    ASSERT_NO_FATAL_FAILURE(StartWithReaderHeld());
    const State* state = cache->Background();
    ASSERT_NE(state, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
    warmup->PumpBackground();
    EXPECT_EQ(Overlay(), (std::pair<u32, u32>{0, 3}));
    std::thread stopper{[this] { warmup->StopBackground(); }};
    WaitFor([state] { return state->stopping.load(); });
    ReleaseReader();
    stopper.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cache->Background(), nullptr);
    // The first group's four distinct stages at most, loaded in parallel.
    EXPECT_GE(modules_created.load(), 1u);
    EXPECT_LE(modules_created.load(), 4u);
    EXPECT_EQ(Overlay(), (std::pair<u32, u32>{0, 0}));
    EXPECT_TRUE(warmup->GraphicsPipelines().empty());
    EXPECT_TRUE(warmup->ComputePipelines().empty());
}

// A pipeline with a stage whose program has a live compilation pending waits for that
// compilation instead of being left out: once it is published the pipeline is restored, and the
// stream then compiles and creates nothing.
TEST_F(BackgroundWarmupTest, StageWithPendingCompilationWaitsForIt) {
    const StreamResult first = FirstRun();
    Restart();
    // The live path compiled the sum's program already and has one more compilation of it in
    // flight.
    SetUpSum();
    ASSERT_TRUE(cache->RefreshComputeKey());
    auto* program = const_cast<Program*>(PipelineCacheTestAccess::Find(*cache, compute_program.hash));
    ASSERT_NE(program, nullptr);
    program->pending = std::make_shared<AsyncShaderCompilation>(
        program->info, nullptr, instance->GetDevice());
    StderrValidationWatch err;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(cache->StartBackgroundWarmUp());
    const State& state = *cache->Background();
    WaitFor([&state] { return !state.reading.load(); });
    for (u32 calls = 0; state.loaded < 2; ++calls) {
        ASSERT_LT(calls, 100000u) << "the graphics pipelines were never restored";
        PumpBatch();
    }
    // Batches come and go; the sum's entry waits in them.
    for (u32 n = 0; n < 3; ++n) {
        PumpBatch();
    }
    EXPECT_FALSE(state.finished);
    EXPECT_TRUE(warmup->ComputePipelines().empty());
    program->pending.reset(); // published
    Output output;
    PumpUntilFinished(output);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(BackgroundSummary(3, 3)), std::string::npos) << out;
    EXPECT_EQ(err.Finish().find("conflicts with index"), std::string::npos);
    EXPECT_EQ(warmup->ComputePipelines().size(), 1u);

    const u32 compiles = g_ps4_compiles.load();
    pipelines_created = 0;
    EXPECT_TRUE(RunStream() == first);
    EXPECT_EQ(g_ps4_compiles.load(), compiles);
    EXPECT_EQ(pipelines_created, 0u);
}

// While the background warm-up runs, a draw that needs a stored permutation not merged yet, of a
// program whose later permutation is restored already (its slot below is still empty), waits for
// it instead of compiling it again under a new index, however long the worker that loads it takes
// (a draw that may not be skipped is never dropped for a slow worker); once merged it is used.
TEST_F(BackgroundWarmupTest, DrawWaitsForAStoredPermutationStillToBeRestored) {
    const StreamResult first = FirstRun();
    const Program* vertex = PipelineCacheTestAccess::Find(*cache, vertex_program.hash);
    ASSERT_NE(vertex, nullptr);
    // The triangle's vertex permutation, then the quads'.
    ASSERT_EQ(vertex->modules.size(), 2u);
    Restart();
    StderrValidationWatch err;
    testing::internal::CaptureStdout();
    ASSERT_NO_FATAL_FAILURE(StartWithReaderHeld());
    // The quads' vertex permutation is restored before the triangle's.
    const u64 second = PermutationHash(vertex_program.hash, 1);
    Serialization::Archive meta{ReadFile(Folder() / FileName(BlobType::ShaderMeta, ShaderMetaName(second)))};
    ASSERT_TRUE(warmup->LoadPipelineStage(meta, static_cast<u32>(Shader::SwStage::Vertex), second));
    vertex = PipelineCacheTestAccess::Find(*cache, vertex_program.hash);
    ASSERT_NE(vertex, nullptr);
    ASSERT_EQ(vertex->modules.size(), 2u);
    EXPECT_FALSE(vertex->modules[0].module);

    SetUpFetchDraw(AmdGpu::PrimitiveType::TriangleList,
                   {{-0.75f, -0.75f, 0.5f, 1.0f}, {0.75f, -0.5f, 0.5f, 1.0f}, {0.0f, 0.75f, 0.5f, 1.0f}});
    // The reader goes on only after several of the lookup's short looks.
    std::thread release{[] {
        std::this_thread::sleep_for(std::chrono::milliseconds{300});
        ReleaseReader();
    }};
    EXPECT_NE(LookupGraphics(), nullptr);
    release.join();
    EXPECT_EQ(vertex->modules.size(), 2u);
    EXPECT_TRUE(vertex->modules[0].module);
    Output output;
    PumpUntilFinished(output);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(vertex->modules[0].module);

    EXPECT_TRUE(RunStream() == first);
    EXPECT_EQ(vertex->modules.size(), 2u);
    const std::string log = err.Finish();
    EXPECT_EQ(log.find(fmt::format("shader {:#x}", vertex_program.hash)), std::string::npos) << log;
    EXPECT_EQ(log.find("conflicts with index"), std::string::npos) << log;
}

// A stored stage whose load throws (out of memory while its module is made) is settled all the
// same: the draw that waits for it is not held for good but translates the permutation itself,
// the background warm-up finishes, and the stream gives the same pictures.
TEST_F(BackgroundWarmupTest, AStageWhoseLoadThrowsIsTranslatedByTheDrawThatWaitsForIt) {
    const StreamResult first = FirstRun();
    Restart();
    StderrValidationWatch err;
    testing::internal::CaptureStdout();
    ASSERT_NO_FATAL_FAILURE(StartWithReaderHeld());
    SetUpFetchDraw(AmdGpu::PrimitiveType::TriangleList,
                   {{-0.75f, -0.75f, 0.5f, 1.0f}, {0.75f, -0.5f, 0.5f, 1.0f}, {0.0f, 0.75f, 0.5f, 1.0f}});
    // The draw looks while the loads are held; then every held load fails.
    std::thread release{[] {
        std::this_thread::sleep_for(std::chrono::milliseconds{300});
        {
            std::scoped_lock lock{hold_mutex};
            fail_held = true;
        }
        ReleaseReader();
    }};
    // A draw held for good ends the program instead of holding the suite.
    std::atomic<bool> looked{false};
    std::thread guard{[&looked] {
        for (int tenths = 0; tenths < 600 && !looked.load(); ++tenths) {
            std::this_thread::sleep_for(std::chrono::milliseconds{100});
        }
        if (!looked.load()) {
            std::fprintf(stderr, "The draw still waits for a stage whose load threw\n");
            std::_Exit(1);
        }
    }};
    EXPECT_NE(LookupGraphics(), nullptr);
    looked.store(true);
    guard.join();
    release.join();
    Output output;
    PumpUntilFinished(output);
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(RunStream() == first);
    const std::string log = err.Finish();
    EXPECT_NE(log.find("could not be loaded (std::bad_alloc); it is compiled when a draw needs it"),
              std::string::npos)
        << log;
}

// Every stored pixel stage cut short: the pipelines fail, yet the vertex stage they share is
// restored (it comes after the pixel stage in a key), so the stream translates only the pixel
// program again; in the blocking warm-up as in the background one.
TEST_F(BackgroundWarmupTest, ReadableStageOfAFailedPipelineIsRestored) {
    const StreamResult first = FirstRun();
    const Program* pixel = PipelineCacheTestAccess::Find(*cache, pixel_program.hash);
    ASSERT_NE(pixel, nullptr);
    const std::size_t pixel_permutations = pixel->modules.size();
    ASSERT_GT(pixel_permutations, 0u);
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "background" : "blocking");
        // The stream before has stored the pixel stages again.
        Restart();
        for (std::size_t perm = 0; perm < pixel_permutations; ++perm) {
            const fs::path meta = Folder() / FileName(BlobType::ShaderMeta,
                                                      ShaderMetaName(PermutationHash(pixel_program.hash, perm)));
            const std::vector<u8> bytes = ReadFile(meta);
            ASSERT_GT(bytes.size(), 2u) << meta;
            WriteFile(meta, {bytes.begin(), bytes.begin() + bytes.size() / 2});
        }
        const std::string out = background ? RunBackground().out : WarmUp().out;
        EXPECT_NE(out.find(BackgroundSummary(1, 3)), std::string::npos) << out;
        const Program* vertex = PipelineCacheTestAccess::Find(*cache, vertex_program.hash);
        ASSERT_NE(vertex, nullptr);
        EXPECT_FALSE(vertex->modules.empty());
        EXPECT_EQ(PipelineCacheTestAccess::Find(*cache, pixel_program.hash), nullptr);

        StderrValidationWatch err;
        EXPECT_TRUE(RunStream() == first);
        const std::string log = err.Finish();
        EXPECT_NE(log.find(fmt::format("shader {:#x}", pixel_program.hash)), std::string::npos) << log;
        EXPECT_EQ(log.find(fmt::format("shader {:#x}", vertex_program.hash)), std::string::npos) << log;
    }
}

// A build the driver refuses in the background hands its stages back to the GPU thread: the
// permutation only it used is dropped, and the next draw translates it again into its slot. (A
// stage it shares with a build still under way may be dropped too, and translated again.)
TEST_F(BackgroundWarmupTest, RefusedCreationDropsTheStageOnlyItUsed) {
    const StreamResult first = FirstRun();
    Restart();
    refuse_topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    const Output output = RunBackground();
    refuse_topology.reset();
    EXPECT_NE(output.out.find(BackgroundSummary(2, 3)), std::string::npos) << output.out;
    EXPECT_NE(output.err.find(fmt::format("Stored permutation vs_{:#018x}_1 could not be built",
                                          vertex_program.hash)),
              std::string::npos)
        << output.err;
    const Program* program = PipelineCacheTestAccess::Find(*cache, vertex_program.hash);
    ASSERT_NE(program, nullptr);
    ASSERT_EQ(program->modules.size(), 2u);
    EXPECT_TRUE(program->modules[1].retired);
    const vk::ShaderModule kept = program->modules[0].module;
    EXPECT_TRUE(kept) << "the permutation the built pipeline uses stays";

    const StreamResult second = RunStream();
    EXPECT_TRUE(second == first);
    EXPECT_EQ(program->modules[0].module, kept);
    EXPECT_FALSE(program->modules[1].retired);
    EXPECT_TRUE(program->modules[1].module);
}

// A live compilation of another permutation races the background restore of the stored one:
// the stored permutation 0's module is held in its creation while a draw that needs another
// permutation of the same program runs. The draw neither waits for it nor is skipped: its own
// permutation is translated into the next index while the stored one is still held; the stored
// one then comes in under its own index, its files stay as they were, and the next run
// translates nothing.
TEST_F(BackgroundWarmupTest, LiveCompilationOfAnotherPermutationRacingTheRestoreTakesItsOwnIndex) {
    // The first run stores only the triangle: permutation 0 of the vertex program.
    ASSERT_NO_FATAL_FAILURE(WarmUp());
    const GraphicsPipeline* triangle = SetUpShape(AmdGpu::PrimitiveType::TriangleList);
    ASSERT_NE(triangle, nullptr);
    const std::vector<std::byte> first_triangle = Draw(*triangle);
    Restart();
    const fs::path stored_meta =
        Folder() / FileName(BlobType::ShaderMeta, ShaderMetaName(PermutationHash(vertex_program.hash, 0)));
    const std::vector<u8> stored_bytes = ReadFile(stored_meta);
    ASSERT_FALSE(stored_bytes.empty());
    const std::vector<u32> stored_words =
        ReadWords(Folder() / FileName(BlobType::ShaderBinary, ShaderBinaryName(vertex_program.hash, 0)));
    ASSERT_FALSE(stored_words.empty());

    StderrValidationWatch err;
    testing::internal::CaptureStdout();
    {
        std::scoped_lock lock{hold_mutex};
        hold_words = stored_words;
    }
    // Returns once a warm-up worker sits in the creation of the stored vertex module; a failed
    // check below still lets it go, so that the cache's end does not wait for it forever.
    struct Release {
        ~Release() { ReleaseReader(); }
    } release;
    ASSERT_NO_FATAL_FAILURE(StartWithReaderHeld());
    const u32 compiles = g_ps4_compiles.load();
    const GraphicsPipeline* quads = SetUpShape(AmdGpu::PrimitiveType::QuadList);
    ASSERT_NE(quads, nullptr) << "the draw waited for a permutation it does not use";
    EXPECT_EQ(g_ps4_compiles.load(), compiles + 1);
    {
        // Drawn while the stored permutation was still being restored.
        std::scoped_lock lock{hold_mutex};
        EXPECT_TRUE(hold_modules);
        EXPECT_EQ(modules_held, 1u);
    }
    const Program* vertex = PipelineCacheTestAccess::Find(*cache, vertex_program.hash);
    ASSERT_NE(vertex, nullptr);
    ASSERT_EQ(vertex->modules.size(), 2u);
    EXPECT_FALSE(vertex->modules[0].module) << "the stored index was taken";
    EXPECT_TRUE(vertex->modules[1].module);
    const std::vector<std::byte> first_quads = Draw(*quads);
    ReleaseReader();
    Output output;
    PumpUntilFinished(output);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(vertex->modules[0].module && vertex->modules[1].module);
    std::string log = err.Finish();
    EXPECT_EQ(log.find("conflicts with index"), std::string::npos) << log;
    // The quads' vertex permutation was translated (into slot 1), the triangle's was not.
    const std::string compiled = fmt::format("shader {:#x} (permutation)", vertex_program.hash);
    const std::size_t at = log.find(compiled);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(fmt::format("shader {:#x}", vertex_program.hash), at + 1), std::string::npos)
        << log;

    Restart();
    EXPECT_EQ(ReadFile(stored_meta), stored_bytes);
    const WarmUpOutput restored = WarmUp();
    EXPECT_NE(restored.out.find(Summary(2, 2)), std::string::npos) << restored.out;
    const u32 before = g_ps4_compiles.load();
    pipelines_created = 0;
    StderrValidationWatch again;
    triangle = SetUpShape(AmdGpu::PrimitiveType::TriangleList);
    ASSERT_NE(triangle, nullptr);
    EXPECT_EQ(Draw(*triangle), first_triangle);
    quads = SetUpShape(AmdGpu::PrimitiveType::QuadList);
    ASSERT_NE(quads, nullptr);
    EXPECT_EQ(Draw(*quads), first_quads);
    log = again.Finish();
    EXPECT_EQ(g_ps4_compiles.load(), before);
    EXPECT_EQ(pipelines_created, 0u);
    EXPECT_EQ(log.find("conflicts with index"), std::string::npos) << log;
}

// One call of the hand-over takes at most 64 finished pipelines and one batch of 32 entries.
TEST_F(BackgroundWarmupTest, PumpSharePerCallIsBounded) {
    FirstRun();
    Restart();
    // 100 more graphics keys that differ from the triangle's only in a write mask.
    std::vector<u8> triangle;
    for (const auto& entry : fs::directory_iterator(Folder())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("g_")) {
            Serialization::Archive archive{ReadFile(entry.path())};
            u32 kind = 0;
            GraphicsPipelineKey key{};
            GraphicsPipeline::SerializationSupport sdata;
            ASSERT_TRUE(ReadPipelineKeyHeader(archive, kind));
            ASSERT_TRUE(Serialization::Deserialize(archive, key));
            ASSERT_TRUE(Serialization::Deserialize(archive, sdata));
            if (key.raster.prim_type != AmdGpu::PrimitiveType::TriangleList) {
                continue;
            }
            for (u32 n = 0; n < 100; ++n) {
                key.write_masks[7] = vk::ColorComponentFlags{(n % 15) + 1};
                key.write_masks[6] = vk::ColorComponentFlags{(n / 15) + 1};
                WriteFile(Folder() / FileName(BlobType::PipelineKey,
                                              GraphicsPipelineKeyName(key.Hash())),
                          Detail::BuildPipelineKeyBlob(key, sdata));
            }
        }
    }
    ASSERT_EQ(Storage::DataBase::Instance().CountBlobs(BlobType::PipelineKey), 103u);

    testing::internal::CaptureStdout();
    ASSERT_TRUE(cache->StartBackgroundWarmUp());
    const State& state = *cache->Background();
    WaitFor([&state] { return !state.reading.load(); });
    PumpBatch();
    EXPECT_EQ(state.submitted.load(), 32u);
    EXPECT_EQ(state.loaded, 0u);
    PumpBatch();
    EXPECT_EQ(state.submitted.load(), 64u);
    WaitFor([&state] { return state.completed.load() == 64; });
    PumpBatch();
    EXPECT_EQ(state.loaded, 64u);
    EXPECT_EQ(state.submitted.load(), 96u);
    WaitFor([&state] { return state.completed.load() == 96; });
    PumpBatch();
    EXPECT_EQ(state.loaded, 96u);
    EXPECT_EQ(state.submitted.load(), 103u);
    Output output;
    PumpUntilFinished(output);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(state.loaded, 103u);
    EXPECT_NE(out.find(BackgroundSummary(103, 103)), std::string::npos) << out;
    EXPECT_EQ(warmup->GraphicsPipelines().size(), 102u);
}

} // namespace
} // namespace Vulkan::Testing
