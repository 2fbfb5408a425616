#version 450
// Hand-written counterpart of the guest program if_else: the count per 64 invocations goes
// through shared memory.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uvec2 results[]; };
shared uint taking[gl_WorkGroupSize.x / 64u];

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uint l = gl_LocalInvocationIndex;
    const uint a = values[i];
    if ((l & 63u) == 0u) {
        taking[l / 64u] = 0u;
    }
    barrier();
    if ((a & 1u) != 0u) {
        atomicAdd(taking[l / 64u], 1u);
    }
    barrier();
    uvec2 result;
    if ((a & 1u) != 0u) {
        result.x = (a & 6u) == 0u ? (a >> 1) * 5u : a >> 1;
        result.y = taking[l / 64u];
    } else {
        result = uvec2(~a, 0u);
    }
    results[i] = result;
}
