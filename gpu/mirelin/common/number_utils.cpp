/*
 * Turns small floats and normalized integers into binary32. The 10-bit and 11-bit floats share one
 * routine that rebuilds the bits by exponent class, while half floats add two entries from tables
 * built at compile time. The integer conversions are plain divisions that neither mask nor clamp,
 * so callers pass an isolated field. No state changes at run time.
 */
#include "common/number_utils.h"

#include <array>
#include <bit>

namespace NumberUtils {

namespace {

// Small unsigned float with a 5-bit exponent (bias 15) and `mantissa_bits` mantissa bits.
f32 SmallUnsignedFloat(u32 value, u32 mantissa_bits) {
    const u32 mantissa = value & ((1u << mantissa_bits) - 1);
    const u32 exponent = (value >> mantissa_bits) & 0x1F;
    // Mantissa zero gives infinity; any other gives a NaN with the mantissa in its lowest bits.
    if (exponent == 31) {
        return std::bit_cast<f32>(0x7F800000u + mantissa);
    }
    if (exponent == 0) {
        // m x 2^(-14 - mantissa_bits): exact in binary32.
        return static_cast<f32>(mantissa) * std::bit_cast<f32>((127u - 14u - mantissa_bits) << 23);
    }
    // Rebiasing from 15 to 127: for 11-bit 0x3C0, exponent 15 becomes 127 and the result is 1.0.
    return std::bit_cast<f32>(((exponent - 15 + 127) << 23) | (mantissa << (23 - mantissa_bits)));
}

// Half-to-single tables: bits = mantissa[offset[h >> 10] + (h & 0x3FF)] + exponent[h >> 10].
struct HalfTables {
    std::array<u32, 2048> mantissa{};
    std::array<u32, 64> exponent{};
    std::array<u16, 64> offset{};
};

// Needs a nonzero m, or the loop never ends. Each shift lowers the exponent by one, with e
// wrapping below zero: m = 1 takes ten shifts and gives 0x33800000, which is 2^-24.
constexpr u32 NormalizedSubnormal(u32 m) {
    u32 e = 0;
    m <<= 13;
    while ((m & 0x00800000u) == 0) {
        e -= 0x00800000u;
        m <<= 1;
    }
    m &= ~0x00800000u;
    e += 0x38800000u;
    return m | e;
}

constexpr HalfTables MakeHalfTables() {
    HalfTables t{};
    t.mantissa[0] = 0;
    for (u32 i = 1; i < 1024; ++i) {
        t.mantissa[i] = NormalizedSubnormal(i);
    }
    for (u32 i = 1024; i < 2048; ++i) {
        t.mantissa[i] = 0x38000000u + ((i - 1024) << 13);
    }
    t.exponent[0] = 0;
    for (u32 i = 1; i < 31; ++i) {
        t.exponent[i] = i << 23;
    }
    // Added to 0x38000000 this reaches 0x7F800000, the all-ones exponent of infinity and NaN.
    t.exponent[31] = 0x47800000u;
    t.exponent[32] = 0x80000000u;
    for (u32 i = 33; i < 63; ++i) {
        t.exponent[i] = 0x80000000u + ((i - 32) << 23);
    }
    t.exponent[63] = 0xC7800000u;
    for (u32 i = 0; i < 64; ++i) {
        // Exponent zero of either sign uses the subnormal half of the table.
        t.offset[i] = (i == 0 || i == 32) ? 0 : 1024;
    }
    return t;
}

constexpr HalfTables kHalf = MakeHalfTables();

} // namespace

f32 Uf11ToF32(u16 value) {
    return SmallUnsignedFloat(value, 6);
}

f32 Uf10ToF32(u16 value) {
    return SmallUnsignedFloat(value, 5);
}

f32 Uf16ToF32(u16 value) {
    const u32 top = value >> 10;
    // The sign comes from the top six bits: 0xC000 has top 48, so 0x38000000 + 0x88000000 =
    // 0xC0000000, or -2.0.
    return std::bit_cast<f32>(kHalf.mantissa[kHalf.offset[top] + (value & 0x3FFu)] +
                              kHalf.exponent[top]);
}

f32 U2ToUnorm(u8 value) { return static_cast<f32>(value) / 3.0f; }
f32 U4ToUnorm(u8 value) { return static_cast<f32>(value) / 15.0f; }
f32 U5ToUnorm(u8 value) { return static_cast<f32>(value) / 31.0f; }
f32 U6ToUnorm(u8 value) { return static_cast<f32>(value) / 63.0f; }
f32 U8ToUnorm(u8 value) { return static_cast<f32>(value) / 255.0f; }
f32 U10ToUnorm(u16 value) { return static_cast<f32>(value) / 1023.0f; }
f32 U16ToUnorm(u16 value) { return static_cast<f32>(value) / 65535.0f; }

// The divisor would be 1, so -2 stays -2.0.
f32 S2ToSnorm(s8 value) { return static_cast<f32>(value); }
f32 S4ToSnorm(s8 value) { return static_cast<f32>(value) / 7.0f; }
f32 S5ToSnorm(s8 value) { return static_cast<f32>(value) / 15.0f; }
f32 S6ToSnorm(s8 value) { return static_cast<f32>(value) / 31.0f; }
f32 S8ToSnorm(s8 value) { return static_cast<f32>(value) / 127.0f; }
f32 S10ToSnorm(s16 value) { return static_cast<f32>(value) / 511.0f; }
f32 S16ToSnorm(s16 value) { return static_cast<f32>(value) / 32767.0f; }

} // namespace NumberUtils
