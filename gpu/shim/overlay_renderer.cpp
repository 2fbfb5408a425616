/*
 * Draws ImGui draw data over an existing picture with Vulkan dynamic rendering. CreateTexture
 * copies pixels and queues them; Record then frees what the GPU has finished with, records the
 * queued uploads and draws. Lifetimes hang on scheduler ticks: staging buffers, vertex and index
 * buffers and retired textures carry the tick that last used them, and are reused or destroyed
 * once the scheduler reports it free. The pending and staged lists hold plain pointers, so a
 * texture must leave them before it is deleted. If the pipeline cannot be made, ok is false and
 * texture creation and recording do nothing.
 */
#include "shim/overlay_renderer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <imgui.h>

#include "common/log.h"
#include "shim/overlay_data.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Ps4Overlay {

namespace {

// The pool has room for 128 textures at once. A retired texture keeps its set until it is
// destroyed, so it still counts.
constexpr u32 kDescriptorSets = 128;
constexpr vk::DeviceSize kMinBufferBytes = 64 * 1024;

// RecordDraws fills these so that position * scale + translate is the clip-space position; the
// vertex shader's push-constant block must have the same layout.
struct PushConstants {
    float scale[2];
    float translate[2];
};

} // namespace

// What stands behind the untyped handle that CreateTexture gives out and that comes back in
// ImGui's draw commands as TextureId.
struct OverlayRenderer::Texture {
    vk::Image image{};
    Vulkan::AllocationHandle allocation{};
    vk::UniqueImageView view;
    vk::DescriptorSet set{};
    vk::Extent2D extent{};
    // The pixels until the upload is recorded, then the staging buffer until it has run.
    std::vector<u8> pixels;
    // Null while the texture owns no staging buffer; DestroyTexture relies on that to avoid
    // freeing one twice.
    vk::Buffer staging{};
    Vulkan::AllocationHandle staging_allocation{};
    // The tick whose commands hold the copy; 0 while none has been recorded.
    u64 upload_tick = 0;
    u64 last_tick = 0; // the last frame that drew with it (0: none)
};

// A vertex and an index buffer that stay mapped and serve one recorded frame at a time. They are
// kept for later frames instead of being allocated anew.
struct OverlayRenderer::FrameBuffers {
    vk::Buffer vertex{};
    Vulkan::AllocationHandle vertex_allocation{};
    void* vertex_data = nullptr;
    vk::DeviceSize vertex_capacity = 0;
    vk::Buffer index{};
    Vulkan::AllocationHandle index_allocation{};
    void* index_data = nullptr;
    vk::DeviceSize index_capacity = 0;
    // 0 means not handed out yet, which TakeFrameBuffers takes as free without asking the
    // scheduler.
    u64 tick = 0;
};

OverlayRenderer::OverlayRenderer(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                                 vk::Format color_format)
    : instance{instance_}, scheduler{scheduler_}, device{instance_.GetDevice()},
      allocator{*instance_.GetAllocator()} {
    ok = CreatePipeline(color_format);
}

OverlayRenderer::~OverlayRenderer() {
    // The owner ends the overlay after the GPU has finished its frames.
    (void)device.waitIdle();
    // RetireTexture removes a texture from pending_uploads before it adds it to retired, so these
    // two loops do not meet the same one. The descriptor pool is a member and outlives this body,
    // so sets can still be returned to it.
    for (Texture* texture : pending_uploads) {
        DestroyTexture(texture);
    }
    for (const Retired& entry : retired) {
        DestroyTexture(entry.texture);
    }
    for (auto& frame : frames) {
        allocator.DestroyBuffer(frame->vertex, frame->vertex_allocation);
        allocator.DestroyBuffer(frame->index, frame->index_allocation);
    }
}

// Builds the sampler, set layout, descriptor pool, pipeline layout and pipeline in order of
// dependency. At the first failure it returns false; what was made so far stays in unique handles,
// which release it together with the renderer.
bool OverlayRenderer::CreatePipeline(vk::Format color_format) {
    auto [sampler_result, made_sampler] = device.createSamplerUnique({
        .magFilter = vk::Filter::eLinear,
        .minFilter = vk::Filter::eLinear,
        .mipmapMode = vk::SamplerMipmapMode::eLinear,
        .addressModeU = vk::SamplerAddressMode::eClampToEdge,
        .addressModeV = vk::SamplerAddressMode::eClampToEdge,
        .addressModeW = vk::SamplerAddressMode::eClampToEdge,
        .maxAnisotropy = 1.0f,
        .minLod = -1000.0f,
        .maxLod = 1000.0f,
    });
    if (sampler_result != vk::Result::eSuccess) {
        return false;
    }
    sampler = std::move(made_sampler);

    const vk::DescriptorSetLayoutBinding binding{
        .binding = 0,
        .descriptorType = vk::DescriptorType::eCombinedImageSampler,
        .descriptorCount = 1,
        .stageFlags = vk::ShaderStageFlagBits::eFragment,
    };
    auto [layout_result, made_layout] =
        device.createDescriptorSetLayoutUnique({.bindingCount = 1, .pBindings = &binding});
    if (layout_result != vk::Result::eSuccess) {
        return false;
    }
    set_layout = std::move(made_layout);

    const vk::DescriptorPoolSize pool_size{vk::DescriptorType::eCombinedImageSampler,
                                           kDescriptorSets};
    // eFreeDescriptorSet is required because DestroyTexture returns sets one by one instead of
    // resetting the pool.
    auto [pool_result, made_pool] = device.createDescriptorPoolUnique({
        .flags = vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet,
        .maxSets = kDescriptorSets,
        .poolSizeCount = 1,
        .pPoolSizes = &pool_size,
    });
    if (pool_result != vk::Result::eSuccess) {
        return false;
    }
    descriptor_pool = std::move(made_pool);

    const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eVertex, 0,
                                           sizeof(PushConstants)};
    const vk::DescriptorSetLayout layouts[] = {*set_layout};
    auto [pl_result, made_pl] = device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = layouts,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    });
    if (pl_result != vk::Result::eSuccess) {
        return false;
    }
    pipeline_layout = std::move(made_pl);

    // The sizes are in 32-bit words, while codeSize wants bytes. The modules may go when this
    // function ends, because a finished pipeline no longer needs them.
    auto [vs_result, vertex_module] = device.createShaderModuleUnique(
        {.codeSize = Data::overlay_vert_size * 4, .pCode = Data::overlay_vert});
    auto [fs_result, fragment_module] = device.createShaderModuleUnique(
        {.codeSize = Data::overlay_frag_size * 4, .pCode = Data::overlay_frag});
    if (vs_result != vk::Result::eSuccess || fs_result != vk::Result::eSuccess) {
        return false;
    }
    const vk::PipelineShaderStageCreateInfo stages[] = {
        {.stage = vk::ShaderStageFlagBits::eVertex, .module = *vertex_module, .pName = "main"},
        {.stage = vk::ShaderStageFlagBits::eFragment, .module = *fragment_module, .pName = "main"},
    };
    const vk::VertexInputBindingDescription vertex_binding{0, sizeof(ImDrawVert),
                                                           vk::VertexInputRate::eVertex};
    // Locations 0, 1 and 2 must agree with the vertex shader's inputs. The colour's four bytes
    // reach the shader as values from 0.0 to 1.0.
    const vk::VertexInputAttributeDescription attributes[] = {
        {0, 0, vk::Format::eR32G32Sfloat, static_cast<u32>(offsetof(ImDrawVert, pos))},
        {1, 0, vk::Format::eR32G32Sfloat, static_cast<u32>(offsetof(ImDrawVert, uv))},
        {2, 0, vk::Format::eR8G8B8A8Unorm, static_cast<u32>(offsetof(ImDrawVert, col))},
    };
    const vk::PipelineVertexInputStateCreateInfo vertex_input{
        .vertexBindingDescriptionCount = 1,
        .pVertexBindingDescriptions = &vertex_binding,
        .vertexAttributeDescriptionCount = 3,
        .pVertexAttributeDescriptions = attributes,
    };
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = vk::PrimitiveTopology::eTriangleList};
    // Counts without rectangles: both are dynamic state, which RecordDraws has to set before it
    // draws.
    const vk::PipelineViewportStateCreateInfo viewport{.viewportCount = 1, .scissorCount = 1};
    // With culling off, triangles of either winding are drawn and the front-face choice has no
    // effect on the picture.
    const vk::PipelineRasterizationStateCreateInfo rasterization{
        .polygonMode = vk::PolygonMode::eFill,
        .cullMode = vk::CullModeFlagBits::eNone,
        .frontFace = vk::FrontFace::eCounterClockwise,
        .lineWidth = 1.0f,
    };
    const vk::PipelineMultisampleStateCreateInfo multisample{
        .rasterizationSamples = vk::SampleCountFlagBits::e1};
    // Straight, not premultiplied, alpha: a source alpha of 0.25 gives 0.25 * source + 0.75 *
    // picture. The alpha channel takes the source with factor one, so an opaque picture stays
    // opaque: 0.25 + 0.75 * 1 = 1.
    const vk::PipelineColorBlendAttachmentState blend{
        .blendEnable = VK_TRUE,
        .srcColorBlendFactor = vk::BlendFactor::eSrcAlpha,
        .dstColorBlendFactor = vk::BlendFactor::eOneMinusSrcAlpha,
        .colorBlendOp = vk::BlendOp::eAdd,
        .srcAlphaBlendFactor = vk::BlendFactor::eOne,
        .dstAlphaBlendFactor = vk::BlendFactor::eOneMinusSrcAlpha,
        .alphaBlendOp = vk::BlendOp::eAdd,
        .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                          vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA,
    };
    const vk::PipelineColorBlendStateCreateInfo color_blend{.attachmentCount = 1,
                                                            .pAttachments = &blend};
    const vk::DynamicState dynamic_states[] = {vk::DynamicState::eViewport,
                                               vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{.dynamicStateCount = 2,
                                                     .pDynamicStates = dynamic_states};
    // Takes the place of a render pass object: the format named here must be that of the view
    // later passed to Record.
    const vk::PipelineRenderingCreateInfo rendering{.colorAttachmentCount = 1,
                                                    .pColorAttachmentFormats = &color_format};
    auto [pipeline_result, made_pipeline] = device.createGraphicsPipelineUnique(
        {}, vk::GraphicsPipelineCreateInfo{
                .pNext = &rendering,
                .stageCount = 2,
                .pStages = stages,
                .pVertexInputState = &vertex_input,
                .pInputAssemblyState = &input_assembly,
                .pViewportState = &viewport,
                .pRasterizationState = &rasterization,
                .pMultisampleState = &multisample,
                .pColorBlendState = &color_blend,
                .pDynamicState = &dynamic,
                .layout = *pipeline_layout,
            });
    if (pipeline_result != vk::Result::eSuccess) {
        return false;
    }
    pipeline = std::move(made_pipeline);
    return true;
}

// Returns an opaque handle, or null for an empty size, null pixels, a renderer whose set-up failed
// or a failed Vulkan call. No commands are recorded here, so the upload waits for the next Record.
// The caller holds the texture and must give it back through RetireTexture.
void* OverlayRenderer::CreateTexture(u32 width, u32 height, const u8* rgba) {
    if (!ok || width == 0 || height == 0 || rgba == nullptr) {
        return nullptr;
    }
    auto texture = std::make_unique<Texture>();
    texture->extent = vk::Extent2D{width, height};
    auto [image_result, image, allocation] = allocator.CreateImage(
        vk::ImageCreateInfo{
            .imageType = vk::ImageType::e2D,
            .format = vk::Format::eR8G8B8A8Unorm,
            .extent = {width, height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst,
            .initialLayout = vk::ImageLayout::eUndefined,
        },
        {.usage = Vulkan::MemoryUsage::AutoPreferDevice});
    if (image_result != vk::Result::eSuccess) {
        return nullptr;
    }
    texture->image = image;
    texture->allocation = allocation;
    auto [view_result, view] = device.createImageViewUnique({
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = vk::Format::eR8G8B8A8Unorm,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    });
    const vk::DescriptorSetLayout layouts[] = {*set_layout};
    auto [set_result, sets] = device.allocateDescriptorSets(
        {.descriptorPool = *descriptor_pool, .descriptorSetCount = 1, .pSetLayouts = layouts});
    if (view_result != vk::Result::eSuccess || set_result != vk::Result::eSuccess) {
        // The view is a unique handle and releases itself, but a set that was allocated has to be
        // returned by hand.
        if (set_result == vk::Result::eSuccess) {
            (void)device.freeDescriptorSets(*descriptor_pool, sets);
        }
        allocator.DestroyImage(image, allocation);
        return nullptr;
    }
    texture->view = std::move(view);
    texture->set = sets[0];
    // Names the layout that RecordUploads leaves the image in. The image is still undefined at
    // this point, which is allowed because the layout has to match when a draw uses the set, not
    // when it is written.
    const vk::DescriptorImageInfo image_info{*sampler, *texture->view,
                                             vk::ImageLayout::eShaderReadOnlyOptimal};
    device.updateDescriptorSets(vk::WriteDescriptorSet{.dstSet = texture->set,
                                                       .dstBinding = 0,
                                                       .descriptorCount = 1,
                                                       .descriptorType =
                                                           vk::DescriptorType::eCombinedImageSampler,
                                                       .pImageInfo = &image_info},
                                {});
    // Copied so that the caller may free its pixels on return. One pixel takes four bytes, and the
    // width is widened before the multiplication to keep it out of 32 bits: 64 x 64 needs 16384
    // bytes.
    texture->pixels.assign(rgba, rgba + static_cast<std::size_t>(width) * height * 4);
    pending_uploads.push_back(texture.get());
    return texture.release();
}

// Frees at once and touches none of the lists: the caller must know that the GPU is done with the
// texture and must drop the remaining pointers to it. The view goes before the image it was made
// from.
void OverlayRenderer::DestroyTexture(Texture* texture) {
    if (texture->staging) {
        allocator.DestroyBuffer(texture->staging, texture->staging_allocation);
    }
    if (texture->set) {
        (void)device.freeDescriptorSets(*descriptor_pool, texture->set);
    }
    texture->view.reset();
    allocator.DestroyImage(texture->image, texture->allocation);
    delete texture;
}

// Takes back a handle from CreateTexture and ignores null. The caller must not use the handle
// afterwards, as the texture may be deleted before this returns.
void OverlayRenderer::RetireTexture(void* handle) {
    auto* texture = static_cast<Texture*>(handle);
    if (texture == nullptr) {
        return;
    }
    // A texture still waiting for its upload has to leave the queue, or the next RecordUploads
    // would follow a dangling pointer.
    const auto pending = std::find(pending_uploads.begin(), pending_uploads.end(), texture);
    if (pending != pending_uploads.end()) {
        pending_uploads.erase(pending);
    }
    // The same holds for the staging sweep in CollectGarbage. From here on DestroyTexture frees
    // the staging buffer, if there still is one.
    std::erase(staged, texture);
    // The later of the two uses decides: uploaded in tick 7 and last drawn in tick 9, the texture
    // waits for 9. With neither it gets 0 and is destroyed by the call below.
    retired.push_back({texture, std::max(texture->last_tick, texture->upload_tick)});
    CollectGarbage();
}

void OverlayRenderer::CollectGarbage() {
    // A staging buffer goes as soon as its copy has run, while the texture itself lives on.
    std::erase_if(staged, [this](Texture* texture) {
        if (!scheduler.IsFree(texture->upload_tick)) {
            return false;
        }
        allocator.DestroyBuffer(texture->staging, texture->staging_allocation);
        texture->staging = vk::Buffer{};
        return true;
    });
    std::erase_if(retired, [this](const Retired& entry) {
        // 0 marks a texture that no recorded command refers to, so there is nothing to wait for.
        if (entry.tick != 0 && !scheduler.IsFree(entry.tick)) {
            return false;
        }
        DestroyTexture(entry.texture);
        return true;
    });
}

// Must run outside a rendering scope, as Vulkan does not allow these copies inside one. The
// uploads share the command buffer with the draws that follow, and the closing barrier makes
// fragment shaders wait for the copy, so a texture can be drawn in the frame that uploads it.
void OverlayRenderer::RecordUploads(vk::CommandBuffer cmdbuf) {
    const u64 tick = scheduler.CurrentTick();
    for (Texture* texture : pending_uploads) {
        const vk::DeviceSize bytes = texture->pixels.size();
        Vulkan::AllocationInfo info{};
        auto [result, buffer, allocation] = allocator.CreateBuffer(
            {.size = bytes, .usage = vk::BufferUsageFlagBits::eTransferSrc},
            {.flags = Vulkan::AllocationFlags::Mapped |
                      Vulkan::AllocationFlags::HostAccessSequentialWrite,
             .usage = Vulkan::MemoryUsage::AutoPreferHost},
            &info);
        if (result != vk::Result::eSuccess) {
            LOG_ERROR(Render_Vulkan, "overlay: no staging memory for a {}x{} picture",
                      texture->extent.width, texture->extent.height);
            continue;
        }
        // The flush that follows is needed where the mapped memory is not host-coherent; without
        // it the GPU could copy stale bytes.
        std::memcpy(info.mapped_data, texture->pixels.data(), bytes);
        (void)allocator.Flush(allocation, 0, VK_WHOLE_SIZE);
        texture->pixels = {};
        texture->staging = buffer;
        texture->staging_allocation = allocation;
        // Ties the staging buffer to the commands being recorded: CollectGarbage keeps it until
        // this tick is free.
        texture->upload_tick = tick;
        staged.push_back(texture);

        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        // An old layout of eUndefined discards the contents, which is fine for an image that has
        // not been written yet. For the same reason there is no earlier access to wait for, and
        // the source masks are empty.
        const vk::ImageMemoryBarrier2 to_transfer{
            .srcStageMask = vk::PipelineStageFlagBits2::eNone,
            .srcAccessMask = vk::AccessFlagBits2::eNone,
            .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
            .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eTransferDstOptimal,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = texture->image,
            .subresourceRange = range,
        };
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_transfer});
        // Row length and image height stay 0, which tells Vulkan that the rows are tightly packed,
        // as CreateTexture stored them.
        const vk::BufferImageCopy copy{
            .bufferOffset = 0,
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {texture->extent.width, texture->extent.height, 1},
        };
        cmdbuf.copyBufferToImage(buffer, texture->image, vk::ImageLayout::eTransferDstOptimal, copy);
        const vk::ImageMemoryBarrier2 to_shader{
            .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eFragmentShader,
            .dstAccessMask = vk::AccessFlagBits2::eShaderSampledRead,
            .oldLayout = vk::ImageLayout::eTransferDstOptimal,
            .newLayout = vk::ImageLayout::eShaderReadOnlyOptimal,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = texture->image,
            .subresourceRange = range,
        };
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_shader});
    }
    pending_uploads.clear();
}

// Reuses the first pair whose tick is free and adds a new pair otherwise, so the list grows to the
// largest number in use at once. Two calls within one unfinished tick get different pairs, so the
// second does not overwrite vertices that the first has recorded. Returns null when a buffer
// cannot be made.
OverlayRenderer::FrameBuffers* OverlayRenderer::TakeFrameBuffers(vk::DeviceSize vertex_bytes,
                                                                 vk::DeviceSize index_bytes) {
    FrameBuffers* chosen = nullptr;
    for (auto& frame : frames) {
        if (frame->tick == 0 || scheduler.IsFree(frame->tick)) {
            chosen = frame.get();
            break;
        }
    }
    if (chosen == nullptr) {
        frames.push_back(std::make_unique<FrameBuffers>());
        chosen = frames.back().get();
    }
    // Keeps a buffer that is already large enough. A smaller one may be destroyed right here
    // because the tick of the chosen pair is free.
    const auto ensure = [this](vk::Buffer& buffer, Vulkan::AllocationHandle& allocation,
                               void*& data, vk::DeviceSize& capacity, vk::DeviceSize wanted,
                               vk::BufferUsageFlags usage) {
        if (capacity >= wanted && buffer) {
            return true;
        }
        if (buffer) {
            allocator.DestroyBuffer(buffer, allocation);
            buffer = vk::Buffer{};
        }
        // A power of two with a floor of 64 KiB saves repeated reallocation while the overlay
        // grows: 3000 bytes give 65536, and 100000 give 131072.
        const vk::DeviceSize size = std::max(kMinBufferBytes, std::bit_ceil(wanted));
        Vulkan::AllocationInfo info{};
        auto [result, made, made_allocation] = allocator.CreateBuffer(
            {.size = size, .usage = usage},
            {.flags = Vulkan::AllocationFlags::Mapped |
                      Vulkan::AllocationFlags::HostAccessSequentialWrite,
             .usage = Vulkan::MemoryUsage::AutoPreferHost},
            &info);
        if (result != vk::Result::eSuccess) {
            capacity = 0;
            return false;
        }
        buffer = made;
        allocation = made_allocation;
        data = info.mapped_data;
        capacity = size;
        return true;
    };
    if (!ensure(chosen->vertex, chosen->vertex_allocation, chosen->vertex_data,
                chosen->vertex_capacity, vertex_bytes, vk::BufferUsageFlagBits::eVertexBuffer) ||
        !ensure(chosen->index, chosen->index_allocation, chosen->index_data, chosen->index_capacity,
                index_bytes, vk::BufferUsageFlagBits::eIndexBuffer)) {
        return nullptr;
    }
    // Marks the pair as in use by the commands now being recorded; it is set after both buffers
    // are ready.
    chosen->tick = scheduler.CurrentTick();
    return chosen;
}

// Expects the rendering scope that Record opens. It first gathers the vertices and indices of the
// draw lists in one buffer pair, then goes through the lists again to record their commands.
void OverlayRenderer::RecordDraws(vk::CommandBuffer cmdbuf, vk::Extent2D extent,
                                  const ImDrawData* draw_data) {
    if (draw_data == nullptr || draw_data->TotalVtxCount <= 0 || draw_data->TotalIdxCount <= 0) {
        return;
    }
    const vk::DeviceSize vertex_bytes =
        static_cast<vk::DeviceSize>(draw_data->TotalVtxCount) * sizeof(ImDrawVert);
    const vk::DeviceSize index_bytes =
        static_cast<vk::DeviceSize>(draw_data->TotalIdxCount) * sizeof(ImDrawIdx);
    FrameBuffers* frame = TakeFrameBuffers(vertex_bytes, index_bytes);
    if (frame == nullptr) {
        LOG_ERROR(Render_Vulkan, "overlay: no memory for {} vertices", draw_data->TotalVtxCount);
        return;
    }
    auto* vertices = static_cast<ImDrawVert*>(frame->vertex_data);
    auto* indices = static_cast<ImDrawIdx*>(frame->index_data);
    // Packs the lists one after another. The buffers were sized from the totals, so these must
    // equal the sums over the lists; otherwise the copies would run past the end.
    for (int n = 0; n < draw_data->CmdListsCount; ++n) {
        const ImDrawList* list = draw_data->CmdLists[n];
        std::memcpy(vertices, list->VtxBuffer.Data,
                    static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
        std::memcpy(indices, list->IdxBuffer.Data,
                    static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
        vertices += list->VtxBuffer.Size;
        indices += list->IdxBuffer.Size;
    }
    (void)allocator.Flush(frame->vertex_allocation, 0, VK_WHOLE_SIZE);
    (void)allocator.Flush(frame->index_allocation, 0, VK_WHOLE_SIZE);

    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, *pipeline);
    cmdbuf.bindVertexBuffers(0, frame->vertex, vk::DeviceSize{0});
    // ImDrawIdx has 16 bits by default and can be configured to 32, so the index type follows its
    // size.
    cmdbuf.bindIndexBuffer(frame->index, 0,
                           sizeof(ImDrawIdx) == 2 ? vk::IndexType::eUint16 : vk::IndexType::eUint32);
    cmdbuf.setViewport(0, vk::Viewport{0.0f, 0.0f, static_cast<float>(extent.width),
                                       static_cast<float>(extent.height), 0.0f, 1.0f});
    const ImVec2 position = draw_data->DisplayPos;
    const ImVec2 size = draw_data->DisplaySize;
    PushConstants push{};
    // Maps the display rectangle to -1..1 on both axes. With position 0 and width 1280 the scale
    // is 2 / 1280 and the translation -1, so x = 640 lands at 0 and x = 1280 at 1.
    push.scale[0] = 2.0f / size.x;
    push.scale[1] = 2.0f / size.y;
    push.translate[0] = -1.0f - position.x * push.scale[0];
    push.translate[1] = -1.0f - position.y * push.scale[1];
    cmdbuf.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eVertex, 0, sizeof(push), &push);

    const ImVec2 clip_scale = draw_data->FramebufferScale;
    const u64 tick = scheduler.CurrentTick();
    // The current list's start within the shared buffers. If the first list has 100 vertices and
    // 150 indices, a command of the second with IdxOffset 6 and VtxOffset 0 starts at index 156
    // and adds 100 to the indices it reads.
    u32 index_offset = 0;
    s32 vertex_offset = 0;
    for (int n = 0; n < draw_data->CmdListsCount; ++n) {
        const ImDrawList* list = draw_data->CmdLists[n];
        for (const ImDrawCmd& command : list->CmdBuffer) {
            if (command.UserCallback != nullptr) {
                continue; // the overlay adds no callbacks
            }
            // ClipRect is in ImGui's coordinates; taking off the display position and scaling
            // gives framebuffer pixels. At position 0 and scale 2, an edge at 100 becomes 200. The
            // clamp to 0 is needed because Vulkan forbids negative scissor offsets, and a
            // rectangle left empty skips the draw.
            const float x0 = std::max(0.0f, (command.ClipRect.x - position.x) * clip_scale.x);
            const float y0 = std::max(0.0f, (command.ClipRect.y - position.y) * clip_scale.y);
            const float x1 = std::min(static_cast<float>(extent.width),
                                      (command.ClipRect.z - position.x) * clip_scale.x);
            const float y1 = std::min(static_cast<float>(extent.height),
                                      (command.ClipRect.w - position.y) * clip_scale.y);
            if (x1 <= x0 || y1 <= y0) {
                continue;
            }
            cmdbuf.setScissor(0, vk::Rect2D{{static_cast<s32>(x0), static_cast<s32>(y0)},
                                            {static_cast<u32>(x1 - x0), static_cast<u32>(y1 - y0)}});
            auto* texture = static_cast<Texture*>(command.TextureId);
            // CreateTexture gives null on failure; a command that carries such a handle is left
            // out.
            if (texture == nullptr) {
                continue;
            }
            // Makes RetireTexture hold the texture until this frame has finished, even when it is
            // retired right after recording.
            texture->last_tick = tick;
            cmdbuf.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, *pipeline_layout, 0,
                                      texture->set, {});
            cmdbuf.drawIndexed(command.ElemCount, 1, index_offset + command.IdxOffset,
                               vertex_offset + static_cast<s32>(command.VtxOffset), 0);
        }
        // Advances by the list's full sizes, whether or not some of its commands were skipped,
        // because the data was copied in full.
        index_offset += static_cast<u32>(list->IdxBuffer.Size);
        vertex_offset += list->VtxBuffer.Size;
    }
}

// The view must already be in the colour attachment layout, as no barrier for it is recorded here.
// The command buffer must belong to the scheduler's current tick, since that tick marks the
// resources as used.
void OverlayRenderer::Record(vk::CommandBuffer cmdbuf, vk::ImageView view, vk::Extent2D extent,
                             const ImDrawData* draw_data) {
    if (!ok) {
        return;
    }
    CollectGarbage();
    RecordUploads(cmdbuf);
    // eLoad keeps the picture already in the view, so that the overlay blends over it.
    const vk::RenderingAttachmentInfo attachment{
        .imageView = view,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .loadOp = vk::AttachmentLoadOp::eLoad,
        .storeOp = vk::AttachmentStoreOp::eStore,
    };
    cmdbuf.beginRendering({
        .renderArea = {{0, 0}, extent},
        .layerCount = 1,
        .colorAttachmentCount = 1,
        .pColorAttachments = &attachment,
    });
    // With null or empty draw data the scope stays empty, but the uploads above have been recorded
    // all the same.
    RecordDraws(cmdbuf, extent, draw_data);
    cmdbuf.endRendering();
}

} // namespace Ps4Overlay
