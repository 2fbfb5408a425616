// The rasterizer's memory entry points on real guest memory: the guest runtime's hooks reach the
// real rasterizer (through Core::MemoryManager::SetRasterizer), CPU faults come through the
// runtime's handler chain and the page manager, and the command processor is running. Guest
// memory read through its backing is the oracle; the software device runs with validation on.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "buffer_test_util.h"
#include "gpu_fixture.h"
#include "guest_descriptor.h"
#include "rasterizer_fixture.h"
#include "shim/elf_info.h"
#include "shim/memory_manager.h"
#include "shim/ps4_settings.h"
#include "test_rasterizer.h"
#include "tests/test_util.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace Vulkan::Testing {
namespace rasterizer_memory_test {
namespace {

constexpr VAddr GuestBase = 0x2000000000ULL;
constexpr u64 GuestSize = 16ULL << 20;
constexpr VAddr GuestEnd = GuestBase + GuestSize;
constexpr u64 Page = 4096;
constexpr u64 GdsSize = 64ULL << 10;

using Bytes = std::vector<u8>;

Bytes GuestBytes(VAddr address, u64 size) {
    Bytes bytes(size);
    Core::MemoryManager::Instance()->CopySparseMemory(address, bytes.data(), size);
    return bytes;
}
void WriteBacking(VAddr address, const Bytes& bytes) {
    ASSERT_TRUE(Core::MemoryManager::Instance()->TryWriteBacking(
        reinterpret_cast<void*>(address), bytes.data(), bytes.size()));
}
Bytes Pattern(u64 size, u32 seed) {
    Bytes bytes(size);
    u32 x = seed * 2654435761u + 1;
    for (u8& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<u8>(x >> 24);
    }
    return bytes;
}
Bytes Words(u64 count, u32 word) {
    Bytes bytes(count * 4);
    for (u64 i = 0; i < count; ++i) {
        std::memcpy(bytes.data() + 4 * i, &word, 4);
    }
    return bytes;
}

class RasterizerMemory : public RasterizerSuite {
protected:
    void SetUp() override {
        guest.SetUp();
        VideoCore::Test::MapGuest(GuestBase, GuestSize);
        WriteBacking(GuestBase, Pattern(1ULL << 20, 7));
        watch = std::make_unique<StderrValidationWatch>();
        rasterizer = std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, liverpool);
    }
    void TearDown() override {
        DrainProcessor();
        scheduler->Finish();
        rasterizer.reset();
        log = watch->Finish();
        watch.reset();
        guest.TearDown();
    }

    // Returns once the command processor has run what was handed to it so far: entry points
    // called off the GPU-side threads send their readback work there, and this thread records on
    // the same scheduler.
    static void DrainProcessor() {
        liverpool->SendCommand<true>([] {});
    }

    VideoCore::BufferCache& Buffers() {
        return rasterizer->GetBufferCache();
    }
    VideoCore::SurfaceMetadata& Metadata() {
        return rasterizer->GetTextureCache().GetSurfaceMetadata();
    }
    // A metadata entry with a known clear: whether something wrote over it shows which bytes
    // an entry point touched.
    void KnownClear(VAddr address) {
        Metadata().Register(address, 1, VideoCore::SurfaceMetadata::Type::CMask, 0, 1, false);
        ASSERT_TRUE(Metadata().Clear(address, 64));
    }
    bool Written(VAddr address) {
        const auto entry = Metadata().Find(address);
        return !entry || entry->shader_written || !Metadata().IsCleared(address, 0);
    }

    // The arena bytes of a guest range, obtained for reading (which uploads what is dirty).
    Bytes ArenaBytes(VAddr address, u32 size) {
        const auto [buffer, offset] = Buffers().ObtainBuffer(address, size, false, false);
        EXPECT_NE(buffer, nullptr);
        EXPECT_NE(buffer, &Buffers().GetStreamBuffer()) << "arena ranges only";
        return VideoCore::Test::ReadBack(*instance, *runtime, *scheduler, *buffer, offset, size);
    }
    bool Resident(VAddr address) {
        return Buffers().ResidentRanges().Contains(address >> Buffers().GetSparsePageShift());
    }

    GuestMemory guest;
    std::unique_ptr<StderrValidationWatch> watch;
    std::unique_ptr<Rasterizer> rasterizer;
    std::string log;
};

TEST(ReadbackShaders, ListsFromTheSettingAndTheVerificationInterval) {
    struct Case {
        const char* value;
        std::vector<u64> hashes;
    };
    const Case cases[] = {
        {nullptr, {0xb3d87c7f}},
        {"", {}},
        {"1,0x2,,3", {1, 2, 3}},
        {"7b1b18c9", {0x7b1b18c9}},
        {"zz,10", {0, 0x10}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Rasterizer::ParseReadbackShaders(c.value), c.hashes)
            << (c.value ? c.value : "(unset)");
    }
    // The process's own setting (a second run sets "1,0x2,,3").
    if (const char* value = std::getenv("VARDENNE_READBACK_SHADERS")) {
        ASSERT_STREQ(value, "1,0x2,,3");
        EXPECT_TRUE(Rasterizer::ReadbackWatchedShader(2));
        EXPECT_TRUE(Rasterizer::ReadbackWatchedShader(3));
        EXPECT_FALSE(Rasterizer::ReadbackWatchedShader(0xb3d87c7f));
    } else {
        EXPECT_TRUE(Rasterizer::ReadbackWatchedShader(0xb3d87c7f));
        EXPECT_FALSE(Rasterizer::ReadbackWatchedShader(2));
    }
    // The draw-pipe verification interval: 0 when unset (the second run sets 16).
    EXPECT_EQ(Rasterizer::PipeVerifyInterval(),
              std::getenv("VARDENNE_PIPE_VERIFY") != nullptr ? 16u : 0u);
}

TEST(PendingWrites, QueuedWritesJoinAndLeaveOnceReached) {
    PendingWrites writes;
    u64 consumed = 0;
    const auto reached = [&](u64 position) { return consumed >= position; };
    writes.Note(0x1000, 8, 5);
    writes.Note(0x1008, 8, 9);
    ASSERT_EQ(writes.Entries().size(), 1u) << "touching writes join";
    EXPECT_EQ(writes.Entries()[0].begin, 0x1000u);
    EXPECT_EQ(writes.Entries()[0].end, 0x1010u);
    EXPECT_EQ(writes.Entries()[0].position, 9u) << "the later position";
    writes.Note(0x3000, 4, 12);
    EXPECT_EQ(writes.Entries().size(), 2u);

    struct Case {
        VAddr address;
        u64 size;
        bool overlaps;
    };
    const Case cases[] = {
        {0x0FF8, 8, false}, // ends where the first begins
        {0x0FF8, 9, true},
        {0x100F, 1, true},
        {0x1010, 0x100, false}, // between the entries
        {0x2FFF, 2, true},
        {0x3004, 4, false}, // past the highest end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(writes.Overlaps(c.address, c.size, reached), c.overlaps) << std::hex << c.address;
    }
    // The pipe has performed the first: it no longer counts, and is dropped at a 64th check.
    consumed = 9;
    EXPECT_FALSE(writes.Overlaps(0x1000, 4, reached));
    EXPECT_TRUE(writes.Overlaps(0x3000, 4, reached));
    // Six checks got past the bounds so far (four of the table, two above): the 64th prunes.
    for (int check = 7; check < 64; ++check) {
        ASSERT_TRUE(writes.Overlaps(0x3000, 4, reached));
    }
    EXPECT_EQ(writes.Entries().size(), 2u);
    EXPECT_TRUE(writes.Overlaps(0x3000, 4, reached));
    ASSERT_EQ(writes.Entries().size(), 1u);
    EXPECT_EQ(writes.Entries()[0].begin, 0x3000u);
    EXPECT_FALSE(writes.Overlaps(0x1000, 4, reached)) << "bounds recomputed";
}

// With the readback log on (VARDENNE_READBACK_LOG=1, the second run), a CPU read fault prints
// one line per writer and page.
TEST_F(RasterizerMemory, ReadbackLogOncePerWriterAndPage) {
    if (!VideoCore::BufferCache::ReadbackLog()) {
        GTEST_SKIP() << "the readback log is off in this run";
    }
    const VAddr page = GuestBase + 80 * Page;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(rasterizer->ReadMemory(page + 16, 8, true));
    EXPECT_TRUE(rasterizer->ReadMemory(page + 64, 8, true));
    EXPECT_TRUE(rasterizer->ReadMemory(page + Page, 8, true));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(fmt::format("Readback: CPU read {:#x} +8 image=0 buffer=0 writer cs "
                                   "0000000000000000\n",
                                   page + 16)),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(fmt::format("{:#x}", page + 64)), std::string::npos) << "same page";
    EXPECT_NE(out.find(fmt::format("Readback: CPU read {:#x}", page + Page)), std::string::npos);
}

TEST_F(RasterizerMemory, MappedRanges) {
    EXPECT_TRUE(rasterizer->IsMapped(GuestBase, GuestSize)) << "replayed at installation";
    EXPECT_FALSE(rasterizer->IsMapped(GuestBase, 0));
    EXPECT_FALSE(rasterizer->IsMapped(~VAddr{0} - 4, 8)) << "wraps";
    EXPECT_FALSE(rasterizer->IsMapped(GuestEnd - Page, 2 * Page));
    // A mapping right behind the first joins it; unmapping a guest page (16 KiB) at its start
    // splits them.
    constexpr u64 GuestPage = 16 << 10;
    VideoCore::Test::MapGuest(GuestEnd, 4 * GuestPage);
    EXPECT_TRUE(rasterizer->IsMapped(GuestEnd - Page, 2 * Page));
    ASSERT_EQ(guest_memory::direct_unmap(reinterpret_cast<void*>(GuestEnd), GuestPage), kOk);
    EXPECT_FALSE(rasterizer->IsMapped(GuestEnd - Page, 2 * Page));
    EXPECT_TRUE(rasterizer->IsMapped(GuestEnd - Page, Page));
    EXPECT_FALSE(rasterizer->IsMapped(GuestEnd + GuestPage - Page, 2 * Page));
    EXPECT_TRUE(rasterizer->IsMapped(GuestEnd + GuestPage, 3 * GuestPage));
    // Another thread has a snapshot of its own.
    bool other = false;
    std::thread([&] { other = rasterizer->IsMapped(GuestEnd + GuestPage, Page); }).join();
    EXPECT_TRUE(other);
}

// CPU writes and reads of memory the GPU half does not know are passed on; a write fault
// invalidates at most 8 bytes, up to the end of its page.
TEST_F(RasterizerMemory, FaultsAndInvalidation) {
    const VAddr unmapped = GuestEnd + 64 * Page;
    KnownClear(unmapped);
    EXPECT_FALSE(rasterizer->InvalidateMemory(unmapped, 8, false));
    EXPECT_FALSE(Written(unmapped)) << "no cache is called";
    EXPECT_FALSE(rasterizer->OnWriteFault(unmapped, false));
    EXPECT_FALSE(rasterizer->ReadMemory(unmapped, 8, false));

    const VAddr page = GuestBase + 16 * Page;
    KnownClear(page + 8);
    EXPECT_TRUE(rasterizer->OnWriteFault(page, false));
    EXPECT_FALSE(Written(page + 8)) << "bytes 0 to 7 only";
    EXPECT_TRUE(rasterizer->OnWriteFault(page + 1, false));
    EXPECT_TRUE(Written(page + 8)) << "bytes 1 to 8";
    // Two bytes before the end of the mapping: two bytes, handled.
    EXPECT_TRUE(rasterizer->OnWriteFault(GuestEnd - 2, false));
    EXPECT_TRUE(rasterizer->ReadMemory(page, 8, false));
    DrainProcessor();
}

// A CPU write to an uploaded page faults through the runtime's chain into the rasterizer, and
// the next lookup uploads what the CPU wrote.
TEST_F(RasterizerMemory, AWriteToAnUploadedPageReachesTheNextLookup) {
    const VAddr range = GuestBase + (2ULL << 20);
    constexpr u32 Size = 64 << 10;
    EXPECT_EQ(ArenaBytes(range, Size), GuestBytes(range, Size));
    EXPECT_EQ(::host_protection(range + Page).find('w'), std::string::npos)
        << "uploaded pages are write-watched";
    const Bytes written = Pattern(100, 9);
    VideoCore::Test::OnFaultingThread(
        [&] { std::memcpy(reinterpret_cast<void*>(range + Page + 10), written.data(), 100); });
    DrainProcessor();
    const Bytes arena = ArenaBytes(range, Size);
    EXPECT_EQ(Bytes(arena.begin() + Page + 10, arena.begin() + Page + 110), written);
    EXPECT_EQ(arena, GuestBytes(range, Size));
}

// Mapping, protecting and unmapping through the guest runtime reach the caches.
TEST_F(RasterizerMemory, GuestMemoryHooksReachTheCaches) {
    const VAddr range = GuestEnd + (1ULL << 20);
    constexpr u32 Size = 64 << 10;
    VideoCore::Test::MapGuest(range, Size);
    EXPECT_TRUE(rasterizer->IsMapped(range, Size));
    WriteBacking(range, Pattern(Size, 3));
    EXPECT_EQ(ArenaBytes(range, Size), GuestBytes(range, Size));

    // Host code writes behind the watchers: the arena keeps its bytes until the runtime's
    // protection change invalidates the range.
    const Bytes fresh = Pattern(Size, 4);
    WriteBacking(range, fresh);
    EXPECT_NE(ArenaBytes(range, Size), fresh);
    ASSERT_EQ(guest_memory::kernel_mprotect(reinterpret_cast<void*>(range), Size, kRW), kOk);
    DrainProcessor();
    EXPECT_EQ(ArenaBytes(range, Size), fresh);

    KnownClear(range + Page);
    ASSERT_EQ(guest_memory::direct_unmap(reinterpret_cast<void*>(range), Size), kOk);
    DrainProcessor();
    EXPECT_FALSE(rasterizer->IsMapped(range, Page));
    EXPECT_TRUE(Written(range + Page)) << "the unmap reached the texture cache's metadata";
    EXPECT_FALSE(rasterizer->InvalidateMemory(range, 8, false));
}

TEST_F(RasterizerMemory, FillsOfGuestMemory) {
    const VAddr at = GuestBase + 32 * Page;
    const Bytes before = GuestBytes(at, 16);
    rasterizer->FillBuffer(at, 12, 0xA1B2C3D4, false);
    Bytes expected = Words(3, 0xA1B2C3D4);
    expected.insert(expected.end(), before.begin() + 12, before.end());
    EXPECT_EQ(GuestBytes(at, 16), expected) << "three words written by the CPU";
    EXPECT_FALSE(Resident(at)) << "nothing recorded for the GPU";

    // Packet input that is not word-aligned is refused.
    const Bytes around = GuestBytes(at + 64, 32);
    rasterizer->FillBuffer(at + 64 + 2, 12, 0x11111111, false);
    rasterizer->FillBuffer(at + 64, 10, 0x11111111, false);
    EXPECT_EQ(GuestBytes(at + 64, 32), around);

    // Over the end of the mapping: the mapped bytes are filled, the rest is skipped.
    rasterizer->FillBuffer(GuestEnd - 8, 2 * Page, 0x22222222, false);
    EXPECT_EQ(GuestBytes(GuestEnd - 8, 8), Words(2, 0x22222222));

    // Over GPU-written memory the fill is GPU work on the arena.
    const VAddr gpu = GuestBase + (4ULL << 20);
    ASSERT_NE(Buffers().ObtainBuffer(gpu, 64 << 10, true, false).first, nullptr);
    const Bytes guest_before = GuestBytes(gpu, 256);
    rasterizer->FillBuffer(gpu, 256, 0x33333333, false);
    const auto [arena, offset] = Buffers().ObtainBuffer(gpu, 256, true, false);
    EXPECT_EQ(VideoCore::Test::ReadBack(*instance, *runtime, *scheduler, *arena, offset, 256),
              Words(64, 0x33333333));
    EXPECT_EQ(GuestBytes(gpu, 256), guest_before) << "guest memory waits for a readback";
    watch->Finish();
    EXPECT_NE(watch->Finish().find("must be multiples of 4 bytes"), std::string::npos);
}

TEST_F(RasterizerMemory, CopiesOfGuestMemory) {
    const VAddr src = GuestBase + 40 * Page;
    const VAddr dst = GuestBase + 48 * Page;
    const Bytes source = GuestBytes(src, 256);
    rasterizer->CopyBuffer(dst, src, 256, false, false);
    EXPECT_EQ(GuestBytes(dst, 256), source) << "copied by the CPU";
    EXPECT_FALSE(Resident(src) || Resident(dst)) << "nothing recorded for the GPU";

    // A source partly past the mapping reads zeros there; only mapped destination bytes are
    // written.
    rasterizer->CopyBuffer(dst, GuestEnd - 8, 16, false, false);
    Bytes expected = GuestBytes(GuestEnd - 8, 8);
    expected.resize(16, 0);
    EXPECT_EQ(GuestBytes(dst, 16), expected);
    rasterizer->CopyBuffer(GuestEnd - 8, src, 16, false, false);
    EXPECT_EQ(GuestBytes(GuestEnd - 8, 8), Bytes(source.begin(), source.begin() + 8));

    // From a GPU-written source: GPU work from the arena into the destination's arena range.
    const VAddr gpu = GuestBase + (4ULL << 20);
    const auto [arena, offset] = Buffers().ObtainBuffer(gpu, 64 << 10, true, false);
    ASSERT_NE(arena, nullptr);
    VideoCore::Test::FullBarrier(*runtime, *scheduler);
    runtime->FillBuffer(*arena, offset, 256, 0x44444444);
    rasterizer->CopyBuffer(dst + Page, gpu, 256, false, false);
    const auto [target, target_offset] = Buffers().ObtainBuffer(dst + Page, 256, true, false);
    EXPECT_EQ(VideoCore::Test::ReadBack(*instance, *runtime, *scheduler, *target, target_offset, 256),
              Words(64, 0x44444444));
}

// A fill or a copy done on the GPU over GPU-written memory reaches the images over its
// destination: they are refreshed from the buffer copy at their next use.
TEST_F(RasterizerMemory, GpuFillsAndCopiesReachTheImagesOverThem) {
    const VAddr gpu = GuestBase + (4ULL << 20);
    ASSERT_NE(Buffers().ObtainBuffer(gpu, 64 << 10, true, false).first, nullptr);
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    const VAddr at = gpu + 4 * Page;
    const struct {
        const char* what;
        std::function<void()> write;
    } cases[] = {
        {"fill", [&] { rasterizer->FillBuffer(at, 256, 0x77777777, false); }},
        {"copy", [&] { rasterizer->CopyBuffer(at, gpu, 256, false, false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const VideoCore::Testing::Descriptor d{.width = 64, .height = 16, .address = at};
        Shader::ImageResource resource{};
        VideoCore::TextureCache::ImageDesc desc{VideoCore::Testing::MakeImage(d), resource};
        const VideoCore::ImageId id = cache.FindImage(desc);
        ASSERT_TRUE(id);
        cache.UpdateImage(id);
        ASSERT_FALSE(cache.GetImage(id).flags & VideoCore::ImageFlagBits::Dirty);
        c.write();
        EXPECT_EQ(cache.GetImage(id).flags & VideoCore::ImageFlagBits::Dirty,
                  VideoCore::ImageFlagBits::GpuDirty);
    }
}

// GDS offsets come from packets: reads past the 64 KiB buffer answer 0, fills and copies are cut
// to it.
TEST_F(RasterizerMemory, GdsBounds) {
    rasterizer->FillBuffer(GdsSize - 8, 16, 0x55555555, true);
    rasterizer->FillBuffer(GdsSize, 4, 0x66666666, true);
    const VAddr src = GuestBase + 56 * Page;
    rasterizer->CopyBuffer(16, src, 8, true, false);
    rasterizer->CopyBuffer(GdsSize - 4, GdsSize - 8, 8, true, true);
    scheduler->Finish();
    EXPECT_EQ(rasterizer->ReadDataFromGds(GdsSize - 8), 0x55555555u);
    EXPECT_EQ(rasterizer->ReadDataFromGds(GdsSize - 4), 0x55555555u);
    u32 word;
    std::memcpy(&word, GuestBytes(src + 4, 4).data(), 4);
    EXPECT_EQ(rasterizer->ReadDataFromGds(20), word);
    EXPECT_EQ(rasterizer->ReadDataFromGds(GdsSize), 0u);
    EXPECT_EQ(rasterizer->ReadDataFromGds(GdsSize - 2), 0u);
    EXPECT_EQ(rasterizer->ReadDataFromGds(0xFFFFFFFFu), 0u);
    const std::string text = watch->Finish();
    EXPECT_NE(text.find("cut to the GDS end"), std::string::npos);
    EXPECT_NE(text.find("lies past the GDS"), std::string::npos);
}

} // namespace
} // namespace rasterizer_memory_test
} // namespace Vulkan::Testing
