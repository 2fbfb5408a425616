#version 450
// Hand-written counterpart of the guest program scalar_loop.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uvec4 results[]; };
layout(std430, binding = 2) readonly buffer Constants { uint c[8]; };
layout(push_constant) uniform Params { uint count; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    uint sum = 0u;
    for (uint j = 0u; j < count; ++j) {
        sum += c[j];
    }
    const uint a = values[i];
    results[i] = uvec4(a * c[5] + sum, (a >> 8) & 0xFFu, uint(int(a) >> 16), (a & 0xFFFFu) | (a >> 24) << 16);
}
