#version 450
// Hand-written counterpart of the guest program divergent_loop.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uint results[]; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    uint acc = 0;
    for (uint n = values[i] & 15u; n != 0u; --n) {
        acc = (acc & 0xFFFFFFu) * 3u + n;
    }
    results[i] = acc;
}
