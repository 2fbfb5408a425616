#version 450
// Hand-written counterpart of the guest program reg_array: a local array.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uvec4 results[]; };
layout(push_constant) uniform Params { uint read_index; uint write_index; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    uint regs[8];
    for (uint k = 0u; k < 8u; ++k) {
        regs[k] = values[i] + 3u * k;
    }
    const uint first = regs[read_index];
    regs[write_index] = 0x77u;
    uint sum = 0u;
    for (uint k = 0u; k < 8u; ++k) {
        sum += regs[k];
    }
    results[i] = uvec4(first, sum, regs[read_index], 0u);
}
