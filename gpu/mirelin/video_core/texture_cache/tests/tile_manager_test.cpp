// The tile manager on the software device with validation and synchronisation validation on:
// guest surfaces laid out by the image descriptions, tiled by the CPU reference tiler, detiled
// and uploaded into host images, read back, and written back into guest bytes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "guest_descriptor.h"
#include "reference_tiler.h"
#include "runtime_fixture.h"
#include "shader_recompiler/resource.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/texture_cache/host_shaders/tiling_programs.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/tile_manager.h"

namespace VideoCore {
namespace tile_manager_test {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using AmdGpu::TileMode;
using Bytes = std::vector<u8>;

// Guest bytes sit this far into their buffer, so offsets are exercised.
constexpr u64 GuestOffset = 256;
// Fills output buffers before a write-back, so that a byte still holding it where nothing should
// be written counts as untouched.
constexpr u8 Canary = 0xCD;

using Testing::Descriptor;
using Testing::FromDescriptor;

// A 1D-tiled 32-bit depth target of 40 x 24 texels.
ImageInfo DepthSurface() {
    AmdGpu::DepthBuffer depth{};
    depth.z_info.format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
    depth.z_info.tile_mode_index = static_cast<u32>(TileMode::Depth1DThin);
    depth.z_read_base = 0x2000;
    depth.z_write_base = 0x2000;
    // The depth registers hold the highest 8 x 8 tile index, not a count: 40 / 8 - 1 is 4, 24 / 8
    // - 1 is 2, and the slice has 960 / 64 - 1 = 14.
    depth.depth_size.pitch_tile_max = 40 / 8 - 1;
    depth.depth_size.height_tile_max = 24 / 8 - 1;
    depth.depth_slice.tile_max = 40 * 24 / 64 - 1;
    return ImageInfo{depth, 1, 0, {}, true};
}

struct SurfaceCase {
    const char* name;
    ImageInfo info;
};

// Tests pick entries 0, 1 and 4 by index, so new surfaces belong at the end. The last_level and
// last_array fields are inclusive: last_level 6 gives seven levels, from 80 x 48 down to 1 x 1,
// and last_array 2 gives three layers.
std::vector<SurfaceCase> Surfaces() {
    return {
        {"2D-thin 32-bit mip chain",
         FromDescriptor({.tile_mode = TileMode::Thin2DThin, .width = 80, .height = 48,
                         .last_level = 6})},
        {"3D-thick volume",
         FromDescriptor({.type = ImageType::Color3D, .tile_mode = TileMode::Thick3DThick,
                         .width = 40, .height = 24, .depth = 12, .last_level = 1})},
        {"1D-thin depth", DepthSurface()},
        {"BC1 down to 1x1",
         FromDescriptor({.format = DataFormat::FormatBc1, .tile_mode = TileMode::Thin1DThin,
                         .width = 16, .height = 8, .last_level = 4})},
        {"1D-thin 16-bit array",
         FromDescriptor({.format = DataFormat::Format16, .type = ImageType::Color2DArray,
                         .tile_mode = TileMode::Thin1DThin, .width = 24, .height = 16,
                         .last_array = 2})},
    };
}

// The layout as the reference tiler takes it, pitch and height in elements: the levels of the
// surface's own array mode, and the small levels of a macro-tiled surface tiled in 1D, each part
// from its first level's offset.
struct ReferencePart {
    TilingReference::Surface surface;
    // Byte offset of the part in the surface, the same in the linear and the tiled layout.
    u64 base = 0;
};

std::vector<ReferencePart> ReferenceOf(const ImageInfo& info) {
    const u32 levels = info.resources.levels;
    // Without macro tiling the split is the level count, so everything falls into the first part.
    // The minimum covers surfaces whose levels all stay in the macro mode: first_micro_level may
    // then lie past the last level.
    const u32 split = AmdGpu::IsMacroTiled(info.array_mode)
                          ? std::min(info.first_micro_level, levels)
                          : levels;
    std::vector<ReferencePart> parts;
    for (const auto& [first, count, array_mode] :
         {std::tuple{0u, split, info.array_mode},
          std::tuple{split, levels - split, MicroArrayModeOf(info.array_mode)}}) {
        // Either part can be empty: the second when no level drops to 1D tiling, the first when
        // even level 0 does.
        if (count == 0) {
            continue;
        }
        ReferencePart& part = parts.emplace_back();
        part.surface = {
            .tile_mode = info.tile_mode,
            .array_mode = array_mode,
            .bpp = info.num_bits,
            .num_samples = info.guest_samples,
            .bank_swizzle = info.bank_swizzle,
        };
        part.base = info.mips_layout[first].offset;
        // Offsets in params count from the part's first level, so the part's own offset is kept
        // separately in base. Adding it here as well would count it twice.
        const TilingInfo params = MakeTilingInfo(info, first, count);
        for (u32 level = 0; level < count; ++level) {
            const auto& mip = params.mips[level];
            part.surface.levels.push_back({mip.pitch, mip.height, mip.size, mip.offset});
        }
    }
    return parts;
}

Bytes ReferenceDetile(const ImageInfo& info, const Bytes& tiled) {
    // Starts out zeroed, and bytes that belong to no texel may stay so; comparisons therefore go
    // through ForEachExtentByte.
    Bytes linear(info.guest_size);
    for (const ReferencePart& part : ReferenceOf(info)) {
        // Both spans start at the part's base, since the levels have the same offsets before and
        // after detiling.
        TilingReference::Detile(part.surface, std::span{tiled}.subspan(part.base),
                                std::span{linear}.subspan(part.base));
    }
    return linear;
}

// For every linear byte, the tiled byte it belongs at.
TilingReference::ByteMapping ReferenceMap(const ImageInfo& info) {
    // Entries start empty and stay so where no part places a byte, so callers must check before
    // reading one.
    TilingReference::ByteMapping map(info.guest_size);
    for (const ReferencePart& part : ReferenceOf(info)) {
        const u64 bytes = info.guest_size - part.base;
        const TilingReference::ByteMapping part_map =
            TilingReference::ByteMap(part.surface, bytes, bytes);
        for (u64 i = 0; i < bytes; ++i) {
            // Positions within a part are relative on both sides. With a base of 1024, a part that
            // maps 4 to 20 gives map[1028] = 1044. Empty entries are skipped, so a later part does
            // not erase what an earlier one set.
            if (part_map[i]) {
                map[part.base + i] = part.base + *part_map[i];
            }
        }
    }
    return map;
}

// Guest bytes: random, or for depth surfaces random floats in [0, 1] (a depth upload of other
// values is undefined).
Bytes GuestBytes(const ImageInfo& info, u32 seed) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng{seed};
    Bytes bytes(info.guest_size);
    // Fills whole words; up to three bytes left over at the end would stay zero.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        u32 word = rng();
        if (info.props.is_depth) {
            // The top 24 bits divided by 2^24 are exact in a float and stay below 1: the largest
            // is 16777215 / 16777216.
            const float value = static_cast<float>(word >> 8) / static_cast<float>(1u << 24);
            std::memcpy(&word, &value, 4);
        }
        std::memcpy(&bytes[i], &word, 4);
    }
    return bytes;
}

// Calls f(linear byte) for every byte of the texels inside the image's level extents (the rest
// of a level's rows and slices is padding).
template <typename F>
void ForEachExtentByte(const ImageInfo& info, F&& f) {
    // For block formats num_bits counts the bits of a block, so texel_bytes is the size of one
    // element and the loops below step in blocks.
    const u32 texel_bytes = info.num_bits / 8;
    const u32 block = info.props.is_block ? 4 : 1;
    const TilingInfo params = MakeTilingInfo(info, 0, info.resources.levels);
    for (u32 level = 0; level < info.resources.levels; ++level) {
        const auto& mip = params.mips[level];
        // The extent is halved in texels first, then rounded up to blocks. A BC1 level of 16 >> 3
        // = 2 texels gives (2 + 3) / 4 = 1 block, where plain division would give none.
        const u32 width = (std::max(info.size.width >> level, 1u) + block - 1) / block;
        const u32 height = (std::max(info.size.height >> level, 1u) + block - 1) / block;
        // A volume loses slices from level to level, while an array keeps its layers on all of
        // them.
        const u32 slices = info.props.is_volume ? std::max(info.size.depth >> level, 1u)
                                                : info.resources.layers;
        for (u32 slice = 0; slice < slices; ++slice) {
            for (u32 y = 0; y < height; ++y) {
                for (u32 x = 0; x < width; ++x) {
                    // Steps by the padded pitch and height of the level, though the loops stop at
                    // its visible extent. The 64-bit slice widens the whole product.
                    const u64 texel = (u64{slice} * mip.height + y) * mip.pitch + x;
                    for (u32 byte = 0; byte < texel_bytes; ++byte) {
                        f(mip.offset + texel * texel_bytes + byte);
                    }
                }
            }
        }
    }
}

class TileManagerSuite : public Vulkan::Testing::RuntimeSuite {
protected:
    std::unique_ptr<Buffer> GuestBuffer(const Bytes& tiled, u8 fill = 0) {
        // Leaves GuestOffset bytes free on both sides of the surface, so that writes before or
        // after it stay inside the buffer and can be noticed.
        auto buffer = std::make_unique<Buffer>(*instance, 0, tiled.size() + 2 * GuestOffset,
                                               MemoryType::HostUncached);
        // The fill covers the whole buffer first, so the margins keep it once the surface is
        // copied in.
        std::memset(buffer->MappedData().data(), fill, buffer->SizeBytes());
        std::memcpy(buffer->MappedData().data() + GuestOffset, tiled.data(), tiled.size());
        // Makes the host's writes visible to the device even if the memory is not coherent.
        buffer->Flush(0, VK_WHOLE_SIZE);
        return buffer;
    }

    // Runs what was recorded and returns the buffer's bytes from GuestOffset.
    Bytes ReadGuest(const Buffer& buffer, u64 size) {
        // The recorded work has to be finished and the mapping invalidated before the host reads,
        // or stale bytes could come back.
        Vulkan::Testing::FinishForHostRead(runtime, scheduler);
        buffer.Invalidate(0, VK_WHOLE_SIZE);
        const u8* data = buffer.MappedData().data() + GuestOffset;
        // The size may exceed the surface by up to GuestOffset bytes, which takes in the margin
        // behind it.
        return {data, data + size};
    }

    // The image's levels read back in the surface's linear layout.
    Bytes ReadLinear(Image& image) {
        const LevelCopies copies = MakeLevelCopies(image.info, image.info.resources.levels);
        return Download(image, copies, image.info.guest_size);
    }

    // Detiles the guest bytes and uploads them with the texture cache's per-level regions.
    void DetileAndUpload(Image& image, const Buffer& guest) {
        const auto [linear, offset] = tiles.DetileImage(&guest, GuestOffset, image.info);
        LevelCopies copies = MakeLevelCopies(image.info, image.info.resources.levels);
        for (vk::BufferImageCopy& copy : copies) {
            // The regions are laid out from the start of the surface, while the detiled data
            // begins at offset in the returned buffer, so every region has to be shifted.
            copy.bufferOffset += offset;
        }
        runtime.UploadImage(&image, *linear, copies);
    }

    // Declared before the tile manager, which takes it by reference: members are built in this
    // order and destroyed in reverse.
    StreamBuffer stream{*instance, scheduler, MemoryType::Stream, 1 << 20};
    TileManager tiles{*instance, scheduler, runtime, stream};
    ImageViewSlots views;
};

// Texel bytes inside the level extents that differ, with the first one described.
struct Mismatch {
    u64 count = 0;
    std::string first;
};

TEST_F(TileManagerSuite, DetiledUploadsAndTiledWriteBacksMatchTheReference) {
    u32 seed = 1;
    for (const SurfaceCase& surface : Surfaces()) {
        SCOPED_TRACE(surface.name);
        const ImageInfo& info = surface.info;
        ASSERT_TRUE(info.IsValid() && info.IsTiled());
        // Makes sure that a macro-tiled chain really has small levels, so that both parts of
        // ReferenceOf are exercised.
        if (AmdGpu::IsMacroTiled(info.array_mode) && info.resources.levels > 1) {
            EXPECT_LT(info.first_micro_level, info.resources.levels) << "no level tiled in 1D";
        }
        const Bytes tiled = GuestBytes(info, seed++);
        const Bytes expected = ReferenceDetile(info, tiled);

        Image image{*instance, runtime, views, info};
        const std::unique_ptr<Buffer> guest = GuestBuffer(tiled);
        DetileAndUpload(image, *guest);
        const Bytes linear = ReadLinear(image);
        Mismatch detiled;
        ForEachExtentByte(info, [&](u64 byte) {
            // The increment runs just for differing bytes, and its old value is 0 once, so the
            // text describes the first mismatch.
            if (linear[byte] != expected[byte] && detiled.count++ == 0) {
                detiled.first = "linear byte " + std::to_string(byte);
            }
        });
        EXPECT_EQ(detiled.count, 0u) << detiled.first;

        // Back into guest bytes: every byte of a texel inside the extents lands where the
        // reference puts it, with the guest's own value.
        const std::unique_ptr<Buffer> out = GuestBuffer(Bytes(info.guest_size, Canary), Canary);
        LevelCopies copies = MakeLevelCopies(info, info.resources.levels);
        tiles.TileImage(image, copies, out.get(), GuestOffset);
        const Bytes written = ReadGuest(*out, info.guest_size);
        const TilingReference::ByteMapping map = ReferenceMap(info);
        Mismatch retiled;
        ForEachExtentByte(info, [&](u64 byte) {
            // Guards the dereference below. In a lambda the fatal assertion returns from that call
            // alone, so the walk goes on with the next byte.
            ASSERT_TRUE(map[byte].has_value());
            const u64 at = *map[byte];
            if (written[at] != tiled[at] && retiled.count++ == 0) {
                retiled.first = "tiled byte " + std::to_string(at);
            }
        });
        EXPECT_EQ(retiled.count, 0u) << retiled.first;
    }
}

TEST_F(TileManagerSuite, DispatchesSplitAtTheGroupLimitConvertEveryTexel) {
    // A limit this small breaks the conversion into many dispatches, whose starting positions have
    // to join up without gaps or overlaps.
    tiles.LimitGroupsPerDispatch(7);
    const ImageInfo info = Surfaces()[0].info;
    const Bytes tiled = GuestBytes(info, 3);
    const Bytes expected = ReferenceDetile(info, tiled);
    Image image{*instance, runtime, views, info};
    const std::unique_ptr<Buffer> guest = GuestBuffer(tiled);
    DetileAndUpload(image, *guest);
    const Bytes linear = ReadLinear(image);
    u64 mismatches = 0;
    ForEachExtentByte(info, [&](u64 byte) { mismatches += linear[byte] != expected[byte]; });
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(TileManagerSuite, WriteBackOfFewerLevelsLeavesTheOthersAlone) {
    const ImageInfo info = Surfaces()[0].info;
    const Bytes tiled = GuestBytes(info, 7);
    Image image{*instance, runtime, views, info};
    const std::unique_ptr<Buffer> guest = GuestBuffer(tiled);
    DetileAndUpload(image, *guest);

    const std::unique_ptr<Buffer> out = GuestBuffer(Bytes(info.guest_size, Canary), Canary);
    // Requests level 0 alone although the image holds the whole chain.
    LevelCopies copies = MakeLevelCopies(info, 1);
    tiles.TileImage(image, copies, out.get(), GuestOffset);
    // Reads GuestOffset bytes more than the surface has, so the margin after it is checked along
    // with the remaining levels.
    const Bytes written = ReadGuest(*out, info.guest_size + GuestOffset);
    const u32 level1 = info.mips_layout[1].offset;
    EXPECT_TRUE(std::all_of(written.begin() + level1, written.end(),
                            [](u8 byte) { return byte == Canary; }))
        << "levels past the written one, or the bytes after the surface, were touched";
    // The canary check alone would also pass if nothing had been written at all.
    EXPECT_NE(written[0], Canary) << "level 0 was not written";
}

TEST_F(TileManagerSuite, GuestWriteRightAfterADetileWaitsForItsRead) {
    const ImageInfo info = Surfaces()[0].info;
    const Bytes tiled = GuestBytes(info, 11);
    const Bytes expected = ReferenceDetile(info, tiled);
    Image image{*instance, runtime, views, info};
    const std::unique_ptr<Buffer> guest = GuestBuffer(tiled);

    // This records a read of the guest bytes that has not run yet when the fill below overwrites
    // them. Without a dependency between the two, the detile could pick up zeros.
    const auto [linear, offset] = tiles.DetileImage(guest.get(), GuestOffset, info);
    // The buffer cache's next upload into the same guest bytes.
    runtime.FillBuffer(*guest, GuestOffset, info.guest_size, 0);
    LevelCopies copies = MakeLevelCopies(info, info.resources.levels);
    for (vk::BufferImageCopy& copy : copies) {
        copy.bufferOffset += offset;
    }
    runtime.UploadImage(&image, *linear, copies);
    const Bytes read = ReadLinear(image);
    u64 mismatches = 0;
    ForEachExtentByte(info, [&](u64 byte) { mismatches += read[byte] != expected[byte]; });
    EXPECT_EQ(mismatches, 0u);
    // Shows that the fill did take effect, so the correct texels above did not come from a skipped
    // write.
    EXPECT_EQ(ReadGuest(*guest, info.guest_size), Bytes(info.guest_size, 0));
}

TEST_F(TileManagerSuite, OnePipelinePerKeyAndDirection) {
    // With a single level just one array mode is involved, so one detile needs exactly one
    // pipeline.
    const ImageInfo info =
        FromDescriptor({.tile_mode = TileMode::Thin2DThin, .width = 80, .height = 48});
    const std::unique_ptr<Buffer> guest = GuestBuffer(Bytes(info.guest_size, 0));
    Image image{*instance, runtime, views, info};
    DetileAndUpload(image, *guest);
    EXPECT_EQ(tiles.NumPipelines(), 1u);
    DetileAndUpload(image, *guest);
    EXPECT_EQ(tiles.NumPipelines(), 1u);

    LevelCopies copies = MakeLevelCopies(info, info.resources.levels);
    tiles.TileImage(image, copies, guest.get(), GuestOffset);
    // The same key in the other direction needs a program of its own.
    EXPECT_EQ(tiles.NumPipelines(), 2u);

    // Another array mode of the same tile mode, width and samples is another key.
    ImageInfo other = info;
    other.array_mode = AmdGpu::ArrayMode::Array2DTiledThick;
    (void)tiles.DetileImage(guest.get(), GuestOffset, other);
    EXPECT_EQ(tiles.NumPipelines(), 3u);
    // The recorded work uses the image and buffers local to this test, so it has to finish before
    // they are destroyed.
    scheduler.Finish();
}

TEST_F(TileManagerSuite, UntiledAndUnconvertibleSurfacesPassThrough) {
    ImageInfo linear = FromDescriptor({.tile_mode = TileMode::DisplayLinearAligned, .width = 64,
                                       .height = 8});
    ASSERT_FALSE(linear.IsTiled());
    ImageInfo four_bits = Surfaces()[4].info;
    four_bits.num_bits = 4;
    ImageInfo no_bits = Surfaces()[1].info;
    no_bits.num_bits = 0;
    ImageInfo three_samples = Surfaces()[0].info;
    three_samples.guest_samples = 3;
    const std::unique_ptr<Buffer> guest = GuestBuffer(Bytes(1 << 16, 0));
    // The 4-bit surface is passed twice on purpose: the second call must not warn again, which the
    // count at the end relies on.
    for (const ImageInfo* info : {&linear, &four_bits, &four_bits, &no_bits, &three_samples}) {
        const u64 barriers = runtime.BarriersRecorded();
        const auto [buffer, offset] = tiles.DetileImage(guest.get(), GuestOffset, *info);
        // Passing through means that the caller gets its own buffer and offset back, with no
        // barrier recorded or left pending.
        EXPECT_EQ(buffer, guest.get());
        EXPECT_EQ(offset, GuestOffset);
        EXPECT_EQ(runtime.BarriersRecorded(), barriers);
        EXPECT_FALSE(runtime.PendingMemoryBarrier().srcStageMask);
    }
    EXPECT_EQ(tiles.NumPipelines(), 0u);

    // An untiled write-back is a download straight into the guest bytes.
    Image image{*instance, runtime, views, linear};
    const Bytes bytes = GuestBytes(linear, 5);
    LevelCopies upload = MakeLevelCopies(linear, 1);
    Upload(image, bytes, upload);
    const std::unique_ptr<Buffer> out = GuestBuffer(Bytes(linear.guest_size, Canary), Canary);
    LevelCopies copies = MakeLevelCopies(linear, 1);
    // The regions are changed in place: their offsets come back moved by GuestOffset, ready for a
    // direct copy into the guest buffer.
    tiles.TileImage(image, copies, out.get(), GuestOffset);
    EXPECT_EQ(copies[0].bufferOffset, GuestOffset);
    EXPECT_EQ(ReadGuest(*out, linear.guest_size), bytes);
    EXPECT_EQ(tiles.NumPipelines(), 0u);

    const std::string log = watch.Finish();
    std::size_t warnings = 0;
    for (std::size_t at = log.find("No tiling program"); at != std::string::npos;
         at = log.find("No tiling program", at + 1)) {
        ++warnings;
    }
    // Four calls had no program, but the repeated one stays silent, and the linear surface needs
    // none: 4 - 1 = 3.
    EXPECT_EQ(warnings, 3u) << "one per tile mode and width: " << log;
}

TEST(TilingParameters, BlockLevelsCountBlocksAndNeverZero) {
    ImageInfo info{};
    info.props.is_block = 1;
    info.props.is_volume = 1;
    info.size = {8, 8, 3};
    info.resources = {3, 1};
    info.bank_swizzle = 5;
    info.mips_layout[0] = {512, 32, 32, 0};
    // A pitch of 6 and a height of 5 texels round up to 2 x 2 blocks. Level 0 has 32 / 4 = 8
    // blocks each way, taken from this layout and not from the 8-texel size.
    info.mips_layout[1] = {512, 6, 5, 512};
    info.mips_layout[2] = {512, 2, 1, 1024};
    const TilingInfo params = MakeTilingInfo(info, 0, 2);
    EXPECT_EQ(params.bank_swizzle, 5u);
    EXPECT_EQ(params.num_slices, 3u);
    EXPECT_EQ(params.num_mips, 2u);
    EXPECT_EQ(params.mips[0].pitch, 8u);
    EXPECT_EQ(params.mips[0].height, 8u);
    EXPECT_EQ(params.mips[1].pitch, 2u);
    EXPECT_EQ(params.mips[1].height, 2u);
    EXPECT_EQ(params.mips[1].offset, 512u);
    // The description has a third level, but two were asked for, so its entry is not filled in.
    EXPECT_EQ(params.mips[2].size, 0u) << "levels past num_mips stay zero";
    // From a later level on, offsets count from that level.
    const TilingInfo tail = MakeTilingInfo(info, 2, 1);
    EXPECT_EQ(tail.num_mips, 1u);
    EXPECT_EQ(tail.mips[0].offset, 0u);
    EXPECT_EQ(tail.mips[0].pitch, 1u);
    EXPECT_EQ(tail.mips[0].height, 1u);
}

} // namespace
} // namespace tile_manager_test
} // namespace VideoCore
