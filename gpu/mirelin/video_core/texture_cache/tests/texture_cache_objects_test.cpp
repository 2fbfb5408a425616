// The texture cache's objects on the software device with validation on: budgets, the registry
// of images by 1 MiB page, alias groups, deletion with its release after the GPU tick, and views
// that stay where they are.
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "guest_descriptor.h"
#include "no_rasterizer.h"
#include "shim/ps4_stats.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {
namespace texture_cache_objects_test {
namespace {

using Testing::Descriptor;
using Testing::FromDescriptor;
using Vulkan::Testing::GpuSuiteBase;
using Vulkan::Testing::ProcessScheduler;

constexpr u64 MiB = u64{1} << 20;
constexpr u64 GiB = u64{1} << 30;

// Each expected row is trigger, pressure and critical in bytes. At 2 GiB pressure is 40% of the
// memory and critical is 512 MiB below the total; at 8 GiB critical is 80% of it. The trigger is
// above 0 only in the 16 GiB row, where it is a quarter of the memory.
TEST(TextureCacheBudgets, ImageBudgetsFromTheDeviceLocalBudget) {
    const struct {
        u64 memory;
        GcBudgets expected;
    } rows[] = {
        {512 * MiB, {0, 256 * MiB, 512 * MiB}},
        {2 * GiB, {0, 858'993'460, 1536 * MiB}},
        {1792 * MiB, {0, 751'619'277, 1'342'177'280}}, // the software device
        {8 * GiB, {0, 3'435'973'837, 6'871'947'674}},
        {16 * GiB, {4 * GiB, 12'025'908'429, 15'461'882'266}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ComputeImageBudgets(row.memory), row.expected) << row.memory;
    }
}

// The three levels are 3/4, 7/8 and 15/16 of the limit, rounded down: 4000 gives 3000, 3500 and
// 3750. The last row is the largest 32-bit value, for which a multiplication before the division
// would overflow in 32 bits.
TEST(TextureCacheBudgets, SamplerBudgetsFromTheDeviceLimit) {
    const struct {
        u64 limit;
        GcBudgets expected;
    } rows[] = {
        {4000, {3000, 3500, 3750}},
        {1024, {768, 896, 960}},
        {4'294'967'295, {3'221'225'471, 3'758'096'383, 4'026'531'839}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ComputeSamplerBudgets(row.limit), row.expected) << row.limit;
    }
}

using Test::NoRasterizer;
using Gate = Vulkan::Testing::HostGate;

// Builds a new cache for each test on objects shared by the suite. Images are inserted and
// registered directly instead of being looked up, so a test decides each step of an image's life
// itself. No guest memory is mapped, so the image addresses serve only as keys and must not be
// read or written.
class TextureCacheObjects : public GpuSuiteBase {
protected:
    static void SetUpTestSuite() {
        GpuSuiteBase::SetUpTestSuite();
        // The base class runs first because everything below needs its instance. The buffer cache
        // is the last object made, so a non-null pointer means that the whole set exists.
        if (buffer_cache != nullptr) {
            return;
        }
        scheduler = &ProcessScheduler(*instance);
        runtime = new Vulkan::Runtime(*instance, *scheduler);
        page_manager = new PageManager(&no_rasterizer);
        buffer_cache =
            new BufferCache(*instance, *scheduler, *runtime, nullptr, nullptr, *page_manager);
    }

    void SetUp() override {
        testing::internal::CaptureStdout();
        cache = std::make_unique<TextureCache>(*instance, *scheduler, *runtime, nullptr,
                                               *buffer_cache, *page_manager);
        // Kept instead of dropped, since the first fixture test compares the text word for word.
        construction_output = testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        scheduler->Finish();
        cache.reset();
    }

    // Makes and registers an image of the description.
    ImageId Register(const ImageInfo& info) {
        // One hold of the lock covers both calls, so no other holder can see the image inserted
        // but not yet registered.
        const TextureCache::MainLock lock{*cache};
        const ImageId id = cache->InsertImage(info);
        cache->RegisterImage(id);
        return id;
    }
    // The image leaves the registry at once, but its slot stays live until the GPU has passed the
    // tick and the release has been carried out. Tests can therefore still read its flags after
    // this call.
    void Free(ImageId id) {
        const TextureCache::MainLock lock{*cache};
        cache->FreeImage(id);
    }
    std::vector<ImageId> Listed(VAddr address) const {
        // The registry is indexed by the address in MiB, so 0x10100000 is entry 0x101. A page
        // without an entry gives null, which is returned as an empty list.
        const TextureCache::ImageIds* ids = cache->PageEntry(address >> 20);
        return ids != nullptr ? std::vector<ImageId>(ids->begin(), ids->end())
                              : std::vector<ImageId>{};
    }
    // Lets the deferred operations of passed ticks run and takes the main lock once.
    void RunDueReleases() {
        // Both steps are needed: the deferred operation only queues the release in the cache, and
        // taking the main lock carries out what is queued.
        scheduler->PopPendingOperations();
        const TextureCache::MainLock lock{*cache};
    }

    // Constructed with the fixture and destroyed after TearDown, so it covers both the building
    // and the destruction of the cache.
    StderrValidationWatch watch;
    std::unique_ptr<TextureCache> cache;
    std::string construction_output;

    inline static Vulkan::Scheduler* scheduler = nullptr;
    inline static Vulkan::Runtime* runtime = nullptr;
    inline static NoRasterizer no_rasterizer;
    inline static PageManager* page_manager = nullptr;
    inline static BufferCache* buffer_cache = nullptr;
};

// 64 x 64 RGBA8, linear, at an address just below a 1 MiB boundary unless told otherwise.
ImageInfo Linear(u64 address, u32 height = 64, u32 width = 64) {
    // Height comes before width in the parameters: Linear(address, 64, 32) is 32 wide and 64 high.
    // The defaults give 64 * 64 * 4 = 16384 bytes.
    return FromDescriptor({.width = width, .height = height, .address = address});
}

TEST_F(TextureCacheObjects, ConstructionReportsAndTakesTheDeviceBudgets) {
    EXPECT_EQ(construction_output,
              "GPU: deferred image readback disabled (64 copies, 64 MiB pending limit)\n");
    EXPECT_EQ(cache->ImageBudgets(), ComputeImageBudgets(instance->GetTotalMemoryBudget()));
    EXPECT_LE(cache->ImageBudgets().critical, instance->GetTotalMemoryBudget());
    EXPECT_EQ(cache->SamplerBudgets(),
              ComputeSamplerBudgets(instance->GetMaxSamplerAllocationCount()));
}

TEST_F(TextureCacheObjects, RegistrationListsPagesAndCountsMemory) {
    // 16 KiB from 8 KiB below a 1 MiB boundary: two pages.
    const u64 address = 0x10100000 - 0x2000;
    const ImageInfo info = Linear(address);
    ASSERT_EQ(info.guest_size, 64u * 64 * 4);
    const u64 generation = cache->RegistryGeneration();
    const u64 registered = Ps4Stats::images_registered.load();
    const ImageId a = Register(info);
    // Registering raises the generation by one, and so does unregistering, which the check after
    // Free relies on.
    EXPECT_EQ(cache->RegistryGeneration(), generation + 1);
    EXPECT_EQ(Ps4Stats::images_registered.load(), registered + 1);
    EXPECT_EQ(cache->TotalUsedMemory(), 16384u);
    EXPECT_EQ(Listed(address), std::vector<ImageId>{a});
    EXPECT_EQ(Listed(0x10100000), std::vector<ImageId>{a});
    EXPECT_TRUE(Listed(0x10200000).empty());
    EXPECT_TRUE(cache->GetImage(a).flags & ImageFlagBits::Registered);
    // The link must hold in both directions: the image keeps its place in the list of recent use,
    // and the item at that place names the image.
    EXPECT_EQ(cache->LruCache().GetItem(cache->GetImage(a).lru_id).obj, a);

    // An odd size is accounted in whole KiB.
    const ImageId b = Register(FromDescriptor({.format = AmdGpu::DataFormat::Format8,
                                               .width = 100, .height = 3, .address = 0x10100000}));
    // Three rows of 256 bytes, although the image is only 100 texels wide. The size stays 768
    // while the memory total rises by 1024.
    EXPECT_EQ(cache->GetImage(b).info.guest_size, 768u);
    EXPECT_EQ(cache->TotalUsedMemory(), 16384u + 1024);
    EXPECT_EQ(Listed(0x10100000), (std::vector<ImageId>{a, b}));

    // Found by range: exactly at the address, written by the GPU unless asked otherwise.
    EXPECT_EQ(cache->FindImageFromRange(address, info.guest_size, false), a);
    // With true, only an image written by the GPU qualifies, and this one has only been registered
    // so far.
    EXPECT_FALSE(cache->FindImageFromRange(address, info.guest_size, true));
    // The assignment replaces the whole flag set, so Registered has to be named again or the later
    // Free would meet an image that counts as unregistered.
    cache->GetImage(a).flags = ImageFlagBits::Registered | ImageFlagBits::GpuModified;
    EXPECT_EQ(cache->FindImageFromRange(address, info.guest_size, true), a);
    // The range lies inside the image but starts 4 bytes after it, and only an equal start address
    // matches.
    EXPECT_FALSE(cache->FindImageFromRange(address + 4, 16, false));
    // The image is listed on two pages, and searching them must not leave the Picked mark set.
    EXPECT_FALSE(cache->GetImage(a).flags & ImageFlagBits::Picked);

    Free(a);
    // Three changes since the start: two registrations and one removal.
    EXPECT_EQ(cache->RegistryGeneration(), generation + 3);
    EXPECT_EQ(cache->TotalUsedMemory(), 1024u);
    EXPECT_TRUE(Listed(address).empty());
    // The freed image has to leave both of its pages, while the other image on the second page
    // stays listed.
    EXPECT_EQ(Listed(0x10100000), std::vector<ImageId>{b});
    EXPECT_FALSE(cache->GetImage(a).flags & ImageFlagBits::Registered);
}

TEST_F(TextureCacheObjects, SeveralImagesAtOneAddressNeedTheExactSize) {
    const u64 address = 0x20000000;
    const ImageId tall = Register(Linear(address, 64));
    const ImageId short_one = Register(Linear(address, 32, 32));
    // The sizes are 4096 and 16384 bytes, so each request fits exactly one of the two images.
    EXPECT_EQ(cache->FindImageFromRange(address, 32 * 32 * 4, false), short_one);
    EXPECT_EQ(cache->FindImageFromRange(address, 64 * 64 * 4, false), tall);
    // 100 bytes is the size of neither image, so the search returns nothing and logs the request,
    // with the size in hexadecimal as 0x64. A lone image at an address is found with another size
    // too, as the next test shows.
    EXPECT_FALSE(cache->FindImageFromRange(address, 100, false));
    const std::string log = watch.Finish();
    EXPECT_NE(log.find("Failed to find exact image match for copy addr=0x20000000, size=0x64"),
              std::string::npos);
}

TEST_F(TextureCacheObjects, RangesAreCutAtTheGuestAddressSpace) {
    // The last 1 MiB page of the 40-bit space, and a range that would run past it.
    const u64 address = TextureCache::AddressSpaceEnd - MiB;
    const ImageId id = Register(Linear(address));
    EXPECT_EQ(Listed(address), std::vector<ImageId>{id});
    // The size makes the range end at the largest 64-bit value: the sum does not wrap, but it runs
    // far past the address space. The pages searched have to stop at its end, and the image in the
    // last page is still found.
    EXPECT_EQ(cache->FindImageFromRange(address, ~u64{0} - address, false), id);
    // A range that starts at the end has no page left, so the result is empty.
    EXPECT_FALSE(cache->FindImageFromRange(TextureCache::AddressSpaceEnd, 4096, false));
    Free(id);
}

TEST_F(TextureCacheObjects, AliasGroupsOfThreeAndTwo) {
    const u64 address = 0x30000000;
    const ImageId a = Register(Linear(address, 64));
    const ImageId b = Register(Linear(address, 32));
    auto state = cache->FindAliasState(address);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->members, 2u);
    // Neither image has been written through the group yet, so the one registered first is the
    // backing.
    EXPECT_EQ(state->backing, a);
    // The uid is kept beside the id because a slot can be given to another image, and the id alone
    // would then name the wrong one.
    EXPECT_EQ(state->backing_uid, cache->GetImage(a).image_uid);
    EXPECT_TRUE(cache->GetImage(a).flags & ImageFlagBits::Aliased);
    EXPECT_TRUE(cache->GetImage(b).flags & ImageFlagBits::Aliased);

    // A later alias generation makes an image the backing; a third member joins the group.
    cache->GetImage(b).alias_generation = 5;
    // The new member makes the group choose its backing again, which is how the generation set by
    // hand above takes effect.
    const ImageId c = Register(Linear(address, 16));
    state = cache->FindAliasState(address);
    EXPECT_EQ(state->members, 3u);
    EXPECT_EQ(state->backing, b);
    // An image of another width at the address aliases none of them.
    const ImageId other = Register(Linear(address, 64, 32));
    EXPECT_FALSE(cache->GetImage(other).flags & ImageFlagBits::Aliased);
    EXPECT_EQ(cache->FindAliasState(address)->members, 3u);

    // Three members: one leaving lowers the count. The backing leaving resets the state.
    Free(c);
    // The member that left was not the backing, so the group only shrinks from 3 to 2.
    EXPECT_EQ(cache->FindAliasState(address)->members, 2u);
    Free(b);
    EXPECT_FALSE(cache->FindAliasState(address).has_value()) << "a group of two dissolves";
    // The 32-wide image at the same address never joined, so the first image has no partner left
    // and loses its flag.
    EXPECT_FALSE(cache->GetImage(a).flags & ImageFlagBits::Aliased);
}

TEST_F(TextureCacheObjects, FreedSlotsComeBackOnlyAfterTheGpuTick) {
    // Work submitted through the gate keeps the GPU from passing its tick until the gate is opened
    // with the same value, so the test decides when the tick ends.
    Gate gate{instance->GetDevice()};
    const ImageId first = Register(Linear(0x40000000));
    ImageViewInfo view_info{};
    const ImageView& view = cache->GetImage(first).FindView(view_info, false);
    const ImageViewId view_id = cache->GetImage(first).backing->image_view_ids.front();
    EXPECT_EQ(&cache->GetImageView(view_id), &view);

    Free(first);
    // Submitted after Free, so the release belongs to a tick the GPU cannot pass yet. In the other
    // order the release would not be held back by this gate.
    const u64 tick = gate.Submit(*scheduler, 1);
    RunDueReleases();
    EXPECT_TRUE(cache->IsImageLive(first)) << "released before the GPU passed the tick";
    // The first image still occupies its slot, so the new one has to get another.
    const ImageId second = Register(Linear(0x40100000));
    EXPECT_NE(second, first);

    gate.Open(1);
    // Opening the gate only lets the GPU go on; without this wait the tick might not have passed
    // when the releases are run.
    scheduler->Wait(tick);
    RunDueReleases();
    EXPECT_FALSE(cache->IsImageLive(first));
    const ImageId third = Register(Linear(0x40200000));
    EXPECT_EQ(third, first) << "the freed slot is the next one handed out";
    // Its view slot went back too: the next view takes it.
    const ImageView& again = cache->GetImage(third).FindView(view_info, false);
    EXPECT_EQ(cache->GetImage(third).backing->image_view_ids.front(), view_id);
    // Equal addresses show that the new view was built in the very storage of the released one, so
    // a reference to a view must not be kept past the release of its image.
    EXPECT_EQ(&again, &view);
    EXPECT_NE(cache->GetImage(third).image_uid, cache->GetImage(second).image_uid);
}

TEST_F(TextureCacheObjects, ReleaseDueInASubmissionOfAMainLockHolderFinishes) {
    Gate gate{instance->GetDevice()};
    const ImageId id = Register(Linear(0x50000000));
    Free(id);
    const u64 tick = gate.Submit(*scheduler, 1);

    // The holder of the main lock waits for the tick and then submits: the submission runs the
    // release that is now due while the lock is held.
    std::promise<void> locked;
    // Runs on a second thread so that this one can open the gate and notice if the holder gets
    // stuck.
    auto holder = std::async(std::launch::async, [&] {
        const TextureCache::MainLock lock{*cache};
        // Set only once the lock is held, so the gate cannot open, and the release cannot fall
        // due, before then.
        locked.set_value();
        scheduler->Wait(tick);
        scheduler->Flush();
    });
    locked.get_future().wait();
    gate.Open(1);
    // If the release waited for the lock its own thread holds, the flush would never return; the
    // time limit turns that into a failure.
    if (holder.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the lock holder did not finish";
        // The destructor of a future from std::async waits for its thread, so returning from the
        // test would hang on the stuck holder. Ending the process at once avoids that.
        std::_Exit(1);
    }
    // The release was queued instead of run, because the lock was held when it fell due. The next
    // taking of the lock below carries it out.
    EXPECT_EQ(cache->PendingReleases(), 1u);
    RunDueReleases();
    EXPECT_EQ(cache->PendingReleases(), 0u);
    EXPECT_FALSE(cache->IsImageLive(id));
}

TEST_F(TextureCacheObjects, ViewReferencesSurviveThousandsOfMoreViews) {
    const ImageId id = Register(Linear(0x60000000));
    Image& image = cache->GetImage(id);
    const ImageViewInfo first_info{};
    const ImageView& first = image.FindView(first_info, false);
    // A copy of the raw handle, so the check at the end does not depend on the reference it is
    // meant to test.
    const vk::ImageView handle = *first.image_view;
    // Distinct descriptions by swizzle and minimum level of detail.
    u32 made = 0;
    // The code is read as four base-7 digits, one for each swizzle, with the rest as min_lod. Code
    // 10 gives the digits 3, 1, 0, 0. There are 7^4 = 2401 swizzles, so from code 2401 on they
    // repeat with min_lod 1, and no two codes give the same description.
    for (u32 code = 0; made < 3000; ++code) {
        ImageViewInfo info{};
        const auto swizzle = [&](u32 digit) {
            u32 value = code;
            for (u32 i = 0; i < digit; ++i) {
                value /= 7;
            }
            return static_cast<vk::ComponentSwizzle>(value % 7);
        };
        info.mapping = {swizzle(0), swizzle(1), swizzle(2), swizzle(3)};
        info.min_lod = code / (7 * 7 * 7 * 7);
        // An equal description would find the existing view instead of making one, so it is left
        // out of the count.
        if (info == first_info) {
            continue;
        }
        (void)cache->GetImage(id).FindView(info, false);
        ++made;
    }
    // The first view and the 3000 made in the loop.
    EXPECT_EQ(cache->GetImage(id).backing->image_view_ids.size(), 3001u);
    const ImageViewId first_id = cache->GetImage(id).backing->image_view_ids.front();
    // The slot still resolves to the same address, so the storage grew without moving the views
    // already in it.
    EXPECT_EQ(&cache->GetImageView(first_id), &first);
    EXPECT_EQ(first.info, first_info);
    EXPECT_EQ(*first.image_view, handle);
}

TEST_F(TextureCacheObjects, DeletionStopsForTrackedOrRegisteredImages) {
    watch.Finish(); // the death tests capture standard error themselves
    // In this style the child process starts the test program again and runs this test up to the
    // death statement, instead of going on from a fork of a process with running threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ImageId id = Register(Linear(0x70000000));
    // The statement runs in the child, so the image in this process keeps its state and is still
    // registered for the next check.
    EXPECT_DEATH(
        {
            const TextureCache::MainLock lock{*cache};
            cache->DeleteImage(id);
        },
        "Image was not unregistered");
    EXPECT_DEATH(
        {
            const TextureCache::MainLock lock{*cache};
            cache->RegisterImage(id);
        },
        "Trying to register an already registered image");
    // Done in this process so that the image is unregistered but its slot is still live. The next
    // statement therefore reaches the check on registration with a valid id.
    Free(id);
    EXPECT_DEATH(
        {
            const TextureCache::MainLock lock{*cache};
            cache->UnregisterImage(id);
        },
        "Trying to unregister an already unregistered image");
    // An image that was never registered passes the first check of DeleteImage, so the one on
    // tracking is reached. The two addresses are set by hand to a range of 0x4000 bytes, the size
    // of the image, without any page really being watched.
    EXPECT_DEATH(
        {
            const TextureCache::MainLock lock{*cache};
            const ImageId unregistered = cache->InsertImage(Linear(0x70100000));
            cache->GetImage(unregistered).track_addr = 0x70100000;
            cache->GetImage(unregistered).track_addr_end = 0x70104000;
            cache->DeleteImage(unregistered);
        },
        "Image was not untracked");
}

} // namespace
} // namespace texture_cache_objects_test
} // namespace VideoCore
