#include "shader_recompiler/ir/passes/reinterpret.h"

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/read_conversion.h"

namespace Shader::IR {

namespace {

// The signed "non-zero" normalisation: 2 x bits + 1 spans [-max, max].
F32 ToSnormNz(IREmitter& ir, const F32& value, f32 max) {
    const F32 clamped{ir.FPClamp(value, ir.Imm32(-1.0f), ir.Imm32(1.0f))};
    const F32 scaled{ir.FPMul(clamped, ir.Imm32(max))};
    const F32 half{ir.FPDiv(ir.FPSub(scaled, ir.Imm32(1.0f)), ir.Imm32(2.0f))};
    return ir.BitCast<F32>(U32{ir.ConvertFToS(32, half)});
}

} // Anonymous namespace

F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value,
                               AmdGpu::NumberConversion conversion) {
    using AmdGpu::NumberConversion;
    switch (conversion) {
    case NumberConversion::None:
        return value;
    case NumberConversion::UintToUscaled:
        return ir.BitCast<F32>(U32{ir.ConvertFToU(32, value)});
    case NumberConversion::SintToSscaled:
        return ir.BitCast<F32>(U32{ir.ConvertFToS(32, value)});
    case NumberConversion::UnormToUbnorm:
        return F32{ir.FPDiv(ir.FPAdd(value, ir.Imm32(1.0f)), ir.Imm32(2.0f))};
    case NumberConversion::Sint8ToSnormNz:
        return ToSnormNz(ir, value, 255.0f);
    case NumberConversion::Sint16ToSnormNz:
        return ToSnormNz(ir, value, 65535.0f);
    case NumberConversion::Uint32ToUnorm: {
        // 1.0 scales to 2^32, past the unsigned range: the largest value is stored instead.
        const F32 clamped{ir.FPClamp(value, ir.Imm32(0.0f), ir.Imm32(1.0f))};
        const F32 scaled{ir.FPMul(clamped, ir.Imm32(4294967296.0f))};
        const U32 converted{ir.ConvertFToU(32, scaled)};
        const U1 overflow = ir.FPGreaterThanEqual(scaled, ir.Imm32(4294967296.0f));
        return ir.BitCast<F32>(U32{ir.Select(overflow, ir.Imm32(0xFFFFFFFFU), converted)});
    }
    default:
        UNREACHABLE();
    }
}

Value ApplyWriteNumberConversionVec4(IREmitter& ir, const Value& value,
                                     AmdGpu::NumberConversion conversion) {
    if (conversion == AmdGpu::NumberConversion::None) {
        return value;
    }
    std::array<Value, 4> components;
    for (std::size_t i = 0; i < 4; ++i) {
        components[i] =
            ApplyWriteNumberConversion(ir, F32{ir.CompositeExtract(value, i)}, conversion);
    }
    return ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
}

Value ApplyForceDegamma(IREmitter& ir, const Value& value) {
    std::array<Value, 4> components;
    for (std::size_t i = 0; i < 3; ++i) {
        components[i] = ApplyGammaToLinear(ir, F32{ir.CompositeExtract(value, i)});
    }
    components[3] = ir.CompositeExtract(value, 3);
    return ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
}

} // namespace Shader::IR
