#version 450
// Hand-written counterpart of the guest program nested_loops.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uint results[]; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uint a = values[i];
    const uint m = a & 7u;
    const uint b = (a >> 3) & 7u;
    uint acc = 0u;
    for (uint j = 0u; j < m; ++j) {
        uint k = 0u;
        do {
            acc += j * k + 1u;
            ++k;
        } while (k < b + j);
    }
    results[i] = acc;
}
