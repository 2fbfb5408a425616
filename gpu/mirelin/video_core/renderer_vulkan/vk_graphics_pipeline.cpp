/*
 * Builds a Vulkan graphics pipeline from a guest pipeline key and shader modules, and derives the
 * vertex input descriptions from the guest fetch shader. The constructor first copies the stage
 * infos, because BuildDescSetLayout and GetVertexInputs read them, then makes the set layout, the
 * pipeline layout and the fixed state in that order. `sdata` works in both directions: a fresh
 * build fills it with vertex inputs, multisampling and helper SPIR-V, while a preload takes them
 * from it. State left to each draw is listed by GraphicsDynamicStates. The create-info structs
 * point to each other and to locals, so these must live until the pipeline is created.
 */
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"

#include <chrono>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/resource.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_cached_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_stats.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

using Shader::SwStage;

namespace {

constexpr std::size_t Index(SwStage stage) {
    return static_cast<std::size_t>(stage);
}

// Vulkan has no topology for these two lists, so the constructor adds tessellation stages that
// build them from patches when the guest has none.
bool IsRectOrQuadList(AmdGpu::PrimitiveType type) {
    return type == AmdGpu::PrimitiveType::RectList || type == AmdGpu::PrimitiveType::QuadList;
}

bool IsMinMax(AmdGpu::BlendControl::BlendFunc func) {
    return func == AmdGpu::BlendControl::BlendFunc::Min ||
           func == AmdGpu::BlendControl::BlendFunc::Max;
}

// A pixel program that exports no alpha leaves source alpha at one.
vk::BlendFactor WithoutSourceAlpha(vk::BlendFactor factor) {
    // With source alpha at 1, the factor As is 1 and 1 - As is 0. Standard alpha blending thus
    // becomes One and Zero, so the source simply replaces the target.
    switch (factor) {
    case vk::BlendFactor::eSrcAlpha:
        return vk::BlendFactor::eOne;
    case vk::BlendFactor::eOneMinusSrcAlpha:
        return vk::BlendFactor::eZero;
    default:
        return factor;
    }
}

// Tells the dynamic binding description, which has its own divisor field, from the static one,
// whose divisors go into a separate list.
template <typename Binding>
constexpr bool IsDynamicForm = std::is_same_v<Binding, vk::VertexInputBindingDescription2EXT>;

} // namespace

DynamicStateFeatures DynamicStateFeatures::Of(const Instance& instance) {
    return {
        .depth_bounds = instance.IsDepthBoundsSupported(),
        .color_write_mask = instance.IsDynamicColorWriteMaskSupported(),
        .vertex_input = instance.IsVertexInputDynamicState(),
    };
}

// Lists what has to be set in the command buffer before a draw with the pipeline; a value given at
// creation for one of these is ignored. The base list has 18 entries and the options add at most
// 4, so up to 22 of the 24 places are filled.
boost::container::static_vector<vk::DynamicState, 24> GraphicsDynamicStates(
    const DynamicStateFeatures& features, bool static_vertex_bindings) {
    boost::container::static_vector<vk::DynamicState, 24> states{
        vk::DynamicState::eViewportWithCount,   vk::DynamicState::eScissorWithCount,
        vk::DynamicState::eBlendConstants,      vk::DynamicState::eDepthTestEnable,
        vk::DynamicState::eDepthWriteEnable,    vk::DynamicState::eDepthCompareOp,
        vk::DynamicState::eDepthBiasEnable,     vk::DynamicState::eDepthBias,
        vk::DynamicState::eStencilTestEnable,   vk::DynamicState::eStencilReference,
        vk::DynamicState::eStencilCompareMask,  vk::DynamicState::eStencilWriteMask,
        vk::DynamicState::eStencilOp,           vk::DynamicState::eCullMode,
        vk::DynamicState::eFrontFace,           vk::DynamicState::eRasterizerDiscardEnable,
        vk::DynamicState::eLineWidth,           vk::DynamicState::ePrimitiveRestartEnable,
    };
    if (features.depth_bounds) {
        states.push_back(vk::DynamicState::eDepthBoundsTestEnable);
        states.push_back(vk::DynamicState::eDepthBounds);
    }
    if (features.color_write_mask) {
        states.push_back(vk::DynamicState::eColorWriteMaskEXT);
    }
    // Dynamic vertex input already includes the strides, so the stride state is listed only
    // without it, and then only if the pipeline has bindings.
    if (features.vertex_input) {
        states.push_back(vk::DynamicState::eVertexInputEXT);
    } else if (static_vertex_bindings) {
        states.push_back(vk::DynamicState::eVertexInputBindingStride);
    }
    return states;
}

// `infos`, `runtime_infos` and `modules` are indexed by logical stage, and a null info marks a
// stage that is absent. When `preloading` is true, `sdata` must already hold the vertex inputs,
// multisampling and helper words, since they are not recomputed here.
GraphicsPipeline::GraphicsPipeline(
    const Instance& instance_, Scheduler& scheduler_, DescriptorHeap& desc_heap_,
    const Shader::Profile& profile_, const GraphicsPipelineKey& key_,
    vk::PipelineCache pipeline_cache,
    std::span<const Shader::Info* const, Shader::NumLogicalStages> infos,
    std::span<const Shader::RuntimeInfo, Shader::NumLogicalStages> runtime_infos,
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader_,
    std::span<const vk::ShaderModule, Shader::NumLogicalStages> modules,
    SerializationSupport& sdata, bool preloading, FreshRefusal fresh_refusal)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, false}, key{key_},
      fetch_shader{std::move(fetch_shader_)} {
    const auto start = std::chrono::steady_clock::now();
    // Must come first: the layout and vertex input steps below read `stages`, not the `infos`
    // parameter.
    std::copy(infos.begin(), infos.end(), stages.begin());
    const vk::Device device = instance.GetDevice();

    BuildDescSetLayout(preloading);
    const std::string debug_str = GetDebugString();

    // Layout: the one set and the push block for every graphics stage.
    const vk::PushConstantRange push_constants{
        .stageFlags = vk::ShaderStageFlagBits::eVertex |
                      vk::ShaderStageFlagBits::eTessellationControl |
                      vk::ShaderStageFlagBits::eTessellationEvaluation |
                      vk::ShaderStageFlagBits::eGeometry | vk::ShaderStageFlagBits::eFragment,
        .offset = 0,
        .size = sizeof(Shader::PushData),
    };
    const vk::DescriptorSetLayout set_layout = *desc_layout;
    // The push range names every graphics stage, so a push of constants with this layout has to
    // name the same stages.
    auto [layout_result, layout] = device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_constants,
    });
    if (layout_result != vk::Result::eSuccess) {
        CreationFailed(preloading, fmt::format("Failed to create graphics pipeline layout: {}",
                                               vk::to_string(layout_result)));
    }
    pipeline_layout = std::move(layout);
    SetObjectName(device, *pipeline_layout, "Graphics PipelineLayout {}", debug_str);

    // Vertex input: fixed here unless the device takes it per draw.
    if (!preloading && !instance.IsVertexInputDynamicState()) {
        // GetVertexInputs also returns the guest buffers, which are of no use for creation and are
        // dropped here.
        VertexInputs<AmdGpu::Buffer> guest_buffers;
        const Shader::SwVertexRuntimeInfo& vs = runtime_infos[Index(SwStage::Vertex)].sw.vs;
        GetVertexInputs(sdata.vertex_attributes, sdata.vertex_bindings, sdata.divisors,
                        guest_buffers, vs.step_rate_0, vs.step_rate_1);
    }
    // Filled after GetVertexInputs because it takes the sizes and data pointers of the lists;
    // adding to them later would leave these stale.
    const vk::PipelineVertexInputDivisorStateCreateInfoEXT divisor_state{
        .vertexBindingDivisorCount = static_cast<u32>(sdata.divisors.size()),
        .pVertexBindingDivisors = sdata.divisors.data(),
    };
    // The divisor struct is chained only when it has entries, as Vulkan requires a count above
    // zero there.
    const vk::PipelineVertexInputStateCreateInfo vertex_input_info{
        .pNext = sdata.divisors.empty() ? nullptr : &divisor_state,
        .vertexBindingDescriptionCount = static_cast<u32>(sdata.vertex_bindings.size()),
        .pVertexBindingDescriptions = sdata.vertex_bindings.data(),
        .vertexAttributeDescriptionCount = static_cast<u32>(sdata.vertex_attributes.size()),
        .pVertexAttributeDescriptions = sdata.vertex_attributes.data(),
    };

    const AmdGpu::PrimitiveType prim_type = key.raster.prim_type;
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = LiverpoolToVK::PrimitiveType(prim_type),
        .primitiveRestartEnable = false,
    };
    // A rectangle arrives as a patch of 3 corners and a quad as one of 4; for other types the key
    // gives the patch size, which matters only with tessellation.
    const vk::PipelineTessellationStateCreateInfo tessellation_state{
        .patchControlPoints = prim_type == AmdGpu::PrimitiveType::RectList   ? 3u
                              : prim_type == AmdGpu::PrimitiveType::QuadList ? 4u
                                                                             : key.patch_control_points,
    };

    // Without separate control of clipping, a key that asks for clamping and clipping together
    // gets clipping.
    vk::PipelineRasterizationDepthClipStateCreateInfoEXT depth_clip{
        .depthClipEnable = key.raster.depth_clip_enable.Value() != 0,
    };
    vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT provoking_vertex{
        .pNext = instance.IsDepthClipEnableSupported() ? &depth_clip : nullptr,
        .provokingVertexMode = key.raster.provoking_vtx_last.Value() != 0
                                   ? vk::ProvokingVertexModeEXT::eLastVertex
                                   : vk::ProvokingVertexModeEXT::eFirstVertex,
    };
    // The chain starts at the provoking vertex struct or, without that extension, at its pNext, so
    // the depth clip struct is kept or skipped independently of it.
    const void* raster_chain = instance.IsProvokingVertexSupported()
                                   ? static_cast<const void*>(&provoking_vertex)
                                   : provoking_vertex.pNext;
    // Without the depth clip struct Vulkan clips exactly when clamping is off. A key with both
    // clamp and clip set therefore gets clamp false on such a device, and with the extension it
    // gets both as asked. Culling, front face, depth bias and line width are dynamic, so their
    // values here do not count.
    const vk::PipelineRasterizationStateCreateInfo raster_state{
        .pNext = raster_chain,
        .depthClampEnable = key.depth.depth_clamp_enable.Value() != 0 &&
                            (key.raster.depth_clip_enable.Value() == 0 ||
                             instance.IsDepthClipEnableSupported()),
        .rasterizerDiscardEnable = false,
        .polygonMode = LiverpoolToVK::PolygonMode(key.raster.polygon_mode),
        .cullMode = vk::CullModeFlagBits::eNone,
        .frontFace = vk::FrontFace::eCounterClockwise,
        .depthBiasEnable = false,
        .lineWidth = 1.0f,
    };

    const Shader::HwFragmentRuntimeInfo& fs_info = runtime_infos[Index(SwStage::Fragment)].hw.fs;
    if (!preloading) {
        // Only sample counts that colour, depth and stencil attachments all support are offered
        // for the choice.
        const vk::SampleCountFlags supported = instance.GetColorSampleCounts() &
                                               instance.GetDepthSampleCounts() &
                                               instance.GetStencilSampleCounts();
        // Kept in `sdata` so that a preload uses the same values; pipeline_info points straight at
        // it. Sample shading is on as soon as either the perspective or the linear per-sample flag
        // is set.
        sdata.multisampling = vk::PipelineMultisampleStateCreateInfo{
            .rasterizationSamples = LiverpoolToVK::NumSamples(key.num_samples, supported),
            .sampleShadingEnable = fs_info.addr_flags.persp_sample_ena.Value() != 0 ||
                                   fs_info.addr_flags.linear_sample_ena.Value() != 0,
            .minSampleShading = 0.0f,
            .pSampleMask = nullptr,
            .alphaToCoverageEnable = false,
            .alphaToOneEnable = false,
        };
    }

    // Chooses the clip range of depth: -w to w when set, otherwise Vulkan's own 0 to w. Without
    // the extension the struct is left out and 0 to w applies.
    const vk::PipelineViewportDepthClipControlCreateInfoEXT clip_control{
        .negativeOneToOne = key.raster.clip_space == AmdGpu::ClipSpace::MinusWToW,
    };
    // The viewport and scissor counts stay zero because both are set with their count at draw
    // time.
    const vk::PipelineViewportStateCreateInfo viewport_info{
        .pNext = instance.IsDepthClipControlSupported() ? &clip_control : nullptr,
    };

    const auto dynamic_states = GraphicsDynamicStates(DynamicStateFeatures::Of(instance),
                                                      !sdata.vertex_bindings.empty());
    const vk::PipelineDynamicStateCreateInfo dynamic_info{
        .dynamicStateCount = static_cast<u32>(dynamic_states.size()),
        .pDynamicStates = dynamic_states.data(),
    };

    // Stages, with the helpers of rectangle and quad lists and of clip-distance emulation.
    const vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup_size{
        .requiredSubgroupSize = 64,
    };
    // When the device allows it, each stage, helpers included, is fixed to 64 invocations per
    // subgroup; otherwise the driver chooses the size.
    const bool require_wave64 = instance.IsSubgroupSize64Supported();
    boost::container::static_vector<vk::PipelineShaderStageCreateInfo, Shader::NumLogicalStages>
        shader_stages;
    const auto add_stage = [&](vk::ShaderStageFlagBits stage, vk::ShaderModule module) {
        shader_stages.push_back({
            .pNext = require_wave64 ? &subgroup_size : nullptr,
            .stage = stage,
            .module = module,
            .pName = "main",
        });
    };
    // At most three helpers are needed: control, evaluation and fragment. They own their modules
    // and have to outlive pipeline creation, because add_stage stores only the raw handle.
    boost::container::static_vector<vk::UniqueShaderModule, 3> helpers;
    // A fresh build emits the SPIR-V and leaves it in `words`, which is a member of `sdata`; a
    // preload compiles the words already there and does not run `emit`.
    const auto helper = [&](std::vector<u32>& words, auto&& emit) {
        if (!preloading) {
            words = emit();
        }
        helpers.emplace_back(CompileSPV(words, device), device);
        return *helpers.back();
    };
    using Shader::Backend::SPIRV::AuxShaderType;
    if (infos[Index(SwStage::Vertex)] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eVertex, modules[Index(SwStage::Vertex)]);
    }
    if (infos[Index(SwStage::Geometry)] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eGeometry, modules[Index(SwStage::Geometry)]);
    }
    // A guest control stage wins over the generated one. This test and the evaluation test below
    // are separate, but for a list without guest tessellation both add a helper, as Vulkan needs
    // the two stages together.
    if (infos[Index(SwStage::TessellationControl)] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eTessellationControl,
                  modules[Index(SwStage::TessellationControl)]);
    } else if (IsRectOrQuadList(prim_type)) {
        const AuxShaderType type = prim_type == AmdGpu::PrimitiveType::QuadList
                                       ? AuxShaderType::QuadListTCS
                                       : AuxShaderType::RectListTCS;
        add_stage(vk::ShaderStageFlagBits::eTessellationControl, helper(sdata.tcs, [&] {
                      return Shader::Backend::SPIRV::EmitAuxilaryTessShader(type, fs_info);
                  }));
    }
    if (infos[Index(SwStage::TessellationEval)] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eTessellationEvaluation,
                  modules[Index(SwStage::TessellationEval)]);
    } else if (IsRectOrQuadList(prim_type)) {
        add_stage(vk::ShaderStageFlagBits::eTessellationEvaluation, helper(sdata.tes, [&] {
                      return Shader::Backend::SPIRV::EmitAuxilaryTessShader(
                          AuxShaderType::PassthroughTES, fs_info);
                  }));
    }
    // With no guest fragment stage, clip distances can still be emulated by a generated shader
    // that discards fragments, built from the vertex stage's output map.
    if (infos[Index(SwStage::Fragment)] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eFragment, modules[Index(SwStage::Fragment)]);
    } else if (fs_info.clip_distance_emulation) {
        const Shader::OutputMaps& outputs = runtime_infos[Index(SwStage::Vertex)].hw.vs.outputs;
        add_stage(vk::ShaderStageFlagBits::eFragment, helper(sdata.fragment, [&] {
                      return Shader::Backend::SPIRV::EmitDiscardFragmentShader(outputs);
                  }));
    }

    // Attachment formats.
    const vk::Format depth_format = instance.GetSupportedFormat(
        LiverpoolToVK::DepthFormat(key.depth.z_format, key.depth.stencil_format),
        vk::FormatFeatureFlagBits2::eDepthStencilAttachment);
    // Slots that are skipped below keep the value-initialized eUndefined, which tells Vulkan that
    // the index has no attachment while later indices keep their place.
    std::array<vk::Format, GraphicsPipelineKey::NumColorBuffers> color_formats{};
    const u32 num_colors = std::min<u32>(key.num_color_attachments, color_formats.size());
    for (u32 i = 0; i < num_colors; ++i) {
        const auto& buffer = key.color_buffers[i];
        if (buffer.data_format == AmdGpu::DataFormat::FormatInvalid) {
            // A slot below the highest target without one of its own: no attachment.
            continue;
        }
        color_formats[i] = instance.GetSupportedFormat(
            LiverpoolToVK::SurfaceFormat(buffer.data_format, buffer.num_format),
            vk::FormatFeatureFlagBits2::eColorAttachment);
        if (!instance.IsFormatSupported(color_formats[i],
                                        vk::FormatFeatureFlagBits2::eColorAttachment)) {
            LOG_WARNING(Render_Vulkan, "color buffer format {} does not support COLOR_ATTACHMENT_BIT",
                        vk::to_string(color_formats[i]));
        }
    }
    std::array<vk::SampleCountFlagBits, GraphicsPipelineKey::NumColorBuffers> color_samples{};
    for (u32 j = 0; j < color_samples.size(); ++j) {
        color_samples[j] =
            key.color_samples[j] == 0
                ? vk::SampleCountFlagBits::e1
                : LiverpoolToVK::NumSamples(key.color_samples[j], instance.GetColorSampleCounts());
    }
    const vk::AttachmentSampleCountInfoAMD mixed_samples{
        .colorAttachmentCount = num_colors,
        .pColorAttachmentSamples = color_samples.data(),
        .depthStencilAttachmentSamples = LiverpoolToVK::NumSamples(
            key.depth_samples, instance.GetDepthSampleCounts() & instance.GetStencilSampleCounts()),
    };
    // Takes the place of a render pass object in the chain. Depth and stencil share one image
    // format, and the aspect the key does not have is set to undefined: a depth-only key gives a
    // depth format and no stencil format.
    const vk::PipelineRenderingCreateInfo rendering_info{
        .pNext = instance.IsMixedDepthSamplesSupported() ? &mixed_samples : nullptr,
        .colorAttachmentCount = num_colors,
        .pColorAttachmentFormats = color_formats.data(),
        .depthAttachmentFormat = key.depth.z_format != AmdGpu::DepthBuffer::ZFormat::Invalid
                                     ? depth_format
                                     : vk::Format::eUndefined,
        .stencilAttachmentFormat =
            key.depth.stencil_format != AmdGpu::DepthBuffer::StencilFormat::Invalid
                ? depth_format
                : vk::Format::eUndefined,
    };

    // Blending.
    std::array<vk::PipelineColorBlendAttachmentState, GraphicsPipelineKey::NumColorBuffers>
        attachments{};
    for (u32 i = 0; i < num_colors; ++i) {
        using Factor = AmdGpu::BlendControl::BlendFactor;
        const AmdGpu::BlendControl control = key.blend_controls[i];
        const bool separate = control.separate_alpha_blend.Value() != 0;
        const Factor color_src = control.color_src_factor;
        const Factor color_dst = control.color_dst_factor;
        const auto color_func = control.color_func.Value();
        // Without separate alpha blending the alpha equation is a copy of the colour one.
        const Factor alpha_src = separate ? control.alpha_src_factor.Value() : color_src;
        const Factor alpha_dst = separate ? control.alpha_dst_factor.Value() : color_dst;
        const auto alpha_func = separate ? control.alpha_func.Value() : color_func;
        const vk::ColorComponentFlags mask = key.write_masks[i];
        // Vulkan's MIN and MAX ignore the blend factors, so only One with One matches. MAX with
        // SrcAlpha and One, for example, would compare unscaled values and is logged.
        const auto scaled = [](auto func, Factor src, Factor dst) {
            return IsMinMax(func) && !(src == Factor::One && dst == Factor::One);
        };
        // An equation whose channels are all masked out has no visible effect, so it does not
        // cause a warning.
        const bool color_written = static_cast<bool>(
            mask & (vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                    vk::ColorComponentFlagBits::eB));
        const bool alpha_written = static_cast<bool>(mask & vk::ColorComponentFlagBits::eA);
        if (control.enable.Value() != 0 &&
            ((color_written && scaled(color_func, color_src, color_dst)) ||
             (alpha_written && scaled(alpha_func, alpha_src, alpha_dst)))) {
            LOG_WARNING(Render_Vulkan,
                        "Scaled MIN/MAX blend on attachment {} has no Vulkan equivalent (format "
                        "{}, color {}/{}/{}, alpha {}/{}/{})",
                        i, static_cast<u32>(key.color_buffers[i].num_format),
                        static_cast<u32>(color_src), static_cast<u32>(color_func),
                        static_cast<u32>(color_dst), static_cast<u32>(alpha_src),
                        static_cast<u32>(alpha_func), static_cast<u32>(alpha_dst));
        }
        vk::PipelineColorBlendAttachmentState& attachment = attachments[i];
        attachment.blendEnable = control.enable.Value() != 0;
        attachment.srcColorBlendFactor = LiverpoolToVK::BlendFactor(color_src);
        attachment.dstColorBlendFactor = LiverpoolToVK::BlendFactor(color_dst);
        attachment.colorBlendOp = LiverpoolToVK::BlendOp(color_func);
        attachment.srcAlphaBlendFactor = LiverpoolToVK::BlendFactor(alpha_src);
        attachment.dstAlphaBlendFactor = LiverpoolToVK::BlendFactor(alpha_dst);
        attachment.alphaBlendOp = LiverpoolToVK::BlendOp(alpha_func);
        // With a dynamic write mask the real mask comes with the draw, and this full one is not
        // used.
        attachment.colorWriteMask = instance.IsDynamicColorWriteMaskSupported()
                                        ? vk::ColorComponentFlagBits::eR |
                                              vk::ColorComponentFlagBits::eG |
                                              vk::ColorComponentFlagBits::eB |
                                              vk::ColorComponentFlagBits::eA
                                        : mask;
        // The mask has four bits per target, with alpha as the highest: target 0 uses bit 3,
        // target 2 uses bit 11. A clear bit means that the shader exports no alpha there.
        if (((key.cb_shader_mask.raw >> (4 * i + 3)) & 1) == 0) {
            attachment.srcColorBlendFactor = WithoutSourceAlpha(attachment.srcColorBlendFactor);
            attachment.dstColorBlendFactor = WithoutSourceAlpha(attachment.dstColorBlendFactor);
        }
    }
    // Copy writes the source as it is, so it needs no logic op. Leaving it off matters, because an
    // enabled logic op turns blending off in Vulkan. The blend constants are dynamic and ignored
    // here.
    const vk::PipelineColorBlendStateCreateInfo color_blending{
        .logicOpEnable = key.logic_op != AmdGpu::ColorControl::LogicOp::Copy &&
                         instance.IsLogicOpSupported(),
        .logicOp = LiverpoolToVK::LogicOp(key.logic_op),
        .attachmentCount = num_colors,
        .pAttachments = attachments.data(),
        .blendConstants = std::array{1.0f, 1.0f, 1.0f, 1.0f},
    };

    // With extended dynamic state 3 every depth-stencil value is dynamic, the depth bounds only
    // on a device that has them: without, the driver reads the test's state from here.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{};
    const bool static_depth_stencil =
        !instance.IsExtendedDynamicState3Supported() || !instance.IsDepthBoundsSupported();

    const vk::GraphicsPipelineCreateInfo pipeline_info{
        .pNext = &rendering_info,
        .stageCount = static_cast<u32>(shader_stages.size()),
        .pStages = shader_stages.data(),
        .pVertexInputState =
            instance.IsVertexInputDynamicState() ? nullptr : &vertex_input_info,
        .pInputAssemblyState = &input_assembly,
        .pTessellationState = &tessellation_state,
        .pViewportState = &viewport_info,
        .pRasterizationState = &raster_state,
        .pMultisampleState = &sdata.multisampling,
        .pDepthStencilState = static_depth_stencil ? &depth_stencil : nullptr,
        .pColorBlendState = &color_blending,
        .pDynamicState = &dynamic_info,
        .layout = *pipeline_layout,
    };
    auto [result, made] =
        CreateCachedGraphicsPipeline(device, pipeline_cache, pipeline_info,
                                     instance.GetPipelineBinaryGlobalKey(), PipelineBinaryFolder());
    if (result != vk::Result::eSuccess) {
        // The first argument is also true when a fresh build was asked for with
        // FreshRefusal::Throw; the layout failures above look at `preloading` alone.
        CreationFailed(preloading || fresh_refusal == FreshRefusal::Throw,
                       fmt::format("Failed to create graphics pipeline: {}",
                                   vk::to_string(result)));
    }
    pipeline = std::move(made);
    // The pipeline no longer needs the helper modules once it has been created.
    helpers.clear();

    SetObjectName(device, *pipeline, "Graphics Pipeline {}", debug_str);
    RecordWaveSizes();
    // Adds the full time since `start`, layouts and helper compilation included.
    g_ps4_pipeline_total_ns.fetch_add(
        static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count()),
        std::memory_order_relaxed);
    g_ps4_pipelines_built.fetch_add(1, std::memory_order_relaxed);
}

GraphicsPipeline::~GraphicsPipeline() {
    fetch_shader.reset();
}

// One set serves all present stages: `binding` runs on from stage to stage, so their numbers do
// not collide. The order of `stages` therefore decides the numbering.
void GraphicsPipeline::BuildDescSetLayout(bool preloading) {
    DescriptorBindings bindings;
    u32 binding = 0;
    for (const Shader::Info* info : stages) {
        if (info == nullptr) {
            continue;
        }
        AppendStageBindings(bindings, binding, *info, LogicalStageToStageBit[Index(info->sw_stage)],
                            !preloading);
    }
    // A small enough layout uses push descriptors, which go straight into the command buffer;
    // larger ones need allocated sets. Later binding has to agree with the layout's create flag,
    // so both follow from this one value.
    uses_push_descriptors = binding < instance.MaxPushDescriptors();
    const vk::DescriptorSetLayoutCreateInfo layout_info{
        .flags = uses_push_descriptors
                     ? vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR
                     : vk::DescriptorSetLayoutCreateFlags{},
        .bindingCount = static_cast<u32>(bindings.size()),
        .pBindings = bindings.data(),
    };
    auto [result, layout] = instance.GetDevice().createDescriptorSetLayoutUnique(layout_info);
    if (result != vk::Result::eSuccess) {
        CreationFailed(preloading, fmt::format("Failed to create graphics descriptor set layout: {}",
                                               vk::to_string(result)));
    }
    desc_layout = std::move(layout);
}

template <typename Attribute, typename Binding>
void GraphicsPipeline::GetVertexInputs(
    VertexInputs<Attribute>& attributes, VertexInputs<Binding>& bindings,
    VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
    VertexInputs<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0, u32 step_rate_1) const {
    // The lists stay as they are without a fetch shader or without attributes; a pipeline built
    // from empty lists then has no vertex buffers.
    if (!fetch_shader || fetch_shader->attributes.empty()) {
        return;
    }
    using InstanceIdType = Shader::Gcn::VertexAttribute::InstanceIdType;
    const Shader::Info& vs_info = *stages[Index(SwStage::Vertex)];
    for (std::size_t index = 0; index < fetch_shader->attributes.size(); ++index) {
        // The index equals the list size only if the lists come in empty, which callers have to
        // ensure.
        ASSERT_MSG(index < attributes.capacity(),
                   "Vertex attribute binding count exceeded limit: {} >= {}", index,
                   attributes.capacity());
        const Shader::Gcn::VertexAttribute& attribute = fetch_shader->attributes[index];
        // Format and stride come from the guest buffer description found through the vertex
        // stage's info, not from the fetch shader attribute itself.
        const AmdGpu::Buffer buffer = attribute.GetSharp(vs_info);
        const vk::Format format =
            LiverpoolToVK::SurfaceFormat(buffer.GetDataFmt(), buffer.GetNumberFmt());
        const bool per_instance = attribute.instance_data != InstanceIdType::None;
        // Per-instance data advances once every `divisor` instances: OverStepRate0 with
        // step_rate_0 = 2 moves on at instances 2, 4 and 6. Other attributes use 1, which Vulkan
        // also demands for per-vertex bindings.
        const u32 divisor = attribute.instance_data == InstanceIdType::OverStepRate0   ? step_rate_0
                            : attribute.instance_data == InstanceIdType::OverStepRate1 ? step_rate_1
                                                                                      : 1;
        Attribute& out = attributes.emplace_back();
        // Each attribute has a binding of its own under the same number, so the offset is 0 and
        // attributes are not packed together even when they share a guest buffer.
        out.location = attribute.semantic;
        out.binding = attribute.semantic;
        out.format = format;
        out.offset = 0;
        Binding& binding = bindings.emplace_back();
        binding.binding = attribute.semantic;
        binding.stride = buffer.GetStride();
        binding.inputRate =
            per_instance ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex;
        // The static form puts divisors into the side list, and only for per-instance bindings,
        // since Vulkan does not permit an entry there for a per-vertex one.
        if constexpr (IsDynamicForm<Binding>) {
            binding.divisor = divisor;
        } else if (per_instance) {
            divisors.push_back({.binding = attribute.semantic, .divisor = divisor});
        }
        guest_buffers.push_back(buffer);
    }
}

// The template body lives here, so other source files can use only these two forms: the static one
// that the constructor needs and the one for dynamic vertex input.
template void GraphicsPipeline::GetVertexInputs(
    VertexInputs<vk::VertexInputAttributeDescription>&,
    VertexInputs<vk::VertexInputBindingDescription>&,
    VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT>&, VertexInputs<AmdGpu::Buffer>&,
    u32, u32) const;
template void GraphicsPipeline::GetVertexInputs(
    VertexInputs<vk::VertexInputAttributeDescription2EXT>&,
    VertexInputs<vk::VertexInputBindingDescription2EXT>&,
    VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT>&, VertexInputs<AmdGpu::Buffer>&,
    u32, u32) const;

} // namespace Vulkan
