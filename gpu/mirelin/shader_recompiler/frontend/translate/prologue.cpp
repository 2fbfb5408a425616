// The stage prologue: the state the hardware sets before a program starts (user data in the
// first scalar registers, system values in fixed registers), recreated at the program's start.
#include <algorithm>
#include <array>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

namespace {

// Where the user-data registers of the vertex-capable stages begin in the register space in
// which an indirect draw names the registers for its base vertex and base instance.
constexpr std::array<u32, 6> indirect_sgpr_offsets{0, 0x4C, 0, 0xCC, 0, 0x14C};

} // namespace

// Maps the offset an indirect draw names to a register number from 0 to 15, by taking off the
// place where the stage's user-data registers begin. For a stage whose index is 1, offset 0x4E
// gives 0x4E - 0x4C = 2. EmitVertexPrologue asks for both of its registers this way and compares
// the answers with NoUdReg.
u8 UdRegFromShOffset(u16 offset, HwStage stage) {
    // Offset 0 means that no register was named. This holds also for the stages whose table entry
    // is 0, so their register 0 can't be named through this path.
    if (offset == 0) {
        return NoUdReg;
    }
    const auto index = static_cast<u32>(stage);
    ASSERT_MSG(index < indirect_sgpr_offsets.size(), "Out of bounds indirect SGPR copy");
    // The subtraction is unsigned: an offset below the stage's start wraps to a huge number, so
    // the single check against 16 rejects offsets on both sides of the range.
    const u32 reg = u32{offset} - indirect_sgpr_offsets[index];
    ASSERT_MSG(reg < 16, "Out of bounds indirect SGPR copy");
    return static_cast<u8>(reg);
}

// Works in two steps whose order matters: the user data is copied first, then the stage adds its
// own inputs. EmitVertexPrologue may overwrite a copied register, and next_sgpr counts on from the
// end of the user data.
void Translator::EmitPrologue(IR::Block* first_block) {
    // The emitter starts at the front of the block, so that the prologue precedes any instruction
    // the block already holds. Placed at the end, it would set registers after those instructions
    // had read them.
    ir = IR::IREmitter{*first_block, first_block->begin()};
    ir.Prologue();
    // Every lane starts active. Instructions such as S_SAVEEXEC_B64 read the mask and narrow it,
    // so it needs a value before the first of them.
    ir.SetExec(ir.Imm1(true));
    const u32 num_user_data = runtime_info.props.num_user_data;
    for (u32 i = 0; i < num_user_data; ++i) {
        const IR::ScalarReg reg = IR::ScalarReg::S0 + i;
        ir.SetScalarReg(reg, ir.GetUserData(reg));
    }
    // The next free scalar register.
    auto next_sgpr = [&, n = u32{0}]() mutable { return IR::ScalarReg::S0 + (num_user_data + n++); };

    switch (info.sw_stage) {
    case SwStage::Fragment:
        EmitFragmentPrologue();
        break;
    case SwStage::TessellationControl:
        ir.SetVectorReg(IR::VectorReg::V0, ir.GetAttributeU32(IR::Attribute::PrimitiveId));
        ir.SetVectorReg(IR::VectorReg::V1, ir.GetAttributeU32(IR::Attribute::PackedHullInvocationInfo));
        // next_sgpr hands out registers in the order of the calls, so an absent input moves the
        // later ones down. With 8 user-data registers, the tess factor base lands in S9 when the
        // off-chip base is enabled and in S8 when it isn't.
        if (runtime_info.sw.tcs.offchip_lds_enable) {
            ir.SetScalarReg(next_sgpr(), ir.GetAttributeU32(IR::Attribute::OffChipLdsBase));
        }
        ir.SetScalarReg(next_sgpr(), ir.GetAttributeU32(IR::Attribute::TessFactorsBufferBase));
        break;
    case SwStage::TessellationEval:
        ir.SetVectorReg(IR::VectorReg::V0, ir.GetAttribute(IR::Attribute::TessellationEvaluationPointU));
        ir.SetVectorReg(IR::VectorReg::V1, ir.GetAttribute(IR::Attribute::TessellationEvaluationPointV));
        ir.SetVectorReg(IR::VectorReg::V2, ir.Imm32(0u));
        ir.SetVectorReg(IR::VectorReg::V3, ir.GetAttributeU32(IR::Attribute::PrimitiveId));
        break;
    case SwStage::Vertex:
        EmitVertexPrologue();
        break;
    case SwStage::Geometry: {
        using PT = AmdGpu::PrimitiveType;
        // Stays 0 for a primitive type not listed below, in which case only V0 and V2 are written.
        u32 num_vertices = 0;
        switch (runtime_info.hw.gs.in_primitive) {
        case PT::AdjTriangleList:
        case PT::AdjTriangleStrip:
            num_vertices = 6;
            break;
        case PT::AdjLineList:
        case PT::AdjLineStrip:
            num_vertices = 4;
            break;
        case PT::TriangleList:
        case PT::TriangleStrip:
        case PT::RectList:
            num_vertices = 3;
            break;
        case PT::LineList:
        case PT::LineStrip:
            num_vertices = 2;
            break;
        default:
            break;
        }
        // Vertex k's number goes to its register: vertices 1, 2, 3, 4, 5 to V1, V3, V4, V5, V6.
        constexpr std::array<IR::VectorReg, 6> vertex_regs{IR::VectorReg::V0, IR::VectorReg::V1, IR::VectorReg::V3,
                                                           IR::VectorReg::V4, IR::VectorReg::V5, IR::VectorReg::V6};
        // The test runs before the decrement: 3 vertices give k = 2 and then 1, so V3 receives 2
        // and V1 receives 1. With 0 vertices the first test fails and the wrapped k is never used.
        for (u32 k = num_vertices; k-- > 1;) {
            ir.SetVectorReg(vertex_regs[k], ir.Imm32(k));
        }
        ir.SetVectorReg(IR::VectorReg::V0, ir.Imm32(0u));
        // The primitive id occupies V2, which is why vertex_regs skips from V1 to V3.
        ir.SetVectorReg(IR::VectorReg::V2, ir.GetAttributeU32(IR::Attribute::PrimitiveId));
        break;
    }
    case SwStage::Compute:
        for (u32 c = 0; c < 3; ++c) {
            ir.SetVectorReg(IR::VectorReg::V0 + c, ir.GetAttributeU32(IR::Attribute::LocalInvocationId, c));
        }
        for (u32 c = 0; c < 3; ++c) {
            // Enabled components are packed without gaps: with 4 user-data registers and only
            // components 0 and 2 enabled, these go to S4 and S5.
            if (runtime_info.hw.cs.tgid_enable[c]) {
                ir.SetScalarReg(next_sgpr(), ir.GetAttributeU32(IR::Attribute::WorkgroupId, c));
            }
        }
        break;
    default:
        UNREACHABLE_MSG("Unknown shader stage");
    }
}

// Walks the possible inputs in a fixed order, with dst as the next register. The address flags
// decide which inputs take up registers, and the enable flags decide whether a position or later
// input carries its real value. The calls can't be reordered, since each one's register depends on
// those before it: with persp_center, x and y laid out, the barycentrics take V0 and V1, x takes
// V2 and y takes V3.
void Translator::EmitFragmentPrologue() {
    const auto& fs = runtime_info.hw.fs;
    const AmdGpu::PsInput& layout = fs.addr_flags;
    const AmdGpu::PsInput& enabled = fs.en_flags;
    const bool barycentrics =
        profile.supports_amd_shader_explicit_vertex_parameter || profile.supports_fragment_shader_barycentric;
    IR::VectorReg dst = IR::VectorReg::V0;
    const auto barycentric_group = [&](bool laid_out, IR::Attribute attribute, u32 num_vgprs) {
        if (!laid_out) {
            return;
        }
        // dst advances even when the host offers no barycentrics and nothing is written; otherwise
        // all later inputs would land in the wrong registers.
        for (u32 k = 0; k < num_vgprs; ++k, dst = dst + 1) {
            if (barycentrics) {
                ir.SetVectorReg(dst, ir.GetAttribute(attribute, k));
            }
        }
    };
    barycentric_group(layout.persp_sample_ena, IR::Attribute::BaryCoordSmoothSample, 2);
    barycentric_group(layout.persp_center_ena, IR::Attribute::BaryCoordSmooth, 2);
    barycentric_group(layout.persp_centroid_ena, IR::Attribute::BaryCoordSmoothCentroid, 2);
    barycentric_group(layout.persp_pull_model_ena, IR::Attribute::BaryCoordPullModel, 3);
    barycentric_group(layout.linear_sample_ena, IR::Attribute::BaryCoordNoPerspSample, 2);
    barycentric_group(layout.linear_center_ena, IR::Attribute::BaryCoordNoPersp, 2);
    barycentric_group(layout.linear_centroid_ena, IR::Attribute::BaryCoordNoPerspCentroid, 2);
    // The stipple register is only stepped over: it keeps its place in the layout but gets no
    // value.
    if (layout.line_stipple_tex_ena) {
        dst = dst + 1;
    }
    // One register per laid-out input; an input laid out but not enabled reads a fixed value.
    const auto input = [&](bool laid_out, bool is_enabled, auto&& read, const IR::U32F32& disabled) {
        if (!laid_out) {
            return;
        }
        // read is called only for an enabled input, so a disabled one adds no attribute read to
        // the program.
        ir.SetVectorReg(dst, is_enabled ? IR::U32F32{read()} : disabled);
        dst = dst + 1;
    };
    const IR::F32 zero = ir.Imm32(0.0f);
    // Each component has its own pair of flags, so if only x and z are laid out, z takes the
    // register right after x.
    for (u32 c = 0; c < 3; ++c) {
        const bool laid_out = c == 0 ? layout.pos_x_float_ena : c == 1 ? layout.pos_y_float_ena : layout.pos_z_float_ena;
        const bool is_enabled =
            c == 0 ? enabled.pos_x_float_ena : c == 1 ? enabled.pos_y_float_ena : enabled.pos_z_float_ena;
        input(laid_out, is_enabled, [&] { return ir.GetAttribute(IR::Attribute::FragCoord, c); }, zero);
    }
    // The fourth component of the host's fragment coordinate is 1/w, so its reciprocal gives the
    // program w.
    input(layout.pos_w_float_ena, enabled.pos_w_float_ena,
          [&] { return ir.FPRecip(ir.GetAttribute(IR::Attribute::FragCoord, 3)); }, zero);
    input(layout.front_face_ena, enabled.front_face_ena,
          [&]() -> IR::Value {
              const IR::U1 front = ir.GetAttributeU1(IR::Attribute::IsFrontFace);
              return fs.front_face_all_bits ? ir.Select(front, ir.Imm32(1u), ir.Imm32(0u))
                                            : ir.Select(front, ir.Imm32(1.0f), ir.Imm32(-1.0f));
          },
          ir.Imm32(0u));
    input(layout.ancillary_ena, enabled.ancillary_ena,
          [&] { return ir.GetAttributeU32(IR::Attribute::PackedAncillary); }, ir.Imm32(0u));
    input(layout.sample_coverage_ena, enabled.sample_coverage_ena,
          [&]() -> IR::Value {
              // A sample count of 0 is treated as 1, and the count is capped at 16. Four samples
              // keep the low bits (1 << 4) - 1 = 0xF; a single sample uses the constant 1 and
              // never reads the host's mask.
              u32 samples = fs.num_samples == 0 ? 1u : std::min<u32>(fs.num_samples, 16u);
              IR::U32 mask = ir.Imm32(1u);
              if (samples != 1) {
                  const IR::U32 sample_mask = ir.GetAttributeU32(IR::Attribute::SampleMask);
                  mask = IR::U32{ir.BitwiseAnd(sample_mask, ir.Imm32((1u << samples) - 1))};
              }
              // Lanes that only help compute derivatives cover nothing.
              const IR::U1 helper = ir.GetAttributeU1(IR::Attribute::IsHelperInvocation);
              return ir.Select(helper, ir.Imm32(0u), mask);
          },
          ir.Imm32(0u));
}

void Translator::EmitVertexPrologue() {
    const auto& vs = runtime_info.sw.vs;
    const u32 num_input_vgprs = runtime_info.props.num_input_vgprs;
    const u8 vertex_reg = UdRegFromShOffset(vs.vertex_sgpr_offset, info.hw_stage);
    const u8 instance_reg = UdRegFromShOffset(vs.instance_sgpr_offset, info.hw_stage);
    // Replaces whatever the user-data loop in EmitPrologue copied to this register with the base
    // vertex of the current draw.
    if (vertex_reg != NoUdReg) {
        ir.SetScalarReg(static_cast<IR::ScalarReg>(vertex_reg), ir.GetAttributeU32(IR::Attribute::BaseVertex));
    }
    if (instance_reg != NoUdReg) {
        ir.SetScalarReg(static_cast<IR::ScalarReg>(instance_reg), ir.GetAttributeU32(IR::Attribute::BaseInstance));
    }

    // V0, the vertex index: the fetch shader adds the base vertex itself when it reads it from
    // the register the indirect draw fills.
    const IR::U32 vertex_id = ir.GetAttributeU32(IR::Attribute::VertexId);
    if (vertex_reg == NoUdReg) {
        ir.SetVectorReg(IR::VectorReg::V0, vertex_id);
    } else if (fetch_data && fetch_data->vertex_offset_sgpr == static_cast<s8>(vertex_reg)) {
        ir.SetVectorReg(IR::VectorReg::V0, vertex_id);
    } else if (!fetch_data || fetch_data->vertex_offset_sgpr == -1) {
        const IR::U32 base = ir.GetAttributeU32(IR::Attribute::BaseVertex);
        ir.SetVectorReg(IR::VectorReg::V0, IR::U32{ir.ISub(vertex_id, base)});
    } else {
        ASSERT_MSG(false, "Fetch shader in indirect draw uses wrong base vertex");
    }

    // V1 and V2: the instance index divided by the step rates.
    if (num_input_vgprs >= 1) {
        if (info.hw_stage == HwStage::Local) {
            ir.SetVectorReg(IR::VectorReg::V1, ir.Imm32(0u));
        } else {
            IR::U32 instance_id = ir.GetAttributeU32(IR::Attribute::InstanceId);
            if (instance_reg == NoUdReg) {
                const IR::U32 base = ir.GetAttributeU32(IR::Attribute::BaseInstance);
                instance_id = IR::U32{ir.ISub(instance_id, base)};
            }
            const auto step = [&](u32 rate) {
                // A rate of 0 gives a constant 0 instead of a division by zero. The division is
                // unsigned and drops the remainder: rate 2 turns instances 0, 1, 2, 3 into 0, 0,
                // 1, 1.
                return rate != 0 ? ir.IDiv(instance_id, ir.Imm32(rate), false) : ir.Imm32(0u);
            };
            ir.SetVectorReg(IR::VectorReg::V1, step(vs.step_rate_0));
            if (num_input_vgprs >= 2) {
                ir.SetVectorReg(IR::VectorReg::V2, step(vs.step_rate_1));
            }
        }
    }

    // V3, the instance index.
    if (num_input_vgprs >= 3) {
        const IR::U32 instance_id = ir.GetAttributeU32(IR::Attribute::InstanceId);
        // V3 keeps the full index only when the fetch shader reads the very register filled above.
        // In the other accepted cases the base is taken off, so instance 7 with base 4 becomes 3.
        if (instance_reg == NoUdReg || !fetch_data || fetch_data->instance_offset_sgpr == -1) {
            const IR::U32 base = ir.GetAttributeU32(IR::Attribute::BaseInstance);
            ir.SetVectorReg(IR::VectorReg::V3, IR::U32{ir.ISub(instance_id, base)});
        } else if (fetch_data->instance_offset_sgpr == static_cast<s8>(instance_reg)) {
            ir.SetVectorReg(IR::VectorReg::V3, instance_id);
        } else {
            ASSERT_MSG(false, "Fetch shader in indirect draw uses wrong base instance");
        }
    }
}

} // namespace Shader::Gcn
