// Shared set-up of the renderer's GPU tests: one instance on the software device with the
// validation layer on, and small owning helpers for buffers and images made through the
// allocator.
#pragma once

#include <cstring>
#include <future>
#include <map>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "validation_watch.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan::Testing {

// A host-visible buffer the test reads and writes directly.
struct HostBuffer {
    MemoryAllocator* allocator = nullptr;
    vk::Buffer buffer{};
    AllocationHandle allocation{};
    u8* data = nullptr;
    vk::DeviceSize size = 0;

    HostBuffer(MemoryAllocator& allocator_, vk::DeviceSize size_,
               vk::BufferUsageFlags usage = vk::BufferUsageFlagBits::eTransferSrc |
                                            vk::BufferUsageFlagBits::eTransferDst)
        : allocator{&allocator_}, size{size_} {
        AllocationInfo info{};
        auto [result, handle, alloc] = allocator->CreateBuffer(
            {.size = size, .usage = usage},
            {.flags = AllocationFlags::Mapped | AllocationFlags::HostAccessRandom,
             .usage = MemoryUsage::AutoPreferHost},
            &info);
        EXPECT_EQ(result, vk::Result::eSuccess);
        buffer = handle;
        allocation = alloc;
        data = static_cast<u8*>(info.mapped_data);
    }
    ~HostBuffer() {
        allocator->DestroyBuffer(buffer, allocation);
    }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    void Invalidate() {
        EXPECT_EQ(allocator->Invalidate(allocation, 0, VK_WHOLE_SIZE), vk::Result::eSuccess);
    }
    void Flush() {
        EXPECT_EQ(allocator->Flush(allocation, 0, VK_WHOLE_SIZE), vk::Result::eSuccess);
    }
};

// A device image, with one view of its first level and layer when its usage allows views.
struct TestImage {
    MemoryAllocator* allocator = nullptr;
    vk::Device device{};
    vk::Image image{};
    AllocationHandle allocation{};
    vk::UniqueImageView view;

    TestImage(const Instance& instance, const vk::ImageCreateInfo& info,
              vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor)
        : allocator{instance.GetAllocator()}, device{instance.GetDevice()} {
        auto [result, handle, alloc] =
            allocator->CreateImage(info, {.usage = MemoryUsage::AutoPreferDevice});
        EXPECT_EQ(result, vk::Result::eSuccess);
        image = handle;
        allocation = alloc;
        const auto viewable = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                              vk::ImageUsageFlagBits::eColorAttachment |
                              vk::ImageUsageFlagBits::eDepthStencilAttachment;
        if (!(info.usage & viewable)) {
            return;
        }
        auto [view_result, made] = device.createImageViewUnique({
            .image = image,
            .viewType = vk::ImageViewType::e2D,
            .format = info.format,
            .subresourceRange = {aspect, 0, 1, 0, 1},
        });
        EXPECT_EQ(view_result, vk::Result::eSuccess);
        view = std::move(made);
    }
    ~TestImage() {
        view.reset();
        allocator->DestroyImage(image, allocation);
    }
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;
};

inline vk::ImageCreateInfo ColorImageInfo(vk::Format format, u32 width, u32 height,
                                          vk::ImageUsageFlags usage) {
    return {
        .imageType = vk::ImageType::e2D,
        .format = format,
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = usage,
        .initialLayout = vk::ImageLayout::eUndefined,
    };
}

// Makes compute-shader writes visible to host reads after the submission completes.
inline void ComputeToHostBarrier(vk::CommandBuffer cmdbuf) {
    const vk::MemoryBarrier2 to_host{
        .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
        .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eHost,
        .dstAccessMask = vk::AccessFlagBits2::eHostRead,
    };
    cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
}

// Makes every GPU write recorded so far visible to host reads after the submission completes.
inline void WritesToHostBarrier(vk::CommandBuffer cmdbuf) {
    const vk::MemoryBarrier2 to_host{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eHost,
        .dstAccessMask = vk::AccessFlagBits2::eHostRead,
    };
    cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
}

inline void ImageBarrier(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout old_layout,
                         vk::ImageLayout new_layout,
                         vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor) {
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .oldLayout = old_layout,
        .newLayout = new_layout,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS},
    };
    cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
}

// Records the copy of `buffer` into the first level and layer of `image` (its contents are
// dropped) and leaves the image in the shader-read-only layout.
inline void RecordUpload(vk::CommandBuffer cmdbuf, vk::Buffer buffer, vk::Image image,
                         vk::Extent2D size) {
    ImageBarrier(cmdbuf, image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
    cmdbuf.copyBufferToImage(buffer, image, vk::ImageLayout::eTransferDstOptimal,
                             vk::BufferImageCopy{
                                 .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                 .imageExtent = {size.width, size.height, 1},
                             });
    ImageBarrier(cmdbuf, image, vk::ImageLayout::eTransferDstOptimal,
                 vk::ImageLayout::eShaderReadOnlyOptimal);
}

// Records the copy of the first level and layer of `image`, which is in `layout` and stays in
// it, into `buffer`.
inline void RecordReadback(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout layout,
                           vk::Buffer buffer, vk::Extent2D size) {
    ImageBarrier(cmdbuf, image, layout, vk::ImageLayout::eTransferSrcOptimal);
    cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer,
                             vk::BufferImageCopy{
                                 .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                 .imageExtent = {size.width, size.height, 1},
                             });
    ImageBarrier(cmdbuf, image, vk::ImageLayout::eTransferSrcOptimal, layout);
}

// A scheduler that lives as long as the process, as the draw scheduler does: the process-wide
// profiler keeps a reference to the scheduler it records. Its priority thread has started
// before this returns, so nothing of it overlaps the process's exit.
inline Scheduler& ProcessScheduler(const Instance& instance) {
    static Scheduler* scheduler = [&] {
        auto* made = new Scheduler{instance};
        std::promise<void> started;
        made->DeferPriorityOperation([&started] { started.set_value(); });
        made->Flush();
        started.get_future().wait();
        return made;
    }();
    return *scheduler;
}

// Holds GPU work until the test opens the gate: a submission ends with a wait on an event the
// host sets, so its tick is not reached while the gate is shut (what was recorded before the
// wait may already have run). Gates are opened by value: opening at v lets every submission
// made with a value up to v pass.
//
// The gate is not a timeline semaphore signalled from the host: the validation layer records a
// host signal only after the driver has made it, and with synchronisation validation on it
// records a host wait under a lock it keeps while it waits for its own state to catch up. A host
// signal that a wait on another thread depends on (directly, or through a submission waiting on
// it) then stalls both threads for the layer's 10 s timeout, which it reports as
// "UNASSIGNED-VkSemaphore-state-timeout". Every semaphore of gated work is signalled by the queue.
class HostGate {
public:
    explicit HostGate(vk::Device device_) : device{device_} {}
    // Submits what is recorded, to complete once the gate reaches value; returns its tick.
    u64 Submit(Scheduler& scheduler, u64 value) {
        vk::UniqueEvent& event = events[value];
        if (!event) {
            auto [result, made] = device.createEventUnique({});
            EXPECT_EQ(result, vk::Result::eSuccess);
            event = std::move(made);
        }
        scheduler.EndRendering();
        const vk::Event handle = *event;
        scheduler.CommandBuffer().waitEvents(handle, vk::PipelineStageFlagBits::eHost,
                                             vk::PipelineStageFlagBits::eAllCommands, {}, {}, {});
        const u64 tick = scheduler.CurrentTick();
        scheduler.Flush();
        return tick;
    }
    void Open(u64 value) {
        for (auto it = events.begin(); it != events.end() && it->first <= value; ++it) {
            EXPECT_EQ(device.setEvent(*it->second), vk::Result::eSuccess);
        }
    }

private:
    vk::Device device;
    std::map<u64, vk::UniqueEvent> events;
};

// Instance shared by the tests of the process, created once with validation on. Tests that
// expect validation messages capture standard error themselves.
class GpuSuiteBase : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (instance == nullptr) {
            StderrValidationWatch watch;
            testing::internal::CaptureStdout();
            instance = new Instance(Frontend::WindowSystemInfo{}, -1, true);
            testing::internal::GetCapturedStdout();
        }
    }
    // The instance stays for the process: death tests fork from a live one.

    vk::Device Device() const {
        return instance->GetDevice();
    }
    MemoryAllocator& Allocator() const {
        return *instance->GetAllocator();
    }

    inline static Instance* instance = nullptr;
};

// The same, failing a test on any validation message it provokes.
class GpuSuite : public GpuSuiteBase {
protected:
    StderrValidationWatch watch;
};

} // namespace Vulkan::Testing
