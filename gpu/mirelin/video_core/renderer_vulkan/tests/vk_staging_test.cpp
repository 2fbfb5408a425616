// The staging buffer pool and its stream buffers, and the descriptor heap, on the software
// device with validation on.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_descriptor_heap.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace Vulkan {
namespace vk_staging_test {
namespace {

using VideoCore::MemoryType;
constexpr u64 MiB = u64{1} << 20;
constexpr u64 KiB = u64{1} << 10;

// In these rows the fit limit is the larger of the allocation and the size plus a quarter. 17 MiB
// gives 17 + 4.25 = 21.25 MiB, above its 20 MiB allocation, while 100 KiB gives only 125 KiB, so
// the 128 KiB allocation is the limit.
TEST(StagingLargeFit, GranularityAndFitLimit) {
    const struct {
        u64 size, allocation, fit_limit;
    } cases[] = {
        {17 * MiB, 20 * MiB, 21 * MiB + MiB / 4},
        {100 * KiB, 128 * KiB, 128 * KiB},
        {128 * MiB, 128 * MiB, 160 * MiB},
        {4, 64 * KiB, 64 * KiB},
        {0, 64 * KiB, 64 * KiB},
    };
    for (const auto& c : cases) {
        const auto fit = StagingBufferPool::LargeRequestFit(c.size);
        ASSERT_TRUE(fit.has_value()) << c.size;
        EXPECT_EQ(fit->allocation, c.allocation) << c.size;
        EXPECT_EQ(fit->fit_limit, c.fit_limit) << c.size;
    }
    // Here there is no room left to round the size up. The value on the next line is 7 * 2^61,
    // already a multiple of any granularity used above, but a quarter more would be 8.75 * 2^61,
    // past the 2^64 range. Both must give no fit instead of a wrapped small number.
    EXPECT_FALSE(StagingBufferPool::LargeRequestFit(~u64{0}).has_value());
    EXPECT_FALSE(StagingBufferPool::LargeRequestFit(~u64{0} - (~u64{0} >> 3)).has_value());
}

class Staging : public Testing::GpuSuite {
protected:
    // Built anew for each test. A pool declared in a test body is destroyed before this member, so
    // the scheduler it refers to outlives it.
    Scheduler scheduler{*instance};
};

TEST_F(Staging, RingAndLargeRequestsAndTheirPlacement) {
    // The variable must be absent for the default of 32 blocks to show; a value inherited from the
    // shell would change KeepBlocks.
    unsetenv("VARDENNE_STAGING_KEEP_MB");
    StagingBufferPool pool{*instance, scheduler};
    EXPECT_EQ(pool.KeepBlocks(), 32u);
    EXPECT_EQ(pool.RingBlocks(MemoryType::HostUncached), 8u);

    // Exactly 16 MiB is a ring request; one byte more is a large one.
    const StagingBufferRef ring = pool.Request(16 * MiB, MemoryType::HostUncached);
    EXPECT_EQ(ring.buffer->SizeBytes(), 16 * MiB);
    EXPECT_EQ(pool.LargeBuffers(MemoryType::HostUncached), 0u);
    const StagingBufferRef large = pool.Request(16 * MiB + 1, MemoryType::HostUncached);
    EXPECT_EQ(pool.LargeBuffers(MemoryType::HostUncached), 1u);
    EXPECT_EQ(large.buffer->SizeBytes(), 20 * MiB);
    EXPECT_EQ(large.offset, 0u);
    // The same size again before any submission: the first one's tick has not passed.
    const StagingBufferRef second = pool.Request(16 * MiB + 1, MemoryType::HostUncached);
    EXPECT_NE(second.buffer, large.buffer);
    // Finish submits the tick and waits for it, which frees both 20 MiB buffers. The 17 MiB
    // request may then take either one, since 20 MiB lies between its size and its 21.25 MiB fit
    // limit.
    scheduler.Finish();
    const StagingBufferRef reused = pool.Request(17 * MiB, MemoryType::HostUncached);
    EXPECT_TRUE(reused.buffer == large.buffer || reused.buffer == second.buffer);

    // A deferred request of 4 bytes gets a dedicated 64 KiB buffer at offset 0.
    const StagingBufferRef held = pool.Request(4, MemoryType::HostCached, 16, true);
    EXPECT_EQ(held.buffer->SizeBytes(), 64 * KiB);
    EXPECT_EQ(held.offset, 0u);
    EXPECT_NE(held.mapped, nullptr);

    // Device-local space has no mapping.
    const StagingBufferRef device = pool.Request(256, MemoryType::DeviceLocal);
    EXPECT_EQ(device.mapped, nullptr);
    // 256 bytes came from the ring and 32 MiB is above the 16 MiB ring limit, so the missing
    // mapping is checked on both paths.
    const StagingBufferRef device_large = pool.Request(32 * MiB, MemoryType::DeviceLocal);
    EXPECT_EQ(device_large.mapped, nullptr);
    scheduler.Finish();
}

TEST_F(Staging, HeldSpaceOutlivesIdleFramesUntilReleased) {
    StagingBufferPool pool{*instance, scheduler};
    const StagingBufferRef held = pool.Request(100 * KiB, MemoryType::HostCached, 0, true);
    const StagingBufferRef idle = pool.Request(300 * KiB, MemoryType::HostCached, 0, true);
    pool.FreeDeferred(idle);
    // The released buffer becomes free only when its tick has passed, so this wait comes before
    // the idle frames are counted.
    scheduler.Finish();
    for (u64 i = 0; i < 3001; ++i) {
        pool.TickFrame();
    }
    EXPECT_EQ(pool.LargeBuffers(MemoryType::HostCached), 1u) << "only the released one goes";
    // Asks for the same size as the held buffer, which would be a perfect fit if being held did
    // not exclude it.
    const StagingBufferRef other = pool.Request(100 * KiB, MemoryType::HostCached, 0, true);
    EXPECT_NE(other.buffer, held.buffer) << "a held buffer is never handed out again";
    pool.FreeDeferred(held);
    pool.FreeDeferred(other);
    scheduler.Finish();
    // Both earlier 100 KiB requests were rounded to 128 KiB and both are now free, so either is a
    // correct answer.
    const StagingBufferRef again = pool.Request(100 * KiB, MemoryType::HostCached, 0, true);
    EXPECT_TRUE(again.buffer == held.buffer || again.buffer == other.buffer);
}

TEST_F(Staging, AGrownRingTrimsToItsKeptBlocks) {
    StagingBufferPool pool{*instance, scheduler};
    // Full blocks of one tick: every request needs a block of its own.
    for (int i = 0; i < 40; ++i) {
        // The returned reference can be dropped because ring space belongs to the tick being
        // recorded, not to the caller. Nothing is submitted inside the loop, so no block can be
        // reused and the ring has to grow to 40.
        pool.Request(16 * MiB, MemoryType::DeviceLocal);
    }
    EXPECT_EQ(pool.RingBlocks(MemoryType::DeviceLocal), 40u);
    scheduler.Finish();
    for (u64 i = 0; i < 2999; ++i) {
        pool.TickFrame();
    }
    EXPECT_EQ(pool.RingBlocks(MemoryType::DeviceLocal), 40u) << "not idle long enough yet";
    // This is the 3000th idle frame, the one that trims. The ring drops from 40 blocks to the
    // default KeepBlocks value of 32, not to its initial size.
    pool.TickFrame();
    EXPECT_EQ(pool.RingBlocks(MemoryType::DeviceLocal), 32u);
    EXPECT_EQ(pool.RingBlocks(MemoryType::HostUncached), 8u) << "the initial blocks are kept";
    // The ring still serves requests afterwards.
    const StagingBufferRef after = pool.Request(16 * MiB, MemoryType::DeviceLocal);
    EXPECT_EQ(after.offset, 0u);
    scheduler.Finish();
}

// The value is in MiB and is divided into 16 MiB blocks, rounding down: 48 gives 3, 15 gives 0 and
// 512MB gives 32. Text without a leading number gives 0 blocks, not the default of 32.
TEST_F(Staging, KeepBlocksFromTheEnvironment) {
    const struct {
        const char* value;
        u64 blocks;
    } cases[] = {{"48", 3}, {"15", 0}, {"abc", 0}, {"512MB", 32}, {"", 0}};
    for (const auto& c : cases) {
        // The last argument makes setenv overwrite the previous row's value. The pool is built
        // after it, inside the loop, so each row gets a pool that has seen only its own setting.
        setenv("VARDENNE_STAGING_KEEP_MB", c.value, 1);
        StagingBufferPool pool{*instance, scheduler};
        EXPECT_EQ(pool.KeepBlocks(), c.blocks) << c.value;
    }
    // The environment belongs to the whole process, so a leftover value would change the block
    // counts other tests expect.
    unsetenv("VARDENNE_STAGING_KEEP_MB");
}

TEST_F(Staging, RingDataReachesADeviceBufferIntact) {
    StagingBufferPool pool{*instance, scheduler};
    VideoCore::Buffer device{*instance, 0, 64 * KiB, MemoryType::DeviceLocal};
    const StagingBufferRef upload = pool.Request(64 * KiB, MemoryType::HostUncached, 16);
    for (u64 i = 0; i < upload.size; ++i) {
        // 7 is odd, so the pattern runs through all 256 byte values before repeating: 3, 10, 17
        // and so on, wrapping from 255 at index 36 to 6 at index 37. A copy shifted by less than
        // 256 bytes would therefore not match.
        upload.mapped[i] = static_cast<u8>(i * 7 + 3);
    }
    upload.Flush();
    // Requested as deferred because it is read after Finish. Ordinary ring space could be handed
    // out again once its tick has passed, whereas this stays held until FreeDeferred.
    const StagingBufferRef download = pool.Request(64 * KiB, MemoryType::HostCached, 0, true);
    // The lambda captures the buffers by reference; they are locals that live past the Finish
    // below, by which time the recorded work has completed.
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyBuffer(upload.buffer->Handle(), device.Handle(),
                          vk::BufferCopy{upload.offset, 0, upload.size});
        // Without this barrier the second copy could read the device buffer before the first
        // copy's writes are visible to it.
        const vk::MemoryBarrier2 between{
            .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
            .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
        };
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &between});
        cmdbuf.copyBuffer(device.Handle(), download.buffer->Handle(),
                          vk::BufferCopy{0, download.offset, download.size});
        // Waiting for the tick alone does not make device writes visible to the CPU; this barrier
        // to the host stage does. Invalidate then drops stale cached data where the memory is not
        // coherent, so it has to come after Finish and before the comparison.
        const vk::MemoryBarrier2 to_host{
            .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eHost,
            .dstAccessMask = vk::AccessFlagBits2::eHostRead,
        };
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
    });
    scheduler.Finish();
    download.Invalidate();
    EXPECT_EQ(std::memcmp(download.mapped, upload.mapped, upload.size), 0);
    pool.FreeDeferred(download);
}

TEST_F(Staging, AStreamBufferReusesSpaceOnlyAfterItsTick) {
    VideoCore::StreamBuffer ring{*instance, scheduler, MemoryType::HostUncached, 1 * MiB};
    // 600 KiB fits at offset 0 of the 1 MiB ring. A second piece would end at 1200 KiB, past the
    // 1024 KiB end, so it has to wrap to offset 0 and overlap the first.
    EXPECT_EQ(ring.Reserve(600 * KiB, 256, false), std::optional<u64>{0});
    const u64 tick = scheduler.CurrentTick();
    EXPECT_EQ(ring.LastTick(), tick);
    // The next piece wraps onto space the unsubmitted tick still owns.
    EXPECT_FALSE(ring.Reserve(600 * KiB, 256, false).has_value());
    // Waiting is allowed here, yet it must still fail: no tick passing could ever make room for
    // more than the whole ring.
    EXPECT_FALSE(ring.Reserve(1 * MiB + 1, 0, true).has_value()) << "larger than the ring";
    // Waiting is allowed: the tick is submitted and waited for.
    EXPECT_EQ(ring.Reserve(600 * KiB, 256, true), std::optional<u64>{0});
    EXPECT_TRUE(scheduler.IsFree(tick));
    scheduler.Finish();
}

TEST_F(Staging, ReleasesFromThePriorityThreadRaceNothing) {
    StagingBufferPool pool{*instance, scheduler};
    std::atomic<int> released{0};
    constexpr int Rounds = 400;
    for (int round = 0; round < Rounds; ++round) {
        // Sizes cycle from 64 KiB in round 0 to 448 KiB in round 6 and start over in round 7, so
        // releases and requests of seven different sizes interleave.
        const StagingBufferRef ref =
            pool.Request((round % 7 + 1) * 64 * KiB, MemoryType::HostCached, 0, true);
        // A download's completion callback releases the space on the priority thread.
        scheduler.DeferPriorityOperation([&pool, ref, &released] {
            pool.FreeDeferred(ref);
            ++released;
        });
        pool.Request(4 * KiB, MemoryType::HostUncached);
        // Submitting only every third round lets some releases share a tick, while ticks complete
        // on one thread as requests continue on this one.
        if (round % 3 == 0) {
            scheduler.Flush();
        }
        pool.TickFrame();
    }
    scheduler.Finish();
    // Every release runs once its tick has passed; wait for the thread to get through them.
    while (released.load() != Rounds) {
        std::this_thread::yield();
    }
    // A release marks its buffer free at the tick being recorded when it ran: let those pass.
    scheduler.Finish();
    // Every buffer came back: a new request of each size reuses one instead of growing.
    const std::size_t cached = pool.LargeBuffers(MemoryType::HostCached);
    EXPECT_LE(cached, static_cast<std::size_t>(Rounds));
    // None of these seven is released, so each needs a buffer of its own. An unchanged count shows
    // that all seven were found among the returned ones.
    for (int size = 1; size <= 7; ++size) {
        pool.Request(size * 64 * KiB, MemoryType::HostCached, 0, true);
    }
    EXPECT_EQ(pool.LargeBuffers(MemoryType::HostCached), cached);
}

class StagingDeathTest : public Testing::GpuSuiteBase {};

// Runs only in the death test's child process, so the scheduler and the pool are built here and
// not in the fixture. The second release is expected to end the process.
void ReleaseTwice(const Instance& instance) {
    Scheduler scheduler{instance};
    StagingBufferPool pool{instance, scheduler};
    const StagingBufferRef ref = pool.Request(4, MemoryType::HostCached, 0, true);
    pool.FreeDeferred(ref);
    pool.FreeDeferred(ref);
}

void RequestBytes(const Instance& instance, u64 size, MemoryType type) {
    Scheduler scheduler{instance};
    StagingBufferPool pool{instance, scheduler};
    pool.Request(size, type);
}

TEST_F(StagingDeathTest, DoubleReleasesAndOversizedRequestsStop) {
    // This style starts the test binary afresh for the child instead of only forking, which
    // matters because threads other than the forking one do not survive a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ReleaseTwice(*instance), testing::ExitedWithCode(23),
                "FreeDeferred on an allocation that is not held");
    // ~0 - 5 is 18446744073709551610, the number in the message. Rounding it up would overflow, so
    // this covers a size with no fit at all, while the next case is just one byte over the
    // device's limit.
    EXPECT_EXIT(RequestBytes(*instance, ~u64{0} - 5, MemoryType::HostCached),
                testing::ExitedWithCode(23),
                "Staging request of 18446744073709551610 bytes exceeds the largest buffer");
    EXPECT_EXIT(RequestBytes(*instance, instance->GetMaxBufferSize() + 1, MemoryType::DeviceLocal),
                testing::ExitedWithCode(23), "exceeds the largest buffer");
}

// The descriptor heap with real set layouts; master-semaphore ticks moved by the host.
class DescriptorHeapTest : public Testing::GpuSuite {
protected:
    // Each set uses exactly one storage buffer descriptor, so a pool sized for 32 of them runs dry
    // after 32 sets.
    vk::UniqueDescriptorSetLayout StorageLayout() {
        const vk::DescriptorSetLayoutBinding binding{
            .binding = 0,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .descriptorCount = 1,
            .stageFlags = vk::ShaderStageFlagBits::eCompute,
        };
        return Check(Device().createDescriptorSetLayoutUnique(
            {.bindingCount = 1, .pBindings = &binding}));
    }
    // Stands in for the GPU finishing a tick. A timeline semaphore may only be signalled with a
    // value above its current one, so tests must pass rising values.
    void HostSignal(Semaphore& semaphore, u64 value) {
        Check(Device().signalSemaphore({.semaphore = semaphore.Handle(), .value = value}));
        semaphore.Refresh();
    }
};

TEST_F(DescriptorHeapTest, SetsComeInBatchesOfThirtyTwo) {
    Semaphore semaphore{*instance};
    const std::array sizes{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 8192}};
    DescriptorHeap heap{*instance, &semaphore, sizes};
    const auto layout = StorageLayout();
    const auto other = StorageLayout();
    std::set<VkDescriptorSet> seen;
    // The first 32 commits use up one batch and the 33rd starts a second, hence two allocation
    // calls. The set drops duplicates, so 33 entries mean no set was handed out twice.
    for (int i = 0; i < 33; ++i) {
        seen.insert(heap.Commit(*layout));
    }
    EXPECT_EQ(seen.size(), 33u);
    EXPECT_EQ(heap.AllocationCalls(), 2u);
    heap.Commit(*other);
    EXPECT_EQ(heap.AllocationCalls(), 3u) << "each layout has its own batch";
}

TEST_F(DescriptorHeapTest, ExhaustedPoolsAreParkedAndResetOnceTheirTickPassed) {
    Semaphore semaphore{*instance};
    const std::array sizes{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 32}};
    DescriptorHeap heap{*instance, &semaphore, sizes, 32};
    const auto layout = StorageLayout();
    for (int i = 0; i < 32; ++i) {
        heap.Commit(*layout);
    }
    EXPECT_EQ(heap.PoolsCreated(), 1u);
    // Dry while tick 1 is being recorded: parked, a new pool is made.
    heap.Commit(*layout);
    EXPECT_EQ(heap.PoolsCreated(), 2u);
    EXPECT_EQ(heap.PendingPools(), 1u);
    semaphore.NextTick(); // tick 1 submitted; 2 is being recorded
    // The commit that created the second pool already used one of its 32 sets, so 31 more empty
    // it.
    for (int i = 0; i < 31; ++i) {
        heap.Commit(*layout);
    }
    // Dry again, the oldest pool's tick not passed yet: a third pool.
    heap.Commit(*layout);
    EXPECT_EQ(heap.PoolsCreated(), 3u);
    EXPECT_EQ(heap.PendingPools(), 2u);
    semaphore.NextTick();
    // Only tick 1 passes. The pool parked under tick 2 stays unavailable, so the next dry commit
    // can reuse just the oldest one: it leaves the pending list as the third pool joins it, and
    // the count stays at 2.
    HostSignal(semaphore, 1);
    for (int i = 0; i < 31; ++i) {
        heap.Commit(*layout);
    }
    // Dry once more: the pool parked under tick 1 has passed and is reset and reused.
    heap.Commit(*layout);
    EXPECT_EQ(heap.PoolsCreated(), 3u);
    EXPECT_EQ(heap.PendingPools(), 2u);
    // Going from 1 to 3 passes ticks 2 and 3 together, the ones the two pending pools are parked
    // under, before the heap is destroyed.
    HostSignal(semaphore, 3);
}

TEST_F(DescriptorHeapTest, DestructionWithAPoolParkedUnderTheRecordingTickReturns) {
    Semaphore semaphore{*instance};
    const std::array sizes{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 32}};
    const auto layout = StorageLayout();
    {
        DescriptorHeap heap{*instance, &semaphore, sizes, 32};
        for (int i = 0; i < 33; ++i) {
            heap.Commit(*layout);
        }
        semaphore.NextTick();
        // 31 commits empty the second pool and the 32nd parks it under tick 2, next to the first
        // pool under tick 1. The heap is destroyed at the end of this scope, where a wait for tick
        // 2 would hang because nothing signals it.
        for (int i = 0; i < 32; ++i) {
            heap.Commit(*layout);
        }
        ASSERT_EQ(heap.PendingPools(), 2u);
        // Tick 1 passed; tick 2 is still being recorded and is never waited for.
        HostSignal(semaphore, 1);
    }
    SUCCEED();
}

} // namespace
} // namespace vk_staging_test
} // namespace Vulkan
