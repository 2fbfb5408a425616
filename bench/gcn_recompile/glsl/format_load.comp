#version 450
// Hand-written counterpart of the guest program format_load.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint texels[]; };
layout(std430, binding = 1) writeonly buffer Out { vec4 results[]; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    results[i] = unpackUnorm4x8(texels[i]);
}
