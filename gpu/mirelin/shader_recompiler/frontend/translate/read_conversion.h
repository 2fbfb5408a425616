// Conversions of values read from guest buffers and images whose number format the host reads
// differently: they turn what the host read into what the guest program expects. Used by the
// vertex fetch and by the passes that lower image and buffer reads.
#pragma once

#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {

// One component. An unknown conversion ends the run.
[[nodiscard]] F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value, AmdGpu::NumberConversion conversion);

// Four components, each converted; None returns the value as it came.
[[nodiscard]] Value ApplyReadNumberConversionVec4(IREmitter& ir, const Value& value,
                                                  AmdGpu::NumberConversion conversion);

// The sRGB decoding curve: ((c + 0.055) / 1.055) ^ 2.4 above 0.04045, c / 12.92 at or below it
// (and for NaN).
[[nodiscard]] F32 ApplyGammaToLinear(IREmitter& ir, const F32& c);

} // namespace Shader::IR
