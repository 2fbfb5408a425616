// Conversions the passes apply to values written to guest images and buffers. The per-component
// write conversions are the front end's (read_conversion.h), shared with its exports.
#pragma once

#include "shader_recompiler/frontend/translate/read_conversion.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {

// sRGB decoding of the first three components of an F32x4; the fourth passes through.
[[nodiscard]] Value ApplyForceDegamma(IREmitter& ir, const Value& value);

} // namespace Shader::IR
