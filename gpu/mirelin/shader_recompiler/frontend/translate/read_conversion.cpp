/*
 * Emits the IR that translates between the number a shader works with and the number the host's
 * format can carry. The scalar functions choose the arithmetic by conversion, and the Vec4
 * functions split a vector, run the scalar function on each component and join the results. Values
 * travel as F32 throughout, but for the integer-based conversions that F32 holds raw integer bits,
 * so a bit cast stands before the arithmetic on reads and after it on writes. Changing a read
 * formula means changing its write counterpart too.
 */
#include "shader_recompiler/frontend/translate/read_conversion.h"

#include "common/assert.h"

namespace Shader::IR {

namespace {

// (bits * 2 + 1) as a signed integer, divided by `range`: the snorm values without a zero
// crossing, so that both ends reach -1.0 and 1.0.
F32 SnormNonZero(IREmitter& ir, const F32& value, f32 range) {
    // The bits must already be a sign-extended integer. With range 255, -128 gives -255 / 255 =
    // -1.0, 127 gives 255 / 255 = 1.0, and 0 gives 1 / 255 rather than zero.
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
        // Stretches 0..1 to -1..1: 0.25 becomes 0.5 - 1.0 = -0.5.
        const F32 doubled{ir.FPMul(value, ir.Imm32(2.0f))};
        return F32{ir.FPSub(doubled, ir.Imm32(1.0f))};
    }
    case AmdGpu::NumberConversion::Sint8ToSnormNz:
        return SnormNonZero(ir, value, 255.0f);
    case AmdGpu::NumberConversion::Sint16ToSnormNz:
        return SnormNonZero(ir, value, 65535.0f);
    case AmdGpu::NumberConversion::Uint32ToUnorm: {
        const F32 number{ir.ConvertUToF(32, 32, ir.BitCast<U32, F32>(value))};
        // The divisor is 2^32. The largest integers round up to 2^32 when converted to a 32-bit
        // float, so they read as exactly 1.0.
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

namespace {

// Float-to-signed conversion of (clamp(v, -1, 1) * range - 1) / 2, as the bits of an F32.
F32 SnormNonZeroWrite(IREmitter& ir, const F32& value, f32 range) {
    // Without the clamp, an input outside -1..1 would leave the target's integer range. With range
    // 255, 1.0 gives (255 - 1) / 2 = 127 and -1.0 gives (-255 - 1) / 2 = -128.
    const F32 clamped{ir.FPClamp(value, ir.Imm32(-1.0f), ir.Imm32(1.0f))};
    const F32 scaled{ir.FPMul(clamped, ir.Imm32(range))};
    const F32 odd{ir.FPSub(scaled, ir.Imm32(1.0f))};
    const F32 halved{ir.FPDiv(odd, ir.Imm32(2.0f))};
    return ir.BitCast<F32, U32>(U32{ir.ConvertFToS(32, halved)});
}

} // namespace

F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value, AmdGpu::NumberConversion conversion) {
    switch (conversion) {
    case AmdGpu::NumberConversion::None:
        return value;
    case AmdGpu::NumberConversion::UintToUscaled:
        return ir.BitCast<F32, U32>(U32{ir.ConvertFToU(32, value)});
    case AmdGpu::NumberConversion::SintToSscaled:
        return ir.BitCast<F32, U32>(U32{ir.ConvertFToS(32, value)});
    case AmdGpu::NumberConversion::UnormToUbnorm: {
        // Undoes the read formula: -0.5 becomes 0.5 / 2 = 0.25. Nothing is clamped here.
        const F32 shifted{ir.FPAdd(value, ir.Imm32(1.0f))};
        return F32{ir.FPDiv(shifted, ir.Imm32(2.0f))};
    }
    case AmdGpu::NumberConversion::Sint8ToSnormNz:
        return SnormNonZeroWrite(ir, value, 255.0f);
    case AmdGpu::NumberConversion::Sint16ToSnormNz:
        return SnormNonZeroWrite(ir, value, 65535.0f);
    case AmdGpu::NumberConversion::Uint32ToUnorm: {
        // 1.0 scales to 2^32, past the unsigned range: the largest value is stored instead.
        const F32 clamped{ir.FPClamp(value, ir.Imm32(0.0f), ir.Imm32(1.0f))};
        const F32 scaled{ir.FPMul(clamped, ir.Imm32(4294967296.0f))};
        const U32 converted{ir.ConvertFToU(32, scaled)};
        // After the clamp only an input of 1.0 reaches this limit. The next smaller float scales
        // to 2^32 - 256, which still fits.
        const U1 overflow = ir.FPGreaterThanEqual(scaled, ir.Imm32(4294967296.0f));
        return ir.BitCast<F32, U32>(U32{ir.Select(overflow, ir.Imm32(0xFFFFFFFFU), converted)});
    }
    case AmdGpu::NumberConversion::SrgbToNorm:
        break;
    }
    UNREACHABLE();
}

Value ApplyWriteNumberConversionVec4(IREmitter& ir, const Value& value, AmdGpu::NumberConversion conversion) {
    if (conversion == AmdGpu::NumberConversion::None) {
        return value;
    }
    Value components[4];
    for (std::size_t i = 0; i < 4; ++i) {
        components[i] = ApplyWriteNumberConversion(ir, F32{ir.CompositeExtract(value, i)}, conversion);
    }
    return ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
}

F32 ApplyGammaToLinear(IREmitter& ir, const F32& c) {
    const F32 shifted{ir.FPAdd(c, ir.Imm32(0.055f))};
    // The factor is 1 / 1.055, and the one for the linear part below is 1 / 12.92, so both
    // divisions become multiplications.
    const F32 scaled{ir.FPMul(shifted, ir.Imm32(0.94786733f))};
    const F32 high = ir.FPPow(scaled, ir.Imm32(2.4f));
    const F32 low{ir.FPMul(c, ir.Imm32(0.07739938f))};
    // Both curves are computed and one is picked, without a branch. The comparison is ordered,
    // hence false for NaN, which then takes the linear part.
    const U1 above = ir.FPGreaterThan(c, ir.Imm32(0.04045f), true);
    return F32{ir.Select(above, high, low)};
}

} // namespace Shader::IR
