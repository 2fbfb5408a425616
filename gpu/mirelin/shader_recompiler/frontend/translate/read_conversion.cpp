#include "shader_recompiler/frontend/translate/read_conversion.h"

#include "common/assert.h"

namespace Shader::IR {

namespace {

// (bits * 2 + 1) as a signed integer, divided by `range`: the snorm values without a zero
// crossing, so that both ends reach -1.0 and 1.0.
F32 SnormNonZero(IREmitter& ir, const F32& value, f32 range) {
    const U32 bits = ir.BitCast<U32, F32>(value);
    const U32 doubled = U32{ir.IMul(bits, ir.Imm32(2u))};
    const U32 odd = U32{ir.IAdd(doubled, ir.Imm32(1u))};
    const F32 number{ir.ConvertSToF(32, 32, odd)};
    return F32{ir.FPDiv(number, ir.Imm32(range))};
}

} // namespace

F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value, AmdGpu::NumberConversion conversion) {
    switch (conversion) {
    case AmdGpu::NumberConversion::None:
        return value;
    case AmdGpu::NumberConversion::UintToUscaled:
        return F32{ir.ConvertUToF(32, 32, ir.BitCast<U32, F32>(value))};
    case AmdGpu::NumberConversion::SintToSscaled:
        return F32{ir.ConvertSToF(32, 32, ir.BitCast<U32, F32>(value))};
    case AmdGpu::NumberConversion::UnormToUbnorm: {
        const F32 doubled{ir.FPMul(value, ir.Imm32(2.0f))};
        return F32{ir.FPSub(doubled, ir.Imm32(1.0f))};
    }
    case AmdGpu::NumberConversion::Sint8ToSnormNz:
        return SnormNonZero(ir, value, 255.0f);
    case AmdGpu::NumberConversion::Sint16ToSnormNz:
        return SnormNonZero(ir, value, 65535.0f);
    case AmdGpu::NumberConversion::Uint32ToUnorm: {
        const F32 number{ir.ConvertUToF(32, 32, ir.BitCast<U32, F32>(value))};
        return F32{ir.FPDiv(number, ir.Imm32(4294967296.0f))};
    }
    case AmdGpu::NumberConversion::SrgbToNorm:
        return ApplyGammaToLinear(ir, value);
    }
    UNREACHABLE();
}

Value ApplyReadNumberConversionVec4(IREmitter& ir, const Value& value, AmdGpu::NumberConversion conversion) {
    if (conversion == AmdGpu::NumberConversion::None) {
        return value;
    }
    Value components[4];
    for (std::size_t i = 0; i < 4; ++i) {
        components[i] = ApplyReadNumberConversion(ir, F32{ir.CompositeExtract(value, i)}, conversion);
    }
    return ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
}

F32 ApplyGammaToLinear(IREmitter& ir, const F32& c) {
    const F32 shifted{ir.FPAdd(c, ir.Imm32(0.055f))};
    const F32 scaled{ir.FPMul(shifted, ir.Imm32(0.94786733f))};
    const F32 high = ir.FPPow(scaled, ir.Imm32(2.4f));
    const F32 low{ir.FPMul(c, ir.Imm32(0.07739938f))};
    const U1 above = ir.FPGreaterThan(c, ir.Imm32(0.04045f), true);
    return F32{ir.Select(above, high, low)};
}

} // namespace Shader::IR
