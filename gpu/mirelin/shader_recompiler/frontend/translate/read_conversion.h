// Conversions of values in guest buffers and images whose number format the host reads and
// writes differently. The read conversions turn what the host read into what the guest program
// expects (vertex fetch, the passes that lower image and buffer reads); the write conversions
// turn the program's value into the bits to store (exports, the passes that lower writes).
#pragma once

#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {

// One component. An unknown conversion ends the run.
[[nodiscard]] F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value, AmdGpu::NumberConversion conversion);

// Four components, each converted; None returns the value as it came.
[[nodiscard]] Value ApplyReadNumberConversionVec4(IREmitter& ir, const Value& value,
                                                  AmdGpu::NumberConversion conversion);

// The inverse conversions, for values written to guest render targets and images: an F32 that
// carries the bits to store. SrgbToNorm has no inverse here and ends the run.
[[nodiscard]] F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value, AmdGpu::NumberConversion conversion);

// Four components, each converted; None returns the value as it came.
[[nodiscard]] Value ApplyWriteNumberConversionVec4(IREmitter& ir, const Value& value,
                                                   AmdGpu::NumberConversion conversion);

// The sRGB decoding curve: ((c + 0.055) / 1.055) ^ 2.4 above 0.04045, c / 12.92 at or below it
// (and for NaN).
[[nodiscard]] F32 ApplyGammaToLinear(IREmitter& ir, const F32& c);

} // namespace Shader::IR
