// Invalidation of images by CPU, host and GPU writes, unmapping, and readbacks of GPU-written
// images into guest memory (at once and deferred), over real guest memory with the command
// processor running, on the software device with validation and synchronisation validation on.
// Runs with VARDENNE_READBACK_LINEAR=1: render targets that are linear or narrow are queued.
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "texture_cache_fixture.h"
#include "video_core/amdgpu/liverpool.h"

namespace VideoCore {
namespace texture_readback_test {
namespace {

using namespace Testing;
using Binding = TextureCache::BindingType;
using Test::OnFaultingThread;

// What the rasterizer's fault entry points do with the cache: a write fault invalidates the
// faulting bytes, a read fault completes the readbacks covering them.
bool OnWrite(void* context, VAddr address) {
    // The raw context pointer is the cache bound in SetUp, so the handler may run only while that
    // cache is alive.
    auto* cache = static_cast<TextureCache*>(context);
    // Takes up to eight bytes from the faulting address as written, cut at the page end: at page
    // offset 0xFFC that leaves 4 bytes, so the next page is not invalidated by a write that did
    // not fault there.
    const u64 size = std::min<u64>(8, kPage - (address & (kPage - 1)));
    // Resolved before the invalidation, so that a GPU copy still on its way lands before the CPU's
    // store. In the other order it could overwrite the newly written bytes.
    cache->ResolveReadbacks(address, size, false, ReadbackSource::CpuWrite);
    cache->InvalidateMemory(address, size);
    // Reports the fault as handled whether or not a readback covered the bytes, because a write to
    // a tracked page is expected even with nothing queued.
    return true;
}
bool OnRead(void* context, VAddr address, u64 size) {
    // The result doubles as the handler's answer: it is false when no pending readback covers the
    // range, which leaves the fault unhandled here.
    return static_cast<TextureCache*>(context)->ResolveReadbacks(address, size, false,
                                                                 ReadbackSource::CpuRead);
}

constexpr std::array<u8, 4> Red{0xFF, 0x00, 0x00, 0xFF};
constexpr std::array<u8, 4> Green{0x00, 0xFF, 0x00, 0xFF};

// Binds the cache's fault handling to the rasterizer for the length of a test, so that a load or
// store on a protected guest page goes through OnRead or OnWrite. Readbacks are deferred unless a
// derived fixture overrides Deferred.
class TextureReadback : public TextureCacheTest {
protected:
    static void SetUpTestSuite() {
        TextureCacheTest::SetUpTestSuite();
        // Runs once for each suite built on this fixture, so an existing command processor is kept
        // rather than replaced.
        if (command_processor == nullptr) {
            command_processor = new AmdGpu::Liverpool();
        }
    }
    // Read by SetUp, which runs after construction, so the override in a derived fixture takes
    // effect.
    virtual bool Deferred() const {
        return true;
    }
    void SetUp() override {
        // Overwrites any earlier value, since suites with both settings can run in one process and
        // would otherwise inherit each other's mode. It is set before the base SetUp so that the
        // setup already runs under the chosen mode.
        setenv("VARDENNE_DEFERRED_READBACK", Deferred() ? "1" : "0", 1);
        TextureCacheTest::SetUp();
        // Bound after the base SetUp, when the cache pointer is there to hand over.
        rasterizer.SetWriteHandler(OnWrite, cache.get());
        rasterizer.SetReadHandler(OnRead, cache.get());
    }
    void TearDown() override {
        TextureCacheTest::TearDown();
        // Drops the raw cache pointer, so that none is carried over into the next test, whose
        // SetUp binds its own.
        rasterizer.SetWriteHandler(nullptr, nullptr);
        rasterizer.SetReadHandler(nullptr, nullptr);
    }

    // A linear RGBA8 render target found, brought up to date and cleared on the GPU.
    ImageId Target(VAddr address, u32 width, u32 height, std::array<u8, 4> colour) {
        const Descriptor d{.width = width, .height = height, .address = address};
        ImageDesc desc = Request(d);
        // Has to be set before Find, as the lookup takes the binding type from the request.
        desc.type = Binding::RenderTarget;
        const ImageId id = Find(desc);
        // Called for its effect on the image, not for its result. It comes before the clear, since
        // bringing the image up to date afterwards could replace the cleared texels with guest
        // bytes.
        std::ignore = cache->FindRenderTarget(id, desc);
        vk::ClearValue clear{};
        for (u32 i = 0; i < 4; ++i) {
            // The colours use just 0x00 and 0xFF, which become exactly 0.0 and 1.0, so the bytes
            // read back can be compared without rounding.
            clear.color.float32[i] = colour[i] / 255.0f;
        }
        runtime->ClearImage(&cache->GetImage(id), {{0, 0}, {1, 1}}, clear);
        return id;
    }
    // Compares byte i with colour[i % 4], so the range has to start on a texel; an empty range
    // passes. It loads straight from guest memory and would fault on a protected page, so the
    // tests use it where the readback is finished, refused or cancelled.
    static bool Holds(VAddr address, u64 size, std::array<u8, 4> colour) {
        const u8* bytes = reinterpret_cast<const u8*>(address);
        for (u64 i = 0; i < size; ++i) {
            if (bytes[i] != colour[i % 4]) {
                return false;
            }
        }
        return true;
    }
    static bool AllZero(VAddr address, u64 size) {
        return Holds(address, size, {0, 0, 0, 0});
    }
};

// With deferral off, ProcessDownloadImages itself puts the data into guest memory and leaves no
// entry behind for a later fault to resolve.
class TextureReadbackAtOnce : public TextureReadback {
protected:
    bool Deferred() const override {
        return false;
    }
};

// Reads one of two pending pages and expects both to be completed, as the entries were submitted
// together.
TEST_F(TextureReadback, ACpuReadOfAPendingReadbackWaitsForItAndRetiresTheQueue) {
    const VAddr first = kGuestBase + 0x10000;
    const VAddr second = kGuestBase + 0x20000;
    const ImageId red = Target(first, 64, 16, Red); // one 4 KiB page each
    const ImageId green = Target(second, 64, 16, Green);
    ASSERT_TRUE(cache->IsDownloadQueued(red));
    // Turns the queued downloads into readback entries; Flush then submits their copies. From here
    // until completion the pages are protected against reads.
    cache->ProcessDownloadImages();
    scheduler->Flush();
    EXPECT_FALSE(cache->IsDownloadQueued(red));
    TextureCache::ReadbackCounters counters = cache->GetReadbackCounters();
    EXPECT_EQ(counters.queued, 2u);
    EXPECT_EQ(counters.entries, 2u);
    // 64 x 16 texels of 4 bytes are 4096 bytes, one page for each entry.
    EXPECT_EQ(counters.bytes, 2 * kPage);
    EXPECT_EQ(HostProtection(first), "---");
    EXPECT_EQ(HostProtection(second), "---");
    EXPECT_FALSE(cache->ResolveReadbacks(first, 0, true, ReadbackSource::CpuRead))
        << "an empty range covers nothing";

    u32 read = 0;
    const int faults = rasterizer.ReadCount();
    // The volatile access keeps the load from being dropped. Offset 0x100 lies inside the image
    // rather than at its start, so the entry has to be found by the range it covers.
    OnFaultingThread([&] { read = *reinterpret_cast<const volatile u32*>(first + 0x100); });
    EXPECT_GT(rasterizer.ReadCount(), faults);
    u32 red_word;
    std::memcpy(&red_word, Red.data(), 4);
    EXPECT_EQ(read, red_word);
    // Both entries were done: both reached guest memory and lost their read watchers.
    counters = cache->GetReadbackCounters();
    EXPECT_EQ(counters.completed, 2u);
    EXPECT_EQ(counters.entries, 0u);
    EXPECT_GE(counters.waited, 1u);
    // The page of the image that was not read has to be readable too. Its exact protection is left
    // open, as the image is still tracked against writes.
    EXPECT_NE(HostProtection(second), "---");
    EXPECT_TRUE(Holds(first, kPage, Red));
    EXPECT_TRUE(Holds(second, kPage, Green));
    // Completing a readback copies the data out but leaves the image marked as modified by the
    // GPU.
    EXPECT_TRUE(cache->GetImage(red).flags & ImageFlagBits::GpuModified);
    EXPECT_TRUE(cache->GetImage(green).IsTracked()) << "written through the backing: no fault";
}

TEST_F(TextureReadback, TheQueueKeepsToItsLimits) {
    // 65 targets in one submission: the 65th first waits and retires the 64 before it.
    for (u32 i = 0; i < 65; ++i) {
        // Neighbouring pages with one image each, so the state of an entry can be told from the
        // protection of its page.
        std::ignore = Target(kGuestBase + i * kPage, 64, 16, Green);
    }
    cache->ProcessDownloadImages();
    scheduler->Flush();
    TextureCache::ReadbackCounters counters = cache->GetReadbackCounters();
    EXPECT_EQ(counters.queued, 65u);
    // One wait for 64 completed entries, not one wait apiece, because they belong to the same
    // submission.
    EXPECT_EQ(counters.waited, 1u);
    EXPECT_EQ(counters.completed, 64u);
    EXPECT_EQ(counters.entries, 1u);
    // The queued one (the set has no order) is the one page that still cannot be read.
    VAddr queued = 0;
    u32 unreadable = 0;
    for (u32 i = 0; i < 65; ++i) {
        if (HostProtection(kGuestBase + i * kPage) == "---") {
            queued = kGuestBase + i * kPage;
            ++unreadable;
        }
    }
    // Fatal on failure, because the rest of the test relies on queued: with no match it would be
    // 0, and with several it would be just the last.
    ASSERT_EQ(unreadable, 1u);
    for (u32 i = 0; i < 65; ++i) {
        const VAddr page = kGuestBase + i * kPage;
        // The left side is tested first, so the page that is still protected is not read.
        EXPECT_TRUE(page == queued || Holds(page, kPage, Green)) << i;
    }

    // Cancelling a range that only shares a page with the entry drops it: its data never
    // arrives and its watcher goes at once.
    cache->CancelReadbacks(queued + kPage - 0x10, 0x8);
    EXPECT_EQ(cache->GetReadbackCounters().canceled, 1u);
    EXPECT_NE(HostProtection(queued), "---");
    // A cancelled entry no longer covers its range, so there is nothing to resolve or wait for.
    EXPECT_FALSE(cache->ResolveReadbacks(queued, 4, true, ReadbackSource::CpuRead));
    // The cancelled copy may still be running on the GPU, so its entry can be retired and its
    // bytes given back only once that work is done.
    scheduler->Finish();
    cache->ProcessDownloadImages(); // retires the cancelled entry
    counters = cache->GetReadbackCounters();
    EXPECT_EQ(counters.entries, 0u);
    EXPECT_EQ(counters.bytes, 0u);
    // Still 64: a cancelled entry does not count as completed when it is retired.
    EXPECT_EQ(counters.completed, 64u);
    EXPECT_TRUE(AllZero(queued, kPage));
}

TEST_F(TextureReadback, AnImageAboveTheByteLimitIsWrittenBackAtOnce) {
    // 4096 x 4112 RGBA8: a little over 64 MiB.
    const VAddr address = kGuestBase + 0x10000000;
    // 4096 x 4112 x 4 is 67,371,008 bytes, which is 16 rows of 16 KiB above 64 MiB. The 65 MiB
    // mapped here hold all of it.
    MapGuest(address, 0x4100000);
    const ImageId id = Target(address, 4096, 4112, Red);
    cache->ProcessDownloadImages();
    const TextureCache::ReadbackCounters counters = cache->GetReadbackCounters();
    EXPECT_EQ(counters.queued, 0u);
    EXPECT_EQ(counters.entries, 0u);
    const u64 size = cache->GetImage(id).info.guest_size;
    EXPECT_GT(size, u64{64} << 20);
    // The first and last 4096 bytes stand for the whole, showing that the copy ran to the end of
    // the image.
    EXPECT_TRUE(Holds(address, 4096, Red));
    EXPECT_TRUE(Holds(address + size - 4096, 4096, Red));
}

TEST_F(TextureReadbackAtOnce, WithoutDeferralDownloadsAreWrittenAtSubmit) {
    const VAddr address = kGuestBase + 0x10000;
    std::ignore = Target(address, 64, 16, Red);
    cache->ProcessDownloadImages();
    // The test neither flushes nor waits, so ProcessDownloadImages has to have done both before it
    // returned.
    EXPECT_TRUE(Holds(address, kPage, Red));
    EXPECT_EQ(cache->GetReadbackCounters().queued, 0u);
    EXPECT_NE(HostProtection(address), "---");
    EXPECT_FALSE(cache->ResolveReadbacks(address, kPage, true, ReadbackSource::CpuRead));
}

TEST_F(TextureReadback, CpuWritesInvalidateByByteAndByPage) {
    // One row per 256 KiB slot: an RGBA8 image 64 texels wide (256-byte rows) and one write.
    struct Row {
        const char* name;
        u64 offset;  // of the image in its slot
        u32 height;  // rows of 256 bytes
        u64 written; // offset of the written byte in the slot
        ImageFlagBits dirty;
        u64 track_begin; // offsets in the slot; 0 and 0: untracked
        u64 track_end;
    };
    // In the first row the image spans 0x1000 to 0x3000 and the write hits its bytes. In the
    // second it spans 0x800 to 0x3800 and the write at 0x10 hits just its first page, so tracking
    // shrinks to start at 0x1000. The third ends at 0x2100, and the write at 0x2200 cuts tracking
    // back to 0x2000. The fourth lies within one page, so no tracked page is left.
    const Row rows[] = {
        {"bytes written", 0x1000, 32, 0x1800, ImageFlagBits::CpuDirty, 0, 0},
        {"first page only", 0x800, 48, 0x10, ImageFlagBits::Empty, 0x1000, 0x3800},
        {"last page only", 0x100, 32, 0x2200, ImageFlagBits::Empty, 0x100, 0x2000},
        {"small image on the page", 0x400, 4, 0x10, ImageFlagBits::MaybeCpuDirty, 0, 0},
    };
    u64 slot = kGuestBase;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Descriptor d{.width = 64, .height = row.height, .address = slot + row.offset};
        const ImageId id = Find(Request(d));
        cache->UpdateImage(id);
        ASSERT_TRUE(cache->IsUpToDate(id));
        OnFaultingThread([&] { *reinterpret_cast<volatile u8*>(slot + row.written) = 1; });
        const Image& image = cache->GetImage(id);
        EXPECT_EQ(image.flags & ImageFlagBits::Dirty, row.dirty);
        // Zero stays zero, the value of an untracked image; other offsets become guest addresses.
        const VAddr begin = row.track_begin == 0 ? 0 : slot + row.track_begin;
        const VAddr end = row.track_end == 0 ? 0 : slot + row.track_end;
        EXPECT_EQ(image.track_addr, begin);
        EXPECT_EQ(image.track_addr_end, end);
        if (row.dirty == ImageFlagBits::MaybeCpuDirty) {
            // The write hit the page but not the image's bytes, so a content hash has to accompany
            // the undecided state.
            EXPECT_NE(image.hash, 0u);
        }
        // The written page must be writable again even where the image stays tracked on its other
        // pages.
        EXPECT_EQ(HostProtection(slot + row.written), "rw-");
        slot += 0x40000;
    }

    // A byte overlap resets the alias group at the image's address.
    const Descriptor rgba{.width = 64, .height = 16, .address = slot};
    Descriptor r32 = rgba;
    r32.format = AmdGpu::DataFormat::Format32;
    r32.number = AmdGpu::NumberFormat::Uint;
    const ImageId first = Find(Request(rgba));
    // The same address and texel size in another format gives a second image, which forms the
    // alias group with the first.
    const ImageId second = Find(Request(r32), true);
    ASSERT_NE(first, second);
    const std::optional<TextureCache::AliasState> state = cache->FindAliasState(slot);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->backing);
    cache->UpdateImage(second);
    // Any nonzero value would do; it makes the reset to 0 below visible.
    cache->GetImage(second).alias_generation = 7;
    OnFaultingThread([&] { *reinterpret_cast<volatile u8*>(slot + 0x20) = 1; });
    EXPECT_FALSE(cache->FindAliasState(slot)->backing);
    EXPECT_EQ(cache->FindAliasState(slot)->backing_uid, 0u);
    EXPECT_EQ(cache->GetImage(second).alias_generation, 0u);
    EXPECT_TRUE(cache->GetImage(second).flags & ImageFlagBits::CpuDirty);
}

TEST_F(TextureReadback, HostAndGpuWrites) {
    const Descriptor plain_d{.width = 64, .height = 16, .address = kGuestBase};
    const Descriptor written_d{.width = 64, .height = 16, .address = kGuestBase + 0x10000};
    const ImageId plain = Find(Request(plain_d));
    const ImageId written = Find(Request(written_d));
    cache->UpdateImage(plain);
    cache->UpdateImage(written);
    // Set by hand to give the two images different owners of the newest data: guest memory for
    // plain, the GPU for written.
    cache->GetImage(written).SetFlagsAtomic(ImageFlagBits::GpuModified);

    // Host writes through the backing: applied at the next update under the lock.
    cache->NoteBackingWrite(kGuestBase, 0x20000);
    // A noted but unapplied write is enough to make the image count as out of date. Once applied,
    // the image turns out unaffected and is up to date again.
    EXPECT_FALSE(cache->IsUpToDate(written));
    {
        const TextureCache::MainLock lock{*cache};
        cache->ApplyBackingWrites();
    }
    EXPECT_TRUE(cache->GetImage(plain).flags & ImageFlagBits::CpuDirty);
    EXPECT_FALSE(cache->GetImage(plain).IsTracked());
    // The GPU's contents take precedence over the host write, so the image is neither dirtied nor
    // untracked.
    EXPECT_FALSE(cache->GetImage(written).flags & ImageFlagBits::Dirty);
    EXPECT_TRUE(cache->GetImage(written).IsTracked());
    EXPECT_TRUE(cache->IsUpToDate(written));

    // A GPU transfer: every image it overlaps, whether it starts at the image's first byte or
    // inside it; an image it does not overlap keeps its state.
    cache->UpdateImage(plain);
    cache->InvalidateMemoryFromGPU(kGuestBase + 0x10100, 0x100);
    EXPECT_EQ(cache->GetImage(written).flags & ImageFlagBits::Dirty, ImageFlagBits::GpuDirty);
    EXPECT_FALSE(cache->GetImage(plain).flags & ImageFlagBits::Dirty);
    // Clears GpuDirty from the first transfer; otherwise the check after the second one would pass
    // on the old flag.
    cache->UpdateImage(written);
    cache->InvalidateMemoryFromGPU(kGuestBase + 0x10000, 0x100);
    EXPECT_EQ(cache->GetImage(written).flags & ImageFlagBits::Dirty, ImageFlagBits::GpuDirty);
}

TEST_F(TextureReadback, UnmappingOneByteFreesTheImageAfterCancellingItsReadback) {
    const VAddr address = kGuestBase + 0x10000;
    const ImageId id = Target(address, 64, 16, Red);
    cache->ProcessDownloadImages();
    scheduler->Flush();
    ASSERT_EQ(cache->GetReadbackCounters().entries, 1u);
    // Unmaps the last byte of the image's page, which has to count as overlap with the whole
    // image.
    cache->UnmapMemory(address + kPage - 1, 1);
    EXPECT_FALSE(cache->GetImage(id).flags & ImageFlagBits::Registered);
    EXPECT_EQ(cache->GetReadbackCounters().canceled, 1u);
    EXPECT_EQ(HostProtection(address), "rw-");
    // The copy was already submitted, so it runs to its end; the zero bytes checked below show
    // that its result was discarded.
    scheduler->Finish();
    cache->ProcessDownloadImages();
    EXPECT_EQ(cache->GetReadbackCounters().entries, 0u);
    EXPECT_TRUE(AllZero(address, kPage));
}

TEST_F(TextureReadbackAtOnce, SingleImagesAreWrittenBackNowOrWhenTheGpuIsDone) {
    const VAddr now = kGuestBase;
    const VAddr later = kGuestBase + 0x10000;
    const ImageId red = Target(now, 64, 16, Red);
    const ImageId green = Target(later, 64, 16, Green);
    {
        const TextureCache::MainLock lock{*cache};
        // With true the bytes are in guest memory on return, so they are checked while the lock is
        // still held. With false the write-back is left until the GPU is done.
        cache->DownloadImageMemory(red, true);
        EXPECT_TRUE(Holds(now, kPage, Red));
        cache->DownloadImageMemory(green, false);
    }
    // Priority operations run in order: once the next one has run, the write-back has too.
    std::promise<void> after;
    scheduler->DeferPriorityOperation([&after] { after.set_value(); });
    scheduler->Flush();
    // Waiting here also keeps the promise alive until the operation, which captured it by
    // reference, has run.
    after.get_future().wait();
    EXPECT_TRUE(Holds(later, kPage, Green));
}

TEST(ReadbackSourceStats, ReportPrintsTheSourcesWithHitsAndStartsOver) {
    ReadbackSourceStats stats;
    // Times are in nanoseconds: 3,000,000 and 1,000,000 add up to 4.000 ms with a maximum of 3.000
    // ms, and twice 2 MiB prints as 4.00 MiB. The 4096 bytes added below round to 0.00 MiB.
    stats.Add(static_cast<std::size_t>(ReadbackSource::CpuRead), 2u << 20, true, 3'000'000);
    stats.Add(static_cast<std::size_t>(ReadbackSource::CpuRead), 2u << 20, true, 1'000'000);
    stats.Add(static_cast<std::size_t>(ReadbackSource::ImageFree), 4096, false, 0);
    stats.Add(99, 1, false, 0); // unknown sources count as such
    testing::internal::CaptureStdout();
    stats.Report(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed,
              "Readback source unknown: hits 1, waits 0, wait 0.000 ms, max 0.000 ms, 0.00 MiB\n"
              "Readback source cpu-read: hits 2, waits 2, wait 4.000 ms, max 3.000 ms, 4.00 MiB\n"
              "Readback source image-free: hits 1, waits 0, wait 0.000 ms, max 0.000 ms, 0.00 "
              "MiB\n");
    EXPECT_EQ(stats.Get(static_cast<std::size_t>(ReadbackSource::CpuRead)).hits, 0u);
}

TEST_F(TextureReadbackAtOnce, DownloadsThatPassTheGuestRangeAreRefused) {
    // Block-compressed: rows of texels times bytes per block overstate the bytes 16 times.
    const Descriptor bc1{.format = AmdGpu::DataFormat::FormatBc1, .width = 64, .height = 64,
                         .address = kGuestBase};
    // 64 x 64 texels are 16 x 16 blocks of 8 bytes, 2048 bytes in all, while 64 x 64 x 8 gives
    // 32768.
    const ImageId block = Find(Request(bc1));
    // A product of guest fields that wraps in 32 bits (2^34 bytes).
    const ImageId wrapping = Target(kGuestBase + 0x10000, 64, 16, Red);
    // 2^26 texels by 16 rows by 4 bytes is 2^32, which becomes 0 in 32 bits, so a wrapped size
    // would seem to fit the guest range.
    cache->GetImage(wrapping).info.pitch = 1u << 26;
    for (const ImageId id : {block, wrapping}) {
        Image& image = cache->GetImage(id);
        // Gives both images something to write back, so that a refusal comes from the size check
        // and not from an unmodified image.
        image.SetFlagsAtomic(ImageFlagBits::GpuModified);
        EXPECT_FALSE(cache->RecordImageDownload(id));
        const TextureCache::MainLock lock{*cache};
        cache->DownloadImageMemory(id, true);
        // The flag has to survive a refusal, since the GPU's data has not reached guest memory.
        EXPECT_TRUE(image.flags & ImageFlagBits::GpuModified);
    }
    cache->ProcessDownloadImages();
    EXPECT_TRUE(AllZero(kGuestBase, 0x11000));
    EXPECT_NE(watch->Finish().find("Image download at 0x2000010000 refused"), std::string::npos);
}

TEST_F(TextureReadbackAtOnce, AnImageIsDumpedToARawFile) {
    char dir_template[] = "/tmp/vardenne_diag_XXXXXX";
    // mkdtemp fills in the trailing Xs in place, which is why the template is a writable array.
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    setenv("VARDENNE_DIAG_DIR", dir_template, 1);
    const ImageId id = Target(kGuestBase, 64, 16, Green);
    testing::internal::CaptureStdout();
    cache->DiagDumpImage(id, "probe");
    const std::string printed = testing::internal::GetCapturedStdout();
    // Unset at once, so that later tests in this process do not pick up the directory.
    unsetenv("VARDENNE_DIAG_DIR");

    const ImageInfo& info = cache->GetImage(id).info;
    std::filesystem::path dumped;
    for (const auto& entry : std::filesystem::directory_iterator{dir_template}) {
        dumped = entry.path();
    }
    ASSERT_FALSE(dumped.empty());
    const std::string name = dumped.filename().string();
    EXPECT_NE(name.find("_probe_2000000000_64x16_p" + std::to_string(info.pitch) + "_b4_f37.raw"),
              std::string::npos)
        << name;
    EXPECT_NE(printed.find("Diag: " + dumped.string()), std::string::npos) << printed;
    std::ifstream file{dumped, std::ios::binary};
    const std::string bytes{std::istreambuf_iterator<char>{file}, {}};
    ASSERT_EQ(bytes.size(), u64{4} * info.pitch * 16);
    for (u32 y = 0; y < 16; ++y) {
        // Checks the 64 visible texels of a row; the file stores info.pitch texels per row, and
        // any beyond 64 are padding.
        for (u32 x = 0; x < 64 * 4; ++x) {
            ASSERT_EQ(static_cast<u8>(bytes[y * info.pitch * 4 + x]), Green[x % 4])
                << x << "," << y;
        }
    }
    std::filesystem::remove_all(dir_template);
}

} // namespace
} // namespace texture_readback_test
} // namespace VideoCore
