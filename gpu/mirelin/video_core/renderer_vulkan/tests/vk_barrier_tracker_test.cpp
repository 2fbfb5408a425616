// The barrier tracker against a plain model, its fixed tree choice and merges, its saturation;
// and the byte footprints of buffer-image copies, with the validation layer as the oracle of
// what a copy region really covers.
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "video_core/renderer_vulkan/vk_barrier_tracker.h"
#include "video_core/renderer_vulkan/vk_image_bounds.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {
namespace vk_barrier_tracker_test {
namespace {

// Exercises interval tracking and copy-size arithmetic. Ranges built by R, inclusive at both ends,
// go into a tracker through InsertRange and come back as hits or misses from FindRange, first in
// hand-made cases and then in a long random run where Model receives the same operations and has
// to give the same answers. Copy footprints are checked twice: against sizes worked out by hand,
// and by recording copies from buffers of exactly that size and of one byte less, then reading
// what was printed to standard error.
AddressRange R(u64 resource, u64 start, u64 end) {
    return {resource, start, end};
}

// In both rows the write root is the read root plus 32 (12 and 44, 28 and 60), so reads and writes
// of one resource live in different trees. Access::None is looked up in the read tree.
TEST(BarrierTracker, TreeChoiceAndRangeHelpers) {
    const struct {
        u64 resource;
        u32 read_root, write_root;
    } roots[] = {{0x1000, 12, 44}, {0x20000040, 28, 60}};
    for (const auto& r : roots) {
        EXPECT_EQ(BarrierTracker::ComputeRootIndex(R(r.resource, 0, 0), Access::Read), r.read_root);
        EXPECT_EQ(BarrierTracker::ComputeRootIndex(R(r.resource, 0, 0), Access::None), r.read_root);
        EXPECT_EQ(BarrierTracker::ComputeRootIndex(R(r.resource, 0, 0), Access::Write),
                  r.write_root);
    }
    // Both bounds are inclusive, so 0x1FF and 0x200 are neighbouring bytes and the two ranges
    // share none.
    EXPECT_FALSE(R(1, 0x100, 0x1FF).Overlaps(R(1, 0x200, 0x2FF))) << "touching is not overlapping";
    EXPECT_FALSE(R(1, 0x100, 0x1FF).Overlaps(R(2, 0x100, 0x1FF)));
    EXPECT_FALSE(AddressRange::FromSize(1, 0x40, 0).has_value()) << "empty ranges register nothing";
    // The end is start + size - 1: 0x40 + 0x10 - 1 = 0x4F.
    EXPECT_EQ(AddressRange::FromSize(1, 0x40, 0x10), R(1, 0x40, 0x4F));
    // The start leaves four addressable bytes, so a size of 0x100 is cut to end at the last
    // address. A wrapped end would lie below the start and overlap nothing.
    EXPECT_EQ(AddressRange::FromSize(1, ~u64{0} - 3, 0x100), R(1, ~u64{0} - 3, ~u64{0}))
        << "an end past 2^64 saturates instead of wrapping";
}

TEST(BarrierTracker, RegistrationCases) {
    struct Query {
        AddressRange range;
        Access kind;
        bool hit;
    };
    // Take the merging case: [0x100, 0x1FF] and [0x300, 0x3FF] are separate until [0x180, 0x37F]
    // overlaps both, which leaves [0x100, 0x3FF]. The gap at 0x200 then hits, while 0xFF and
    // 0x400, one byte outside either end, still miss. In the collision case the third identity was
    // never inserted, so a lookup that compared hashes instead of whole resources would wrongly
    // hit.
    const struct {
        const char* what;
        std::vector<AddressRange> writes;
        std::vector<Query> queries;
    } cases[] = {
        {"touching ranges stay two",
         {R(7, 0x100, 0x1FF), R(7, 0x200, 0x2FF)},
         {{R(7, 0x1FF, 0x200), Access::Write, true},
          {R(7, 0x300, 0x3FF), Access::Write, false},
          {R(7, 0x100, 0x1FF), Access::Read, false}}},
        {"an overlap widens in place",
         {R(7, 0x100, 0x1FF), R(7, 0x180, 0x27F)},
         {{R(7, 0x27F, 0x27F), Access::Write, true}, {R(7, 0x280, 0x2FF), Access::Write, false}}},
        {"a range over two merges them",
         {R(7, 0x100, 0x1FF), R(7, 0x300, 0x3FF), R(7, 0x180, 0x37F)},
         {{R(7, 0x200, 0x2FF), Access::Write, true}, {R(7, 0x400, 0x400), Access::Write, false},
          {R(7, 0xFF, 0xFF), Access::Write, false}}},
        {"a contained range changes nothing",
         {R(7, 0x100, 0x1FF), R(7, 0x140, 0x15F)},
         {{R(7, 0x1F0, 0x1FF), Access::Write, true}, {R(7, 0x200, 0x200), Access::Write, false}}},
        // 0x1000 and 0x1000 + 2^32 share the hash, and so the tree.
        {"colliding buffers never merge",
         {R(0x1000, 0x0, 0xFF), R(0x100001000, 0x0, 0xFF)},
         {{R(0x1000, 0x80, 0x80), Access::Write, true},
          {R(0x100001000, 0x80, 0x80), Access::Write, true},
          {R(0x200001000, 0x80, 0x80), Access::Write, false}}},
    };
    for (const auto& c : cases) {
        // A new tracker per case keeps the ranges of one case, nearly all on resource 7, from
        // answering the queries of the next.
        BarrierTracker tracker;
        for (const AddressRange& range : c.writes) {
            tracker.InsertRange(range, Access::Write);
        }
        EXPECT_TRUE(tracker.CheckInvariants()) << c.what;
        for (const Query& q : c.queries) {
            EXPECT_EQ(tracker.FindRange(q.range, q.kind), q.hit)
                << c.what << ": [" << std::hex << q.range.range_start << ", " << q.range.range_end
                << "]";
        }
    }
    // Writes are invisible to read queries and the other way round.
    BarrierTracker tracker;
    tracker.InsertRange(R(9, 0, 0xF), Access::Read);
    EXPECT_TRUE(tracker.FindRange(R(9, 0, 0), Access::Read));
    EXPECT_FALSE(tracker.FindRange(R(9, 0, 0), Access::Write));
}

TEST(BarrierTracker, ClearForgetsEverythingAndReusesNodes) {
    BarrierTracker tracker;
    // Each range covers 0x11 bytes and starts 0x100 after the last, so none overlap and all 200
    // stay separate nodes.
    for (u64 i = 0; i < 200; ++i) {
        tracker.InsertRange(R(0x1000, i * 0x100, i * 0x100 + 0x10), Access::Write);
    }
    const std::size_t pool = tracker.PoolSize();
    // Makes sure the pool really grew. Without this the equality after the second round could hold
    // for a pool that was never extended.
    EXPECT_GT(pool, 64u + 150u);
    tracker.Clear();
    // A query over the whole address space finds any range of this resource that Clear left
    // behind.
    EXPECT_FALSE(tracker.FindRange(R(0x1000, 0, ~u64{0}), Access::Write));
    // The second round has the same shape but another resource and the other kind, so nodes given
    // up by a write tree have to serve a read tree.
    for (u64 i = 0; i < 200; ++i) {
        tracker.InsertRange(R(0x2000, i * 0x100, i * 0x100 + 0x10), Access::Read);
    }
    EXPECT_EQ(tracker.PoolSize(), pool) << "dropped nodes are reused before the pool grows";
    EXPECT_TRUE(tracker.CheckInvariants());
}

TEST(BarrierTracker, ASaturatedTrackerReportsEveryRangeUntilCleared) {
    // Nine separate ranges fit under this limit although it leaves only 8 nodes beyond 64, so one
    // of the nine needs no extra node. The tenth is the first that finds no room.
    BarrierTracker tracker{64 + 8};
    for (u64 i = 0; i < 9; ++i) {
        tracker.InsertRange(R(5, i * 0x100, i * 0x100 + 0xF), Access::Write);
    }
    EXPECT_FALSE(tracker.IsSaturated());
    // The nine ranges end at 0x80F. This one lies far past them, so it cannot be merged into an
    // existing node and has to ask for a new one.
    tracker.InsertRange(R(5, 0x5000, 0x5000), Access::Write);
    EXPECT_TRUE(tracker.IsSaturated());
    // Neither this resource nor this kind was ever inserted. Once a range could not be stored, a
    // miss can no longer be trusted, so the answer is a hit for whatever is asked.
    EXPECT_TRUE(tracker.FindRange(R(77, 0, 0), Access::Read)) << "a surplus barrier, never a miss";
    tracker.Clear();
    EXPECT_FALSE(tracker.IsSaturated());
    // This range was stored before saturation, so a miss shows that Clear dropped the ranges as
    // well as the saturated state.
    EXPECT_FALSE(tracker.FindRange(R(5, 0, 0xF), Access::Write));
    tracker.InsertRange(R(5, 0, 0xF), Access::Write);
    EXPECT_TRUE(tracker.FindRange(R(5, 0, 0), Access::Write));
}

// The model: per resource and kind, a sorted map of merged byte intervals.
class Model {
public:
    // Works leftwards from the last stored interval that can overlap, absorbing each one it meets.
    // With [0x10, 0x1F] and [0x40, 0x4F] stored, inserting [0x18, 0x44] first takes the right one,
    // raising the end to 0x4F, then the left one, lowering the start to 0x10, and stores [0x10,
    // 0x4F].
    void Insert(const AddressRange& r, Access kind) {
        auto& map = maps[{r.resource, Kind(kind)}];
        u64 start = r.range_start, end = r.range_end;
        // Intervals that start after the inclusive end cannot overlap. One that starts exactly at
        // the end shares that byte, which is why this is upper_bound and not lower_bound.
        auto it = map.upper_bound(end);
        while (it != map.begin()) {
            auto prev = std::prev(it);
            // The comparison is strict: an interval ending at start - 1 only touches and stays
            // separate, as in the tracker. Stored intervals are disjoint and sorted, so those
            // further left end even earlier and the walk can stop.
            if (prev->second < start) {
                break;
            }
            start = std::min(start, prev->first);
            end = std::max(end, prev->second);
            // erase returns the position after the removed interval, so the next std::prev yields
            // its left neighbour.
            it = map.erase(prev);
        }
        map[start] = end;
    }
    // Checking one interval is enough. Of the disjoint intervals starting at or before the end of
    // the query, the last one also reaches furthest, so if it ends before the query starts, the
    // others do too.
    bool Find(const AddressRange& r, Access kind) const {
        // Uses find because operator[] would add an empty map and is not available in a const
        // method.
        const auto found = maps.find({r.resource, Kind(kind)});
        if (found == maps.end()) {
            return false;
        }
        auto it = found->second.upper_bound(r.range_end);
        return it != found->second.begin() && std::prev(it)->second >= r.range_start;
    }
    void Clear() {
        maps.clear();
    }

private:
    // Anything but Write counts as a read, matching the tree choice of the tracker for
    // Access::None.
    static int Kind(Access kind) {
        return kind == Access::Write ? 2 : 1;
    }
    // Keyed by the full resource value, so identities that share a tree in the tracker stay apart
    // here. The inner map goes from the start of an interval to its inclusive end.
    std::map<std::pair<u64, int>, std::map<u64, u64>> maps;
};

TEST(BarrierTracker, AgreesWithAPlainModel) {
    // The fixed seed gives the same sequence on each run, so the op number in a failure message is
    // enough to reproduce it.
    std::mt19937_64 rng{20261214};
    // Identities whose low 32 bits collide land in one tree; a few others spread out.
    const u64 resources[] = {0x7000, 0x100007000, 0x200007000, 0x7010, 0x55550000};
    BarrierTracker tracker;
    Model model;
    u64 checks = 0;
    for (int op = 0; op < 60000; ++op) {
        const u64 resource = resources[rng() % std::size(resources)];
        const Access kind = rng() % 2 ? Access::Write : Access::Read;
        // Mostly small ranges in a small space, so merges over several nodes happen often.
        const u64 start = (rng() % 4096) * 16;
        // One draw in eight may span up to 8191 more bytes and so cover many of the small ranges.
        // A length of 0 is still a one-byte range, because the end is inclusive.
        const u64 length = rng() % 8 == 0 ? rng() % 8192 : rng() % 64;
        const AddressRange range{resource, start, start + length};
        const u32 action = static_cast<u32>(rng() % 100);
        // Of 100 values, 55 insert, 44 look up and one clears, so about a hundred operations pile
        // up between clears and some 26400 lookups are expected over the run.
        if (action < 55) {
            tracker.InsertRange(range, kind);
            model.Insert(range, kind);
        } else if (action < 99) {
            // ASSERT stops at the first disagreement, which is the one closest to its cause.
            ASSERT_EQ(tracker.FindRange(range, kind), model.Find(range, kind))
                << "op " << op << " resource " << std::hex << resource << " [" << start << ", "
                << range.range_end << "]";
            ++checks;
        } else {
            tracker.Clear();
            model.Clear();
        }
        // Runs at op 0 and then every 997 operations, whichever action was just taken, to catch
        // structural damage that the lookups have not exposed.
        if (op % 997 == 0) {
            ASSERT_TRUE(tracker.CheckInvariants()) << "op " << op;
        }
    }
    // Keeps the test from passing with hardly any comparisons if the action mix is changed.
    EXPECT_GT(checks, 20000u);
}

TEST(ImageFootprints, WorkedExamplesAndEdges) {
    using A = vk::ImageAspectFlagBits;
    // A row length or image height of 0 means tightly packed: Vulkan then takes the value from the
    // extent.
    const auto region = [](vk::Extent3D extent, u32 layers, u32 row_length = 0,
                           u32 image_height = 0, vk::ImageAspectFlags aspect = A::eColor) {
        return vk::BufferImageCopy{
            .bufferOffset = 0,
            .bufferRowLength = row_length,
            .bufferImageHeight = image_height,
            .imageSubresource = {aspect, 0, 0, layers},
            .imageExtent = extent,
        };
    };
    // The last row counts only its used texels. The first case is 49 full rows of 128 * 4 bytes
    // plus 100 * 4, which gives 25088 + 400 = 25488. Block formats round up: 10x10 in BC1 is 3x3
    // blocks of 8 bytes, 72 in all. A copy of a single aspect uses that aspect's own size, so
    // D24S8 takes one byte per texel for stencil and four for depth.
    const struct {
        const char* what;
        vk::BufferImageCopy region;
        vk::Format format;
        // Empty when the region is invalid or the size does not fit. In the overflow case a single
        // layer already needs about 2^68 bytes.
        std::optional<u64> bytes;
    } cases[] = {
        {"RGBA8 with a row length", region({100, 50, 1}, 1, 128), vk::Format::eR8G8B8A8Unorm,
         25'488},
        {"BC1", region({10, 10, 1}, 1), vk::Format::eBc1RgbaUnormBlock, 72},
        {"D24S8 stencil", region({16, 16, 1}, 1, 0, 0, A::eStencil), vk::Format::eD24UnormS8Uint,
         256},
        {"D24S8 depth", region({16, 16, 1}, 1, 0, 0, A::eDepth), vk::Format::eD24UnormS8Uint,
         1'024},
        {"D16S8 depth", region({4, 4, 1}, 1, 0, 0, A::eDepth), vk::Format::eD16UnormS8Uint, 32},
        {"D32S8 depth and stencil together take the format's block",
         region({2, 1, 1}, 1, 0, 0, A::eDepth | A::eStencil), vk::Format::eD32SfloatS8Uint, 10},
        {"6 layers of R32F", region({8, 8, 1}, 6), vk::Format::eR32Sfloat, 1'536},
        {"3D depth 4", region({4, 4, 4}, 1), vk::Format::eR8Unorm, 64},
        {"4:2:2 blocks of 2x1 round up", region({5, 2, 1}, 1, 6), vk::Format::eG8B8G8R8422Unorm,
         3 * 4 + 3 * 4},
        {"row length below the width", region({100, 4, 1}, 1, 64), vk::Format::eR8Unorm, {}},
        {"image height below the height", region({4, 8, 1}, 1, 0, 4), vk::Format::eR8Unorm, {}},
        {"zero width", region({0, 4, 1}, 1), vk::Format::eR8Unorm, {}},
        {"zero depth", region({4, 4, 0}, 1), vk::Format::eR8Unorm, {}},
        {"zero layers", region({4, 4, 1}, 0), vk::Format::eR8Unorm, {}},
        {"no block size", region({4, 4, 1}, 1), vk::Format::eUndefined, {}},
        {"unknown format, stencil only", region({4, 4, 1}, 1, 0, 0, A::eStencil),
         static_cast<vk::Format>(0x7FFF0001), 16},
        {"overflow", region({0xFFFFFFF0, 0xFFFFFFF0, 1}, 0xFFFFFFFF, 0xFFFFFFF0),
         vk::Format::eR32G32B32A32Sfloat, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BufferImageCopyByteSize(c.region, c.format), c.bytes) << c.what;
    }
}

TEST(ImageFootprintsDeathTest, AnInvalidRegionStops) {
    // This style starts the test program afresh for the child instead of continuing from a plain
    // fork, so threads already running in the parent do no harm.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const vk::BufferImageCopy region{
        .bufferOffset = 16,
        .bufferRowLength = 2,
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageExtent = {4, 4, 1},
    };
    // The row length of 2 is below the width of 4. Where BufferImageCopyByteSize returns an empty
    // optional, this call ends the process with exit code 23, and the message has to list the
    // values of the region.
    EXPECT_EXIT(BufferImageCopySize(region, vk::Format::eR8G8B8A8Unorm),
                testing::ExitedWithCode(23),
                "Unreachable code!\nInvalid or overflowing image copy footprint: "
                "format=R8G8B8A8Unorm extent=4x4x1 layers=1 row_length=2 image_height=0 "
                "offset=16");
}

// Copies of exactly the footprint are accepted by the validation layer; one byte less is the
// layer's buffer-too-small error.
class FootprintOracle : public Testing::GpuSuiteBase {
protected:
    // Records one copy from a buffer of the given size and returns what was printed to standard
    // error meanwhile. An empty or unrelated log means that the size was accepted.
    std::string RecordCopy(const vk::ImageCreateInfo& image_info, const vk::BufferImageCopy& region,
                           u64 buffer_size, vk::ImageAspectFlags aspect) {
        Testing::TestImage image{*instance, image_info, aspect};
        Testing::HostBuffer buffer{Allocator(), buffer_size};
        auto pool = Check(Device().createCommandPoolUnique(
            {.queueFamilyIndex = instance->GetGraphicsQueueFamilyIndex()}));
        auto cmdbufs = Check(Device().allocateCommandBuffersUnique(
            {.commandPool = *pool, .level = vk::CommandBufferLevel::ePrimary,
             .commandBufferCount = 1}));
        const vk::CommandBuffer cmdbuf = *cmdbufs[0];
        Check(cmdbuf.begin(vk::CommandBufferBeginInfo{}));
        // Capturing starts right before the copy, so messages from creating the objects stay out
        // of the log. GoogleTest allows one capture of standard error at a time, so this has to be
        // paired with GetCapturedStderr below.
        testing::internal::CaptureStderr();
        cmdbuf.copyBufferToImage(buffer.buffer, image.image, vk::ImageLayout::eGeneral, region);
        std::string log = testing::internal::GetCapturedStderr();
        Check(cmdbuf.end());
        // Recorded only: the command buffer is never submitted.
        return log;
    }
};

TEST_F(FootprintOracle, ExactFootprintsFitAndOneByteLessDoesNot) {
    using A = vk::ImageAspectFlagBits;
    const auto usage = vk::ImageUsageFlagBits::eTransferDst;
    const auto info2d = [&](vk::Format format, u32 w, u32 h, u32 layers) {
        vk::ImageCreateInfo info = Testing::ColorImageInfo(format, w, h, usage);
        info.arrayLayers = layers;
        return info;
    };
    vk::ImageCreateInfo info3d = Testing::ColorImageInfo(vk::Format::eR8G8B8A8Unorm, 8, 8, usage);
    // Type and depth change together, since Vulkan allows a depth above 1 only for 3D images.
    info3d.imageType = vk::ImageType::e3D;
    info3d.extent.depth = 4;
    const struct {
        const char* what;
        vk::ImageCreateInfo image;
        vk::BufferImageCopy region;
        vk::Format format;
        // The aspects of the whole image, which may be more than the region copies: both D24S8
        // cases name depth and stencil here but select one of them in the region.
        vk::ImageAspectFlags aspect;
    } cases[] = {
        {"RGBA8 with row length and image height", info2d(vk::Format::eR8G8B8A8Unorm, 32, 32, 1),
         {.bufferOffset = 12, .bufferRowLength = 40, .bufferImageHeight = 36,
          .imageSubresource = {A::eColor, 0, 0, 1}, .imageExtent = {30, 20, 1}},
         vk::Format::eR8G8B8A8Unorm, A::eColor},
        {"BC1", info2d(vk::Format::eBc1RgbaUnormBlock, 16, 16, 1),
         {.imageSubresource = {A::eColor, 0, 0, 1}, .imageExtent = {12, 12, 1}},
         vk::Format::eBc1RgbaUnormBlock, A::eColor},
        {"D24S8 depth", info2d(vk::Format::eD24UnormS8Uint, 16, 16, 1),
         {.imageSubresource = {A::eDepth, 0, 0, 1}, .imageExtent = {16, 16, 1}},
         vk::Format::eD24UnormS8Uint, A::eDepth | A::eStencil},
        {"D24S8 stencil", info2d(vk::Format::eD24UnormS8Uint, 16, 16, 1),
         {.imageSubresource = {A::eStencil, 0, 0, 1}, .imageExtent = {16, 16, 1}},
         vk::Format::eD24UnormS8Uint, A::eDepth | A::eStencil},
        {"6-layer array", info2d(vk::Format::eR32Sfloat, 8, 8, 6),
         {.imageSubresource = {A::eColor, 0, 0, 6}, .imageExtent = {8, 8, 1}},
         vk::Format::eR32Sfloat, A::eColor},
        {"3D image", info3d,
         {.bufferRowLength = 12, .imageSubresource = {A::eColor, 0, 0, 1},
          .imageExtent = {8, 8, 4}},
         vk::Format::eR8G8B8A8Unorm, A::eColor},
    };
    for (const auto& c : cases) {
        vk::ImageCreateInfo image = c.image;
        // Replaces the whole usage mask, so nothing ColorImageInfo may have added for colour
        // images stays on a depth format.
        if (c.aspect & A::eDepth) {
            image.usage = vk::ImageUsageFlagBits::eTransferDst;
        }
        // The footprint excludes the offset, so it is added here. The first case needs 19 rows of
        // 40 * 4 bytes plus 30 * 4, or 3160, and with the offset of 12 a buffer of 3172 bytes.
        const u64 bytes = c.region.bufferOffset + BufferImageCopySize(c.region, c.format);
        // A layout the copy accepts without a transition: the image is never used.
        const std::string fits = RecordCopy(image, c.region, bytes, c.aspect);
        EXPECT_EQ(fits.find("Validation Error"), std::string::npos) << c.what << "\n" << fits;
        const std::string short_by_one = RecordCopy(image, c.region, bytes - 1, c.aspect);
        // Looks for the specific rule about the buffer size, so that some other validation error
        // cannot make the short copy pass the test.
        EXPECT_NE(short_by_one.find("VUID-vkCmdCopyBufferToImage-pRegions-00171"),
                  std::string::npos)
            << c.what << "\n" << short_by_one;
    }
}

} // namespace
} // namespace vk_barrier_tracker_test
} // namespace Vulkan
