#version 450
// Hand-written counterpart of the guest program bit_ops.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uvec4 results[]; };

uint HighBit(uint v) {
    return v == 0u ? 0xFFFFFFFFu : 31u - uint(findMSB(v));
}

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uint a = values[i];
    const uint c = values[gl_WorkGroupID.x & 7u];
    const uint sign_run = (a == 0u || a == 0xFFFFFFFFu) ? 0xFFFFFFFFu : HighBit((a >> 31) != 0u ? ~a : a);
    results[2u * i] = uvec4(uint(findLSB(a)), HighBit(a), sign_run, bitfieldReverse(a));
    results[2u * i + 1u] = uvec4(uint(bitCount(a)) + 5u, uint(findLSB(c)), HighBit(c), bitfieldReverse(c));
}
