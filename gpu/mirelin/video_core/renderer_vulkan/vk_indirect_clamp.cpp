// Indirect arguments made safe on the GPU before the host reads them: indexed indirect draw
// commands whose index ranges are cut to the bound index buffer, and indirect dispatch group
// counts cut to the device's limits. Both write into one growing output buffer.
#include <algorithm>
#include <atomic>
#include <bit>

#include "common/log.h"
#include "indirect_dispatch_clamp.h"
#include "indirect_index_clamp.h"
#include "toggle/toggle.h"
#include "video_core/renderer_vulkan/vk_host_compute.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace Vulkan {

namespace {

// Five 32-bit words, the layout of VkDrawIndexedIndirectCommand. Output space is count times this,
// so gaps from a larger source stride get no room in the output.
constexpr u32 IndexedCommandSize = 20;
constexpr u32 DispatchArgsSize = 12;
constexpr u64 MinClampedArgsSize = 1ULL << 20;

} // namespace

// Builds the pipeline on the first call; later calls return at once. The push constant range of 16
// bytes must match the four u32 values that RecordClamp pushes.
void Rasterizer::MakeClampPipeline(ClampPipeline& pipe, std::span<const u32> program,
                                   const char* name) {
    if (pipe.pipeline) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    constexpr std::array bindings{vk::DescriptorType::eStorageBuffer,
                                  vk::DescriptorType::eStorageBuffer};
    HostComputeLayout layout = MakeHostComputeLayout(device, bindings, 16);
    pipe.set_layout = std::move(layout.set_layout);
    pipe.layout = std::move(layout.layout);
    pipe.pipeline = MakeHostComputePipeline(device, program, *pipe.layout, name);
}

// Hands out an aligned offset in clamped_args, moving forward and wrapping to the start. It can
// replace the buffer, so read the handle of clamped_args only after this call. With alignment 64
// and the head at 20, the result is (20 + 63) / 64 * 64 = 64.
u64 Rasterizer::AllocateClampedArgs(u64 size) {
    if (!clamped_args || clamped_args_size < size) {
        if (clamped_args) {
            // Commands of the tick being recorded may still read the old buffer.
            scheduler.DeferOperation([old = std::move(clamped_args)]() mutable { old.reset(); });
        }
        // Growth goes to the next power of two, so a 1.5 MiB request makes a 2 MiB buffer. The
        // size is then at least the request, which is why restarting at offset 0 fits.
        clamped_args_size = std::max(MinClampedArgsSize, std::bit_ceil(size));
        clamped_args = std::make_unique<VideoCore::Buffer>(
            instance, 0, clamped_args_size, VideoCore::MemoryType::DeviceLocal,
            "Clamped indirect args");
        clamped_args_head = 0;
    }
    const u64 align = instance.StorageMinAlignment();
    u64 out = (clamped_args_head + align - 1) / align * align;
    if (out + size > clamped_args_size) {
        out = 0; // from the start again: the barrier before each clamp orders the reuse
    }
    clamped_args_head = out + size;
    return out;
}

void Rasterizer::RecordClamp(const ClampPipeline& pipe, const VideoCore::Buffer* args,
                             u64 src_begin, u64 src_size, u64 out, u64 out_size,
                             std::span<const u32, 4> push, u32 groups) {
    // Vulkan does not allow a dispatch inside a render pass instance, so rendering ends before the
    // clamp is recorded.
    scheduler.EndRendering();
    if (runtime.IsBufferAccessed(args, src_begin, src_size, false)) {
        runtime.FlushBarriers();
    }
    const vk::DescriptorBufferInfo source{args->Handle(), src_begin, src_size};
    const vk::DescriptorBufferInfo destination{clamped_args->Handle(), out, out_size};
    const std::array<u32, 4> constants{push[0], push[1], push[2], push[3]};
    // The clamp pushes constants of its own, so values pushed earlier for draws can no longer be
    // counted on.
    scheduler.GetDynamicState().ForgetPushConstants();
    // The pipeline is captured by reference and must outlive the recorded command. The buffer
    // handles are captured by value, so a later replacement of clamped_args does not change what
    // this command writes.
    scheduler.Record([&pipe, source, destination, constants, groups](vk::CommandBuffer cmdbuf) {
        // Earlier indirect reads of the output buffer finish before it is written again.
        const vk::MemoryBarrier2 before{
            .srcStageMask = vk::PipelineStageFlagBits2::eDrawIndirect,
            .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
        };
        // No access masks are needed: a write after a read only needs the order of execution.
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &before});
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *pipe.pipeline);
        const std::array writes{
            vk::WriteDescriptorSet{.dstBinding = 0,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &source},
            vk::WriteDescriptorSet{.dstBinding = 1,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &destination},
        };
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipe.layout, 0, writes);
        cmdbuf.pushConstants(*pipe.layout, vk::ShaderStageFlagBits::eCompute, 0,
                             sizeof(constants), constants.data());
        cmdbuf.dispatch(groups, 1, 1);
        // Makes the shader's output visible to the indirect draw or dispatch that reads it next;
        // both read their arguments at this stage.
        const vk::MemoryBarrier2 after{
            .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eDrawIndirect,
            .dstAccessMask = vk::AccessFlagBits2::eIndirectCommandRead,
        };
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &after});
    });
    // Only the source range is reported to the runtime. The output range is ordered by the two
    // barriers recorded above.
    runtime.AccessBuffer(args, src_begin, src_size, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderRead);
}

// Returns the buffer and offset to draw from. The input comes back unchanged when there are no
// commands, when the index count is ~0u, when the stride or offset is not a whole number of words,
// or when the toggle is off.
std::pair<vk::Buffer, u64> Rasterizer::ClampIndexedIndirect(const VideoCore::Buffer* args,
                                                            u64 offset, u32 count, u32 stride) {
    if (count == 0 || index_bind.count == ~0u || stride % 4 != 0 || offset % 4 != 0 ||
        Ps4Toggle::Disabled(Ps4Toggle::IndirectIndexClamp)) {
        return {args->Handle(), offset};
    }
    const u64 out_size = u64{count} * IndexedCommandSize;
    const u64 out = AllocateClampedArgs(out_size);
    MakeClampPipeline(clamp_pipe, indirect_index_clamp, "Indirect index clamp");

    const u64 align = instance.StorageMinAlignment();
    // A storage buffer binding must start at the device's alignment, so the offset is rounded down
    // and the rest goes to the shader in words. With alignment 64 and offset 100, the binding
    // starts at 64, m is 36 and the shader gets 9.
    const u64 m = offset % align;
    const u64 src_begin = offset - m;
    // The last command needs only its own 20 bytes, not a full stride: 3 commands at stride 32
    // take 2 * 32 + 20 = 84 bytes after m. A count of zero has already returned, so count - 1 does
    // not wrap.
    const u64 src_size = m + u64{stride} * (count - 1) + IndexedCommandSize;
    const std::array<u32, 4> push{count, static_cast<u32>(m / 4), stride / 4, index_bind.count};
    // One group per 64 commands, rounded up: 65 commands take 2 groups.
    RecordClamp(clamp_pipe, args, src_begin, src_size, out, out_size, push, (count + 63) / 64);
    return {clamped_args->Handle(), out};
}

// An empty result means the dispatch is to be dropped, unlike ClampIndexedIndirect, which falls
// back to the original arguments.
std::optional<std::pair<vk::Buffer, u64>> Rasterizer::ClampIndirectDispatch(
    VAddr address, u32 size, const VideoCore::Buffer* args, u64 offset) {
    if (address % 4 != 0 || offset % 4 != 0 || size < DispatchArgsSize ||
        memory->ClampRangeSize(address, DispatchArgsSize) < DispatchArgsSize) {
        // The exchange lets just the first failing call print, even when several threads get here
        // together.
        static std::atomic<bool> printed{false};
        if (!printed.exchange(true)) {
            LOG_ERROR(Render_Vulkan,
                      "Indirect dispatch dropped: its group counts at {:#x} ({} bytes) are not "
                      "12 mapped bytes at a 4-aligned address",
                      address, size);
        }
        return std::nullopt;
    }
    const u64 out = AllocateClampedArgs(DispatchArgsSize);
    MakeClampPipeline(dispatch_clamp_pipe, indirect_dispatch_clamp, "Indirect dispatch clamp");

    const u64 align = instance.StorageMinAlignment();
    const u64 m = offset % align;
    const auto limits = instance.MaxComputeWorkGroupCount();
    const std::array<u32, 4> push{static_cast<u32>(m / 4), limits[0], limits[1], limits[2]};
    RecordClamp(dispatch_clamp_pipe, args, offset - m, m + DispatchArgsSize, out,
                DispatchArgsSize, push, 1);
    return std::pair{clamped_args->Handle(), out};
}

} // namespace Vulkan
