#version 450
// Hand-written counterpart of the guest program lds_atomics.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uint results[]; };
shared uint counter;
shared uint group_max;
shared uint group_sum;
shared uint lanes[gl_WorkGroupSize.x];

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uint l = gl_LocalInvocationIndex;
    const uint a = values[i];
    if (l == 0u) {
        counter = 0u;
        group_max = 0u;
        group_sum = 0u;
    }
    lanes[l] = a;
    barrier();
    const uint r = atomicAdd(counter, 1u);
    atomicMax(group_max, a);
    atomicAdd(group_sum, a);
    const uint quad = l & ~3u;
    const uint p = lanes[quad + 1u];
    const uint q = lanes[quad + 3u];
    barrier();
    results[4u * i] = p;
    results[4u * i + 1u] = q;
    results[4u * i + 2u] = group_max;
    results[4u * i + 3u] = group_sum;
    const uint n = gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    results[4u * n + gl_WorkGroupID.x * gl_WorkGroupSize.x + r] = 1u;
}
