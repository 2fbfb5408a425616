// Buffer lookup and uploads on real guest memory and the software device: CPU writes reach the
// arenas through the page tracking, small reads go through the stream ring, GPU results survive
// uploads, and refused ranges bind null. The arena bytes, read back, are the oracle. Validation
// and synchronisation validation are on.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "buffer_cache_fixture.h"
#include "guest_descriptor.h"
#include "shader_recompiler/resource.h"
#include "shim/memory_manager.h"
#include "shim/ps4_copy.h"
#include "video_core/buffer_cache/buffer_stats.h"

namespace VideoCore {
namespace {

using VideoCore::Test::kGuestBase;
using VideoCore::Test::kPage;

class BufferUpload : public VideoCore::Test::BufferCacheTest {};

TEST_F(BufferUpload, OnlyCpuWrittenPagesReachTheArena) {
    constexpr u32 kSize = 16 * kPage;
    const std::vector<u8> first = Pattern(kSize, 1);
    std::memcpy(Guest(0), first.data(), kSize); // untracked yet: no fault
    EXPECT_EQ(ArenaBytes(0, kSize), first) << "a new range is the CPU's";
    EXPECT_EQ(VideoCore::Test::HostProtection(kGuestBase), "r--") << "uploaded pages are write-protected";

    // The GPU's bytes everywhere, then the CPU writes pages 1, 3 and 5.
    GpuFill(0, kSize, 0xEEEEEEEE);
    const std::vector<u8> second = Pattern(kSize, 2);
    for (u64 page : {1, 3, 5}) {
        CpuWrite(page * kPage, second.data() + page * kPage, kPage);
    }
    const u64 before = UploadBytes();
    const std::vector<u8> bytes = ArenaBytes(0, kSize);
    EXPECT_EQ(UploadBytes() - before, 3 * kPage) << "three pages packed into one staging range";
    for (u64 page = 0; page < 16; ++page) {
        const bool written = page == 1 || page == 3 || page == 5;
        for (u64 at : {u64{0}, kPage / 2, kPage - 1}) {
            const u64 i = page * kPage + at;
            EXPECT_EQ(bytes[i], written ? second[i] : 0xEE) << "page " << page << " byte " << at;
        }
    }
    // Nothing dirty: no copy at all.
    const u64 clean = UploadBytes();
    ArenaBytes(0, kSize);
    EXPECT_EQ(UploadBytes(), clean);
}

TEST_F(BufferUpload, SmallReadsUseTheRingLargerOnesAnArena) {
    const std::vector<u8> bytes = Pattern(2 * 16384 + 1, 3);
    std::memcpy(Guest(0), bytes.data(), bytes.size());
    const auto [ring, ring_offset] = cache->ObtainBuffer(kGuestBase + 100, 16384, false, false);
    ASSERT_EQ(ring, &cache->GetStreamBuffer());
    EXPECT_EQ(ring_offset % instance->UniformMinAlignment(), 0u);
    EXPECT_EQ(cache->Tracker().FindRegion(kGuestBase), nullptr) << "the ring bypasses the tracking";
    // A larger read waits in this thread's copy batch; one of at most INLINE_STREAM_COPY bytes
    // (a vertex buffer of a small draw) is in the ring at once.
    // (Without copy workers every copy is made at once.)
    const bool pooled = Ps4Copy::Enabled();
    const u8* ring_bytes = cache->GetStreamBuffer().MappedData().data();
    EXPECT_TRUE(!pooled || std::memcmp(ring_bytes + ring_offset, bytes.data() + 100, 16384) != 0);
    for (const u32 size : {u32{28}, u32{BufferCache::INLINE_STREAM_COPY}}) {
        const auto [small, small_offset] = cache->ObtainBuffer(kGuestBase + 300, size, false, false);
        ASSERT_EQ(small, &cache->GetStreamBuffer());
        EXPECT_EQ(std::memcmp(ring_bytes + small_offset, bytes.data() + 300, size), 0) << size;
    }
    const u32 above = BufferCache::INLINE_STREAM_COPY + 4;
    const auto [queued, queued_offset] = cache->ObtainBuffer(kGuestBase + 300, above, false, false);
    EXPECT_TRUE(!pooled || std::memcmp(ring_bytes + queued_offset, bytes.data() + 300, above) != 0);
    Ps4Copy::WaitAsync();
    EXPECT_EQ(std::memcmp(ring_bytes + queued_offset, bytes.data() + 300, above), 0);
    EXPECT_EQ(std::memcmp(cache->GetStreamBuffer().MappedData().data() + ring_offset,
                          bytes.data() + 100, 16384),
              0);

    const auto [arena, arena_offset] = cache->ObtainBuffer(kGuestBase + 100, 16385, false, false);
    ASSERT_NE(arena, &cache->GetStreamBuffer());
    EXPECT_EQ(arena_offset, kGuestBase + 100 - arena->CpuAddr());
    const std::vector<u8> read = ReadBack(*arena, arena_offset, 16385);
    EXPECT_EQ(std::memcmp(read.data(), bytes.data() + 100, 16385), 0);

    // With the deferred ring copies off the bytes are copied at once.
    runtime_disabled_optimizations.store(Ps4Toggle::DeferredStreamCopies);
    const auto [direct, direct_offset] = cache->ObtainBuffer(kGuestBase + 20000, 64, false, false);
    ASSERT_EQ(direct, &cache->GetStreamBuffer());
    EXPECT_EQ(std::memcmp(direct->MappedData().data() + direct_offset, bytes.data() + 20000, 64), 0);
}

TEST_F(BufferUpload, WrittenRangesAreGpuModifiedAndReadFromTheArena) {
    const u64 offset = 64 * kPage;
    EXPECT_FALSE(cache->IsRegionGpuModified(kGuestBase + offset, 256));
    const auto [arena, arena_offset] = cache->ObtainBuffer(kGuestBase + offset, 256, true, false);
    ASSERT_NE(arena, &cache->GetStreamBuffer());
    EXPECT_TRUE(cache->IsRegionGpuModified(kGuestBase + offset, 256));
    EXPECT_FALSE(cache->IsRegionGpuModified(kGuestBase + offset + kPage, 256));
    EXPECT_FALSE(cache->IsRegionCpuModified(kGuestBase + offset, 256));

    // Written again with nothing to upload: still GPU-modified, no bytes copied.
    const u64 before = UploadBytes();
    cache->ObtainBuffer(kGuestBase + offset, 256, true, false);
    EXPECT_EQ(UploadBytes(), before);
    EXPECT_TRUE(cache->IsRegionGpuModified(kGuestBase + offset, 256));

    // A small read of GPU-written memory is served by the arena, with the GPU's bytes.
    runtime->FillBuffer(*arena, arena_offset, 256, 0x12345678);
    const auto [read, read_offset] = cache->ObtainBuffer(kGuestBase + offset + 16, 16, false, false);
    EXPECT_EQ(read, arena);
    const std::vector<u8> bytes = ReadBack(*read, read_offset, 16);
    u32 word = 0;
    std::memcpy(&word, bytes.data(), 4);
    EXPECT_EQ(word, 0x12345678u);
}

TEST_F(BufferUpload, LargeUploadsInJobsOrInParallel) {
    // Twelve dirty runs of 256 KiB separated by clean pages: 3 MiB in twelve pieces.
    constexpr u64 kRun = 256 << 10;
    constexpr u64 kStride = kRun + kPage;
    constexpr u32 kSpan = static_cast<u32>(12 * kStride);
    for (const u64 disabled : {u64{0}, u64{Ps4Toggle::DeferredUploads}}) {
        SCOPED_TRACE(disabled);
        runtime_disabled_optimizations.store(disabled);
        const u64 base = disabled == 0 ? 0 : 4ull << 20;
        std::memset(Guest(base), 0, kSpan);
        ArenaBytes(base, kSpan); // clean
        const std::vector<u8> bytes = Pattern(kSpan, 4);
        for (u64 run = 0; run < 12; ++run) {
            CpuWrite(base + run * kStride, bytes.data() + run * kStride, kRun);
        }
        const u64 before = UploadBytes();
        const std::vector<u8> read = ArenaBytes(base, kSpan);
        EXPECT_EQ(UploadBytes() - before, 12 * kRun);
        for (u64 run = 0; run < 12; ++run) {
            EXPECT_EQ(std::memcmp(read.data() + run * kStride, bytes.data() + run * kStride, kRun), 0)
                << run;
            EXPECT_EQ(read[run * kStride + kRun], 0) << "clean page " << run;
        }
    }
}

TEST_F(BufferUpload, PendingReadbacksKeepGpuBytesTheCpuDidNotChange) {
    constexpr u32 kSize = 5 * kPage; // past the ring's limit
    const u64 offset = 128 * kPage;
    const VAddr base = kGuestBase + offset;
    const std::vector<u8> old_guest = Pattern(kSize, 5);
    std::memcpy(Guest(offset), old_guest.data(), kSize);
    ArenaBytes(offset, kSize);
    GpuFill(offset, kSize, 0xEEEEEEEE); // the GPU's result, on its way back

    // Older batch: pages 0-1 snapshot = old guest bytes. Newer batch: page 1 with a snapshot in
    // which byte 300 already holds what the CPU writes below.
    DeferredBatch older;
    older.items.push_back({base, 2 * kPage, 0, 0});
    older.snapshot.assign(old_guest.begin(), old_guest.begin() + 2 * kPage);
    DeferredBatch newer;
    newer.items.push_back({base + kPage, kPage, 0, 0});
    newer.snapshot.assign(old_guest.begin() + kPage, old_guest.begin() + 2 * kPage);
    newer.snapshot[300] = 0x5A;
    EXPECT_FALSE(cache->IsRegionGpuModified(base, kPage));
    cache->PushDeferredReadback(std::move(older));
    cache->PushDeferredReadback(std::move(newer));
    EXPECT_TRUE(cache->IsRegionGpuModified(base, kPage)) << "pending counts as GPU-modified";

    // CPU writes: bytes 100-103 of page 0, byte 300 of page 1 (equal to the newer snapshot),
    // byte 900 of page 1, and all of page 2 (no readback there).
    const u8 four[4] = {1, 2, 3, 4};
    const u8 fa = 0x5A;
    u8 b900 = static_cast<u8>(old_guest[kPage + 900] ^ 0xFF);
    CpuWrite(offset + 100, four, 4);
    CpuWrite(offset + kPage + 300, &fa, 1);
    CpuWrite(offset + kPage + 900, &b900, 1);
    CpuFill(offset + 2 * kPage, 0x77, kPage);

    const u64 before = UploadBytes();
    const std::vector<u8> read = ArenaBytes(offset, kSize);
    EXPECT_EQ(UploadBytes() - before, 4 + 1 + kPage) << "changed bytes and the page outside";
    for (u64 i = 0; i < kSize; ++i) {
        u8 expected = 0xEE;
        if (i >= 100 && i < 104) {
            expected = four[i - 100];
        } else if (i == kPage + 900) {
            expected = b900;
        } else if (i >= 2 * kPage && i < 3 * kPage) {
            expected = 0x77;
        }
        if (read[i] != expected) {
            ADD_FAILURE() << "byte " << i << ": " << int{read[i]} << " instead of " << int{expected};
            break;
        }
    }
}

TEST_F(BufferUpload, RefusedRangesBindNullAndLogOnce) {
    const u64 arena_page = cache->Geometry().arena_page_size;
    struct Case {
        const char* what;
        VAddr address;
        u32 size;
    };
    const Case cases[] = {
        {"ends past 2^40", (1ull << 40) - 16, 32},
        {"wraps", ~u64{0} - 10, 100},
        {"three arena pages", 3 * arena_page - kPage, static_cast<u32>(arena_page + 2 * kPage)},
    };
    for (const Case& c : cases) {
        for (const bool written : {false, true}) {
            const auto [buffer, offset] = cache->ObtainBuffer(c.address, c.size, written, false);
            EXPECT_EQ(buffer, nullptr) << c.what;
            EXPECT_EQ(offset, 0u) << c.what;
        }
    }
    // Two pages are fine: the arena spans both.
    const auto [across, offset] = cache->ObtainBuffer(3 * arena_page - kPage, 2 * kPage, true, false);
    ASSERT_NE(across, nullptr);
    EXPECT_EQ(across->CpuAddr() + offset, 3 * arena_page - kPage);

    const std::string log = watch.Finish();
    for (const Case& c : cases) {
        const std::string line = fmt::format("Buffer range {:#x} + {:#x}", c.address, c.size);
        const size_t first = log.find(line);
        EXPECT_NE(first, std::string::npos) << c.what;
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "once per address: " << c.what;
    }
}

TEST_F(BufferUpload, DmaSynchronisationRefreshesResidentBlocksAndImagesComeFromStaging) {
    const u32 block = cache->Geometry().block_size;
    const std::vector<u8> bytes = Pattern(2 * block, 6);
    std::memcpy(Guest(0), bytes.data(), bytes.size());
    // Made resident by a written request (its new pages are uploaded first) and read back since;
    // then the CPU changes a page and the refresh of the resident blocks brings it over.
    const auto [arena, arena_offset] = cache->ObtainBuffer(kGuestBase, 2 * block, true, false);
    ASSERT_NE(arena, nullptr);
    cache->Tracker().UnmarkRegionAsGpuModified(kGuestBase, 2 * block);
    CpuFill(block + kPage, 0x42, kPage);
    cache->SynchronizeDmaBuffers();
    const std::vector<u8> read = ReadBack(*arena, arena_offset, 2 * block);
    EXPECT_EQ(std::memcmp(read.data(), bytes.data(), block + kPage), 0);
    EXPECT_EQ(read[block + kPage], 0x42);
    EXPECT_EQ(read[block + 2 * kPage - 1], 0x42);

    // An image source over memory the GPU does not hold: a staging copy of guest memory, in
    // one copy below 1 MiB and in 1 MiB chunks above.
    std::memset(Guest(4ull << 20), 0x33, 3ull << 20);
    for (const u32 size : {u32{5000}, u32{(2u << 20) + 17}}) {
        const auto [staging, staging_offset] = cache->ObtainBufferForImage(kGuestBase + (4ull << 20), size);
        ASSERT_NE(staging, nullptr);
        EXPECT_NE(staging, arena);
        Ps4Copy::WaitAsync();
        const u8* mapped = staging->MappedData().data() + staging_offset;
        EXPECT_EQ(mapped[0], 0x33);
        EXPECT_EQ(mapped[size - 1], 0x33);
        EXPECT_EQ(mapped[size / 2], 0x33);
    }
}

TEST_F(BufferUpload, SynchronizedRangesPrintOncePerNewRange) {
    testing::internal::CaptureStdout();
    cache->KeepPageSynchronized(kGuestBase + 0x1800, 0x2000, 0x7b1b18c9); // [0x1800, 0x3800)
    cache->KeepPageSynchronized(kGuestBase + 0x2000, 0x100, 0x7b1b18c9);  // inside: silent
    cache->KeepPageSynchronized(0, 0x100, 1);                             // address 0: ignored
    cache->KeepPageSynchronized(kGuestBase + 0x10000, 0, 1);              // size 0: ignored
    cache->KeepPageSynchronized(kGuestBase + 0x8000, 0x10, 0x7550d841);
    // Whole pages count: the page before the range's start and the page of its end.
    const bool page_of_start = cache->SynchronizedPage(kGuestBase + 0x1000, 4);
    const bool page_of_end = cache->SynchronizedPage(kGuestBase + 0x3C00, 4);
    const bool page_after = cache->SynchronizedPage(kGuestBase + 0x4000, 4);
    const bool ignored = cache->SynchronizedPage(kGuestBase + 0x10000, 4);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(page_of_start);
    EXPECT_TRUE(page_of_end);
    EXPECT_FALSE(page_after);
    EXPECT_FALSE(ignored);
    const std::string expected =
        fmt::format("Readback sync: {:#x} size 8192 (shader 000000007b1b18c9)\n", kGuestBase + 0x1800) +
        fmt::format("Readback sync: {:#x} size 16 (shader 000000007550d841)\n", kGuestBase + 0x8000) +
        fmt::format("Readback sync: CPU write at {:#x}, not deferred\n", kGuestBase + 0x1000) +
        fmt::format("Readback sync: CPU write at {:#x}, not deferred\n", kGuestBase + 0x3C00);
    EXPECT_EQ(out, expected);
}

// Run with VARDENNE_HTILE on and off (read once per process).
TEST_F(BufferUpload, UniformHtileIsFilledOnlyWhenSwitchedOn) {
    const char* htile = std::getenv("VARDENNE_HTILE");
    const bool enabled = htile != nullptr && std::strtol(htile, nullptr, 0) != 0;
    constexpr u32 kSize = 8 * kPage;
    const u64 offset = 256 * kPage;
    const std::vector<u8> bytes = Pattern(kSize, 7);
    std::memcpy(Guest(offset), bytes.data(), kSize);
    // A single-layer depth target without stencil whose HTILE was cleared.
    SurfaceMetadata& metas = texture_cache->GetSurfaceMetadata();
    metas.Register(kGuestBase + offset, 1, SurfaceMetadata::Type::HTile, 1, 1, false);
    metas.Fill(kGuestBase + offset, kSize, 0xFFFFF3F0);
    ASSERT_EQ(metas.HtileWord(kGuestBase + offset, kSize), std::optional<u32>{0xFFFC0000u});

    const auto [buffer, buffer_offset] = cache->ObtainBuffer(kGuestBase + offset, kSize, false, false);
    ASSERT_NE(buffer, nullptr);
    const std::vector<u8> read = ReadBack(*buffer, buffer_offset, kSize);
    if (!enabled) {
        EXPECT_EQ(read, bytes) << "uploaded from guest memory like any range";
        EXPECT_FALSE(cache->IsRegionGpuModified(kGuestBase + offset, kSize));
        return;
    }
    for (u64 i = 0; i < kSize; i += 4) {
        u32 word = 0;
        std::memcpy(&word, read.data() + i, 4);
        ASSERT_EQ(word, 0xFFFC0000u) << i;
    }
    EXPECT_TRUE(cache->IsRegionGpuModified(kGuestBase + offset, kSize)) << "counts as GPU-written";
    const std::string log = watch.Finish();
    EXPECT_NE(log.find(fmt::format("Materialized HTILE address={:#x} bytes={} word=0xfffc0000",
                                   kGuestBase + offset, kSize)),
              std::string::npos);
}

// A texel buffer read at an image's address takes the image's levels, tiled into the arena over
// what guest memory holds; a miss is remembered until the texture cache's registry changes.
TEST_F(BufferUpload, TexelBuffersOverImagesTakeTheImageLevels) {
    using Testing::Descriptor;
    // Both past the ring's limit: smaller read-only ranges never reach the arena.
    const Descriptor linear{.width = 128, .height = 64, .last_level = 2,
                            .address = kGuestBase + (2ull << 20)};
    const Descriptor tiled{.tile_mode = AmdGpu::TileMode::Thin1DThin, .width = 80, .height = 64,
                           .address = kGuestBase + (3ull << 20)};
    for (const Descriptor& d : {linear, tiled}) {
        const Shader::ImageResource resource{};
        TextureCache::ImageDesc desc{Testing::MakeImage(d), resource};
        const ImageInfo info = desc.info;
        SCOPED_TRACE(info.IsTiled() ? "tiled" : "linear");
        ASSERT_GT(info.guest_size, BufferCache::STREAM_THRESHOLD);
        const u64 offset = d.address - kGuestBase;
        const std::vector<u8> image_bytes = Pattern(info.guest_size, 8);
        std::memcpy(Guest(offset), image_bytes.data(), info.guest_size);
        const ImageId id = texture_cache->FindImage(desc);
        ASSERT_TRUE(id);
        texture_cache->UpdateImage(id);
        scheduler->Finish(); // the upload has read guest memory
        // Guest memory changes behind the image (through the backing: the image's pages are
        // watched); the image holds the newer bytes once the GPU has written it.
        const std::vector<u8> stale(info.guest_size, 0x11);
        ASSERT_TRUE(Core::MemoryManager::Instance()->TryWriteBacking(Guest(offset), stale.data(),
                                                                     stale.size()));
        texture_cache->GetImage(id).flags |= ImageFlagBits::GpuModified;

        const auto [arena, arena_offset] =
            cache->ObtainBuffer(d.address, info.guest_size, false, true);
        ASSERT_NE(arena, nullptr);
        const std::vector<u8> read = ReadBack(*arena, arena_offset, info.guest_size);
        const u32 texel = info.num_bits / 8;
        u64 mismatches = 0;
        for (u32 mip = 0; mip < info.resources.levels; ++mip) {
            const auto& level = info.mips_layout[mip];
            const u32 width = std::max(1u, info.size.width >> mip);
            const u32 height = std::max(1u, info.size.height >> mip);
            for (u32 y = 0; y < height; ++y) {
                const u64 row = level.offset + u64{y} * level.pitch * texel;
                for (u64 b = 0; b < u64{width} * texel; ++b) {
                    mismatches += read[row + b] != image_bytes[row + b];
                }
            }
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

// A texel buffer takes an image that starts at its address once the GPU has written it, even
// when an earlier read of the same range found the image not yet written (the write changes no
// registration, so that answer is not remembered); a texel buffer starting inside an image
// keeps the guest bytes.
TEST_F(BufferUpload, AnImageTheGpuWroteAfterAnEarlierReadIsTaken) {
    const Testing::Descriptor d{.width = 128, .height = 64, .address = kGuestBase + (5ull << 20)};
    const Shader::ImageResource resource{};
    TextureCache::ImageDesc desc{Testing::MakeImage(d), resource};
    const u32 size = desc.info.guest_size;
    const u64 offset = d.address - kGuestBase;
    const std::vector<u8> image_bytes = Pattern(size, 9);
    std::memcpy(Guest(offset), image_bytes.data(), size);
    const ImageId id = texture_cache->FindImage(desc);
    ASSERT_TRUE(id);
    texture_cache->UpdateImage(id);
    scheduler->Finish();
    const std::vector<u8> stale(size, 0x11);
    ASSERT_TRUE(Core::MemoryManager::Instance()->TryWriteBacking(Guest(offset), stale.data(), size));
    constexpr u32 kRow = 128 * 4;
    const auto texel_row = [&](VAddr address) {
        const auto [arena, arena_offset] = cache->ObtainBuffer(address, size, false, true);
        EXPECT_NE(arena, nullptr);
        return ReadBack(*arena, arena_offset, kRow);
    };
    const std::vector<u8> guest_row(kRow, 0x11);
    const std::vector<u8> image_row(image_bytes.begin(), image_bytes.begin() + kRow);

    // Never written by the GPU: no image to take.
    const u64 generation = texture_cache->RegistryGeneration();
    EXPECT_EQ(texel_row(d.address), guest_row);
    // Starting inside the image: guest bytes.
    EXPECT_EQ(texel_row(d.address + kRow), guest_row);
    // Written by the GPU now, without any registration: the next read takes the image.
    texture_cache->GetImage(id).flags |= ImageFlagBits::GpuModified;
    EXPECT_EQ(texel_row(d.address), image_row);
    EXPECT_EQ(texture_cache->RegistryGeneration(), generation);
}

// Run with VARDENNE_BUFFER_STATS on and off (read once per process).
TEST_F(BufferUpload, LookupsAreCountedWhenStatisticsAreOn) {
    const u64 key = BufferStats::RegionKey(kGuestBase);
    const auto region = [&] {
        const auto& regions = BufferStats::Global().Regions();
        const auto it = regions.find(key);
        return it != regions.end() ? it->second : BufferStats::Region{};
    };
    const BufferStats::Region before = region();
    cache->ObtainBuffer(kGuestBase + (7ull << 20), 64, false, false);
    // A new range: its five pages are uploaded.
    cache->ObtainBuffer(kGuestBase + (7ull << 20) + 4 * kPage, 20000, false, false);
    const BufferStats::Region after = region();
    const bool enabled = BufferStats::Enabled();
    EXPECT_EQ(after.stream_count - before.stream_count, enabled ? 1u : 0u);
    EXPECT_EQ(after.stream_bytes - before.stream_bytes, enabled ? 64u : 0u);
    EXPECT_EQ(after.arena_count - before.arena_count, enabled ? 1u : 0u);
    EXPECT_EQ(after.arena_bytes - before.arena_bytes, enabled ? 20000u : 0u);
    EXPECT_EQ(after.upload_bytes - before.upload_bytes, enabled ? 5 * kPage : 0u);
}

} // namespace
} // namespace VideoCore
