// Vector ALU moves (plain and indexed by M0), number conversions and packed 16-bit operations.
#include <array>

#include "shader_recompiler/frontend/translate/translate.h"

#include "common/assert.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

namespace {

// A signed nibble divided by 16.
constexpr std::array<f32, 16> IntToFloat{0.0f,  0.0625f, 0.125f,   0.1875f, 0.25f,  0.3125f,
                                         0.375f, 0.4375f, -0.5f,   -0.4375f, -0.375f, -0.3125f,
                                         -0.25f, -0.1875f, -0.125f, -0.0625f};

} // namespace

// Moves. A plain move reads its source as a float, so the long form's modifiers act on floats.
void Translator::V_MOV(const GcnInst& inst) {
    SetDst(inst.dst[0], GetSrc<IR::F32>(inst.src[0]));
}

// The IR has no indexable register file: every register the index can reach is read and the
// lane's one selected. Register base + M0 when it exists, register 0 otherwise.
IR::U32 Translator::VMovRelSHelper(u32 base, const IR::U32& m0) {
    IR::U32 result = ir.GetVectorReg(IR::VectorReg::V0);
    const u32 allocated = runtime_info.props.num_allocated_vgprs;
    for (u32 i = 0; base + i < allocated; ++i) {
        const IR::U1 hit = ir.IEqual(m0, ir.Imm32(i));
        const IR::U32 value = ir.GetVectorReg(static_cast<IR::VectorReg>(base + i));
        result = IR::U32{ir.Select(hit, value, result)};
    }
    return result;
}

// Register base + M0 receives the value; an index past the allocated registers changes none.
void Translator::VMovRelDHelper(u32 base, const IR::U32& value, const IR::U32& m0) {
    const u32 allocated = runtime_info.props.num_allocated_vgprs;
    for (u32 i = 0; base + i < allocated; ++i) {
        const auto reg = static_cast<IR::VectorReg>(base + i);
        const IR::U1 hit = ir.IEqual(m0, ir.Imm32(i));
        const IR::U32 old_value = ir.GetVectorReg(reg);
        ir.SetVectorReg(reg, IR::U32{ir.Select(hit, value, old_value)});
    }
}

void Translator::V_MOVRELS_B32(const GcnInst& inst) {
    const IR::U32 m0 = ir.GetM0();
    SetDst(inst.dst[0], VMovRelSHelper(inst.src[0].code, m0));
}

void Translator::V_MOVRELD_B32(const GcnInst& inst) {
    const IR::U32 value = GetSrc(inst.src[0]);
    const IR::U32 m0 = ir.GetM0();
    VMovRelDHelper(inst.dst[0].code, value, m0);
}

void Translator::V_MOVRELSD_B32(const GcnInst& inst) {
    const IR::U32 m0 = ir.GetM0();
    const IR::U32 value = VMovRelSHelper(inst.src[0].code, m0);
    VMovRelDHelper(inst.dst[0].code, value, m0);
}

namespace {

// A float to a 32-bit integer as the hardware converts: toward zero, saturating at the integer's
// range, NaN giving 0. The host's conversion leaves NaN and values out of range undefined, so
// those take the hardware's answer by selection (the conversion itself keeps the plain value as
// its operand, which the interpolated-integer fix looks for).
IR::U32 SaturatingFToI(IR::IREmitter& ir, bool is_signed, const IR::F32F64& value) {
    const double low = is_signed ? -2147483648.0 : 0.0;
    const double limit = is_signed ? 2147483648.0 : 4294967296.0;
    const bool is_double = value.Type() == IR::Type::F64;
    const auto constant = [&](double number) -> IR::Value {
        return is_double ? IR::Value{ir.Imm64(number)} : IR::Value{ir.Imm32(static_cast<float>(number))};
    };
    const IR::U32 converted{ir.ConvertFToI(32, is_signed, value)};
    const IR::U32 bottom = ir.Imm32(is_signed ? 0x80000000u : 0u);
    const IR::U32 top = ir.Imm32(is_signed ? 0x7FFFFFFFu : 0xFFFFFFFFu);
    const IR::U32 above{ir.Select(ir.FPGreaterThanEqual(value, constant(limit)), top, converted)};
    const IR::U32 below{ir.Select(ir.FPLessThan(value, constant(low)), bottom, above)};
    return IR::U32{ir.Select(ir.FPIsNan(value), ir.Imm32(0u), below)};
}

// The float a half rounded toward zero stands for, exactly representable as a half, so that any
// rounding of the pack that follows keeps it. Finite values past the half range give the largest
// half with their sign; infinities and NaNs pass unchanged. (The host's pack rounds as it likes.)
IR::F32 TowardZeroForHalf(IR::IREmitter& ir, const IR::F32& value) {
    const IR::U32 bits = ir.BitCast<IR::U32, IR::F32>(value);
    const IR::U32 magnitude{ir.BitwiseAnd(bits, ir.Imm32(0x7FFFFFFFu))};
    // From 2^-14 on, a half keeps the top 10 of the 23 fraction bits; below it, multiples of 2^-24.
    const IR::U32 normal{ir.BitwiseAnd(bits, ir.Imm32(0xFFFFE000u))};
    const IR::F32 tiny{ir.FPMul(ir.FPTrunc(ir.FPMul(value, ir.Imm32(16777216.0f))), ir.Imm32(5.9604644775390625e-8f))};
    const IR::U32 largest{ir.BitwiseOr(ir.BitwiseAnd(bits, ir.Imm32(0x80000000u)), ir.Imm32(0x477FE000u))};
    const IR::U32 finite{ir.Select(ir.IGreaterThanEqual(magnitude, ir.Imm32(0x47800000u), false), largest, normal)};
    const IR::U32 wide{ir.Select(ir.IGreaterThanEqual(magnitude, ir.Imm32(0x7F800000u), false), bits, finite)};
    const IR::U1 is_tiny = ir.ILessThan(magnitude, ir.Imm32(0x38800000u), false);
    return IR::F32{ir.Select(is_tiny, tiny, ir.BitCast<IR::F32, IR::U32>(wide))};
}

} // Anonymous namespace

// Integer and float conversions.
void Translator::V_CVT(const GcnInst& inst) {
    const InstOperand& src = inst.src[0];
    const InstOperand& dst = inst.dst[0];
    switch (inst.opcode) {
    case Opcode::V_CVT_F32_I32:
        SetDst(dst, IR::F32{ir.ConvertSToF(32, 32, GetSrc(src))});
        return;
    case Opcode::V_CVT_F32_U32:
        SetDst(dst, IR::F32{ir.ConvertUToF(32, 32, GetSrc(src))});
        return;
    case Opcode::V_CVT_I32_F32:
        SetDst(dst, SaturatingFToI(ir, true, GetSrc<IR::F32>(src)));
        return;
    case Opcode::V_CVT_U32_F32:
        SetDst(dst, SaturatingFToI(ir, false, GetSrc<IR::F32>(src)));
        return;
    case Opcode::V_CVT_F64_I32:
        SetDst64(dst, IR::F64{ir.ConvertSToF(64, 32, GetSrc(src))});
        return;
    case Opcode::V_CVT_F64_U32:
        SetDst64(dst, IR::F64{ir.ConvertUToF(64, 32, GetSrc(src))});
        return;
    case Opcode::V_CVT_I32_F64:
        SetDst(dst, SaturatingFToI(ir, true, GetSrc64<IR::F64>(src)));
        return;
    case Opcode::V_CVT_F32_F64:
        SetDst(dst, IR::F32{ir.FPConvert(32, GetSrc64<IR::F64>(src))});
        return;
    case Opcode::V_CVT_F64_F32:
        SetDst64(dst, IR::F64{ir.FPConvert(64, GetSrc<IR::F32>(src))});
        return;
    case Opcode::V_CVT_FLR_I32_F32: {
        const IR::F32 floor{ir.FPFloor(GetSrc<IR::F32>(src))};
        SetDst(dst, SaturatingFToI(ir, true, floor));
        return;
    }
    case Opcode::V_CVT_RPI_I32_F32: {
        // Halves round up: floor(a + 0.5).
        const IR::F32 a = GetSrc<IR::F32>(src);
        const IR::F32 floor{ir.FPFloor(ir.FPAdd(a, ir.Imm32(0.5f)))};
        SetDst(dst, SaturatingFToI(ir, true, floor));
        return;
    }
    default:
        UNREACHABLE();
    }
}

void Translator::V_CVT_F32_UBYTE(u32 index, const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 byte = ir.BitFieldExtract(a, ir.Imm32(index * 8), ir.Imm32(8u), false);
    SetDst(inst.dst[0], IR::F32{ir.ConvertUToF(32, 32, byte)});
}

// The F16 bit pattern in bits 0..15, bits 16..31 zero, with or without host 16-bit floats.
void Translator::V_CVT_F16_F32(const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    if (profile.support_float16) {
        const IR::F16 half{ir.FPConvert(16, a)};
        SetDst(inst.dst[0], IR::U32{ir.UConvert(32, ir.BitCast<IR::U16, IR::F16>(half))});
        return;
    }
    const IR::U32 packed = ir.Pack2x16(AmdGpu::NumberFormat::Float, ir.CompositeConstruct(a, ir.Imm32(0.0f)));
    SetDst(inst.dst[0], ir.BitFieldExtract(packed, ir.Imm32(0u), ir.Imm32(16u), false));
}

// Only bits 0..15 of the source are converted.
void Translator::V_CVT_F32_F16(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    if (profile.support_float16) {
        const IR::U16 low{ir.UConvert(16, a)};
        SetDst(inst.dst[0], IR::F32{ir.FPConvert(32, ir.BitCast<IR::F16, IR::U16>(low))});
        return;
    }
    const IR::Value halves = ir.Unpack2x16(AmdGpu::NumberFormat::Float, a);
    SetDst(inst.dst[0], IR::F32{ir.CompositeExtract(halves, 0)});
}

void Translator::V_CVT_OFF_F32_I4(const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    if (a.IsImmediate()) {
        SetDst(inst.dst[0], ir.Imm32(IntToFloat[a.U32() & 0xF]));
        return;
    }
    // A register source: the low four bits of each lane as a signed nibble, divided by 16.
    const IR::U32 nibble = ir.BitFieldExtract(a, ir.Imm32(0u), ir.Imm32(4u), true);
    const IR::F32 number{ir.ConvertSToF(32, 32, nibble)};
    SetDst(inst.dst[0], IR::F32{ir.FPMul(number, ir.Imm32(0.0625f))});
}

// Packing: the first source lands in the low half.
void Translator::V_CVT_PK(const GcnInst& inst) {
    AmdGpu::NumberFormat format{};
    bool integer = false;
    switch (inst.opcode) {
    case Opcode::V_CVT_PKNORM_U16_F32: format = AmdGpu::NumberFormat::Unorm; break;
    case Opcode::V_CVT_PKNORM_I16_F32: format = AmdGpu::NumberFormat::Snorm; break;
    case Opcode::V_CVT_PKRTZ_F16_F32: format = AmdGpu::NumberFormat::Float; break;
    case Opcode::V_CVT_PK_U16_U32: format = AmdGpu::NumberFormat::Uint; integer = true; break;
    case Opcode::V_CVT_PK_I16_I32: format = AmdGpu::NumberFormat::Sint; integer = true; break;
    default: UNREACHABLE();
    }
    IR::F32 low;
    IR::F32 high;
    if (integer) {
        // The pack operation takes float-typed bit patterns.
        const IR::U32 a = GetSrc(inst.src[0]);
        const IR::U32 b = GetSrc(inst.src[1]);
        low = ir.BitCast<IR::F32, IR::U32>(a);
        high = ir.BitCast<IR::F32, IR::U32>(b);
    } else {
        low = GetSrc<IR::F32>(inst.src[0]);
        high = GetSrc<IR::F32>(inst.src[1]);
    }
    if (inst.opcode == Opcode::V_CVT_PKRTZ_F16_F32) {
        low = TowardZeroForHalf(ir, low);
        high = TowardZeroForHalf(ir, high);
    } else if (!integer) {
        // A NaN becomes 0, as in the hardware's float-to-normalized conversions; the host's
        // pack leaves it undefined.
        const auto no_nan = [this](const IR::F32& value) {
            return IR::F32{ir.Select(ir.FPIsNan(value), ir.Imm32(0.0f), value)};
        };
        low = no_nan(low);
        high = no_nan(high);
    }
    SetDst(inst.dst[0], ir.Pack2x16(format, ir.CompositeConstruct(low, high)));
}

void Translator::V_CVT_PK_U8_F32(const GcnInst& inst) {
    const IR::F32 f = GetSrc<IR::F32>(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U32 c = GetSrc(inst.src[2]);
    const IR::F32 rounded{ir.FPRoundEven(f)};
    const IR::F32 clamped{ir.FPClamp(rounded, ir.Imm32(0.0f), ir.Imm32(255.0f))};
    const IR::U1 nan = ir.FPIsNan(f);
    const IR::F32 value{ir.Select(nan, ir.Imm32(0.0f), clamped)};
    const IR::U32 byte{ir.ConvertFToU(32, value)};
    const IR::U32 shift{ir.ShiftLeftLogical(ir.BitwiseAnd(b, ir.Imm32(3u)), ir.Imm32(3u))};
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(c, byte, shift, ir.Imm32(8u))});
}

// Packed 16-bit operations: the two lanes computed apart with the same 32-bit operation.
void Translator::V_PK(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::V_PK_ADD_F16:
    case Opcode::V_PK_MUL_F16:
    case Opcode::V_PK_MIN_F16:
    case Opcode::V_PK_MAX_F16:
    case Opcode::V_PK_FMA_F16: {
        const auto [a0, a1] = GetSrcPk<IR::F32>(inst.src[0]);
        const auto [b0, b1] = GetSrcPk<IR::F32>(inst.src[1]);
        std::pair<IR::F32, IR::F32> c{};
        if (inst.opcode == Opcode::V_PK_FMA_F16) {
            c = GetSrcPk<IR::F32>(inst.src[2]);
        }
        const auto lane = [&](const IR::F32& a, const IR::F32& b, const IR::F32& c_lane) -> IR::F32 {
            switch (inst.opcode) {
            case Opcode::V_PK_ADD_F16: return IR::F32{ir.FPAdd(a, b)};
            case Opcode::V_PK_MUL_F16: return IR::F32{ir.FPMul(a, b)};
            case Opcode::V_PK_MIN_F16: return IR::F32{ir.FPMin(a, b)};
            case Opcode::V_PK_MAX_F16: return IR::F32{ir.FPMax(a, b)};
            default: return IR::F32{ir.FPFma(a, b, c_lane)};
            }
        };
        const IR::F32 low = lane(a0, b0, c.first);
        const IR::F32 high = lane(a1, b1, c.second);
        SetDstPk(inst.dst[0], std::pair{low, high});
        return;
    }
    default:
        break;
    }
    const bool is_signed = inst.opcode == Opcode::V_PK_ADD_I16 || inst.opcode == Opcode::V_PK_SUB_I16;
    const auto [a0, a1] = GetSrcPk<IR::U32>(inst.src[0], is_signed);
    const auto [b0, b1] = GetSrcPk<IR::U32>(inst.src[1], is_signed);
    std::pair<IR::U32, IR::U32> c{};
    if (inst.opcode == Opcode::V_PK_MAD_U16) {
        c = GetSrcPk<IR::U32>(inst.src[2], false);
    }
    const auto lane = [&](const IR::U32& a, const IR::U32& b, const IR::U32& c_lane) -> IR::U32 {
        switch (inst.opcode) {
        case Opcode::V_PK_ADD_U16:
        case Opcode::V_PK_ADD_I16: return IR::U32{ir.IAdd(a, b)};
        case Opcode::V_PK_SUB_U16:
        case Opcode::V_PK_SUB_I16: return IR::U32{ir.ISub(a, b)};
        case Opcode::V_PK_MUL_LO_U16: return IR::U32{ir.IMul(a, b)};
        case Opcode::V_PK_MAD_U16: return IR::U32{ir.IAdd(ir.IMul(a, b), c_lane)};
        case Opcode::V_PK_MAX_U16: return ir.UMax(a, b);
        case Opcode::V_PK_MIN_U16: return ir.UMin(a, b);
        // The value is the second source, the amount the first, four bits of it as the
        // hardware keeps (a shift by 16 or more has no defined result on the host).
        case Opcode::V_PK_LSHLREV_B16: return IR::U32{ir.ShiftLeftLogical(b, ir.BitwiseAnd(a, ir.Imm32(15u)))};
        case Opcode::V_PK_LSHRREV_B16: return IR::U32{ir.ShiftRightLogical(b, ir.BitwiseAnd(a, ir.Imm32(15u)))};
        default: UNREACHABLE();
        }
    };
    const IR::U32 low = lane(a0, b0, c.first);
    const IR::U32 high = lane(a1, b1, c.second);
    SetDstPk(inst.dst[0], std::pair{low, high}, is_signed);
}

} // namespace Shader::Gcn
