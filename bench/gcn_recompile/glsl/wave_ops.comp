#version 450
// Hand-written counterpart of the guest program wave_ops: the 64-invocation waves' exchanges go
// through shared memory.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) buffer Out { uint results[]; };
layout(push_constant) uniform Params { uint threshold; uint read_lane; };
shared uint lanes[gl_WorkGroupSize.x];
shared uint counts[gl_WorkGroupSize.x / 64u];

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uint l = gl_LocalInvocationIndex;
    const uint lane = l & 63u;
    const uint wave = l & ~63u;
    const uint a = values[i];
    lanes[l] = a;
    if (lane == 0u) {
        counts[l / 64u] = 0u;
    }
    barrier();
    if (a > threshold) {
        atomicAdd(counts[l / 64u], 1u);
    }
    barrier();
    results[8u * i] = lane;
    results[8u * i + 1u] = counts[l / 64u];
    results[8u * i + 2u] = lanes[wave + 5u];
    results[8u * i + 3u] = lane == 37u ? 0xABCDu : 0u;
    results[8u * i + 4u] = lanes[wave + (((lane & 31u) ^ 8u) | (lane & 32u))];
    results[8u * i + 5u] = lanes[wave + (read_lane & 63u)];
}
