// GPU results back into guest memory on real guest memory and the software device: CPU threads
// fault through the runtime's chain into a test rasterizer that forwards to the buffer cache as
// the rasterizer does, and readbacks run on a live command processor. The binary runs once per
// readbacks mode (VARDENNE_READBACKS 0 to 3); guest memory, read through its backing, is the
// oracle. Validation and synchronisation validation are on.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "buffer_cache_fixture.h"
#include "shim/memory_manager.h"
#include "shim/ps4_settings.h"
#include "video_core/amdgpu/liverpool.h"

namespace VideoCore {
namespace {

using Test::kGuestBase;
using Test::kPage;
using Test::TestRasterizer;
using Bytes = std::vector<u8>;

constexpr u32 kOld = 0x0D0D0D0D; // what guest memory holds before the GPU writes
constexpr u32 kGpu = 0xEEEEEEEE;

class BufferReadback : public Test::BufferCacheTest {
protected:
    static void SetUpTestSuite() {
        BufferCacheTest::SetUpTestSuite();
        if (liverpool == nullptr) {
            liverpool = new AmdGpu::Liverpool();
        }
    }

    void SetUp() override {
        BufferCacheTest::SetUp();
        Ps4Settings::Get().sun_sync.store(1);
        Fill(0, 4ull << 20, kOld);
    }
    void TearDown() override {
        Ps4Settings::Get().sun_sync.store(1);
        BufferCacheTest::TearDown();
    }

    // As the rasterizer's entry points: a write fault has image readbacks resolved, invalidates
    // the bytes written in both caches and widens the fault window; a read fault resolves image
    // readbacks and asks for a buffer readback.
    void InstallFaultHandlers() override {
        rasterizer.SetWriteHandler(
            [](void* context, VAddr address) {
                auto* test = static_cast<BufferReadback*>(context);
                const u64 size = PageManager::FaultAccessSize(address);
                const bool gpu_side = TestRasterizer::gpu_side_thread;
                test->texture_cache->NoteMetaShaderWrite(address, size);
                test->texture_cache->ResolveReadbacks(address, size, gpu_side,
                                                      ReadbackSource::CpuWrite);
                test->cache->InvalidateMemory(address, size, gpu_side);
                test->texture_cache->InvalidateMemory(address, size);
                test->cache->ExtendWriteFault(address);
                return true;
            },
            this);
        rasterizer.SetReadHandler(
            [](void* context, VAddr address, u64 size) {
                auto* test = static_cast<BufferReadback*>(context);
                const bool gpu_side = TestRasterizer::gpu_side_thread;
                const bool image = test->texture_cache->ResolveReadbacks(address, size, gpu_side,
                                                                         ReadbackSource::CpuRead);
                if (!image || test->cache->IsRegionGpuModified(address, size)) {
                    test->cache->ReadMemory(address, size, false, gpu_side);
                }
                return true;
            },
            this);
    }

    static GpuReadbacksMode Mode() {
        return ReadbacksMode();
    }

    // Guest bytes through the backing (no fault, no tracking).
    static void Fill(u64 offset, u64 size, u32 word) {
        std::vector<u32> words(size / 4, word);
        ASSERT_TRUE(Core::MemoryManager::Instance()->TryWriteBacking(Guest(offset), words.data(), size));
    }
    static Bytes GuestBytes(u64 offset, u64 size) {
        Bytes bytes(size);
        Core::MemoryManager::Instance()->CopySparseMemory(kGuestBase + offset, bytes.data(), size);
        return bytes;
    }
    static u32 GuestWord(u64 offset) {
        u32 word;
        Core::MemoryManager::Instance()->CopySparseMemory(kGuestBase + offset,
                                                          reinterpret_cast<u8*>(&word), 4);
        return word;
    }
    // Whether every word of the guest range holds `word`.
    static bool Holds(u64 offset, u64 size, u32 word) {
        const Bytes bytes = GuestBytes(offset, size);
        for (u64 i = 0; i < size; i += 4) {
            u32 value;
            std::memcpy(&value, bytes.data() + i, 4);
            if (value != word) {
                return false;
            }
        }
        return true;
    }

    // A dispatch writing `word` over the range (read-watched as a watched shader's output when
    // `watched`).
    const Buffer* GpuWrite(u64 offset, u32 size, u32 word, bool watched = false) {
        cache->WatchWrittenBuffers(watched);
        const auto [arena, arena_offset] = cache->ObtainBuffer(kGuestBase + offset, size, true, false);
        cache->WatchWrittenBuffers(false);
        EXPECT_NE(arena, nullptr);
        FullBarrier();
        runtime->FillBuffer(*arena, arena_offset, size, word);
        FullBarrier();
        return arena;
    }
    // The end of a submission: the GPU finishes, deferred operations and readbacks complete.
    void Submit() {
        scheduler->Finish();
        scheduler->PopPendingOperations();
        cache->ApplyDeferredReadbacks();
    }

    // A CPU read or write on a thread that takes faults. What its fault handed to the command
    // processor without waiting has run when these return (this thread records too).
    static u32 CpuRead(u64 offset) {
        u32 value = 0;
        VideoCore::Test::OnFaultingThread(
            [&] { value = *reinterpret_cast<volatile const u32*>(Guest(offset)); });
        DrainProcessor();
        return value;
    }
    static void CpuWriteWord(u64 offset, u32 word) {
        VideoCore::Test::OnFaultingThread([&] { *reinterpret_cast<volatile u32*>(Guest(offset)) = word; });
        DrainProcessor();
    }
    // Returns once the command processor has run everything handed to it so far (a relaxed
    // read's request records on the scheduler this thread records on too).
    static void DrainProcessor() {
        liverpool->SendCommand<true>([] {});
    }
};

TEST(ReadbackSettings, FaultWindowFromTheEnvironment) {
    struct Case {
        const char* value;
        u64 window;
    };
    const Case cases[] = {
        {nullptr, 256 << 10}, {"256", 256 << 10}, {"5", 8 << 10},    {"2048", 1 << 20},
        {"1000", 1 << 20},    {"1024", 1 << 20},  {"4", 4 << 10},    {"0", 4 << 10},
        {"off", 4 << 10},     {"-5", 4 << 10},    {"1025", 1 << 20}, {"17", 32 << 10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseFaultWindow(c.value), c.window) << (c.value ? c.value : "unset");
    }
}

// Reads of GPU-written memory: small ranges of a watched dispatch are read-watched in Relaxed
// and Selective mode, every GPU-written page in Precise mode.
TEST_F(BufferReadback, ReadsOfGpuWrittenMemoryByMode) {
    struct Case {
        const char* what;
        u64 offset;
        u32 size;
        bool watched;
    };
    const Case cases[] = {
        {"8 KiB of a watched dispatch", 0, 2 * kPage, true},
        {"96 KiB", 1ull << 20, 24 * kPage, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GpuWrite(c.offset, c.size, kGpu, c.watched);
        Submit();
        const int faults = rasterizer.ReadCount();
        const u32 seen = CpuRead(c.offset + 100);
        const bool small = c.size <= 65536;
        const GpuReadbacksMode mode = Mode();
        const bool faulted = mode == GpuReadbacksMode::Precise ||
                             (small && (mode == GpuReadbacksMode::Relaxed ||
                                        mode == GpuReadbacksMode::Selective));
        EXPECT_EQ(rasterizer.ReadCount() - faults, faulted ? 1 : 0);
        const bool blocking = faulted && mode != GpuReadbacksMode::Relaxed;
        EXPECT_EQ(seen, blocking ? kGpu : kOld) << "stale bytes unless the read blocks";
        EXPECT_EQ(Holds(c.offset, c.size, kGpu), blocking) << "the window came home";
        EXPECT_EQ(cache->IsRegionGpuModified(kGuestBase + c.offset, c.size), !blocking);
        if (faulted && !blocking) {
            // The relaxed read's bytes arrive once the GPU has copied them: the 8 bytes read.
            Submit();
            EXPECT_TRUE(Holds(c.offset + 100, 8, kGpu));
            EXPECT_TRUE(Holds(c.offset + 108, 4, kOld));
        }
        // The page is readable now: the same read does not fault again.
        CpuRead(c.offset + 100);
        EXPECT_EQ(rasterizer.ReadCount() - faults, faulted ? 1 : 0);
    }
}

// Writes next to GPU bytes on their page: deferred in Relaxed mode (merged byte by byte after
// the submission), blocking in Precise and Selective mode, the CPU's page in Disabled mode.
// Writes over the GPU bytes themselves always block (except in Disabled mode).
TEST_F(BufferReadback, WritesToGpuWrittenPagesByMode) {
    const GpuReadbacksMode mode = Mode();
    // Page 0: the GPU writes its first 2 KiB, the CPU writes at 3000 and then at 16.
    GpuWrite(0, 2048, kGpu);
    Submit();
    CpuWriteWord(3000, 0x11111111);
    const bool deferred = mode == GpuReadbacksMode::Relaxed;
    if (mode == GpuReadbacksMode::Disabled || deferred) {
        EXPECT_TRUE(Holds(0, 2048, kOld)) << "the write returned without a download";
    } else {
        EXPECT_TRUE(Holds(0, 2048, kGpu)) << "the write waited for the download";
    }
    EXPECT_EQ(cache->HasPendingReadbacks(), deferred);
    // A pending readback counts as GPU-modified; in Disabled mode the GPU's bits just stay.
    EXPECT_EQ(cache->IsRegionGpuModified(kGuestBase, 2048),
              deferred || mode == GpuReadbacksMode::Disabled);
    const int faults = rasterizer.WriteCount();
    CpuWriteWord(16, 0x22222222);
    EXPECT_EQ(rasterizer.WriteCount(), faults) << "the page is the CPU's now";
    Submit();
    const Bytes page = GuestBytes(0, kPage);
    for (u64 i = 0; i < 2048; i += 4) {
        u32 word;
        std::memcpy(&word, page.data() + i, 4);
        const u32 expected = i == 16 ? 0x22222222 : (mode == GpuReadbacksMode::Disabled ? kOld : kGpu);
        ASSERT_EQ(word, expected) << "byte " << i;
    }
    EXPECT_EQ(GuestWord(3000), 0x11111111u);
    EXPECT_FALSE(cache->HasPendingReadbacks());
    // The arena takes the merged page (in Disabled mode the CPU's page replaces the GPU's).
    const Bytes arena = ArenaBytes(0, 5 * kPage); // past the ring's limit
    EXPECT_EQ(Bytes(arena.begin(), arena.begin() + kPage), page);

    // Page 16: the CPU writes over the GPU's bytes.
    GpuWrite(16 * kPage, 2048, kGpu);
    Submit();
    CpuWriteWord(16 * kPage + 100, 0x33333333);
    EXPECT_FALSE(cache->HasPendingReadbacks()) << "bytes the GPU wrote are never deferred";
    EXPECT_EQ(Holds(16 * kPage, 100, kGpu), mode != GpuReadbacksMode::Disabled);
    EXPECT_EQ(GuestWord(16 * kPage + 100), 0x33333333u);
}

// A blocking readback brings home at least the 512 KiB around the fault, aligned.
TEST_F(BufferReadback, BlockingReadbacksCoverTheAlignedWindow) {
    constexpr u64 kHalf = BufferCache::READBACK_WINDOW;
    GpuWrite(kHalf - 2 * kPage, 4 * kPage, kGpu);
    Submit();
    // 100 bytes before the end of the arena's first 512 KiB: exactly that 512 KiB.
    cache->ReadMemory(kGuestBase + kHalf - 100, 8, true, false);
    EXPECT_TRUE(Holds(kHalf - 2 * kPage, 2 * kPage, kGpu));
    EXPECT_TRUE(Holds(kHalf, 2 * kPage, kOld));
    EXPECT_FALSE(cache->IsRegionGpuModified(kGuestBase + kHalf - 2 * kPage, 2 * kPage));
    EXPECT_TRUE(cache->IsRegionGpuModified(kGuestBase + kHalf, 2 * kPage));
    // At the boundary: the next 512 KiB.
    cache->ReadMemory(kGuestBase + kHalf, 8, true, false);
    EXPECT_TRUE(Holds(kHalf, 2 * kPage, kGpu));
    EXPECT_FALSE(cache->IsRegionGpuModified(kGuestBase + kHalf, 2 * kPage));

    // At the last byte of an arena page: the window ends with the page; GPU bytes past it stay.
    const u64 page_end = cache->Geometry().arena_page_size;
    VideoCore::Test::MapGuest(kGuestBase + page_end - (1ull << 20), 2ull << 20);
    Fill(page_end - 2 * kPage, 4 * kPage, kOld);
    GpuWrite(page_end - 2 * kPage, 4 * kPage, kGpu);
    Submit();
    cache->ReadMemory(kGuestBase + page_end - 1, 1, true, false);
    EXPECT_TRUE(Holds(page_end - 2 * kPage, 2 * kPage, kGpu));
    EXPECT_TRUE(Holds(page_end, 2 * kPage, kOld));
    EXPECT_TRUE(cache->IsRegionGpuModified(kGuestBase + page_end, 2 * kPage));
}

// A blocking readback waits for the deferred readbacks over its window and merges them first.
TEST_F(BufferReadback, BlockingReadbacksWaitForDeferredOnes) {
    const Buffer* arena = GpuWrite(0, 2048, kGpu);
    ASSERT_TRUE(cache->DeferReadback(arena, kGuestBase, kPage));
    ASSERT_TRUE(cache->HasPendingReadbacks());
    cache->ReadMemory(kGuestBase + 8, 8, false, false);
    DrainProcessor();
    const bool relaxed = Mode() == GpuReadbacksMode::Relaxed;
    EXPECT_EQ(cache->HasPendingReadbacks(), relaxed) << "a relaxed read does not wait";
    EXPECT_EQ(Holds(0, 2048, kGpu), !relaxed);
    Submit();
    EXPECT_TRUE(Holds(0, 2048, kGpu));
}

// Also run with VARDENNE_TRACE set (read once per process for the fault lines).
TEST_F(BufferReadback, TraceLinesOfABlockingReadback) {
    GpuWrite(0, 2048, kGpu);
    Submit();
    testing::internal::CaptureStdout();
    cache->ReadMemory(kGuestBase + 8, 8, true, false);
    const std::string out = testing::internal::GetCapturedStdout();
    if (std::getenv("VARDENNE_TRACE") == nullptr) {
        EXPECT_EQ(out, "");
        return;
    }
    const std::string fault = fmt::format("TRACE fault {:#x} w=1 ", kGuestBase + 8);
    EXPECT_EQ(out, fault + "enter\n" + fault + "pre-wait\n" + fault + "pre-download\n" +
                       "TRACE dl finish copies=1 total=2048\nTRACE dl finish-done\n" + fault +
                       "post-download\n");
}

// A deferral needing more than 4 MiB of staging is refused, changing nothing; an invalidation
// of 8 MiB of GPU-written memory is downloaded at once.
TEST_F(BufferReadback, LargeReadbacksAreNotDeferred) {
    constexpr u32 kSize = 8u << 20;
    Fill(0, kSize, kOld);
    const Buffer* arena = GpuWrite(0, kSize, kGpu);
    Submit();
    EXPECT_FALSE(cache->DeferReadback(arena, kGuestBase, kSize));
    EXPECT_FALSE(cache->HasPendingReadbacks());
    EXPECT_TRUE(cache->IsRegionGpuModified(kGuestBase, kSize)) << "nothing changed";
    EXPECT_TRUE(cache->DeferReadback(arena, kGuestBase, 4u << 20)) << "exactly 4 MiB fits";
    EXPECT_TRUE(cache->HasPendingReadbacks());
    Submit();
    EXPECT_TRUE(Holds(0, 4u << 20, kGpu));

    cache->InvalidateMemory(kGuestBase, kSize, false);
    EXPECT_FALSE(cache->HasPendingReadbacks());
    EXPECT_EQ(Holds(4u << 20, 4u << 20, kGpu), Mode() != GpuReadbacksMode::Disabled);
}

// Two deferred readbacks of the same bytes: the older leaves them to the newer.
TEST_F(BufferReadback, TheNewerOfTwoDeferredReadbacksDelivers) {
    const Buffer* arena = GpuWrite(0, 2048, 0x11111111);
    ASSERT_TRUE(cache->DeferReadback(arena, kGuestBase, kPage));
    GpuWrite(0, 2048, 0x22222222);
    ASSERT_TRUE(cache->DeferReadback(arena, kGuestBase, kPage));
    Submit();
    EXPECT_TRUE(Holds(0, 2048, 0x22222222));
    EXPECT_TRUE(Holds(2048, 2048, kOld));
    EXPECT_FALSE(cache->HasPendingReadbacks());
}

// Staging copies of the synchronized ranges: at most four queued; the newest finished one is
// delivered; finished older copies make room for new ones.
TEST_F(BufferReadback, StagingCopiesOfSynchronizedRanges) {
    testing::internal::CaptureStdout();
    cache->KeepPageSynchronized(kGuestBase, 2 * kPage, 0x7b1b18c9);
    GpuWrite(0, 2 * kPage, 0x11111111);
    for (int i = 0; i < 5; ++i) {
        cache->RecordSunCopies();
    }
    EXPECT_EQ(cache->SunBatchCount(), 4u) << "the fifth copy is not recorded";
    EXPECT_FALSE(cache->DeliverSunCopies()) << "none has finished";
    Submit();
    EXPECT_TRUE(cache->DeliverSunCopies());
    EXPECT_TRUE(Holds(0, 2 * kPage, 0x11111111));
    // Four finished copies queued: a new one is still recorded, and delivered once finished.
    GpuWrite(0, 2 * kPage, 0x22222222);
    cache->RecordSunCopies();
    EXPECT_EQ(cache->SunBatchCount(), 2u);
    Submit();
    EXPECT_TRUE(cache->DeliverSunCopies());
    EXPECT_TRUE(Holds(0, 2 * kPage, 0x22222222));
    testing::internal::GetCapturedStdout();
    // Switched off: nothing is recorded.
    Ps4Settings::Get().sun_sync.store(0);
    cache->RecordSunCopies();
    EXPECT_EQ(cache->SunBatchCount(), 2u);
}

// Runs with VARDENNE_READBACK_LOG=1.
TEST_F(BufferReadback, WritersOfLoggedRanges) {
    ASSERT_TRUE(BufferCache::ReadbackLog());
    cache->SetCurrentDispatch(0x7b1b18c9);
    GpuWrite(0x1000, 256, kGpu);
    cache->SetCurrentDispatch(0xb3d87c7f);
    GpuWrite(0x8000, 65536, kGpu);
    GpuWrite(0x20000, 65540, kGpu); // past 64 KiB: not logged
    cache->SetCurrentDispatch(0);
    struct Case {
        u64 offset;
        u64 writer;
    };
    const Case cases[] = {
        {0x1000, 0x7b1b18c9}, {0x10FF, 0x7b1b18c9}, {0x1100, 0}, {0xFFF, 0},
        {0x17FFF, 0xb3d87c7f}, {0x18000, 0}, {0x20000, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cache->WriterOf(kGuestBase + c.offset), c.writer) << std::hex << c.offset;
    }
}

// A read inside a synchronized range in the blocking modes finishes: after the staging
// delivery the range is downloaded, so the page becomes readable.
TEST_F(BufferReadback, ReadsOfSynchronizedRangesFinish) {
    testing::internal::CaptureStdout();
    cache->KeepPageSynchronized(kGuestBase, 2 * kPage, 0x7b1b18c9);
    GpuWrite(0, 2 * kPage, kGpu, true);
    cache->RecordSunCopies();
    Submit();
    const u32 seen = CpuRead(8);
    testing::internal::GetCapturedStdout();
    const GpuReadbacksMode mode = Mode();
    const bool blocking = mode == GpuReadbacksMode::Precise || mode == GpuReadbacksMode::Selective;
    EXPECT_EQ(seen, blocking ? kGpu : kOld);
    if (blocking) {
        EXPECT_FALSE(cache->IsRegionGpuModified(kGuestBase, 2 * kPage));
    }
}

// A relaxed read's bytes arrive late: a CPU write made meanwhile is kept.
TEST_F(BufferReadback, RelaxedReadsKeepLaterCpuWrites) {
    if (Mode() != GpuReadbacksMode::Relaxed) {
        GTEST_SKIP() << "relaxed reads only";
    }
    GpuWrite(0, 2048, kGpu, true);
    Submit();
    EXPECT_EQ(CpuRead(100), kOld);
    // The download request has been recorded (CpuRead waited for it); its bytes are written at
    // the next submission.
    // A write next to the GPU bytes (deferred) makes the page the CPU's; then one over them.
    CpuWriteWord(3000, 0x11111111);
    const int faults = rasterizer.WriteCount();
    CpuWriteWord(100, 0x22222222);
    ASSERT_EQ(rasterizer.WriteCount(), faults);
    Submit();
    EXPECT_EQ(GuestWord(100), 0x22222222u);
    EXPECT_TRUE(Holds(0, 100, kGpu));
    EXPECT_TRUE(Holds(104, 2048 - 104, kGpu));
}

// A download and a staging delivery leave the pages the CPU has modified alone.
TEST_F(BufferReadback, DownloadsKeepCpuModifiedPages) {
    const Buffer* arena = GpuWrite(0, 2 * kPage, kGpu);
    Submit();
    // As a write in Disabled mode does: page 0 becomes the CPU's while still GPU-modified.
    cache->Tracker().MarkRegionAsCpuModified(kGuestBase, kPage);
    Fill(100, 4, 0x11111111);
    cache->DownloadMemory(arena, kGuestBase, 2 * kPage);
    EXPECT_EQ(GuestWord(100), 0x11111111u);
    EXPECT_TRUE(Holds(0, 100, kOld));
    EXPECT_TRUE(Holds(kPage, kPage, kGpu));
    EXPECT_FALSE(cache->IsRegionGpuModified(kGuestBase, 2 * kPage));
}

TEST_F(BufferReadback, StagingDeliveriesKeepCpuModifiedPages) {
    testing::internal::CaptureStdout();
    cache->KeepPageSynchronized(kGuestBase, 2 * kPage, 0x7b1b18c9);
    GpuWrite(0, 2 * kPage, kGpu);
    cache->RecordSunCopies();
    Submit();
    // The first write is served from the staging copy and makes its page the CPU's; the
    // second, on the other page, is served from it again.
    CpuWriteWord(100, 0x11111111);
    CpuWriteWord(kPage + 100, 0x22222222);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(GuestWord(100), 0x11111111u);
    EXPECT_EQ(GuestWord(kPage + 100), 0x22222222u);
    const u32 elsewhere = Mode() == GpuReadbacksMode::Disabled ? kOld : kGpu;
    EXPECT_TRUE(Holds(0, 100, elsewhere));
    EXPECT_TRUE(Holds(kPage, 100, elsewhere));
}

// A CPU write between the merge's comparison and its write waits in its fault until the merge
// is done, and is kept.
TEST_F(BufferReadback, MergesKeepCpuWritesMadeDuringTheMerge) {
    const Buffer* arena = GpuWrite(0, 2048, kGpu);
    ASSERT_TRUE(cache->DeferReadback(arena, kGuestBase, kPage));
    // As the deferring write does: the page becomes the CPU's (writable).
    cache->Tracker().MarkRegionAsCpuModified(kGuestBase + 3000, 4);
    scheduler->Finish();

    struct Writer {
        const TestRasterizer* rasterizer;
        std::thread thread;
        std::atomic<bool> done{false};
        int faults_before = 0;
    } writer{&rasterizer};
    Detail::SetMergeHook(
        [](void* context, VAddr, u64) {
            auto* w = static_cast<Writer*>(context);
            w->faults_before = w->rasterizer->WriteCount();
            w->thread = std::thread([w] {
                VideoCore::Test::PrepareFaultingThread();
                *reinterpret_cast<volatile u32*>(Guest(16)) = 0x33333333;
                w->done.store(true);
            });
            // Until the write has faulted (it then waits) or has gone through.
            while (!w->done.load() && w->rasterizer->WriteCount() == w->faults_before) {
                std::this_thread::yield();
            }
        },
        &writer);
    cache->ApplyDeferredReadbacks();
    Detail::SetMergeHook(nullptr, nullptr);
    writer.thread.join();
    EXPECT_EQ(GuestWord(16), 0x33333333u);
    EXPECT_TRUE(Holds(0, 16, kGpu));
    EXPECT_TRUE(Holds(20, 2048 - 20, kGpu));
}

} // namespace
} // namespace VideoCore
