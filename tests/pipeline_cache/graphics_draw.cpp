/*
 * Plays one draw against a finished graphics pipeline and hands back the pixels it made.
 * DrawGraphics creates targets from the pipeline's key, copies the guest buffers that the stages
 * and vertex inputs name into Vulkan buffers, binds them, records the rendering, then records the
 * copies to host memory. Buffer resources share one running index over all stages, and colour
 * images, formats and read-back buffers are matched by position, so these orders have to stay in
 * step. The recorded work refers to local buffers and images, which live until Finish returns; the
 * results are read only after that.
 */
#include "graphics_draw.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/resource.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan::Testing {

namespace {

// One plane equation.
using Vec4Bytes = std::array<float, 4>;

// Copies guest memory by using its address directly as a host pointer, so the range has to be
// mapped and readable. Vulkan does not allow buffers of size zero, hence the minimum of 16 bytes;
// only `size` bytes are written, so an empty descriptor still gets a buffer that can be bound.
std::unique_ptr<VideoCore::Buffer> GuestCopy(const Instance& instance, VAddr address, u64 size) {
    auto buffer = std::make_unique<VideoCore::Buffer>(instance, address, std::max<u64>(size, 16),
                                                      VideoCore::MemoryType::HostCached);
    std::memcpy(buffer->MappedData().data(), reinterpret_cast<const void*>(address), size);
    // Host-cached memory need not be coherent, so the written bytes are flushed before the GPU
    // reads them.
    buffer->Flush(0, buffer->SizeBytes());
    return buffer;
}

// With a stride of zero the record count is already a count of bytes; otherwise it counts
// elements. A stride of 16 with 6 records gives 96 bytes. The product is taken in 64 bits so that
// a large descriptor does not wrap.
u64 SharpSize(const AmdGpu::Buffer& sharp) {
    return sharp.GetStride() == 0 ? u64{sharp.num_records.Value()}
                                  : u64{sharp.GetStride()} * sharp.num_records.Value();
}

// Sizes the colour read-back buffers. A format that is not listed fails the test but still yields
// 4, so the caller can run on to its end; a new target format needs its size added here.
u32 TexelBytes(vk::Format format) {
    switch (format) {
    case vk::Format::eR32G32B32A32Sfloat:
    case vk::Format::eR32G32B32A32Uint:
        return 16;
    case vk::Format::eR32G32Sfloat:
        return 8;
    case vk::Format::eR8G8B8A8Unorm:
    case vk::Format::eB8G8R8A8Unorm:
    case vk::Format::eR32Sfloat:
    case vk::Format::eR32Uint:
    case vk::Format::eD32Sfloat:
        return 4;
    default:
        ADD_FAILURE() << "no texel size for " << vk::to_string(format);
        return 4;
    }
}

} // namespace

// Everything that can be refused is checked before the first command of the draw is recorded, so
// the early returns give an empty result and leave none of this draw's work behind. Guest memory
// is read during the call, and what a shader writes to the copies does not go back to the guest.
DrawResult DrawGraphics(const Instance& instance, Scheduler& scheduler,
                        const GraphicsPipeline& pipeline, const DrawSetup& setup) {
    const GraphicsPipelineKey& key = pipeline.GetGraphicsKey();
    const vk::Extent2D extent{setup.width, setup.height};

    // Targets of the key's formats.
    std::vector<std::unique_ptr<TestImage>> colors;
    // Runs parallel to `colors`; the read-back looks up the texel size of image i here.
    std::vector<vk::Format> color_formats;
    for (u32 i = 0; i < key.num_color_attachments; ++i) {
        const auto& cb = key.color_buffers[i];
        // Dynamic rendering requires the attachment formats to match those the pipeline was
        // created with, so the format is derived from the key and not chosen by the caller.
        const vk::Format format =
            instance.GetSupportedFormat(LiverpoolToVK::SurfaceFormat(cb.data_format, cb.num_format),
                                        vk::FormatFeatureFlagBits2::eColorAttachment);
        color_formats.push_back(format);
        colors.push_back(std::make_unique<TestImage>(
            instance, ColorImageInfo(format, setup.width, setup.height,
                                     vk::ImageUsageFlagBits::eColorAttachment |
                                         vk::ImageUsageFlagBits::eTransferSrc)));
    }
    // Stays null when the key has no depth format; the barrier, the attachment and the read-back
    // below all test this pointer.
    std::unique_ptr<TestImage> depth;
    vk::Format depth_format = vk::Format::eUndefined;
    if (key.depth.z_format != AmdGpu::DepthBuffer::ZFormat::Invalid) {
        depth_format = instance.GetSupportedFormat(
            LiverpoolToVK::DepthFormat(key.depth.z_format, key.depth.stencil_format),
            vk::FormatFeatureFlagBits2::eDepthStencilAttachment);
        EXPECT_EQ(depth_format, vk::Format::eD32Sfloat) << "the read-back takes 32-bit depth";
        depth = std::make_unique<TestImage>(
            instance,
            ColorImageInfo(depth_format, setup.width, setup.height,
                           vk::ImageUsageFlagBits::eDepthStencilAttachment |
                               vk::ImageUsageFlagBits::eTransferSrc),
            vk::ImageAspectFlagBits::eDepth);
    }

    // Buffer resources of every stage, in the layout's order, and the push block.
    Shader::PushData push{};
    // The transform is set first because the stage loop goes on filling the same push block, with
    // user data and with buffer offsets.
    push.xoffset = setup.viewport_transform[0];
    push.yoffset = setup.viewport_transform[1];
    push.xscale = setup.viewport_transform[2];
    push.yscale = setup.viewport_transform[3];
    Shader::Backend::Bindings push_bindings{};
    std::vector<std::unique_ptr<VideoCore::Buffer>> resources;
    std::vector<vk::DescriptorBufferInfo> buffer_infos;
    // Each descriptor write keeps a pointer to its element of this vector, so the vector must not
    // reallocate while it grows. The reservation covers draws of up to 64 buffers.
    buffer_infos.reserve(64);
    DescriptorWrites writes;
    // Neither counter restarts at a new stage: if the vertex stage has 2 buffers, the first buffer
    // of the pixel stage gets binding 2 and offset slot 2.
    u32 binding = 0;
    u32 buffer_index = 0;
    const u64 alignment = std::max<u64>(instance.StorageMinAlignment(), 4);
    for (u32 s = 0; s < Shader::NumLogicalStages; ++s) {
        const Shader::Info* info = pipeline.GetStage(static_cast<Shader::SwStage>(s));
        if (info == nullptr) {
            continue;
        }
        info->PushUd(push_bindings, push);
        for (const Shader::BufferResource& record : info->buffers) {
            if (record.buffer_type == Shader::BufferType::Guest) {
                const AmdGpu::Buffer sharp = record.GetSharp(*info);
                const VAddr address = sharp.base_address.Value();
                // The copy starts at the address rounded down to the storage alignment, and the
                // remainder goes to the shader through the push block. With an alignment of 64,
                // address 0x1234 gives a copy from 0x1200 and an offset of 0x34. The copied size
                // grows by the same 0x34 so that the end of the data is still covered.
                const VAddr aligned = address / alignment * alignment;
                push.AddOffset(buffer_index, static_cast<u32>(address - aligned));
                resources.push_back(GuestCopy(instance, aligned, address - aligned + SharpSize(sharp)));
            } else if (record.buffer_type == Shader::BufferType::Flatbuf) {
                // This data comes from the stage record and not from a guest address, so no offset
                // is pushed for it.
                const auto flat = info->FlatUserData();
                auto buffer = std::make_unique<VideoCore::Buffer>(
                    instance, 0, std::max<u64>(flat.size_bytes(), 16), VideoCore::MemoryType::HostCached);
                std::memcpy(buffer->MappedData().data(), flat.data(), flat.size_bytes());
                buffer->Flush(0, buffer->SizeBytes());
                resources.push_back(std::move(buffer));
            } else if (record.buffer_type == Shader::BufferType::ClipPlanes) {
                // No user clip plane is enabled in these draws.
                auto buffer = std::make_unique<VideoCore::Buffer>(
                    instance, 0, 6 * sizeof(Vec4Bytes), VideoCore::MemoryType::HostCached);
                std::memset(buffer->MappedData().data(), 0, buffer->SizeBytes());
                buffer->Flush(0, buffer->SizeBytes());
                resources.push_back(std::move(buffer));
            } else {
                ADD_FAILURE() << "buffer records of type " << static_cast<int>(record.buffer_type)
                              << " are not bound here";
                // Returning here also keeps the binding numbers honest: skipping the record would
                // shift every later buffer to a wrong binding.
                return {};
            }
            buffer_infos.push_back({resources.back()->Handle(), 0, resources.back()->SizeBytes()});
            writes.push_back({
                .dstBinding = binding++,
                .descriptorCount = 1,
                .descriptorType = vk::DescriptorType::eStorageBuffer,
                .pBufferInfo = &buffer_infos.back(),
            });
            // Counts records of every type, although only guest buffers push an offset, because
            // the offset slots are numbered by buffer record.
            ++buffer_index;
        }
        if (!info->images.empty() || !info->samplers.empty()) {
            ADD_FAILURE() << "images and samplers are not bound here";
            return {};
        }
    }

    // Vertex buffers from guest memory, described as the pipeline describes them.
    const DynamicStateFeatures features = DynamicStateFeatures::Of(instance);
    VertexInputs<vk::VertexInputAttributeDescription2EXT> dynamic_attributes;
    VertexInputs<vk::VertexInputBindingDescription2EXT> dynamic_bindings;
    VertexInputs<vk::VertexInputAttributeDescription> static_attributes;
    VertexInputs<vk::VertexInputBindingDescription> static_bindings;
    VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    // Entry i of this list belongs to entry i of the binding numbers and strides collected below;
    // the bind loop relies on that order.
    VertexInputs<AmdGpu::Buffer> guest_buffers;
    std::vector<u32> vertex_binding_numbers;
    std::vector<u32> strides;
    // Only one pair of description lists is filled. When vertex input is dynamic,
    // `static_bindings` stays empty, and that emptiness is passed on to GraphicsDynamicStates.
    if (features.vertex_input) {
        pipeline.GetVertexInputs(dynamic_attributes, dynamic_bindings, divisors, guest_buffers,
                                 setup.step_rate_0, setup.step_rate_1);
        for (const auto& b : dynamic_bindings) {
            vertex_binding_numbers.push_back(b.binding);
            strides.push_back(b.stride);
        }
    } else {
        pipeline.GetVertexInputs(static_attributes, static_bindings, divisors, guest_buffers,
                                 setup.step_rate_0, setup.step_rate_1);
        for (const auto& b : static_bindings) {
            vertex_binding_numbers.push_back(b.binding);
            strides.push_back(b.stride);
        }
    }
    std::vector<std::unique_ptr<VideoCore::Buffer>> vertex_buffers;
    for (const AmdGpu::Buffer& sharp : guest_buffers) {
        vertex_buffers.push_back(GuestCopy(instance, sharp.base_address.Value(), SharpSize(sharp)));
    }
    // Answers which optional states the pipeline left open, from the same function and device
    // features, so that the commands below set those states and no others of the optional ones.
    const auto dynamic_states = GraphicsDynamicStates(features, !static_bindings.empty());
    const auto has = [&](vk::DynamicState state) {
        return std::ranges::find(dynamic_states, state) != dynamic_states.end();
    };

    // Descriptors and push constants must be in place before the draw that uses them, so this
    // precedes the recording of the draw. The writes still point into `buffer_infos` at this
    // moment.
    pipeline.BindResources(writes, push);
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        for (const auto& color : colors) {
            // Coming from the undefined layout drops the old contents, which is harmless because
            // the attachments are cleared on load.
            ImageBarrier(cmdbuf, color->image, vk::ImageLayout::eUndefined,
                         vk::ImageLayout::eColorAttachmentOptimal);
        }
        if (depth) {
            ImageBarrier(cmdbuf, depth->image, vk::ImageLayout::eUndefined,
                         vk::ImageLayout::eDepthAttachmentOptimal, vk::ImageAspectFlagBits::eDepth);
        }
        std::vector<vk::RenderingAttachmentInfo> color_attachments;
        for (const auto& color : colors) {
            // Uncovered pixels read back as four zeros, the background that picture comparisons
            // can count on.
            color_attachments.push_back({
                .imageView = *color->view,
                .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
                .loadOp = vk::AttachmentLoadOp::eClear,
                .storeOp = vk::AttachmentStoreOp::eStore,
                .clearValue = vk::ClearValue{vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 0.0f}}},
            });
        }
        const vk::RenderingAttachmentInfo depth_attachment{
            .imageView = depth ? *depth->view : vk::ImageView{},
            .imageLayout = vk::ImageLayout::eDepthAttachmentOptimal,
            .loadOp = vk::AttachmentLoadOp::eClear,
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = vk::ClearValue{vk::ClearDepthStencilValue{setup.depth_clear, 0}},
        };
        cmdbuf.beginRendering({
            .renderArea = {{0, 0}, extent},
            .layerCount = 1,
            .colorAttachmentCount = static_cast<u32>(color_attachments.size()),
            .pColorAttachments = color_attachments.data(),
            .pDepthAttachment = depth ? &depth_attachment : nullptr,
        });
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline.Handle());

        // Every dynamic state of the pipeline, to fixed values.
        const vk::Extent2D viewport_size = setup.window_viewport.value_or(extent);
        // A window viewport may be far larger than the target. The scissor below stays at the
        // target's extent, so rendering remains inside the render area whatever the viewport is.
        const vk::Viewport viewport{0.0f, 0.0f, static_cast<float>(viewport_size.width),
                                    static_cast<float>(viewport_size.height), 0.0f, 1.0f};
        const vk::Rect2D scissor{{0, 0}, extent};
        cmdbuf.setViewportWithCount(1, &viewport);
        cmdbuf.setScissorWithCount(1, &scissor);
        const std::array blend_constants{0.0f, 0.0f, 0.0f, 0.0f};
        cmdbuf.setBlendConstants(blend_constants.data());
        cmdbuf.setDepthTestEnable(true);
        cmdbuf.setDepthWriteEnable(true);
        // Every fragment passes and writes, so a covered pixel ends with the depth of its last
        // fragment and an uncovered one keeps the clear value.
        cmdbuf.setDepthCompareOp(vk::CompareOp::eAlways);
        cmdbuf.setDepthBiasEnable(false);
        cmdbuf.setDepthBias(0.0f, 0.0f, 0.0f);
        cmdbuf.setStencilTestEnable(false);
        cmdbuf.setStencilReference(vk::StencilFaceFlagBits::eFrontAndBack, 0);
        cmdbuf.setStencilCompareMask(vk::StencilFaceFlagBits::eFrontAndBack, 0xFF);
        cmdbuf.setStencilWriteMask(vk::StencilFaceFlagBits::eFrontAndBack, 0xFF);
        cmdbuf.setStencilOp(vk::StencilFaceFlagBits::eFrontAndBack, vk::StencilOp::eKeep,
                            vk::StencilOp::eKeep, vk::StencilOp::eKeep, vk::CompareOp::eAlways);
        // With no culling, shapes of either winding are drawn, and tests may list vertices in any
        // rotation or direction.
        cmdbuf.setCullMode(vk::CullModeFlagBits::eNone);
        cmdbuf.setFrontFace(vk::FrontFace::eCounterClockwise);
        cmdbuf.setRasterizerDiscardEnable(false);
        cmdbuf.setLineWidth(1.0f);
        cmdbuf.setPrimitiveRestartEnable(false);
        if (has(vk::DynamicState::eDepthBoundsTestEnable)) {
            cmdbuf.setDepthBoundsTestEnable(false);
            cmdbuf.setDepthBounds(0.0f, 1.0f);
        }
        if (has(vk::DynamicState::eColorWriteMaskEXT)) {
            // Set even without attachments: the state counts as missing until set.
            std::vector<vk::ColorComponentFlags> masks(std::max<std::size_t>(colors.size(), 1));
            // Without colour targets the single mask keeps its default of no components.
            for (u32 i = 0; i < colors.size(); ++i) {
                masks[i] = key.write_masks[i];
            }
            cmdbuf.setColorWriteMaskEXT(0, static_cast<u32>(masks.size()), masks.data());
        }
        if (has(vk::DynamicState::eVertexInputEXT)) {
            cmdbuf.setVertexInputEXT(static_cast<u32>(dynamic_bindings.size()), dynamic_bindings.data(),
                                     static_cast<u32>(dynamic_attributes.size()),
                                     dynamic_attributes.data());
        }
        for (u32 i = 0; i < vertex_buffers.size(); ++i) {
            const vk::Buffer handle = vertex_buffers[i]->Handle();
            const vk::DeviceSize offset = 0;
            const vk::DeviceSize size = vertex_buffers[i]->SizeBytes();
            const vk::DeviceSize stride = strides[i];
            // Buffers are bound one at a time because the binding numbers need not be consecutive.
            // The stride is passed only where the pipeline left it dynamic; otherwise it was
            // already given by the vertex-input command and the pointer is null.
            cmdbuf.bindVertexBuffers2(vertex_binding_numbers[i], 1, &handle, &offset, &size,
                                      has(vk::DynamicState::eVertexInputBindingStride) ? &stride
                                                                                      : nullptr);
        }
        cmdbuf.draw(setup.vertex_count, 1, 0, 0);
        cmdbuf.endRendering();
    });

    // Read-back.
    std::vector<std::unique_ptr<HostBuffer>> readbacks;
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        const auto copy = [&](vk::Image image, vk::ImageAspectFlags aspect, vk::ImageLayout from,
                              u32 texel) {
            ImageBarrier(cmdbuf, image, from, vk::ImageLayout::eTransferSrcOptimal, aspect);
            // The buffer holds rows without padding, as the copy region leaves the row length at
            // zero: a 16 x 16 target of 16-byte texels takes 4096 bytes.
            readbacks.push_back(std::make_unique<HostBuffer>(
                *instance.GetAllocator(), vk::DeviceSize{setup.width} * setup.height * texel));
            const vk::BufferImageCopy region{
                .imageSubresource = {aspect, 0, 0, 1},
                .imageExtent = {setup.width, setup.height, 1},
            };
            cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal,
                                     readbacks.back()->buffer, 1, &region);
        };
        // Colours are copied first and depth last; the loop that builds the result tells them
        // apart by this order.
        for (u32 i = 0; i < colors.size(); ++i) {
            copy(colors[i]->image, vk::ImageAspectFlagBits::eColor,
                 vk::ImageLayout::eColorAttachmentOptimal, TexelBytes(color_formats[i]));
        }
        if (depth) {
            copy(depth->image, vk::ImageAspectFlagBits::eDepth,
                 vk::ImageLayout::eDepthAttachmentOptimal, 4);
        }
        // Makes the transfer writes available to the host; waiting for the GPU alone does not
        // promise that they are visible to a mapped read.
        const vk::MemoryBarrier2 to_host{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eHost,
            .dstAccessMask = vk::AccessFlagBits2::eHostRead,
        };
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
    });
    // Ends the wait for both recordings. Before this point the read-back memory has no defined
    // contents, and the buffers and images above must not be destroyed.
    scheduler.Finish();

    DrawResult result;
    for (u32 i = 0; i < readbacks.size(); ++i) {
        HostBuffer& readback = *readbacks[i];
        // Discards stale cached bytes, the counterpart of Flush for data that travels from the GPU
        // to the host.
        readback.Invalidate();
        if (i < colors.size()) {
            result.colors.emplace_back(reinterpret_cast<const std::byte*>(readback.data),
                                       reinterpret_cast<const std::byte*>(readback.data) + readback.size);
        } else {
            // The one read-back beyond the colours is depth, with one 32-bit float per pixel.
            result.depth.resize(readback.size / 4);
            std::memcpy(result.depth.data(), readback.data, readback.size);
        }
    }
    return result;
}

} // namespace Vulkan::Testing
