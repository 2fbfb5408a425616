// Image eviction within the memory budget, over real guest memory on the software device with
// validation and synchronisation validation on. Runs with VARDENNE_GC_BUDGET_MB=64: trigger
// 46,976,202, pressure 57,042,480 and critical 63,753,360 bytes; every image here is 1 MiB.
#include <string>

#include <gtest/gtest.h>

#include "texture_cache_fixture.h"

namespace VideoCore {
namespace texture_gc_test {
namespace {

using namespace Testing;

constexpr u64 MiB = u64{1} << 20;
constexpr VAddr Surfaces = kGuestBase + 0x10000000;
constexpr std::array<u8, 4> Green{0x00, 0xFF, 0x00, 0xFF};

class TextureGc : public TextureCacheTest {
protected:
    enum class Kind {
        Plain,      // never written by the GPU
        GpuLinear,  // written by the GPU, linear
        GpuTiled,   // written by the GPU, tiled
    };

    void SetUp() override {
        TextureCacheTest::SetUp();
        MapGuest(Surfaces, 72 * MiB);
    }

    // A 512 x 512 RGBA8 image (1 MiB) in slot `index` of the surface range.
    ImageId Add(u32 index, Kind kind) {
        const AmdGpu::TileMode tile_mode = kind == Kind::GpuTiled
                                               ? AmdGpu::TileMode::Thin1DThin
                                               : AmdGpu::TileMode::DisplayLinearAligned;
        const Descriptor d{.tile_mode = tile_mode,
                           .width = 512,
                           .height = 512,
                           .address = Surfaces + index * MiB};
        const ImageId id = Find(Request(d));
        EXPECT_EQ(cache->GetImage(id).info.guest_size, MiB);
        Image& image = cache->GetImage(id);
        if (kind == Kind::GpuLinear) {
            cache->UpdateImage(id);
            vk::ClearValue clear{};
            clear.color.float32 = std::array{0.0f, 1.0f, 0.0f, 1.0f};
            runtime->ClearImage(&image, {{0, 0}, {1, 1}}, clear);
        }
        if (kind != Kind::Plain) {
            // Its content exists only on the host.
            image.ClearFlagsAtomic(ImageFlagBits::Dirty);
            image.SetFlagsAtomic(ImageFlagBits::GpuModified);
        }
        return id;
    }
    void Collect(u32 times) {
        for (u32 i = 0; i < times; ++i) {
            cache->RunGarbageCollector();
        }
    }
    bool Registered(ImageId id) {
        return cache->IsImageLive(id) && (cache->GetImage(id).flags & ImageFlagBits::Registered);
    }
    u32 CountRegistered(const std::vector<ImageId>& ids) {
        u32 count = 0;
        for (const ImageId id : ids) {
            count += Registered(id);
        }
        return count;
    }
};

TEST(GcBudgets, AForcedBudgetSetsTheThreeLevels) {
    EXPECT_EQ(BudgetsOf(1024 * MiB), (GcBudgets{751'619'274, 912'680'530, 1'020'054'710}));
    EXPECT_EQ(BudgetsOf(64 * MiB), (GcBudgets{46'976'202, 57'042'480, 63'753'360}));
}

TEST_F(TextureGc, TheForcedBudgetAppliesWithoutABudgetReport) {
    cache->RunGarbageCollector();
    EXPECT_EQ(cache->ImageBudgets(), BudgetsOf(64 * MiB));
    EXPECT_EQ(cache->GcTick(), 1u);
}

TEST_F(TextureGc, AboveTheTriggerTenImagesUnusedForSixteenCollectionsGo) {
    Collect(20);
    std::vector<ImageId> ids;
    for (u32 i = 0; i < 46; ++i) { // 46 MiB: above the trigger, below pressure
        ids.push_back(Add(i, Kind::Plain));
    }
    Collect(16); // collections 20 to 35: the images of tick 20 are not 16 collections old
    EXPECT_EQ(CountRegistered(ids), 46u);
    Collect(1);
    EXPECT_EQ(CountRegistered(ids), 36u);
    for (u32 i = 0; i < 10; ++i) {
        EXPECT_FALSE(Registered(ids[i])) << "the least recently used go first: " << i;
    }
    // 36 MiB: below the trigger nothing is walked, however old.
    Collect(40);
    EXPECT_EQ(CountRegistered(ids), 36u);
}

TEST_F(TextureGc, UnderPressureLinearGpuImagesAreWrittenBackAndTheAllowanceHalves) {
    Collect(10);
    std::vector<ImageId> tiled, linear, plain;
    u32 slot = 0;
    for (u32 i = 0; i < 3; ++i) {
        tiled.push_back(Add(slot++, Kind::GpuTiled));
    }
    for (u32 i = 0; i < 2; ++i) {
        linear.push_back(Add(slot++, Kind::GpuLinear));
    }
    for (u32 i = 0; i < 55; ++i) { // 60 MiB in all: pressure
        plain.push_back(Add(slot++, Kind::Plain));
    }
    // The first pressured collection reports (later ones at most every 5 seconds).
    testing::internal::CaptureStdout();
    Collect(80);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Texture cache: memory pressure, 60 of 54 MiB (critical 60): 0 images "
                           "evicted, 0 written back since the last report\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(CountRegistered(plain), 55u) << "nothing is 80 collections old yet";

    Collect(1);
    // 20 examined: 3 tiled kept, 2 linear written back and evicted (58 MiB), 4 plain evicted
    // (54 MiB, below pressure: the remaining 11 halve to 5), 5 more plain evicted.
    EXPECT_EQ(CountRegistered(tiled), 3u);
    EXPECT_EQ(CountRegistered(linear), 0u);
    EXPECT_EQ(CountRegistered(plain), 55u - 9u);
    EXPECT_EQ(cache->TotalUsedMemory(), 49 * MiB);
    for (u32 i = 0; i < 2; ++i) {
        const u8* bytes = reinterpret_cast<const u8*>(Surfaces + (3 + i) * MiB);
        u64 wrong = 0;
        for (u64 b = 0; b < MiB; ++b) {
            wrong += bytes[b] != Green[b % 4];
        }
        EXPECT_EQ(wrong, 0u) << "the GPU's content reached guest memory";
    }
}

TEST_F(TextureGc, AtCriticalUsageASecondWalkReachesFortyImagesUnusedFor160Collections) {
    Collect(10);
    std::vector<ImageId> tiled, plain;
    for (u32 i = 0; i < 20; ++i) {
        tiled.push_back(Add(i, Kind::GpuTiled));
    }
    for (u32 i = 0; i < 42; ++i) { // 62 MiB in all: critical
        plain.push_back(Add(20 + i, Kind::Plain));
    }
    // The first walk spends its 20 on the kept tiled images; the second reaches nothing
    // younger than 160 collections.
    Collect(160);
    EXPECT_EQ(CountRegistered(plain), 42u);
    // Collection 170: the second walk (40) passes the 20 tiled ones and evicts plain images:
    // 2 to go below critical (the remaining 18 quarter to 4), then 4 more.
    Collect(1);
    EXPECT_EQ(CountRegistered(tiled), 20u);
    EXPECT_EQ(CountRegistered(plain), 42u - 6u);
}

} // namespace
} // namespace texture_gc_test
} // namespace VideoCore
