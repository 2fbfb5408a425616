#version 450
// Hand-written counterpart of the guest program lds_reduce.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uint results[]; };
shared uint partial[gl_WorkGroupSize.x];

void main() {
    const uint l = gl_LocalInvocationIndex;
    partial[l] = values[gl_GlobalInvocationID.x];
    barrier();
    for (uint stride = gl_WorkGroupSize.x / 2u; stride > 0u; stride /= 2u) {
        if (l < stride) {
            partial[l] += partial[l + stride];
        }
        barrier();
    }
    results[gl_GlobalInvocationID.x] = partial[0];
}
