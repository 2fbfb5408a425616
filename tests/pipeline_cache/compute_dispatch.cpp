/*
 * Runs one compute pipeline to completion, with host buffers made for this call alone. Each buffer
 * record of the shader gets a mapped buffer filled from guest memory, from the flattened user data
 * or with zeros; these are bound in record order, the dispatch is recorded and waited for, and
 * written guest buffers are copied back. A resource that cannot be bound here fails the test and
 * returns before anything is recorded. Guest addresses are used directly as pointers, so the guest
 * memory must be mapped at them in this process.
 */
#include "compute_dispatch.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan::Testing {

namespace {

// One bound buffer and, for a guest buffer the shader writes, where its bytes go back.
struct Bound {
    std::unique_ptr<VideoCore::Buffer> buffer;
    VAddr write_back = 0; // guest address of the buffer's first byte; 0: nothing to copy back
    u64 offset = 0;       // bytes of the host buffer in front of that address
    u64 size = 0;
};

// Works for any alignment but 0, not just powers of two: 20 aligned to 16 is 35 / 16 * 16 = 32.
u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// An empty record still gets a buffer, since Vulkan allows none of size 0: 0 becomes 4 and then 16
// bytes.
std::unique_ptr<VideoCore::Buffer> MakeBuffer(const Instance& instance, VAddr address, u64 size) {
    return std::make_unique<VideoCore::Buffer>(instance, address, AlignUp(std::max<u64>(size, 4), 16),
                                               VideoCore::MemoryType::HostCached);
}

} // namespace

void DispatchCompute(const Instance& instance, Scheduler& scheduler,
                     const ComputePipeline& pipeline, std::array<u32, 3> groups,
                     u32 shared_memory_size) {
    const Shader::Info& info = *pipeline.GetStage(Shader::SwStage::Compute);
    // The lower bound also keeps the divisions by `alignment` below from dividing by 0.
    const u64 alignment = std::max<u64>(instance.StorageMinAlignment(), 4);
    const u32 num_groups = groups[0] * groups[1] * groups[2];

    Shader::PushData push{};
    Shader::Backend::Bindings push_bindings{};
    info.PushUd(push_bindings, push);

    std::vector<Bound> bound;
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        const Shader::BufferResource& record = info.buffers[i];
        Bound b;
        switch (record.buffer_type) {
        case Shader::BufferType::Guest: {
            const AmdGpu::Buffer sharp = record.GetSharp(info);
            const VAddr address = sharp.base_address.Value();
            // Without a stride the record count is a count of bytes: 100 records are 100 bytes,
            // but 1600 with a stride of 16.
            const u64 size = sharp.GetStride() == 0
                                 ? u64{sharp.num_records.Value()}
                                 : u64{sharp.GetStride()} * sharp.num_records.Value();
            // The host buffer starts at the aligned address at or below the guest one, and the
            // shader gets the difference through the push data. With an alignment of 64, address
            // 0x1050 gives 0x1040 and an offset of 16, so 100 guest bytes need 116 copied.
            const VAddr aligned = address / alignment * alignment;
            push.AddOffset(i, static_cast<u32>(address - aligned));
            b.buffer = MakeBuffer(instance, aligned, address - aligned + size);
            std::memcpy(b.buffer->MappedData().data(), reinterpret_cast<const void*>(aligned),
                        address - aligned + size);
            // Only the record's own bytes go back, without those in front of it. The whole range
            // is overwritten, including what the shader left alone, so nothing else should change
            // it during the dispatch.
            if (record.is_written) {
                b.write_back = address;
                b.offset = address - aligned;
                b.size = size;
            }
            break;
        }
        case Shader::BufferType::Flatbuf: {
            const std::span<const u32> flat = info.FlatUserData();
            b.buffer = MakeBuffer(instance, 0, flat.size_bytes());
            std::memcpy(b.buffer->MappedData().data(), flat.data(), flat.size_bytes());
            break;
        }
        case Shader::BufferType::SharedMemory:
        case Shader::BufferType::GdsBuffer: {
            // One buffer serves all groups, at least 64 KiB: 8 groups of 1536 bytes need 12288 and
            // get 65536, while 100 groups get 153600. It is zeroed for each dispatch, so nothing
            // carries over to the next.
            const u64 size = std::max<u64>(64 * 1024, u64{shared_memory_size} * num_groups);
            b.buffer = MakeBuffer(instance, 0, size);
            std::memset(b.buffer->MappedData().data(), 0, b.buffer->SizeBytes());
            break;
        }
        default:
            ADD_FAILURE() << "buffer record " << i << " of type "
                          << static_cast<int>(record.buffer_type) << " is not bound here";
            return;
        }
        // Cached host memory need not be coherent; without the flush the GPU could miss the bytes
        // just written.
        b.buffer->Flush(0, b.buffer->SizeBytes());
        // Each record that gets here adds one entry, so an index in `bound` is also the record's
        // index and its binding number.
        bound.push_back(std::move(b));
    }
    if (!info.images.empty() || !info.samplers.empty()) {
        ADD_FAILURE() << "images and samplers are not bound here";
        return;
    }

    // The layout numbers the buffers first, from 0.
    std::vector<vk::DescriptorBufferInfo> buffer_infos;
    // The descriptor writes keep pointers to these elements, which a reallocation would leave
    // dangling.
    buffer_infos.reserve(bound.size());
    DescriptorWrites writes;
    for (u32 i = 0; i < bound.size(); ++i) {
        buffer_infos.push_back({bound[i].buffer->Handle(), 0, bound[i].buffer->SizeBytes()});
        writes.push_back({
            .dstBinding = i,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .pBufferInfo = &buffer_infos.back(),
        });
    }

    pipeline.BindResources(writes, push);
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline.Handle());
        cmdbuf.dispatch(groups[0], groups[1], groups[2]);
        // Waiting for the GPU does not by itself make shader writes visible to the host; this
        // barrier does.
        const vk::MemoryBarrier2 to_host{
            .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eHost,
            .dstAccessMask = vk::AccessFlagBits2::eHostRead,
        };
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
    });
    // Has to come before the copies back, which need the finished results, and before `bound`
    // frees the buffers on return.
    scheduler.Finish();

    for (const Bound& b : bound) {
        if (b.write_back == 0) {
            continue;
        }
        // The counterpart of the flush: drops stale cached bytes before the CPU reads. Buffers are
        // copied back in record order, so where two written ranges overlap the later record's
        // bytes remain.
        b.buffer->Invalidate(0, b.buffer->SizeBytes());
        std::memcpy(reinterpret_cast<void*>(b.write_back), b.buffer->MappedData().data() + b.offset,
                    b.size);
    }
}

} // namespace Vulkan::Testing
