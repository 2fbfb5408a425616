#version 450
// Hand-written counterpart of the guest program wave_append: one atomic per selected invocation,
// the ranks counted from shared memory.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) buffer Out { uint results[]; };
layout(push_constant) uniform Params { uint threshold; uint total; };
shared uint selected[gl_WorkGroupSize.x];

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uint l = gl_LocalInvocationIndex;
    const bool chosen = values[i] > threshold;
    selected[l] = chosen ? 1u : 0u;
    barrier();
    uint rank = 0u;
    for (uint k = l & ~63u; k < l; ++k) {
        rank += selected[k];
    }
    if (chosen) {
        results[1u + atomicAdd(results[0], 1u)] = 1u;
    }
    results[1u + total + i] = chosen ? rank : 0xFFFFFFFFu;
}
