#version 450
// Hand-written counterpart of the guest program exec_writes.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uint results[]; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uint a = values[i];
    uint x = a;
    if ((a & 1u) != 0u) {
        x += 3u;
        if ((a & 2u) != 0u) {
            x *= 5u;
        }
    }
    if ((a & 4u) != 0u) {
        x ^= 0x40u;
    }
    results[i] = x;
}
