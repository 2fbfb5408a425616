// Export translation: colour targets and depth of a fragment program, positions and parameters of
// a vertex program, written as IR attribute stores with the render target's format, swizzle and
// number conversion applied.
#include "shader_recompiler/frontend/translate/translate.h"

#include <array>
#include <bit>
#include <string_view>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/frontend/translate/read_conversion.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"

namespace Shader::Gcn {

namespace {

using AmdGpu::NumberFormat;
using AmdGpu::ShaderExportFormat;

// Targets below TargetDepth are colour targets, so EmitExport tells them apart with one
// comparison. TargetNull passes as a known target and takes the general attribute path.
constexpr u32 TargetDepth = 8;
constexpr u32 TargetNull = 9;

std::string_view OutputName(Output output) {
    static constexpr std::array<std::string_view, MaxOutputValue + 1> names{
        "None",      "PointSize", "EdgeFlag",  "KillFlag",  "GsCutFlag", "RenderTargetIndex",
        "ViewportIndex", "CullDist0", "CullDist1", "CullDist2", "CullDist3", "CullDist4",
        "CullDist5", "CullDist6", "CullDist7", "ClipDist0", "ClipDist1", "ClipDist2",
        "ClipDist3", "ClipDist4", "ClipDist5", "ClipDist6", "ClipDist7"};
    const u32 index = static_cast<u32>(output);
    return index < names.size() ? names[index] : std::string_view{"??"};
}

// Whether a target number names something the export can write.
bool IsKnownTarget(u32 target) {
    // The gaps are 10, 11, 16 to 31 and everything above 63. EmitExport casts the number directly
    // to an IR::Attribute, so this test has to come before the cast.
    return target <= TargetNull || (target >= 12 && target <= 15) || (target >= 32 && target <= 63);
}

} // namespace

// Tells ExportComponents how to unpack the two 16-bit halves of a source. It accepts the 16-bit
// formats alone, so it may be called only for a compressed export.
NumberFormat NumberFormatCompressed(ShaderExportFormat format) {
    switch (format) {
    case ShaderExportFormat::ABGR_FP16:
        return NumberFormat::Float;
    case ShaderExportFormat::ABGR_UNORM16:
        return NumberFormat::Unorm;
    case ShaderExportFormat::ABGR_SNORM16:
        return NumberFormat::Snorm;
    case ShaderExportFormat::ABGR_UINT16:
        return NumberFormat::Uint;
    case ShaderExportFormat::ABGR_SINT16:
        return NumberFormat::Sint;
    default:
        UNREACHABLE_MSG("Unimplemented compressed export format {}", static_cast<u32>(format));
    }
}

// Drops the enable bits of components that the uncompressed format doesn't carry. With all four
// enabled (0xF), GR_32 leaves 3 and AR_32 leaves 9. Formats outside the four listed, Zero among
// them, end in UNREACHABLE.
u32 MaskFromExportFormat(u32 mask, ShaderExportFormat format) {
    switch (format) {
    case ShaderExportFormat::R_32:
        return mask & 1;
    case ShaderExportFormat::GR_32:
        return mask & 3;
    case ShaderExportFormat::AR_32:
        // Red and alpha.
        return mask & 9;
    case ShaderExportFormat::ABGR_32:
        return mask;
    default:
        UNREACHABLE_MSG("Unimplemented uncompressed export format {}", static_cast<u32>(format));
    }
}

// Position0 is the position itself and is stored unchanged. Each component of the later position
// exports can mean something different, which the `outputs` table of the vertex state decides.
// `attribute` must not lie below Position0, or the index would wrap around.
void ExportPosition(IR::IREmitter& ir, const HwVertexRuntimeInfo& vs_info, bool tess_emulated,
                    IR::Attribute attribute, u32 comp, const IR::F32& value) {
    if (attribute == IR::Attribute::Position0) {
        ir.SetAttribute(attribute, value, comp);
        return;
    }
    // The table starts at Position1: component 1 of Position2 is looked up as outputs[1][1].
    const u32 index = static_cast<u32>(attribute) - static_cast<u32>(IR::Attribute::Position1);
    const Output output = vs_info.outputs[index][comp];
    // This check stands before the switch so that these three outputs are dropped with a warning;
    // the clip and cull distances still go through.
    if (tess_emulated && (output == Output::PointSize || output == Output::RenderTargetIndex ||
                          output == Output::ViewportIndex)) {
        LOG_WARNING(Render,
                    "{} is exported in vertex shader but tessellation-based primitive emulation is "
                    "active. Not implemented yet.",
                    OutputName(output));
        return;
    }
    // The distances become one indexed attribute each for culling and clipping. The index is the
    // difference from the first enumerator, so CullDist3 goes to element 3; this relies on the
    // enumerators being consecutive.
    const auto cull = static_cast<u32>(Output::CullDist0);
    const auto clip = static_cast<u32>(Output::ClipDist0);
    switch (output) {
    case Output::None:
        LOG_WARNING(Render_Recompiler, "The {} component of {} isn't mapped, skipping",
                    "xyzw"[comp], IR::NameOf(attribute));
        return;
    case Output::PointSize:
        ir.SetAttribute(IR::Attribute::PointSize, value, 0);
        return;
    case Output::RenderTargetIndex:
        ir.SetAttribute(IR::Attribute::RenderTargetIndex, value, 0);
        return;
    case Output::ViewportIndex:
        ir.SetAttribute(IR::Attribute::ViewportIndex, value, 0);
        return;
    case Output::CullDist0:
    case Output::CullDist1:
    case Output::CullDist2:
    case Output::CullDist3:
    case Output::CullDist4:
    case Output::CullDist5:
    case Output::CullDist6:
    case Output::CullDist7:
        ir.SetAttribute(IR::Attribute::CullDistance, value, static_cast<u32>(output) - cull);
        return;
    case Output::ClipDist0:
    case Output::ClipDist1:
    case Output::ClipDist2:
    case Output::ClipDist3:
    case Output::ClipDist4:
    case Output::ClipDist5:
    case Output::ClipDist6:
    case Output::ClipDist7:
        ir.SetAttribute(IR::Attribute::ClipDistance, value, static_cast<u32>(output) - clip);
        return;
    default:
        UNREACHABLE_MSG("Unhandled output {} on attribute {}", OutputName(output),
                        IR::NameOf(attribute));
    }
}

// Sends an export to the colour, depth or general attribute path by its target number.
void Translator::EmitExport(const GcnInst& inst) {
    const auto& exp = inst.control.exp;
    const u32 target = static_cast<u32>(exp.target);
    if (!IsKnownTarget(target)) {
        // No attribute has this number.
        LogMissingOpcode(inst);
        return;
    }
    // Lanes that EXEC has switched off are discarded when the export carries the vm bit. This must
    // happen before the colour and depth branches, because both return early.
    if (info.hw_stage == HwStage::Fragment && exp.vm) {
        ir.Discard(ir.LogicalNot(ir.GetExec()));
    }
    if (target < TargetDepth) {
        ExportRenderTarget(inst);
        return;
    }
    if (target == TargetDepth) {
        ExportDepth(inst);
        return;
    }
    // The loop below takes a whole register for each component and has no unpacking for two 16-bit
    // values in one register.
    ASSERT_MSG(!exp.compr, "Compressed exports only supported for render targets");

    const auto attribute = static_cast<IR::Attribute>(target);
    const bool is_position = attribute >= IR::Attribute::Position0 && attribute <= IR::Attribute::Position3;
    // The order of the conditions matters: the vertex part of the software stage's state is read
    // only once the stage is known to be Vertex.
    const bool tess_emulated =
        is_position && runtime_info.sw_stage == SwStage::Vertex && runtime_info.sw.vs.tess_emulated_primitive;
    for (u32 i = 0; i < 4; ++i) {
        if (((exp.en >> i) & 1) == 0) {
            continue;
        }
        const IR::F32 value = ir.GetVectorReg<IR::F32>(static_cast<IR::VectorReg>(inst.src[i].code));
        if (is_position) {
            ExportPosition(ir, runtime_info.hw.vs, tess_emulated, attribute, i, value);
        } else {
            ir.SetAttribute(attribute, value, i);
        }
    }
}

// Reads the export's sources into up to four components: compressed sources unpack two 16-bit
// values each (source 0 to components 0 and 1 under en bit 0, source 1 to 2 and 3 under en bit
// 2); uncompressed sources give one component per set bit of `mask`.
std::array<IR::F32, 4> Translator::ExportComponents(const GcnInst& inst, ShaderExportFormat format,
                                                     u32 mask, bool depth) {
    // Components that no source fills stay empty values. The callers test for that with IsEmpty
    // and skip them, so a disabled component is never stored as zero.
    std::array<IR::F32, 4> comps{};
    const auto& exp = inst.control.exp;
    if (exp.compr) {
        const NumberFormat nf = NumberFormatCompressed(format);
        for (u32 half = 0; half < 2; ++half) {
            if (((exp.en >> (2 * half)) & 1) == 0) {
                continue;
            }
            const IR::U32 packed = ir.GetVectorReg<IR::U32>(static_cast<IR::VectorReg>(inst.src[half].code));
            const IR::Value pair = ir.Unpack2x16(nf, packed);
            comps[2 * half] = IR::F32{ir.CompositeExtract(pair, 0)};
            // Depth takes only the first half of the second source.
            if (!(depth && half == 1)) {
                comps[2 * half + 1] = IR::F32{ir.CompositeExtract(pair, 1)};
            }
        }
        return comps;
    }
    // Sources are addressed by component and not packed together: a mask of 9 reads source 0 and
    // source 3.
    for (u32 i = 0; i < 4; ++i) {
        if (((mask >> i) & 1) != 0) {
            comps[i] = ir.GetVectorReg<IR::F32>(static_cast<IR::VectorReg>(inst.src[i].code));
        }
    }
    return comps;
}

void Translator::ExportRenderTarget(const GcnInst& inst) {
    const auto& exp = inst.control.exp;
    const u32 mrt = static_cast<u32>(exp.target);
    // The target is recorded even if the export goes on to store nothing because of its format or
    // an empty enable mask.
    info.mrt_mask |= static_cast<u8>(1U << mrt);

    const auto& fs = runtime_info.hw.fs;
    // With dual source blending, target 1 carries the second blend source for target 0, so it
    // takes the format, swizzle and conversion of buffer 0. The value is still stored to attribute
    // 1.
    const auto& buffer = fs.dual_source_blending && mrt == 1 ? fs.color_buffers[0] : fs.color_buffers[mrt];
    const ShaderExportFormat format = buffer.export_format;
    // Zero has to leave here, since neither of the functions that interpret the format below
    // accepts it.
    if (format == ShaderExportFormat::Zero || exp.en == 0) {
        return;
    }
    // A compressed format would hit UNREACHABLE in MaskFromExportFormat. ExportComponents reads
    // the enable bits itself in that case, so the zero is never looked at.
    const u32 mask = exp.compr ? 0 : MaskFromExportFormat(static_cast<u32>(exp.en), format);
    const std::array<IR::F32, 4> comps = ExportComponents(inst, format, mask, false);

    const AmdGpu::NumberFormat num_format = buffer.num_format;
    const u32 data_format = static_cast<u32>(buffer.data_format);
    const bool unorm_fixup = profile.needs_unorm_fixup &&
                             (num_format == NumberFormat::Unorm || num_format == NumberFormat::Snorm ||
                              num_format == NumberFormat::Srgb) &&
                             (data_format == 1 || data_format == 3 || data_format == 10);
    const auto attribute = static_cast<IR::Attribute>(mrt);
    for (u32 c = 0; c < 4; ++c) {
        // The swizzle names the exported component that goes to output c: a selector two above Red
        // reads component 2. Selectors outside Red to Alpha have no source component, and the
        // output then takes the component with its own number.
        const auto selector = static_cast<u32>(buffer.swizzle[c]);
        const u32 source = selector >= static_cast<u32>(AmdGpu::CompSwizzle::Red) &&
                                   selector <= static_cast<u32>(AmdGpu::CompSwizzle::Alpha)
                               ? selector - static_cast<u32>(AmdGpu::CompSwizzle::Red)
                               : c;
        if (comps[source].IsEmpty()) {
            continue;
        }
        // The correction below is applied to the converted value, the one that is finally stored,
        // so the conversion must come first.
        IR::F32 value = IR::ApplyWriteNumberConversion(ir, comps[source], buffer.num_conversion);
        if (unorm_fixup) {
            value = IR::F32{ir.FPSub(value, ir.Imm32(std::bit_cast<f32>(0x37039605U)))};
        }
        ir.SetAttribute(attribute, value, c);
    }
}

void Translator::ExportDepth(const GcnInst& inst) {
    const auto& exp = inst.control.exp;
    if (exp.en == 0) {
        return;
    }
    const auto& fs = runtime_info.hw.fs;
    // Three masks must agree for an uncompressed component: the export's enable bits, the state's
    // mrtz_mask and the format. Enable bits 0xF with an mrtz_mask of 1 leave only the depth.
    const u32 mask = exp.compr ? 0
                               : MaskFromExportFormat(static_cast<u32>(exp.en) & fs.mrtz_mask & 0xF,
                                                      fs.z_export_format);
    const std::array<IR::F32, 4> comps = ExportComponents(inst, fs.z_export_format, mask, true);
    // The components are unrelated scalars, so each goes to an attribute of its own at element 0,
    // in the order depth, stencil reference, sample mask. A fourth component has no meaning here
    // and goes to Null.
    static constexpr std::array<IR::Attribute, 4> targets{IR::Attribute::Depth, IR::Attribute::StencilRef,
                                                          IR::Attribute::SampleMask, IR::Attribute::Null};
    for (u32 c = 0; c < 4; ++c) {
        if (!comps[c].IsEmpty()) {
            ir.SetAttribute(targets[c], comps[c], 0);
        }
    }
}

} // namespace Shader::Gcn
