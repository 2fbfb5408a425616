#version 450
// Hand-written counterpart of the guest program barrier_in_mask: the barrier outside the branch.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uint results[]; };
shared uint lower[gl_WorkGroupSize.x / 2u];

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uint l = gl_LocalInvocationIndex;
    const uint half_size = gl_WorkGroupSize.x / 2u;
    const uint a = values[i];
    if (l < half_size) {
        lower[l] = a;
    }
    barrier();
    results[i] = l < half_size ? lower[half_size - 1u - l] : ~a;
}
