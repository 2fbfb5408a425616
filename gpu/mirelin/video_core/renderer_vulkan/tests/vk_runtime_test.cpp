// The copy layer's buffer transfers and barrier batching on the software device, with the
// validation layer's synchronisation checks on: sequences of fills, copies and noted accesses
// must leave no hazard, read back what a CPU model of the same sequence holds, and record
// barriers exactly where the batching rules ask for them.
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "toggle/toggle.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {
namespace vk_runtime_test {
namespace {

using VideoCore::Buffer;
using VideoCore::MemoryType;

constexpr u64 BufferBytes = 0x20000;

struct Fill {
    int buffer;
    u64 offset, size;
    u32 value;
};
struct Copy {
    int src, dst;
    std::vector<vk::BufferCopy> regions;
};
// GPU work that reads the range, noted without recording anything.
struct NoteRead {
    int buffer;
    u64 offset, size;
};
using Step = std::variant<Fill, Copy, NoteRead>;

struct Expect {
    Step step;
    // Whether a barrier is recorded before this step's own command.
    bool flushes;
};

class CopyLayer : public Testing::GpuSuite {
protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            buffers.push_back(
                std::make_unique<Buffer>(*instance, 0, BufferBytes, MemoryType::HostCached));
            std::memset(buffers.back()->MappedData().data(), 0, BufferBytes);
            model.emplace_back(BufferBytes, 0);
        }
    }
    void TearDown() override {
        runtime_disabled_optimizations.store(0);
    }

    void Apply(Runtime& runtime, const Step& step) {
        if (const auto* fill = std::get_if<Fill>(&step)) {
            runtime.FillBuffer(*buffers[fill->buffer], fill->offset, fill->size, fill->value);
            for (u64 i = 0; i < fill->size; i += 4) {
                std::memcpy(&model[fill->buffer][fill->offset + i], &fill->value, 4);
            }
        } else if (const auto* copy = std::get_if<Copy>(&step)) {
            runtime.CopyBuffer(*buffers[copy->src], *buffers[copy->dst], copy->regions);
            const std::vector<u8> source = model[copy->src];
            for (const vk::BufferCopy& region : copy->regions) {
                std::memcpy(&model[copy->dst][region.dstOffset], &source[region.srcOffset],
                            region.size);
            }
        } else {
            const auto& read = std::get<NoteRead>(step);
            runtime.AccessBuffer(buffers[read.buffer].get(), read.offset, read.size,
                                 vk::PipelineStageFlagBits2::eVertexShader,
                                 vk::AccessFlagBits2::eShaderRead);
        }
    }

    // Runs the steps, checks where barriers went, then reads every buffer back.
    void Run(const char* what, const std::vector<Expect>& steps) {
        Scheduler scheduler{*instance};
        Runtime runtime{*instance, scheduler};
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const u64 before = runtime.BarriersRecorded();
            Apply(runtime, steps[i].step);
            EXPECT_EQ(runtime.BarriersRecorded() - before, steps[i].flushes ? 1u : 0u)
                << what << ", step " << i;
        }
        runtime.FlushBarriers();
        scheduler.Record([](vk::CommandBuffer cmdbuf) { Testing::WritesToHostBarrier(cmdbuf); });
        scheduler.Finish();
        for (std::size_t b = 0; b < buffers.size(); ++b) {
            buffers[b]->Invalidate(0, VK_WHOLE_SIZE);
            EXPECT_EQ(std::memcmp(buffers[b]->MappedData().data(), model[b].data(), BufferBytes),
                      0)
                << what << ": contents of buffer " << b;
        }
    }

    std::vector<std::unique_ptr<Buffer>> buffers;
    std::vector<std::vector<u8>> model;
};

std::vector<vk::BufferCopy> Regions(u64 count, u64 src_base, u64 dst_base, u64 stride, u64 size) {
    std::vector<vk::BufferCopy> regions;
    for (u64 i = 0; i < count; ++i) {
        regions.push_back({src_base + i * stride, dst_base + i * stride, size});
    }
    return regions;
}

TEST_F(CopyLayer, SequencesBatchTheirBarriersAndKeepTheirData) {
    Run("disjoint fills share none",
        {{Fill{0, 0x000, 0x100, 1}, false}, {Fill{0, 0x100, 0x100, 2}, false}});
    Run("overlapping fills", {{Fill{0, 0x000, 0x100, 1}, false}, {Fill{0, 0x80, 0x100, 2}, true}});
    Run("copy from a filled source",
        {{Fill{0, 0x000, 0x200, 7}, false}, {Copy{0, 1, {{0x0, 0x0, 0x200}}}, true}});
    Run("copy from a source only read",
        {{NoteRead{0, 0x0, 0x200}, false}, {Copy{0, 1, {{0x0, 0x0, 0x200}}}, false}});
    Run("a read widened to its page",
        {{NoteRead{0, 0x1010, 8}, false}, {Fill{0, 0x1F00, 0x100, 3}, true}});
    Run("a copy into a range read earlier",
        {{NoteRead{1, 0x400, 0x10}, false}, {Copy{0, 1, {{0x0, 0x400, 0x40}}}, true}});
    // Five regions in [0x0, 0xF] and [0x10000, 0x1000F]: one bounding read of the source
    // [0x0, 0x1000F], widened; a fill in between that no region touched still flushes.
    std::vector<vk::BufferCopy> split = Regions(3, 0x0, 0x0, 4, 4);
    const auto far = Regions(2, 0x10000, 0x100, 8, 8);
    split.insert(split.end(), far.begin(), far.end());
    Run("bounding ranges of five regions",
        {{Fill{0, 0x0, 0x20, 5}, false},
         {Fill{0, 0x10000, 0x20, 6}, false},
         {Copy{0, 1, split}, true},
         {Fill{0, 0x100, 0x100, 9}, true}});
    Run("copies chained through three buffers",
        {{Fill{0, 0x0, 0x1000, 0xA5A5A5A5}, false},
         {Copy{0, 1, Regions(8, 0x0, 0x0, 0x200, 0x100)}, true},
         {Copy{1, 2, Regions(2, 0x0, 0x8000, 0x200, 0x80)}, true},
         {Fill{0, 0x2000, 0x100, 4}, false}});
}

TEST_F(CopyLayer, CoarseReadTrackingOffKeepsReadsExact) {
    runtime_disabled_optimizations.store(Ps4Toggle::CoarseReadTracking);
    Run("an exact read leaves the rest of its page free",
        {{NoteRead{0, 0x1010, 8}, false}, {Fill{0, 0x1F00, 0x100, 3}, false}});
    runtime_disabled_optimizations.store(Ps4Toggle::CoarseReadTracking | Ps4Toggle::AccessMemo);
    Run("the same without the memo",
        {{NoteRead{0, 0x1010, 8}, false},
         {Fill{0, 0x1F00, 0x100, 3}, false},
         {Fill{0, 0x1010, 0x10, 3}, true}});
}

TEST_F(CopyLayer, SixThousandRegionsCopyInThreeSlices) {
    std::vector<std::size_t> slices;
    std::vector<vk::BufferCopy> regions(6000);
    Detail::RecordInSlices(std::span<const vk::BufferCopy>{regions},
                           [&](std::span<const vk::BufferCopy> s) { slices.push_back(s.size()); });
    EXPECT_EQ(slices, (std::vector<std::size_t>{2730, 2730, 540}));
    std::vector<vk::BufferImageCopy> image_regions(2500);
    slices.clear();
    Detail::RecordInSlices(std::span<const vk::BufferImageCopy>{image_regions},
                           [&](std::span<const vk::BufferImageCopy> s) { slices.push_back(s.size()); });
    EXPECT_EQ(slices, (std::vector<std::size_t>{1170, 1170, 160}));

    // On the GPU: 6000 four-byte regions, every one landing in its place.
    std::vector<Expect> steps{{Fill{0, 0x0, 6000 * 4, 0}, false}};
    for (u32 i = 0; i < 6; ++i) {
        steps.push_back({Fill{0, i * 4000, 4000, 0x01010101u * (i + 1)}, false});
    }
    std::vector<vk::BufferCopy> reversed;
    for (u64 i = 0; i < 6000; ++i) {
        reversed.push_back({i * 4, (5999 - i) * 4, 4});
    }
    steps[1].flushes = true; // over the first fill
    steps.push_back({Copy{0, 1, reversed}, true});
    Run("6000 regions", steps);
}

TEST_F(CopyLayer, MemoEpochsAndEmptyFlushes) {
    Scheduler scheduler{*instance};
    Runtime runtime{*instance, scheduler};
    int hook_calls = 0;
    runtime.SetImageAccessHook([](void* context) { ++*static_cast<int*>(context); }, &hook_calls);

    EXPECT_EQ(Runtime::AccessMemoSlot(0x1000, 0x0, 0xFFF, Access::Write), 342u);
    EXPECT_EQ(Runtime::AccessMemoSlot(0x1000, 0x0, 0xFFF, Access::Read), 444u);

    // Nothing pending: the hook runs, nothing is recorded, the epoch stays.
    runtime.FlushBarriers();
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(runtime.BarriersRecorded(), 0u);
    EXPECT_EQ(runtime.AccessEpoch(), 1u);

    const Buffer* buffer = buffers[0].get();
    const auto write = vk::AccessFlagBits2::eShaderWrite;
    const auto stage = vk::PipelineStageFlagBits2::eComputeShader;
    runtime.AccessBuffer(buffer, 0x40, 0x40, stage, write);
    runtime.AccessBuffer(buffer, 0x40, 0x40, stage, write);
    EXPECT_EQ(runtime.TrackerInsertions(), 1u) << "the same registration twice inserts once";
    runtime.AccessBuffer(buffer, 0x40, 0, stage, write);
    EXPECT_EQ(runtime.TrackerInsertions(), 1u) << "an empty access registers nothing";
    EXPECT_FALSE(runtime.IsBufferAccessed(buffer, 0x80, 0x10, true));
    EXPECT_TRUE(runtime.IsBufferAccessed(buffer, 0x7F, 0x10, false));
    runtime.FlushBarriers();
    EXPECT_EQ(runtime.AccessEpoch(), 2u);
    EXPECT_FALSE(runtime.IsBufferAccessed(buffer, 0x40, 0x40, true));
    runtime.AccessBuffer(buffer, 0x40, 0x40, stage, write);
    EXPECT_EQ(runtime.TrackerInsertions(), 2u) << "a new period inserts again";

    // A read-only access adds its stage but no access bit: an execution dependency.
    runtime.FlushBarriers();
    runtime.AccessBuffer(buffer, 0x1000, 0x10, vk::PipelineStageFlagBits2::eVertexAttributeInput,
                         vk::AccessFlagBits2::eVertexAttributeRead);
    EXPECT_EQ(runtime.PendingMemoryBarrier().srcStageMask,
              vk::PipelineStageFlagBits2::eVertexAttributeInput);
    EXPECT_EQ(runtime.PendingMemoryBarrier().srcAccessMask, vk::AccessFlags2{});
    EXPECT_TRUE(runtime.IsBufferAccessed(buffer, 0x1FF0, 0x10, true)) << "widened to the page";
    runtime.FlushBarriers();
    EXPECT_EQ(runtime.BarriersRecorded(), 3u);
    scheduler.Finish();
}

// The oracle itself: without a barrier, the layer reports the hazard these tests rely on.
class HazardOracle : public Testing::GpuSuiteBase {};

TEST_F(HazardOracle, AFillFollowedByACopyWithoutABarrierIsReported) {
    Scheduler scheduler{*instance};
    Buffer a{*instance, 0, 0x1000, MemoryType::DeviceLocal};
    Buffer b{*instance, 0, 0x1000, MemoryType::DeviceLocal};
    testing::internal::CaptureStderr();
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(a.Handle(), 0, 0x100, 1);
        cmdbuf.copyBuffer(a.Handle(), b.Handle(), vk::BufferCopy{0, 0, 0x100});
    });
    scheduler.Finish();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("SYNC-HAZARD-READ-AFTER-WRITE"), std::string::npos)
        << "synchronisation validation is not on:\n" << log;
}

// Barriers of one image, whole or split per level and layer.
class ImageBarriers : public Testing::GpuSuite {};

TEST_F(ImageBarriers, RangedRequestsSplitAndWholeRequestsJoinAgain) {
    VideoCore::ImageInfo info{};
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.resources = {2, 3};
    info.size = {8, 8, 1};
    vk::ImageCreateInfo create = Testing::ColorImageInfo(
        info.pixel_format, 8, 8,
        vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
            vk::ImageUsageFlagBits::eSampled);
    create.mipLevels = 2;
    create.arrayLayers = 3;
    VideoCore::Image image{*instance, info, create};
    VideoCore::Image::Barriers barriers;
    const auto read = vk::AccessFlagBits2::eShaderRead;
    const auto fragment = vk::PipelineStageFlagBits2::eFragmentShader;
    const auto shader_read = vk::ImageLayout::eShaderReadOnlyOptimal;

    image.GetBarriers(barriers, shader_read, read, fragment);
    ASSERT_EQ(barriers.size(), 1u);
    EXPECT_EQ(barriers[0].oldLayout, vk::ImageLayout::eUndefined);
    EXPECT_EQ(barriers[0].subresourceRange.levelCount, VK_REMAINING_MIP_LEVELS);
    // A repeated read in the same layout needs nothing.
    image.GetBarriers(barriers, shader_read, read, fragment);
    EXPECT_EQ(barriers.size(), 1u);

    // A ranged write splits the state: one barrier per level and layer of the range.
    barriers.clear();
    image.GetBarriers(barriers, vk::ImageLayout::eTransferDstOptimal,
                      vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eClear,
                      VideoCore::SubresourceRange{{1, 1}, {1, 2}});
    ASSERT_EQ(barriers.size(), 2u);
    EXPECT_EQ(barriers[0].subresourceRange.baseMipLevel, 1u);
    EXPECT_EQ(barriers[0].subresourceRange.baseArrayLayer, 1u);
    EXPECT_EQ(barriers[1].subresourceRange.baseArrayLayer, 2u);
    EXPECT_EQ(barriers[1].subresourceRange.layerCount, 1u);
    EXPECT_EQ(barriers[1].oldLayout, shader_read);
    EXPECT_EQ(image.backing->subresource_states.size(), 6u);

    // A whole request after the split goes level by level and layer by layer: the four
    // subresources still in the read state need nothing, the two written ones do.
    barriers.clear();
    image.GetBarriers(barriers, shader_read, read, fragment);
    ASSERT_EQ(barriers.size(), 2u);
    EXPECT_EQ(barriers[0].oldLayout, vk::ImageLayout::eTransferDstOptimal);
    EXPECT_TRUE(image.backing->subresource_states.empty());
    // A range covering everything counts as whole.
    barriers.clear();
    image.GetBarriers(barriers, shader_read, read, fragment,
                      VideoCore::SubresourceRange{{0, 0}, {2, 3}});
    EXPECT_TRUE(barriers.empty());
}

} // namespace
} // namespace vk_runtime_test
} // namespace Vulkan
