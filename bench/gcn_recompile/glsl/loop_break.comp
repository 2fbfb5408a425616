#version 450
// Hand-written counterpart of the guest program loop_break.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uvec2 results[]; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uint a = values[i];
    uint r = 32u;
    uint steps = 0u;
    for (uint j = a >> 28; j < 32u; ++j) {
        if ((a & (1u << j)) != 0u) {
            r = j;
            break;
        }
        ++steps;
    }
    results[i] = uvec2(r, steps);
}
