#version 450
// Hand-written counterpart of the guest program resource_table: the multiplier comes in push
// constants, the buffers are bound directly.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uint results[]; };
layout(std430, binding = 2) readonly buffer Constants { uint c[5]; };
layout(push_constant) uniform Params { uint k; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    results[i] = values[i] * k + c[gl_WorkGroupID.x & 3u] + c[4];
}
