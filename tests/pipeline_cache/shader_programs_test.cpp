// Stage programs compiled in the background and draws prepared ahead: lookups run on the command
// processor's own thread (posted to it), background compilations on the capture pool, the
// preparation lookups on threads of their own with private register copies.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipeline_cache_fixture.h"
#include "shim/ps4_settings.h"
#include "shim/signal_dispatch.h"
#include "fault/fault.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_pipeline_stats.h"

namespace Vulkan::Testing {
namespace shader_programs_test {
namespace {

using Shader::SwStage;
constexpr u32 Fragment = static_cast<u32>(SwStage::Fragment);
constexpr u32 Vertex = static_cast<u32>(SwStage::Vertex);

// A V# of 64 raw records at `address` with the given stride.
std::array<u32, 4> Sharp(VAddr address, u32 stride) {
    const u32 dst_sel = 4U | (5U << 3) | (6U << 6) | (7U << 9);
    return {static_cast<u32>(address), static_cast<u32>((address >> 32) & 0xFF) | (stride << 16),
            64, dst_sel | (7U << 12) | (4U << 15)};
}

class ShaderPrograms : public PipelineCacheTest {
protected:
    static constexpr VAddr TableAt = DataAt + 0x8000; // a page of its own

    void SetUp() override {
        PipelineCacheTest::SetUp();
        real_create = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule;
        Ps4Settings::Get().async_shaders.store(true);
        vs = GuestProgram::Load("fullscreen_vs");
        fs = GuestProgram::Load("interp_fs");
        table_fs = GuestProgram::Load("table_fs");
    }
    void TearDown() override {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = real_create;
        PipelineCacheTest::TearDown();
    }

    // Runs f on the command processor's thread and returns its result. A lookup that never
    // comes back fails the test and ends the process rather than hanging it.
    template <typename F>
    auto OnGpuThread(F&& f) {
        using R = decltype(f());
        auto result = std::make_shared<std::promise<R>>();
        std::future<R> done = result->get_future();
        liverpool->SendCommand<false>([result, &f] {
            if constexpr (std::is_void_v<R>) {
                f();
                result->set_value();
            } else {
                result->set_value(f());
            }
        });
        if (done.wait_for(std::chrono::seconds{60}) != std::future_status::ready) {
            ADD_FAILURE() << "the lookup on the command processor's thread never came back";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        return done.get();
    }
    bool Refresh() {
        return OnGpuThread([&] { return cache->RefreshGraphicsKey(Sel()); });
    }
    // Publishes every pending compilation, then waits until the capture workers are idle: the
    // next refresh queues only on an idle worker.
    void PublishAll() {
        OnGpuThread([&] { cache->PublishShaders(true); });
        PipelineCacheTestAccess::CapturePool(*cache).WaitUntilIdle();
    }
    const Program* Find(const GuestProgram& program) const {
        return PipelineCacheTestAccess::Find(*cache, program.hash);
    }
    std::size_t NumPending() const {
        return PipelineCacheTestAccess::NumPending(*cache);
    }

    // The table fragment program with its V# at dword 4 of the table.
    void SetUpTableDraw(u32 stride) {
        SetUpDraw(vs, &table_fs);
        BindColorTarget(0);
        Regs().ps_program.settings.num_user_regs = 2;
        Regs().ps_program.user_data[0] = static_cast<u32>(TableAt);
        Regs().ps_program.user_data[1] = static_cast<u32>(TableAt >> 32);
        SetStride(stride);
    }
    static void SetStride(u32 stride) {
        const auto sharp = Sharp(DataAt, stride);
        std::memcpy(reinterpret_cast<u32*>(TableAt) + 4, sharp.data(), sizeof(sharp));
    }

    GuestProgram vs, fs, table_fs;
    PFN_vkCreateShaderModule real_create = nullptr;
};

VKAPI_ATTR VkResult VKAPI_CALL ThrowingCreateShaderModule(VkDevice, const VkShaderModuleCreateInfo*,
                                                          const VkAllocationCallbacks*,
                                                          VkShaderModule*) {
    throw std::runtime_error("module refused by the test");
}

TEST_F(ShaderPrograms, FirstDrawQueuesOneCompilationThatPublicationAdds) {
    SetUpDraw(vs, &fs);
    BindColorTarget(0);
    const u64 compiles = g_ps4_compiles.load();

    EXPECT_FALSE(Refresh());
    EXPECT_TRUE(Sel().compilation_pending);
    const Program* program = Find(fs);
    ASSERT_NE(program, nullptr);
    EXPECT_TRUE(program->pending);
    EXPECT_TRUE(program->modules.empty());
    EXPECT_EQ(NumPending(), 1U);
    EXPECT_EQ(Find(vs), nullptr); // the refresh stopped at the pending fragment stage

    // Another draw before publication queues nothing more.
    const auto* record = program->pending.get();
    EXPECT_FALSE(Refresh());
    EXPECT_EQ(program->pending.get(), record);
    EXPECT_EQ(NumPending(), 1U);

    PublishAll();
    EXPECT_FALSE(program->pending);
    ASSERT_EQ(program->modules.size(), 1U);
    EXPECT_TRUE(program->modules[0].module);
    ASSERT_NE(program->info_template, nullptr);
    EXPECT_EQ(program->info.pgm_hash, fs.hash);
    EXPECT_EQ(NumPending(), 0U);

    // The fragment stage is found; the vertex program is queued in its turn.
    EXPECT_FALSE(Refresh());
    EXPECT_EQ(Sel().graphics_key.stage_hashes[Fragment], ExpectedPermutationHash(fs.hash, 0));
    PublishAll();
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(Sel().graphics_key.stage_hashes[Vertex], ExpectedPermutationHash(vs.hash, 0));
    EXPECT_EQ(Sel().infos[Fragment], program->modules[0].info.get());
    EXPECT_EQ(g_ps4_compiles.load(), compiles); // nothing compiled on the command processor
}

TEST_F(ShaderPrograms, PendingProgramQueuesNoOtherPermutation) {
    SetUpTableDraw(0);
    EXPECT_FALSE(Refresh());
    PublishAll();
    EXPECT_FALSE(Refresh());
    PublishAll();
    ASSERT_TRUE(Refresh());
    const Program* program = Find(table_fs);
    ASSERT_NE(program, nullptr);

    SetStride(4); // a second permutation, queued
    EXPECT_FALSE(Refresh());
    ASSERT_TRUE(program->pending);
    const auto* record = program->pending.get();
    EXPECT_EQ(record->permutation, 1U);
    SetStride(8); // a third, while the second is pending: nothing queued
    EXPECT_FALSE(Refresh());
    EXPECT_EQ(program->pending.get(), record);
    EXPECT_EQ(NumPending(), 1U);

    PublishAll();
    EXPECT_EQ(program->modules.size(), 2U);
    SetStride(4);
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(Sel().graphics_key.stage_hashes[Fragment],
              ExpectedPermutationHash(table_fs.hash, 1));
}

TEST_F(ShaderPrograms, BusyCapturePoolQueuesNothingAndTheSynchronousPathCompilesIt) {
    SetUpDraw(vs, &fs);
    BindColorTarget(0);

    // Every capture worker latched on a task of the test. The tasks own the latch: they may
    // still leave it after this test body has moved on.
    struct Latch {
        std::mutex mutex;
        std::condition_variable cv;
        std::size_t started = 0;
        bool release = false;
    };
    const auto latch = std::make_shared<Latch>();
    AsyncCompiler& pool = PipelineCacheTestAccess::CapturePool(*cache);
    const std::size_t workers = CompilerWorkerCount();
    const auto release = [&] {
        {
            std::scoped_lock lock{latch->mutex};
            latch->release = true;
        }
        latch->cv.notify_all();
    };
    for (std::size_t i = 0; i < workers; ++i) {
        const bool accepted = pool.Submit(
            [latch] {
                std::unique_lock lock{latch->mutex};
                ++latch->started;
                latch->cv.notify_all();
                latch->cv.wait(lock, [&] { return latch->release; });
            },
            true);
        if (!accepted) {
            release();
            FAIL() << "the idle capture pool refused task " << i;
        }
    }
    {
        std::unique_lock lock{latch->mutex};
        latch->cv.wait(lock, [&] { return latch->started == workers; });
    }
    EXPECT_FALSE(Refresh());
    const Program* program = Find(fs);
    ASSERT_NE(program, nullptr); // known, not queued
    EXPECT_FALSE(program->pending);
    EXPECT_EQ(NumPending(), 0U);
    release();

    // Compiled on the spot: the entry without a permutation is replaced.
    Ps4Settings::Get().async_shaders.store(false);
    const u64 compiles = g_ps4_compiles.load();
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(g_ps4_compiles.load() - compiles, 2U);
    const Program* compiled = Find(fs);
    ASSERT_NE(compiled, nullptr);
    EXPECT_EQ(compiled->modules.size(), 1U);
    EXPECT_EQ(Sel().infos[Fragment], compiled->modules[0].info.get());
}

TEST_F(ShaderPrograms, TessellatedDrawWaitsForThePendingCompilation) {
    SetUpDraw(vs, &fs);
    BindColorTarget(0);
    EXPECT_FALSE(Refresh());
    const Program* program = Find(fs);
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(program->pending);

    // The same fragment program in a tessellated draw: waited for, published and used. The
    // draw itself fails later for want of a hull program.
    Regs().stage_enable.raw = static_cast<u32>(AmdGpu::ShaderStageEnable::VgtStages::LsHs);
    Regs().ls_hs_config.hs_input_control_points = 3;
    EXPECT_FALSE(Refresh());
    EXPECT_FALSE(Sel().compilation_pending);
    EXPECT_FALSE(program->pending);
    EXPECT_EQ(program->modules.size(), 1U);
    EXPECT_EQ(Sel().infos[Fragment], program->modules[0].info.get());
    EXPECT_EQ(NumPending(), 0U);
}

TEST_F(ShaderPrograms, FailedCompilationsBlockTheProgramOrOnlyTheirSpecialization) {
    // The first compilation fails: the program is marked, and neither mode compiles it again.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = &ThrowingCreateShaderModule;
    SetUpDraw(vs, &fs);
    BindColorTarget(0);
    EXPECT_FALSE(Refresh());
    PublishAll();
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = real_create;
    const Program* program = Find(fs);
    ASSERT_NE(program, nullptr);
    EXPECT_TRUE(program->compilation_failed);
    EXPECT_FALSE(Refresh());
    EXPECT_EQ(NumPending(), 0U);
    Ps4Settings::Get().async_shaders.store(false);
    const u64 compiles = g_ps4_compiles.load();
    EXPECT_FALSE(Refresh());
    EXPECT_EQ(g_ps4_compiles.load(), compiles);
    EXPECT_TRUE(program->modules.empty());
    Ps4Settings::Get().async_shaders.store(true);

    // A later permutation fails: only its specialization is blocked.
    SetUpTableDraw(0);
    EXPECT_FALSE(Refresh());
    PublishAll();
    EXPECT_FALSE(Refresh());
    PublishAll();
    ASSERT_TRUE(Refresh());
    const Program* table = Find(table_fs);
    ASSERT_NE(table, nullptr);
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = &ThrowingCreateShaderModule;
    SetStride(4);
    EXPECT_FALSE(Refresh());
    PublishAll();
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = real_create;
    EXPECT_EQ(table->failed_permutations.size(), 1U);
    EXPECT_FALSE(table->compilation_failed);
    EXPECT_FALSE(Refresh()); // the failed specialization: nothing queued
    EXPECT_FALSE(table->pending);
    SetStride(0);
    EXPECT_TRUE(Refresh()); // permutation 0 still serves
    SetStride(8);
    EXPECT_FALSE(Refresh()); // another specialization is queued
    EXPECT_TRUE(table->pending);
    PublishAll();
    EXPECT_EQ(table->modules.size(), 2U);

    const std::string log = watch->Finish();
    EXPECT_NE(log.find(fmt::format("ps4: shader {:#x}/0 compilation failed: module refused by the "
                                   "test",
                                   fs.hash)),
              std::string::npos);
    EXPECT_NE(log.find(fmt::format("ps4: shader {:#x}/1 compilation failed: module refused by the "
                                   "test",
                                   table_fs.hash)),
              std::string::npos);
}

// The capture worker faults on a table page that is watched (no access); the fault handler asks
// the command processor's thread to lift the watch and waits for it, while that thread waits in
// the lookup for the capture worker's guest reads.
std::atomic<int> g_unprotects{0};
AmdGpu::Liverpool* g_processor = nullptr;
VAddr g_watched_page = 0;

bool LiftWatchThroughProcessor(void*, void* fault_address) {
    const VAddr address = reinterpret_cast<VAddr>(fault_address);
    if (g_watched_page == 0 || address < g_watched_page || address >= g_watched_page + 4096) {
        return false;
    }
    const VAddr page = g_watched_page;
    g_processor->SendCommand<true>([page] {
        ASSERT_EQ(mprotect(reinterpret_cast<void*>(page), 4096, PROT_READ | PROT_WRITE), 0);
    });
    g_unprotects.fetch_add(1);
    return true;
}

TEST_F(ShaderPrograms, CaptureWorkerFaultServedByTheWaitingProcessor) {
    Core::SignalDispatch::Instance()->RegisterAccessViolationHandler(&LiftWatchThroughProcessor,
                                                                     0);
    SetUpTableDraw(0);
    g_processor = liverpool.get();
    g_watched_page = TableAt;
    const int before = g_unprotects.load();
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(TableAt), 4096, PROT_NONE), 0);

    EXPECT_FALSE(Refresh()); // queued; returns once the worker has read the table
    EXPECT_GE(g_unprotects.load() - before, 1);
    g_watched_page = 0;
    const Program* program = Find(table_fs);
    ASSERT_NE(program, nullptr);
    EXPECT_TRUE(program->pending);
    PublishAll();
    EXPECT_EQ(program->modules.size(), 1U);
}

TEST_F(ShaderPrograms, PreparationWorkersLookUpWhileTheProcessorPublishes) {
    SetUpTableDraw(0);
    auto regs_copy = std::make_unique<AmdGpu::Regs>(Regs());

    PrepWorker worker;
    PipelineSelection worker_sel;
    worker_sel.regs = regs_copy.get();
    worker_sel.worker = &worker;
    const auto prepare = [&](PipelineSelection& s, PrepWorker& w) {
        w.stages.clear();
        w.failed = false;
        s.draw_indirect_params = {};
        return cache->PrepareGraphicsPipeline(s);
    };

    // Not in the cache yet, then queued but not published: the worker fails and compiles nothing.
    EXPECT_FALSE(prepare(worker_sel, worker));
    EXPECT_TRUE(worker.failed);
    EXPECT_EQ(PipelineCacheTestAccess::NumPrograms(*cache), 0U);
    EXPECT_FALSE(Refresh());
    EXPECT_FALSE(prepare(worker_sel, worker));
    EXPECT_TRUE(worker.failed);
    PublishAll();
    EXPECT_FALSE(Refresh());
    PublishAll();
    ASSERT_TRUE(Refresh());
    const GraphicsPipelineKey gpu_key = Sel().graphics_key;

    // Two workers with their own register copies, while the processor thread queues and
    // publishes other programs.
    constexpr int Rounds = 200;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            auto own = std::make_unique<AmdGpu::Regs>(*regs_copy);
            PrepWorker w;
            PipelineSelection s;
            s.regs = own.get();
            s.worker = &w;
            for (int i = 0; i < Rounds; ++i) {
                if (!prepare(s, w) || !(s.graphics_key == gpu_key) || w.stages.size() != 2) {
                    mismatches.fetch_add(1);
                }
            }
        });
    }
    const GuestProgram others[] = {GuestProgram::Load("mrt1_fs"), GuestProgram::Load("mrt4_fs")};
    for (const GuestProgram& other : others) {
        OnGpuThread([&] {
            Regs().ps_program.address = Place(other, FragmentAt + 0x800);
            cache->RefreshGraphicsKey(Sel());
            cache->PublishShaders(true);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);

    // A prepared draw from the worker's stages, checked on the processor's thread.
    Regs().ps_program.address = FragmentAt >> 8;
    ASSERT_TRUE(prepare(worker_sel, worker));
    const Program* table = Find(table_fs);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(worker.stages.size(), 2U);
    EXPECT_EQ(worker.stages[0].info, table->modules[0].info.get());
    std::vector<std::vector<u32>> flats;
    const auto make_prepared = [&](PreparedDraw& prepared) {
        flats.clear();
        prepared.state.store(PreparedDraw::Ready);
        prepared.reg_checksum = 0xC0FFEE;
        prepared.key = worker_sel.graphics_key;
        prepared.num_stages = static_cast<u32>(worker.stages.size());
        flats.reserve(worker.stages.size());
        for (u32 i = 0; i < prepared.num_stages; ++i) {
            const PrepWorker::Stage& stage = worker.stages[i];
            flats.push_back(*stage.flat);
            prepared.stages[i] = {stage.program, stage.info, stage.hash, stage.hw_stage,
                                  stage.pgm_base, flats.back().data(),
                                  static_cast<u32>(flats.back().size())};
        }
    };
    liverpool->gfx_reg_checksum = 0xC0FFEE;
    {
        PreparedDraw prepared;
        make_prepared(prepared);
        ASSERT_GT(prepared.stages[0].flat_size, 2U); // user data and the V# read from the table
        EXPECT_TRUE(OnGpuThread([&] { return cache->PreparedDrawMatches(prepared); }));
    }
    struct Change {
        const char* what;
        void (*apply)(PreparedDraw&, AmdGpu::Liverpool&);
    };
    const Change changes[] = {
        {"not ready", [](PreparedDraw& p, AmdGpu::Liverpool&) { p.state = PreparedDraw::Pending; }},
        {"register checksum",
         [](PreparedDraw&, AmdGpu::Liverpool& lp) { lp.gfx_reg_checksum = 0xBAD; }},
        {"shader hash", [](PreparedDraw& p, AmdGpu::Liverpool&) { p.stages[1].hash ^= 1; }},
        {"program base", [](PreparedDraw& p, AmdGpu::Liverpool&) { p.stages[0].pgm_base += 256; }},
        {"flattened user data",
         [](PreparedDraw&, AmdGpu::Liverpool&) { SetStride(12); }}, // the table the V# comes from
    };
    for (const Change& change : changes) {
        PreparedDraw prepared;
        make_prepared(prepared);
        liverpool->gfx_reg_checksum = 0xC0FFEE;
        SetStride(0);
        change.apply(prepared, *liverpool);
        EXPECT_FALSE(OnGpuThread([&] { return cache->PreparedDrawMatches(prepared); }))
            << change.what;
    }

    // A fault while the worker reads the table under the lock ends its lookup: no wait, no
    // crash, the worker's fault state as it was.
    SetStride(0);
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(TableAt), 4096, PROT_NONE), 0);
    EXPECT_FALSE(prepare(worker_sel, worker));
    EXPECT_TRUE(worker.failed);
    EXPECT_FALSE(VideoCore::ThreadDeclinesPageFaults());
    EXPECT_EQ(runtime_fault_recover, nullptr);
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(TableAt), 4096, PROT_READ | PROT_WRITE), 0);
    EXPECT_TRUE(prepare(worker_sel, worker));
}

} // namespace
} // namespace shader_programs_test
} // namespace Vulkan::Testing
