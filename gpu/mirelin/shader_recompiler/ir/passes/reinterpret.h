// Number conversions of values written to guest images and buffers whose number format the host
// stores differently: the inverse of the read conversions. Also used by the front end's exports.
#pragma once

#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {

// One component: an F32 carrying the bits to store. sRGB has no write form (it stops).
[[nodiscard]] F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value,
                                             AmdGpu::NumberConversion conversion);

// Each of four components; None returns the value as it came.
[[nodiscard]] Value ApplyWriteNumberConversionVec4(IREmitter& ir, const Value& value,
                                                   AmdGpu::NumberConversion conversion);

// sRGB decoding of the first three components of an F32x4; the fourth passes through.
[[nodiscard]] Value ApplyForceDegamma(IREmitter& ir, const Value& value);

} // namespace Shader::IR
