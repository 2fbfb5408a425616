#version 450
// Hand-written counterpart of the guest program mask_algebra: the 64-lane masks gathered in
// shared memory.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uint results[]; };
shared uint bits[gl_WorkGroupSize.x];

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uint l = gl_LocalInvocationIndex;
    const uint a = values[i];
    bits[l] = a & 3u;
    barrier();
    const uint wave = l & ~63u;
    uint count = 0u;
    uint first = 0xFFFFFFFFu;
    for (uint k = 0u; k < 64u; ++k) {
        const uint b = bits[wave + k];
        count += (b == 1u) ? 1u : 0u;
        if (first == 0xFFFFFFFFu && (b == 1u || b == 2u)) {
            first = k;
        }
    }
    const uint p = a & 1u;
    const uint q = (a >> 1) & 1u;
    const uint base = 8u * i;
    results[base] = p | q;
    results[base + 1u] = p & ~q & 1u;
    results[base + 2u] = p ^ q;
    results[base + 3u] = p ^ 1u;
    results[base + 4u] = count;
    results[base + 5u] = first;
}
