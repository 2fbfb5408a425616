// Bit casts, 64-bit pairs, and packing and unpacking of the guest's packed formats. Packed
// vectors travel as floats holding the bit patterns.
#include <initializer_list>

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

// A bit field: offset and size.
struct R {
    // Counted from the least significant bit, as the SPIR-V bit field instructions expect.
    u32 offset;
    // Width in bits. Offset plus size must not pass 32, since the helpers below work on one 32-bit
    // word.
    u32 size;
};

// The first value is the starting word and takes no field; value i + 1 goes into fields[i]. The
// list must therefore hold N + 1 values, or the iterator runs past its end. The starting word is
// not masked: its bits survive wherever no later field covers them.
template <std::size_t N>
Id InsertBitFields(EmitContext& ctx, std::initializer_list<Id> values, const std::array<R, N>& fields) {
    auto it = values.begin();
    Id result = *it++;
    for (const R& field : fields) {
        // The insert takes just the low field.size bits of the value and replaces those bits of
        // the word, so wider inputs are cut down without a separate mask.
        result = ctx.OpBitFieldInsert(ctx.U32[1], result, *it++, ctx.ConstU32(field.offset),
                                      ctx.ConstU32(field.size));
    }
    return result;
}

// Signedness is chosen while emitting, not in the shader. With field {8, 8} and the word
// 0x0000FF00, the unsigned form yields 255 and the signed form 0xFFFFFFFF.
template <std::size_t N>
std::array<Id, N> ExtractBitFields(EmitContext& ctx, bool is_signed, Id value, const std::array<R, N>& fields) {
    std::array<Id, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        const Id offset = ctx.ConstU32(fields[i].offset);
        const Id count = ctx.ConstU32(fields[i].size);
        // Both forms return a U32 id. The signed one copies the top bit of the field upward, so a
        // negative number is carried as its two's complement bits.
        out[i] = is_signed ? ctx.OpBitFieldSExtract(ctx.U32[1], value, offset, count)
                           : ctx.OpBitFieldUExtract(ctx.U32[1], value, offset, count);
    }
    return out;
}

// Reinterprets, never converts: the integer 1 becomes the float whose bits are 0x00000001, not
// 1.0. N must be a vector size for which the context has types.
template <std::size_t N>
Id FloatsFromBits(EmitContext& ctx, const std::array<Id, N>& bits) {
    return ctx.OpBitcast(ctx.F32[N], ctx.OpCompositeConstruct(ctx.U32[N], bits));
}

// Component 0 sits in the lowest byte. The fields join without gaps and fill the word, and Pack4
// depends on that.
constexpr std::array<R, 4> Fields8x4{{{0, 8}, {8, 8}, {16, 8}, {24, 8}}};
// Three ten-bit fields from bit 0 up, with the two-bit fourth component in bits 30 and 31.
constexpr std::array<R, 4> Fields10x3x2{{{0, 10}, {10, 10}, {20, 10}, {30, 2}}};
// Used for extraction. EmitPackUint2x16 spells out the same layout with its own constants, so the
// two must change together.
constexpr std::array<R, 2> Fields16x2{{{0, 16}, {16, 16}}};

// Component 0 is the starting word, so its field is not passed on and must begin at bit 0. Excess
// high bits of that component vanish because fields 1 to 3 overwrite the rest of the word. For
// Fields8x4 and the bits {0x101, 2, 3, 4}, the word goes 0x101, 0x201, 0x30201, 0x4030201.
Id Pack4(EmitContext& ctx, Id value, const std::array<R, 4>& fields) {
    const Id bits = ctx.OpBitcast(ctx.U32[4], value);
    const auto c = [&](u32 i) { return ctx.OpCompositeExtract(ctx.U32[1], bits, i); };
    // A braced list is evaluated from left to right, so the four extracts are emitted in component
    // order.
    return InsertBitFields(ctx, {c(0), c(1), c(2), c(3)},
                           std::array<R, 3>{fields[1], fields[2], fields[3]});
}

Id ConstF32x4(EmitContext& ctx, f32 x, f32 y, f32 z, f32 w) {
    return ctx.ConstantComposite(ctx.F32[4], {ctx.ConstF32(x), ctx.ConstF32(y), ctx.ConstF32(z), ctx.ConstF32(w)});
}

} // namespace

Id EmitBitCastU16F16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U16, value);
}
Id EmitBitCastU32F32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[1], value);
}
Id EmitBitCastF16U16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F16[1], value);
}
Id EmitBitCastF32U32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F32[1], value);
}
// A bit cast between a vector and a scalar puts component 0 in the low-order bits: the pair {1, 2}
// becomes 0x0000000200000001. EmitUnpackUint2x32 splits in the same order.
Id EmitPackUint2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U64, value);
}
Id EmitUnpackUint2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[2], value);
}
Id EmitPackDouble2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F64[1], value);
}
// Component 0 is the low word. The double 1.0, 0x3FF0000000000000, splits into {0, 0x3FF00000}.
Id EmitUnpackDouble2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[2], value);
}

// Each use defines a pack and an unpack emitter that wrap the built-in instruction of the same
// name, so the name must match a method of the context exactly. The second parameter is the width
// of the unpacked float vector and has to agree with the count in the name. Unlike the integer
// formats below, these carry real float values, not bit patterns.
#define GLSL_PACK(name, components)                                                                \
    Id EmitPack##name(EmitContext& ctx, Id value) {                                                \
        return ctx.OpPack##name(ctx.U32[1], value);                                                \
    }                                                                                              \
    Id EmitUnpack##name(EmitContext& ctx, Id value) {                                              \
        return ctx.OpUnpack##name(ctx.F32[components], value);                                     \
    }
GLSL_PACK(Unorm2x16, 2)
GLSL_PACK(Snorm2x16, 2)
GLSL_PACK(Half2x16, 2)
GLSL_PACK(Unorm4x8, 4)
GLSL_PACK(Snorm4x8, 4)
#undef GLSL_PACK

Id EmitPackUint2x16(EmitContext& ctx, Id value) {
    // The operand is a float vector whose components hold integer bits; the cast recovers them
    // unchanged.
    const Id bits = ctx.OpBitcast(ctx.U32[2], value);
    // Component 0 is the base and its upper half is overwritten by component 1. The bits {0x12345,
    // 0x6789} give 0x67892345.
    return ctx.OpBitFieldInsert(ctx.U32[1], ctx.OpCompositeExtract(ctx.U32[1], bits, 0),
                                ctx.OpCompositeExtract(ctx.U32[1], bits, 1), ctx.ConstU32(16),
                                ctx.ConstU32(16));
}
// Packing keeps the low 16 bits, which are the same for signed and unsigned numbers: -1 is stored
// as 0xFFFF either way. Signedness matters only when unpacking.
Id EmitPackSint2x16(EmitContext& ctx, Id value) {
    return EmitPackUint2x16(ctx, value);
}
Id EmitUnpackUint2x16(EmitContext& ctx, Id value) {
    return FloatsFromBits(ctx, ExtractBitFields(ctx, false, value, Fields16x2));
}
// A half of 0x8000 comes back as 0xFFFF8000, where the unsigned version returns 0x00008000.
Id EmitUnpackSint2x16(EmitContext& ctx, Id value) {
    return FloatsFromBits(ctx, ExtractBitFields(ctx, true, value, Fields16x2));
}

Id EmitPackUint4x8(EmitContext& ctx, Id value) {
    return Pack4(ctx, value, Fields8x4);
}
// Truncation to a byte ignores the sign, so the unsigned layout serves here too: -1 is stored as
// 0xFF.
Id EmitPackSint4x8(EmitContext& ctx, Id value) {
    return Pack4(ctx, value, Fields8x4);
}
Id EmitUnpackUint4x8(EmitContext& ctx, Id value) {
    return FloatsFromBits(ctx, ExtractBitFields(ctx, false, value, Fields8x4));
}
Id EmitUnpackSint4x8(EmitContext& ctx, Id value) {
    return FloatsFromBits(ctx, ExtractBitFields(ctx, true, value, Fields8x4));
}

// Values are wrapped, not clamped. A fourth component of 5 keeps its low two bits and is stored as
// 1.
Id EmitPackUint2_10_10_10(EmitContext& ctx, Id value) {
    return Pack4(ctx, value, Fields10x3x2);
}
Id EmitPackSint2_10_10_10(EmitContext& ctx, Id value) {
    return Pack4(ctx, value, Fields10x3x2);
}
Id EmitUnpackUint2_10_10_10(EmitContext& ctx, Id value) {
    return FloatsFromBits(ctx, ExtractBitFields(ctx, false, value, Fields10x3x2));
}
// The two-bit field is sign-extended as well, so its range is -2 to 1 and the stored bits 11 read
// back as -1.
Id EmitUnpackSint2_10_10_10(EmitContext& ctx, Id value) {
    return FloatsFromBits(ctx, ExtractBitFields(ctx, true, value, Fields10x3x2));
}

// Clamps, scales to the largest field value, rounds, then hands the integers to the integer
// packer. The clamp comes first because a larger product would overflow its field: 1.5 would scale
// past 1023 and lose its high bits.
Id EmitPackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    const Id clamped = ctx.OpFClamp(ctx.F32[4], value, ConstF32x4(ctx, 0, 0, 0, 0), ConstF32x4(ctx, 1, 1, 1, 1));
    const Id scaled = ctx.OpFMul(ctx.F32[4], clamped, ConstF32x4(ctx, 1023, 1023, 1023, 3));
    // Rounding comes before the conversion, which by itself drops the fraction. For 0.5 the
    // ten-bit product 511.5 rounds to the even 512, and the two-bit product 1.5 rounds to 2.
    const Id bits = ctx.OpConvertFToU(ctx.U32[4], ctx.OpRoundEven(ctx.F32[4], scaled));
    // The cast back to floats is needed because the packer takes bit patterns in a float vector.
    return EmitPackUint2_10_10_10(ctx, ctx.OpBitcast(ctx.F32[4], bits));
}
Id EmitPackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    const Id clamped =
        ctx.OpFClamp(ctx.F32[4], value, ConstF32x4(ctx, -1, -1, -1, -1), ConstF32x4(ctx, 1, 1, 1, 1));
    // The scale is the largest positive value of each signed field, 511 for ten bits and 1 for
    // two, so -1.0 maps to -511 and 1.0 to 511.
    const Id scaled = ctx.OpFMul(ctx.F32[4], clamped, ConstF32x4(ctx, 511, 511, 511, 1));
    const Id bits = ctx.OpConvertFToS(ctx.S32[4], ctx.OpRoundEven(ctx.F32[4], scaled));
    // The unsigned packer suits negative numbers because it just cuts off high bits: -511 is
    // 0xFFFFFE01 and is stored as 0x201.
    return EmitPackUint2_10_10_10(ctx, ctx.OpBitcast(ctx.F32[4], bits));
}
// Undoes the packing scale: a ten-bit 1023 and a two-bit 3 both become 1.0, while 512 becomes
// about 0.5005. Here the result is a true float vector, so the integers are converted instead of
// bit cast.
Id EmitUnpackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    const auto fields = ExtractBitFields(ctx, false, value, Fields10x3x2);
    const Id bits = ctx.OpCompositeConstruct(ctx.U32[4], fields);
    return ctx.OpFDiv(ctx.F32[4], ctx.OpConvertUToF(ctx.F32[4], bits), ConstF32x4(ctx, 1023, 1023, 1023, 3));
}
Id EmitUnpackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    const auto fields = ExtractBitFields(ctx, true, value, Fields10x3x2);
    // The fields are already sign-extended, and the conversion must read them as signed: a stored
    // 0x201 is -511 here and comes out as -1.0.
    const Id bits = ctx.OpBitcast(ctx.S32[4], ctx.OpCompositeConstruct(ctx.U32[4], fields));
    return ctx.OpFDiv(ctx.F32[4], ctx.OpConvertSToF(ctx.F32[4], bits), ConstF32x4(ctx, 511, 511, 511, 1));
}

// The conversion to small floats is done by shader functions whose ids the context holds, so those
// must be set before this runs. Their results are then joined with x in bits 0 to 10, y in 11 to
// 21 and z in 22 to 31. The third component has ten bits and needs its own function.
Id EmitPackUfloat10_11_11(EmitContext& ctx, Id value) {
    const auto c = [&](u32 i) { return ctx.OpCompositeExtract(ctx.F32[1], value, i); };
    const Id x = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf11, c(0));
    const Id y = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf11, c(1));
    const Id z = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf10, c(2));
    const Id xy = ctx.OpBitFieldInsert(ctx.U32[1], x, y, ctx.ConstU32(11), ctx.ConstU32(11));
    return ctx.OpBitFieldInsert(ctx.U32[1], xy, z, ctx.ConstU32(22), ctx.ConstU32(10));
}
Id EmitUnpackUfloat10_11_11(EmitContext& ctx, Id value) {
    // Must mirror the offsets and widths used when packing. The fields are raw small floats until
    // the calls below widen them.
    const auto fields = ExtractBitFields(ctx, false, value, std::array<R, 3>{{{0, 11}, {11, 11}, {22, 10}}});
    return ctx.OpCompositeConstruct(ctx.F32[3], ctx.OpFunctionCall(ctx.F32[1], ctx.uf11_to_f32, fields[0]),
                                    ctx.OpFunctionCall(ctx.F32[1], ctx.uf11_to_f32, fields[1]),
                                    ctx.OpFunctionCall(ctx.F32[1], ctx.uf10_to_f32, fields[2]));
}

// Offset and count are ids, so their values may be known only when the shader runs. SPIR-V leaves
// the result undefined if their sum exceeds 32; a count of 0 returns the base.
Id EmitBitFieldInsert32(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    return ctx.OpBitFieldInsert(ctx.U32[1], base, insert, offset, count);
}
Id EmitBitFieldInsert64(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    return ctx.OpBitFieldInsert(ctx.U64, base, insert, offset, count);
}
// The instruction pointer is unused, but as part of the signature it makes the dispatcher pass the
// instruction before the operands. A count of 0 yields 0.
Id EmitBitFieldSExtract(EmitContext& ctx, IR::Inst*, Id base, Id offset, Id count) {
    return ctx.OpBitFieldSExtract(ctx.U32[1], base, offset, count);
}
Id EmitBitFieldUExtract(EmitContext& ctx, IR::Inst*, Id base, Id offset, Id count) {
    return ctx.OpBitFieldUExtract(ctx.U32[1], base, offset, count);
}
Id EmitBitReverse32(EmitContext& ctx, Id value) {
    return ctx.OpBitReverse(ctx.U32[1], value);
}
Id EmitBitCount32(EmitContext& ctx, Id value) {
    return ctx.OpBitCount(ctx.U32[1], value);
}
// Vulkan's bit count traditionally takes 32-bit operands, so the halves are counted apart and
// added. For 0xF00000001 the low half gives 1 and the high half 4, 5 in total. The result is a
// 32-bit number from 0 to 64.
Id EmitBitCount64(EmitContext& ctx, Id value) {
    const Id halves = ctx.OpBitcast(ctx.U32[2], value);
    const Id low = ctx.OpBitCount(ctx.U32[1], ctx.OpCompositeExtract(ctx.U32[1], halves, 0));
    const Id high = ctx.OpBitCount(ctx.U32[1], ctx.OpCompositeExtract(ctx.U32[1], halves, 1));
    return ctx.OpIAdd(ctx.U32[1], low, high);
}
// For a negative number this finds the highest 0 bit, not the highest 1 bit. Both 0 and -1 have
// none and give 0xFFFFFFFF.
Id EmitFindSMsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindSMsb(ctx.U32[1], value);
}
Id EmitFindUMsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindUMsb(ctx.U32[1], value);
}
Id EmitFindILsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindILsb(ctx.U32[1], value);
}
// Searches both halves and prefers the high one. For 0x500000000 the high half is 5, whose top bit
// is 2, so the answer is 34. For zero neither half has a bit and the low result, 0xFFFFFFFF, is
// returned as it is.
Id EmitFindUMsb64(EmitContext& ctx, Id value) {
    const Id halves = ctx.OpBitcast(ctx.U32[2], value);
    const Id low = ctx.OpFindUMsb(ctx.U32[1], ctx.OpCompositeExtract(ctx.U32[1], halves, 0));
    const Id high = ctx.OpFindUMsb(ctx.U32[1], ctx.OpCompositeExtract(ctx.U32[1], halves, 1));
    const Id none = ctx.ConstU32(~0U);
    const Id has_high = ctx.OpINotEqual(ctx.U1[1], high, none);
    return ctx.OpSelect(ctx.U32[1], has_high, ctx.OpIAdd(ctx.U32[1], high, ctx.ConstU32(32)), low);
}
// Here the low half takes precedence. For 0x500000000 it is empty and the high half has its lowest
// bit at 0, so the answer is 32.
Id EmitFindILsb64(EmitContext& ctx, Id value) {
    const Id halves = ctx.OpBitcast(ctx.U32[2], value);
    const Id low = ctx.OpFindILsb(ctx.U32[1], ctx.OpCompositeExtract(ctx.U32[1], halves, 0));
    const Id high = ctx.OpFindILsb(ctx.U32[1], ctx.OpCompositeExtract(ctx.U32[1], halves, 1));
    const Id none = ctx.ConstU32(~0U);
    // The test keeps "not found" intact. Adding 32 to 0xFFFFFFFF would wrap to 31 and look like a
    // valid bit position, so a zero input would get a false answer.
    const Id from_high = ctx.OpSelect(ctx.U32[1], ctx.OpINotEqual(ctx.U1[1], high, none),
                                      ctx.OpIAdd(ctx.U32[1], high, ctx.ConstU32(32)), none);
    return ctx.OpSelect(ctx.U32[1], ctx.OpINotEqual(ctx.U1[1], low, none), low, from_high);
}

} // namespace Shader::Backend::SPIRV
