// Key refreshes: the graphics key from the register state, the stages bound in their sequence,
// the compute key, and the per-stage runtime information built from registers.
#include <bit>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_depth_stencil_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_binary_info.h"

namespace Vulkan {

using Shader::HwStage;
using Shader::SwStage;

namespace {

// The index is the software stage, not the hardware one: Vertex, Export and Local can all fill the
// SwStage::Vertex slot, depending on the stage set. infos, modules, runtime_infos and stage_hashes
// share it.
constexpr std::size_t StageIndex(SwStage stage) {
    return static_cast<std::size_t>(stage);
}

// The register field holds the address without its low eight bits, so code starts on a 256-byte
// boundary: a field of 0x12345 gives 0x1234500. The value is widened to VAddr before the shift so
// that no high bits are lost.
const u32* CodePointer(u64 address_field) {
    return reinterpret_cast<const u32*>(static_cast<VAddr>(address_field) << 8);
}

// This is the position of the highest written target plus one, not the number of set bits: a mask
// of 0b101 gives 3, so target 2 keeps its index and target 1 stays as a gap. A mask of 0 gives 0.
u32 NumColorAttachments(u32 mrt_mask) {
    return static_cast<u32>(std::bit_width(mrt_mask));
}

// A colour slot takes part in the key: it has an address, a format and target-mask bits.
bool SlotInUse(const AmdGpu::Regs& regs, u32 slot) {
    const auto& cb = regs.color_buffers[slot];
    return cb.base_address != 0 && cb.info.format.Value() != AmdGpu::DataFormat::FormatInvalid &&
           regs.color_target_mask.GetMask(slot) != 0;
}

// The number format and its conversion are both derived from the raw guest format, not from the
// already remapped data_format. The result goes into the key and from there into the fragment
// runtime info, so a change here also changes which shader permutations match.
Shader::HwFragmentRuntimeInfo::PsColorBuffer ColorBufferFormat(const AmdGpu::Regs& regs,
                                                               u32 slot) {
    const auto& cb = regs.color_buffers[slot];
    const AmdGpu::DataFormat format = cb.info.format.Value();
    const AmdGpu::NumberFormat fixed = cb.GetFixedNumberFormat();
    Shader::HwFragmentRuntimeInfo::PsColorBuffer out{};
    out.data_format = AmdGpu::RemapDataFormat(format);
    out.num_format = AmdGpu::RemapNumberFormat(fixed, format);
    out.num_conversion = AmdGpu::MapNumberConversion(fixed, format);
    out.export_format = regs.color_export_format.GetFormat(slot);
    out.blend_self_scale = 0;
    out.swizzle = cb.Swizzle();
    return out;
}

// The graphics stage combinations, by the raw stage-enable register.
enum class StageSet : u32 {
    Vs = static_cast<u32>(AmdGpu::ShaderStageEnable::VgtStages::Vs),
    LsHs = static_cast<u32>(AmdGpu::ShaderStageEnable::VgtStages::LsHs),
    EsGs = static_cast<u32>(AmdGpu::ShaderStageEnable::VgtStages::EsGs),
    LsHsEsGs = static_cast<u32>(AmdGpu::ShaderStageEnable::VgtStages::LsHsEsGs),
};

} // namespace

// Rows are packed: each enabled group takes the next free row, in the sequence misc, distances 0
// to 3, distances 4 to 7. With only the second distance group enabled, distances 4 to 7 land in
// row 0 and the result is 1. Rows past the returned count are not written, so the caller passes
// freshly reset outputs.
u32 MapOutputs(std::span<Shader::OutputMap, Shader::MaxPosExports> outputs,
               const AmdGpu::VsOutputControl& ctl) {
    using Shader::Output;
    u32 rows = 0;
    // Where both the clip and the cull bit of a distance are set, clip wins. For first = 4 and c =
    // 1 the tested bit is 0x20 and the output is ClipDist0 + 5, which relies on the distance
    // enumerators being consecutive.
    const auto distances = [&](u32 first) {
        auto& row = outputs[rows++];
        for (u32 c = 0; c < 4; ++c) {
            const u32 bit = 1U << (first + c);
            if ((ctl.clip_distance_enable.Value() & bit) != 0) {
                row[c] = static_cast<Output>(static_cast<u32>(Output::ClipDist0) + first + c);
            } else if ((ctl.cull_distance_enable.Value() & bit) != 0) {
                row[c] = static_cast<Output>(static_cast<u32>(Output::CullDist0) + first + c);
            } else {
                row[c] = Output::None;
            }
        }
    };
    // Components 1 and 2 each serve two flags, and the first one tested wins: the edge flag over
    // the GS cut flag, the kill flag over the render target index.
    if (ctl.vs_out_misc_enable.Value() != 0) {
        auto& row = outputs[rows++];
        row[0] = ctl.use_vtx_point_size.Value() != 0 ? Output::PointSize : Output::None;
        row[1] = ctl.use_vtx_edge_flag.Value() != 0     ? Output::EdgeFlag
                 : ctl.use_vtx_gs_cut_flag.Value() != 0 ? Output::GsCutFlag
                                                        : Output::None;
        row[2] = ctl.use_vtx_kill_flag.Value() != 0           ? Output::KillFlag
                 : ctl.use_vtx_render_target_idx.Value() != 0 ? Output::RenderTargetIndex
                                                              : Output::None;
        row[3] = ctl.use_vtx_viewport_idx.Value() != 0 ? Output::ViewportIndex : Output::None;
    }
    if (ctl.vs_out_ccdist0_enable.Value() != 0) {
        distances(0);
    }
    if (ctl.vs_out_ccdist1_enable.Value() != 0) {
        distances(4);
    }
    return rows;
}

// The work is split around the stage lookup. Colour formats, the depth state and sel.motion come
// first because BuildRuntimeInfo reads the colour formats and sel.motion; blending, write masks
// and sample counts come after it because they depend on the mrt_mask of the fragment permutation
// found. False means that the draw has no usable set of stages, and the key is then only partly
// filled.
bool PipelineCache::RefreshGraphicsKey(PipelineSelection& sel) {
    const AmdGpu::Regs& regs = *sel.regs;
    GraphicsPipelineKey& key = sel.graphics_key;
    // The branches below leave out fields that do not apply to the draw, so without this they
    // would keep the values of an earlier draw.
    key.Clear();

    const EffectiveDepthStencilState ds = GetEffectiveDepthStencilState(regs);
    const auto& db = regs.depth_buffer;
    // A zero read address makes the format Invalid even if the info register still holds one,
    // separately for depth and stencil.
    if (ds.needs_attachment) {
        key.depth.z_format = db.z_read_base != 0 ? db.z_info.format.Value()
                                                 : AmdGpu::DepthBuffer::ZFormat::Invalid;
        key.depth.stencil_format = db.stencil_read_base != 0
                                       ? db.stencil_info.format.Value()
                                       : AmdGpu::DepthBuffer::StencilFormat::Invalid;
    }
    key.depth.depth_clamp_enable = regs.depth_render_override.disable_viewport_clamp.Value() == 0;
    // Vulkan has one depth clip switch for both planes, so disabling either the near or the far
    // plane turns it off.
    key.raster.depth_clip_enable = regs.clipper_control.zclip_near_disable.Value() == 0 &&
                                   regs.clipper_control.zclip_far_disable.Value() == 0;
    key.raster.clip_space = regs.clipper_control.clip_space.Value();
    key.raster.provoking_vtx_last = regs.polygon_control.provoking_vtx_last.Value();
    key.raster.prim_type =
        static_cast<AmdGpu::PrimitiveType>(static_cast<u32>(regs.primitive_type) & 0x1F);
    // Only the front-face mode is taken. While the enable bit is off the mode register is ignored
    // and the key holds Fill, so leftover mode bits do not make a new pipeline.
    key.raster.polygon_mode =
        regs.polygon_control.enable_polygon_mode.Value() != 0
            ? static_cast<AmdGpu::PolygonMode>(
                  static_cast<u32>(regs.polygon_control.polygon_mode_front.Value()) & 3)
            : AmdGpu::PolygonMode::Fill;
    key.patch_control_points = regs.stage_enable.hs_en.Value() != 0
                                   ? regs.ls_hs_config.hs_input_control_points.Value()
                                   : 0;
    key.logic_op = regs.color_control.rop3.Value();
    // The register holds the base-two logarithm: 2 means 4 samples. Without a depth attachment the
    // count is 1, and that is also the value the colour counts fall back to at the end.
    const u8 samples = ds.needs_attachment ? static_cast<u8>(1U << db.z_info.num_samples.Value())
                                           : u8{1};
    key.num_samples = samples;
    key.depth_samples = samples;
    key.cb_shader_mask = regs.color_shader_mask;
    sel.motion = false;

    const bool color_enabled =
        regs.color_control.mode.Value() != AmdGpu::ColorControl::OperationMode::Disable;
    // With colour output disabled the formats stay cleared, so the fragment stage is specialized
    // without them and the function returns before the blend state.
    if (color_enabled) {
        for (u32 slot = 0; slot < GraphicsPipelineKey::NumColorBuffers; ++slot) {
            if (SlotInUse(regs, slot)) {
                key.color_buffers[slot] = ColorBufferFormat(regs, slot);
            }
        }
    }

    if (!RefreshGraphicsStages(sel)) {
        return false;
    }
    if (!color_enabled || key.num_color_attachments == 0) {
        return true;
    }

    // last and any let each used target be compared with the one before it. That is enough to
    // detect a difference, as all_same is never set back: counts 4, 4, 2 clear it at the third
    // target.
    bool any = false;
    bool all_same = true;
    u8 last = 0;
    for (u32 cb = 0; cb < key.num_color_attachments; ++cb) {
        if (!SlotInUse(regs, cb)) {
            continue;
        }
        // The target is bound but the fragment shader does not write it. Its format is taken out
        // of the key again, padding included, so that draws differing only in such a target share
        // a pipeline. Its sample count does not take part either.
        if ((key.mrt_mask & (1U << cb)) == 0) {
            std::memset(static_cast<void*>(&key.color_buffers[cb]), 0,
                        sizeof(key.color_buffers[cb]));
            continue;
        }
        const auto& buffer = regs.color_buffers[cb];
        // Otherwise the blend state stays cleared, so factors left in the registers while blending
        // is off or bypassed do not split the key.
        if (regs.blend_control[cb].enable.Value() != 0 && buffer.info.blend_bypass.Value() == 0) {
            key.blend_controls[cb] = regs.blend_control[cb];
        }
        // The guest mask counts components before the swizzle, the host mask after it. With c = 0
        // and a selector of 6, guest bit 0 becomes host bit 2. Selectors below Red name no
        // channel, so the bit keeps its position.
        const u32 target_mask = regs.color_target_mask.GetMask(cb);
        const AmdGpu::CompMapping swizzle = key.color_buffers[cb].swizzle;
        u32 mask = 0;
        for (u32 c = 0; c < 4; ++c) {
            if ((target_mask & (1U << c)) == 0) {
                continue;
            }
            const u32 sw = static_cast<u32>(swizzle[c]);
            const u32 t = sw >= static_cast<u32>(AmdGpu::CompSwizzle::Red) ? sw - 4 : c;
            mask |= 1U << t;
        }
        key.write_masks[cb] = vk::ColorComponentFlags{mask};
        // The fragment count is used here, again as a logarithm: 2 gives 4. num_samples started
        // with the depth count and ends as the largest of all.
        const u8 count = static_cast<u8>(1U << buffer.attrib.num_fragments_log2.Value());
        key.color_samples[cb] = count;
        key.num_samples = std::max(key.num_samples, count);
        if (any && count != last) {
            all_same = false;
        }
        last = count;
        any = true;
    }
    // Counts that the device cannot mix are all brought to the depth count. For example, colour at
    // 4 and depth at 1 stays as it is with mixed depth samples supported; without that support
    // every colour count and num_samples become 1. Colour targets that differ among themselves
    // need the AMD feature, with or without a depth attachment.
    if (any) {
        const u8 depth = key.depth_samples;
        const bool amd_mixed = instance.IsAmdMixedAttachmentSamplesSupported();
        bool keep;
        if (ds.needs_attachment) {
            keep = all_same ? (last == depth || instance.IsMixedDepthSamplesSupported())
                            : amd_mixed;
        } else {
            keep = all_same || amd_mixed;
        }
        if (!keep) {
            key.color_samples.fill(depth);
            key.num_samples = depth;
        }
    }
    return true;
}

// One binding counter runs through all stages, and its value is part of each stage's
// specialization. The sequence of the BindStage calls therefore decides the binding numbers;
// NoteLastPipeline and ReuseLastPipeline follow the same sequence and must change with it.
bool PipelineCache::RefreshGraphicsStages(PipelineSelection& sel) {
    const AmdGpu::Regs& regs = *sel.regs;
    GraphicsPipelineKey& key = sel.graphics_key;
    // BindStage replaces the fetch shader only when a lookup returns one, and a stage set fills
    // only its own slots. Without this reset the draw would see the stages of the previous one.
    sel.fetch_shader.reset();
    sel.compilation_pending = false;
    sel.infos.fill(nullptr);
    sel.modules.fill(vk::ShaderModule{});
    Shader::Backend::Bindings binding{};

    // The return value is not enough here: it is false also for a draw without a pixel program,
    // which is valid. Only compilation_pending stops the draw.
    BindStage(sel, HwStage::Fragment, SwStage::Fragment, binding);
    if (sel.compilation_pending) {
        return false;
    }
    const Shader::Info* fragment = sel.infos[StageIndex(SwStage::Fragment)];
    // Without a pixel program the mask is 0 and so is the attachment count, which leaves a draw
    // with depth output only.
    key.mrt_mask = fragment != nullptr ? fragment->mrt_mask : 0;
    key.num_color_attachments = NumColorAttachments(key.mrt_mask);

    const u32 raw = regs.stage_enable.raw;
    // The geometry stage needs the device feature, and neither on-chip GS nor stream-out.
    const auto geometry_usable = [&] {
        if (!instance.IsGeometryStageSupported()) {
            LOG_WARNING(Render_Vulkan, "Geometry shader stage unsupported, skipping");
            return false;
        }
        if (regs.vgt_gs_mode.onchip.Value() != 0 || regs.vgt_strmout_config.raw != 0) {
            LOG_WARNING(Render_Vulkan, "Geometry shader features unsupported, skipping");
            return false;
        }
        return true;
    };
    // The whole register value is compared, not single enable bits, so a combination that is not
    // listed ends in the default case and the draw is refused.
    switch (static_cast<StageSet>(raw)) {
    case StageSet::Vs:
        BindStage(sel, HwStage::Vertex, SwStage::Vertex, binding);
        if (sel.compilation_pending) {
            return false;
        }
        break;
    case StageSet::LsHs:
        if (!instance.IsTessellationSupported()) {
            return false;
        }
        // The hull stage must come before the local stage, whose runtime info reads the hull's
        // tessellation constants. The chain stops at the first failure, so the local stage is
        // never reached without a hull Info. Unlike the plain vertex case, a stage that is
        // switched off also refuses the draw.
        if (!BindStage(sel, HwStage::Hull, SwStage::TessellationControl, binding) ||
            !BindStage(sel, HwStage::Vertex, SwStage::TessellationEval, binding) ||
            !BindStage(sel, HwStage::Local, SwStage::Vertex, binding)) {
            return false;
        }
        break;
    case StageSet::EsGs:
        if (!geometry_usable()) {
            return false;
        }
        if (!BindStage(sel, HwStage::Export, SwStage::Vertex, binding) ||
            !BindStage(sel, HwStage::Geometry, SwStage::Geometry, binding)) {
            return false;
        }
        break;
    case StageSet::LsHsEsGs:
        if (!instance.IsTessellationSupported() || !geometry_usable()) {
            return false;
        }
        // Here the export stage runs the tessellation evaluation and the local stage the vertex
        // shader, whereas without tessellation the export stage is the vertex shader.
        if (!BindStage(sel, HwStage::Hull, SwStage::TessellationControl, binding) ||
            !BindStage(sel, HwStage::Export, SwStage::TessellationEval, binding) ||
            !BindStage(sel, HwStage::Local, SwStage::Vertex, binding) ||
            !BindStage(sel, HwStage::Geometry, SwStage::Geometry, binding)) {
            return false;
        }
        break;
    default:
        LOG_WARNING(Render_Vulkan, "unimplemented shader stage {}", raw);
        return false;
    }

    const Shader::Info* vertex = sel.infos[StageIndex(SwStage::Vertex)];
    // This has to follow the stage lookup, because the descriptors are read through the vertex
    // Info, which the lookup has pointed at this draw's user data. ReuseLastPipeline compares its
    // own formats with these, so both must derive them in the same way.
    if (vertex != nullptr && sel.fetch_shader && !instance.IsVertexInputDynamicState()) {
        const auto& attributes = sel.fetch_shader->attributes;
        for (u32 n = 0; n < attributes.size(); ++n) {
            ASSERT_MSG(n < GraphicsPipelineKey::MaxVertexBufferFormats,
                       "Vertex attribute binding count exceeded limit: {} >= {}", n,
                       GraphicsPipelineKey::MaxVertexBufferFormats);
            const AmdGpu::Buffer sharp = attributes[n].GetSharp(*vertex);
            key.vertex_buffer_formats[n] =
                LiverpoolToVK::SurfaceFormat(sharp.GetDataFmt(), sharp.GetNumberFmt());
        }
    }
    return true;
}

// False has two meanings. For a stage that is off or has no address, compilation_pending is left
// alone; when the lookup gives no permutation it is set. Callers that accept a missing stage must
// look at the flag.
bool PipelineCache::BindStage(PipelineSelection& sel, HwStage hw_stage, SwStage sw_stage,
                              Shader::Backend::Bindings& binding) {
    const AmdGpu::Regs& regs = *sel.regs;
    const AmdGpu::ShaderProgram* program = regs.ProgramForStage(static_cast<u32>(hw_stage));
    const std::size_t s = StageIndex(sw_stage);
    if (!regs.stage_enable.IsStageEnabled(static_cast<u32>(hw_stage)) ||
        program->address.Value() == 0) {
        sel.infos[s] = nullptr;
        sel.graphics_key.stage_hashes[s] = 0;
        if (sw_stage == SwStage::Fragment) {
            // The helper stages and the discard choice read the fragment runtime info of every
            // draw, also without a pixel program.
            BuildRuntimeInfo(sel, hw_stage, sw_stage);
        }
        return false;
    }
    const u32* code = CodePointer(program->address.Value());
    const AmdGpu::BinaryInfo* header = AmdGpu::SearchBinaryInfo(code);
    // The parameters are views of the registers and of guest memory, not copies. They serve the
    // lookup of this draw; QueueShader copies what a background compilation needs later.
    const Shader::ShaderParams params{
        .user_data = std::span<const u32, Shader::NumShaderUserData>{program->user_data},
        .code = AmdGpu::GuestShaderCode(code, *header),
        .hash = header->shader_hash,
    };
    // The returned hash already includes the permutation index, so two permutations of one program
    // lead to different keys.
    auto [info, module, fetch, hash] = GetProgram(sel, hw_stage, sw_stage, params, binding);
    sel.infos[s] = info;
    sel.modules[s] = module;
    sel.graphics_key.stage_hashes[s] = hash;
    // A stage without a fetch shader must not erase one found earlier: the geometry stage, for
    // example, is bound after the vertex shader.
    if (fetch) {
        sel.fetch_shader = std::move(fetch);
    }
    // The Info is also null when the compilation has failed, not only while it runs. In both cases
    // the draw is not made.
    if (info == nullptr) {
        sel.compilation_pending = true;
        return false;
    }
    return true;
}

// Unlike the graphics path this works on the cache's own selection and on the live compute
// registers. The binding counter starts from zero, as a dispatch has a single stage, and for the
// same reason the fetch shader is replaced without a check.
bool PipelineCache::RefreshComputeKey() {
    const AmdGpu::ComputeProgram& cs = liverpool->GetCsRegs();
    const u32* code = CodePointer(cs.address.Value());
    const AmdGpu::BinaryInfo* header = AmdGpu::SearchBinaryInfo(code);
    const Shader::ShaderParams params{
        .user_data = std::span<const u32, Shader::NumShaderUserData>{cs.user_data},
        .code = AmdGpu::GuestShaderCode(code, *header),
        .hash = header->shader_hash,
    };
    Shader::Backend::Bindings binding{};
    auto [info, module, fetch, hash] =
        GetProgram(sel, HwStage::Compute, SwStage::Compute, params, binding);
    sel.infos[0] = info;
    sel.modules[0] = module;
    sel.fetch_shader = std::move(fetch);
    compute_key.value = hash;
    return info != nullptr;
}

// The info is built in place in the selection and returned by reference. GetProgram works on a
// copy, while the one in the selection stays for later readers such as NoteLastPipeline. The
// colour formats, sel.motion and, for the local stage, the hull Info must be set before the call.
Shader::RuntimeInfo& PipelineCache::BuildRuntimeInfo(PipelineSelection& sel, HwStage stage,
                                                     SwStage l_stage) {
    const AmdGpu::Regs& regs = *sel.regs;
    Shader::RuntimeInfo& info = sel.runtime_infos[StageIndex(l_stage)];
    // Starting from a fresh value matters because the runtime info takes part in the
    // specialization: a leftover field from another draw could keep a fitting permutation from
    // matching.
    info = Shader::RuntimeInfo{l_stage, stage};

    if (stage != HwStage::Compute) {
        const auto& settings = regs.ProgramForStage(static_cast<u32>(stage))->settings;
        info.props.num_user_data = settings.num_user_regs.Value();
        info.props.num_input_vgprs = settings.vgpr_comp_cnt.Value();
        // Registers are allocated in groups of four and the field holds the number of groups less
        // one: 5 means 24 registers.
        info.props.num_allocated_vgprs = (settings.num_vgprs.Value() + 1) * 4;
        info.props.fp_denorm_mode32 = settings.fp_denorm_mode32.Value();
        info.props.fp_denorm_mode16_64 = settings.fp_denorm_mode64.Value();
        info.props.fp_round_mode32 = settings.fp_round_mode32.Value();
        info.props.fp_round_mode16_64 = settings.fp_round_mode64.Value();
    }

    switch (stage) {
    case HwStage::Fragment: {
        auto& fs = info.hw.fs;
        fs.en_flags = regs.ps_input_ena;
        fs.addr_flags = regs.ps_input_addr;
        fs.num_inputs = regs.num_interp & 0x3F;
        // The six-bit count can reach 63, so the second bound keeps the loop inside the inputs
        // array.
        for (u32 i = 0; i < fs.num_inputs && i < Shader::HwFragmentRuntimeInfo::MaxInputs; ++i) {
            const auto& input = regs.ps_inputs[i];
            fs.inputs[i] = {
                .param_index = static_cast<u8>(input.input_offset.Value()),
                .is_default = input.use_default.Value() != 0,
                .is_flat = input.flat_shade.Value() != 0,
                .default_value = static_cast<u8>(input.default_value.Value()),
            };
        }
        fs.front_face_all_bits = regs.barycentric_control.front_face_all_bits.Value() != 0;
        // Coverage counts only when it is both enabled and given an address. Then the sample count
        // is a power of two from the register, 3 giving 8; otherwise it is 1, so the MSAA setting
        // does not split permutations that do not read it.
        const bool coverage = regs.ps_input_ena.sample_coverage_ena.Value() != 0 &&
                              regs.ps_input_addr.sample_coverage_ena.Value() != 0;
        fs.num_samples =
            coverage ? static_cast<u8>(1U << regs.aa_config.msaa_num_samples.Value()) : u8{1};
        fs.z_export_format = regs.z_export_format;
        fs.motion_vectors = sel.motion;
        const auto& dsc = regs.depth_shader_control;
        // Either of the two stencil exports sets the same bit. Depth export together with coverage
        // to mask, for example, gives 1 | 8 = 9.
        fs.mrtz_mask = static_cast<u8>(
            (dsc.z_export_enable.Value() != 0 ? 1U : 0U) |
            (dsc.stencil_test_val_export_enable.Value() != 0 ||
                     dsc.stencil_op_val_export_enable.Value() != 0
                 ? 2U
                 : 0U) |
            (dsc.mask_export_enable.Value() != 0 ? 4U : 0U) |
            (dsc.coverage_to_mask_enable.Value() != 0 ? 8U : 0U));
        // Only target 0 is examined for dual-source blending. The alpha factors count only with
        // separate alpha blending, since otherwise their register fields have no effect.
        const auto& blend = regs.blend_control[0];
        const auto dual = [](AmdGpu::BlendControl::BlendFactor factor) {
            return LiverpoolToVK::IsDualSourceBlendFactor(factor);
        };
        fs.dual_source_blending =
            blend.enable.Value() != 0 &&
            (dual(blend.color_dst_factor.Value()) || dual(blend.color_src_factor.Value()) ||
             (blend.separate_alpha_blend.Value() != 0 &&
              (dual(blend.alpha_dst_factor.Value()) || dual(blend.alpha_src_factor.Value()))));
        fs.color_buffers = sel.graphics_key.color_buffers;
        fs.clip_distance_emulation =
            profile.needs_clip_distance_emulation &&
            ((regs.clipper_control.user_clip_plane_enable.Value() != 0 &&
              regs.stage_enable.gs_en.Value() == 0) ||
             (regs.vs_output_control.clip_distance_enable.Value() != 0 &&
              regs.stage_enable.ls_en.Value() == 0));
        break;
    }
    case HwStage::Vertex: {
        auto& vs = info.hw.vs;
        vs.num_outputs = MapOutputs(vs.outputs, regs.vs_output_control);
        vs.user_clip_plane_mask = regs.clipper_control.user_clip_plane_enable.Value();
        // The shader converts the depth range itself only if the guest uses the -W to W range and
        // the device cannot be told so.
        vs.emulate_depth_negative_one_to_one =
            !instance.IsDepthClipControlSupported() &&
            regs.clipper_control.clip_space.Value() == AmdGpu::ClipSpace::MinusWToW;
        vs.clip_disable = regs.clipper_control.clip_disable.Value() != 0 ||
                          regs.primitive_type == AmdGpu::PrimitiveType::RectList;
        vs.motion_vectors = sel.motion;
        break;
    }
    case HwStage::Geometry: {
        auto& gs = info.hw.gs;
        gs.num_outputs = MapOutputs(gs.outputs, regs.vs_output_control);
        gs.output_vertices = regs.vgt_gs_max_vert_out & 0x7FF;
        const auto& instances = regs.vgt_gs_instance_cnt;
        // The result is at least 1, also when instancing is enabled with a count of zero.
        gs.num_invocations = instances.enable.Value() != 0 && instances.count.Value() != 0
                                 ? instances.count.Value()
                                 : 1;
        // After tessellation the geometry stage receives what the tessellator produces, so its
        // input follows the topology and not the draw's primitive type. Both windings give a
        // triangle list.
        if (static_cast<StageSet>(regs.stage_enable.raw) == StageSet::LsHsEsGs) {
            switch (regs.tess_config.topology.Value()) {
            case AmdGpu::TessellationTopology::Point:
                gs.in_primitive = AmdGpu::PrimitiveType::PointList;
                break;
            case AmdGpu::TessellationTopology::Line:
                gs.in_primitive = AmdGpu::PrimitiveType::LineList;
                break;
            case AmdGpu::TessellationTopology::TriangleCw:
            case AmdGpu::TessellationTopology::TriangleCcw:
                gs.in_primitive = AmdGpu::PrimitiveType::TriangleList;
                break;
            default:
                UNREACHABLE();
            }
        } else {
            gs.in_primitive = regs.primitive_type;
        }
        for (u32 k = 0; k < 4; ++k) {
            gs.out_primitive[k] = regs.vgt_gs_out_prim_type.GetPrimitiveType(k);
        }
        gs.in_vertex_data_size = regs.vgt_esgs_ring_itemsize;
        gs.out_vertex_data_size = regs.vgt_gs_vert_itemsize[0];
        gs.mode = regs.vgt_gs_mode.mode.Value();
        // With a geometry stage the vertex program registers hold the copy shader. vs_copy is a
        // view of guest memory, which is why QueueShader stores its own copy before compiling in
        // the background.
        const u32* copy = CodePointer(regs.vs_program.address.Value());
        const AmdGpu::BinaryInfo* header = AmdGpu::SearchBinaryInfo(copy);
        gs.vs_copy = AmdGpu::GuestShaderCode(copy, *header);
        gs.vs_copy_hash = header->shader_hash;
        DumpShader(gs.vs_copy, gs.vs_copy_hash, HwStage::Vertex, 0, "copy.bin");
        break;
    }
    case HwStage::Export:
        info.hw.es.vertex_data_size = regs.vgt_esgs_ring_itemsize;
        break;
    case HwStage::Hull:
        break;
    case HwStage::Local: {
        const Shader::Info* hull = sel.infos[StageIndex(SwStage::TessellationControl)];
        ASSERT_MSG(hull != nullptr, "the hull stage is bound before the local stage");
        Shader::TessellationDataConstantBuffer constants{};
        // If the constants cannot be read, ls_stride keeps its value from the reset above.
        if (hull->ReadTessConstantBuffer(constants)) {
            info.hw.ls.ls_stride = constants.ls_stride;
        }
        break;
    }
    case HwStage::Compute: {
        const AmdGpu::ComputeProgram& cs = liverpool->GetCsRegs();
        info.props.num_user_data = cs.settings.num_user_regs.Value();
        info.props.num_allocated_vgprs = (cs.settings.num_vgprs.Value() + 1) * 4;
        info.props.fp_denorm_mode32 = cs.settings.fp_denorm_mode32.Value();
        info.props.fp_denorm_mode16_64 = cs.settings.fp_denorm_mode64.Value();
        info.props.fp_round_mode32 = cs.settings.fp_round_mode32.Value();
        info.props.fp_round_mode16_64 = cs.settings.fp_round_mode64.Value();
        info.hw.cs.workgroup_size = {cs.num_thread_x.full, cs.num_thread_y.full,
                                     cs.num_thread_z.full};
        // One bit per axis: a field of 5 enables X and Z.
        for (u32 k = 0; k < 3; ++k) {
            info.hw.cs.tgid_enable[k] = ((cs.settings.tgid_enable.Value() >> k) & 1) != 0;
        }
        // The field counts in steps of 512, so 3 gives 1536.
        info.hw.cs.shared_memory_size = cs.settings.lds_dwords.Value() * 512;
        break;
    }
    }

    // The second switch goes by the software stage because the hardware stage does not settle the
    // role: the Vertex hardware stage runs the vertex shader in a plain draw and the evaluation
    // shader in a tessellated one.
    switch (l_stage) {
    case SwStage::TessellationControl: {
        auto& tcs = info.sw.tcs;
        tcs.num_input_control_points = regs.ls_hs_config.hs_input_control_points.Value();
        tcs.num_threads = regs.ls_hs_config.hs_output_control_points.Value();
        tcs.tess_type = regs.tess_config.type.Value();
        tcs.offchip_lds_enable = regs.hs_program.settings.oc_lds_en.Value();
        break;
    }
    case SwStage::TessellationEval: {
        auto& tes = info.sw.tes;
        tes.tess_type = regs.tess_config.type.Value();
        tes.tess_topology = regs.tess_config.topology.Value();
        tes.tess_partitioning = regs.tess_config.partitioning.Value();
        break;
    }
    case SwStage::Vertex: {
        auto& vs = info.sw.vs;
        vs.step_rate_0 = regs.vgt_instance_step_rate_0;
        vs.step_rate_1 = regs.vgt_instance_step_rate_1;
        // These offsets become part of the vertex permutation, so ReuseLastPipeline gives up when
        // they differ from those of the last draw.
        vs.vertex_sgpr_offset = sel.draw_indirect_params.vertex_sgpr_offset;
        vs.instance_sgpr_offset =
            static_cast<u16>(sel.draw_indirect_params.instance_sgpr_offset & 0xFFFF);
        vs.tess_emulated_primitive = regs.primitive_type == AmdGpu::PrimitiveType::RectList ||
                                     regs.primitive_type == AmdGpu::PrimitiveType::QuadList;
        break;
    }
    default:
        break;
    }
    return info;
}

} // namespace Vulkan
