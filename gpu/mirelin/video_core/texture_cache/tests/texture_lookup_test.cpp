// Image lookup, tracking and refresh over real guest memory (the guest runtime's memory model,
// faults through its handler chain) on the software device with validation and synchronisation
// validation on.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "reference_tiler.h"
#include "shim/ps4_stats.h"
#include "texture_cache_fixture.h"
#include "toggle/toggle.h"

namespace VideoCore {
namespace texture_lookup_test {
namespace {

using namespace Testing;

// Drives the image cache's lookup, page watching and refresh with surfaces described in guest
// memory, and compares the resulting images with bytes computed on the side. The usual path turns
// a Descriptor into a request and an ImageInfo, writes seeded bytes to guest memory, takes an
// image from Find, uploads it, and checks ReadBack through Mismatches. The bytes have to be in
// guest memory before the upload that should see them. Tests that call RefreshImage or the
// tracking methods themselves hold MainLock around those calls. Upload counts come from a shared
// counter, so they are taken as differences.
class TextureLookup : public Testing::TextureCacheTest {};

TEST_F(TextureLookup, LinearSurfacesAreFoundUploadedAndReadBack) {
    const Descriptor surfaces[] = {
        {.width = 64, .height = 32, .last_level = 2, .address = kGuestBase},
        {.format = AmdGpu::DataFormat::Format16, .type = AmdGpu::ImageType::Color2DArray,
         .width = 24, .height = 16, .last_array = 2, .address = kGuestBase + 0x40000},
        {.format = AmdGpu::DataFormat::Format32, .number = AmdGpu::NumberFormat::Float,
         .width = 40, .height = 8, .address = kGuestBase + 0x80000},
        {.format = AmdGpu::DataFormat::Format32_32_32_32, .number = AmdGpu::NumberFormat::Uint,
         .type = AmdGpu::ImageType::Color3D, .width = 8, .height = 8, .depth = 4,
         .address = kGuestBase + 0xC0000},
    };
    // Each surface gets its own seed, so an image that received a neighbouring surface's bytes
    // would not pass the comparison.
    u32 seed = 1;
    for (const Descriptor& d : surfaces) {
        const ImageInfo info = FromDescriptor(d);
        SCOPED_TRACE(vk::to_string(info.pixel_format));
        const Bytes guest = Random(info.guest_size, seed++);
        Write(d.address, guest);
        const ImageId id = Find(Request(d));
        ASSERT_TRUE(id);
        // Find alone is not relied on to fill the image: the upload happens in UpdateImage, after
        // which the dirty bits are expected to be gone and the content can be compared.
        cache->UpdateImage(id);
        EXPECT_FALSE(cache->GetImage(id).flags & ImageFlagBits::Dirty);
        EXPECT_EQ(Mismatches(info, ReadBack(id), guest), 0u);
        // The same request finds the same image.
        EXPECT_EQ(Find(Request(d)), id);
    }
}

// Random bytes serve as the tiled surface, and the reference tiler works out what the same texels
// look like in linear order. The image read back is compared with that linear copy, so the cache's
// own detiling is checked against a separate implementation.
TEST_F(TextureLookup, ATiledSurfaceEqualsItsLinearTwin) {
    const Descriptor d{.tile_mode = AmdGpu::TileMode::Thin1DThin, .width = 40, .height = 24,
                       .address = kGuestBase};
    const ImageInfo info = FromDescriptor(d);
    // Guards the test's purpose: with a linear layout the comparison below would pass without any
    // detiling having run.
    ASSERT_TRUE(info.IsTiled());
    TilingReference::Surface surface = TilingReference::MakeSurface(info.tile_mode, info.num_bits);
    // The descriptor asks for one level, so the reference surface gets a single entry, taken from
    // mip 0 of the cache's own layout and starting at offset 0.
    surface.levels.push_back({info.mips_layout[0].pitch, info.mips_layout[0].height,
                              info.mips_layout[0].size, 0});
    const Bytes tiled = Random(info.guest_size, 21);
    Bytes linear(info.guest_size);
    TilingReference::Detile(surface, tiled, linear);
    Write(d.address, tiled);
    const ImageId id = Find(Request(d));
    cache->UpdateImage(id);
    EXPECT_EQ(Mismatches(info, ReadBack(id), linear), 0u);
}

// Covers both ways a request is answered, the memo and the walk over registered images, and then
// the two matching rules that look past a difference in type or format. The order matters: each
// later request depends on which images the earlier ones registered.
TEST_F(TextureLookup, MemoSlotsAndExactMatches) {
    // Sizes that differ only above bit 14 share a slot.
    EXPECT_EQ(FindImageCacheSlot(kGuestBase, 0x4000, 64, 64, vk::Format::eR8G8B8A8Unorm, 0, false),
              FindImageCacheSlot(kGuestBase, 0xC000, 64, 64, vk::Format::eR8G8B8A8Unorm, 0, false));

    const Descriptor d{.width = 64, .height = 64, .address = kGuestBase};
    const ImageId first = Find(Request(d));
    // Another image with the very same description, registered behind the cache's back.
    ImageId twin;
    {
        const TextureCache::MainLock lock{*cache};
        // InsertImage and RegisterImage are called directly because Find would return the first
        // image instead of making a second one. The twin is added to found by hand for the same
        // reason: it did not come from Find.
        twin = cache->InsertImage(FromDescriptor(d));
        cache->RegisterImage(twin);
        found.push_back(twin);
    }
    // The memo entry survives the registration (no view offsets, its image unchanged) ...
    EXPECT_EQ(Find(Request(d)), first);
    // ... while a walk takes the last exact match.
    runtime_disabled_optimizations.fetch_or(Ps4Toggle::FindImageCache);
    // The same request now gives the other image, which shows that the result above came from the
    // memo and not from the walk.
    EXPECT_EQ(Find(Request(d)), twin);
    // The toggle word is shared, so the bit is cleared again for the lookups that follow. The
    // check in between is a non-fatal EXPECT, so this line runs even when it fails.
    runtime_disabled_optimizations.fetch_and(~u64{Ps4Toggle::FindImageCache});

    // 1 x 1 x 1 matches across image types.
    const Descriptor dot{.width = 1, .height = 1, .address = kGuestBase + 0x100000};
    // The address lies 1 MiB above the 64 x 64 images, so the single texel does not overlap them
    // and only the type rule decides.
    const ImageId dot_id = Find(Request(dot));
    Descriptor dot_1d = dot;
    dot_1d.type = AmdGpu::ImageType::Color1D;
    EXPECT_EQ(Find(Request(dot_1d)), dot_id);

    // A compatible format finds the image unless the format must be exact.
    Descriptor srgb = d;
    srgb.number = AmdGpu::NumberFormat::Srgb;
    srgb.address = kGuestBase + 0x200000;
    Descriptor unorm = srgb;
    unorm.number = AmdGpu::NumberFormat::Unorm;
    // The Unorm image has to exist before the sRGB request; otherwise that request would make an
    // image of its own and there would be nothing compatible to find.
    const ImageId unorm_id = Find(Request(unorm));
    EXPECT_EQ(Find(Request(srgb)), unorm_id);
    // The second argument demands the exact format. The Unorm image at this address no longer
    // qualifies, so another image is made, and the last check shows that the Unorm one stays
    // registered beside it.
    const ImageId exact = Find(Request(srgb), true);
    EXPECT_TRUE(exact);
    EXPECT_NE(exact, unorm_id);
    EXPECT_TRUE(cache->GetImage(unorm_id).flags & ImageFlagBits::Registered);
}

TEST_F(TextureLookup, RequestsWithoutAddressOrLayoutFindNothing) {
    Descriptor no_address{.width = 16, .height = 16, .address = 0};
    Descriptor no_format{.width = 16, .height = 16, .address = kGuestBase};
    // Two rounds make each rejected request twice, so the log checks below can tell a message
    // printed once from one printed for each request.
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(Find(Request(no_address)));
        ImageDesc invalid = Request(no_format);
        // The rejection is set by hand on an otherwise valid request, so the lookup has to refuse
        // it because of this field and not because of its address or size.
        invalid.info.rejection = ImageRejection::InvalidGuestLayout;
        EXPECT_FALSE(cache->FindImage(invalid));
    }
    const std::string log = watch->Finish();
    // Equal first and last positions mean the text occurs at most once. Both are npos when it is
    // missing, so the npos check is needed to prove that it occurs exactly once.
    EXPECT_EQ(log.find("without a guest address"), log.rfind("without a guest address"));
    EXPECT_NE(log.find("without a guest address"), std::string::npos);
    EXPECT_NE(log.find("cannot be laid out"), std::string::npos);
    EXPECT_EQ(log.find("cannot be laid out"), log.rfind("cannot be laid out"));
}

TEST_F(TextureLookup, WatchersCoverTheWholeRangeAndShrinkAtHeadAndTail) {
    // 3 pages from 1 KiB into the first page: four pages touched.
    const Descriptor d{.format = AmdGpu::DataFormat::Format32, .number = AmdGpu::NumberFormat::Uint,
                       .width = 64, .height = 48, .address = kGuestBase + 0x10400};
    const ImageId id = Find(Request(d));
    cache->UpdateImage(id);
    const Image& image = cache->GetImage(id);
    // 64 x 48 texels of 4 bytes are 0x3000 bytes. From 0x10400 they end at 0x13400, which touches
    // the pages at 0x10000, 0x11000, 0x12000 and 0x13000.
    ASSERT_EQ(image.info.guest_size, 3 * kPage);
    for (u64 page = 0; page < 4; ++page) {
        EXPECT_EQ(HostProtection(kGuestBase + 0x10000 + page * kPage), "r--") << page;
    }
    // The first page past the surface stays writable, so guest writes there do not fault on this
    // image's account.
    EXPECT_EQ(HostProtection(kGuestBase + 0x14000), "rw-");
    EXPECT_TRUE(cache->IsUpToDate(id));

    const TextureCache::MainLock lock{*cache};
    // Dropping the head moves the watched start from 0x10400 up to the next page boundary,
    // 0x11000. With part of the range unwatched a guest write could go unnoticed, so the image no
    // longer counts as up to date.
    cache->UntrackImageHead(id);
    EXPECT_EQ(image.track_addr, kGuestBase + 0x11000);
    EXPECT_EQ(HostProtection(kGuestBase + 0x10000), "rw-");
    EXPECT_FALSE(cache->IsUpToDate(id));
    // The tail works the other way: the end 0x13400 is rounded down to 0x13000. The page at
    // 0x12000 lies between the two cuts and stays protected.
    cache->UntrackImageTail(id);
    EXPECT_EQ(image.track_addr_end, kGuestBase + 0x13000);
    EXPECT_EQ(HostProtection(kGuestBase + 0x13000), "rw-");
    EXPECT_EQ(HostProtection(kGuestBase + 0x12000), "r--");
    // Tracking again restores protection on the two pages given up above, not just on what was
    // still watched.
    cache->TrackImage(id);
    EXPECT_EQ(HostProtection(kGuestBase + 0x10000), "r--");
    EXPECT_EQ(HostProtection(kGuestBase + 0x13000), "r--");

    // An image watched over its first page only becomes wholly untracked, maybe dirty, with the
    // hash of its guest bytes.
    const Descriptor one{.format = AmdGpu::DataFormat::Format32, .number = AmdGpu::NumberFormat::Uint,
                         .width = 32, .height = 32, .address = kGuestBase + 0x20000};
    const ImageId small = Find(Request(one));
    cache->TrackImage(small);
    Image& small_image = cache->GetImage(small);
    // The image was not refreshed here, so its dirty bits are cleared by hand, as if its content
    // had been uploaded.
    small_image.flags &= ~ImageFlagBits::Dirty;
    // 32 x 32 texels of 4 bytes fill exactly one page, so once the head page is given up no
    // watched range is left.
    cache->UntrackImageHead(small);
    EXPECT_FALSE(small_image.IsTracked());
    EXPECT_TRUE(small_image.flags & ImageFlagBits::MaybeCpuDirty);
    EXPECT_NE(small_image.hash, 0u);
    EXPECT_EQ(HostProtection(kGuestBase + 0x20000), "rw-");
}

TEST_F(TextureLookup, RefreshUploadsOnlyWhatChanged) {
    const Descriptor d{.width = 32, .height = 32, .last_level = 3, .address = kGuestBase};
    const ImageInfo info = FromDescriptor(d);
    Bytes guest = Random(info.guest_size, 9);
    Write(d.address, guest);
    const ImageId id = Find(Request(d));
    {
        // Untracked: the guest writes below reach memory without the caches' fault path.
        const TextureCache::MainLock lock{*cache};
        cache->RefreshImage(cache->GetImage(id));
    }

    // Maybe dirty: the first check stores the sample hash and uploads, the next one with the
    // same bytes uploads nothing.
    const auto maybe_dirty_refresh = [&] {
        const TextureCache::MainLock lock{*cache};
        cache->GetImage(id).flags |= ImageFlagBits::MaybeCpuDirty;
        // The counter also holds the uploads of earlier work, so the lambda returns only what this
        // one refresh added.
        const u64 before = Ps4Stats::image_upload_bytes.load();
        cache->RefreshImage(cache->GetImage(id));
        return Ps4Stats::image_upload_bytes.load() - before;
    };
    EXPECT_EQ(maybe_dirty_refresh(), info.guest_size);
    EXPECT_EQ(maybe_dirty_refresh(), 0u);
    EXPECT_FALSE(cache->GetImage(id).flags & ImageFlagBits::Dirty);

    // Written by the GPU: the first refresh records every level's hash.
    {
        const TextureCache::MainLock lock{*cache};
        cache->GetImage(id).flags |= ImageFlagBits::GpuModified | ImageFlagBits::CpuDirty;
        cache->RefreshImage(cache->GetImage(id));
    }
    // The GPU's content: every level cleared to one value.
    Image& image = cache->GetImage(id);
    vk::ClearValue white{};
    white.color.float32 = std::array{1.0f, 1.0f, 1.0f, 1.0f};
    // The range starts at level 0, layer 0 and spans 4 levels and 1 layer, which is the whole
    // image since last_level is 3. White reads back as 0xFF in each byte, which tells GPU content
    // from the random guest bytes.
    runtime->ClearImage(&image, {{0, 0}, {4, 1}}, white);
    // The guest changes mip 2 only.
    const ImageInfo::MipInfo& mip2 = info.mips_layout[2];
    const Bytes changed = Random(mip2.size, 77);
    // The expected bytes are kept in step with guest memory, so guest can be compared with mip 2
    // below.
    std::copy(changed.begin(), changed.end(), guest.begin() + mip2.offset);
    Write(d.address + mip2.offset, changed);
    {
        const TextureCache::MainLock lock{*cache};
        // These pages are not watched, so the write above raised no fault and the flag has to be
        // set by hand.
        image.flags |= ImageFlagBits::CpuDirty;
        cache->RefreshImage(image);
    }
    // The last two arguments of Mismatches are the first level and the number of levels. A refresh
    // that uploaded the whole chain would bring back guest bytes in mips 0, 1 and 3 and fail the
    // 0xFF comparisons.
    const Bytes read = ReadBack(id);
    EXPECT_EQ(Mismatches(info, read, guest, 2, 1), 0u) << "mip 2 uploaded";
    EXPECT_EQ(Mismatches(info, read, Bytes(info.guest_size, 0xFF), 0, 2), 0u)
        << "mips 0 and 1 keep the GPU's content";
    EXPECT_EQ(Mismatches(info, read, Bytes(info.guest_size, 0xFF), 3, 1), 0u);
}

TEST_F(TextureLookup, MultisampledSurfacesAreNotRefreshed) {
    const Descriptor d{.type = AmdGpu::ImageType::Color2DMsaa, .width = 16, .height = 16,
                       .address = kGuestBase};
    ImageDesc desc = Request(d);
    // Both sample counts are raised on the request itself, since the descriptor has no field set
    // for them here.
    desc.info.guest_samples = desc.info.num_samples = 4;
    const ImageId id = Find(desc);
    const u64 before = Ps4Stats::image_upload_bytes.load();
    cache->UpdateImage(id);
    EXPECT_EQ(Ps4Stats::image_upload_bytes.load(), before);
    // Compared with the full mask and not just tested for non-zero: the update has to leave all of
    // the dirty bits set.
    EXPECT_EQ(cache->GetImage(id).flags & ImageFlagBits::Dirty, ImageFlagBits::Dirty);
}

TEST_F(TextureLookup, AnUnmappedTailReadsAsZeros) {
    // 16 KiB from 8 KiB before the end of the mapping.
    const u64 address = kGuestBase + Mapped - 0x2000;
    const Descriptor d{.format = AmdGpu::DataFormat::Format32, .number = AmdGpu::NumberFormat::Uint,
                       .width = 64, .height = 64, .address = address};
    const ImageInfo info = FromDescriptor(d);
    Bytes guest = Random(0x2000, 5);
    Write(address, guest);
    // Only the first 0x2000 bytes are mapped. The expected bytes are extended with zeros to the
    // full 64 * 64 * 4 = 0x4000, so the second half of the image has to be zero.
    guest.resize(info.guest_size, 0);
    const ImageId id = Find(Request(d));
    {
        const TextureCache::MainLock lock{*cache};
        cache->RefreshImage(cache->GetImage(id));
    }
    EXPECT_EQ(Mismatches(info, ReadBack(id), guest), 0u);
}

TEST_F(TextureLookup, ARefreshTakesGpuWrittenBytesFromTheBufferArena) {
    // The GPU wrote the surface's range through a buffer; guest memory still holds older bytes.
    const u64 address = kGuestBase + 0x10000;
    const Descriptor d{.format = AmdGpu::DataFormat::Format32, .number = AmdGpu::NumberFormat::Uint,
                       .width = 64, .height = 64, .address = address};
    const ImageInfo info = FromDescriptor(d);
    Write(address, Random(info.guest_size, 12));
    const auto [arena, offset] = buffer_cache->ObtainBuffer(address, info.guest_size, true, false);
    ASSERT_NE(arena, nullptr);
    // Precondition of the test: without the region marked as written by the GPU, the refresh would
    // have no reason to prefer the arena over guest memory.
    ASSERT_TRUE(buffer_cache->IsRegionGpuModified(address, info.guest_size));
    constexpr u32 kWritten = 0x5A5A1234;
    // A buffer fill may not be recorded inside a render pass, so any open one is ended before the
    // command buffer is used.
    scheduler->EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
    // After the cache's own upload into the arena, before every later reader.
    const vk::MemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
    };
    const vk::DependencyInfo dependency{.memoryBarrierCount = 1, .pMemoryBarriers = &barrier};
    cmdbuf.pipelineBarrier2(dependency);
    cmdbuf.fillBuffer(arena->Handle(), offset, info.guest_size, kWritten);
    cmdbuf.pipelineBarrier2(dependency);

    const ImageId id = Find(Request(d));
    {
        const TextureCache::MainLock lock{*cache};
        cache->RefreshImage(cache->GetImage(id));
    }
    const Bytes read = ReadBack(id);
    Bytes expected(info.guest_size);
    // The fill repeats one 32-bit word, so the expected image is built four bytes at a time. Guest
    // memory still holds the random bytes, and a refresh from there would not match.
    for (std::size_t i = 0; i < expected.size(); i += 4) {
        std::memcpy(expected.data() + i, &kWritten, 4);
    }
    EXPECT_EQ(Mismatches(info, read, expected), 0u);
}

TEST_F(TextureLookup, ArrayLayerCeilingIsTheDevicesLimitAndNeverBelow256) {
    struct Row {
        std::optional<u32> reported;
        u32 ceiling;
    };
    // The rows sit around the floor: 255 is raised to 256, 256 stays, and 257 passes through. A
    // missing value and a reported 0 both give 256.
    for (const Row row : {Row{std::nullopt, 256}, Row{0, 256}, Row{255, 256}, Row{256, 256},
                          Row{257, 257}, Row{2048, 2048}}) {
        EXPECT_EQ(ArrayLayerCeiling(row.reported), row.ceiling);
    }
    // The device is asked directly, and the floor of 256 is applied here independently, so the
    // cache's answer is checked against the driver and not against itself.
    const auto properties = instance->GetPhysicalDevice().getImageFormatProperties(
        vk::Format::eR8G8B8A8Unorm, vk::ImageType::e2D, vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eSampled);
    ASSERT_EQ(properties.result, vk::Result::eSuccess);
    const u32 expected = std::max<u32>(properties.value.maxArrayLayers, 256);
    EXPECT_EQ(cache->MaxArrayLayers(), expected);
    // Asked a second time on purpose: a repeated call has to give the same ceiling as the first.
    EXPECT_EQ(cache->MaxArrayLayers(), expected);
}

} // namespace
} // namespace texture_lookup_test
} // namespace VideoCore
