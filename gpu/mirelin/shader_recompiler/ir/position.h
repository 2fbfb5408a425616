// Writing one component of a position export. Position0 is the position itself; the further
// position exports carry what the stage's output map names for each component (point size,
// render target or viewport index, cull and clip distances).
#pragma once

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {

template <typename StageRuntimeInfo>
void ExportPosition(IREmitter& ir, const StageRuntimeInfo& stage, bool tess_emulated_primitive,
                    Attribute attribute, u32 comp, const F32& value) {
    (void)tess_emulated_primitive;
    if (attribute == Attribute::Position0) {
        ir.SetAttribute(Attribute::Position0, value, comp);
        return;
    }
    const u32 group = static_cast<u32>(attribute) - static_cast<u32>(Attribute::Position1);
    const Output output = stage.outputs[group][comp];
    const u32 kind = static_cast<u32>(output);
    switch (output) {
    case Output::None:
        LOG_WARNING(Render_Recompiler, "The {} component of {} isn't mapped, skipping",
                    "xyzw"[comp & 3], attribute);
        return;
    case Output::PointSize:
        ir.SetAttribute(Attribute::PointSize, value, 0);
        return;
    case Output::RenderTargetIndex:
        ir.SetAttribute(Attribute::RenderTargetIndex, value, 0);
        return;
    case Output::ViewportIndex:
        ir.SetAttribute(Attribute::ViewportIndex, value, 0);
        return;
    default:
        break;
    }
    if (output >= Output::CullDist0 && output <= Output::CullDist7) {
        ir.SetAttribute(Attribute::CullDistance, value,
                        kind - static_cast<u32>(Output::CullDist0));
        return;
    }
    if (output >= Output::ClipDist0 && output <= Output::ClipDist7) {
        ir.SetAttribute(Attribute::ClipDistance, value,
                        kind - static_cast<u32>(Output::ClipDist0));
        return;
    }
    UNREACHABLE_MSG("Unhandled output {} on attribute {}", kind, attribute);
}

} // namespace Shader::IR
