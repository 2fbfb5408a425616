// A texture cache over real guest memory (the guest runtime's memory model, faults through its
// handler chain) on the software device, for tests of lookup, overlap and views.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "guest_descriptor.h"
#include "runtime_fixture.h"
#include "test_rasterizer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/texture_cache/texture_cache.h"

namespace AmdGpu {
class Liverpool;
}

namespace VideoCore::Testing {

using Test::HostProtection;
using Test::kGuestBase;
using Test::kPage;
using Test::MapGuest;
using ImageDesc = TextureCache::ImageDesc;
using Bytes = std::vector<u8>;

// Only is_depth is set in the resource and the rest stays zero, so two requests differ by their
// descriptor and this flag alone.
inline ImageDesc Request(const Descriptor& d, bool is_depth = false) {
    Shader::ImageResource resource{};
    resource.is_depth = is_depth;
    return ImageDesc{MakeImage(d), resource};
}

// 4,194,304 bytes from kGuestBase. A test that uses guest memory past this range has to map it
// itself.
constexpr u64 Mapped = 4ull << 20;

class TextureCacheTest : public VideoCore::Test::GuestMemoryTest {
protected:
    // Runs once for each derived suite, but they all share these statics, so the first call builds
    // the objects and later calls return at once. The order matters, as later constructors take
    // the objects made earlier.
    static void SetUpTestSuite() {
        if (instance != nullptr) {
            return;
        }
        instance = new Vulkan::Instance(Frontend::WindowSystemInfo{}, -1, true);
        scheduler = &Vulkan::Testing::ProcessScheduler(*instance);
        runtime = new Vulkan::Runtime(*instance, *scheduler);
        page_manager = new PageManager(&rasterizer);
        // The page manager and the rasterizer refer to each other, so this link can only be made
        // once the page manager exists.
        rasterizer.Attach(page_manager);
        buffer_cache =
            new BufferCache(*instance, *scheduler, *runtime, nullptr, nullptr, *page_manager);
    }

    void SetUp() override {
        GuestMemoryTest::SetUp();
        MapGuest(kGuestBase, Mapped);
        // The cache prints a line while it is built; capturing and dropping it keeps that line out
        // of the test output.
        testing::internal::CaptureStdout();
        cache = std::make_unique<TextureCache>(*instance, *scheduler, *runtime, command_processor,
                                               *buffer_cache, *page_manager);
        testing::internal::GetCapturedStdout();
        watch = std::make_unique<::StderrValidationWatch>();
    }
    void TearDown() override {
        scheduler->Finish();
        {
            // Watchers go with the images, so the next test starts with none.
            const TextureCache::MainLock lock{*cache};
            for (const ImageId id : found) {
                // Find records an id on each call, so one image can be listed several times, and a
                // test or the collector may have freed it already. A freed image stays live until
                // its release but is no longer registered, and unregistering twice is fatal, so
                // both checks are needed.
                if (cache->IsImageLive(id) &&
                    (cache->GetImage(id).flags & ImageFlagBits::Registered)) {
                    cache->FreeImage(id);
                }
            }
        }
        scheduler->Finish();
        // The cache goes before the watch, so messages raised while its objects are destroyed are
        // still captured.
        cache.reset();
        watch.reset();
        GuestMemoryTest::TearDown();
    }

    // TearDown frees what is recorded here. A test that inserts an image directly has to add the
    // id to `found` itself.
    ImageId Find(ImageDesc desc, bool exact_fmt = false) {
        const ImageId id = cache->FindImage(desc, exact_fmt);
        if (id) {
            found.push_back(id);
        }
        return id;
    }
    // Guest addresses are used as host addresses, so this is an ordinary store and can fault on a
    // watched page as a guest write would.
    static void Write(u64 address, const Bytes& bytes) {
        std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
    }
    static Bytes Random(std::size_t size, u32 seed) {
        std::mt19937 rng{seed};
        Bytes bytes(size);
        for (u8& byte : bytes) {
            byte = static_cast<u8>(rng());
        }
        return bytes;
    }
    // The image's levels read back in the guest's linear layout.
    Bytes ReadBack(ImageId id) {
        Image& image = cache->GetImage(id);
        const LevelCopies copies = MakeLevelCopies(image.info, image.info.resources.levels);
        return Vulkan::Testing::DownloadBytes(*instance, *runtime, *scheduler, image, copies,
                                              image.info.guest_size);
    }
    // Bytes of texels inside the level extents that differ between the read-back and `guest`.
    static u64 Mismatches(const ImageInfo& info, const Bytes& read, const Bytes& guest,
                          u32 first_level = 0, u32 num_levels = 16) {
        u64 count = 0;
        const u32 texel = info.num_bits / 8;
        const LevelCopies copies = MakeLevelCopies(info, info.resources.levels);
        for (u32 level = first_level; level < copies.size() && level < first_level + num_levels;
             ++level) {
            const vk::BufferImageCopy& copy = copies[level];
            // A volume has its slices in depth and one layer, an array has depth 1 and its slices
            // in layers, so the larger of the two is the slice count.
            const u32 slices = std::max(copy.imageExtent.depth, copy.imageSubresource.layerCount);
            for (u32 slice = 0; slice < slices; ++slice) {
                for (u32 y = 0; y < copy.imageExtent.height; ++y) {
                    // Row length and image height are in texels and may exceed the extent. With a
                    // row length of 128, a width of 100 and 4-byte texels, rows are 512 bytes
                    // apart and the first 400 of each are compared; the padding is skipped.
                    const u64 row = copy.bufferOffset +
                                    (u64{slice} * copy.bufferImageHeight + y) *
                                        copy.bufferRowLength * texel;
                    for (u64 byte = 0; byte < u64{copy.imageExtent.width} * texel; ++byte) {
                        count += read[row + byte] != guest[row + byte];
                    }
                }
            }
        }
        return count;
    }

    std::unique_ptr<::StderrValidationWatch> watch;
    std::unique_ptr<TextureCache> cache;
    std::vector<ImageId> found;

    inline static Vulkan::Instance* instance = nullptr;
    inline static Vulkan::Scheduler* scheduler = nullptr;
    inline static Vulkan::Runtime* runtime = nullptr;
    inline static VideoCore::Test::TestRasterizer rasterizer{
        VideoCore::Test::TestRasterizer::OnFault::Unwatch};
    inline static PageManager* page_manager = nullptr;
    // The command processor guest threads hand readback work to; none by default.
    inline static AmdGpu::Liverpool* command_processor = nullptr;
    inline static BufferCache* buffer_cache = nullptr;
};

} // namespace VideoCore::Testing
