#version 450
// Hand-written counterpart of the guest program table_math: the three constants in push
// constants.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uint results[]; };
layout(push_constant) uniform Params { uint p; uint q; uint r; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    results[i] = values[i] * p + q + r;
}
