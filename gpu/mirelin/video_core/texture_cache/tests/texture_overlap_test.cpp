// Overlapping surfaces and views of found images over real guest memory, on the software device
// with validation and synchronisation validation on. Contents are read back from the images.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "texture_cache_fixture.h"

namespace VideoCore {
namespace {

using namespace Testing;
using Binding = TextureCache::BindingType;

// Sets up pairs of surfaces that share guest memory and checks which image survives a request,
// which content it ends up with and which view of it is returned. A typical test finds one image,
// uploads it, gives it content that guest memory lacks, then requests an overlapping surface.
// Reading the result back shows whether each level or layer came from the old image or from guest
// memory. This depends on order: the upload comes before the clear or guest write that sets the
// two apart. Later tests cover texture, render target and depth target views with their metadata.
// Helpers upload without page watching, clear to white and age images.
class TextureOverlap : public TextureCacheTest {
protected:
    // The request is taken by value, so the caller's copy keeps its binding and can be reused for
    // another one.
    ImageDesc As(ImageDesc desc, Binding binding) {
        desc.type = binding;
        return desc;
    }
    bool Registered(ImageId id) {
        // Liveness is tested first because a freed image may no longer be looked up; the short
        // circuit keeps GetImage from running on it.
        return cache->IsImageLive(id) && (cache->GetImage(id).flags & ImageFlagBits::Registered);
    }
    // Uploads the image from guest memory without watching its pages, so that later guest
    // writes reach memory only.
    void Upload(ImageId id) {
        {
            // The lock covers only the refresh and is released before the scheduler is waited on.
            const TextureCache::MainLock lock{*cache};
            cache->RefreshImage(cache->GetImage(id));
        }
        // The staging copy of guest memory runs on the copy pool until the submission.
        scheduler->Finish();
    }
    // The GPU's content: every level and layer cleared to white.
    void ClearWhite(ImageId id) {
        Image& image = cache->GetImage(id);
        vk::ClearValue white{};
        white.color.float32 = std::array{1.0f, 1.0f, 1.0f, 1.0f};
        runtime->ClearImage(&image, {{0, 0}, {image.info.resources.levels,
                                              image.info.resources.layers}},
                            white);
    }
    // The bytes of a cleared image: 1.0 in an 8-bit normalised channel is 0xFF, so this fits the
    // 8-bit RGBA surfaces that the tests clear.
    static Bytes White(u64 size) {
        return Bytes(size, 0xFF);
    }
    void AgeTo(ImageId id, u64 ticks) {
        // Flushes until the tick is large enough for the unsigned subtraction below. For 33 ticks
        // it runs until the current tick is at least 41, so the stored last access is at least 8
        // and does not wrap.
        while (scheduler->CurrentTick() < ticks + 8) {
            scheduler->Flush();
        }
        cache->GetImage(id).tick_accessed_last = scheduler->CurrentTick() - ticks;
    }
    static bool Contains(const std::string& text, const std::string& what) {
        return text.find(what) != std::string::npos;
    }
    static std::size_t Count(const std::string& text, const std::string& what) {
        std::size_t count = 0;
        // The search resumes one character after each hit and stops at npos, so a missing text
        // counts as 0.
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1)) {
            ++count;
        }
        return count;
    }
};

// Runs first: the process has clamped nothing yet, so the first 8 clamps are the printed ones.
TEST_F(TextureOverlap, ViewRangesAreClampedToTheImageAndTheFirstEightPrinted) {
    const Descriptor two_levels{.width = 64, .height = 64, .last_level = 1, .address = kGuestBase};
    const Descriptor six_layers{.type = AmdGpu::ImageType::Color2DArray, .width = 16,
                                .height = 16, .depth = 6, .address = kGuestBase + 0x100000};
    const ImageId mips = Find(Request(two_levels));
    const ImageId layers = Find(Request(six_layers));
    // The count belongs to the process, not to the test, so the checks below are relative to this
    // starting value.
    const u32 before = ViewClampReports();

    struct Row {
        ImageId image;
        SubresourceRange requested;
        SubresourceRange clamped;
    };
    const Row rows[] = {
        // mips 3+2 of a 2-level image
        {mips, {{3, 0}, {2, 1}}, {{1, 0}, {1, 1}}},
        // layer count 0 keeps the base layer
        {layers, {{0, 2}, {1, 0}}, {{0, 2}, {1, 1}}},
        {layers, {{0, 9}, {1, 0}}, {{0, 5}, {1, 1}}},
        // a fitting range stays as it is, unprinted
        {layers, {{0, 1}, {1, 5}}, {{0, 1}, {1, 5}}},
    };
    // Clamp messages go to standard output, so the capture has to begin before the first clamp and
    // end after the last.
    testing::internal::CaptureStdout();
    for (const Row& row : rows) {
        // The request is built from the two-level surface even for the layered image, since the
        // row supplies the range and the limits come from the image passed in.
        ImageDesc desc = Request(two_levels);
        desc.view_info.range = row.requested;
        ClampViewRange(desc, cache->GetImage(row.image));
        EXPECT_EQ(desc.view_info.range, row.clamped)
            << row.requested.base.level << "+" << row.requested.extent.levels << " "
            << row.requested.base.layer << "+" << row.requested.extent.layers;
    }
    // Together with the three clamped rows these seven make ten clamps, enough to run past the
    // eight that are printed.
    for (int i = 0; i < 7; ++i) {
        ImageDesc desc = Request(two_levels);
        desc.view_info.range = {{5, 0}, {1, 1}};
        ClampViewRange(desc, cache->GetImage(mips));
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    // All ten are counted although only eight can be printed; the fitting row adds nothing.
    EXPECT_EQ(ViewClampReports(), before + 10);
    // Starting from 0, min(10, 8) lines are printed; starting from 5, only 3. The test on before
    // also keeps 8 - before from wrapping when eight or more clamps have already happened.
    EXPECT_EQ(Count(printed, "Texture cache: view mips"), before < 8 ? std::min(10u, 8 - before)
                                                                      : 0u);
    // The full wording is checked only when this process had clamped nothing before, because
    // otherwise the first row's message may not be among those printed.
    if (before == 0) {
        EXPECT_TRUE(Contains(printed, "Texture cache: view mips 3+2 layers 0+1 clamped to image "
                                      "0x2000000000 (2 mips, 1 layers, R8G8B8A8Unorm; requested "
                                      "R8G8B8A8Unorm)"))
            << printed;
    }
}

TEST_F(TextureOverlap, ARequestAtALevelOfATextureIsAViewOfIt) {
    const Descriptor texture{.width = 256, .height = 256, .last_level = 3, .address = kGuestBase};
    const ImageId id = Find(Request(texture));
    const ImageInfo& info = cache->GetImage(id).info;
    const Descriptor level2{.width = 64, .height = 64,
                            .address = kGuestBase + info.mips_layout[2].offset};
    // A precondition: level 2 of a 256 texel wide chain is 256 >> 2 = 64 wide, and the address is
    // that level's offset, so the request has to be recognised as mip 2.
    ASSERT_EQ(FromDescriptor(level2).MipOf(info), 2);

    ImageDesc desc = Request(level2);
    // FindImage also writes to the request: it moves the view range to the level it found. The
    // request is therefore kept in a variable and read afterwards.
    EXPECT_EQ(cache->FindImage(desc), id);
    EXPECT_EQ(desc.view_info.range.base.level, 2u);
    EXPECT_EQ(desc.view_info.range.extent.levels, 1u);
    // The memo answers the same request with the same view offset ...
    ImageDesc again = Request(level2);
    // A fresh request is used, because the first one already carries level 2 and could not show
    // that the memo supplies it.
    EXPECT_EQ(cache->FindImage(again), id);
    EXPECT_EQ(again.view_info.range.base.level, 2u);

    // ... until the registry changes: an entry with a view offset is retired by any
    // registration, and the walk now finds the surface registered at the level's address.
    ImageId twin;
    {
        const TextureCache::MainLock lock{*cache};
        // Registered by hand, since a lookup for this description would return the mip view of the
        // large texture instead of making an image.
        twin = cache->InsertImage(FromDescriptor(level2));
        cache->RegisterImage(twin);
        found.push_back(twin);
    }
    ImageDesc after = Request(level2);
    EXPECT_EQ(cache->FindImage(after), twin);
    // The twin begins at the requested address, so the view starts at its level 0. A stale memo
    // entry would have given level 2 of the old texture.
    EXPECT_EQ(after.view_info.range.base.level, 0u);
}

TEST_F(TextureOverlap, SameAddressAndLayout) {
    // A smaller request of a compatible format is served by the cached image.
    const Descriptor chain{.width = 64, .height = 64, .last_level = 3, .address = kGuestBase};
    const ImageId cached = Find(Request(chain));
    const Descriptor single{.width = 64, .height = 64, .address = kGuestBase};
    // The single level is the first one of the cached chain, so no new image is needed although
    // the level counts differ.
    EXPECT_EQ(Find(Request(single)), cached);
    Descriptor r32 = single;
    r32.format = AmdGpu::DataFormat::Format32;
    r32.number = AmdGpu::NumberFormat::Float;
    // A 32-bit float texel has the same size as four 8-bit channels, so the existing image can
    // serve it through a view of another format.
    EXPECT_EQ(Find(Request(r32)), cached);

    // Formats that cannot alias: the candidate yields nothing and a second image is made.
    const Descriptor bc1{.format = AmdGpu::DataFormat::FormatBc1, .width = 64, .height = 64,
                         .address = kGuestBase + 0x100000};
    Descriptor bc4 = bc1;
    bc4.format = AmdGpu::DataFormat::FormatBc4;
    const ImageId bc1_id = Find(Request(bc1));
    // BC1 and BC4 both store 8 bytes for each 4 x 4 block, so address, extent and byte size agree
    // and only the format keeps the two apart.
    const ImageId bc4_id = Find(Request(bc4));
    EXPECT_TRUE(bc4_id);
    EXPECT_NE(bc4_id, bc1_id);
    // The refusal does not evict the older image: both stay registered at one address.
    EXPECT_TRUE(Registered(bc1_id));
    EXPECT_EQ(cache->GetImage(bc4_id).info.guest_address, bc1.address);
}

TEST_F(TextureOverlap, MoreLevelsMakeALargerImageHoldingTheOldContent) {
    const Descriptor one_level{.width = 64, .height = 64, .address = kGuestBase};
    const ImageId old_id = Find(Request(one_level));
    Upload(old_id);
    // The white exists only in the image. It is cleared after the upload, so it is the last
    // content the old image receives.
    ClearWhite(old_id);

    Descriptor three_levels = one_level;
    three_levels.last_level = 2;
    const ImageInfo info = FromDescriptor(three_levels);
    const Bytes guest = Random(info.guest_size, 3);
    // Written after the old image was uploaded without watching, so guest memory and the old image
    // now disagree about level 0.
    Write(kGuestBase, guest);
    const ImageId new_id = Find(Request(three_levels));
    EXPECT_NE(new_id, old_id);
    // The old image is gone once its level has been moved into the larger one.
    EXPECT_FALSE(Registered(old_id));
    EXPECT_EQ(cache->GetImage(new_id).info.resources.levels, 3u);
    EXPECT_TRUE(cache->GetImage(new_id).IsTracked());
    // Level 0 has to be white, copied from the old image, while levels 1 and 2 had no image to
    // come from and so hold the guest bytes.
    const Bytes read = ReadBack(new_id);
    EXPECT_EQ(Mismatches(info, read, White(info.guest_size), 0, 1), 0u) << "the old level 0";
    EXPECT_EQ(Mismatches(info, read, guest, 1, 2), 0u) << "levels 1 and 2 from guest memory";
}

TEST_F(TextureOverlap, AFoundImageWithTooFewLevelsIsReplaced) {
    // Four layers of one level hold more bytes than three levels of one layer: the array
    // serves the request by size, but lacks its levels.
    const Descriptor array{.type = AmdGpu::ImageType::Color2DArray, .width = 64, .height = 64,
                           .depth = 4, .address = kGuestBase};
    const ImageId array_id = Find(Request(array));
    const Descriptor chain{.width = 64, .height = 64, .last_level = 2, .address = kGuestBase};
    // Without padding the array takes 4 * 16384 = 65536 bytes and the chain 16384 + 4096 + 1024 =
    // 21504, so a test of size alone would accept the array.
    const ImageId chain_id = Find(Request(chain));
    EXPECT_TRUE(chain_id);
    EXPECT_NE(chain_id, array_id);
    EXPECT_FALSE(Registered(array_id));
    EXPECT_EQ(cache->GetImage(chain_id).info.resources.levels, 3u);
    // The replacement is not silent: the failed resolve is expected in the log, which is collected
    // once the lookups are done.
    EXPECT_TRUE(Contains(watch->Finish(), "Image overlap resolve failed"));
}

TEST_F(TextureOverlap, AnUnplaceableOverlapIsReportedOnceAndKeepsTheOldContent) {
    // A two-slice volume, then four layers of the same rows at its address: same layout,
    // format and tile mode, larger, of another type.
    const Descriptor volume{.type = AmdGpu::ImageType::Color3D, .width = 64, .height = 64,
                            .depth = 2, .address = kGuestBase};
    const Descriptor layers{.type = AmdGpu::ImageType::Color2DArray, .width = 64, .height = 64,
                            .depth = 4, .address = kGuestBase};
    const ImageId volume_id = Find(Request(volume));
    Upload(volume_id);
    ClearWhite(volume_id);
    const ImageInfo info = FromDescriptor(layers);
    const Bytes guest = Random(info.guest_size, 4);
    // Guest memory is changed only after the volume was uploaded and cleared, so white marks what
    // was carried over and random bytes mark what was read from memory.
    Write(kGuestBase, guest);

    const ImageId layers_id = Find(Request(layers));
    ASSERT_TRUE(layers_id);
    EXPECT_NE(layers_id, volume_id);
    EXPECT_FALSE(Registered(volume_id));
    const Bytes read = ReadBack(layers_id);
    // Two slices of 64 * 64 * 4 bytes are 0x8000, exactly half of the four layers, so the boundary
    // between old content and guest bytes falls at this offset.
    const u64 half = info.guest_size / 2;
    EXPECT_TRUE(std::equal(read.begin(), read.begin() + half, White(half).begin()))
        << "the volume's two slices are layers 0 and 1";
    EXPECT_TRUE(std::equal(read.begin() + half, read.end(), guest.begin() + half))
        << "layers 2 and 3 from guest memory";

    // The same conflict again at this address: no second report.
    const Descriptor deeper{.type = AmdGpu::ImageType::Color3D, .width = 64, .height = 64,
                            .depth = 8, .address = kGuestBase};
    const ImageId deeper_id = Find(Request(deeper));
    EXPECT_TRUE(deeper_id);
    // The second conflict is still resolved by dropping the older image; only its report is held
    // back.
    EXPECT_FALSE(Registered(layers_id));

    const std::string log = watch->Finish();
    EXPECT_EQ(Count(log, "Unresolvable image overlap with equal memory address:"), 1u) << log;
    // The figures follow from the first conflict. The old size is 2 * 16384 = 0x8000, the
    // calculated size of 16384 is one slice, so the difference is 16384 or 100 percent, and
    // 0x10000 / 0x8000 gives the ratio 2.00. The merged image ID is the largest 32-bit value,
    // since no merged image existed.
    for (const char* line : {
             "=== OLD IMAGE (cached) ===", "  Address:        0x2000000000",
             "  Size:           0x8000 bytes", "  Format:         R8G8B8A8Unorm",
             "  Type:           10", "  Depth:          2", "  Tile mode:      0x8",
             "  Block size:     32 bits", "  Is block-comp:  0", "  Safe to delete: false",
             "=== NEW IMAGE (requested) ===", "  Array layers:   4", "=== COMPARISON ===",
             "  Same format:           true", "  Same type:             false",
             "  Same BlockDim:         true", "  Old resources <= new:  true (old: 1, new: 1)",
             "  Expected size (calc):  16384 bytes", "  Size ratio (new/old):  2.00x",
             "  Old vs expected diff:  16384 bytes (+100.00%)",
             "  Merged image ID:       4294967295", "  Binding type:          0",
         }) {
        EXPECT_TRUE(Contains(log, line)) << line;
    }
}

// The same contained level is tried twice: first alone, then together with an image at the
// request's own address. Only the second case gives the cache a merged image to copy into, and
// that decides whether the contained image is kept.
TEST_F(TextureOverlap, ContainedLevelsAreFoldedIntoTheMergedImage) {
    const Descriptor chain{.width = 64, .height = 64, .last_level = 2, .address = kGuestBase};
    const ImageInfo info = FromDescriptor(chain);
    const Descriptor level1{.width = 32, .height = 32,
                            .address = kGuestBase + info.mips_layout[1].offset};
    ASSERT_EQ(FromDescriptor(level1).MipOf(info), 1);
    const Bytes guest = Random(info.guest_size, 6);

    // Without a merged image, a contained texture stays and the request is made from guest
    // memory.
    {
        const ImageId inner = Find(Request(level1));
        Write(kGuestBase, guest);
        const ImageId outer = Find(Request(chain));
        EXPECT_NE(outer, inner);
        EXPECT_TRUE(Registered(inner));
        // The surviving inner image was made before the guest bytes were written, so matching
        // guest memory at all levels shows that nothing was taken from it.
        Upload(outer);
        EXPECT_EQ(Mismatches(info, ReadBack(outer), guest), 0u);
        const TextureCache::MainLock lock{*cache};
        // Both images are freed so that the second half starts without them; a remaining chain
        // would answer its requests directly.
        cache->FreeImage(outer);
        cache->FreeImage(inner);
    }

    // With one (level 0 at the request's address expands into it first), level 1 is copied
    // in and freed.
    const Descriptor level0{.width = 64, .height = 64, .address = kGuestBase};
    const ImageId base = Find(Request(level0));
    const ImageId inner = Find(Request(level1));
    Upload(base);
    Upload(inner);
    // Only the contained level is cleared. The base keeps the guest bytes, so white in the merged
    // image can come from this copy alone.
    ClearWhite(inner);
    const ImageId merged = Find(Request(chain));
    EXPECT_FALSE(Registered(base));
    EXPECT_FALSE(Registered(inner));
    // Each level has its own source: level 0 came through the base image, level 1 from the
    // contained one, and level 2 from guest memory because no image held it.
    const Bytes read = ReadBack(merged);
    EXPECT_EQ(Mismatches(info, read, guest, 0, 1), 0u);
    EXPECT_EQ(Mismatches(info, read, White(info.guest_size), 1, 1), 0u) << "level 1 copied in";
    EXPECT_EQ(Mismatches(info, read, guest, 2, 1), 0u);
}

// Follows the two cases of a contained level again, now with the image marked as a render target.
// In both the target is freed, and with a merged image its mark is passed on while its content is
// not.
TEST_F(TextureOverlap, AContainedRenderTargetIsNeverCopied) {
    const Descriptor chain{.width = 64, .height = 64, .last_level = 2, .address = kGuestBase};
    const ImageInfo info = FromDescriptor(chain);
    const Descriptor level0{.width = 64, .height = 64, .address = kGuestBase};
    const Descriptor level1{.width = 32, .height = 32,
                            .address = kGuestBase + info.mips_layout[1].offset};
    const Bytes guest = Random(info.guest_size, 7);
    Write(kGuestBase, guest);

    // Without a merged image the target is freed.
    const ImageId lone_target = Find(Request(level1));
    // The mark is set by hand in place of a real binding, after the lookup and before the
    // overlapping request that reads it.
    cache->GetImage(lone_target).binding.is_target = 1;
    const ImageId lone_request = Find(Request(chain));
    EXPECT_FALSE(Registered(lone_target));
    {
        const TextureCache::MainLock lock{*cache};
        // Removes the chain so that the level requests below make separate images instead of views
        // into it.
        cache->FreeImage(lone_request);
    }

    const ImageId base = Find(Request(level0));
    const ImageId target = Find(Request(level1));
    Upload(base);
    Upload(target);
    // White here is the content that must not turn up in the merged image; guest memory holds
    // random bytes at the same level.
    ClearWhite(target);
    cache->GetImage(target).binding.is_target = 1;
    const ImageId merged = Find(Request(chain));
    EXPECT_FALSE(Registered(base));
    EXPECT_FALSE(Registered(target));
    // The merged image takes over the target mark, so the binding is not forgotten when the old
    // image goes.
    EXPECT_TRUE(cache->GetImage(merged).binding.is_target);
    Upload(merged);
    EXPECT_EQ(Mismatches(info, ReadBack(merged), guest), 0u) << "no level holds the target";
}

TEST_F(TextureOverlap, DepthAndColourOverOneAnother) {
    // A colour surface the GPU holds, sampled as depth: a depth image with its values.
    const Descriptor colour{.format = AmdGpu::DataFormat::Format32,
                            .number = AmdGpu::NumberFormat::Float, .width = 64, .height = 64,
                            .address = kGuestBase};
    const ImageInfo colour_info = FromDescriptor(colour);
    Bytes values(colour_info.guest_size);
    for (u32 i = 0; i < values.size() / 4; ++i) {
        // The 4096 texels get i / 4096, from 0 up to just under 1. These steps are exact in a
        // 32-bit float and lie within the depth range, so the bytes can be compared without a
        // tolerance.
        const float value = static_cast<float>(i) / (values.size() / 4);
        std::memcpy(values.data() + i * 4, &value, 4);
    }
    Write(kGuestBase, values);
    const ImageId colour_id = Find(Request(colour));
    Upload(colour_id);
    // Upload has already waited for the submission, so zeroing guest memory cannot change what was
    // copied into the image.
    Write(kGuestBase, Bytes(values.size(), 0)); // the image, not guest memory, holds them now

    // The second argument asks for the same surface as depth. The description is otherwise
    // unchanged, so the format class alone forces the new image.
    const ImageId depth_id = Find(Request(colour, true));
    ASSERT_TRUE(depth_id);
    EXPECT_NE(depth_id, colour_id);
    EXPECT_FALSE(Registered(colour_id));
    const Image& depth = cache->GetImage(depth_id);
    EXPECT_EQ(depth.info.pixel_format, vk::Format::eD32Sfloat);
    // The content was taken from the colour image, so nothing is left to upload; a refresh from
    // the zeroed guest memory would wipe the values.
    EXPECT_FALSE(depth.flags & ImageFlagBits::Dirty);
    EXPECT_EQ(depth.info.meta_info.htile_clear_mask, 0);
    EXPECT_EQ(Mismatches(depth.info, ReadBack(depth_id), values), 0u);

    // The depth image asked for again as a target: reused. With a stencil plane: recreated.
    const ImageDesc target = As(Request(colour, true), Binding::DepthTarget);
    EXPECT_EQ(Find(target), depth_id);
    ImageDesc with_stencil = target;
    // Format and stencil property are changed together, so that the request describes the added
    // plane consistently.
    with_stencil.info.pixel_format = vk::Format::eD32SfloatS8Uint;
    with_stencil.info.props.has_stencil = 1;
    const ImageId stencil_id = Find(with_stencil);
    EXPECT_NE(stencil_id, depth_id);
    // A depth-only image has no place for stencil, so it is replaced and not kept beside the new
    // one.
    EXPECT_FALSE(Registered(depth_id));
    EXPECT_EQ(cache->GetImage(stencil_id).info.pixel_format, vk::Format::eD32SfloatS8Uint);
}

TEST_F(TextureOverlap, AColourChainOfLayersSampledAsDepthKeepsEveryLevelAndLayer) {
    // Two levels of two layers: the depth image takes the larger counts and every one of them.
    const Descriptor colour{.format = AmdGpu::DataFormat::Format32,
                            .number = AmdGpu::NumberFormat::Float,
                            .type = AmdGpu::ImageType::Color2DArray,
                            .width = 64,
                            .height = 64,
                            .depth = 2,
                            .last_level = 1,
                            .address = kGuestBase};
    const ImageInfo colour_info = FromDescriptor(colour);
    ASSERT_EQ(colour_info.resources.layers, 2u);
    Bytes values(colour_info.guest_size);
    for (u32 i = 0; i < values.size() / 4; ++i) {
        // A cycle of 5000 does not line up with the 4096 texels of a 64 x 64 slice: words 0 and
        // 4096 get 0 and 0.8192. Swapped or repeated layers therefore show up in the comparison.
        const float value = static_cast<float>(i % 5000) / 5000.0f;
        std::memcpy(values.data() + i * 4, &value, 4);
    }
    Write(kGuestBase, values);
    const ImageId colour_id = Find(Request(colour));
    Upload(colour_id);
    // With guest memory zeroed, the values can reach the depth image only through a copy from the
    // colour image.
    Write(kGuestBase, Bytes(values.size(), 0));

    // The request names one level and one layer, fewer than the colour image holds. A depth image
    // of just that size would lose the other level and layer.
    const Descriptor single{.format = AmdGpu::DataFormat::Format32,
                            .number = AmdGpu::NumberFormat::Float,
                            .width = 64,
                            .height = 64,
                            .address = kGuestBase};
    const ImageId depth_id = Find(Request(single, true));
    ASSERT_NE(depth_id, colour_id);
    const Image& depth = cache->GetImage(depth_id);
    EXPECT_EQ(depth.info.pixel_format, vk::Format::eD32Sfloat);
    EXPECT_EQ(depth.info.resources.levels, 2u);
    EXPECT_EQ(depth.info.resources.layers, 2u);
    // Equal sizes are required before the comparison, which walks the depth image's layout over
    // bytes laid out for the colour image.
    ASSERT_EQ(depth.info.guest_size, colour_info.guest_size);
    EXPECT_EQ(Mismatches(depth.info, ReadBack(depth_id), values), 0u);
}

TEST_F(TextureOverlap, OnlyOldImagesGiveWayWhenTheyDoNotFit) {
    // Another row length at the same address: the cached image does not fit the request.
    const Descriptor cached{.width = 64, .height = 64, .address = kGuestBase};
    // 128 x 32 and 64 x 64 texels both take 16384 bytes, so the size agrees and only the row
    // length makes the cached image unsuitable.
    const Descriptor wider{.width = 128, .height = 32, .address = kGuestBase};
    struct Row {
        u64 age;
        bool freed;
    };
    // The rows stand on both sides of the limit: last used 33 ticks ago the old image is freed, at
    // 32 ticks it is still kept and both images share the address.
    for (const Row row : {Row{33, true}, Row{32, false}}) {
        SCOPED_TRACE(row.age);
        const ImageId old_id = Find(Request(cached));
        // Ageing follows the lookup directly, because the stored tick has to be the one the second
        // lookup sees.
        AgeTo(old_id, row.age);
        const ImageId new_id = Find(Request(wider));
        EXPECT_NE(new_id, old_id);
        EXPECT_EQ(Registered(old_id), !row.freed);
        const TextureCache::MainLock lock{*cache};
        for (const ImageId id : {old_id, new_id}) {
            // The old image may already be gone, so registration is tested before freeing. What
            // remains is removed so that the second row starts with no image at this address.
            if (Registered(id)) {
                cache->FreeImage(id);
            }
        }
    }
}

TEST_F(TextureOverlap, TextureViewsAndTheirMemo) {
    const Descriptor d{.width = 64, .height = 64, .address = kGuestBase};
    ImageDesc desc = Request(d);
    const ImageId id = Find(desc);
    TextureCache::ViewMemo memo;
    // The first call has an empty memo, so it searches for the view and fills in the image, its
    // backing and the view for later calls.
    ImageView& view = cache->FindTexture(id, desc, &memo, true);
    Image& image = cache->GetImage(id);
    EXPECT_FALSE(image.flags & ImageFlagBits::Dirty);
    EXPECT_EQ(memo.image_id, id);
    EXPECT_EQ(memo.backing, image.backing);
    ASSERT_TRUE(memo.view_id);
    EXPECT_EQ(&cache->GetImageView(memo.view_id), &view);

    // The memo answers without looking at the view description.
    ImageDesc srgb = desc;
    srgb.view_info.format = vk::Format::eR8G8B8A8Srgb;
    // The sRGB request gets the older view back, so a memo must be used only with the description
    // it was filled for. Without a memo the format is looked at and another view results.
    EXPECT_EQ(&cache->FindTexture(id, srgb, &memo, false), &view);
    EXPECT_NE(&cache->FindTexture(id, srgb, nullptr, false), &view);

    // A new backing (4 samples) retires the memo: the view is searched again, which switches
    // back to the guest's sample count.
    runtime->SetBackingSamples(&image, 4, true);
    ASSERT_NE(memo.backing, image.backing);
    ImageView& again = cache->FindTexture(id, srgb, &memo, false);
    EXPECT_EQ(image.backing->num_samples, 1u);
    EXPECT_EQ(memo.backing, image.backing);
    EXPECT_EQ(&cache->GetImageView(memo.view_id), &again);
    // This time the sRGB format took part in the search, so the result differs from the first view
    // even though the image is back at one sample.
    EXPECT_NE(&again, &view);

    // A storage binding marks the image written by the GPU.
    const ImageDesc storage = As(desc, Binding::Storage);
    // Passed without a memo, so the call goes through the full path and the effect of the storage
    // binding on the flags can be seen.
    std::ignore = cache->FindTexture(id, storage, nullptr, true);
    EXPECT_TRUE(image.flags & ImageFlagBits::GpuModified);
}

TEST_F(TextureOverlap, RenderTargetsRegisterTheirColourMetadata) {
    const Descriptor d{.width = 64, .height = 64, .address = kGuestBase};
    ImageDesc desc = As(Request(d), Binding::RenderTarget);
    const VAddr cmask = kGuestBase + 0x200000;
    desc.info.meta_info.cmask_addr = cmask;
    const ImageId id = Find(desc);
    // Registration of the metadata is tested through this call: the request carries the CMASK
    // address, and the entry found there afterwards names the image as owner by its uid.
    std::ignore = cache->FindRenderTarget(id, desc);
    const Image& image = cache->GetImage(id);
    EXPECT_TRUE(image.flags & ImageFlagBits::GpuModified);
    EXPECT_TRUE(image.usage.render_target);
    EXPECT_EQ(image.info.meta_info.cmask_addr, cmask);
    const SurfaceMetadata& metas = cache->GetSurfaceMetadata();
    ASSERT_TRUE(metas.Find(cmask));
    EXPECT_EQ(metas.Find(cmask)->owner, image.image_uid);
    EXPECT_EQ(metas.Find(cmask)->type, SurfaceMetadata::Type::CMask);
    // A new entry starts with all bits of the clear mask set.
    EXPECT_EQ(metas.Find(cmask)->clear_mask, ~0u);

    // A new CMASK address: the old entry goes.
    desc.info.meta_info.cmask_addr = cmask + 0x1000;
    desc.info.meta_info.fmask_addr = cmask + 0x2000;
    std::ignore = cache->FindRenderTarget(id, desc);
    EXPECT_FALSE(metas.Find(cmask));
    EXPECT_TRUE(metas.Find(cmask + 0x1000));
    ASSERT_TRUE(metas.Find(cmask + 0x2000));
    EXPECT_EQ(metas.Find(cmask + 0x2000)->type, SurfaceMetadata::Type::FMask);
}

TEST_F(TextureOverlap, DepthTargetsHoldTheirStencilMemoryInAPlaceholder) {
    const Descriptor d{.format = AmdGpu::DataFormat::Format32,
                       .number = AmdGpu::NumberFormat::Float,
                       .width = 64,
                       .height = 64,
                       .address = kGuestBase};
    ImageDesc desc = As(Request(d, true), Binding::DepthTarget);
    const VAddr stencil_address = kGuestBase + 0x100000;
    const VAddr htile = kGuestBase + 0x200000;
    desc.info.stencil_addr = stencil_address;
    // One stencil byte for each of the 64 x 64 texels, 4096 in all, at an address of its own apart
    // from the depth data.
    desc.info.stencil_size = 64 * 64;
    desc.info.meta_info.htile_addr = htile;
    const ImageId id = Find(desc);
    std::ignore = cache->FindDepthTarget(id, desc);
    EXPECT_TRUE(cache->GetImage(id).usage.depth_target);
    ASSERT_TRUE(cache->GetSurfaceMetadata().Find(htile));
    EXPECT_EQ(cache->GetSurfaceMetadata().Find(htile)->type, SurfaceMetadata::Type::HTile);

    // The placeholder was made inside FindDepthTarget, so the test looks it up by its address
    // range and adds it to found itself.
    const ImageId placeholder = cache->FindImageFromRange(stencil_address, 64 * 64, false);
    ASSERT_TRUE(placeholder);
    found.push_back(placeholder);
    Image& stencil = cache->GetImage(placeholder);
    // An undefined format marks an image that stands for a memory range; it is tied to the depth
    // image by association and not by content.
    EXPECT_EQ(stencil.info.pixel_format, vk::Format::eUndefined);
    EXPECT_EQ(stencil.info.guest_size, 64u * 64u);
    EXPECT_EQ(cache->GetAssociatedDepth(stencil), id);

    // Found again, not made again.
    const u64 generation = cache->RegistryGeneration();
    // The link is cut by hand so that the next call has something to restore. An unchanged
    // registry generation then shows that the existing placeholder was linked again and no new one
    // registered.
    stencil.DisassociateDepth();
    std::ignore = cache->FindDepthTarget(id, desc);
    EXPECT_EQ(cache->RegistryGeneration(), generation);
    EXPECT_EQ(cache->GetAssociatedDepth(cache->GetImage(placeholder)), id);

    // The depth image gone, the association is dropped.
    {
        const TextureCache::MainLock lock{*cache};
        cache->FreeImage(id);
    }
    Image& orphan = cache->GetImage(placeholder);
    EXPECT_FALSE(cache->GetAssociatedDepth(orphan));
    // The stored uid is expected to be 0 as well, so the placeholder keeps no reference to the
    // freed depth image.
    EXPECT_EQ(orphan.depth_uid, 0u);
}

// Also run with VARDENNE_READBACK_LINEAR=1 (a second entry of this program).
TEST_F(TextureOverlap, LinearReadbackQueuesLinearAndNarrowTargets) {
    const char* value = std::getenv("VARDENNE_READBACK_LINEAR");
    // An unset variable counts as off, and only the first character is examined. The same test
    // body therefore covers both settings.
    const bool on = value != nullptr && value[0] == '1';
    struct Row {
        AmdGpu::TileMode tile_mode;
        u32 width;
        bool queued;
    };
    // The tiled rows differ only in width: 8 is narrow enough to be queued, 16 is not. The linear
    // row has the width that failed as tiled, so its layout alone gets it queued.
    const Row rows[] = {
        {AmdGpu::TileMode::Thin1DThin, 8, true},
        {AmdGpu::TileMode::Thin1DThin, 16, false},
        {AmdGpu::TileMode::DisplayLinearAligned, 16, true},
    };
    u64 address = kGuestBase;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.width);
        const Descriptor d{.tile_mode = row.tile_mode, .width = row.width, .height = 16,
                           .address = address};
        // Each row moves on by 1 MiB, so the targets do not overlap and no row is affected by the
        // image of the one before.
        address += 0x100000;
        const ImageDesc desc = As(Request(d), Binding::RenderTarget);
        const ImageId id = Find(desc);
        std::ignore = cache->FindRenderTarget(id, desc);
        // With the setting off the expected value is false for each row, so the test also proves
        // that no download is queued by default.
        EXPECT_EQ(cache->IsDownloadQueued(id), on && row.queued);
    }
}

} // namespace
} // namespace VideoCore
