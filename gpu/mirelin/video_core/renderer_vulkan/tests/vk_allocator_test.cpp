// The memory allocator on a real device with validation on.
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "validation_watch.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {
namespace vk_allocator_test {
namespace {

constexpr vk::DeviceSize KiB = 1024;
constexpr vk::DeviceSize MiB = 1024 * KiB;

using AF = AllocationFlags;

// Mapped makes the allocator fill info.mapped_data, so the memory can be written without a Map
// call; DeviceOnly below lacks the flag and gets a null pointer there.
const AllocationCreateInfo Upload{.flags = AF::Mapped | AF::HostAccessSequentialWrite,
                                  .usage = MemoryUsage::AutoPreferHost};
const AllocationCreateInfo Readback{.flags = AF::Mapped | AF::HostAccessRandom,
                                    .usage = MemoryUsage::AutoPreferHost};
const AllocationCreateInfo DeviceOnly{.usage = MemoryUsage::AutoPreferDevice};

vk::BufferCreateInfo BufferInfo(vk::DeviceSize size, vk::BufferUsageFlags usage =
                                                         vk::BufferUsageFlagBits::eTransferSrc |
                                                         vk::BufferUsageFlagBits::eTransferDst) {
    return vk::BufferCreateInfo{.size = size, .usage = usage};
}

// One Instance serves the whole suite, while every test gets its own watch and so fails on the
// validation messages it provoked itself. Tests that count memory objects use an allocator from
// MakeAllocator, since counts in the instance's shared allocator could carry over between tests.
class AllocatorOnLlvmpipe : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // This local watch covers device creation, before any fixture object exists. Its
        // destructor ends the capture on return, as gtest allows only one standard error capture
        // at a time and the member watch starts the next.
        StderrValidationWatch watch;
        testing::internal::CaptureStdout();
        instance = new Instance(Frontend::WindowSystemInfo{}, -1, true);
        testing::internal::GetCapturedStdout();
    }
    static void TearDownTestSuite() {
        delete instance;
        instance = nullptr;
    }

    // An allocator of the test's own with small blocks, so block life is easy to observe.
    std::unique_ptr<MemoryAllocator> MakeAllocator(u32 max_allocation_count = 0) {
        // The allocator uses the instance's device, so it has to be gone before TearDownTestSuite;
        // the unique_ptr ends with the test body. With 1 MiB blocks, half a block, 512 KiB, is the
        // size above which a request gets memory of its own.
        return std::make_unique<MemoryAllocator>(
            instance->GetPhysicalDevice(), instance->GetDevice(),
            MemoryAllocatorOptions{.buffer_device_address = true,
                                   .preferred_block_size = 1 * MiB,
                                   .max_allocation_count = max_allocation_count});
    }

    struct Buffer {
        vk::Buffer buffer;
        AllocationHandle allocation;
        AllocationInfo info;
    };
    Buffer Create(MemoryAllocator& allocator, vk::DeviceSize size, const AllocationCreateInfo& info,
                  vk::Result expected = vk::Result::eSuccess) {
        Buffer b{};
        auto [result, buffer, allocation] = allocator.CreateBuffer(BufferInfo(size), info, &b.info);
        // A result other than the expected one fails the test without stopping it, and the handles
        // are returned either way, so callers can check that a refused request left them null.
        EXPECT_EQ(result, expected);
        b.buffer = buffer;
        b.allocation = allocation;
        return b;
    }

    // A member, so it outlives the test body's locals: messages raised while a test's own
    // allocator is destroyed are caught too.
    StderrValidationWatch watch;
    static Instance* instance;
};

Instance* AllocatorOnLlvmpipe::instance = nullptr;

TEST_F(AllocatorOnLlvmpipe, SmallBuffersShareABlockAndReuseFreedSpace) {
    auto allocator = MakeAllocator();
    Buffer a = Create(*allocator, 64 * KiB, Upload);
    Buffer b = Create(*allocator, 64 * KiB, Upload);
    Buffer c = Create(*allocator, 64 * KiB, Upload);
    EXPECT_EQ(allocator->GetDeviceMemoryCount(), 1u);
    EXPECT_EQ(a.info.device_memory, b.info.device_memory);
    EXPECT_EQ(b.info.device_memory, c.info.device_memory);
    EXPECT_GE(b.info.offset, a.info.offset + 64 * KiB);
    EXPECT_GE(c.info.offset, b.info.offset + 64 * KiB);
    // Persistent maps point into one mapping of the block.
    EXPECT_EQ(static_cast<u8*>(b.info.mapped_data) - static_cast<u8*>(a.info.mapped_data),
              static_cast<std::ptrdiff_t>(b.info.offset - a.info.offset));

    allocator->DestroyBuffer(b.buffer, b.allocation);
    // Freeing b leaves a 64 KiB hole between a and c, with the rest of the block free behind c.
    // The 32 KiB request fits either and has to land at the start of the hole.
    Buffer d = Create(*allocator, 32 * KiB, Upload);
    EXPECT_EQ(d.info.offset, b.info.offset) << "the freed hole is used first";

    // A request above half a block gets its own memory object.
    Buffer big = Create(*allocator, 600 * KiB, Upload);
    EXPECT_NE(big.info.device_memory, a.info.device_memory);
    EXPECT_EQ(big.info.offset, 0u);
    EXPECT_EQ(allocator->GetDeviceMemoryCount(), 2u);
    allocator->DestroyBuffer(big.buffer, big.allocation);
    // Memory of its own goes back to the device as soon as its buffer is destroyed, unlike an
    // emptied block.
    EXPECT_EQ(allocator->GetDeviceMemoryCount(), 1u);

    // b is absent because it was destroyed above; listing it here would free its range twice.
    for (Buffer* x : {&a, &c, &d}) {
        allocator->DestroyBuffer(x->buffer, x->allocation);
    }
    // One empty block stays for reuse.
    EXPECT_EQ(allocator->GetDeviceMemoryCount(), 1u);
    // 256 KiB is more than the 192 KiB the three buffers spanned, so it fits at offset 0 only if
    // their freed ranges have been joined with each other and with the tail.
    Buffer again = Create(*allocator, 256 * KiB, Upload);
    EXPECT_EQ(again.info.device_memory, a.info.device_memory);
    EXPECT_EQ(again.info.offset, 0u) << "freed ranges merge back into one";
    allocator->DestroyBuffer(again.buffer, again.allocation);
}

TEST_F(AllocatorOnLlvmpipe, FullBlocksGrowTheSetAndSurplusEmptyBlocksAreReleased) {
    auto allocator = MakeAllocator();
    std::vector<Buffer> buffers;
    for (int i = 0; i < 6; ++i) {
        // Four buffers of 256 KiB fill a 1 MiB block exactly; the fifth opens a second block,
        // which the sixth shares.
        buffers.push_back(Create(*allocator, 256 * KiB, DeviceOnly));
    }
    EXPECT_EQ(allocator->GetDeviceMemoryCount(), 2u);
    // Heap usage counts whole blocks: 2 MiB here, although the buffers take only 1.5 MiB.
    EXPECT_EQ(allocator->GetHeapUsage(0), 2 * MiB);
    for (Buffer& b : buffers) {
        allocator->DestroyBuffer(b.buffer, b.allocation);
    }
    // Both blocks are empty now; one is kept and the other returned, which takes its 1 MiB off the
    // heap usage.
    EXPECT_EQ(allocator->GetDeviceMemoryCount(), 1u);
    EXPECT_EQ(allocator->GetHeapUsage(0), 1 * MiB);
}

TEST_F(AllocatorOnLlvmpipe, AllocationCountCap) {
    // The cap counts device memory objects, not buffers, so suballocations inside an open block
    // still succeed once it is reached.
    auto allocator = MakeAllocator(2);
    const AllocationCreateInfo dedicated{.flags = AF::Dedicated, .usage = MemoryUsage::AutoPreferDevice};
    Buffer small = Create(*allocator, 4 * KiB, DeviceOnly); // opens a block: one object
    Buffer first = Create(*allocator, 4 * KiB, dedicated);  // second object
    EXPECT_NE(first.info.device_memory, small.info.device_memory);
    EXPECT_EQ(allocator->GetDeviceMemoryCount(), 2u);

    // At the cap: a dedicated request fails; one that only wanted its own memory for its size
    // shares the open block; a request that needs a new block fails.
    Buffer refused = Create(*allocator, 4 * KiB, dedicated, vk::Result::eErrorTooManyObjects);
    EXPECT_FALSE(refused.buffer);
    EXPECT_EQ(refused.allocation, nullptr);
    // Over 512 KiB, so it would normally get its own object; at the cap it falls back to the open
    // block, which then holds 4 + 600 = 604 KiB.
    Buffer shared = Create(*allocator, 600 * KiB, DeviceOnly);
    EXPECT_EQ(shared.info.device_memory, small.info.device_memory);
    // 1024 - 604 leaves 420 KiB, too little for 512 KiB, and the cap forbids another block.
    const Buffer no_room =
        Create(*allocator, 512 * KiB, DeviceOnly, vk::Result::eErrorTooManyObjects);
    EXPECT_EQ(no_room.allocation, nullptr);
    EXPECT_EQ(allocator->GetDeviceMemoryCount(), 2u);

    // What the driver says of a resource counts the same way: a resource that only prefers
    // memory of its own shares the open block at the cap, one that requires it is refused.
    const vk::MemoryRequirements needs = instance->GetDevice().getBufferMemoryRequirements(small.buffer);
    // DeviceOnly carries no Dedicated flag, so the demand for separate memory comes from the
    // DriverDedicated argument alone.
    auto [required_result, required] =
        allocator->AllocateMemory(needs, DeviceOnly, true, DriverDedicated::Required);
    EXPECT_EQ(required_result, vk::Result::eErrorTooManyObjects);
    EXPECT_EQ(required, nullptr);
    auto [preferred_result, preferred] =
        allocator->AllocateMemory(needs, DeviceOnly, true, DriverDedicated::Preferred);
    ASSERT_EQ(preferred_result, vk::Result::eSuccess);
    EXPECT_EQ(allocator->GetAllocationInfo(preferred).device_memory, small.info.device_memory);
    allocator->FreeMemory(preferred);
    EXPECT_EQ(allocator->GetDeviceMemoryCount(), 2u);

    // Freeing an object makes room again.
    allocator->DestroyBuffer(first.buffer, first.allocation);
    Buffer second = Create(*allocator, 4 * KiB, dedicated);
    EXPECT_TRUE(second.buffer);
    for (Buffer* b : {&small, &shared, &second}) {
        allocator->DestroyBuffer(b->buffer, b->allocation);
    }
}

TEST_F(AllocatorOnLlvmpipe, RequestsThatCannotBeServed) {
    auto allocator = MakeAllocator();
    // No memory type allowed by the resource.
    auto [no_type, none] = allocator->AllocateMemory(
        vk::MemoryRequirements{.size = 256, .alignment = 16, .memoryTypeBits = 0}, DeviceOnly, true);
    EXPECT_EQ(no_type, vk::Result::eErrorFeatureNotPresent);
    EXPECT_EQ(none, nullptr);

    // Zero bytes: never a range of a block (two of them would be the same one, freed twice).
    auto [empty_result, empty] = allocator->AllocateMemory(
        vk::MemoryRequirements{.size = 0, .alignment = 16, .memoryTypeBits = ~0u}, DeviceOnly,
        false);
    // ~0u allows every memory type, so the size of zero is the only ground for refusal.
    EXPECT_EQ(empty_result, vk::Result::eErrorInitializationFailed);
    EXPECT_EQ(empty, nullptr);
    EXPECT_EQ(allocator->GetDeviceMemoryCount(), 0u);

    // Beyond the heap's budget with the within-budget flag: refused before touching the device.
    const vk::DeviceSize heap = instance->GetMemoryProperties().memoryHeaps[0].size;
    const AllocationCreateInfo budgeted{.flags = AF::WithinBudget | AF::Dedicated,
                                        .usage = MemoryUsage::AutoPreferDevice};
    // Nine tenths of the heap would fit the heap itself, so the refusal has to come from the
    // budget; Dedicated rules out placing it in a shared block. Nothing is allocated, so the
    // returned Buffer is dropped.
    Create(*allocator, heap / 10 * 9, budgeted, vk::Result::eErrorOutOfDeviceMemory);
    EXPECT_EQ(allocator->GetDeviceMemoryCount(), 0u);
}

TEST_F(AllocatorOnLlvmpipe, DataRoundTripsThroughDeviceMemoryAndPersistentMaps) {
    MemoryAllocator& allocator = *instance->GetAllocator();
    const vk::Device device = instance->GetDevice();
    constexpr vk::DeviceSize Size = 3 * KiB + 20; // not a multiple of any atom
    Buffer upload = Create(allocator, Size, Upload);
    Buffer middle = Create(allocator, Size, DeviceOnly);
    Buffer readback = Create(allocator, Size, Readback);
    ASSERT_NE(upload.info.mapped_data, nullptr);
    ASSERT_NE(readback.info.mapped_data, nullptr);
    EXPECT_EQ(middle.info.mapped_data, nullptr);

    std::vector<u8> pattern(Size);
    // Bytes count up from 3 and wrap from 255 to 0 at index 253, so shifted data shows unless the
    // shift is a multiple of 256.
    std::iota(pattern.begin(), pattern.end(), u8{3});
    std::memcpy(upload.info.mapped_data, pattern.data(), Size);
    // Makes the host's writes visible to the device when the memory is not host-coherent, so it
    // has to come after the memcpy and before the submit.
    ASSERT_EQ(allocator.Flush(upload.allocation, 0, VK_WHOLE_SIZE), vk::Result::eSuccess);
    std::memset(readback.info.mapped_data, 0, Size);

    auto [pool_result, pool] = device.createCommandPoolUnique(
        {.queueFamilyIndex = instance->GetGraphicsQueueFamilyIndex()});
    ASSERT_EQ(pool_result, vk::Result::eSuccess);
    auto [cmd_result, cmdbufs] = device.allocateCommandBuffers(
        {.commandPool = *pool, .level = vk::CommandBufferLevel::ePrimary, .commandBufferCount = 1});
    ASSERT_EQ(cmd_result, vk::Result::eSuccess);
    const vk::CommandBuffer cmdbuf = cmdbufs[0];
    ASSERT_EQ(cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}),
              vk::Result::eSuccess);
    cmdbuf.copyBuffer(upload.buffer, middle.buffer, vk::BufferCopy{0, 0, Size});
    // Commands in one command buffer may overlap, so without this barrier the second copy could
    // read middle before the first has written it.
    const vk::MemoryBarrier2 between{
        .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
        .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
        .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
    };
    cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &between});
    cmdbuf.copyBuffer(middle.buffer, readback.buffer, vk::BufferCopy{0, 0, Size});
    // A fence wait alone does not make device writes visible to the host; this barrier does that
    // part.
    const vk::MemoryBarrier2 to_host{
        .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
        .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eHost,
        .dstAccessMask = vk::AccessFlagBits2::eHostRead,
    };
    cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
    ASSERT_EQ(cmdbuf.end(), vk::Result::eSuccess);

    auto [fence_result, fence] = device.createFenceUnique({});
    ASSERT_EQ(fence_result, vk::Result::eSuccess);
    const vk::SubmitInfo submit{.commandBufferCount = 1, .pCommandBuffers = &cmdbuf};
    ASSERT_EQ(instance->GetGraphicsQueue().submit(1, &submit, *fence), vk::Result::eSuccess);
    ASSERT_EQ(device.waitForFences(*fence, VK_TRUE, UINT64_MAX), vk::Result::eSuccess);

    // Needed after the fence wait and before the read: on memory that is not host-coherent the CPU
    // could otherwise see stale zeroes.
    ASSERT_EQ(allocator.Invalidate(readback.allocation, 0, VK_WHOLE_SIZE), vk::Result::eSuccess);
    EXPECT_EQ(std::memcmp(readback.info.mapped_data, pattern.data(), Size), 0);
    // Map gives the same persistent pointer.
    auto [map_result, mapped] = allocator.Map(readback.allocation);
    EXPECT_EQ(map_result, vk::Result::eSuccess);
    EXPECT_EQ(mapped, readback.info.mapped_data);

    for (Buffer* b : {&upload, &middle, &readback}) {
        allocator.DestroyBuffer(b->buffer, b->allocation);
    }
}

TEST_F(AllocatorOnLlvmpipe, DeviceAddressAndDedicatedResources) {
    MemoryAllocator& allocator = *instance->GetAllocator();
    const vk::Device device = instance->GetDevice();
    // Memory bound to a device-address buffer must carry the device-address flag; the
    // validation layer reports it otherwise.
    AllocationInfo info{};
    auto [result, buffer, allocation] = allocator.CreateBuffer(
        BufferInfo(64 * KiB, vk::BufferUsageFlagBits::eStorageBuffer |
                                 vk::BufferUsageFlagBits::eShaderDeviceAddress),
        AllocationCreateInfo{.flags = AF::Dedicated, .usage = MemoryUsage::AutoPreferDevice},
        &info);
    ASSERT_EQ(result, vk::Result::eSuccess);
    EXPECT_EQ(info.offset, 0u);
    EXPECT_NE(device.getBufferAddress({.buffer = buffer}), 0u);

    // A suballocated device-address buffer works the same.
    auto [result2, buffer2, allocation2] = allocator.CreateBuffer(
        BufferInfo(4 * KiB, vk::BufferUsageFlagBits::eShaderDeviceAddress), DeviceOnly, &info);
    ASSERT_EQ(result2, vk::Result::eSuccess);
    EXPECT_NE(device.getBufferAddress({.buffer = buffer2}), 0u);

    // An optimal-tiling image never shares a block with buffers.
    AllocationInfo image_info{};
    // 64 x 64 pixels of 4 bytes are 16 KiB, small enough for a shared block, so size is not what
    // keeps the image apart. Vulkan requires bufferImageGranularity spacing between linear and
    // optimal resources in one memory object; separate blocks avoid the question.
    auto [image_result, image, image_allocation] = allocator.CreateImage(
        vk::ImageCreateInfo{.imageType = vk::ImageType::e2D,
                            .format = vk::Format::eR8G8B8A8Unorm,
                            .extent = {64, 64, 1},
                            .mipLevels = 1,
                            .arrayLayers = 1,
                            .samples = vk::SampleCountFlagBits::e1,
                            .tiling = vk::ImageTiling::eOptimal,
                            .usage = vk::ImageUsageFlagBits::eSampled |
                                     vk::ImageUsageFlagBits::eTransferDst},
        DeviceOnly, &image_info);
    ASSERT_EQ(image_result, vk::Result::eSuccess);
    EXPECT_NE(image_info.device_memory, info.device_memory);

    allocator.DestroyImage(image, image_allocation);
    allocator.DestroyBuffer(buffer2, allocation2);
    allocator.DestroyBuffer(buffer, allocation);
}

} // namespace
} // namespace vk_allocator_test
} // namespace Vulkan
