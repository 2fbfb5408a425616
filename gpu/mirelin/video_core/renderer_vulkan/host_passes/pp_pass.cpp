/*
 * Draws one sampled picture over a whole presentation frame with a single triangle, using Vulkan
 * dynamic rendering instead of render pass objects. Create builds the layouts, pipeline and
 * sampler; Render then only records commands that refer to them, so Create has to come first. The
 * two share a contract that must change together with the shaders: one combined image sampler at
 * binding 0 and a fragment-stage push-constant block of sizeof(Settings). Nothing here submits or
 * waits, so these objects must outlive the GPU's use of the recorded commands.
 */
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"

#include <array>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_presentation_frame.h"
#include "video_core/renderer_vulkan/vk_settings.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

#include "FS_TRI_VERT.h"
#include "POST_PROCESS_FRAG.h"

namespace Vulkan::HostPasses {

// The members are unique handles, so a second call destroys the objects it replaces; the GPU must
// have finished with them by then.
void PostProcessingPass::Create(vk::Device device, vk::Format format) {
    const vk::DescriptorSetLayoutBinding binding{
        .binding = 0,
        .descriptorType = vk::DescriptorType::eCombinedImageSampler,
        .descriptorCount = 1,
        .stageFlags = vk::ShaderStageFlagBits::eFragment,
        .pImmutableSamplers = nullptr,
    };
    // The push-descriptor flag lets Render write the binding straight into the command buffer, so
    // no descriptor pool or set is allocated. Without it, pushDescriptorSetKHR could not be used
    // with this layout.
    desc_set_layout =
        Check<"create pp descriptor set layout">(device.createDescriptorSetLayoutUnique({
            .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
            .bindingCount = 1,
            .pBindings = &binding,
        }));

    const vk::ShaderModule vertex = CompileSPV(FS_TRI_VERT, device, "fs_tri.vert");
    const vk::ShaderModule fragment = CompileSPV(POST_PROCESS_FRAG, device, "post_process.frag");

    // Stage, offset and size have to agree with the pushConstants call in Render. Both take the
    // size from sizeof(Settings), so a new field grows them together.
    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eFragment,
        .offset = 0,
        .size = sizeof(Settings),
    };
    // The create info needs the address of a plain handle, not of the unique wrapper, hence the
    // copy.
    const vk::DescriptorSetLayout set_layout = *desc_set_layout;
    pipeline_layout = Check<"create pp pipeline layout">(device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    }));

    const std::array<vk::PipelineShaderStageCreateInfo, 2> stages{{
        {.stage = vk::ShaderStageFlagBits::eVertex, .module = vertex, .pName = "main"},
        {.stage = vk::ShaderStageFlagBits::eFragment, .module = fragment, .pName = "main"},
    }};
    // Stands in for a render pass: it is chained through pNext below while renderPass stays null.
    // The view that Render attaches must have this same format.
    const vk::PipelineRenderingCreateInfo rendering{
        .viewMask = 0,
        .colorAttachmentCount = 1,
        .pColorAttachmentFormats = &format,
        .depthAttachmentFormat = vk::Format::eUndefined,
        .stencilAttachmentFormat = vk::Format::eUndefined,
    };
    // Empty because no vertex buffer is ever bound; the vertex shader has to produce its three
    // positions without input attributes.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = vk::PrimitiveTopology::eTriangleList,
        .primitiveRestartEnable = VK_FALSE,
    };
    const vk::PipelineViewportStateCreateInfo viewport{.viewportCount = 1, .scissorCount = 1};
    // Clockwise is the front and back faces are culled, so a triangle that came out
    // counter-clockwise would vanish and leave only the clear colour.
    const vk::PipelineRasterizationStateCreateInfo rasterization{
        .depthClampEnable = VK_FALSE,
        .rasterizerDiscardEnable = VK_FALSE,
        .polygonMode = vk::PolygonMode::eFill,
        .cullMode = vk::CullModeFlagBits::eBack,
        .frontFace = vk::FrontFace::eClockwise,
        .depthBiasEnable = VK_FALSE,
        .lineWidth = 1.0f,
    };
    const vk::PipelineMultisampleStateCreateInfo multisample{
        .rasterizationSamples = vk::SampleCountFlagBits::e1,
        .sampleShadingEnable = VK_FALSE,
    };
    const vk::PipelineColorBlendAttachmentState blend_attachment{
        .blendEnable = VK_FALSE,
        .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                          vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA,
    };
    const vk::PipelineColorBlendStateCreateInfo blend{
        .logicOpEnable = VK_FALSE,
        .attachmentCount = 1,
        .pAttachments = &blend_attachment,
    };
    // Keeping both out of the pipeline lets it serve frames of any size, but obliges Render to set
    // them before drawing.
    const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{
        .dynamicStateCount = static_cast<u32>(dynamic_states.size()),
        .pDynamicStates = dynamic_states.data(),
    };
    pipeline = Check<"create post process pipeline">(device.createGraphicsPipelineUnique(
        nullptr, {
                     .pNext = &rendering,
                     .stageCount = static_cast<u32>(stages.size()),
                     .pStages = stages.data(),
                     .pVertexInputState = &vertex_input,
                     .pInputAssemblyState = &input_assembly,
                     .pViewportState = &viewport,
                     .pRasterizationState = &rasterization,
                     .pMultisampleState = &multisample,
                     .pDepthStencilState = nullptr,
                     .pColorBlendState = &blend,
                     .pDynamicState = &dynamic,
                     .layout = *pipeline_layout,
                     .renderPass = nullptr,
                 }));
    // Modules are needed only while the pipeline is being created. These are plain handles, so
    // they would leak without the explicit calls.
    device.destroyShaderModule(vertex);
    device.destroyShaderModule(fragment);

    // Linear filtering blends texels when the input and frame sizes differ, and edge clamping
    // stops the borders from blending with the opposite side. The LOD range of 0 to 0 pins
    // sampling to the view's first level.
    sampler = Check<"create pp sampler">(device.createSamplerUnique({
        .magFilter = vk::Filter::eLinear,
        .minFilter = vk::Filter::eLinear,
        .mipmapMode = vk::SamplerMipmapMode::eNearest,
        .addressModeU = vk::SamplerAddressMode::eClampToEdge,
        .addressModeV = vk::SamplerAddressMode::eClampToEdge,
        .addressModeW = vk::SamplerAddressMode::eRepeat,
        .mipLodBias = 0.0f,
        .anisotropyEnable = VK_FALSE,
        .maxAnisotropy = 1.0f,
        .compareEnable = VK_FALSE,
        .minLod = 0.0f,
        .maxLod = 0.0f,
        .borderColor = vk::BorderColor::eFloatTransparentBlack,
        .unnormalizedCoordinates = VK_FALSE,
    }));
}

void PostProcessingPass::Render(vk::CommandBuffer cmdbuf, vk::ImageView input,
                                vk::Extent2D /*input_size*/, Frame& frame, Settings settings) {
    // Read once and kept, so the begin and end labels stay paired even if the setting changes
    // during recording.
    const bool markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled();
    if (markers) {
        cmdbuf.beginDebugUtilsLabelEXT({.pLabelName = "Host/Post processing", .color = {}});
    }
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, *pipeline);
    const vk::Viewport viewport{
        .x = 0.0f,
        .y = 0.0f,
        .width = static_cast<float>(frame.width),
        .height = static_cast<float>(frame.height),
        .minDepth = 0.0f,
        .maxDepth = 1.0f,
    };
    cmdbuf.setViewport(0, viewport);
    const vk::Rect2D area{.offset = {0, 0}, .extent = {frame.width, frame.height}};
    cmdbuf.setScissor(0, area);

    const vk::DescriptorImageInfo image_info{
        .sampler = *sampler,
        .imageView = input,
        .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal,
    };
    // Vulkan ignores dstSet for pushed descriptors; the target is set 0 of the layout given to the
    // push call.
    const vk::WriteDescriptorSet write{
        .dstSet = nullptr,
        .dstBinding = 0,
        .dstArrayElement = 0,
        .descriptorCount = 1,
        .descriptorType = vk::DescriptorType::eCombinedImageSampler,
        .pImageInfo = &image_info,
    };
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, *pipeline_layout, 0, write);
    cmdbuf.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eFragment, 0, sizeof(Settings),
                         &settings);

    // Clearing on load means the frame's old contents are never needed, so nothing of an earlier
    // picture can show through.
    const vk::RenderingAttachmentInfo attachment{
        .imageView = frame.image_view,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .resolveMode = vk::ResolveModeFlagBits::eNone,
        .loadOp = vk::AttachmentLoadOp::eClear,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue =
            vk::ClearValue{vk::ClearColorValue{std::array<float, 4>{0.0f, 0.0f, 0.0f, 0.0f}}},
    };
    cmdbuf.beginRendering({
        .renderArea = area,
        .layerCount = 1,
        .colorAttachmentCount = 1,
        .pColorAttachments = &attachment,
    });
    cmdbuf.draw(3, 1, 0, 0);
    cmdbuf.endRendering();

    // Placed after endRendering because an attachment's layout cannot be changed inside dynamic
    // rendering. Equal queue family indices mean that no ownership transfer takes place. Only
    // fragment-shader reads are covered, so a consumer in another stage needs its own barrier.
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
        .srcAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eFragmentShader,
        .dstAccessMask = vk::AccessFlagBits2::eShaderRead,
        .oldLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .newLayout = vk::ImageLayout::eGeneral,
        .srcQueueFamilyIndex = 0,
        .dstQueueFamilyIndex = 0,
        .image = frame.image,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    };
    cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    if (markers) {
        cmdbuf.endDebugUtilsLabelEXT();
    }
}

} // namespace Vulkan::HostPasses
