// Pipeline lookup and lifetime: graphics and compute pipelines found, built on the spot or on the
// compile pool and published, failed background builds, the compiler statistics line, the
// worker counts, and destruction with work still queued, on the software device with validation
// on.
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache_rasterizer.h"
#include "common/path_util.h"
#include "compute_dispatch.h"
#include "pipeline_cache_fixture.h"
#include "refusing_driver.h"
#include "shim/ps4_settings.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_stats.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_files.h"

namespace Vulkan::Testing {
namespace {

// A raw buffer V# over `address` with the given stride.
std::array<u32, 4> Sharp(VAddr address, u32 stride, u32 records) {
    const u32 dst_sel = 4U | (5U << 3) | (6U << 6) | (7U << 9);
    return {static_cast<u32>(address), static_cast<u32>((address >> 32) & 0xFF) | (stride << 16),
            records, dst_sel | (7U << 12) | (4U << 15)};
}

float Bits(u32 value) {
    float f;
    std::memcpy(&f, &value, 4);
    return f;
}

// A fresh shader folder for the patches of one test, as the user's.
std::filesystem::path UseFreshShaderFolder() {
    char pattern[] = "/tmp/vardenne_patches_XXXXXX";
    const std::filesystem::path folder = mkdtemp(pattern);
    Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, folder);
    return folder;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// The warning of a patch the driver refused, whatever the driver said.
std::string RefusedPatchWarning(const std::filesystem::path& file) {
    return "Shader patch " + file.string() + " was refused by the driver (";
}

class ComputeLookup : public PipelineCacheTest {
protected:
    static constexpr VAddr InputAt = DataAt;
    static constexpr VAddr OutputAt = DataAt + 0x2000;

    // exact_math over 64 pairs, read from InputAt, written to OutputAt.
    void SetUpExactMath(u32 input_stride) {
        std::array<u32, 16> ud{};
        const auto input = Sharp(InputAt, input_stride, 4096);
        const auto output = Sharp(OutputAt, 0, 4096);
        std::copy(input.begin(), input.end(), ud.begin());
        std::copy(output.begin(), output.end(), ud.begin() + 4);
        ud[8] = 64;
        SetUpDispatch(GuestProgram::Load("exact_math"), ud);
    }
    void FillInput() {
        auto* input = reinterpret_cast<float*>(InputAt);
        for (u32 i = 0; i < 128; ++i) {
            input[i] = static_cast<float>(i % 7) - 2.5f;
        }
    }
    // Checks exact_math's output over the input FillInput wrote.
    void ExpectExactMath(const ComputePipeline& pipeline) {
        DispatchCompute(*instance, ProcessScheduler(*instance), pipeline, {1, 1, 1}, 0);
        const auto* input = reinterpret_cast<const float*>(InputAt);
        const auto* out = reinterpret_cast<const u32*>(OutputAt);
        for (u32 i = 0; i < 64; ++i) {
            const float a = input[2 * i];
            const float b = input[2 * i + 1];
            EXPECT_EQ(Bits(out[4 * i]), (a * b + a) - b) << i;
            EXPECT_EQ(Bits(out[4 * i + 1]), a * b + b) << i;
        }
    }
    // A new cache, which lists the patch folder again.
    void Reopen() {
        cache.reset();
        cache = std::make_unique<PipelineCache>(*instance, ProcessScheduler(*instance),
                                                liverpool.get(), 16);
    }
    static std::string PatchName(const char* program) {
        const u64 hash = GuestProgram::Load(program).hash;
        return GetShaderName(Shader::HwStage::Compute, hash, 0) + ".spv";
    }
};

TEST_F(ComputeLookup, BuildsOncePerPermutationAndTheResultDispatches) {
    auto* input = reinterpret_cast<float*>(InputAt);
    for (u32 i = 0; i < 128; ++i) {
        input[i] = static_cast<float>(i % 7) - 2.5f;
    }
    SetUpExactMath(0);
    const u32 compiles = g_ps4_compiles.load();

    const ComputePipeline* first = cache->GetComputePipeline();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetComputeKey(), cache->ComputeKey());
    EXPECT_EQ(cache->NumNewPipelines(), 1U);
    // The module and the pipeline.
    EXPECT_EQ(g_ps4_compiles.load() - compiles, 2U);
    EXPECT_EQ(cache->GetComputePipeline(), first);
    EXPECT_EQ(cache->NumNewPipelines(), 1U);
    EXPECT_EQ(g_ps4_compiles.load() - compiles, 2U);

    DispatchCompute(*instance, ProcessScheduler(*instance), *first, {1, 1, 1}, 0);
    const auto* out = reinterpret_cast<const u32*>(OutputAt);
    for (u32 i = 0; i < 64; ++i) {
        const float a = input[2 * i];
        const float b = input[2 * i + 1];
        const float product = a * b;
        EXPECT_EQ(Bits(out[4 * i]), (product + a) - b) << i;
        EXPECT_EQ(Bits(out[4 * i + 1]), product + b) << i;
    }

    // Another stride is another permutation, so another pipeline; the first comes back.
    std::copy_n(Sharp(InputAt, 8, 512).begin(), 4, liverpool->GetCsRegs().user_data.begin());
    const ComputePipeline* second = cache->GetComputePipeline();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(cache->NumNewPipelines(), 2U);
    std::copy_n(Sharp(InputAt, 0, 4096).begin(), 4, liverpool->GetCsRegs().user_data.begin());
    EXPECT_EQ(cache->GetComputePipeline(), first);
    EXPECT_EQ(cache->NumNewPipelines(), 2U);
}

// A patch that the driver refuses when the pipeline is made, or already when its module is
// made: the pipeline is built (again) from the translated module, with one warning naming the
// patch file, and dispatches as the program does.
TEST_F(ComputeLookup, APatchTheDriverRefusesIsBuiltAgainFromTheTranslation) {
    for (const RefusingDriver::At at : {RefusingDriver::At::Pipeline, RefusingDriver::At::Module}) {
        SCOPED_TRACE(at == RefusingDriver::At::Pipeline ? "refused pipeline" : "refused module");
        RefusingDriver driver{at};
        const auto shader_dir = UseFreshShaderFolder();
        Reopen();
        FillInput();
        SetUpExactMath(0);
        ASSERT_NE(cache->GetComputePipeline(), nullptr);
        const std::vector<u32> translated = driver.LastModule(5);
        ASSERT_FALSE(translated.empty());
        const std::string name = PatchName("exact_math");
        WritePatch(shader_dir, name, RefusingDriver::Marked(translated));
        Reopen();
        const ComputePipeline* pipeline = cache->GetComputePipeline();
        ASSERT_NE(pipeline, nullptr);
        EXPECT_EQ(driver.Refused(), 1U);
        ExpectExactMath(*pipeline);
        const std::string log = watch->Finish();
        EXPECT_EQ(Occurrences(log, RefusedPatchWarning(shader_dir / "patch" / name)), 1U) << log;
        std::filesystem::remove_all(shader_dir);
        watch = std::make_unique<StderrValidationWatch>();
    }
}

// The patch folder is listed when the cache opens, not looked at for every stage: a patch put
// there while the game runs is not taken until the folder is listed again (a new cache here).
TEST_F(ComputeLookup, APatchAddedWhileTheCacheRunsWaitsForTheNextListing) {
    RefusingDriver records; // keeps the translated words; refuses nothing here
    const auto shader_dir = UseFreshShaderFolder();
    Reopen();
    FillInput();
    SetUpExactMath(0);
    ASSERT_NE(cache->GetComputePipeline(), nullptr);
    const std::vector<u32> translated = records.LastModule(5);
    ASSERT_FALSE(translated.empty());
    // A patch of the second permutation (another stride), which is not compiled yet: the
    // first one's module, which the driver takes.
    const std::string name = GetShaderName(Shader::HwStage::Compute,
                                           GuestProgram::Load("exact_math").hash, 1) +
                             ".spv";
    WritePatch(shader_dir, name, translated);
    const std::string taken = "Shader patch " + (shader_dir / "patch" / name).string() +
                              " replaces the generated module";
    std::copy_n(Sharp(InputAt, 8, 512).begin(), 4, liverpool->GetCsRegs().user_data.begin());
    ASSERT_NE(cache->GetComputePipeline(), nullptr);
    std::string log = watch->Finish();
    EXPECT_EQ(log.find(taken), std::string::npos) << log;

    watch = std::make_unique<StderrValidationWatch>();
    Reopen();
    SetUpExactMath(0);
    ASSERT_NE(cache->GetComputePipeline(), nullptr);
    std::copy_n(Sharp(InputAt, 8, 512).begin(), 4, liverpool->GetCsRegs().user_data.begin());
    ASSERT_NE(cache->GetComputePipeline(), nullptr);
    log = watch->Finish();
    EXPECT_NE(log.find(taken), std::string::npos) << log;
    std::filesystem::remove_all(shader_dir);
}

// The same with a patch only the software driver can tell it cannot take: another program's
// module of the stage, with a capability that driver does not handle, passes the validator and
// the entry-point screen and is refused when the pipeline is made.
TEST_F(ComputeLookup, AnotherProgramsModuleTheSoftwareDriverRefusesGivesWayToTheTranslation) {
    RefusingDriver records; // keeps the other program's words; refuses nothing here
    const auto shader_dir = UseFreshShaderFolder();
    SetUpDispatch(GuestProgram::Load("movrel_top"), Sharp(OutputAt, 0, 4096));
    liverpool->GetCsRegs().settings.num_vgprs = 1;
    ASSERT_NE(cache->GetComputePipeline(), nullptr);
    const std::vector<u32> other = records.LastModule(5);
    ASSERT_FALSE(other.empty());
    const std::string name = PatchName("exact_math");
    WritePatch(shader_dir, name, RefusingDriver::WithUnhandledCapability(other));
    // The validation layer names the capability the device lacks: that is the patch's fault.
    watch->Finish();
    testing::internal::CaptureStderr();
    Reopen();
    FillInput();
    SetUpExactMath(0);
    const ComputePipeline* pipeline = cache->GetComputePipeline();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(pipeline, nullptr) << log;
    ASSERT_NE(log.find("Shader patch " + (shader_dir / "patch" / name).string() +
                       " replaces the generated module"),
              std::string::npos)
        << log;
    if (log.find(RefusedPatchWarning(shader_dir / "patch" / name)) == std::string::npos) {
        GTEST_SKIP() << "this driver takes the capability, so nothing is refused:\n" << log;
    }
    EXPECT_EQ(Occurrences(log, RefusedPatchWarning(shader_dir / "patch" / name)), 1U) << log;
    ExpectExactMath(*pipeline);
    std::filesystem::remove_all(shader_dir);
}

// A compute program's register count is its blocks of four counted from one, as in every other
// stage: relative moves reach the top block.
TEST_F(ComputeLookup, RelativeMovesReachTheTopBlockOfRegisters) {
    const auto output = Sharp(OutputAt, 0, 4096);
    SetUpDispatch(GuestProgram::Load("movrel_top"), output);
    liverpool->GetCsRegs().settings.num_vgprs = 1;
    const ComputePipeline* pipeline = cache->GetComputePipeline();
    ASSERT_NE(pipeline, nullptr);
    DispatchCompute(*instance, ProcessScheduler(*instance), *pipeline, {1, 1, 1}, 0);
    const auto* out = reinterpret_cast<const u32*>(OutputAt);
    for (u32 lane = 0; lane < 64; ++lane) {
        EXPECT_EQ(out[lane], lane + 100) << "lane " << lane;
    }
}

TEST_F(ComputeLookup, DestructionWaitsForCommandsThatUseItsPipelines) {
    SetUpExactMath(0);
    const ComputePipeline* pipeline = cache->GetComputePipeline();
    ASSERT_NE(pipeline, nullptr);
    Scheduler& scheduler = ProcessScheduler(*instance);
    const vk::Pipeline handle = pipeline->Handle();
    scheduler.Record([handle](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
    });
    // The pipelines are destroyed at once; the command buffer that binds one must have run by
    // then, or its submission would use a destroyed pipeline (the fixture's watch would see it).
    cache.reset();
    scheduler.Finish();
}

// The processors the process may use decide the pool size: one worker for up to three, half of
// them up to eleven, six from twelve on. Each row runs in a child limited to that many
// processors; rows above this machine's processors are skipped.
TEST(CompilerWorkers, FollowTheProcessorsOfTheAffinityMask) {
    cpu_set_t available;
    ASSERT_EQ(sched_getaffinity(0, sizeof(available), &available), 0);
    const int usable = CPU_COUNT(&available);
    const struct {
        int processors;
        int workers;
    } rows[] = {{1, 1}, {2, 1}, {3, 1}, {8, 4}, {12, 6}};
    for (const auto& row : rows) {
        if (row.processors > usable) {
            std::printf("skipped: %d processors on a machine with %d\n", row.processors, usable);
            continue;
        }
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            int taken = 0;
            for (int cpu = 0; cpu < CPU_SETSIZE && taken < row.processors; ++cpu) {
                if (CPU_ISSET(cpu, &available)) {
                    CPU_SET(cpu, &set);
                    ++taken;
                }
            }
            if (sched_setaffinity(0, sizeof(set), &set) != 0) {
                _exit(100);
            }
            _exit(static_cast<int>(CompilerWorkerCount()));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), row.workers) << row.processors << " processors";
    }
}

// Draws and dispatches come as PM4 streams through a running command processor, whose thread
// looks their pipelines up; the test thread builds register images with the fixture's helpers
// and turns them into register packets.
class LiverpoolLookup : public PipelineCacheTest {
protected:
    static constexpr VAddr DcbAt = GuestBase + 0x40000;
    static constexpr u64 DcbBytes = GuestSize - 0x40000;
    static constexpr u32 NumKeys = 20;

    void SetUp() override {
        PipelineCacheTest::SetUp();
        vs = GuestProgram::Load("fullscreen_vs");
        fs = GuestProgram::Load("interp_fs");
        shadow = std::make_unique<AmdGpu::Regs>();
        std::memset(static_cast<void*>(shadow.get()), 0, sizeof(AmdGpu::Regs));
        MakeImages();
        // The processor starts from an empty register file; the streams set everything.
        std::memset(static_cast<void*>(&Regs()), 0, sizeof(AmdGpu::Regs));
        Bind();
    }
    void TearDown() override {
        Unbind();
        PipelineCacheTest::TearDown();
    }

    void Bind() {
        rasterizer = std::make_unique<CacheRasterizer>(*instance, ProcessScheduler(*instance),
                                                       *cache, *liverpool, DrawSetup{});
        liverpool->BindRasterizer(rasterizer.get());
    }
    void Unbind() {
        liverpool->BindRasterizer(nullptr);
        rasterizer.reset();
    }
    // A new cache (and rasterizer) with background compilation switched on or off.
    void Rebuild(bool async) {
        Unbind();
        cache.reset();
        Ps4Settings::Get().async_shaders.store(async);
        cache = std::make_unique<PipelineCache>(*instance, ProcessScheduler(*instance),
                                                liverpool.get(), 16);
        Bind();
    }

    // Key k: the vertex and fragment draw of the fixture with one of four target formats and one
    // of five blend states on slot 0.
    void MakeImages() {
        SetUpDraw(vs, &fs);
        BindColorTarget(0);
        using Factor = AmdGpu::BlendControl::BlendFactor;
        using Func = AmdGpu::BlendControl::BlendFunc;
        const struct {
            AmdGpu::DataFormat format;
            AmdGpu::NumberFormat number;
        } formats[] = {
            {AmdGpu::DataFormat::Format32_32_32_32, AmdGpu::NumberFormat::Float},
            {AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm},
            {AmdGpu::DataFormat::Format32_32, AmdGpu::NumberFormat::Float},
            {AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Float},
        };
        const struct {
            bool enable;
            Factor src;
            Factor dst;
            Func func;
        } blends[] = {
            {false, Factor::One, Factor::Zero, Func::Add},
            {true, Factor::One, Factor::One, Func::Add},
            {true, Factor::SrcAlpha, Factor::OneMinusSrcAlpha, Func::Add},
            {true, Factor::One, Factor::One, Func::Max},
            {true, Factor::SrcColor, Factor::Zero, Func::Add},
        };
        for (u32 k = 0; k < NumKeys; ++k) {
            auto image = std::make_unique<AmdGpu::Regs>(Regs());
            auto& cb = image->color_buffers[0];
            cb.info.format = formats[k % 4].format;
            cb.info.number_type = static_cast<u32>(formats[k % 4].number);
            // The register word at once: each equation is (source, function, destination).
            const auto& b = blends[k / 4];
            const u32 equation = static_cast<u32>(b.src) | (static_cast<u32>(b.func) << 5) |
                                 (static_cast<u32>(b.dst) << 8);
            image->blend_control[0].raw =
                b.enable ? (1U << 30) | equation | (equation << 16) : equation | (equation << 16);
            images.push_back(std::move(image));
        }
    }

    // Register packets to reach `image`, then a draw of three vertices.
    void AppendDrawOf(std::vector<u32>& dcb, const AmdGpu::Regs& image) {
        AppendRegisterWrites(dcb, *shadow, image);
        AppendDraw(dcb, 3);
    }

    // Submits the stream and waits until the processor is idle again.
    void Submit(const std::vector<u32>& dcb) {
        ASSERT_LE(dcb.size() * 4, DcbBytes);
        std::memcpy(reinterpret_cast<void*>(DcbAt), dcb.data(), dcb.size() * 4);
        liverpool->SubmitGfx({reinterpret_cast<const u32*>(DcbAt), dcb.size()}, {});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes{2};
        while (!liverpool->IsGpuIdle()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stream never finished";
            std::this_thread::sleep_for(std::chrono::microseconds{200});
        }
    }
    // Waits, on the processor's thread, for everything compiling in the background.
    void WaitForBackgroundWork() {
        liverpool->SendCommand<true>(
            [this] { PipelineCacheTestAccess::WaitForBackgroundWork(*cache); });
    }
    static u32 Skipped(const std::vector<std::optional<DrawResult>>& draws) {
        return static_cast<u32>(
            std::ranges::count_if(draws, [](const auto& draw) { return !draw.has_value(); }));
    }
    // Submits the stream again after the background work of the last round, until no draw is
    // skipped (every round publishes what the last one queued); returns the last round's draws.
    std::vector<std::optional<DrawResult>> Settle(const std::vector<u32>& dcb,
                                                  int* rounds = nullptr) {
        std::vector<std::optional<DrawResult>> draws;
        for (int round = 1; round <= 20; ++round) {
            Submit(dcb);
            draws = rasterizer->TakeDraws();
            if (Skipped(draws) == 0) {
                if (rounds != nullptr) {
                    *rounds = round;
                }
                return draws;
            }
            WaitForBackgroundWork();
        }
        ADD_FAILURE() << "draws still skipped after 20 rounds";
        return draws;
    }

    // 100 draws over the 20 keys, each key five times, in a scattered order; the stream starts
    // and ends in the registers of its last draw, so that it can be submitted again.
    std::vector<u32> HundredDraws() {
        std::vector<u32> prologue;
        AppendRegisterWrites(prologue, *shadow, *images[(99 * 7) % NumKeys]);
        Submit(prologue);
        std::vector<u32> dcb;
        for (u32 d = 0; d < 100; ++d) {
            AppendDrawOf(dcb, *images[(d * 7) % NumKeys]);
        }
        return dcb;
    }

    // Blocks every compile worker until the returned promise is set.
    std::shared_ptr<std::promise<void>> OccupyCompileWorkers() {
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> released = release->get_future().share();
        AsyncCompiler& pool = PipelineCacheTestAccess::CompilePool(*cache);
        const std::size_t workers = PipelineCacheTestAccess::NumWorkerCaches(*cache);
        for (std::size_t i = 0; i < workers; ++i) {
            EXPECT_TRUE(pool.Submit([released] { released.wait(); }, false));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes{1};
        while (pool.Depth() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds{200});
        }
        EXPECT_EQ(pool.Depth(), 0U) << "the workers never took the blocking tasks";
        return release;
    }

    GuestProgram vs;
    GuestProgram fs;
    std::vector<std::unique_ptr<AmdGpu::Regs>> images;
    std::unique_ptr<AmdGpu::Regs> shadow; // the processor's registers as the streams left them
    std::unique_ptr<CacheRasterizer> rasterizer;
};

TEST_F(LiverpoolLookup, AsynchronousReplayGivesTheSynchronousPictures) {
    const std::vector<u32> dcb = HundredDraws();

    // On the spot: every draw has its picture at once.
    Submit(dcb);
    const auto sync = rasterizer->TakeDraws();
    ASSERT_EQ(sync.size(), 100U);
    EXPECT_EQ(Skipped(sync), 0U);
    EXPECT_EQ(cache->NumNewPipelines(), NumKeys);
    // The keys matter: the same key gives the same picture, and formats give other bytes.
    ASSERT_TRUE(sync[0] && sync[20] && sync[1]);
    EXPECT_EQ(sync[0]->colors, sync[20]->colors);
    EXPECT_NE(sync[0]->colors, sync[1]->colors);

    Rebuild(true);
    int rounds = 0;
    const auto async = Settle(dcb, &rounds);
    // The first draw of the first round had no program yet.
    EXPECT_GE(rounds, 2);
    EXPECT_EQ(cache->NumNewPipelines(), NumKeys);
    ASSERT_EQ(async.size(), sync.size());
    for (std::size_t d = 0; d < sync.size(); ++d) {
        ASSERT_TRUE(async[d].has_value()) << d;
        EXPECT_EQ(async[d]->colors, sync[d]->colors) << "draw " << d;
    }
}

// A pixel patch the driver refuses, on the spot and on the compile pool: the pipeline is built
// again from the translated module and draws the translation's picture, with one warning naming
// the patch file; another pipeline with the same stage does not try the patch again.
TEST_F(LiverpoolLookup, APatchTheDriverRefusesIsBuiltAgainFromTheTranslationOnBothRoads) {
    RefusingDriver driver;
    const auto shader_dir = UseFreshShaderFolder();
    std::vector<u32> first;
    AppendDrawOf(first, *images[0]);
    std::vector<u32> both = first;
    AppendDrawOf(both, *images[4]); // another blend state: the same stage permutations
    Rebuild(false);
    const auto reference = Settle(both);
    const std::vector<u32> translated = driver.LastModule(4);
    ASSERT_FALSE(translated.empty());
    const std::filesystem::path file =
        shader_dir / "patch" / (GetShaderName(Shader::HwStage::Fragment, fs.hash, 0) + ".spv");
    WritePatch(shader_dir, file.filename().string(), RefusingDriver::Marked(translated));
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "on the compile pool" : "on the spot");
        const u32 refused = driver.Refused();
        Rebuild(async);
        Settle(first);
        const auto draws = Settle(both);
        ASSERT_EQ(draws.size(), reference.size());
        for (std::size_t d = 0; d < draws.size(); ++d) {
            ASSERT_TRUE(draws[d].has_value()) << d;
            EXPECT_EQ(draws[d]->colors, reference[d]->colors) << d;
        }
        EXPECT_EQ(driver.Refused() - refused, 1U);
    }
    // One for each cache: each made the patch's module anew.
    const std::string log = watch->Finish();
    EXPECT_EQ(Occurrences(log, RefusedPatchWarning(file)), 2U) << log;
    std::filesystem::remove_all(shader_dir);
}

TEST_F(LiverpoolLookup, ANewKeyIsQueuedOnceAndPublishedByTheNextLookup) {
    Rebuild(true);
    std::vector<u32> first;
    AppendDrawOf(first, *images[0]);
    Settle(first); // programs and the first pipeline
    const u32 built = cache->NumNewPipelines();

    // The job stays queued behind blocked workers while the three draws look it up.
    const auto release = OccupyCompileWorkers();
    const u32 pending = g_ps4_pending_draws.load();
    std::vector<u32> three;
    // Another blend state: the same stage permutations, another pipeline.
    for (int i = 0; i < 3; ++i) {
        AppendDrawOf(three, *images[4]);
    }
    Submit(three);
    EXPECT_EQ(Skipped(rasterizer->TakeDraws()), 3U);
    EXPECT_EQ(PipelineCacheTestAccess::NumPendingGraphics(*cache), 1U);
    EXPECT_EQ(g_ps4_pending_draws.load() - pending, 3U);
    EXPECT_EQ(cache->NumNewPipelines(), built);

    release->set_value();
    WaitForBackgroundWork();
    std::vector<u32> again;
    AppendDrawOf(again, *images[4]);
    Submit(again);
    const auto draws = rasterizer->TakeDraws();
    ASSERT_EQ(draws.size(), 1U);
    EXPECT_TRUE(draws[0].has_value());
    EXPECT_EQ(PipelineCacheTestAccess::NumPendingGraphics(*cache), 0U);
    EXPECT_EQ(cache->NumNewPipelines(), built + 1);
}

TEST_F(LiverpoolLookup, AFullCompileQueueSkipsTheDrawWithoutQueuing) {
    Rebuild(true);
    std::vector<u32> first;
    AppendDrawOf(first, *images[0]);
    Settle(first);

    const auto release = OccupyCompileWorkers();
    AsyncCompiler& pool = PipelineCacheTestAccess::CompilePool(*cache);
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(pool.Submit([] {}, false));
    }
    const u32 pending = g_ps4_pending_draws.load();
    std::vector<u32> draw;
    AppendDrawOf(draw, *images[4]);
    Submit(draw);
    EXPECT_EQ(Skipped(rasterizer->TakeDraws()), 1U);
    EXPECT_EQ(g_ps4_pending_draws.load() - pending, 1U);
    EXPECT_EQ(PipelineCacheTestAccess::NumPendingGraphics(*cache), 0U);

    // The statistics line shows the full queue; the waits and reuses are taken by it.
    testing::internal::CaptureStdout();
    cache->ReportCompilerStats();
    cache->ReportCompilerStats();
    const std::string stats = testing::internal::GetCapturedStdout();
    const std::regex line{R"(Compiler stats: capture queue 0, compile queue (\d+); queue waits: )"
                          R"(capture \d+\.\d ms, compile \d+\.\d ms; pools retained (\d+), )"
                          R"(reused (\d+)\n)"};
    std::smatch first_line;
    ASSERT_TRUE(std::regex_search(stats, first_line, line)) << stats;
    EXPECT_EQ(first_line[1], "64");
    const std::string second = first_line.suffix();
    std::smatch second_line;
    ASSERT_TRUE(std::regex_match(second, second_line, line)) << second;
    EXPECT_NE(second.find("queue waits: capture 0.0 ms, compile 0.0 ms"), std::string::npos)
        << second;
    EXPECT_EQ(second_line[3], "0");
    EXPECT_EQ(g_ps4_pool_reuses.load(), 0U);

    release->set_value();
    Settle(draw);
    EXPECT_EQ(PipelineCacheTestAccess::NumPendingGraphics(*cache), 0U);
}

// The compile workers' shader-module entry: rectangle lists need a helper stage, which the
// background build creates there.
PFN_vkCreateShaderModule real_create_module = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL RefuseOnCompileWorkers(VkDevice device,
                                                      const VkShaderModuleCreateInfo* info,
                                                      const VkAllocationCallbacks* allocator,
                                                      VkShaderModule* module) {
    char name[16]{};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    if (std::string_view{name}.starts_with("ps4:ShaderCompi")) {
        throw std::runtime_error("helper stage refused by the test");
    }
    return real_create_module(device, info, allocator, module);
}

TEST_F(LiverpoolLookup, AFailedBackgroundBuildIsReportedOnceAndNeverRetried) {
    Rebuild(true);
    auto rect = std::make_unique<AmdGpu::Regs>(*images[0]);
    rect->primitive_type = AmdGpu::PrimitiveType::RectList;
    // The programs of the rectangle-list draw first, on another key of the same stages.
    std::vector<u32> warm;
    AppendDrawOf(warm, *images[0]);
    Settle(warm);

    real_create_module = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = &RefuseOnCompileWorkers;
    const u32 built = cache->NumNewPipelines();
    std::vector<u32> draw;
    AppendDrawOf(draw, *rect);
    for (int round = 0; round < 4; ++round) {
        Submit(draw);
        EXPECT_EQ(Skipped(rasterizer->TakeDraws()), 1U) << round;
        WaitForBackgroundWork();
    }
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = real_create_module;
    Submit(draw);
    EXPECT_EQ(Skipped(rasterizer->TakeDraws()), 1U);
    EXPECT_EQ(cache->NumNewPipelines(), built);
    EXPECT_EQ(PipelineCacheTestAccess::NumPendingGraphics(*cache), 1U);

    const u64 hash = cache->Selection().graphics_key.Hash();
    const std::string log = watch->Finish();
    const std::string expected = fmt::format(
        "ps4: pipeline {:#x} compilation failed: helper stage refused by the test", hash);
    const std::size_t at = log.find(expected);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(expected, at + 1), std::string::npos) << "reported twice";
}

TEST_F(LiverpoolLookup, DispatchesGetTheirPipelinesOnTheProcessorThread) {
    Rebuild(true);
    auto* input = reinterpret_cast<float*>(DataAt);
    for (u32 i = 0; i < 128; ++i) {
        input[i] = 0.5f * static_cast<float>(i);
    }
    std::array<u32, 16> ud{};
    std::copy_n(Sharp(DataAt, 0, 4096).begin(), 4, ud.begin());
    std::copy_n(Sharp(DataAt + 0x2000, 0, 4096).begin(), 4, ud.begin() + 4);
    ud[8] = 64;
    SetUpDispatch(GuestProgram::Load("exact_math"), ud);
    AmdGpu::ComputeProgram program = liverpool->GetCsRegs();
    program.dim_x = 1;
    program.dim_y = 1;
    program.dim_z = 1;
    std::vector<u32> dcb;
    AppendDispatch(dcb, program);
    AppendDispatch(dcb, program);
    // Compute programs and pipelines are built on the spot even in background mode.
    Submit(dcb);
    EXPECT_EQ(rasterizer->Dispatches(), 2U);
    EXPECT_EQ(rasterizer->SkippedDispatches(), 0U);
    EXPECT_EQ(cache->NumNewPipelines(), 1U);
    const auto* out = reinterpret_cast<const u32*>(DataAt + 0x2000);
    EXPECT_EQ(Bits(out[4 * 5]), (input[10] * input[11] + input[10]) - input[11]);
}

TEST_F(LiverpoolLookup, DestructionWithBuildsStillQueuedFinishesThem) {
    Rebuild(true);
    // One key of each target format: every stage permutation the other keys need.
    std::vector<u32> formats;
    for (u32 k = 0; k < 4; ++k) {
        AppendDrawOf(formats, *images[k]);
    }
    Settle(formats);

    const auto release = OccupyCompileWorkers();
    std::vector<u32> dcb;
    for (u32 k = 4; k < NumKeys; ++k) {
        AppendDrawOf(dcb, *images[k]);
    }
    Submit(dcb);
    EXPECT_EQ(Skipped(rasterizer->TakeDraws()), NumKeys - 4);
    EXPECT_EQ(PipelineCacheTestAccess::CompilePool(*cache).Depth(), NumKeys - 4);
    EXPECT_EQ(PipelineCacheTestAccess::NumPendingGraphics(*cache), NumKeys - 4);
    Unbind();
    release->set_value();
    // The builds run while the cache finishes them; the watch of the fixture sees no validation
    // message.
    cache.reset();
}

// Prepared draws, on the test thread standing in for the processor's.
TEST_F(PipelineCacheTest, APreparedDrawServesOnlyWhileItMatchesAndItsPipelineExists) {
    const GuestProgram vs = GuestProgram::Load("fullscreen_vs");
    const GuestProgram fs = GuestProgram::Load("interp_fs");
    SetUpDraw(vs, &fs);
    BindColorTarget(0);
    const GraphicsPipeline* pipeline = cache->GetGraphicsPipeline({0, 0}, nullptr);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(cache->UsedPrepared(), nullptr);

    auto regs_copy = std::make_unique<AmdGpu::Regs>(Regs());
    PrepWorker worker;
    PipelineSelection worker_sel;
    worker_sel.regs = regs_copy.get();
    worker_sel.worker = &worker;
    ASSERT_TRUE(cache->PrepareGraphicsPipeline(worker_sel));
    std::vector<std::vector<u32>> flats;
    PreparedDraw prepared;
    prepared.state.store(PreparedDraw::Ready);
    prepared.reg_checksum = 0xC0FFEE;
    prepared.key = worker_sel.graphics_key;
    prepared.num_stages = static_cast<u32>(worker.stages.size());
    flats.reserve(worker.stages.size());
    for (u32 i = 0; i < prepared.num_stages; ++i) {
        const PrepWorker::Stage& stage = worker.stages[i];
        flats.push_back(*stage.flat);
        prepared.stages[i] = {stage.program, stage.info, stage.hash, stage.hw_stage, stage.pgm_base,
                              flats.back().data(), static_cast<u32>(flats.back().size())};
    }

    liverpool->gfx_reg_checksum = 0xC0FFEE;
    EXPECT_EQ(cache->GetGraphicsPipeline({0, 0}, &prepared), pipeline);
    EXPECT_EQ(cache->UsedPrepared(), &prepared);

    // Stale registers: the full refresh finds the same pipeline, but not through the record.
    liverpool->gfx_reg_checksum = 0xBAD;
    EXPECT_EQ(cache->GetGraphicsPipeline({0, 0}, &prepared), pipeline);
    EXPECT_EQ(cache->UsedPrepared(), nullptr);

    // A matching record whose key was never built: nothing is compiled for it.
    liverpool->gfx_reg_checksum = 0xC0FFEE;
    prepared.key.num_samples = 4;
    const u32 built = cache->NumNewPipelines();
    EXPECT_EQ(cache->TryPreparedPipeline(prepared), nullptr);
    EXPECT_EQ(cache->GetGraphicsPipeline({0, 0}, &prepared), pipeline);
    EXPECT_EQ(cache->UsedPrepared(), nullptr);
    EXPECT_EQ(cache->NumNewPipelines(), built);
}

} // namespace
} // namespace Vulkan::Testing
