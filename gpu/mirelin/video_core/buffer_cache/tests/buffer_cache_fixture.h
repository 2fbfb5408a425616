// The set-up of the buffer cache's tests on real guest memory and the software device: guest
// memory mapped through the guest runtime (faults come through its handler chain), a page
// manager over a test rasterizer, the buffer cache and the texture cache built the way the
// rasterizer builds them, and helpers that read arena bytes back. Validation and synchronisation
// validation messages fail the test.
#pragma once

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "buffer_test_util.h"
#include "gpu_fixture.h"
#include "shim/ps4_stats.h"
#include "test_rasterizer.h"
#include "toggle/toggle.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore::Test {

using Vulkan::Testing::GpuSuiteBase;
using Vulkan::Testing::ProcessScheduler;

inline constexpr u64 kMapped = 16ull << 20;

// Guest memory set up the way the page-tracking tests do it, inside a GPU suite.
class GuestMemory final : public VideoCore::Test::GuestMemoryTest {
public:
    void TestBody() override {}
    using GuestMemoryTest::SetUp;
    using GuestMemoryTest::TearDown;
};

class BufferCacheTest : public GpuSuiteBase {
protected:
    static void SetUpTestSuite() {
        GpuSuiteBase::SetUpTestSuite();
        scheduler = &ProcessScheduler(*instance);
        if (runtime == nullptr) {
            runtime = new Vulkan::Runtime(*instance, *scheduler);
        }
    }

    void SetUp() override {
        guest.SetUp();
        VideoCore::Test::MapGuest(kGuestBase, kMapped);
        page_manager = std::make_unique<PageManager>(&rasterizer);
        rasterizer.Attach(page_manager.get());
        // As the rasterizer does: the buffer cache is made first and only keeps the address of
        // the texture cache, made right after it.
        TextureCache* textures = reinterpret_cast<TextureCache*>(texture_storage);
        cache = std::make_unique<BufferCache>(*instance, *scheduler, *runtime, liverpool, textures,
                                              *page_manager);
        testing::internal::CaptureStdout();
        texture_cache = new (texture_storage)
            TextureCache(*instance, *scheduler, *runtime, liverpool, *cache, *page_manager);
        testing::internal::GetCapturedStdout();
        InstallFaultHandlers();
    }
    // What CPU faults do: by default a write makes its page CPU-modified.
    virtual void InstallFaultHandlers() {
        rasterizer.SetWriteHandler(
            [](void* context, VAddr address) {
                static_cast<BufferCache*>(context)->Tracker().MarkRegionAsCpuModified(
                    address & ~(kPage - 1), kPage);
                return true;
            },
            cache.get());
    }
    void TearDown() override {
        scheduler->Finish();
        texture_cache->~TextureCache();
        cache.reset();
        page_manager.reset();
        runtime_disabled_optimizations.store(0);
        guest.TearDown();
        watch.Finish();
    }

    static u8* Guest(u64 offset) {
        return reinterpret_cast<u8*>(kGuestBase + offset);
    }
    // CPU writes that may fault (tracked pages are write-protected).
    static void CpuWrite(u64 offset, const void* data, u64 size) {
        VideoCore::Test::OnFaultingThread([&] { std::memcpy(Guest(offset), data, size); });
    }
    static void CpuFill(u64 offset, u8 value, u64 size) {
        VideoCore::Test::OnFaultingThread([&] { std::memset(Guest(offset), value, size); });
    }

    void FullBarrier() {
        VideoCore::Test::FullBarrier(*runtime, *scheduler);
    }
    std::vector<u8> ReadBack(const Buffer& source, u64 offset, u64 size) {
        return VideoCore::Test::ReadBack(*instance, *runtime, *scheduler, source, offset, size);
    }

    // The arena bytes of a guest range (obtained for reading, which uploads what is dirty).
    std::vector<u8> ArenaBytes(u64 offset, u32 size) {
        const auto [buffer, buffer_offset] = cache->ObtainBuffer(kGuestBase + offset, size, false, false);
        EXPECT_NE(buffer, nullptr);
        return ReadBack(*buffer, buffer_offset, size);
    }

    // What the GPU wrote: a fill of the arena range, without telling the tracker.
    void GpuFill(u64 offset, u32 size, u32 word) {
        const auto [buffer, buffer_offset] = cache->ObtainBuffer(kGuestBase + offset, size, false, false);
        ASSERT_NE(buffer, &cache->GetStreamBuffer()) << "arena ranges only";
        FullBarrier();
        runtime->FillBuffer(*buffer, buffer_offset, size, word);
    }

    static std::vector<u8> Pattern(u64 size, u32 seed) {
        std::vector<u8> bytes(size);
        u32 x = seed * 2654435761u + 1;
        for (u8& b : bytes) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<u8>(x >> 24);
        }
        return bytes;
    }

    static u64 UploadBytes() {
        return Ps4Stats::buffer_upload_bytes.load();
    }

    StderrValidationWatch watch;
    GuestMemory guest;
    VideoCore::Test::TestRasterizer rasterizer{VideoCore::Test::TestRasterizer::OnFault::Decline};
    std::unique_ptr<PageManager> page_manager;
    std::unique_ptr<BufferCache> cache;
    alignas(TextureCache) std::byte texture_storage[sizeof(TextureCache)];
    TextureCache* texture_cache = nullptr;

    inline static Vulkan::Scheduler* scheduler = nullptr;
    inline static Vulkan::Runtime* runtime = nullptr;
    // The command processor readbacks are sent to; none: they run on the calling thread.
    inline static AmdGpu::Liverpool* liverpool = nullptr;
};

} // namespace VideoCore::Test
