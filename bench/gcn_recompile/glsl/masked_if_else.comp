#version 450
// Hand-written counterpart of the guest program masked_if_else.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uint results[]; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uint a = values[i];
    uint x = (a & 1u) != 0u ? a + 5u : a ^ 0xFF00u;
    if ((a & 2u) != 0u) {
        x *= 2u;
    }
    results[i] = x;
}
