#version 450
// Hand-written counterpart of the guest program lds_ops: the swizzles read the wave's values
// from shared memory.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uint results[]; };
shared uint lanes[gl_WorkGroupSize.x];
shared uint slots[gl_WorkGroupSize.x];
shared uint group_min;
shared uint group_or;
shared uint group_xor;

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uint l = gl_LocalInvocationIndex;
    const uint w = gl_WorkGroupSize.x;
    const uint a = values[i];
    lanes[l] = a;
    slots[l] = l;
    if (l == 0u) {
        group_min = 0xFFFFFFFFu;
        group_or = 0u;
        group_xor = 0u;
    }
    barrier();
    const uint r1 = atomicCompSwap(slots[l], l, a);
    const uint r2 = atomicCompSwap(slots[l], l, 0u);
    const uint f = slots[l];
    atomicMin(group_min, a);
    atomicOr(group_or, 1u << (l & 31u));
    atomicXor(group_xor, a);
    const uint m = lanes[(l + 5u) % w];
    const uint wave = l & ~63u;
    const uint lane = l & 63u;
    const uint s1 = lanes[wave + (lane & ~3u) + 3u - (lane & 3u)];
    const uint s2 = lanes[wave + (lane & 32u) + 5u];
    barrier();
    const uint base = 12u * i;
    results[base] = r1;
    results[base + 1u] = r2;
    results[base + 2u] = f;
    results[base + 3u] = m;
    results[base + 4u] = ~m;
    results[base + 5u] = s1;
    results[base + 6u] = s2;
    results[base + 7u] = group_min;
    results[base + 8u] = group_or;
    results[base + 9u] = group_xor;
}
