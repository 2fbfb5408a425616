#version 450
// Hand-written counterpart of the guest program half_pack: rounding toward zero written out.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uvec2 pairs[]; };
layout(std430, binding = 1) writeonly buffer Out { uvec2 results[]; };

uint ToHalf(uint bits) {
    const uint sign = (bits >> 16) & 0x8000u;
    const uint exponent = (bits >> 23) & 0xFFu;
    const uint mantissa = bits & 0x7FFFFFu;
    if (exponent == 0xFFu) {
        return sign | (mantissa != 0u ? 0x7E00u : 0x7C00u);
    }
    const int e = int(exponent) - 127;
    if (e > 15) {
        return sign | 0x7BFFu;
    }
    if (e >= -14) {
        return sign | (uint(e + 15) << 10) | (mantissa >> 13);
    }
    if (exponent == 0u || e < -24) {
        return sign;
    }
    return sign | ((mantissa | 0x800000u) >> uint(-e - 1));
}

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uvec2 pair = pairs[i];
    const uint packed = ToHalf(pair.x) | (ToHalf(pair.y) << 16);
    const float back = unpackHalf2x16(packed).x;
    results[i] = uvec2(packed, floatBitsToUint(back));
}
