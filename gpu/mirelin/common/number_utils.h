// Conversions of the GPU's packed number formats to 32-bit floats.
#pragma once

#include "common/types.h"

namespace NumberUtils {

// Unsigned 11-bit float: exponent in bits 6..10, mantissa in bits 0..5 (bits above 10 ignored).
f32 Uf11ToF32(u16 value);
// Unsigned 10-bit float: exponent in bits 5..9, mantissa in bits 0..4 (bits above 9 ignored).
f32 Uf10ToF32(u16 value);
// IEEE 754 binary16 to the exact binary32 value (NaN payloads kept).
f32 Uf16ToF32(u16 value);

// v / (2^N - 1), correctly rounded.
f32 U2ToUnorm(u8 value);
f32 U4ToUnorm(u8 value);
f32 U5ToUnorm(u8 value);
f32 U6ToUnorm(u8 value);
f32 U8ToUnorm(u8 value);
f32 U10ToUnorm(u16 value);
f32 U16ToUnorm(u16 value);

// v / (2^(N-1) - 1) of an already sign-extended value, not clamped: the most negative input
// gives slightly less than -1.
f32 S2ToSnorm(s8 value);
f32 S4ToSnorm(s8 value);
f32 S5ToSnorm(s8 value);
f32 S6ToSnorm(s8 value);
f32 S8ToSnorm(s8 value);
f32 S10ToSnorm(s16 value);
f32 S16ToSnorm(s16 value);

} // namespace NumberUtils
