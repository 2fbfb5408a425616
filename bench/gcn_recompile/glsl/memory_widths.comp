#version 450
// Hand-written counterpart of the guest program memory_widths.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uvec4 records[]; };
shared uvec2 pairs[gl_WorkGroupSize.x];
shared uint halves[gl_WorkGroupSize.x];

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uint l = gl_LocalInvocationIndex;
    const uint w = gl_WorkGroupSize.x;
    const uint a = values[i];
    pairs[l] = uvec2(a, ~a);
    halves[l] = (a & 0xFFFFu) | (((a >> 8) & 0xFFFFu) << 16);
    barrier();
    const uvec2 m1 = pairs[(l + 1u) % w];
    records[i] = uvec4(halves[(l + 3u) % w] >> 16, m1.x, m1.y, halves[(l + 2u) % w] & 0xFFFFu);
}
