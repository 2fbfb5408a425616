// What the rasterizer's tests share: the guest memory set-up of the page-tracking tests inside a
// GPU suite, and the objects a rasterizer is built over, kept for the process: the shared
// instance and draw scheduler, a copy layer and an idle command processor (whose thread calls the
// rasterizer when command buffers are submitted). Pipelines need a game serial; it is set once.
#pragma once

#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "shim/elf_info.h"
#include "test_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"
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

} // namespace Vulkan::Testing
