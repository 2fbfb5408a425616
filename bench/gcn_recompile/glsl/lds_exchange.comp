#version 450
// Hand-written counterpart of the guest program lds_exchange.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uint results[]; };
shared uint exchange[gl_WorkGroupSize.x];

void main() {
    const uint l = gl_LocalInvocationIndex;
    exchange[l] = values[gl_GlobalInvocationID.x];
    barrier();
    results[gl_GlobalInvocationID.x] = exchange[(l + 1u) & (gl_WorkGroupSize.x - 1u)];
}
