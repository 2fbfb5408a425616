// The copy layer's image transfers: uploads and downloads, transitions, resolves, clears and
// backing sample counts, on the software device with synchronisation validation on.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime_fixture.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {
namespace vk_runtime_image_test {
namespace {

using namespace Testing;
using VideoCore::Buffer;
using VideoCore::Image;
using VideoCore::MemoryType;

class ImageTransfers : public RuntimeSuite {};

TEST_F(ImageTransfers, AnUploadedImageDownloadsItsBytes) {
    auto image = MakeImage(*instance, {});
    image->flags |= VideoCore::ImageFlagBits::GpuModified;
    // The request is 1024 image bytes plus 64, and the pattern starts at byte 64 of it. That copy
    // serves as the reference for the final comparison.
    const StagingBufferRef staging =
        runtime.GetStagingPool().Request(16 * 16 * 4 + 64, MemoryType::HostUncached, 16);
    for (u32 i = 0; i < 16 * 16 * 4; ++i) {
        staging.mapped[64 + i] = static_cast<u8>(i * 13 + 1);
    }
    staging.Flush();
    // The region ends exactly at the end of the staging buffer.
    const vk::BufferImageCopy region =
        WholeLevel(staging.buffer->SizeBytes() - 16 * 16 * 4, 16, 16);
    // The region is placed from the end of the whole pool buffer, not from the requested range, so
    // this makes sure it does not begin before that range.
    ASSERT_GE(region.bufferOffset, staging.offset);
    std::memcpy(staging.buffer->MappedData().data() + region.bufferOffset, staging.mapped + 64,
                16 * 16 * 4);
    // The earlier flush came before this memcpy, so the bytes at the buffer's tail need a flush of
    // their own before the device reads them.
    staging.buffer->Flush(region.bufferOffset, 16 * 16 * 4);
    runtime.UploadImage(image.get(), *staging.buffer, std::span{&region, 1});
    EXPECT_EQ(image->flags, VideoCore::ImageFlagBits::GpuModified) << "dirty bits cleared only";
    EXPECT_EQ(image->backing->state.layout, vk::ImageLayout::eTransferDstOptimal);

    const std::vector<u8> bytes = [&] {
        const vk::BufferImageCopy whole = WholeLevel(0, 16, 16);
        return Download(*image, std::span{&whole, 1}, 16 * 16 * 4);
    }();
    EXPECT_EQ(std::memcmp(bytes.data(), staging.mapped + 64, bytes.size()), 0);
    // The upload left the image in the transfer destination layout and the download moved it to
    // the source layout. The tracked state has to follow both, as later barriers start from it.
    EXPECT_EQ(image->backing->state.layout, vk::ImageLayout::eTransferSrcOptimal);
}

TEST_F(ImageTransfers, TwoAndAHalfThousandRegionsLandInTheirPlaces) {
    auto image = MakeImage(*instance, {.width = 50, .height = 50});
    Buffer source{*instance, 0, 2500 * 4, MemoryType::HostUncached};
    std::vector<vk::BufferImageCopy> regions;
    for (u32 i = 0; i < 2500; ++i) {
        // 7 and 2500 have no common factor, so the 2500 steps hit each texel exactly once. Region
        // 400, for example, goes to 2800 % 2500 = 300, which is x = 0, y = 6. The texel's value is
        // the region's index, so a misplaced region can be named.
        const u32 texel = (i * 7) % 2500; // each region one texel, in a scrambled order
        std::memcpy(source.MappedData().data() + i * 4, &i, 4);
        regions.push_back({
            .bufferOffset = i * 4,
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageOffset = {static_cast<s32>(texel % 50), static_cast<s32>(texel / 50), 0},
            .imageExtent = {1, 1, 1},
        });
    }
    source.Flush(0, VK_WHOLE_SIZE);
    runtime.UploadImage(image.get(), source, regions);
    const std::vector<u32> texels = Texels(*image, 50, 50);
    for (u32 i = 0; i < 2500; ++i) {
        ASSERT_EQ(texels[(i * 7) % 2500], i) << "region " << i;
    }
}

TEST_F(ImageTransfers, ResolvesAndCopiesFromTheCurrentBacking) {
    auto source = MakeImage(*instance, {.width = 8, .height = 8, .samples = 4});
    auto target = MakeImage(*instance, {.width = 8, .height = 8});
    // Opaque red is stored as the bytes FF 00 00 FF, which a little-endian u32 reads as
    // 0xFF0000FF. All four samples are equal, so the resolve must give exactly that value.
    runtime.ClearImage(source.get(), {}, Colour(1, 0, 0, 1));
    runtime.ResolveImage(source.get(), target.get(), {}, {});
    EXPECT_EQ(target->flags, VideoCore::ImageFlagBits::GpuModified);
    for (u32 texel : Texels(*target, 8, 8)) {
        ASSERT_EQ(texel, 0xFF0000FFu);
    }
    // With a single-sample backing current, the "resolve" is a copy from it.
    runtime.SetBackingSamples(source.get(), 1, false);
    // The new colour matters: the target still holds red from the first resolve, so a second call
    // that did nothing, or read the 4-sample backing, would not give green.
    runtime.ClearImage(source.get(), {}, Colour(0, 1, 0, 1));
    runtime.ResolveImage(source.get(), target.get(), {}, {});
    for (u32 texel : Texels(*target, 8, 8)) {
        ASSERT_EQ(texel, 0xFF00FF00u);
    }
}

TEST_F(ImageTransfers, ClearsKeepToTheirRangeAndToTheImage) {
    auto image = MakeImage(*instance, {.width = 16, .height = 16, .levels = 4, .layers = 2});
    // A range is {first level, first layer} followed by {level count, layer count}. The whole
    // image turns red, then levels 2 and 3 of layer 1 turn blue. The third clear asks for 5 levels
    // from 3 and 4 layers from 1, and 4 - 3 = 1 and 2 - 1 = 1 remain. The last one starts past
    // level 3, so no texel may turn white.
    runtime.ClearImage(image.get(), {{0, 0}, {4, 2}}, Colour(1, 0, 0, 1));
    runtime.ClearImage(image.get(), {{2, 1}, {2, 1}}, Colour(0, 0, 1, 1));
    runtime.ClearImage(image.get(), {{3, 1}, {5, 4}}, Colour(0, 1, 0, 1));
    runtime.ClearImage(image.get(), {{4, 0}, {1, 1}}, Colour(1, 1, 1, 1));
    for (u32 level = 0; level < 4; ++level) {
        for (u32 layer = 0; layer < 2; ++layer) {
            const u32 size = 16 >> level;
            u32 expected = 0xFF0000FFu;
            // Later clears win: level 3 of layer 1 was blue before it became green, while level 2
            // keeps the blue. Layer 0 must stay red at all levels.
            if (layer == 1 && level == 2) {
                expected = 0xFFFF0000u;
            } else if (layer == 1 && level == 3) {
                expected = 0xFF00FF00u; // the cut clear reached only level 3 of layer 1
            }
            for (u32 texel : Texels(*image, size, size, level, layer)) {
                ASSERT_EQ(texel, expected) << "level " << level << " layer " << layer;
            }
        }
    }
    const std::string log = watch.Finish();
    EXPECT_NE(log.find("Clear cut to the image: levels 3+5 -> 1, layers 1+4 -> 1"),
              std::string::npos);
    EXPECT_NE(log.find("Clear cut to the image: levels 4+1 -> 0"), std::string::npos);
}

TEST_F(ImageTransfers, ResolvesIntoASmallerImageAreCut) {
    auto source = MakeImage(*instance, {.width = 16, .height = 16, .layers = 2, .samples = 4});
    auto target = MakeImage(*instance, {.width = 8, .height = 4, .layers = 2});
    runtime.ClearImage(source.get(), {{0, 0}, {1, 2}}, Colour(0, 0, 1, 1));
    // Target texels start as zero, so layer 0 can prove that the resolve into layer 1 did not
    // spill over.
    runtime.ClearImage(target.get(), {{0, 0}, {1, 2}}, Colour(0, 0, 0, 0));
    // From layer 1 into layer 1: one layer is left on each side, and 8x4 texels.
    runtime.ResolveImage(source.get(), target.get(), {{0, 1}, {1, 1}}, {{0, 1}, {1, 1}});
    for (u32 texel : Texels(*target, 8, 4, 0, 1)) {
        ASSERT_EQ(texel, 0xFFFF0000u);
    }
    for (u32 texel : Texels(*target, 8, 4, 0, 0)) {
        ASSERT_EQ(texel, 0u);
    }
    // Nothing is left past the last layer: nothing is recorded and the flags stay.
    target->flags = VideoCore::ImageFlagBits::Dirty;
    // Valid layers are 0 and 1, so a source range starting at 2 is empty although the destination
    // range is fine. A resolve that ran would have replaced Dirty with GpuModified.
    runtime.ResolveImage(source.get(), target.get(), {{0, 2}, {1, 1}}, {{0, 0}, {1, 1}});
    EXPECT_EQ(target->flags, VideoCore::ImageFlagBits::Dirty);
    scheduler.Finish();
    const std::string log = watch.Finish();
    EXPECT_NE(log.find("Resolve cut to what both images hold: source layers 1+2 -> 1, "
                       "destination layers 1+2 -> 1, extent 16x16 -> 8x4"),
              std::string::npos)
        << log;
}

TEST_F(ImageTransfers, BackingsAreMadeOncePerRequestedCount) {
    auto image = MakeImage(*instance, {.width = 8, .height = 8});
    // The image starts with its 1-sample backing. The first request for 4 adds a second, and the
    // next two calls only switch between those, so the count stays at 2.
    runtime.SetBackingSamples(image.get(), 4, false);
    runtime.SetBackingSamples(image.get(), 1, false);
    runtime.SetBackingSamples(image.get(), 4, false);
    EXPECT_EQ(image->backing_images.size(), 2u);
    EXPECT_EQ(image->backing->num_samples, 4u);
    EXPECT_EQ(image->backing->image.image_ci.samples, vk::SampleCountFlagBits::e4);
    // 8 samples where the device offers 1 and 4: a 4-sample image, recorded as 8.
    runtime.SetBackingSamples(image.get(), 8, false);
    EXPECT_EQ(image->backing_images.size(), 3u);
    // Backings are looked up by the requested count, which num_samples keeps, while image_ci holds
    // the count really created. Storing 4 here would make the next request for 8 miss this backing
    // and create another.
    EXPECT_EQ(image->backing->num_samples, 8u);
    EXPECT_EQ(image->backing->image.image_ci.samples, vk::SampleCountFlagBits::e4);
    runtime.SetBackingSamples(image.get(), 1, false);
    runtime.SetBackingSamples(image.get(), 8, false);
    EXPECT_EQ(image->backing_images.size(), 3u) << "a later request for 8 finds it";
    // A depth image whose count does not change is left alone.
    auto depth = MakeImage(*instance, {.format = vk::Format::eD32Sfloat});
    // Swapping a depth image's sample count stops the program, so an unchanged count has to return
    // before that check.
    runtime.SetBackingSamples(depth.get(), 1, true);
    EXPECT_EQ(depth->backing_images.size(), 1u);
}

TEST_F(ImageTransfers, TransferMarksShareKeysPerFormatAndSize) {
    Scheduler* profiled = &ProcessScheduler(*instance);
    // The variable is set before Init and stays set for the rest of the process. Capturing stdout
    // keeps what Init prints out of the test output.
    setenv("VARDENNE_GPU_PROFILE", "1", 1);
    testing::internal::CaptureStdout();
    GpuProfiler::Init(*instance, *profiled);
    testing::internal::GetCapturedStdout();
    GpuProfiler* profiler = GpuProfiler::Get();
    ASSERT_NE(profiler, nullptr);
    ASSERT_TRUE(profiler->Records(profiled));
    // This runtime records on the profiled scheduler, while the fixture's own runtime uses another
    // one; the last part of the test relies on that difference.
    Runtime marked{*instance, *profiled};
    auto a = MakeImage(*instance, {.width = 8, .height = 8});
    auto b = MakeImage(*instance, {.width = 8, .height = 8});
    auto c = MakeImage(*instance, {.width = 4, .height = 8});
    Buffer source{*instance, 0, 256, MemoryType::HostUncached};
    const std::size_t before = profiler->Described().size();
    // A 4x8 region fits all three images and needs 4 * 8 * 4 = 128 of the 256 source bytes. The
    // contents are never compared.
    const vk::BufferImageCopy region = WholeLevel(0, 4, 8);
    profiler->WriteTimestamp(0x5EED);
    for (Image* image : {a.get(), b.get(), c.get()}) {
        marked.UploadImage(image, source, std::span{&region, 1});
        EXPECT_EQ(profiler->Current(), 0x5EEDu) << "the enclosing label resumes";
    }
    EXPECT_EQ(Runtime::TransferMark::Key("x", *a), Runtime::TransferMark::Key("x", *b));
    // Three uploads add two descriptions: a and b share format and size and hence a key, while c
    // is 4 wide and gets its own.
    ASSERT_EQ(profiler->Described().size(), before + 2);
    int uploads = 0;
    for (const auto& [key, text] : profiler->Described()) {
        uploads += text == "image upload R8G8B8A8Unorm 8x8" || text == "image upload R8G8B8A8Unorm 4x8";
    }
    EXPECT_EQ(uploads, 2);
    profiled->Finish();
    // A runtime on another scheduler writes no marks.
    const std::size_t described = profiler->Described().size();
    // No earlier image is 2x2, so a mark written for this upload would add a new description. An
    // unchanged count therefore proves that none was written.
    auto d = MakeImage(*instance, {.width = 2, .height = 2});
    const vk::BufferImageCopy small = WholeLevel(0, 2, 2);
    runtime.UploadImage(d.get(), source, std::span{&small, 1});
    EXPECT_EQ(profiler->Described().size(), described);
    // d and source are locals, so the work using them is finished before they go out of scope.
    scheduler.Finish();
}

// The helpers below build their own scheduler and runtime, so all the state a stopping call needs
// is made inside the child process of the death test.
class ImageTransferStops : public GpuSuiteBase {};

// The region is taken by value, so the span made over it stays valid for the call. No Finish
// follows, because the tests expect UploadImage itself to stop the program.
void Upload(const Instance& instance, u64 buffer_bytes, vk::BufferImageCopy region) {
    Scheduler scheduler{instance};
    Runtime runtime{instance, scheduler};
    auto image = MakeImage(instance, {});
    Buffer source{instance, 0, buffer_bytes, MemoryType::HostUncached};
    runtime.UploadImage(image.get(), source, std::span{&region, 1});
}

void Download(const Instance& instance, u64 buffer_bytes, vk::BufferImageCopy region) {
    Scheduler scheduler{instance};
    Runtime runtime{instance, scheduler};
    auto image = MakeImage(instance, {});
    Buffer target{instance, 0, buffer_bytes, MemoryType::HostCached};
    runtime.DownloadImage(image.get(), target, std::span{&region, 1});
}

// Contents are carried only for single-level, single-layer images.
void CarryContents(const Instance& instance) {
    // Passing true asks for the contents to be carried over, and the second level is what makes
    // that request invalid.
    Scheduler scheduler{instance};
    Runtime runtime{instance, scheduler};
    auto image = MakeImage(instance, {.levels = 2});
    runtime.SetBackingSamples(image.get(), 4, true);
}

void SwapDepthSamples(const Instance& instance) {
    Scheduler scheduler{instance};
    Runtime runtime{instance, scheduler};
    auto image = MakeImage(instance, {.format = vk::Format::eD32Sfloat});
    // Contents are not carried here, so the stop comes from the depth format and not from the rule
    // on levels and layers.
    runtime.SetBackingSamples(image.get(), 4, false);
}

TEST_F(ImageTransferStops, RegionsOutsideTheirBufferOrImageStop) {
    // In this style GoogleTest runs the test binary anew for the child instead of only forking,
    // which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 16 * 16 * 4 = 1024 bytes from offset 1024 need 2048, and the buffer has 2047: one byte short
    // is enough to stop.
    EXPECT_EXIT(Upload(*instance, 1024 + 16 * 16 * 4 - 1, WholeLevel(1024, 16, 16)),
                testing::ExitedWithCode(23),
                "Unreachable code!\nImage upload exceeds source buffer: address=0x1000000 "
                "format=R8G8B8A8Unorm mip=0 offset=1024 required_bytes=1024 buffer_bytes=2047 "
                "extent=16x16x1 layers=1 row_length=0 image_height=0");
    // The offset alone lies past the end. A check that computed 512 - 4096 in unsigned arithmetic
    // would wrap to a huge remainder and let this region through.
    EXPECT_EXIT(Upload(*instance, 512, WholeLevel(4096, 1, 1)), testing::ExitedWithCode(23),
                "Image upload exceeds source buffer: .* offset=4096 required_bytes=4 "
                "buffer_bytes=512");
    EXPECT_EXIT(Download(*instance, 1023, WholeLevel(0, 16, 16)), testing::ExitedWithCode(23),
                "Image download exceeds destination buffer: .* required_bytes=1024 "
                "buffer_bytes=1023");
    // 16 * 17 * 4 = 1088 bytes fit into 4096, so only the image bounds can stop this one. The next
    // case likewise fits its buffer but names level 1 of a single-level image.
    EXPECT_EXIT(Upload(*instance, 4096, WholeLevel(0, 16, 17)), testing::ExitedWithCode(23),
                "Image upload region outside the image");
    EXPECT_EXIT(Download(*instance, 4096, WholeLevel(0, 8, 8, 1)), testing::ExitedWithCode(23),
                "Image download region outside the image: .* mip=1 levels=1");
    EXPECT_EXIT(CarryContents(*instance), testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(SwapDepthSamples(*instance), testing::ExitedWithCode(23),
                "Swapping samples is only valid for color images");
}

} // namespace
} // namespace vk_runtime_image_test
} // namespace Vulkan
