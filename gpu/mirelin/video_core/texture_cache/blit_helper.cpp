/*
 * Draws one image into another with a full-screen triangle, where source and target may differ in
 * sample count or in colour versus depth. Shader modules and the shared pipeline layout are made
 * at construction; pipelines are made on first use and kept in small lists searched by key. A copy
 * creates temporary views, hands them to the scheduler for later release, begins rendering, finds
 * or builds its pipeline, and ends in Draw, which also closes the rendering. Image layouts are not
 * changed here, so callers must have prepared them.
 */
#include "video_core/texture_cache/blit_helper.h"

#include <algorithm>
#include <bit>

#include "common/assert.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/host_shaders/blit_programs.h"

namespace VideoCore {

namespace {

using HostShaders::BlitProgram;

// The code size is in bytes although the program is a span of 32-bit words. The explicit move on
// return is needed because a structured binding is not moved implicitly and a unique handle cannot
// be copied.
vk::UniqueShaderModule MakeModule(vk::Device device, BlitProgram program) {
    const std::span<const u32> words = HostShaders::GetBlitProgram(program);
    auto [result, module] = device.createShaderModuleUnique({
        .codeSize = words.size_bytes(),
        .pCode = words.data(),
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create shader module: {}",
               vk::to_string(result));
    return std::move(module);
}

} // namespace

// Accepts only powers of two up to 16: 6 fails the single-bit test and 32 the range test. The
// check comes first, so the conversion is meant to see valid counts only.
vk::SampleCountFlagBits ToSampleCount(u32 num_samples) {
    if (num_samples == 0 || num_samples > 16 || !std::has_single_bit(num_samples)) {
        UNREACHABLE_MSG("Unknown samples count = {}", num_samples);
    }
    return Vulkan::LiverpoolToVK::RawNumSamples(num_samples);
}

// The result answers two questions for the copies: which format to view an image in, and, by being
// eUndefined or not, whether the integer fragment programs apply. Normalized, float and depth
// formats fall to the default. An unsigned format maps to itself, so applying the function twice
// gives the same answer as once.
vk::Format UintTwinOf(vk::Format format) {
    using F = vk::Format;
    switch (format) {
    case F::eR8Uint:
    case F::eR8G8Uint:
    case F::eR8G8B8A8Uint:
    case F::eB8G8R8A8Uint:
    case F::eA8B8G8R8UintPack32:
    case F::eA2B10G10R10UintPack32:
    case F::eA2R10G10B10UintPack32:
    case F::eR16Uint:
    case F::eR16G16Uint:
    case F::eR16G16B16A16Uint:
    case F::eR32Uint:
    case F::eR32G32Uint:
    case F::eR32G32B32Uint:
    case F::eR32G32B32A32Uint:
        return format;
    case F::eR8Sint:
        return F::eR8Uint;
    case F::eR8G8Sint:
        return F::eR8G8Uint;
    case F::eR8G8B8A8Sint:
        return F::eR8G8B8A8Uint;
    case F::eB8G8R8A8Sint:
        return F::eB8G8R8A8Uint;
    case F::eA8B8G8R8SintPack32:
        return F::eA8B8G8R8UintPack32;
    case F::eA2B10G10R10SintPack32:
        return F::eA2B10G10R10UintPack32;
    case F::eA2R10G10B10SintPack32:
        return F::eA2R10G10B10UintPack32;
    case F::eR16Sint:
        return F::eR16Uint;
    case F::eR16G16Sint:
        return F::eR16G16Uint;
    case F::eR16G16B16A16Sint:
        return F::eR16G16B16A16Uint;
    case F::eR32Sint:
        return F::eR32Uint;
    case F::eR32G32Sint:
        return F::eR32G32Uint;
    case F::eR32G32B32Sint:
        return F::eR32G32B32Uint;
    case F::eR32G32B32A32Sint:
        return F::eR32G32B32A32Uint;
    default:
        return F::eUndefined;
    }
}

BlitHelper::BlitHelper(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {
    // Modules and layouts must exist before the first copy, because pipeline creation dereferences
    // their handles without checking them.
    CreateShaders();
    CreatePipelineLayouts();
}

BlitHelper::~BlitHelper() = default;

void BlitHelper::CreateShaders() {
    const vk::Device device = instance.GetDevice();
    fs_tri_vertex = MakeModule(device, BlitProgram::FsTriVertex);
    color_to_ms_depth_frag = MakeModule(device, BlitProgram::ColorToMsDepthFrag);
    src_msaa_copy_frag = MakeModule(device, BlitProgram::SrcMsaaCopyFrag);
    src_non_msaa_copy_frag = MakeModule(device, BlitProgram::SrcNonMsaaCopyFrag);
    src_msaa_uint_copy_frag = MakeModule(device, BlitProgram::SrcMsaaUintCopyFrag);
    src_non_msaa_uint_copy_frag = MakeModule(device, BlitProgram::SrcNonMsaaUintCopyFrag);
}

void BlitHelper::CreatePipelineLayouts() {
    const vk::Device device = instance.GetDevice();
    // One sampled image at binding 0, without a sampler, is the whole shader interface. It must
    // agree with the descriptor write in Draw and with the fragment programs.
    const vk::DescriptorSetLayoutBinding binding{
        .binding = 0,
        .descriptorType = vk::DescriptorType::eSampledImage,
        .descriptorCount = 1,
        .stageFlags = vk::ShaderStageFlagBits::eFragment,
    };
    // With the push-descriptor flag, the source view is written straight into the command buffer,
    // so no descriptor pool or set has to be allocated or kept alive per draw.
    auto [set_result, set_layout] = device.createDescriptorSetLayoutUnique({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = 1,
        .pBindings = &binding,
    });
    ASSERT_MSG(set_result == vk::Result::eSuccess, "Failed to create descriptor set layout: {}",
               vk::to_string(set_result));
    single_texture_descriptor_set_layout = std::move(set_layout);
    const vk::DescriptorSetLayout layouts[] = {*single_texture_descriptor_set_layout};
    auto [layout_result, layout] = device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = layouts,
    });
    ASSERT_MSG(layout_result == vk::Result::eSuccess,
               "Failed to create graphics pipeline layout: {}", vk::to_string(layout_result));
    single_texture_pl_layout = std::move(layout);
    Vulkan::SetObjectName(device, *single_texture_pl_layout, "Single texture pipeline layout");
}

// The view covers mip level 0 and array layer 0 only. Where the format differs from the one the
// image was created with, Vulkan requires the image to have been created with mutable format and
// the two formats to be compatible.
vk::UniqueImageView BlitHelper::MakeView(vk::Image image, vk::Format format,
                                         vk::ImageAspectFlags aspect,
                                         vk::ImageUsageFlags usage) const {
    // Without this structure a view inherits every usage of its image, some of which the chosen
    // view format may not support. Narrowing it to the single role of this draw avoids that.
    const vk::ImageViewUsageCreateInfo usage_ci{.usage = usage};
    auto [result, view] = instance.GetDevice().createImageViewUnique({
        .pNext = &usage_ci,
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .subresourceRange = {aspect, 0, 1, 0, 1},
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}",
               vk::to_string(result));
    return std::move(view);
}

// Expects rendering to have been begun on the target by the caller, and ends it. The source must
// be in shader-read-only layout by the time the draw executes, as the descriptor declares.
void BlitHelper::Draw(vk::ImageView source_view, vk::Pipeline pipeline, u32 width, u32 height) {
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        const vk::DescriptorImageInfo image_info{
            .imageView = source_view,
            .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal,
        };
        const vk::WriteDescriptorSet write{
            .dstBinding = 0,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eSampledImage,
            .pImageInfo = &image_info,
        };
        // Pushed through the same layout the pipelines are built with, so the descriptor is valid
        // for whichever of them is bound next.
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, *single_texture_pl_layout,
                                    0, write);
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
        const vk::Viewport viewport{0.0f, 0.0f, static_cast<float>(width),
                                    static_cast<float>(height), 0.0f, 1.0f};
        // The pipelines leave both the viewport and scissor counts dynamic, so these calls must
        // use the with-count variants and must come before the draw.
        cmdbuf.setViewportWithCount(viewport);
        const vk::Rect2D scissor{{0, 0}, {width, height}};
        cmdbuf.setScissorWithCount(scissor);
        // Three vertices and no vertex buffer: the pipelines declare no vertex inputs, so the
        // vertex program has to derive positions by itself. The scissor trims the triangle to
        // width by height.
        cmdbuf.draw(3, 1, 0, 0);
    });
    scheduler.EndRendering();
    // The draw set viewport, scissor and pipeline behind the dynamic-state tracking.
    scheduler.GetDynamicState().Invalidate();
}

void BlitHelper::ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples,
                                           vk::Format src_pixel_format,
                                           vk::Format dst_pixel_format, vk::Image source,
                                           vk::Image dest) {
    // Remembers formats already reported, so a repeated copy warns once per depth format and not
    // on every call. Sample 5, for instance, reads component 5 & 3 = 1.
    if (num_samples > 4 && std::ranges::find(warned_wide_depth_formats, dst_pixel_format) ==
                               warned_wide_depth_formats.end()) {
        warned_wide_depth_formats.push_back(dst_pixel_format);
        LOG_WARNING(Render_Vulkan,
                    "Reinterpreting colour as {} depth with {} samples: a texel has four "
                    "components, samples 4 and up repeat them",
                    vk::to_string(dst_pixel_format), num_samples);
    }
    vk::UniqueImageView source_view = MakeView(source, src_pixel_format,
                                               vk::ImageAspectFlagBits::eColor,
                                               vk::ImageUsageFlagBits::eSampled);
    vk::UniqueImageView dest_view =
        MakeView(dest, dst_pixel_format, vk::ImageAspectFlagBits::eDepth,
                 vk::ImageUsageFlagBits::eDepthStencilAttachment);
    // The raw handles are taken before the owners move into the deferred operation; afterwards the
    // local unique views are empty and dereferencing them would give null handles.
    const vk::ImageView source_handle = *source_view;
    const vk::ImageView dest_handle = *dest_view;
    // The recorded draw still refers to both views after this function returns, so their
    // destruction is left to the scheduler instead of the end of scope.
    scheduler.DeferOperation(
        [source = std::move(source_view), dest = std::move(dest_view)]() mutable {
            source.reset();
            dest.reset();
        });

    Vulkan::RenderState state{};
    state.depth_stencil_attachment.image_view = dest_handle;
    state.depth_stencil_attachment.image_layout = vk::ImageLayout::eDepthStencilAttachmentOptimal;
    state.depth_stencil_attachment.has_depth = true;
    // The old depth content is not needed, since the triangle covers the whole render area and its
    // depth test always passes.
    state.depth_stencil_attachment.depth_clear = true;
    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    state.num_layers = 1;
    scheduler.BeginRendering(state);

    // The source format is left out of the key because the pipeline depends only on the target's
    // format and sample count. The last field stays false, as this path has a single fragment
    // program.
    const MsPipelineKey key{num_samples, dst_pixel_format, false};
    auto it = std::ranges::find(color_to_ms_depth_pl, key, &decltype(color_to_ms_depth_pl)::value_type::first);
    if (it == color_to_ms_depth_pl.end()) {
        CreateColorToMSDepthPipeline(key);
        // The create function appends its pipeline, so the new entry is the last one. The iterator
        // from the search is stale after the append and must be replaced.
        it = std::prev(color_to_ms_depth_pl.end());
    }
    Draw(source_handle, *it->second, width, height);
}

void BlitHelper::CopyBetweenMsImages(u32 width, u32 height, u32 num_samples,
                                     vk::Format pixel_format, bool src_msaa, vk::Image source,
                                     vk::Image dest) {
    // Integer texels go through the unsigned-integer programs; signed ones through an unsigned
    // view of the same size, so every bit is copied.
    const vk::Format uint_twin = UintTwinOf(pixel_format);
    // Both views use this format, so a signed image is read and written as raw unsigned values:
    // eR16Sint is viewed as eR16Uint, and the bits of -1 travel as 65535. Other formats keep their
    // own view.
    const vk::Format view_format = uint_twin != vk::Format::eUndefined ? uint_twin : pixel_format;
    vk::UniqueImageView source_view = MakeView(source, view_format,
                                               vk::ImageAspectFlagBits::eColor,
                                               vk::ImageUsageFlagBits::eSampled);
    vk::UniqueImageView dest_view = MakeView(dest, view_format, vk::ImageAspectFlagBits::eColor,
                                             vk::ImageUsageFlagBits::eColorAttachment);
    const vk::ImageView source_handle = *source_view;
    const vk::ImageView dest_handle = *dest_view;
    // As in the depth path, the views have to outlive the recorded commands, so the scheduler
    // takes ownership of them.
    scheduler.DeferOperation(
        [source = std::move(source_view), dest = std::move(dest_view)]() mutable {
            source.reset();
            dest.reset();
        });

    Vulkan::RenderState state{};
    state.num_color_attachments = 1;
    state.color_attachments[0].image_view = dest_handle;
    state.color_attachments[0].image_layout = vk::ImageLayout::eColorAttachmentOptimal;
    state.color_attachments[0].is_clear = 1;
    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    state.num_layers = 1;
    scheduler.BeginRendering(state);

    // Keyed by the view format, not the image format, so eR8G8B8A8Sint and eR8G8B8A8Uint copies
    // share one pipeline. The source kind is part of the key because it selects a different
    // fragment program, while num_samples describes the target.
    const MsPipelineKey key{num_samples, view_format, src_msaa};
    auto it = std::ranges::find(ms_image_copy_pl, key, &decltype(ms_image_copy_pl)::value_type::first);
    if (it == ms_image_copy_pl.end()) {
        CreateMsCopyPipeline(key);
        it = std::prev(ms_image_copy_pl.end());
    }
    Draw(source_handle, *it->second, width, height);
}

namespace {

// Fixed-function state common to the helper's pipelines. Vertex input stays empty because there
// are no vertex buffers, and culling is off so the triangle's winding does not matter.
struct PipelineParts {
    vk::PipelineVertexInputStateCreateInfo vertex_input{};
    vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = vk::PrimitiveTopology::eTriangleList,
        .primitiveRestartEnable = false,
    };
    // Viewport and scissor counts stay zero here, as Vulkan requires when they are set dynamically
    // with their counts.
    vk::PipelineViewportStateCreateInfo viewport{};
    vk::PipelineRasterizationStateCreateInfo rasterization{
        .depthClampEnable = false,
        .rasterizerDiscardEnable = false,
        .polygonMode = vk::PolygonMode::eFill,
        .cullMode = vk::CullModeFlagBits::eNone,
        .frontFace = vk::FrontFace::eCounterClockwise,
        .depthBiasEnable = false,
        .lineWidth = 1.0f,
    };
    std::array<vk::DynamicState, 2> dynamic_states{vk::DynamicState::eViewportWithCount,
                                                   vk::DynamicState::eScissorWithCount};
    vk::PipelineDynamicStateCreateInfo dynamic{
        .dynamicStateCount = 2,
    };
};

// A full-screen-triangle pipeline of the helper with the given fragment program and states.
vk::UniquePipeline MakeBlitPipeline(vk::Device device, vk::PipelineLayout layout,
                                    vk::ShaderModule vertex, vk::ShaderModule fragment,
                                    u32 num_samples,
                                    const vk::PipelineDepthStencilStateCreateInfo& depth_stencil,
                                    const vk::PipelineColorBlendStateCreateInfo& color_blend,
                                    const vk::PipelineRenderingCreateInfo& rendering) {
    PipelineParts parts{};
    // Linked only once the struct is in its final place; a pointer to its own array stored earlier
    // would dangle if the struct were copied or moved.
    parts.dynamic.pDynamicStates = parts.dynamic_states.data();
    // Must equal the sample count of the image being rendered to. Per-sample shading is not forced
    // here, so it takes place only if the fragment program itself asks for it.
    const vk::PipelineMultisampleStateCreateInfo multisample{
        .rasterizationSamples = ToSampleCount(num_samples),
        .sampleShadingEnable = false,
    };
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{.stage = vk::ShaderStageFlagBits::eVertex,
                                          .module = vertex,
                                          .pName = "main"},
        vk::PipelineShaderStageCreateInfo{.stage = vk::ShaderStageFlagBits::eFragment,
                                          .module = fragment,
                                          .pName = "main"},
    };
    // The chained rendering info supplies the attachment formats in place of a render pass, so
    // these pipelines are for dynamic rendering. The state structures are pointed to, not copied,
    // and need to live only until this call returns.
    auto [result, pipeline] = device.createGraphicsPipelineUnique(
        {}, {
                .pNext = &rendering,
                .stageCount = static_cast<u32>(stages.size()),
                .pStages = stages.data(),
                .pVertexInputState = &parts.vertex_input,
                .pInputAssemblyState = &parts.input_assembly,
                .pViewportState = &parts.viewport,
                .pRasterizationState = &parts.rasterization,
                .pMultisampleState = &multisample,
                .pDepthStencilState = &depth_stencil,
                .pColorBlendState = &color_blend,
                .pDynamicState = &parts.dynamic,
                .layout = layout,
            });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline: {}",
               vk::to_string(result));
    return std::move(pipeline);
}

} // namespace

void BlitHelper::CreateColorToMSDepthPipeline(const MsPipelineKey& key) {
    // The depth test stays enabled even though it always passes, because Vulkan performs no depth
    // writes while the test is off.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{
        .depthTestEnable = true,
        .depthWriteEnable = true,
        .depthCompareOp = vk::CompareOp::eAlways,
        .depthBoundsTestEnable = false,
        .stencilTestEnable = false,
    };
    // Left empty to match a colour attachment count of zero: this pass produces depth only.
    const vk::PipelineColorBlendStateCreateInfo color_blend{};
    const vk::PipelineRenderingCreateInfo rendering{
        .colorAttachmentCount = 0,
        .depthAttachmentFormat = key.attachment_format,
        .stencilAttachmentFormat = vk::Format::eUndefined,
    };
    vk::UniquePipeline pipeline = MakeBlitPipeline(
        instance.GetDevice(), *single_texture_pl_layout, *fs_tri_vertex, *color_to_ms_depth_frag,
        key.num_samples, depth_stencil, color_blend, rendering);
    Vulkan::SetObjectName(instance.GetDevice(), *pipeline, "Color to MS Depth {}",
                          key.num_samples);
    // The caller takes the last element as the new pipeline, so entries must be added at the end.
    color_to_ms_depth_pl.emplace_back(key, std::move(pipeline));
}

void BlitHelper::CreateMsCopyPipeline(const MsPipelineKey& key) {
    // The key's format has already been through UintTwinOf, so signed formats arrive as unsigned
    // ones and still test as integer. eR8G8B8A8Sint reaches here as eR8G8B8A8Uint and gets an
    // integer program; eR8G8B8A8Unorm yields eUndefined and gets the other kind.
    const bool uint_format = UintTwinOf(key.attachment_format) != vk::Format::eUndefined;
    vk::ShaderModule fragment{};
    // The source's sample count decides the program, since shaders read multisampled and
    // single-sample images through different image types.
    if (key.src_msaa) {
        fragment = uint_format ? *src_msaa_uint_copy_frag : *src_msaa_copy_frag;
    } else {
        fragment = uint_format ? *src_non_msaa_uint_copy_frag : *src_non_msaa_copy_frag;
    }
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{
        .depthTestEnable = false,
        .depthWriteEnable = false,
        .depthCompareOp = vk::CompareOp::eAlways,
    };
    // The write mask has to name all four components, as a default mask of zero would leave the
    // target unwritten. Blending is off so texels arrive unmodified, and integer formats do not
    // support it.
    const vk::PipelineColorBlendAttachmentState attachment{
        .blendEnable = false,
        .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                          vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA,
    };
    const vk::PipelineColorBlendStateCreateInfo color_blend{
        .logicOpEnable = false,
        .logicOp = vk::LogicOp::eCopy,
        .attachmentCount = 1,
        .pAttachments = &attachment,
    };
    // Points into the caller's key, which stays alive until the pipeline has been created.
    const vk::PipelineRenderingCreateInfo rendering{
        .colorAttachmentCount = 1,
        .pColorAttachmentFormats = &key.attachment_format,
        .depthAttachmentFormat = vk::Format::eUndefined,
        .stencilAttachmentFormat = vk::Format::eUndefined,
    };
    vk::UniquePipeline pipeline =
        MakeBlitPipeline(instance.GetDevice(), *single_texture_pl_layout, *fs_tri_vertex, fragment,
                         key.num_samples, depth_stencil, color_blend, rendering);
    Vulkan::SetObjectName(instance.GetDevice(), *pipeline, "Non MS Image to MS Image {}",
                          key.num_samples);
    // Appended last for the same reason as the depth pipelines. The key is copied into the list,
    // so the caller's local one may go out of scope.
    ms_image_copy_pl.emplace_back(key, std::move(pipeline));
}

} // namespace VideoCore
