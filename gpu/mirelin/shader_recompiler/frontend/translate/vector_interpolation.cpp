// Attribute interpolation of fragment programs. Normally the host interpolates and the IR reads
// the interpolated attribute; with manual interpolation, or for per-vertex reads, the IR reads the
// three per-vertex values and computes the result. The info records how each input is declared.
#include "shader_recompiler/frontend/translate/translate.h"

#include <array>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"

namespace Shader::Gcn {

namespace {

// The attribute number is checked against this once, in EmitVectorInterpolation. The handlers
// index the per-input arrays with it unchecked, so they must be reached through that function.
constexpr u32 NumInputs = 32;

// Relies on the parameter attributes being numbered consecutively from Param0: input 5 becomes
// Param0 + 5.
IR::Attribute ParamAttribute(u32 n) {
    return static_cast<IR::Attribute>(static_cast<u32>(IR::Attribute::Param0) + n);
}

// The constant vectors a default input reads, by `default_value`.
f32 DefaultComponent(u32 default_value, u32 chan) {
    static constexpr std::array<std::array<f32, 4>, 4> vectors{{
        {0.0f, 0.0f, 0.0f, 0.0f},
        {0.0f, 0.0f, 0.0f, 1.0f},
        {1.0f, 1.0f, 1.0f, 0.0f},
        {1.0f, 1.0f, 1.0f, 1.0f},
    }};
    // The mask keeps the row in range, so a default_value of 5 reads row 1. `chan` is not masked
    // and must be 0 to 3.
    return vectors[default_value & 3][chan];
}

} // namespace

void Translator::EmitVectorInterpolation(const GcnInst& inst) {
    if (inst.control.vintrp.attr >= NumInputs) {
        // The field reaches 63, but there are 32 inputs.
        LogMissingOpcode(inst);
        return;
    }
    switch (inst.opcode) {
    case Opcode::V_INTERP_P1_F32:
        return V_INTERP_P1_F32(inst);
    case Opcode::V_INTERP_P2_F32:
        return V_INTERP_P2_F32(inst);
    case Opcode::V_INTERP_MOV_F32:
        return V_INTERP_MOV_F32(inst);
    default:
        LogMissingOpcode(inst);
        return;
    }
}

// First half of the interpolation: writes p0 + i * (p1 - p0) to the destination, where
// V_INTERP_P2_F32 picks it up as its partial sum. With p0 = 2, p1 = 6 and i = 0.25 it leaves 3.
void Translator::V_INTERP_P1_F32(const GcnInst& inst) {
    // With host interpolation, V_INTERP_P2_F32 reads the finished value by itself and needs no
    // partial sum.
    if (!profile.needs_manual_interpolation) {
        return;
    }
    const u32 n = inst.control.vintrp.attr;
    const u32 chan = inst.control.vintrp.chan;
    const auto& input = runtime_info.hw.fs.inputs[n];
    // V_INTERP_P2_F32 writes the constant for these inputs without looking at a partial sum.
    if (input.is_default && !input.is_flat) {
        return;
    }
    const IR::Attribute attr = ParamAttribute(n);
    const IR::F32 p0 = ir.GetAttribute(attr, chan, 0);
    const IR::F32 p1 = ir.GetAttribute(attr, chan, 1);
    const IR::F32 i = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 diff{ir.FPSub(p1, p0)};
    SetDst(inst.dst[0], IR::F32{ir.FPFma(diff, i, p0)});
}

// Second half, which produces the final value: a constant for default inputs, the completed sum
// with manual interpolation, or the host's interpolated attribute. Only the last path derives the
// qualifiers from the barycentric register.
void Translator::V_INTERP_P2_F32(const GcnInst& inst) {
    const u32 n = inst.control.vintrp.attr;
    const u32 chan = inst.control.vintrp.chan;
    const auto& input = runtime_info.hw.fs.inputs[n];
    const IR::Attribute attr = ParamAttribute(n);
    if (input.is_default && !input.is_flat) {
        SetDst(inst.dst[0], ir.Imm32(DefaultComponent(input.default_value, chan)));
        return;
    }
    ASSERT_MSG(!input.is_flat, "Flat input {} read by V_INTERP_P2_F32", n);
    if (profile.needs_manual_interpolation) {
        const IR::F32 p0 = ir.GetAttribute(attr, chan, 0);
        const IR::F32 p2 = ir.GetAttribute(attr, chan, 2);
        const IR::F32 j = GetSrc<IR::F32>(inst.src[0]);
        // The destination is also an input here: it must still hold the result of V_INTERP_P1_F32.
        // Continuing that example, p2 = 10 and j = 0.5 give 8 * 0.5 + 3 = 7.
        const IR::F32 partial = GetSrc<IR::F32>(inst.dst[0]);
        const IR::F32 diff{ir.FPSub(p2, p0)};
        SetDst(inst.dst[0], IR::F32{ir.FPFma(diff, j, partial)});
        info.fs_interpolation[n].primary = Qualifier::PerVertex;
        return;
    }
    // Input registers above the recorded ones carry no barycentric kind.
    const u32 reg = inst.src[0].code;
    // The bound check comes before the table access. RenderTarget0 only stands for "no
    // barycentric": no case matches it, so it ends in the default branch.
    const IR::Attribute kind = reg < NumInterpVgprs ? vgpr_to_interp[reg] : IR::Attribute::RenderTarget0;
    // The record belongs to the input, not to the instruction, so a later read of the same input
    // overwrites it.
    Interpolation& interp = info.fs_interpolation[n];
    switch (kind) {
    case IR::Attribute::BaryCoordNoPersp:
        interp = {Qualifier::NoPerspective, Qualifier::None};
        break;
    case IR::Attribute::BaryCoordNoPerspCentroid:
        interp = {Qualifier::NoPerspective, Qualifier::Centroid};
        break;
    case IR::Attribute::BaryCoordNoPerspSample:
        interp = {Qualifier::NoPerspective, Qualifier::Sample};
        break;
    case IR::Attribute::BaryCoordSmooth:
    case IR::Attribute::BaryCoordPullModel:
        interp = {Qualifier::Smooth, Qualifier::None};
        break;
    case IR::Attribute::BaryCoordSmoothCentroid:
        interp = {Qualifier::Smooth, Qualifier::Centroid};
        break;
    case IR::Attribute::BaryCoordSmoothSample:
        interp = {Qualifier::Smooth, Qualifier::Sample};
        break;
    default:
        UNREACHABLE_MSG("Unhandled barycentric attribute {}", IR::NameOf(kind));
    }
    // The host has already applied the barycentrics, so neither the source register's value nor
    // the old destination enters the result.
    SetDst(inst.dst[0], ir.GetAttribute(attr, chan, 0));
}

void Translator::V_INTERP_MOV_F32(const GcnInst& inst) {
    const u32 n = inst.control.vintrp.attr;
    const u32 chan = inst.control.vintrp.chan;
    const auto& input = runtime_info.hw.fs.inputs[n];
    const IR::Attribute attr = ParamAttribute(n);
    // The source field selects the vertex: 0 = P10, 1 = P20, 2 = P0.
    const u32 selector = inst.src[0].code;
    // Checked before the selector is used to pick a vertex; 3 would wrap around to vertex 1 below.
    ASSERT_MSG(selector < 3, "Invalid V_INTERP_MOV_F32 selector {}", selector);
    const bool per_vertex = profile.supports_amd_shader_explicit_vertex_parameter ||
                            profile.supports_fragment_shader_barycentric;
    const bool difference = selector < 2;
    ASSERT_MSG(!difference || input.is_flat || per_vertex,
               "V_INTERP_MOV_F32 vertex difference needs per-vertex attribute reads");
    IR::F32 result;
    if (per_vertex) {
        info.fs_interpolation[n].primary = Qualifier::PerVertex;
        // Rotates the selector to a vertex index: 0 reads vertex 1, 1 reads vertex 2 and 2 reads
        // vertex 0.
        result = ir.GetAttribute(attr, chan, (selector + 1) % 3);
        // P10 and P20 are differences from vertex 0: with P0 = 2 and P1 = 6, selector 0 gives 4.
        // An input both default and flat keeps the value as read.
        if (difference && !(input.is_default && input.is_flat)) {
            const IR::F32 p0 = ir.GetAttribute(attr, chan, 0);
            result = IR::F32{ir.FPSub(result, p0)};
        }
    } else {
        // One value serves the whole primitive, so the input is declared flat and no vertex is
        // chosen.
        info.fs_interpolation[n].primary = Qualifier::Flat;
        result = ir.GetAttribute(attr, chan, 0);
    }
    SetDst(inst.dst[0], result);
}

} // namespace Shader::Gcn
