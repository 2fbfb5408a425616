#version 450
#extension GL_ARB_gpu_shader_int64 : require
#extension GL_EXT_shader_atomic_int64 : require
// Hand-written counterpart of the guest program lds_wide.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uvec4 results[]; };
shared uvec4 pairs[gl_WorkGroupSize.x];
shared uint64_t counter;

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uint l = gl_LocalInvocationIndex;
    const uint a = values[i];
    pairs[l] = uvec4(a, l, ~a, i);
    if (l == 0u) {
        counter = 0ul;
    }
    barrier();
    atomicAdd(counter, uint64_t(a) | (1ul << 32));
    const uvec4 next = pairs[(l + 1u) % gl_WorkGroupSize.x];
    barrier();
    results[2u * i] = next;
    results[2u * i + 1u] = uvec4(uint(counter), uint(counter >> 32), 0u, 0u);
}
