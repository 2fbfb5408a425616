// What the rasterizer's tests share: the guest memory set-up of the page-tracking tests inside a
// GPU suite, and the objects a rasterizer is built over, kept for the process: the shared
// instance and draw scheduler, a copy layer and an idle command processor (whose thread calls the
// rasterizer when command buffers are submitted). Pipelines need a game serial; it is set once.
// RasterizerTest adds a rasterizer per test over mapped guest memory, with the validation log
// watched, and submission of guest command buffers to the command processor.
#pragma once

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "shim/elf_info.h"
#include "shim/ps4_settings.h"
#include "test_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace Vulkan::Testing {

class GuestMemory final : public VideoCore::Test::GuestMemoryTest {
public:
    void TestBody() override {}
    using GuestMemoryTest::SetUp;
    using GuestMemoryTest::TearDown;
};

class RasterizerSuite : public GpuSuiteBase {
protected:
    static void SetUpTestSuite() {
        GpuSuiteBase::SetUpTestSuite();
        auto& elf = Common::ElfInfo::Instance();
        elf.game_serial = "CUSA00000";
        elf.initialized = true;
        scheduler = &ProcessScheduler(*instance);
        if (runtime == nullptr) {
            runtime = new Runtime(*instance, *scheduler);
        }
        if (liverpool == nullptr) {
            liverpool = new AmdGpu::Liverpool();
        }
    }

    inline static Scheduler* scheduler = nullptr;
    inline static Runtime* runtime = nullptr;
    inline static AmdGpu::Liverpool* liverpool = nullptr;
};

class RasterizerTest : public RasterizerSuite {
protected:
    // Maps `size` bytes of guest memory at `base` and builds the rasterizer over it, shaders
    // compiled on the calling thread.
    void StartRasterizer(VAddr base, u64 size) {
        guest.SetUp();
        VideoCore::Test::MapGuest(base, size);
        Ps4Settings::Get().async_shaders.store(false);
        watch = std::make_unique<StderrValidationWatch>();
        rasterizer = std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, liverpool);
    }

    void StopRasterizer() {
        WaitIdle();
        // The owner's part: nothing recorded refers to the rasterizer's pipelines any more.
        scheduler->Finish();
        rasterizer.reset();
        runtime_disabled_optimizations.store(0);
        log = watch->Finish();
        watch.reset();
        guest.TearDown();
    }

    static void WaitIdle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{120};
        while (!liverpool->IsGpuIdle()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "command processor busy";
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    }

    // Copies the command buffer to `at` in guest memory and submits it. With `flushed` it waits
    // until the end of the submission has flushed the draw scheduler (without a rasterizer bound
    // nothing flushes), then until the command processor is idle.
    static void SubmitFrom(VAddr at, const std::vector<u32>& dcb, bool flushed = true) {
        std::memcpy(reinterpret_cast<void*>(at), dcb.data(), dcb.size() * 4);
        const u64 tick = scheduler->CurrentTick();
        liverpool->SubmitGfx({reinterpret_cast<const u32*>(at), dcb.size()}, {});
        liverpool->SubmitDone();
        if (!flushed) {
            WaitIdle();
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{120};
        while (scheduler->CurrentTick() == tick) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "submission not flushed";
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        WaitIdle();
    }

    GuestMemory guest;
    std::unique_ptr<StderrValidationWatch> watch;
    std::unique_ptr<Rasterizer> rasterizer;
    std::string log;
};

} // namespace Vulkan::Testing
